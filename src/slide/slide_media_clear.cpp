// Removing a media from its project (apiClearMedia), the join of the decode-ahead
// thread that removals share, and the group lookup of "Group_Video" media.
#include <kerrow/media_list.h>

#include "common/common.h"
#include "common/sync.h"
#include "media/media.h"
#include "platform/platform.h"
#include "platform/poll.h"
#include "slide/slide_free.h"
#include "slide/slide_media_list.h"
#include "slide/slide_media_open.h"
#include "slide/slide_run.h"

namespace {

constexpr int kPollMs = 5;

// Stops the key-frame reader of a host-surface decoder and closes the decoder; the
// hardware count goes down once. The media keeps its counted flag, by which the
// media close tells the host about the surface.
void CloseSurfaceDecoder(SlideMedia *m) {
    MediaDecoder *d = SlideMediaDecoder(m);
    d->abort.store(1);
    kw::platform::PollUntil([d] { return !d->keyframe_thread_started || d->index_done.load(); }, 1);
    {
        kw::ScopedLock lock(g_mutex_decode);
        MediaDecoderClose(d);
        m->handle = nullptr;
    }
    if (m->hw_decoder_counted) g_nHwCodecOpened.fetch_sub(1);
}

}  // namespace

void SlideJoinDecodeAheadThread(SlideContext *ctx, const char *caller) {
    if (ctx->decode_group_pid == 0) return;
    KW_LOG(AV_LOG_VERBOSE, "%s Check group_decoding_over start \r\n", caller);
    kw::platform::PollUntil([ctx] { return ctx->group_decoding_over.load() != 0; }, kPollMs);
    KW_LOG(AV_LOG_VERBOSE, "%s Check group_decoding_over end \r\n", caller);
    SlideJoinThread(ctx->decode_group_pid);
    KW_LOG(AV_LOG_VERBOSE, "%s Check group_decoding_over pthread_join end \r\n", caller);
    ctx->group_decoding_over.store(0);
}

void SlideMediaFreeOwned(SlideMedia *m) {
    SlideFreeVideoFilterList(m->video_filter_list);
    av_freep(&m->clip_list);
    m->clip_count = 0;
    av_freep(&m->curve_points);
    m->curve_count = 0;
    av_freep(&m->prepared_curve);
    av_freep(&m->ffmpeg_filter);
    av_freep(&m->last_frame);
}

void SlideRemoveMediaLocked(SlideContext *ctx, SlideMedia *media) {
    SlideMedia *prev = nullptr;
    SlideMedia *m = ctx->media_list.load();
    while (m && m != media) {
        prev = m;
        m = m->next.load();
    }
    if (!m) return;
    SlideMedia *next = m->next.load();
    if (prev) prev->next.store(next);
    else ctx->media_list.store(next);
    SlideMedia *last = prev;
    for (SlideMedia *p = next; p; p = p->next.load()) last = p;
    ctx->media_list_trail.store(last);
    if (last) KW_LOG(AV_LOG_VERBOSE, "apiClearMedia out. new media_list_trail:%p\n", static_cast<void *>(last));

    // An alias lets go of the media it stood for.
    if (m->type == SLIDE_MEDIA_DUMP_ALIAS || m->type == SLIDE_MEDIA_VISUAL_ALIAS) SlideMediaRelease(m->alias_source);
    SlideFreeMedia(ctx, m);
}

KW_API int apiClearMedia(SlideContext *ctx, SlideMedia *media) {
    if (!ctx || !media) return kw::Fail(KW_ERR(SLIDE_ERR_BAD_ARGUMENT));
    SlideEditHold edit(ctx);
    if (!edit) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->nSkipDecode.store(1);

    // The media list stays locked from the join to the unlink: a frame walk, which
    // holds it around every frame, cannot start a new decode-ahead pass that would
    // open the media being freed.
    kw::ScopedLock list_lock(ctx->mutex_media_list);
    {
        kw::ScopedLock lock(ctx->mutex_decode_thread);
        SlideJoinDecodeAheadThread(ctx, "apiClearMedia");
    }
    KW_LOG(AV_LOG_VERBOSE, "apiClearMedia hMedia:%p media_list_trail:%p\n", static_cast<void *>(media),
           static_cast<void *>(ctx->media_list_trail.load()));
    SlideMedia *m = SlideFindMedia(ctx, media);
    if (!m) return kw::Fail(KW_ERR(SLIDE_ERR_BAD_ARGUMENT));
    // Elements, aliases, layer masks and blend leaves would be left pointing at freed
    // memory: the media stays until the last of them lets go.
    if (SlideMediaInUse(m)) {
        KW_LOG(AV_LOG_VERBOSE, "apiClearMedia hMedia:%p still in use (elements:%d others:%d)\n",
               static_cast<void *>(m), m->use_count.load(), m->ref_count.load());
        return kw::Fail(KW_ERR(SLIDE_ERR_BAD_ARGUMENT));
    }
    SlideJoinThread(m->close_decoder_pid);
    m->close_state.store(0);

    if (m->type >= kSlideFirstStreamType && m->handle && SlideMediaDecoder(m)->opaque) CloseSurfaceDecoder(m);
    SlideCloseMedia(ctx, m, 1);
    SlideRemoveMediaLocked(ctx, m);
    ctx->structure_changed.store(1);
    return 1;
}

namespace {

// Depth-first search for SlideFindGroupIndexByMedia: true when found.
bool FindGroupShowing(SlideGroup *first, const SlideMedia *media, int *index) {
    for (SlideGroup *g = first; g; g = g->next.load()) {
        if (FindGroupShowing(g->children.load(), media, index)) return true;
        for (SlideGroupElement *e = g->elements.load(); e; e = e->next.load()) {
            if (e->media == media) {
                *index = g->index;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

int SlideFindGroupIndexByMedia(SlideGroup *first, const SlideMedia *media) {
    int index = 0;
    FindGroupShowing(first, media, &index);
    return index;
}
