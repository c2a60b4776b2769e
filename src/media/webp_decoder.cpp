// WebP pictures through libPondra.so: the decoder record for playback and the two
// exports that read information and the first frame.
#include "media/webp_decoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/common.h"
#include "common/guard.h"
#include "platform/platform.h"

namespace kp = kw::platform;

namespace {

// Which entry points a caller cannot do without.
enum Need : unsigned {
    kNeedPlayback = 1,  // read frame and seek time (WebpDecoderOpen)
};

// Loads the library and resolves its entry points into `d`. Create, width, height,
// total frames, get frame and close are always required; read and seek too for
// playback; duration never.
bool LoadLibrary(WebpDecoder &d, unsigned need) {
    memset(&d, 0, sizeof(d));
    d.module = kp::LoadSiblingLibrary(kWebpLibraryName);
    if (!d.module) {
        KW_LOG(AV_LOG_ERROR, "WebpDecoderOpen: %s not found\n", kWebpLibraryName);
        return false;
    }
    auto sym = [&](const char *name) { return kp::FindSymbol(d.module, name); };
    d.create = reinterpret_cast<WebpCreateDecoderFn>(sym("apiCreateWebpDecoder"));
    d.get_width = reinterpret_cast<WebpGetWidthFn>(sym("apiWebpGetWidth"));
    d.get_height = reinterpret_cast<WebpGetHeightFn>(sym("apiWebpGetHeight"));
    d.get_total_frames = reinterpret_cast<WebpGetTotalFramesFn>(sym("apiWebpGetTotalFrames"));
    d.get_frame = reinterpret_cast<WebpGetFrameFn>(sym("apiWebpGetFrame"));
    d.read_frame = reinterpret_cast<WebpReadFrameFn>(sym("apiWebpReadFrame"));
    d.seek_time = reinterpret_cast<WebpSeekTimeFn>(sym("apiWebpSeekTime"));
    d.get_duration = reinterpret_cast<WebpGetDurationFn>(sym("apiWebpGetDuration"));
    d.close = reinterpret_cast<WebpCloseDecoderFn>(sym("apiCloseWebpDecoder"));
    bool ok = d.create && d.get_width && d.get_height && d.get_total_frames && d.get_frame && d.close;
    if (need & kNeedPlayback) ok = ok && d.read_frame && d.seek_time;
    if (!ok) {
        KW_LOG(AV_LOG_ERROR, "WebpDecoderOpen: %s lacks an entry point\n", kWebpLibraryName);
        kp::CloseLibrary(d.module);
        d.module = nullptr;
    }
    return ok;
}

// A path the library may be given: not null, not empty, valid UTF-16.
bool UsablePath(const char16_t *path) {
    std::string utf8;
    return path && *path && kp::Utf16ToUtf8(path, utf8);
}

// Loads the library and opens `path` for the two exports.
bool OpenForInfo(const char16_t *path, WebpDecoder &d) {
    if (!UsablePath(path) || !LoadLibrary(d, 0)) return false;
    d.decoder = d.create(path);
    if (!d.decoder) {
        kp::CloseLibrary(d.module);
        d.module = nullptr;
        return false;
    }
    return true;
}

void CloseForInfo(WebpDecoder &d) {
    if (d.decoder) d.close(d.decoder);
    d.decoder = nullptr;
    kp::CloseLibrary(d.module);
    d.module = nullptr;
}

}  // namespace

WebpDecoder *WebpDecoderOpen(const char16_t *path) {
    if (!UsablePath(path)) return nullptr;
    WebpDecoder d;
    if (!LoadLibrary(d, kNeedPlayback)) return nullptr;
    d.decoder = d.create(path);
    if (!d.decoder) {
        kp::CloseLibrary(d.module);
        return nullptr;
    }
    auto *rec = static_cast<WebpDecoder *>(malloc(sizeof(WebpDecoder)));
    if (!rec) {
        d.close(d.decoder);
        kp::CloseLibrary(d.module);
        return nullptr;
    }
    *rec = d;
    return rec;
}

