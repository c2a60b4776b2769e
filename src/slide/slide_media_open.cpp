// Closing what a media holds: a minimal form of the scheduler's media close that
// releases the reader or decoder and, when asked, the picture buffers. The
// scheduler's own open and close replace this file.
#include "slide/slide_media_open.h"

#include "common/common.h"
#include "common/sync.h"
#include "media/media.h"
#include "platform/platform.h"

int SlideCloseMedia(SlideContext *ctx, SlideMedia *media, int nFreeMem) {
    if (!media) return 1;
    if (media->type < kSlideFirstStreamType) {
        if (media->handle) {
            if (media->type == SLIDE_MEDIA_APNG) apiApngClose(static_cast<ApngContext *>(media->handle));
            else if (media->type == SLIDE_MEDIA_WEBP) WebpDecoderClose(static_cast<WebpDecoder *>(media->handle));
            media->handle = nullptr;
        }
    } else if (MediaDecoder *decoder = SlideMediaDecoder(media)) {
        decoder->abort.store(1);
        {
            kw::ScopedLock lock(g_mutex_decode);
            MediaDecoderClose(decoder);
            media->handle = nullptr;
        }
        if (media->hw_decoder_counted) g_nHwCodecOpened.fetch_sub(1);
        if (media->sw_decoder_counted) g_nSwCodecOpened.fetch_sub(1);
        media->hw_decoder_counted = 0;
        media->sw_decoder_counted = 0;
    }
    media->ready.store(0);
    if (nFreeMem <= 0 || !ctx) return 1;

    kw::ScopedLock lock(ctx->mutex_media_memory);
    if (media->picture_buffer) {
        av_freep(&media->picture_buffer);
        ctx->nMemMalloced.fetch_sub(media->picture_size);
        media->picture_size = 0;
    }
    av_freep(&media->last_frame);
    return 1;
}
