// Pictures whose headers lie: small, well-formed files (made by the ffmpeg tool) with
// the size their headers state changed to a claim their data cannot back, for the
// tests of what the readers do with such claims. Each function gives the edited
// bytes, or an empty vector when the source is not of the kind it expects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kwtest {

// JPEG: every start-of-frame segment (baseline, extended, progressive).
std::vector<uint8_t> JpegClaiming(std::vector<uint8_t> jpeg, uint16_t width, uint16_t height);
// PNG and animated PNG: IHDR and, for an animation whose default image is its first
// frame, that frame's fcTL (which must cover the canvas); CRCs rewritten.
std::vector<uint8_t> PngClaiming(std::vector<uint8_t> png, uint32_t width, uint32_t height);
// WebP: the canvas of the VP8X chunk when there is one, else the size in the VP8 or
// VP8L bitstream header (at most 16384 a side).
std::vector<uint8_t> WebpClaiming(std::vector<uint8_t> webp, uint32_t width, uint32_t height);
// GIF: the logical screen and the first image descriptor.
std::vector<uint8_t> GifClaiming(std::vector<uint8_t> gif, uint16_t width, uint16_t height);
// A progressive JPEG of width x height in one colour, written with libjpeg (the ffmpeg
// tool writes baseline only).
std::vector<uint8_t> ProgressiveJpeg(int width, int height, uint8_t r, uint8_t g, uint8_t b);
// The first `bytes` bytes.
std::vector<uint8_t> Cut(std::vector<uint8_t> data, size_t bytes);

}  // namespace kwtest
