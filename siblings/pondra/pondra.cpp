// libPondra.so: the engine's WebP decoder library. Still and animated WebP files are
// decoded into straight-alpha BGRA canvases: a still picture with libwebp's decoder
// into a buffer of its own, an animation through libwebpdemux's animation decoder.
//
// Entry points (C):
//   void *apiCreateWebpDecoder(const char16_t *path)      null when the file cannot be opened
//   int apiWebpGetWidth(void *), apiWebpGetHeight(void *)  canvas size in pixels
//   int apiWebpGetTotalFrames(void *)                      frame count
//   const uint8_t *apiWebpGetFrame(void *, int index, int *delay_ms)
//   const uint8_t *apiWebpReadFrame(void *, int64_t *start_us)   next frame in play order
//   int apiWebpSeekTime(void *, int64_t time_us)            next read gives the frame shown then
//   int64_t apiWebpGetDuration(void *)                      microseconds
//   void apiCloseWebpDecoder(void *)
// Pixels are width x height x 4 bytes, rows without gaps, valid until the next call on
// the same handle.
//
// Opening reads only the file's chunks: a file is refused when its container is
// incomplete or its canvas passes the engine's bound on decoded pictures, and no
// canvas is made before a frame is asked for. Frame 0 alone (the question of the
// information calls) is decoded without the animation decoder, into one canvas whose
// untouched rows take no memory.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <webp/decode.h>
#include <webp/demux.h>

#include "common/picture_limit.h"
#include "platform/utf16.h"

#define PONDRA_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr long kMaxFileBytes = 1L << 30;

struct Decoder {
    uint8_t *file = nullptr;  // the whole file; the demuxer and decoders read from it
    size_t file_size = 0;
    WebPDemuxer *demux = nullptr;
    bool animated = false;
    WebPAnimDecoder *anim = nullptr;  // made when an animation's frames are read in turn
    int anim_decoded = 0;             // frames it gave since it was made or reset
    uint8_t *still = nullptr;         // a still picture, once decoded
    uint8_t *first = nullptr;         // frame 0 of an animation on an empty canvas, once decoded
    int width = 0;
    int height = 0;
    int frames = 0;
    int64_t duration_ms = 0;
    int index = 0;        // frames handed out since the last reset
    int last_end_ms = 0;  // end time of the last decoded frame
    // A frame decoded by a seek and not yet handed out (pixels in the decoder's canvas).
    const uint8_t *pending = nullptr;
    int pending_start_ms = 0;
};

bool ReadFile(const char *path, uint8_t **data, size_t *size) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    bool ok = false;
    if (fseek(f, 0, SEEK_END) == 0) {
        long n = ftell(f);
        if (n > 0 && n <= kMaxFileBytes && fseek(f, 0, SEEK_SET) == 0) {
            *data = static_cast<uint8_t *>(malloc(static_cast<size_t>(n)));
            if (*data && fread(*data, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n)) {
                *size = static_cast<size_t>(n);
                ok = true;
            } else {
                free(*data);
                *data = nullptr;
            }
        }
    }
    fclose(f);
    return ok;
}

void Destroy(Decoder *d) {
    if (!d) return;
    if (d->anim) WebPAnimDecoderDelete(d->anim);
    if (d->demux) WebPDemuxDelete(d->demux);
    free(d->still);
    free(d->first);
    free(d->file);
    delete d;
}

// The animation decoder is brought back to the frame asked for by Next.
void Rewind(Decoder *d) {
    d->index = 0;
    d->last_end_ms = 0;
    d->pending = nullptr;
}

// Duration in ms of frame `index` (0-based) as the file states it; 0 when unknown.
int FrameDelay(const Decoder *d, int index) {
    WebPIterator it;
    if (!WebPDemuxGetFrame(d->demux, index + 1, &it)) return 0;
    const int ms = it.duration;
    WebPDemuxReleaseIterator(&it);
    return ms;
}

