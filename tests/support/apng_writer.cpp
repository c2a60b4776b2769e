/*
 * Builds PNG and animated PNG byte strings in memory, and patches or searches finished ones.
 * WriteApng puts down the signature and then the chunks in file order, handing each payload to
 * Chunk, which frames it with length and CRC; samples first go through Compress, which adds filter
 * bytes and deflates them. FixPngCrcs and FindPngChunks walk that same chunk layout in a finished
 * file. MalformedApngEdits supplies changes to an ApngTestImage, made before it is written.
 */
#include "support/apng_writer.h"

#include <cstring>
#include <utility>

#include <zlib.h>

namespace kwtest {

namespace {

void Put32(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
void Put16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
uint32_t Get32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void Chunk(std::vector<uint8_t> &out, const char *type, const std::vector<uint8_t> &data) {
    Put32(out, uint32_t(data.size()));
    // The CRC covers type and data but not the length, so its range starts here, after the length
    // field.
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    Put32(out, uint32_t(crc32(0L, out.data() + start, uInt(out.size() - start))));
}

// Reads past the end give 0, so a frame whose stated size exceeds its samples still gets full
// rows.
uint8_t At(const std::vector<uint8_t> &v, size_t i) { return i < v.size() ? v[i] : 0; }

// Filter byte 0 before every row (of every Adam7 pass when `interlace_bpp` is the
// bytes per pixel), then deflate.
std::vector<uint8_t> Compress(const std::vector<uint8_t> &pixels, uint32_t row_bytes, uint32_t height,
                              uint32_t interlace_bpp = 0) {
    std::vector<uint8_t> raw;
    if (interlace_bpp) {
        // Start and step of the seven passes. On a 4x4 image passes 0, 3, 4, 5 and 6 take 1, 1, 2,
        // 4 and 8 pixels, 16 in all; passes 1 and 2 start at column 4 and row 4 and take none.
        static const uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
        static const uint32_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
        uint32_t width = row_bytes / interlace_bpp;
        for (int p = 0; p < 7; ++p) {
            // A pass without columns must add nothing; without this test the row loop would still
            // emit its filter bytes. A pass without rows needs no test, as that loop then never
            // runs.
            if (x0[p] >= width) continue;
            for (uint32_t y = y0[p]; y < height; y += dy[p]) {
                raw.push_back(0);
                for (uint32_t x = x0[p]; x < width; x += dx[p])
                    for (uint32_t k = 0; k < interlace_bpp; ++k)
                        raw.push_back(At(pixels, size_t(y) * row_bytes + size_t(x) * interlace_bpp + k));
            }
        }
    } else {
        for (uint32_t y = 0; y < height; ++y) {
            raw.push_back(0);
            size_t at = size_t(y) * row_bytes;
            for (uint32_t i = 0; i < row_bytes; ++i) raw.push_back(At(pixels, at + i));
        }
    }
    // compress2 takes the capacity in `size` and leaves the compressed length there, hence the
    // resize after it.
    uLongf size = compressBound(uLong(raw.size()));
    std::vector<uint8_t> out(size);
    compress2(out.data(), &size, raw.data(), uLong(raw.size()), 6);
    out.resize(size);
    return out;
}

int Channels(uint8_t color_type) {
    switch (color_type) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    // Grey and palette have one sample per pixel; unknown types count the same, so they can still
    // be written.
    default: return 1;
    }
}

}  // namespace

uint32_t ApngRawRowBytes(uint32_t width, uint8_t color_type, uint8_t bit_depth) {
    // Worked out in 64 bits so that a large width does not wrap, then rounded up to whole bytes: 5
    // grey pixels of 2 bits are 10 bits, so 2 bytes.
    uint64_t bits = uint64_t(width) * uint64_t(Channels(color_type)) * bit_depth;
    return uint32_t((bits + 7) / 8);
}

std::vector<uint8_t> WriteApng(const ApngTestImage &im) {
    static const uint8_t sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::vector<uint8_t> out(sig, sig + 8);
    // Scratch payload shared with the fctl lambda below; each user clears it before filling it.
    std::vector<uint8_t> d;
    Put32(d, im.width);
    Put32(d, im.height);
    d.push_back(im.bit_depth);
    d.push_back(im.color_type);
    d.push_back(0);
    d.push_back(0);
    d.push_back(im.interlace);
    Chunk(out, "IHDR", d);
    if (im.write_actl) {
        d.clear();
        // Any negative count means the real number of frames, which leaves out a hidden default
        // image. Other values go out as given, even when they disagree with `frames`.
        Put32(d, im.num_frames < 0 ? uint32_t(im.frames.size()) : uint32_t(im.num_frames));
        Put32(d, im.num_plays);
        Chunk(out, "acTL", d);
    }
    // PNG wants the palette before tRNS, and both before the first IDAT.
    if (!im.palette.empty()) Chunk(out, "PLTE", im.palette);
    if (!im.trns.empty()) Chunk(out, "tRNS", im.trns);
    // fcTL and fdAT draw from one counter. Three frames with the first as default image give fcTL
    // 0, fcTL 1, fdAT 2, fcTL 3, fdAT 4.
    uint32_t sequence = 0;
    auto fctl = [&](const ApngTestFrame &f) {
        d.clear();
        Put32(d, sequence++);
        Put32(d, f.width);
        Put32(d, f.height);
        Put32(d, f.x);
        Put32(d, f.y);
        Put16(d, f.delay_num);
        Put16(d, f.delay_den);
        d.push_back(f.dispose);
        d.push_back(f.blend);
        Chunk(out, "fcTL", d);
    };
    // Bytes per pixel for the interlaced layout, such as 4 for 8-bit RGBA or 6 for 16-bit RGB; 0
    // makes Compress write plain rows.
    const uint32_t ibpp = im.interlace ? uint32_t(Channels(im.color_type)) * im.bit_depth / 8 : 0;
    // Stays 0 when a hidden image fills IDAT, so that every frame, the first included, is then
    // written as fdAT.
    size_t first = 0;
    if (!im.hidden_idat.empty()) {
        Chunk(out, "IDAT", im.hidden_idat);
    } else if (!im.hidden_pixels.empty()) {
        Chunk(out, "IDAT", Compress(im.hidden_pixels, ApngRawRowBytes(im.width, im.color_type, im.bit_depth), im.height, ibpp));
    } else if (!im.frames.empty()) {
        const ApngTestFrame &f = im.frames[0];
        if (im.write_actl) fctl(f);
        Chunk(out, "IDAT", Compress(f.pixels, ApngRawRowBytes(f.width, im.color_type, im.bit_depth), f.height, ibpp));
        first = 1;
    }
    for (size_t i = first; i < im.frames.size(); ++i) {
        const ApngTestFrame &f = im.frames[i];
        fctl(f);
        // fctl has left its own payload in `d`, so it must run before this and `d` must be
        // emptied. An fdAT payload is the sequence number followed by the zlib stream.
        d.clear();
        Put32(d, sequence++);
        std::vector<uint8_t> z = Compress(f.pixels, ApngRawRowBytes(f.width, im.color_type, im.bit_depth), f.height, ibpp);
        d.insert(d.end(), z.begin(), z.end());
        Chunk(out, "fdAT", d);
    }
    Chunk(out, "IEND", {});
    return out;
}

void FixPngCrcs(std::vector<uint8_t> &png) {
    size_t at = 8;
    // 12 is the size of a chunk without data: length, type and CRC, 4 bytes each.
    while (at + 12 <= png.size()) {
        uint32_t length = Get32(png.data() + at);
        // A chunk that runs past the end stops the walk, and its bytes stay untouched.
        if (at + 12 + uint64_t(length) > png.size()) break;
        // For a 13-byte IHDR at offset 8, this sums 17 bytes from offset 12, the CRC goes to 29
        // and the next chunk starts at 33.
        uint32_t crc = uint32_t(crc32(0L, png.data() + at + 4, uInt(length) + 4));
        uint8_t *p = png.data() + at + 8 + length;
        p[0] = uint8_t(crc >> 24);
        p[1] = uint8_t(crc >> 16);
        p[2] = uint8_t(crc >> 8);
        p[3] = uint8_t(crc);
        at += 12 + size_t(length);
    }
}

std::vector<size_t> FindPngChunks(const std::vector<uint8_t> &png, const char *type) {
    std::vector<size_t> found;
    size_t at = 8;
    while (at + 12 <= png.size()) {
        uint32_t length = Get32(png.data() + at);
        // Compares exactly four bytes, so `type` must have at least that many. A matching chunk is
        // listed even if its length runs past the end.
        if (memcmp(png.data() + at + 4, type, 4) == 0) found.push_back(at);
        at += 12 + size_t(length);
    }
    return found;
}

ApngTestFrame ApngFrame(uint32_t w, uint32_t h, uint32_t x, uint32_t y, std::vector<uint8_t> pixels,
                        uint8_t dispose, uint8_t blend, uint16_t num, uint16_t den) {
    ApngTestFrame f;
    f.width = w;
    f.height = h;
    f.x = x;
    f.y = y;
    f.pixels = std::move(pixels);
    f.dispose = dispose;
    f.blend = blend;
    f.delay_num = num;
    f.delay_den = den;
    return f;
}

const std::vector<ApngEdit> &MalformedApngEdits() {
    // Built once and kept for the whole run, so the returned reference stays valid. Edits change
    // the image in place; start each from a fresh one.
    static const std::vector<ApngEdit> edits = {
        {"frame_right_of_canvas", [](ApngTestImage &im) { im.frames[1].x = 3; }},
        {"frame_below_canvas", [](ApngTestImage &im) { im.frames[1].y = 3; }},
        {"offset_that_wraps", [](ApngTestImage &im) { im.frames[1].x = 0xFFFFFFFFu; }},
        {"width_0", [](ApngTestImage &im) { im.frames[1].width = 0; }},
        {"height_0", [](ApngTestImage &im) { im.frames[1].height = 0; }},
        {"dispose_3", [](ApngTestImage &im) { im.frames[1].dispose = 3; }},
        {"blend_2", [](ApngTestImage &im) { im.frames[1].blend = 2; }},
        {"default_image_smaller_than_canvas", [](ApngTestImage &im) { im.frames[0].width = 3; }},
        {"default_image_moved", [](ApngTestImage &im) { im.frames[0].x = 1; }},
        {"more_frames_announced_than_present", [](ApngTestImage &im) { im.num_frames = 4; }},
        {"no_frames_announced", [](ApngTestImage &im) { im.num_frames = 0; }},
        {"palette_without_plte", [](ApngTestImage &im) {
             // At 8 bits a palette pixel is one byte, so a 4x4 RGBA frame shrinks from 64 bytes to
             // 16. `palette` is not touched: PLTE is absent only if it was empty already.
             im.color_type = 3;
             for (auto &f : im.frames) f.pixels.resize(f.width * f.height);
         }},
        {"bad_bit_depth", [](ApngTestImage &im) { im.bit_depth = 3; }},
    };
    return edits;
}

}  // namespace kwtest
