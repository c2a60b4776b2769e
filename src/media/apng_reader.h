// Animated PNG reader: the exported apiApng* family (kerrow/apng.h) and the helpers
// that the rest of the engine may use without opening a reader.
#pragma once

#include <kerrow/apng.h>

#include <cstdint>

namespace kw::apng {

// What the chunk stream of an animated PNG says.
struct ApngInfo {
    int width = 0;
    int height = 0;
    int frame_count = 0;          // frames of the animation (a hidden default image is not one)
    int64_t duration_us = 0;      // sum of the frame delays
    bool first_frame_hidden = false;
};

// Walks the file's chunks (CRCs, order, frame control geometry) and decodes every
// frame. Gives 1 and fills `info` for a well-formed animated PNG, else a negative
// code (kind 17 for a path that is null or too long, kind 2 for a missing, malformed
// or plain PNG file or a frame that cannot be decoded, kind 16 when memory runs out).
int ProbeFile(const char *path, ApngInfo *info);

// Bytes of pixel buffers that an open reader holds (canvas, frame rows, saved canvas).
int64_t BufferBytes(const ApngContext *ctx);

// Start (µs) of the frame the next read delivers: the end of the frame read last.
int64_t NextFrameTime(const ApngContext *ctx);

// Length of a frame in microseconds from its delay fraction; a denominator of 0
// stands for 100.
int64_t DelayUs(uint16_t num, uint16_t den);

}  // namespace kw::apng
