// Preview control: the host's calls that start, pause, resume, seek, refresh, lock and
// stop real-time preview by setting the fields the preview threads poll.
#include <kerrow/preview.h>

#include "common/common.h"
#include "common/sync.h"
#include "platform/platform.h"
#include "platform/poll.h"
#include "slide/preview_thread.h"
#include "slide/slide_run.h"

namespace {

// Steers the preview from the host's side by writing project fields and then starting, joining or
// waiting for the video and audio threads. Host times are divided by the preview speed on the way
// in and multiplied by it on the way out, so the stored times are output times. Stopping only
// signals the threads and waits for their over flags; their ids stay set until a later start joins
// them. A seek is stored as a request that a live thread picks up, and a finished video thread is
// replaced so that it can serve it.
constexpr int kBad = SLIDE_ERR_BAD_ARGUMENT;
constexpr int kPollMs = 5;

bool HasGroups(SlideContext *ctx) { return ctx->group_list.load() != nullptr; }
bool HasAudioTracks(SlideContext *ctx) { return ctx->audio_media_list.load() != nullptr; }

// The speed by which host times are output times; a speed that was never set sensibly
// counts as 1.
double PreviewSpeed(SlideContext *ctx) { return ctx->preview_speed > 0 ? ctx->preview_speed : 1.0; }

int StartAudio(SlideContext *ctx) {
    // Cleared before the start; clearing it afterwards could wipe out the mark of a thread that
    // has already ended.
    ctx->audio_dispatch_over.store(0);
    return PreviewGetWalkOps().start_audio(ctx);
}

// Restarts the pacing of both threads from now.
void RestartPacing(SlideContext *ctx) {
    // One clock reading serves both threads, so sound and picture are paced from the same instant.
    // The counts restart with it because they are measured against it.
    const int64_t now = kw::platform::MonotonicMs();
    ctx->paced_frame_count.store(0);
    ctx->audio_bytes.store(0);
    ctx->pacing_clock.store(now);
    ctx->audio_start_clock.store(now);
}

// Stores a seek request for both threads; `clamp_to_end` clamps to totaltime (the
// paused seek) instead of totaltime - 10000.
int64_t StoreSeek(SlideContext *ctx, int64_t time, bool clamp_to_end, int mode) {
    // Target and flags change under one hold of the mutex, with the flags raised last: a thread
    // that sees a flag and then locks reads this target or a newer one.
    kw::ScopedLock lock(ctx->mutex_seek);
    if (clamp_to_end) ctx->seek2_mode.store(mode);
    g_nPausedTotalMs.store(0);
    const int64_t total = ctx->totaltime.load();
    // At speed 2.0 a host time of 4000000 is stored as 2000000.
    int64_t target = static_cast<int64_t>(time / PreviewSpeed(ctx));
    // With a total of 10000000, a seek to 12000000 lands on 10000000 in the clamped form and on
    // 9990000 otherwise.
    if (target >= total) target = clamp_to_end ? total : total - 10000;
    ctx->seek_time = target;
    // Updated at once, so the host reads the new position before a thread has acted on it.
    ctx->play_time.store(target);
    ctx->seek_video_req.store(1);
    ctx->seek_audio_req.store(1);
    return target;
}

// A run other than a preview holds the project (the preview calls leave it alone).
bool OtherRunActive(const SlideRunHold &hold) {
    const SlideRunKind active = hold.Active();
    return active != SLIDE_RUN_NONE && active != SLIDE_RUN_PREVIEW;
}

}  // namespace

int SlideRestartPreview(SlideContext *ctx, int status) {
    // Its audio thread ends with it: at most it still waits for the finished video. It
    // is stopped and joined too, so that the new pair starts together and its end, not
    // the old one's, sets the status.
    if (ctx->audio_dispatch_pid.load() != 0 && !ctx->audio_dispatch_over.load()) {
        ctx->stop.store(1);
        kw::platform::PollUntil([ctx] { return ctx->audio_dispatch_over.load() != 0; }, kPollMs);
    }
    SlideJoinThread(ctx->preview_video_pid);
    SlideJoinThread(ctx->audio_dispatch_pid);
    ctx->stop.store(0);
    ctx->video_dispatch_over.store(0);
    ctx->failure_reported.store(0);
    ctx->play_status.store(status);
    if (HasGroups(ctx) && !SlideStartPreviewVideo(ctx)) return 0;
    if (StartAudio(ctx) < 1) return 0;
    return 1;
}

// Only the request: the preview video thread seeks itself back to 0 at a loop end.
void SlidePreviewSeekRequest(SlideContext *ctx, int64_t time) { StoreSeek(ctx, time, false, 0); }

