// Steps of the preview video thread: lock and pause re-render, seek, end of run, and
// the operations it drives.
#include <atomic>

#include "audio/audio.h"
#include "common/common.h"
#include "platform/platform.h"
#include "platform/poll.h"
#include "slide/audio_dispatch.h"
#include "slide/preview_thread_internal.h"
#include "slide/slide_media_list.h"
#include "slide/slide_memory.h"
#include "slide/slide_walk.h"

namespace {

// Steps the preview video thread calls for locking, paused redraws, seeks and its end, plus the
// swappable table through which it reaches the timeline walk. They share one PreviewRun, which
// carries the current frame, its count and its time from step to step, while requests arrive as
// atomics in the project. A seek first joins the decode-ahead thread, then frees group memory,
// prepares the groups on screen and restarts pacing. The end of a run joins and frees in the same
// order and marks itself over last.
const PreviewWalkOps kEngineOps = {PreviewProSeekGroupList, SlideWalkFrame, SlideWalkReleaseFrame,
                                     SlideStartAudioDispatch};
// Static storage, so the pointer published in g_ops stays valid after the test's own struct is
// gone.
PreviewWalkOps g_test_ops = {};
std::atomic<const PreviewWalkOps *> g_ops{&kEngineOps};

}  // namespace

const PreviewWalkOps &PreviewGetWalkOps() { return *g_ops.load(); }

void PreviewSetWalkOpsForTest(const PreviewWalkOps *ops) {
    if (!ops) {
        g_ops.store(&kEngineOps);
        return;
    }
    // Filled before the pointer is published, so a reader that sees the new pointer finds the
    // entries set.
    g_test_ops = *ops;
    g_ops.store(&g_test_ops);
}

void SlideSendPlayMessage(SlideContext *ctx, int code) {
    if (ctx->msg_callback) ctx->msg_callback(code, 0, ctx->msg_user_data);
}

