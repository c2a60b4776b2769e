// The frame walk's waits: the decode-ahead trigger for groups about to start, and the
// bounded wait for media of a group that are needed now but not ready yet.
#include "slide/slide_walk.h"
#include "slide/slide_walk_group_internal.h"

#include "common/common.h"
#include "common/sync.h"
#include "platform/poll.h"
#include "slide/slide_decode_ahead.h"
#include "slide/slide_media_open.h"

namespace kw::slide {
namespace {

constexpr int kWaitStepMs = 5;

// Starts the decode-ahead thread when none exists, or a new one in place of a finished
// one. True when a thread runs afterwards. The caller holds mutex_decode_thread where
// the walk says so.
bool StartDecodeAhead(SlideContext *ctx) {
    if (ctx->decode_group_pid) {
        if (!ctx->group_decoding_over.load()) return true;
        pthread_join(ctx->decode_group_pid, nullptr);
        ctx->decode_group_pid = 0;
    }
    KW_LOG(AV_LOG_VERBOSE, "SlideDecodeGroup LIND:%d \n", __LINE__);
    ctx->group_decoding_over.store(0);
    pthread_t pid;
    if (pthread_create(&pid, nullptr, ThreadDecodeGroup, ctx) != 0) {
        ctx->group_decoding_over.store(1);
        return false;
    }
    ctx->decode_group_pid = pid;
    KW_LOG(AV_LOG_VERBOSE, "SlideDecodeGroup LIND:%d \n", __LINE__);
    return true;
}

bool PictureLike(const SlideMedia *m) { return m->type < kSlideFirstStreamType; }

// The element is on screen at group time u and its media is needed for it.
bool Needed(const SlideGroupElement *e, int64_t u) {
    if (!e->media || e->show_status.load() == 1) return false;
    const SlideMedia *m = SlideMediaShown(e->media);
    if (u < e->timeline_start || (e->timeline_end != 0 && u >= e->timeline_end)) return false;
    if (PictureLike(m) || m->repeat) return true;
    const int64_t play = SlideMediaPlayDuration(const_cast<SlideMedia *>(m));
    if (play <= 0) return true;
    const double s = m->speed > 0 ? m->speed : 1.0;
    return static_cast<double>(e->timeline_start) + static_cast<double>(play) / s >= static_cast<double>(u);
}

bool Waitable(const SlideMedia *m) {
    return m->type == SLIDE_MEDIA_PICTURE || m->type == SLIDE_MEDIA_APNG || m->type == SLIDE_MEDIA_WEBP ||
           m->type >= kSlideFirstStreamType;
}

bool SeekElsewhere(SlideContext *ctx) {
    if (!ctx->seek_video_req.load()) return false;
    kw::ScopedLock lock(ctx->mutex_seek);
    return ctx->seek_time != ctx->dispatching_time.load();
}

// Waits for one media. 1 when it is ready or the wait was given up on purpose, or a code.
int WaitFor(SlideContext *ctx, SlideMedia *m, int64_t time, bool has_mix) {
    const int64_t started = kw::platform::MonotonicMs();
    while (!m->ready.load()) {
        if (ctx->stop.load()) return 1;
        if (!has_mix && SeekElsewhere(ctx)) return 1;
        if (m->type >= kSlideFirstStreamType && m->block_flag && ctx->play_status.load() != SLIDE_STATUS_PAUSED)
            return 1;
        if (time != ctx->dispatching_time.load()) return 1;  // a snapshot or a re-render
        if (kw::platform::MonotonicMs() - started >= kSlideMediaWaitLimitMs) {
            KW_LOG(AV_LOG_ERROR, "PreviewProcessGroupList media not ready in time, path:%s\n", m->path);
            return StopWith(ctx, KW_ERR(SLIDE_ERR_FRAME_FETCH));
        }
        kw::platform::SleepMs(kWaitStepMs);
        bool running;
        {
            kw::ScopedLock lock(ctx->mutex_decode_thread);
            KW_LOG(AV_LOG_VERBOSE, "SlideRunDecodeThread LIND:%d \n", __LINE__);
            running = StartDecodeAhead(ctx);
        }
        KW_LOG(AV_LOG_VERBOSE,
               "PreviewProcessGroupList while decoding media_type:%d szPath:%s dispatching_time:%lld "
               "seek_video_req:%d seek_time:%lld lind:%d \n",
               m->type, m->path, (long long)ctx->dispatching_time.load(), ctx->seek_video_req.load(), 0LL, __LINE__);
        // Only when no thread could be started: a running one may be opening this media.
        if (!running) {
            const int r = SlideOpenMedia(ctx, m, SLIDE_OPEN_NOW);
            if (r < 0) return StopWith(ctx, r);
        }
    }
    return 1;
}

}  // namespace

void TriggerDecodeAhead(SlideContext *ctx, int64_t time) {
    if (SlideNeedDecodeGroup(ctx, ctx->group_list.load(), time) <= 0) return;
    StartDecodeAhead(ctx);
}

int WaitForGroupMedia(SlideContext *ctx, SlideGroup *g, int64_t check, int64_t time) {
    bool has_mix = false;
    for (SlideGroupElement *e = g->elements.load(); e; e = e->next.load())
        if (e->media && SlideMediaShown(e->media)->mix.load()) has_mix = true;
    const int64_t u = check - g->start.load();
    for (SlideGroupElement *e = g->elements.load(); e; e = e->next.load()) {
        if (ctx->stop.load()) return 1;
        if (!has_mix && SeekElsewhere(ctx)) return 1;
        if (!Needed(e, u)) continue;
        SlideMedia *m = SlideMediaShown(e->media);
        if (m->type >= kSlideFirstStreamType && m->close_decoder_pid) {
            KW_LOG(AV_LOG_VERBOSE, "PreviewProcessGroupList check media  lind:%d\n", __LINE__);
            kw::platform::PollUntil([m] { return m->close_state.load() != 1; }, kWaitStepMs, kSlideMediaWaitLimitMs,
                                    &ctx->stop);
            KW_LOG(AV_LOG_VERBOSE, "PreviewProcessGroupList check media  lind:%d\n", __LINE__);
        }
        if (!Waitable(m)) continue;
        const int r = WaitFor(ctx, m, time, has_mix);
        if (r < 0) return r;
    }
    return 1;
}

}  // namespace kw::slide
