// Teardown of a project's records, one step per kind of record.
#include "slide/slide_free.h"

#include <cstdlib>

#include "common/common.h"
#include "common/sync.h"
#include "compositor/compositor.h"
#include "media/media.h"

// ------------------------------------------------------------------ layers and effects

void SlideCloseLayerContext(FilterContext *&layer) {
    if (!layer) return;
    apiFilterClose(layer);
    FilterContextDelete(layer);
    layer = nullptr;
}

void SlideFreeVideoFilterList(FilterEffect *&list) {
    while (list) {
        FilterEffect *next = list->next;
        if (list->flags & 1) av_free(list->payload);
        av_free(list);
        list = next;
    }
}

// ------------------------------------------------------------------ audio tracks

void SlideFreeAudioTracks(SlideContext *ctx) {
    AudioMedia *t = ctx->audio_media_list.exchange(nullptr);
    while (t) {
        AudioMedia *next = t->next.load();
        SlideCloseAudio(t);  // the decoder and every effect stage the track holds
        AudioMediaDelete(t);
        t = next;
    }
}

// ------------------------------------------------------------------ groups

void SlideFreeGroupTree(SlideGroup *first) {
    SlideGroup *g = first;
    while (g) {
        SlideGroup *next = g->next.load();
        SlideFreeGroupTree(g->children.exchange(nullptr));
        SlideGroupElement *e = g->elements.exchange(nullptr);
        while (e) {
            SlideGroupElement *en = e->next.load();
            SlideCloseLayerContext(e->layer_context);
            SlideGroupElementDelete(e);
            e = en;
        }
        av_freep(&g->layer_buffer);
        SlideCloseLayerContext(g->layer_context);
        SlideGroupDelete(g);
        g = next;
    }
}

// ------------------------------------------------------------------ media

void SlideFreeBlankMedia(SlideContext *ctx) {
    SlideMedia *m = ctx->blank_media;
    ctx->blank_media = nullptr;
    if (!m) return;
    av_freep(&m->picture_buffer);
    m->~SlideMedia();
    std::free(m);
}

namespace {

// Closes the image handle of a picture-like media (an animated PNG or WebP reader,
// else a decoded picture with its pixels) and clears it.
void SlideCloseMediaImageHandle(SlideMedia *media) {
    if (!media->handle) return;
    if (media->type == SLIDE_MEDIA_APNG)
        apiApngClose(static_cast<ApngContext *>(media->handle));
    else if (media->type == SLIDE_MEDIA_WEBP)
        WebpDecoderClose(static_cast<WebpDecoder *>(media->handle));
    else
        pngClose(static_cast<PngImage *>(media->handle));
    media->handle = nullptr;
    media->webp_ahead = nullptr;
}

// Closes a stream media's decoder: the close-surface callback for a decoder that
// decoded into host surfaces, and the open-decoder counts it was counted in.
void SlideCloseStreamMedia(SlideContext *ctx, SlideMedia *media) {
    if (!media->handle) return;
    KW_LOG(AV_LOG_VERBOSE, "CLOSE CODER IN LIND:%d \n", __LINE__);
    MediaDecoder *decoder = SlideMediaDecoder(media);
    bool surfaces = decoder->opaque != 0;
    // The key-frame reader leaves at its next poll; the close joins it.
    decoder->abort.store(1);
    {
        kw::ScopedLock lock(MediaDecoderCodecLock(decoder));
        MediaDecoderClose(decoder);
        media->handle = nullptr;
    }
    if (surfaces && ctx->close_surface_callback)
        ctx->close_surface_callback(static_cast<int>(reinterpret_cast<uintptr_t>(media) & 0xFFFFFFFFu),
                                    ctx->close_surface_user_data);
    // Each count the decoder was entered in is lowered once.
    if (media->hw_decoder_counted) {
        g_nHwCodecOpened.fetch_sub(1);
        media->hw_decoder_counted = 0;
    }
    if (media->sw_decoder_counted) {
        g_nSwCodecOpened.fetch_sub(1);
        media->sw_decoder_counted = 0;
    }
    media->ready.store(0);
    KW_LOG(AV_LOG_VERBOSE, "CLOSE CODER OUT LIND:%d \n", __LINE__);
}

}  // namespace

void SlideFreeMedia(SlideContext *ctx, SlideMedia *media) {
    if (media->type < kSlideFirstStreamType) {
        SlideCloseMediaImageHandle(media);
    } else {
        SlideJoinThread(media->close_decoder_pid);
        SlideCloseStreamMedia(ctx, media);
    }
    av_freep(&media->picture_buffer);
    SlideFreeVideoFilterList(media->video_filter_list);
    av_freep(&media->curve_points);
    media->curve_count = 0;
    SlideMediaFreeOwned(media);
    SlideMediaDelete(media);
}

void SlideFreeMediaList(SlideContext *ctx) {
    SlideMedia *m = ctx->media_list.exchange(nullptr);
    ctx->media_list_trail.store(nullptr);
    while (m) {
        SlideMedia *next = m->next.load();
        SlideFreeMedia(ctx, m);
        m = next;
    }
}
