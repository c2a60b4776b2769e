// Preview control: preparing a run (apiPreviewInit) and resuming a paused one
// (apiPrewConintue).
#include <kerrow/preview.h>

#include "audio/audio.h"
#include "common/common.h"
#include "common/sync.h"
#include "platform/platform.h"
#include "slide/blend_node.h"
#include "slide/preview_thread.h"
#include "slide/slide_run.h"
#include "slide/slide_walk.h"

namespace {

// Readies a project for its first start and brings a paused one back. Preparing starts no thread:
// it picks the playing mode from the groups and media, or takes the length from the tracks when
// there are no groups, and leaves fields that apiPreview and the threads read. Continuing replaces
// threads that have ended, reopens closed tracks, moves the clocks past the pause and only then
// sets the status to playing. It relies on the clock reading apiPrewPause took.
constexpr int kBad = SLIDE_ERR_BAD_ARGUMENT;

// A stream media that plays faster than 1.0 makes the audio the clock.
bool HasFastStream(SlideContext *ctx) {
    for (SlideMedia *m = ctx->media_list.load(); m; m = m->next.load())
        if (m->type >= kSlideFirstStreamType && m->speed > 1.0) return true;
    return false;
}

// Reopens the tracks on the timeline at `play` that were closed; true when one was.
bool ReopenAudioTracks(SlideContext *ctx, int64_t play) {
    bool reopened = false;
    for (AudioMedia *t = ctx->audio_media_list.load(); t; t = t->next.load()) {
        const int64_t end = t->timeline_end.load();
        // An end of 0 or less means open-ended: a track with start 2000000 and end 0 is on at
        // 5000000. A set end is exclusive.
        const bool on = play >= t->timeline_start.load() && (end <= 0 || play < end);
        if (!on || t->decoder.load()) continue;
        KW_LOG(AV_LOG_VERBOSE, "apiPrewConintue reopen:%s \n", t->path);
        SlideOpenAudio(ctx, t);
        reopened = true;
    }
    return reopened;
}

}  // namespace

KW_API int apiPreviewInit(SlideContext *ctx) {
    if (!ctx) return KW_ERR(kBad);
    KW_LOG(AV_LOG_INFO, "apiPreviewInit IN \r\n");
    const bool groups = ctx->group_list.load() != nullptr;
    if (!groups && !ctx->audio_media_list.load()) return KW_ERR(kBad);
    // It resets the status and what the walk reads: not beside a run that goes on.
    SlideRunHold hold(ctx);
    if (hold.on_run_thread() || hold.Active() != SLIDE_RUN_NONE) return KW_ERR(kBad);
    ctx->stop.store(0);
    ctx->play_status.store(SLIDE_STATUS_IDLE);
    SlideAttachPendingBlendRoot(ctx);
    if (groups) {
        if (g_nHwCodecOpened.load() != 0)
            KW_LOG(AV_LOG_INFO, "apiPreviewInit g_nHwCodecOpened:%d\n", g_nHwCodecOpened.load());
        g_nHwCodecOpened.store(0);
        ctx->same_media = SlideDetectSameMedia(ctx);
        if (HasFastStream(ctx)) {
            ctx->catch_audio.store(1);
            ctx->nClockType.store(1);
        }
    } else {
        int64_t total = ctx->totaltime.load();
        for (AudioMedia *t = ctx->audio_media_list.load(); t; t = t->next.load())
            if (t->timeline_end.load() > total) total = t->timeline_end.load();
        ctx->totaltime.store(total);
    }
    ctx->keep_audio_thread.store(1);
    KW_LOG(AV_LOG_INFO, "apiPreviewInit OUT same_media:%d nClockType:%d \n", ctx->same_media,
           ctx->nClockType.load());
    return 1;
}

KW_API int apiPrewConintue(SlideContext *ctx) {
    if (!ctx) return KW_ERR(kBad);
    const int64_t play = ctx->play_time.load();
    KW_LOG(AV_LOG_INFO, "apiPrewConintue %p IN\n", static_cast<void *>(ctx));
    const bool groups = ctx->group_list.load() != nullptr;
    SlideRunHold hold(ctx);
    // It starts threads: refused beside another run and from a thread of this one.
    if (hold.Claim(SLIDE_RUN_PREVIEW) < 1) return KW_ERR(kBad);
    if (groups && ctx->preview_video_pid.load() == 0) return KW_ERR(kBad);
    if (groups && ctx->video_dispatch_over.load()) {
        if (!SlideRestartPreview(ctx, SLIDE_STATUS_PLAYING)) return KW_ERR(kBad);
    } else if (ctx->audio_dispatch_pid.load() != 0 && ctx->audio_dispatch_over.load() == 1) {
        KW_LOG(AV_LOG_VERBOSE, "apiPrewConintue audio_dispatch_over\n");
        SlideJoinThread(ctx->audio_dispatch_pid);
        ctx->stop.store(0);
        ctx->audio_dispatch_over.store(0);
        PreviewGetWalkOps().start_audio(ctx);
    }
    if (ctx->audio_reopen_req.load() > 0) {
        KW_LOG(AV_LOG_VERBOSE, "apiPrewConintue check audio start\n");
        const bool reopened = ReopenAudioTracks(ctx, play);
        ctx->audio_reopen_req.store(0);
        KW_LOG(AV_LOG_VERBOSE, "apiPrewConintue check audio end\n");
        if (reopened) {
            kw::ScopedLock lock(ctx->mutex_seek);
            ctx->seek_time = play + (groups && ctx->fps > 0 ? static_cast<int64_t>(1000000 / ctx->fps) : 0);
            ctx->seek_audio_req.store(1);
            KW_LOG(AV_LOG_VERBOSE, "apiPrewConintue seek_time:%lld \n", (long long)ctx->seek_time);
        }
    }
    const int64_t now = kw::platform::MonotonicMs();
    ctx->paced_frame_count.store(0);
    ctx->audio_bytes.store(0);
    ctx->pacing_clock.store(now);
    ctx->audio_start_clock.store(now);
    ctx->nContinuedPro.store(1);
    const int64_t paused = now - g_nPauseClockMs.load();
    g_nPausedTotalMs.fetch_add(paused);
    for (SlideMedia *m = ctx->media_list.load(); m; m = m->next.load())
        if (m->counter_start.load() != 0) m->counter_start.fetch_add(paused);
    // The status says playing only when a preview thread plays.
    if (SlidePreviewRunning(ctx)) ctx->play_status.store(SLIDE_STATUS_PLAYING);
    KW_LOG(AV_LOG_INFO, "apiPrewConintue OUT\n");
    return 1;
}
