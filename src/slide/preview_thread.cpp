// ThreadPreviewVideo: the video half of real-time preview, one cycle per frame.
#include "slide/preview_thread.h"

#include "common/common.h"
#include "common/sync.h"
#include "platform/platform.h"
#include "slide/preview_thread_internal.h"
#include "slide/slide_memory.h"
#include "slide/slide_run.h"

namespace kw::slide {

namespace {

// Pause handling (the status is 2): messages, parking, refresh and rebuild.
Next PauseStep(PreviewRun &run) {
    SlideContext *ctx = run.ctx;
    // The loop is left with Go when playback resumes, a seek is requested or stop is set; Cycle
    // tests the last two right afterwards. A seek made while paused therefore runs one full cycle,
    // shows its target frame and comes back here to park.
    while (ctx->play_status.load() == SLIDE_STATUS_PAUSED) {
        // last_msg limits this to one message per pause, however many polls the pause lasts.
        if (run.last_msg != SLIDE_MSG_PAUSED) {
            SlideSendPlayMessage(ctx, SLIDE_MSG_PAUSED);
            run.last_msg = SLIDE_MSG_PAUSED;
        }
        ctx->video_parked.store(1);
        if (ctx->seek_video_req.load() == 1 || ctx->stop.load()) break;
        // A lock is acknowledged only in LockStep, at the top of a cycle, so the cycle has to
        // start over to get there.
        if (ctx->nLock.load()) return Next::Restart;
        if (ctx->nRebuildVideoFilter.load() || ctx->nRefresh.load()) {
            if (RenderPaused(run) < 0) return Next::End;
        }
        kw::platform::SleepMs(kPreviewPollMs);
        ctx->nSkipDecode.store(0);
    }
    return Next::Go;
}

// Video catches audio: a pending catch-up becomes a seek request.
void CatchUpStep(PreviewRun &run) {
    SlideContext *ctx = run.ctx;
    // seek_time and seek_video_req form a pair: SeekStep reads the time and clears the flag under
    // this same mutex. A request that is already waiting goes first, and the catch-up stays
    // pending for a later cycle.
    kw::ScopedLock lock(ctx->mutex_seek);
    if (ctx->seek_video_req.load() || !run.catch_pending) return;
    ctx->seek_time = run.catch_target;
    // Only the video request is raised, so video jumps to the audio position while audio plays on.
    // Cycle carries the request out in this same cycle.
    ctx->seek_video_req.store(1);
    run.catch_pending = false;
    KW_LOG(AV_LOG_INFO, "ThreadPreviewVideo nCatchTime:%lld audio:%lld lind:%d \n", (long long)run.catch_target,
           (long long)ctx->audio_clock.load(), __LINE__);
}

// The end of the timeline: wait while paused, end, or loop with the end marker.
Next EndOfTimelineStep(PreviewRun &run) {
    SlideContext *ctx = run.ctx;
    ctx->dispatching_time.store(ctx->totaltime.load());
    if (ctx->play_status.load() == SLIDE_STATUS_PAUSED) {
        // No frame reaches MessageStep on this path, so a finished seek has to be reported here.
        if (ctx->seek_notify.load() && !ctx->seek_video_req.load()) {
            ctx->seek_notify.store(0);
            SlideSendPlayMessage(ctx, SLIDE_MSG_SEEK_DONE);
        }
        kw::platform::SleepMs(kPreviewPollMs);
        return Next::Restart;
    }
    if (!ctx->recycle.load()) return Next::End;
    // The marker is zeroed, so it carries no items. The seek to 0 that follows makes the next
    // cycle reset the frame index and the pacing.
    SlideFrame marker = {};
    marker.flags = kPreviewFrameLoopEnd;
    CallVideoCallback(ctx, &marker);
    SlidePreviewSeekRequest(ctx, 0);
    return Next::Restart;
}

// Builds the frame at the frame time under the three frame locks.
Next BuildStep(PreviewRun &run) {
    SlideContext *ctx = run.ctx;
    ctx->dispatching_time.store(run.end_reached ? ctx->totaltime.load() : run.frame_time);
    ctx->frame_complete.store(1);
    ReleaseFrame(run);
    int r;
    {
        SlideFrameLocks locks(ctx);
        SlideFreePassedGroupListMemory(ctx, ctx->group_list.load(), run.frame_time);
        ctx->walk_seek_request.store(0);
        r = PreviewGetWalkOps().walk(ctx, ctx->group_list.load(), run.frame_time, &run.frame);
    }
    if (r < 0) {
        WalkFailed(r);
        return Next::End;
    }
    // The walk asked for a seek to this frame's time (the next cut of a cut list): the
    // frame is not shown, the seek builds it again.
    if (ctx->walk_seek_request.exchange(0)) return Next::Restart;
    return Next::Go;
}

// A media that asks for a pre-preview gets its first frame delivered at once, under
// the frame locks like every delivery: an edit waits for it, and a frame built before
// an edit is dropped and built again.
bool PrePreviewStep(PreviewRun &run) {
    SlideContext *ctx = run.ctx;
    SlideFrameLocks locks(ctx);
    SlideGroup *first = ctx->group_list.load();
    SlideGroupElement *e = first ? first->elements.load() : nullptr;
    SlideMedia *m = e ? SlideMediaShown(e->media) : nullptr;
    if (!m || !m->pre_preview || m->pre_preview_done.load()) return false;
    if (ctx->structure_changed.exchange(0)) return true;
    m->pre_preview_done.store(1);
    run.frame.dispatching_time = ctx->dispatching_time.load();
    CallVideoCallback(ctx, &run.frame);
    return true;
}

// Before pacing: a changed structure drops the frame; resume and seek bookkeeping.
Next BeforePacingStep(PreviewRun &run) {
    SlideContext *ctx = run.ctx;
    // The exchange consumes the flag. The frame was built from the old structure; as run.n has not
    // moved, the next cycle builds that index again from the new one.
    if (ctx->structure_changed.exchange(0)) return Next::Restart;
    ctx->nSkipDecode.store(0);
    if (ctx->nContinuedPro.exchange(0)) {
        const int64_t now = kw::platform::MonotonicMs();
        KW_LOG(AV_LOG_VERBOSE, "ThreadPreviewVideo nContinuedPro change clock :%lld abs:%lld\n",
               (long long)(now - ctx->pacing_clock.load()), (long long)now);
        ctx->pacing_clock.store(now);
    }
    // While a newer seek waits, the play time is not moved to a frame that is about to be
    // superseded. Video writes play_time only for clock type 0; SlideGetTotalTime sets type 1 when
    // an audio track outlasts the groups.
    if (!ctx->seek_video_req.load()) {
        ctx->video_after_seek.store(1);
        if (ctx->nClockType.load() == 0)
            ctx->play_time.store(run.end_reached ? ctx->totaltime.load() : ctx->dispatching_time.load());
    }
    // The clock starts when the first frame is ready, so the time spent building it does not make
    // later frames late.
    if (ctx->paced_frame_count.load() == 0) ctx->pacing_clock.store(kw::platform::MonotonicMs());
    return Next::Go;
}

// Frame k after a pacing restart is due k x 1000 / fps ms after it.
void PacingStep(PreviewRun &run) {
    SlideContext *ctx = run.ctx;
    // At 25 fps frame 3 is due at 120 ms. Working from the count instead of adding up intervals
    // keeps rounding from accumulating: at 30 fps frame 1 is due at 33 ms, but frame 30 at exactly
    // 1000. A late frame does not wait at all.
    const int due = static_cast<int>(ctx->paced_frame_count.load() * 1000 / ctx->fps);
    // Stop, seek and pause cut the wait short within about one poll; the frame in hand still goes
    // on to DeliverStep.
    while (!ctx->stop.load() && !ctx->seek_video_req.load() && ctx->play_status.load() != SLIDE_STATUS_PAUSED &&
           kw::platform::MonotonicMs() - ctx->pacing_clock.load() < due)
        kw::platform::SleepMs(kPreviewPollMs);
}

// Hands the frame to the host under the three frame locks, rendering it again first
// when a refresh or a rebuild is pending.
Next DeliverStep(PreviewRun &run) {
    SlideContext *ctx = run.ctx;
    SlideFrameLocks locks(ctx);
    if (ctx->structure_changed.exchange(0)) return Next::Restart;
    if (run.frame.render_list) {
        LogItems(run, "Frame");
        if (ctx->play_status.load() == SLIDE_STATUS_PAUSED || ctx->frame_incomplete.load())
            run.frame.flags |= kPreviewFrameIncomplete;
        bool again = false;
        if (ctx->nRebuildVideoFilter.load()) {
            KW_LOG(AV_LOG_VERBOSE, "ThreadPreviewVideo  nRebuildVideoFilter\n");
            ctx->nSkipDecode.store(1);
            ctx->nRebuildVideoFilter.store(0);
            again = true;
        }
        if (ctx->nRefresh.load()) again = true;
        if (again) {
            run.frame.flags |= kPreviewFrameRerendered;
            ReleaseFrame(run);
            SlideFreePassedGroupListMemory(ctx, ctx->group_list.load(), run.frame_time);
            const int r = PreviewGetWalkOps().walk(ctx, ctx->group_list.load(), run.frame_time, &run.frame);
            ctx->nRefresh.store(0);
            ctx->nSkipDecode.store(0);
            if (r < 0) {
                WalkFailed(r);
                return Next::End;
            }
        }
    }
    // The frame carries its time also when it has no layers.
    run.frame.dispatching_time = ctx->dispatching_time.load();
    KW_LOG(AV_LOG_DEBUG, "  cb_video_frame_ui start...dispatching_time:%lld\n",
           (long long)run.frame.dispatching_time);
    const int failed = CallVideoCallback(ctx, &run.frame);
    KW_LOG(AV_LOG_DEBUG, "  cb_video_frame_ui end render_failed:%d....\n", failed);
    return Next::Go;
}

// Play messages after a delivered frame.
void MessageStep(PreviewRun &run) {
    SlideContext *ctx = run.ctx;
    // After a seek, seek_notify holds this message back, so a seek made while paused reports its
    // completion without announcing playback.
    if (run.last_msg != SLIDE_MSG_PLAYING && !ctx->seek_notify.load()) {
        SlideSendPlayMessage(ctx, SLIDE_MSG_PLAYING);
        run.last_msg = SLIDE_MSG_PLAYING;
    }
    if (!ctx->seek_video_req.load() && ctx->seek_notify.load() && ctx->frame_complete.load()) {
        ctx->seek_notify.store(0);
        SlideSendPlayMessage(ctx, SLIDE_MSG_SEEK_DONE);
    }
}

// Video catches audio: notes a catch-up when the audio clock runs far ahead.
void CatchAudioStep(PreviewRun &run) {
    SlideContext *ctx = run.ctx;
    const int64_t total = ctx->totaltime.load();
    const int64_t audio = ctx->audio_clock.load();
    // Timelines of up to one second never catch up, and an audio clock at zero or past the end is
    // ignored.
    if (total <= 1000000 || !ctx->catch_audio.load() || ctx->seek_video_req.load() || ctx->seek_audio_req.load() ||
        audio <= 0 || audio > total)
        return;
    const int64_t lead = audio - run.frame_time;
    // Half a second of lead triggers a catch-up; in the last half second a quarter is enough. With
    // a total of 10000000, a frame at 9600000 and audio at 9900000, the lead of 300000 counts
    // because only 400000 remain; the same lead at 5000000 is left alone.
    if (lead > 500000 || (lead > 250000 && total - run.frame_time < 500000)) {
        run.catch_pending = true;
        run.catch_target = audio;
    }
}

// One cycle; false when the run ends.
bool Cycle(PreviewRun &run) {
    SlideContext *ctx = run.ctx;
    ctx->frame_incomplete.store(0);
    run.frame.flags = 0;
    ReleaseFrame(run);
    LockStep(run);
    Next next = PauseStep(run);
    if (next != Next::Go) return next == Next::Restart;
    ctx->video_parked.store(0);
    if (ctx->stop.load()) {
        KW_LOG(AV_LOG_VERBOSE, "ThreadPreviewVideo line:%d \n", __LINE__);
        return false;
    }
    CatchUpStep(run);
    if (ctx->seek_video_req.load() == 1) {
        if (SeekStep(run) == Next::End) return false;
    } else {
        run.end_reached = false;
        run.frame_time = static_cast<int64_t>(run.n * 1000000 / ctx->fps);
    }
    KW_LOG(AV_LOG_DEBUG, "ThreadPreviewVideo dispatching_time:%lld elapase:%lld lind:%d\n",
           (long long)run.frame_time, (long long)(kw::platform::MonotonicMs() - ctx->pacing_clock.load()), __LINE__);
    if (run.frame_time >= ctx->totaltime.load()) return EndOfTimelineStep(run) != Next::End;
    next = BuildStep(run);
    if (next != Next::Go) return next == Next::Restart;
    if (PrePreviewStep(run)) return true;
    next = BeforePacingStep(run);
    if (next != Next::Go) return true;
    PacingStep(run);
    next = DeliverStep(run);
    if (next == Next::End) return false;
    if (next == Next::Restart) return true;
    MessageStep(run);
    ctx->paced_frame_count.fetch_add(1);
    ++run.n;
    CatchAudioStep(run);
    return true;
}

}  // namespace

}  // namespace kw::slide

void *ThreadPreviewVideo(void *project) {
    auto *ctx = static_cast<SlideContext *>(project);
    SlideRunThread bind(ctx);
    kw::slide::PreviewRun run;
    run.ctx = ctx;
    ctx->video_dispatch_over.store(0);
    ctx->pacing_clock.store(kw::platform::MonotonicMs());
    ctx->paced_frame_count.store(0);
    // Re-renders and dropped frames are asked for during a run: what the building of the
    // project left neither holds back the first frames' decoding nor drops the first
    // frame (a paused seek shows only that one).
    ctx->nSkipDecode.store(0);
    ctx->structure_changed.store(0);
    ctx->walk_seek_request.store(0);
    KW_LOG(AV_LOG_VERBOSE, "ThreadPreviewVideo in \n");
    while (kw::slide::Cycle(run)) {
    }
    kw::slide::EndOfRun(run);
    return nullptr;
}