KW_API int apiPreview(SlideContext *ctx) {
    if (!ctx) return KW_ERR(kBad);
    KW_LOG(AV_LOG_INFO, "apiPreview in \r\n");
    SlideRunHold hold(ctx);
    if (HasGroups(ctx) && !ctx->cb_video_frame_ui) {
        kw::SetLastError(KW_ERR(kBad));
        return KW_ERR(kBad);
    }
    // Frames are paced by the frame rate: without one there is nothing to pace by.
    if (HasGroups(ctx) && !(ctx->fps > 0)) return KW_ERR(kBad);
    // Refused while another run holds the project (and from a thread of the preview).
    if (hold.Claim(SLIDE_RUN_PREVIEW) < 1) return KW_ERR(kBad);
    if (ctx->preview_video_pid.load() != 0 && ctx->play_status.load() == SLIDE_STATUS_PAUSED) {
        // Resume a paused run: only the threads that have gone are started again.
        g_nPausedTotalMs.store(0);
        RestartPacing(ctx);
        if (ctx->video_dispatch_over.load()) SlideJoinThread(ctx->preview_video_pid);
        if (ctx->audio_dispatch_over.load()) SlideJoinThread(ctx->audio_dispatch_pid);
        ctx->video_dispatch_over.store(0);
        ctx->stop.store(0);
        int rc = 1;
        if (HasGroups(ctx) && ctx->preview_video_pid.load() == 0 && !SlideStartPreviewVideo(ctx))
            rc = KW_ERR(SLIDE_ERR_NO_MEMORY);
        if (ctx->audio_dispatch_pid.load() == 0 && StartAudio(ctx) < 1) rc = KW_ERR(SLIDE_ERR_NO_MEMORY);
        ctx->play_status.store(SLIDE_STATUS_PLAYING);
        return rc;
    }
    if (ctx->preview_video_pid.load() != 0) {
        ctx->stop.store(1);
        ctx->play_status.store(SLIDE_STATUS_STOPPED);
        SlideJoinThread(ctx->preview_video_pid);
    }
    if (!ctx->keep_audio_thread.load() && ctx->audio_dispatch_pid.load() != 0) {
        ctx->stop.store(1);
        ctx->play_status.store(SLIDE_STATUS_STOPPED);
        SlideJoinThread(ctx->audio_dispatch_pid);
    }
    // An audio thread that was kept but has finished, or ends on the stop just given,
    // is replaced like the video thread.
    if (ctx->audio_dispatch_pid.load() != 0 && (ctx->audio_dispatch_over.load() || ctx->stop.load()))
        SlideJoinThread(ctx->audio_dispatch_pid);
    ctx->stop.store(0);
    ctx->video_dispatch_over.store(0);
    ctx->audio_dispatch_over.store(0);
    {
        kw::ScopedLock lock(ctx->mutex_seek);
        ctx->seek_time = 0;
        ctx->seek_video_req.store(0);
        ctx->seek_audio_req.store(0);
    }
    ctx->play_time.store(0);
    ctx->keep_audio_thread.store(0);
    g_nPausedTotalMs.store(0);
    ctx->audio_on.store(HasAudioTracks(ctx) && ctx->audio_dispatch_pid.load() == 0 ? 1 : 0);

    kw::SetLastError(0);
    ctx->run_error.store(0);
    ctx->failure_reported.store(0);
    ctx->play_status.store(SLIDE_STATUS_PLAYING);
    int rc = 1;
    if (HasGroups(ctx) && !SlideStartPreviewVideo(ctx)) rc = KW_ERR(SLIDE_ERR_NO_MEMORY);
    if (ctx->audio_dispatch_pid.load() == 0 && StartAudio(ctx) < 1) rc = KW_ERR(SLIDE_ERR_NO_MEMORY);
    KW_LOG(AV_LOG_INFO, "apiPreview out \r\n");
    return rc;
}

KW_API int apiStopView(SlideContext *ctx) {
    if (!ctx) return 0;
    KW_LOG(AV_LOG_INFO, "apiStopView in \n");
    SlideRunHold hold(ctx);
    // An export or a snapshot-mode thread is not a preview: their own stop calls end them.
    if (OtherRunActive(hold)) return 0;
    g_nPausedTotalMs.store(0);
    // Whatever the status says, running preview threads are stopped.
    if (!SlidePreviewRunning(ctx)) {
        const int status = ctx->play_status.load();
        if (status != SLIDE_STATUS_IDLE && status != SLIDE_STATUS_STOPPED) {
            ctx->stop.store(1);
            ctx->play_status.store(SLIDE_STATUS_STOPPED);
        }
        return 1;
    }
    SlideStopPreview(ctx, !hold.on_run_thread());
    KW_LOG(AV_LOG_INFO, "apiStopView out \n");
    return 1;
}

KW_API int apiPrewPause(SlideContext *ctx) {
    if (!ctx) return 0;
    KW_LOG(AV_LOG_INFO, "apiPrewPause IN \r\n");
    ctx->play_status.store(SLIDE_STATUS_PAUSED);
    // apiPrewConintue subtracts this reading to learn how long the pause lasted.
    g_nPauseClockMs.store(kw::platform::MonotonicMs());
    KW_LOG(AV_LOG_INFO, "apiPrewPause OUT\r\n");
    return 1;
}

