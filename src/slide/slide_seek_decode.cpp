// Decoding in place after a timeline seek: a media that ran out is decoded to its end
// and its last frame is kept; a media behind a visual alias is decoded up to its first
// frame; the frame is fetched into the media's picture buffer.
#include "slide/slide_walk.h"

#include <cstring>

#include "common/common.h"
#include "common/sync.h"
#include "media/media.h"

namespace kw::slide {
namespace {

// Replaces the last error with `code` and stops the run; gives `code`.
int FailFetch(SlideContext *ctx, int code) {
    kw::SetLastError(code);
    ctx->stop.store(1);
    return code;
}

// A new picture buffer of `bytes` for the media, counted in the budget. False when
// memory is short (the old buffer is gone then too).
bool ReplaceBuffer(SlideContext *ctx, SlideMedia *m, int64_t bytes) {
    kw::ScopedLock lock(ctx->mutex_media_memory);
    if (m->picture_buffer) {
        av_freep(&m->picture_buffer);
        ctx->nMemMalloced.fetch_sub(m->picture_size);
        m->picture_size = 0;
    }
    if (bytes <= 0 || bytes > INT32_MAX) return false;
    m->picture_buffer = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(bytes)));
    if (!m->picture_buffer) return false;
    m->picture_size = static_cast<int>(bytes);
    ctx->nMemMalloced.fetch_add(m->picture_size);
    return true;
}

// Result of one fetch: 1 fetched, 0 read on (the buffer was made larger), or a code.
int FetchNV12(SlideContext *ctx, SlideMedia *m, MediaDecoder *dec) {
    if (!m->picture_buffer) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    int w = m->width & ~3, h = m->height, pitch = w, size = m->picture_size;
    int64_t t = 0;
    const int r = MediaDecoderGetVideoNV12FrameInner(dec, &t, &w, &h, &pitch, m->picture_buffer, &size);
    if (r > 0) {
        if (w != m->width || h != m->height) {
            m->width = w;
            m->height = h;
        }
        m->nv12_pitch = pitch;
        return 1;
    }
    if (size > m->picture_size) {
        if (!ReplaceBuffer(ctx, m, size)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        return 0;
    }
    // The same failure would come again: a fetch that cannot use a larger buffer ends.
    return r < 0 ? r : KW_ERR(SLIDE_ERR_FRAME_FETCH);
}

int FetchBGRA(SlideContext *ctx, SlideMedia *m, MediaDecoder *dec) {
    if (!m->picture_buffer && !ReplaceBuffer(ctx, m, int64_t(m->width) * m->height * 4))
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    int size = m->picture_size;
    const int r = MediaDecoderGetVideoRGBAFrame(dec, m->picture_buffer, &size);
    if (r > 0 && size != 0) return 1;
    return r < 0 ? r : KW_ERR(SLIDE_ERR_FRAME_FETCH);
}

// Fetches the decoder's current frame by the media's output format (other formats
// fetch nothing). True when it is in the buffer; false after a failure (stored, stop set).
bool Fetch(SlideContext *ctx, SlideMedia *m, MediaDecoder *dec) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int r = 1;
        if (m->decoder_output_format == kSlideDecodeNV12) r = FetchNV12(ctx, m, dec);
        else if (m->decoder_output_format == kSlideDecodeBGRA) r = FetchBGRA(ctx, m, dec);
        if (r == 1) return true;
        if (r < 0) {
            FailFetch(ctx, r);
            return false;
        }
    }
    FailFetch(ctx, KW_ERR(SLIDE_ERR_FRAME_FETCH));
    return false;
}

}  // namespace

void SeekDecodeInPlace(SlideContext *ctx, SlideMedia *m, bool seek_to_end) {
    MediaDecoder *dec = SlideMediaDecoder(m);
    if (!dec) return;
    // A media whose last frame is already kept needs no second pass to its end.
    const bool kept = seek_to_end && m->last_frame && m->hw_decoder_counted <= 0;
    // Every frame is fetched as it comes, so the buffer holds the last one when the
    // stream ends (the codec's final frames come from draining it).
    while (!kept && !ctx->stop.load()) {
        const int r = MediaDecoderReadPacket(dec);  // without the process-wide decoder lock
        int64_t t = 0;
        if (r < 0) {
            if (seek_to_end && m->hw_decoder_counted > 0)
                KW_LOG(AV_LOG_VERBOSE, "PreviewProSeekGroupList seektoend_element flush cache\n");
            while (!ctx->stop.load() && MediaDecoderDecodeFrame(dec, &t, 0) > 0)
                if (!Fetch(ctx, m, dec)) return;
            break;
        }
        if (MediaDecoderDecodeFrame(dec, &t, 0) <= 0) continue;
        if (!Fetch(ctx, m, dec)) return;
        if (!seek_to_end) break;
    }
    if (!seek_to_end || !m->picture_buffer || m->last_frame || ctx->stop.load()) return;
    m->last_frame = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(m->picture_size)));
    if (!m->last_frame) {
        FailFetch(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
        return;
    }
    memcpy(m->last_frame, m->picture_buffer, static_cast<size_t>(m->picture_size));
    m->last_frame_size = m->picture_size;
}

}  // namespace kw::slide
