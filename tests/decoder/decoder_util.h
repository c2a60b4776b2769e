// Helpers of the decoder tests: opening and closing as the engine does, decoding up
// to a time, and reading back the frame index that the fixtures draw as bars.
#pragma once

#include "common/common.h"
#include "media/media_decoder.h"
#include "media/media_decoder_internal.h"
#include "platform/platform.h"
#include "support/handles.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dectest {

using kwtest::DecoderHandle;
using kwtest::Kind;

struct DecodeLock {
    DecodeLock() { pthread_mutex_lock(&g_mutex_decode); }
    ~DecodeLock() { pthread_mutex_unlock(&g_mutex_decode); }
};

struct OpenOptions {
    int64_t cut_start = 0;
    int thread_count = 0;
    int enable_hw = 0;
    int host_rotates = 0;
    const char *filter = nullptr;
};

// Load, open and open the codecs (the opens under g_mutex_decode); null on failure.
inline DecoderHandle OpenDecoder(const std::string &path, const OpenOptions &o = {}) {
    DecoderHandle h(MediaDecoderLoad(path.c_str()));
    if (!h) return h;
    MediaDecoderSetCutTime(h, o.cut_start, 0);
    h->audio_off = 1;
    int r;
    {
        DecodeLock lock;
        r = MediaDecoderOpen(h);
    }
    if (r < 0) return DecoderHandle();
    if (o.filter) MediaDecoderSetFilter(h, o.filter);
    h->thread_count = o.thread_count;
#if defined(__SANITIZE_THREAD__)
    // FFmpeg's frame threads hand buffers over through atomics that ThreadSanitizer
    // cannot see; the engine's own threads are what is checked here.
    if (h->thread_count == 0) h->thread_count = 1;
#endif
    h->enable_hw_decode = o.enable_hw;
    h->host_rotates = o.host_rotates;
    {
        DecodeLock lock;
        r = MediaDecoderOpenCoder(h);
    }
    if (r < 0) return DecoderHandle();
    MediaDecoderSetFrameSize(h, h->src_width, h->src_height);
    return h;
}

// A decoder record as MediaDecoderLoad makes it (nothing opened).
inline DecoderHandle LoadDecoder(const std::string &path) { return DecoderHandle(MediaDecoderLoad(path.c_str())); }

// Closes the decoder now (under g_mutex_decode, which must not be held).
inline void CloseDecoder(DecoderHandle &h) { h.reset(); }

// Reads the next frame: 1 with its media time, 0 at the end of the stream (drained).
inline int NextFrame(MediaDecoder *h, int64_t *media_time, int flags = 1) {
    for (int guard = 0; guard < 100000; ++guard) {
        MediaDecoderCheckPacket(h);
        const int r = MediaDecoderDecodeFrame(h, media_time, flags);
        if (r == 1) return 1;
        if (r < 0) return 0;  // end of file after draining (or a GIF's empty packet)
    }
    return 0;
}

// Decodes until a frame at or after `media_target` (the decoder's own clock); false
// when the stream ends first.
inline bool DecodeTo(MediaDecoder *h, int64_t media_target, int64_t *media_time) {
    int64_t t = 0;
    while (NextFrame(h, &t)) {
        if (t >= media_target) {
            if (media_time) *media_time = t;
            return true;
        }
    }
    return false;
}

// Index drawn by the fixtures: eight bars over the top half, most significant bit
// on the left, each bright (235) for a one.
inline int ReadIndex(const uint8_t *luma, int pitch, int width, int height) {
    int index = 0;
    for (int b = 0; b < 8; ++b) {
        const int cx = b * width / 8 + width / 16;
        const int cy = height / 4;
        int sum = 0, n = 0;
        for (int y = cy - 3; y <= cy + 3; ++y)
            for (int x = cx - 3; x <= cx + 3; ++x) {
                sum += luma[static_cast<size_t>(y) * pitch + x];
                ++n;
            }
        index = index * 2 + (sum / n > 125 ? 1 : 0);
    }
    return index;
}

// Fetches the pending frame as NV12 and reads its index; -1 when nothing came.
inline int FetchIndexNV12(MediaDecoder *h, int64_t *time_out = nullptr) {
    std::vector<uint8_t> buf(static_cast<size_t>(h->src_width) * h->src_height * 3 + 64);
    int w = 0, hh = 0, pitch = 0, size = static_cast<int>(buf.size());
    int64_t t = 0;
    const int r = MediaDecoderGetVideoNV12FrameInner(h, &t, &w, &hh, &pitch, buf.data(), &size);
    if (r != 1) return -1;
    if (time_out) *time_out = t;
    return ReadIndex(buf.data(), pitch, w, hh);
}

}  // namespace dectest