// Frame 1 of the file (the first) decoded onto an empty canvas of its own, as the
// animation decoder composes a first frame; null when it cannot be decoded. The
// canvas comes from calloc: rows the frame does not cover take no memory.
uint8_t *DecodeFirstFrame(const Decoder *d) {
    WebPIterator it;
    if (!WebPDemuxGetFrame(d->demux, 1, &it)) return nullptr;
    const size_t stride = static_cast<size_t>(d->width) * 4;
    uint8_t *canvas = static_cast<uint8_t *>(calloc(1, stride * static_cast<size_t>(d->height)));
    bool ok = canvas && it.width > 0 && it.height > 0 && it.x_offset + it.width <= d->width &&
              it.y_offset + it.height <= d->height;
    WebPDecoderConfig config;
    if (ok) ok = WebPInitDecoderConfig(&config) != 0;
    if (ok) {
        config.output.colorspace = MODE_BGRA;
        config.output.is_external_memory = 1;
        config.output.u.RGBA.rgba = canvas + static_cast<size_t>(it.y_offset) * stride + size_t(it.x_offset) * 4;
        config.output.u.RGBA.stride = static_cast<int>(stride);
        config.output.u.RGBA.size = stride * size_t(it.height - 1) + size_t(it.width) * 4;
        config.options.use_threads = 0;
        ok = WebPDecode(it.fragment.bytes, it.fragment.size, &config) == VP8_STATUS_OK;
        WebPFreeDecBuffer(&config.output);
    }
    WebPDemuxReleaseIterator(&it);
    if (!ok) {
        free(canvas);
        return nullptr;
    }
    return canvas;
}

// Frame 0, decoded once: the still picture, or an animation's first frame.
const uint8_t *FirstFrame(Decoder *d) {
    uint8_t *&kept = d->animated ? d->first : d->still;
    if (!kept) kept = DecodeFirstFrame(d);
    return kept;
}

bool MakeAnimationDecoder(Decoder *d) {
    if (d->anim) return true;
    WebPAnimDecoderOptions opt;
    if (!WebPAnimDecoderOptionsInit(&opt)) return false;
    opt.color_mode = MODE_BGRA;
    opt.use_threads = 0;
    WebPData data = {d->file, d->file_size};
    d->anim = WebPAnimDecoderNew(&data, &opt);
    return d->anim != nullptr;
}

// Decodes the next frame; its start time (ms) in *start. Null at the end.
const uint8_t *Next(Decoder *d, int *start) {
    if (d->index >= d->frames) return nullptr;
    const uint8_t *buf = nullptr;
    int end = 0;
    if (!d->animated) {
        buf = FirstFrame(d);
        if (!buf) return nullptr;
        end = d->last_end_ms + FrameDelay(d, 0);
    } else {
        if (!MakeAnimationDecoder(d)) return nullptr;
        // Frames are composed one on another: the decoder starts again when it stands
        // past the frame asked for, and catches up when it stands before it.
        if (d->anim_decoded > d->index) {
            WebPAnimDecoderReset(d->anim);
            d->anim_decoded = 0;
        }
        while (d->anim_decoded <= d->index) {
            uint8_t *frame = nullptr;
            if (!WebPAnimDecoderHasMoreFrames(d->anim) || !WebPAnimDecoderGetNext(d->anim, &frame, &end))
                return nullptr;
            ++d->anim_decoded;
            buf = frame;
        }
    }
    *start = d->last_end_ms;
    d->last_end_ms = end;
    d->index++;
    return buf;
}

bool HasMoreFrames(const Decoder *d) { return d->index < d->frames; }

}  // namespace