KW_API int apiPreviewSeek(SlideContext *ctx, int64_t time) {
    if (!ctx) return 0;
    KW_LOG(AV_LOG_INFO, "apiPreviewSeek in\n");
    SlideRunHold hold(ctx);
    // An export obeys seek requests too: it is not for the preview calls to move it.
    if (OtherRunActive(hold)) return 0;
    // The request goes in before a replacement thread starts, so that its first frame
    // is the one at the target.
    const int64_t target = StoreSeek(ctx, time, false, 0);
    // A finished preview plays again from the target (not from a thread of the run:
    // the audio thread seeks to 0 to loop without groups).
    if (!hold.on_run_thread() && ctx->preview_video_pid.load() != 0 && ctx->video_dispatch_over.load() == 1 &&
        hold.Claim(SLIDE_RUN_PREVIEW) == 1) {
        KW_LOG(AV_LOG_VERBOSE, "apiPreviewSeek2 video_dispatch_over\n");
        SlideRestartPreview(ctx, SLIDE_STATUS_PLAYING);
    }
    KW_LOG(AV_LOG_INFO, "apiPreviewSeek handle:%p time_start:%lld seek_time:%lld total_time:%lld",
           static_cast<void *>(ctx), (long long)time, (long long)target, (long long)ctx->totaltime.load());
    return 1;
}

KW_API int apiPreviewSeek2(SlideContext *ctx, int64_t time, int mode) {
    if (!ctx) return 0;
    KW_LOG(AV_LOG_INFO, "apiPreviewSeek in\n");
    SlideRunHold hold(ctx);
    if (OtherRunActive(hold)) return 0;
    const bool may_start = hold.Claim(SLIDE_RUN_PREVIEW) == 1;
    const int64_t target = StoreSeek(ctx, time, true, mode);
    if (may_start) {
        bool running = false;
        if (ctx->preview_video_pid.load() != 0) {
            if (ctx->video_dispatch_over.load() == 1)
                running = SlideRestartPreview(ctx, SLIDE_STATUS_PAUSED) == 1 && ctx->preview_video_pid.load() != 0;
            else
                running = true;
        }
        if (!running) {
            ctx->play_status.store(SLIDE_STATUS_PAUSED);
            ctx->stop.store(0);
            ctx->video_dispatch_over.store(0);
            ctx->failure_reported.store(0);
            if (HasGroups(ctx) && ctx->preview_video_pid.load() == 0) SlideStartPreviewVideo(ctx);
            // A finished audio thread is replaced: the paused run has one that runs.
            if (ctx->audio_dispatch_over.load()) SlideJoinThread(ctx->audio_dispatch_pid);
            if (ctx->audio_dispatch_pid.load() == 0) StartAudio(ctx);
        }
    }
    KW_LOG(AV_LOG_INFO, "apiPreviewSeek2 time_start:%lld seek_time:%lld total_time:%lld", (long long)time,
           (long long)target, (long long)ctx->totaltime.load());
    return 1;
}

KW_API int apiPrewRefresh(SlideContext *ctx) {
    if (!ctx) return 0;
    // The exchange tests and sets in one step, so of two simultaneous calls only one gets 1.
    // Further calls return 0 until the flag is cleared.
    if (ctx->nRefresh.exchange(1)) return 0;
    KW_LOG(AV_LOG_VERBOSE, "apiPrewRefresh\n");
    return 1;
}

KW_API int apiPreviewLock(SlideContext *ctx, int lock) {
    if (!ctx) return 0;
    KW_LOG(AV_LOG_VERBOSE, "apiPreviewLock nLock:%d\n", lock);
    ctx->nLock.store(lock);
    // From a thread of the run (a host callback) the video thread cannot acknowledge.
    SlideRunHold hold(ctx);
    if (lock && !hold.on_run_thread())
        kw::platform::PollUntil(
            [ctx] {
                return ctx->lock_ack.load() == 1 || ctx->preview_video_pid.load() == 0 ||
                       ctx->video_dispatch_over.load() != 0 || ctx->stop.load() != 0;
            },
            kPollMs);
    return 1;
}

KW_API int64_t apiGetTotalPlaybackTime(SlideContext *ctx) {
    if (!ctx) return 0;
    // The reverse of the division done for a seek: 5000000 stored at speed 2.0 is reported as
    // 10000000.
    return static_cast<int64_t>(ctx->totaltime.load() * PreviewSpeed(ctx));
}

KW_API int64_t apiGetCurrentPlaybackTime(SlideContext *ctx) {
    if (!ctx) return 0;
    return static_cast<int64_t>(ctx->play_time.load() * PreviewSpeed(ctx));
}