namespace kw::slide {

// Clearing the list here as well makes a second release do nothing, even when a replaced
// release_frame leaves the pointer set.
void ReleaseFrame(PreviewRun &run) {
    if (run.frame.render_list) PreviewGetWalkOps().release_frame(&run.frame);
    run.frame.render_list = nullptr;
}

// A null frame is passed on as it is; EndOfRun uses that to report a failed run. Without a
// callback the result is 0.
int CallVideoCallback(SlideContext *ctx, SlideFrame *frame) {
    if (!ctx->cb_video_frame_ui) return 0;
    return ctx->cb_video_frame_ui(frame, ctx->preview_user_data);
}

void LogItems(PreviewRun &run, const char *what) {
    if (av_log_get_level() < AV_LOG_DEBUG) return;
    for (RenderItem *it = run.frame.render_list; it; it = it->next)
        KW_LOG(AV_LOG_DEBUG,
               "%s:%lld flags:%d groupId:%d path:%s w:%d h:%d angle:%d pitch:%d fmt:%d buff:%p move_id:%d "
               "show: %.3f:%.3f:%.3f:%.3f filter:%d alpha:%d transparency:%d resourceId:%d\r\n",
               what, (long long)run.n, run.frame.flags, it->groupId, it->path, it->w, it->h, it->angle, it->pitch,
               it->fmt, static_cast<void *>(it->buff), it->move_id, it->show[0], it->show[1], it->show[2],
               it->show[3], it->filter ? 1 : 0, it->alpha, it->transparency, it->resourceId);
}

void WalkFailed(int code) {
    KW_LOG(AV_LOG_ERROR, "PreviewProcessGroupList failed! ret:0x%.8x \n", static_cast<unsigned>(code));
    // The first error wins: a later walk failure does not overwrite the code that is already
    // stored.
    if (kw::GetLastError() == 0) kw::SetLastError(code);
}

// Polls every 5 ms until the lock is lifted or stop is set. The play status is read again on each
// pass, so a pause that begins during the lock still sets video_parked.
void LockStep(PreviewRun &run) {
    SlideContext *ctx = run.ctx;
    while (ctx->nLock.load() && !ctx->stop.load()) {
        if (ctx->play_status.load() == SLIDE_STATUS_PAUSED) ctx->video_parked.store(1);
        ctx->lock_ack.store(1);
        kw::platform::SleepMs(kPreviewPollMs);
    }
    // Both marks are withdrawn on the way out, also when stop ended the wait or there was no lock
    // at all.
    ctx->lock_ack.store(0);
    ctx->video_parked.store(0);
}

int RenderPaused(PreviewRun &run) {
    SlideContext *ctx = run.ctx;
    // With no groups there is nothing to walk: the pending requests are dropped and the host gets
    // a frame with an empty list, which counts as success.
    if (!ctx->group_list.load()) {
        ctx->nRebuildVideoFilter.store(0);
        ctx->nRefresh.store(0);
        ReleaseFrame(run);
        CallVideoCallback(ctx, &run.frame);
        return 1;
    }
    if (ctx->nRebuildVideoFilter.exchange(0)) {
        KW_LOG(AV_LOG_VERBOSE, "ThreadPreviewVideo PAUSE nRebuildVideoFilter TURE \n");
        // A filter rebuild alone can reuse the decoded pictures. After a structure change decoding
        // stays on for this walk.
        if (!ctx->structure_changed.load()) ctx->nSkipDecode.store(1);
    }
    ReleaseFrame(run);
    run.frame.flags |= kPreviewFrameRerendered | kPreviewFrameIncomplete;
    int r;
    {
        // The locks are held through the callback too, so the items are handed to the host before
        // the locks are given up.
        SlideFrameLocks locks(ctx);
        // The same time as the frame last dispatched, so a paused redraw does not move the
        // timeline.
        const int64_t t = ctx->dispatching_time.load();
        r = PreviewGetWalkOps().walk(ctx, ctx->group_list.load(), t, &run.frame);
        if (ctx->nRefresh.exchange(0)) KW_LOG(AV_LOG_VERBOSE, "ThreadPreviewVideo PAUSE nRefresh TURE \n");
        if (r >= 0) {
            LogItems(run, "PAUSE Frame");
            run.frame.dispatching_time = t;
            CallVideoCallback(ctx, &run.frame);
        }
    }
    // The flags were this frame's: a seek that follows builds a frame of its own.
    run.frame.flags = 0;
    // Both flags apply to this one redraw and are cleared even when the walk failed.
    ctx->nSkipDecode.store(0);
    ctx->structure_changed.store(0);
    if (r < 0) WalkFailed(r);
    return r;
}

namespace {

// Whether top-level group g is on screen at t: start to end + tail (no end: open).
bool InSeekWindow(const SlideGroup *g, int64_t t) {
    const int64_t start = g->start.load(), end = g->end.load();
    if (t < start) return false;
    // The open-ended case needs a start above 0; otherwise the window closes at end + tail. With
    // start 2 s, end 5 s and tail 1 s, 5.5 s is inside and 6 s is outside.
    if (end <= 0 && start > 0) return true;
    return t < end + g->tail.load();
}

// Prepares the media of every group on screen at t for the jump.
void SeekGroups(SlideContext *ctx, int64_t t) {
    kw::ScopedLock groups(ctx->mutex_group_list);
    kw::ScopedLock media(ctx->mutex_media_list);
    for (SlideGroup *g = ctx->group_list.load(); g; g = g->next.load()) {
        if (!InSeekWindow(g, t)) continue;
        SlideGroup *target = g;
        int64_t at = t;
        // A group that shows a still of another group has the source prepared instead, at the
        // source's own time rather than at t.
        if (g->image_source) {
            target = g->image_source;
            if (g->image_mode == 1) {
                KW_LOG(AV_LOG_VERBOSE, "ThreadPreviewVideo GROUP_IMAGE_START\n");
                at = target->start.load();
            } else if (g->image_mode == 2) {
                KW_LOG(AV_LOG_VERBOSE, "ThreadPreviewVideo GROUP_IMAGE_END\n");
                // 1000 µs before the source's end, to land inside it: an end of 5000000 gives
                // 4999000.
                at = target->end.load() - 1000;
            } else {
                continue;
            }
        }
        if (PreviewGetWalkOps().seek_group(ctx, target, at) < 0) break;
    }
}

}  // namespace

Next SeekStep(PreviewRun &run) {
    SlideContext *ctx = run.ctx;
    const int64_t total = ctx->totaltime.load();
    int64_t t;
    {
        // Reading the time and clearing the request under one lock keeps them paired: a request
        // stored afterwards raises the flag again and is served by the next seek.
        kw::ScopedLock lock(ctx->mutex_seek);
        t = ctx->seek_time;
        run.end_reached = t >= total;
        ctx->seek_video_req.store(0);
        ctx->video_after_seek.store(0);
    }
    // A seek to the end or beyond lands 10 ms before it, while end_reached remembers what was
    // asked. With a total of 10000000, a request for 12000000 becomes 9990000.
    if (t >= total) t = total - 10000;
    // Rounded to the nearest frame: 9990000 µs at 24 fps is 239.76, so n becomes 240.
    run.n = static_cast<int64_t>(t * ctx->fps / 1000000 + 0.5);
    KW_LOG(AV_LOG_VERBOSE, "ThreadPreviewVideo Seeking:%lld  lind:%d \n", (long long)t, __LINE__);
    if (ctx->stop.load()) return Next::End;
    {
        // The decode-ahead thread has to be gone before the group memory below is freed.
        kw::ScopedLock lock(ctx->mutex_decode_thread);
        SlideJoinDecodeAheadThread(ctx, "ThreadPreviewVideo");
    }
    {
        kw::ScopedLock lock(ctx->mutex_group_list);
        SlideFreeGroupListMemoryBySeek(ctx, t);
    }
    for (SlideMedia *m = ctx->media_list.load(); m; m = m->next.load()) {
        if (m->type < kSlideFirstStreamType) continue;
        // Waits for close_state to leave 1 before the groups are prepared; stop is passed along so
        // that it can end the wait.
        kw::platform::PollUntil(
            [m] {
                if (m->close_state.load() != 1) return true;
                KW_LOG(AV_LOG_DEBUG, "ThreadPreviewVideo check media  lind:%d\n", __LINE__);
                return false;
            },
            kPreviewPollMs, 0, &ctx->stop);
    }
    SeekGroups(ctx, t);
    // Frames are paced by count against this clock, so both restart together; an old count against
    // a new clock would shift the pace.
    ctx->pacing_clock.store(kw::platform::MonotonicMs());
    ctx->paced_frame_count.store(0);
    ctx->seek_notify.store(1);
    // A positive target is kept exactly, not snapped to a frame. A seek to 0 takes its time from n
    // and marks the frame as rendered again.
    if (t > 0) {
        run.frame_time = t;
    } else {
        run.frame.flags |= kPreviewFrameRerendered;
        run.frame_time = static_cast<int64_t>(run.n * 1000000 / ctx->fps);
    }
    return Next::Go;
}

void EndOfRun(PreviewRun &run) {
    SlideContext *ctx = run.ctx;
    ctx->video_after_seek.store(1);
    KW_LOG(AV_LOG_VERBOSE, "ThreadPreviewVideo check decode_group_pid start\n");
    {
        kw::ScopedLock lock(ctx->mutex_decode_thread);
        SlideJoinDecodeAheadThread(ctx, "ThreadPreviewVideo");
    }
    KW_LOG(AV_LOG_VERBOSE, "ThreadPreviewVideo check decode_group_pid over\n");
    ReleaseFrame(run);
    {
        kw::ScopedLock lock(ctx->mutex_group_list);
        SlideFreeAllGroupListMemory(ctx);
        KW_LOG(AV_LOG_VERBOSE, "ThreadPreviewVideo SlideFreeAllGroupListMemory over\n");
    }
    {
        kw::ScopedLock lock(ctx->mutex_media_list);
        for (SlideMedia *m = ctx->media_list.load(); m; m = m->next.load()) {
            // Only media with a closing thread are touched; their close_state is cleared once that
            // thread has been joined.
            if (!m->close_decoder_pid) continue;
            SlideJoinThread(m->close_decoder_pid);
            m->close_state.store(0);
        }
        KW_LOG(AV_LOG_VERBOSE, "ThreadPreviewVideo close_decoder_pid over\n");
    }
    // The run's own failure: another project's does not end this host's preview.
    const int error = kw::GetLastError();
    // The exchange lets just one thread of the run make the report. Only negative codes count as
    // failure.
    if (error < 0 && !ctx->failure_reported.exchange(1)) CallVideoCallback(ctx, nullptr);
    KW_LOG(AV_LOG_INFO, "ThreadPreviewVideo over! error:%ld", static_cast<long>(error));
    // Stored last, after the joins, the frees and the final callback, because it tells others that
    // the run is finished.
    ctx->video_dispatch_over.store(1);
}

}  // namespace kw::slide

int SlideStartPreviewVideo(SlideContext *ctx) {
    // Written as a negation so that a NaN rate is refused along with 0 and negative ones; SeekStep
    // divides by it.
    if (!(ctx->fps > 0)) return 0;  // frames are paced by the frame rate
    // Cleared before the thread exists: cleared afterwards, it could wipe out the end mark of a
    // thread that finished at once.
    ctx->video_dispatch_over.store(0);
    pthread_t pid;
    if (pthread_create(&pid, nullptr, ThreadPreviewVideo, ctx) != 0) return 0;
    ctx->preview_video_pid.store(pid);
    return 1;
}
