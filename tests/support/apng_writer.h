// A small animated PNG writer for test cases that the ffmpeg tool cannot make: hidden
// default images, chosen delay fractions, dispose and blend operations, frame control
// chunks that lie, any colour type and bit depth. It checks nothing: what it is given
// is what it writes. Depends on zlib only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kwtest {

struct ApngTestFrame {
    uint32_t width = 0, height = 0, x = 0, y = 0;
    uint16_t delay_num = 1, delay_den = 10;
    uint8_t dispose = 0, blend = 0;
    // Samples in the image's colour type and bit depth, rows packed without filter
    // bytes; `raw_rows` = ceil(width x bits per pixel / 8) bytes each.
    std::vector<uint8_t> pixels;
};

struct ApngTestImage {
    uint32_t width = 0, height = 0;
    uint8_t bit_depth = 8;
    uint8_t color_type = 6;  // 0 grey, 2 RGB, 3 palette, 4 grey-alpha, 6 RGBA
    uint8_t interlace = 0;   // 1: Adam7 (bit depths of 8 and 16 only)
    std::vector<uint8_t> palette;  // PLTE payload (RGB triples) when not empty
    std::vector<uint8_t> trns;     // tRNS payload when not empty
    bool write_actl = true;
    int64_t num_frames = -1;       // acTL frame count; -1: the number of frames
    uint32_t num_plays = 0;
    // A default image that is not part of the animation (full canvas), written as IDAT
    // without fcTL when not empty; else frames[0] is the default image.
    std::vector<uint8_t> hidden_pixels;
    // When not empty, the hidden default image's IDAT payload as it stands (in place of
    // compressed `hidden_pixels`), for canvases too large to fill.
    std::vector<uint8_t> hidden_idat;
    std::vector<ApngTestFrame> frames;
};

// A frame of w x h at (x, y) with the given samples and operations.
ApngTestFrame ApngFrame(uint32_t w, uint32_t h, uint32_t x, uint32_t y, std::vector<uint8_t> pixels,
                        uint8_t dispose = 0, uint8_t blend = 0, uint16_t num = 1, uint16_t den = 10);
// Bytes per packed row of `width` pixels.
uint32_t ApngRawRowBytes(uint32_t width, uint8_t color_type, uint8_t bit_depth);
// The whole file.
std::vector<uint8_t> WriteApng(const ApngTestImage &image);
// Rewrites the CRC of every chunk of a PNG byte string (after a test changed data).
void FixPngCrcs(std::vector<uint8_t> &png);
// Offsets of the chunks of the given type (offset of the length field).
std::vector<size_t> FindPngChunks(const std::vector<uint8_t> &png, const char *type);

// One way to make a valid image invalid. The edits expect three frames on a 4x4
// canvas, the second a 2x2 sub-rectangle at (1,1); each makes a file that a reader
// must refuse (bad frame geometry, operations, counts, colour settings).
struct ApngEdit {
    const char *name;  // a short description, usable as a file name
    void (*edit)(ApngTestImage &);
};
const std::vector<ApngEdit> &MalformedApngEdits();

}  // namespace kwtest
