// libPondra.so: the engine's WebP decoder library. Still and animated WebP files are
// decoded through libwebpdemux's animation decoder into straight-alpha BGRA canvases.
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
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <webp/demux.h>

#include "platform/utf16.h"

#define PONDRA_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr long kMaxFileBytes = 1L << 30;

struct Decoder {
    uint8_t *file = nullptr;  // the whole file; the demuxer reads from it
    size_t file_size = 0;
    WebPAnimDecoder *anim = nullptr;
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
    free(d->file);
    delete d;
}

void Rewind(Decoder *d) {
    WebPAnimDecoderReset(d->anim);
    d->index = 0;
    d->last_end_ms = 0;
    d->pending = nullptr;
}

// Decodes the next frame; its start time (ms) in *start. Null at the end.
const uint8_t *Next(Decoder *d, int *start) {
    if (!WebPAnimDecoderHasMoreFrames(d->anim)) return nullptr;
    uint8_t *buf = nullptr;
    int end = 0;
    if (!WebPAnimDecoderGetNext(d->anim, &buf, &end)) return nullptr;
    *start = d->last_end_ms;
    d->last_end_ms = end;
    d->index++;
    return buf;
}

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
    WebPAnimDecoderOptions opt;
    if (!WebPAnimDecoderOptionsInit(&opt)) {
        Destroy(d);
        return nullptr;
    }
    opt.color_mode = MODE_BGRA;
    opt.use_threads = 0;
    WebPData data = {d->file, d->file_size};
    d->anim = WebPAnimDecoderNew(&data, &opt);
    WebPAnimInfo info;
    if (!d->anim || !WebPAnimDecoderGetInfo(d->anim, &info) || info.frame_count == 0 || info.canvas_width == 0 ||
        info.canvas_height == 0 || info.frame_count > INT_MAX) {
        Destroy(d);
        return nullptr;
    }
    d->width = static_cast<int>(info.canvas_width);
    d->height = static_cast<int>(info.canvas_height);
    d->frames = static_cast<int>(info.frame_count);
    const WebPDemuxer *demux = WebPAnimDecoderGetDemuxer(d->anim);
    WebPIterator it;
    if (demux && WebPDemuxGetFrame(demux, 1, &it)) {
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
        if (static_cast<int64_t>(d->last_end_ms) * 1000 > time_us || !WebPAnimDecoderHasMoreFrames(d->anim)) {
            d->pending = pixels;
            d->pending_start_ms = start;
            return 1;
        }
    }
}

PONDRA_API void apiCloseWebpDecoder(void *handle) { Destroy(static_cast<Decoder *>(handle)); }
