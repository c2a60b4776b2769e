/*
 * Makes awkward picture files in memory: headers that claim another size than the compressed data
 * holds, a progressive JPEG of one colour, and files cut short. The claiming functions walk the
 * container to the size fields, overwrite those in a copy of the input and leave the compressed
 * data as it was. They return an empty vector when they do not find the structure they need, so a
 * caller should check for that before using the result.
 */
#include "support/hostile_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "support/apng_writer.h"

namespace kwtest {

namespace {

void PutBe16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void PutBe32(uint8_t *p, uint32_t v) {
    PutBe16(p, v >> 16);
    PutBe16(p + 2, v);
}
void PutLe16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void PutLe24(uint8_t *p, uint32_t v) {
    PutLe16(p, v);
    p[2] = uint8_t(v >> 16);
}
uint32_t Le32(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Offset of the payload of the first RIFF chunk named `fourcc`, or 0.
size_t RiffChunk(const std::vector<uint8_t> &d, const char *fourcc) {
    for (size_t at = 12; at + 8 <= d.size();) {
        const uint32_t size = Le32(&d[at + 4]);
        if (memcmp(&d[at], fourcc, 4) == 0) return at + 8;
        // Chunks are padded to an even length that the size field leaves out: a size of 5 moves on
        // by 8 + 5 + 1 = 14.
        at += 8 + size_t(size) + (size & 1);
    }
    // Zero cannot be mistaken for a find, as the earliest possible payload is at 20.
    return 0;
}

}  // namespace

std::vector<uint8_t> JpegClaiming(std::vector<uint8_t> d, uint16_t width, uint16_t height) {
    if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return {};
    bool patched = false;
    for (size_t at = 2; at + 4 <= d.size();) {
        if (d[at] != 0xFF) return {};
        const uint8_t marker = d[at + 1];
        const size_t length = (size_t(d[at + 2]) << 8) | d[at + 3];
        // Frame headers SOF0 to SOF2 (baseline, extended, progressive). After the marker, the
        // length and one precision byte comes the height, and the width follows it.
        if (marker >= 0xC0 && marker <= 0xC2 && at + 9 <= d.size()) {
            PutBe16(&d[at + 5], height);
            PutBe16(&d[at + 7], width);
            patched = true;
        }
        if (marker == 0xDA) break;  // the first scan: headers end here
        // The length counts its own two bytes but not the two of the marker.
        at += 2 + length;
    }
    return patched ? d : std::vector<uint8_t>{};
}

std::vector<uint8_t> PngClaiming(std::vector<uint8_t> png, uint32_t width, uint32_t height) {
    const std::vector<size_t> ihdr = FindPngChunks(png, "IHDR");
    if (ihdr.size() != 1) return {};
    // Chunk offsets point at the length field, so the payload starts 8 bytes on. In fcTL a 4-byte
    // sequence number comes first, which puts its width at 12.
    PutBe32(&png[ihdr[0] + 8], width);
    PutBe32(&png[ihdr[0] + 12], height);
    const std::vector<size_t> fctl = FindPngChunks(png, "fcTL");
    const std::vector<size_t> idat = FindPngChunks(png, "IDAT");
    if (!fctl.empty() && !idat.empty() && fctl[0] < idat[0]) {  // the default image is frame 0
        PutBe32(&png[fctl[0] + 12], width);
        PutBe32(&png[fctl[0] + 16], height);
    }
    // The CRC covers the changed payload; left stale, it could get the file refused before its
    // size is ever looked at.
    FixPngCrcs(png);
    return png;
}

std::vector<uint8_t> WebpClaiming(std::vector<uint8_t> d, uint32_t width, uint32_t height) {
    if (d.size() < 20 || memcmp(d.data(), "RIFF", 4) != 0 || memcmp(&d[8], "WEBP", 4) != 0) return {};
    if (size_t at = RiffChunk(d, "VP8X"); at && at + 10 <= d.size()) {
        // VP8X stores the canvas size less one in 24 bits, after four bytes of flags: a width of
        // 1000 is written as 999. The image chunks inside keep their own sizes.
        PutLe24(&d[at + 4], width - 1);
        PutLe24(&d[at + 7], height - 1);
        return d;
    }
    if (width > 16384 || height > 16384) return {};
    if (size_t at = RiffChunk(d, "VP8L"); at && at + 5 <= d.size() && d[at] == 0x2F) {
        uint32_t bits = Le32(&d[at + 1]);
        // Both sizes are stored less one in 14 bits each, and the top four bits (alpha flag and
        // version) are kept. A 3x2 claim sets the low 28 bits to 2 + (1 << 14) = 16386.
        bits = (bits & ~0x0FFFFFFFu) | ((width - 1) & 0x3FFF) | (((height - 1) & 0x3FFF) << 14);
        for (int i = 0; i < 4; ++i) d[at + 1 + i] = uint8_t(bits >> (8 * i));
        return d;
    }
    if (size_t at = RiffChunk(d, "VP8 "); at && at + 10 <= d.size() && d[at + 3] == 0x9D) {
        PutLe16(&d[at + 6], width);
        PutLe16(&d[at + 8], height);
        return d;
    }
    return {};
}

std::vector<uint8_t> GifClaiming(std::vector<uint8_t> d, uint16_t width, uint16_t height) {
    if (d.size() < 13 || memcmp(d.data(), "GIF8", 4) != 0) return {};
    PutLe16(&d[6], width);
    PutLe16(&d[8], height);
    size_t at = 13;
    // The low three bits give the table size: 7 means 3 << 8 = 768 bytes, or 256 colours.
    if (d[10] & 0x80) at += 3u << ((d[10] & 7) + 1);  // global colour table
    while (at < d.size()) {
        // An image descriptor: left and top take four bytes, then width and height. Only the first
        // frame is changed to match the screen size; later ones stay as they are.
        if (d[at] == 0x2C) {
            if (at + 9 > d.size()) return {};
            PutLe16(&d[at + 5], width);
            PutLe16(&d[at + 7], height);
            return d;
        }
        if (d[at] != 0x21 || at + 2 > d.size()) return {};
        at += 2;  // introducer and label, then sub-blocks up to an empty one
        while (at < d.size() && d[at] != 0) at += 1 + size_t(d[at]);
        ++at;
    }
    return {};
}

std::vector<uint8_t> ProgressiveJpeg(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char *out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    // Must follow jpeg_set_defaults, which would clear the scan script set here.
    jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(size_t(width) * 3);
    for (int x = 0; x < width; ++x) {
        row[size_t(x) * 3] = r;
        row[size_t(x) * 3 + 1] = g;
        row[size_t(x) * 3 + 2] = b;
    }
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // The buffer was allocated by libjpeg, and its address and size are final only after
    // jpeg_finish_compress; it is copied here before free().
    std::vector<uint8_t> bytes(out, out + size);
    free(out);
    return bytes;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> data, size_t bytes) {
    if (bytes < data.size()) data.resize(bytes);
    return data;
}

}  // namespace kwtest