void WebpDecoderClose(WebpDecoder *decoder) {
    if (!decoder) return;
    if (decoder->decoder && decoder->close) decoder->close(decoder->decoder);
    kp::CloseLibrary(decoder->module);
    free(decoder);
}

namespace {

uint32_t Le24(const uint8_t *p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }
uint32_t Le32(const uint8_t *p) { return Le24(p) | (uint32_t(p[3]) << 24); }

// The delay of frame 0 in ms as the file's chunks state it, without decoding: the
// duration of an animation's first frame (ANMF), 0 for a still picture (which has
// none). -1 when the file is no WebP container this can read.
int FirstFrameDelayFromChunks(const char16_t *path) {
    std::string utf8;
    if (!kp::Utf16ToUtf8(path, utf8)) return -1;
    FILE *f = fopen(utf8.c_str(), "rb");
    if (!f) return -1;
    int delay = -1;
    uint8_t head[12];
    if (fread(head, 1, 12, f) == 12 && memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "WEBP", 4) == 0) {
        delay = 0;
        uint8_t chunk[24];
        // A few chunks lead to the first frame (VP8X, ICCP, ANIM, ...).
        for (int i = 0; i < 64 && fread(chunk, 1, 8, f) == 8; ++i) {
            const uint32_t size = Le32(chunk + 4);
            if (memcmp(chunk, "ANMF", 4) == 0) {
                delay = size >= 16 && fread(chunk + 8, 1, 16, f) == 16 ? int(Le24(chunk + 20)) : -1;
                break;
            }
            if (memcmp(chunk, "VP8 ", 4) == 0 || memcmp(chunk, "VP8L", 4) == 0) break;  // a still picture
            if (fseeko(f, off_t(size) + (size & 1), SEEK_CUR) != 0) break;
        }
    }
    fclose(f);
    return delay;
}

// The delay of frame 0 in ms: from the file's chunks, so that no frame is decoded for
// information; from the library's frame 0 when the chunks cannot be read.
int FirstFrameDelay(const WebpDecoder &d, const char16_t *path) {
    const int from_chunks = FirstFrameDelayFromChunks(path);
    if (from_chunks >= 0) return from_chunks;
    int delay = 0;
    d.get_frame(d.decoder, 0, &delay);
    return delay;
}

int WebpGetInfo(const char16_t *path, int *width, int *height, int *frames, int *duration) {
    WebpDecoder d;
    if (!OpenForInfo(path, d)) return 0;
    int n = d.get_total_frames(d.decoder);
    if (width) *width = d.get_width(d.decoder);
    if (height) *height = d.get_height(d.decoder);
    if (frames) *frames = n;
    const int delay = FirstFrameDelay(d, path);
    if (duration) {
        int64_t total = static_cast<int64_t>(n) * delay;
        *duration = total > INT32_MAX ? INT32_MAX : total < 0 ? 0 : static_cast<int>(total);
    }
    CloseForInfo(d);
    return 1;
}

int WebpGetSingleFrameBuff(const char16_t *path, int size, void *buffer) {
    if (!buffer) return 0;
    WebpDecoder d;
    if (!OpenForInfo(path, d)) return 0;
    const int w = d.get_width(d.decoder), h = d.get_height(d.decoder);
    const int64_t need = static_cast<int64_t>(w) * h * 4;
    int result = 0;
    if (w > 0 && h > 0 && size >= need) {
        int delay = 0;
        const uint8_t *pixels = d.get_frame(d.decoder, 0, &delay);
        if (pixels) {
            memcpy(buffer, pixels, static_cast<size_t>(need));
            result = 1;
        }
    }
    CloseForInfo(d);
    return result;
}

}  // namespace

// Both reach the platform layer's strings: no exception leaves them.
KW_API int apiWebpGetInfo(const char16_t *path, int *width, int *height, int *frames, int *duration) {
    return kw::Guarded(0, 0, [&] { return WebpGetInfo(path, width, height, frames, duration); });
}

KW_API int apiWebpGetSingleFrameBuff(const char16_t *path, int size, void *buffer) {
    return kw::Guarded(0, 0, [&] { return WebpGetSingleFrameBuff(path, size, buffer); });
}