PONDRA_API void *apiCreateWebpDecoder(const char16_t *path) {
    if (!path || !*path) return nullptr;
    std::string utf8;
    if (!kw::platform::Utf16ToUtf8(path, utf8)) return nullptr;
    Decoder *d = new (std::nothrow) Decoder;
    if (!d) return nullptr;
    if (!ReadFile(utf8.c_str(), &d->file, &d->file_size)) {
        Destroy(d);
        return nullptr;
    }
    // The whole container must be there; only its chunks are read here.
    WebPData data = {d->file, d->file_size};
    d->demux = WebPDemux(&data);
    if (!d->demux) {
        Destroy(d);
        return nullptr;
    }
    const uint32_t w = WebPDemuxGetI(d->demux, WEBP_FF_CANVAS_WIDTH);
    const uint32_t h = WebPDemuxGetI(d->demux, WEBP_FF_CANVAS_HEIGHT);
    const uint32_t n = WebPDemuxGetI(d->demux, WEBP_FF_FRAME_COUNT);
    const uint32_t flags = WebPDemuxGetI(d->demux, WEBP_FF_FORMAT_FLAGS);
    if (n == 0 || n > INT_MAX || !kw::PictureWithinLimit(w, h)) {
        Destroy(d);
        return nullptr;
    }
    d->width = static_cast<int>(w);
    d->height = static_cast<int>(h);
    d->frames = static_cast<int>(n);
    d->animated = (flags & ANIMATION_FLAG) != 0 || n > 1;
    WebPIterator it;
    if (WebPDemuxGetFrame(d->demux, 1, &it)) {
        do d->duration_ms += it.duration;
        while (WebPDemuxNextFrame(&it));
        WebPDemuxReleaseIterator(&it);
    }
    return d;
}

PONDRA_API int apiWebpGetWidth(void *handle) { return handle ? static_cast<Decoder *>(handle)->width : 0; }
PONDRA_API int apiWebpGetHeight(void *handle) { return handle ? static_cast<Decoder *>(handle)->height : 0; }
PONDRA_API int apiWebpGetTotalFrames(void *handle) { return handle ? static_cast<Decoder *>(handle)->frames : 0; }

PONDRA_API int64_t apiWebpGetDuration(void *handle) {
    return handle ? static_cast<Decoder *>(handle)->duration_ms * 1000 : 0;
}

PONDRA_API const uint8_t *apiWebpGetFrame(void *handle, int index, int *delay_ms) {
    Decoder *d = static_cast<Decoder *>(handle);
    if (!d || index < 0 || index >= d->frames) return nullptr;
    Rewind(d);
    if (index == 0) {
        // Without the animation decoder: the next read goes on with frame 1.
        const uint8_t *pixels = FirstFrame(d);
        if (!pixels) return nullptr;
        d->index = 1;
        d->last_end_ms = FrameDelay(d, 0);
        if (delay_ms) *delay_ms = d->last_end_ms;
        return pixels;
    }
    const uint8_t *pixels = nullptr;
    int start = 0;
    for (int i = 0; i <= index; ++i) {
        pixels = Next(d, &start);
        if (!pixels) return nullptr;
    }
    if (delay_ms) *delay_ms = d->last_end_ms - start;
    return pixels;
}

PONDRA_API const uint8_t *apiWebpReadFrame(void *handle, int64_t *start_us) {
    Decoder *d = static_cast<Decoder *>(handle);
    if (!d) return nullptr;
    const uint8_t *pixels;
    int start = 0;
    if (d->pending) {
        pixels = d->pending;
        start = d->pending_start_ms;
        d->pending = nullptr;
    } else {
        pixels = Next(d, &start);
    }
    if (pixels && start_us) *start_us = static_cast<int64_t>(start) * 1000;
    return pixels;
}

PONDRA_API int apiWebpSeekTime(void *handle, int64_t time_us) {
    Decoder *d = static_cast<Decoder *>(handle);
    if (!d) return 0;
    Rewind(d);
    // Frames are composed one on another, so every frame up to the one shown at the
    // time is decoded; that one is kept for the next read. Past the end, the last.
    for (;;) {
        int start = 0;
        const uint8_t *pixels = Next(d, &start);
        if (!pixels) return 0;
        if (static_cast<int64_t>(d->last_end_ms) * 1000 > time_us || !HasMoreFrames(d)) {
            d->pending = pixels;
            d->pending_start_ms = start;
            return 1;
        }
    }
}

PONDRA_API void apiCloseWebpDecoder(void *handle) { Destroy(static_cast<Decoder *>(handle)); }
