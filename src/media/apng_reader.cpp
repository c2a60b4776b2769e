// Animated PNG reader on stock libpng.
//
// libpng knows nothing of acTL, fcTL and fdAT, so we walk the chunk stream ourselves
// (length, type, data, CRC), keep IHDR, PLTE, tRNS, acTL and fcTL, and remember where
// each frame's compressed data lies in the file (IDAT payloads, or fdAT payloads
// without their sequence number). A frame is decoded by feeding libpng a small PNG
// made on the fly: the signature, an IHDR with the frame's size, PLTE and tRNS, the
// frame's data as IDAT chunks read straight from the file, and IEND.
#include "media/apng_reader.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <png.h>
#include <zlib.h>

#include "common/common.h"
#include "common/picture_limit.h"
#include "platform/platform.h"

namespace {

constexpr uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr size_t kMaxPathChars = 2048;
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFFu;

enum : uint8_t { kDisposeNone = 0, kDisposeBackground = 1, kDisposePrevious = 2 };
enum : uint8_t { kBlendSource = 0, kBlendOver = 1 };

constexpr uint32_t ChunkType(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}
constexpr uint32_t kIHDR = ChunkType("IHDR");
constexpr uint32_t kPLTE = ChunkType("PLTE");
constexpr uint32_t kTRNS = ChunkType("tRNS");
constexpr uint32_t kIDAT = ChunkType("IDAT");
constexpr uint32_t kIEND = ChunkType("IEND");
constexpr uint32_t kACTL = ChunkType("acTL");
constexpr uint32_t kFCTL = ChunkType("fcTL");
constexpr uint32_t kFDAT = ChunkType("fdAT");

uint32_t Be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint16_t Be16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }
void PutBe32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// One frame as its fcTL gives it, and the run of data segments that holds it.
struct FrameInfo {
    uint32_t width = 0, height = 0, x = 0, y = 0;
    uint16_t delay_num = 0, delay_den = 0;
    uint8_t dispose = kDisposeNone, blend = kBlendSource;
    size_t first_segment = 0, segment_count = 0;
};

// Compressed image data of a frame within the file.
struct Segment {
    int64_t offset = 0;
    uint32_t length = 0;
};

// The parts of the chunk stream that decoding needs.
struct FileIndex {
    uint8_t ihdr[13] = {};
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> plte, trns;
    uint32_t num_frames = 0;
    bool first_frame_hidden = false;
    std::vector<FrameInfo> frames;  // the animation's frames, in order
    std::vector<Segment> segments;
};

bool ValidIhdr(const uint8_t *d) {
    uint32_t w = Be32(d), h = Be32(d + 4);
    uint8_t depth = d[8], type = d[9];
    if (w < 1 || h < 1 || w > kMaxChunkLength || h > kMaxChunkLength) return false;
    if (d[10] != 0 || d[11] != 0 || d[12] > 1) return false;
    switch (type) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
    }
}

// Checks one fcTL against the canvas. `is_default` marks the fcTL of a default image
// that is part of the animation: it must cover the whole canvas.
bool ParseFctl(const uint8_t *d, uint32_t canvas_w, uint32_t canvas_h, bool is_default, FrameInfo &f) {
    f.width = Be32(d + 4);
    f.height = Be32(d + 8);
    f.x = Be32(d + 12);
    f.y = Be32(d + 16);
    f.delay_num = Be16(d + 20);
    f.delay_den = Be16(d + 22);
    f.dispose = d[24];
    f.blend = d[25];
    if (f.width < 1 || f.height < 1) return false;
    if (uint64_t(f.x) + f.width > canvas_w || uint64_t(f.y) + f.height > canvas_h) return false;
    if (f.dispose > kDisposePrevious || f.blend > kBlendOver) return false;
    if (is_default && (f.x != 0 || f.y != 0 || f.width != canvas_w || f.height != canvas_h)) return false;
    return true;
}

bool ReadExact(FILE *f, void *dst, size_t n) { return n == 0 || fread(dst, 1, n, f) == n; }

// One chunk as read from the file: its type, length and where its data lies; control
// chunks are read whole into `data`.
struct Chunk {
    uint32_t type = 0, length = 0;
    bool ancillary = false;  // bit 5 of the first type letter
    int64_t data_offset = 0;  // of the image data (after an fdAT's sequence number)
    uint32_t fdat_sequence = 0;
    std::vector<uint8_t> data;
};

// Reads the chunk at `pos` (length, type, data, CRC) and checks its CRC: 1, or kind 2
// for a malformed or truncated chunk. Image data and unknown chunks are streamed
// through `buf`, control chunks kept.
int ReadChunk(FILE *file, int64_t &pos, std::vector<uint8_t> &buf, Chunk &c) {
    uint8_t head[8];
    if (!ReadExact(file, head, 8)) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);  // ends before IEND
    pos += 8;
    c.length = Be32(head);
    c.type = Be32(head + 4);
    c.ancillary = (head[4] & 0x20) != 0;
    if (c.length > kMaxChunkLength) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    for (int i = 4; i < 8; ++i) {
        uint8_t ch = head[i];
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    }
    uLong crc = crc32(0L, head + 4, 4);
    const bool keep = c.type == kIHDR || c.type == kPLTE || c.type == kTRNS || c.type == kACTL || c.type == kFCTL;
    c.data_offset = pos;
    c.fdat_sequence = 0;
    if (keep) {
        if (c.length > 1024) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
        c.data.resize(c.length);
        if (!ReadExact(file, c.data.data(), c.length)) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
        crc = crc32(crc, c.data.data(), c.length);
    } else {
        uint32_t left = c.length;
        if (c.type == kFDAT) {
            uint8_t sq[4];
            if (c.length < 4 || !ReadExact(file, sq, 4)) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
            crc = crc32(crc, sq, 4);
            c.fdat_sequence = Be32(sq);
            left -= 4;
            c.data_offset += 4;
        }
        while (left > 0) {
            uint32_t n = left < buf.size() ? left : uint32_t(buf.size());
            if (!ReadExact(file, buf.data(), n)) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
            crc = crc32(crc, buf.data(), n);
            left -= n;
        }
    }
    uint8_t crc_bytes[4];
    if (!ReadExact(file, crc_bytes, 4) || Be32(crc_bytes) != uint32_t(crc)) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    pos += int64_t(c.length) + 4;
    return 1;
}

// Where the walk stands in the chunk stream.
struct WalkState {
    bool seen_ihdr = false, seen_actl = false, seen_plte = false;
    bool in_idat = false, idat_done = false;
    bool frame_open = false;      // an fcTL waits for (more) data
    bool default_framed = false;  // an fcTL came before the IDAT run
    uint32_t next_sequence = 0;
    size_t frames_seen = 0;
    bool ended = false;  // IEND seen
};

constexpr int kChunkTaken = 1;

// An fcTL: the frame it opens (frames beyond the acTL count are not played).
int IndexFrameControl(WalkState &w, const Chunk &c, FileIndex &ix) {
    if (!w.seen_actl) return kChunkTaken;  // no animation: nothing to frame
    if (c.length != 26 || Be32(c.data.data()) != w.next_sequence || w.frame_open)
        return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    ++w.next_sequence;
    const bool before_idat = !w.in_idat && !w.idat_done;
    FrameInfo f;
    if (!ParseFctl(c.data.data(), ix.width, ix.height, before_idat, f)) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    if (before_idat) w.default_framed = true;
    ++w.frames_seen;
    w.frame_open = true;
    if (ix.frames.size() < ix.num_frames) {
        f.first_segment = ix.segments.size();
        ix.frames.push_back(f);
    }
    return kChunkTaken;
}

// Image data: IDAT of the default image (a frame when an fcTL came first) or fdAT.
int IndexImageData(WalkState &w, const Chunk &c, FileIndex &ix) {
    if (c.type == kIDAT) {
        if (!w.seen_actl) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);  // a plain PNG
        if (w.idat_done) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
        w.in_idat = true;
        if (!w.default_framed) {
            ix.first_frame_hidden = true;
            return kChunkTaken;
        }
        w.frame_open = false;
        if (w.frames_seen <= ix.num_frames) {
            ix.segments.push_back({c.data_offset, c.length});
            ix.frames.back().segment_count++;
        }
        return kChunkTaken;
    }
    if (!w.seen_actl) return kChunkTaken;
    if (!w.idat_done || c.fdat_sequence != w.next_sequence || w.frames_seen == 0 ||
        (w.frames_seen == 1 && w.default_framed))
        return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    ++w.next_sequence;
    w.frame_open = false;
    if (w.frames_seen <= ix.num_frames) {
        ix.segments.push_back({c.data_offset, c.length - 4});
        ix.frames.back().segment_count++;
    }
    return kChunkTaken;
}

// Takes one chunk into the index: kChunkTaken, or kind 2 when it breaks the rules of
// the stream.
int IndexChunk(WalkState &w, const Chunk &c, FileIndex &ix) {
    if (!w.seen_ihdr && c.type != kIHDR) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    if (c.type != kIDAT && w.in_idat) {
        w.in_idat = false;
        w.idat_done = true;
    }
    switch (c.type) {
    case kIHDR:
        if (w.seen_ihdr || c.length != 13 || !ValidIhdr(c.data.data())) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
        w.seen_ihdr = true;
        memcpy(ix.ihdr, c.data.data(), 13);
        ix.width = Be32(c.data.data());
        ix.height = Be32(c.data.data() + 4);
        return kChunkTaken;
    case kPLTE:
        if (w.seen_plte || w.in_idat || w.idat_done || c.length < 3 || c.length > 768 || c.length % 3 != 0)
            return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
        w.seen_plte = true;
        ix.plte = c.data;
        return kChunkTaken;
    case kTRNS:
        if (!w.in_idat && !w.idat_done && ix.trns.empty()) ix.trns = c.data;  // late ones are ignored
        return kChunkTaken;
    case kACTL:
        if (w.in_idat || w.idat_done || w.seen_actl) return kChunkTaken;  // out of place: ignored
        if (c.length != 8) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
        w.seen_actl = true;
        ix.num_frames = Be32(c.data.data());
        if (ix.num_frames < 1 || ix.num_frames > INT_MAX) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
        return kChunkTaken;
    case kFCTL: return IndexFrameControl(w, c, ix);
    case kIDAT:
    case kFDAT: return IndexImageData(w, c, ix);
    case kIEND:
        if (!w.in_idat && !w.idat_done) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
        w.ended = true;
        return kChunkTaken;
    default:
        if (!c.ancillary) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);  // a critical chunk we do not know
        return kChunkTaken;
    }
}

// Walks the chunk stream after the signature up to IEND. Every chunk's CRC is checked.
// Returns 1, or a negative code: kind 2 for a malformed, truncated or plain PNG file,
// kind 16 when memory runs out.
int WalkChunks(FILE *file, FileIndex &ix) {
    uint8_t sig[8];
    if (!ReadExact(file, sig, 8) || memcmp(sig, kPngSignature, 8) != 0) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    try {
        std::vector<uint8_t> buf(65536);
        Chunk chunk;
        WalkState w;
        int64_t pos = 8;
        while (!w.ended) {
            int rc = ReadChunk(file, pos, buf, chunk);
            if (rc < 0) return rc;
            rc = IndexChunk(w, chunk, ix);
            if (rc < 0) return rc;
        }
        if (!w.seen_actl || w.frame_open || ix.frames.size() < ix.num_frames) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
        if (ix.plte.empty() && ix.ihdr[9] == 3) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    } catch (const std::bad_alloc &) {
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    return 1;
}

bool PathFits(const char *path) {
    if (!path) return false;
    std::u16string wide;
    return kw::platform::Utf8ToUtf16(path, wide) && wide.size() <= kMaxPathChars;
}

// A piece of the PNG stream handed to libpng: bytes in memory, or a range of the file.
struct Piece {
    const uint8_t *mem = nullptr;
    int64_t file_offset = 0;
    uint32_t length = 0;
};

struct PieceReader {
    const Piece *pieces = nullptr;
    size_t count = 0;
    size_t index = 0;
    uint32_t used = 0;  // bytes of pieces[index] already handed out
    FILE *file = nullptr;
    int64_t file_pos = -1;  // where the file stands, -1 unknown
};

void PngReadPieces(png_structp png, png_bytep out, size_t n) {
    auto *r = static_cast<PieceReader *>(png_get_io_ptr(png));
    while (n > 0) {
        if (r->index >= r->count) png_error(png, "read past the end of the frame");
        const Piece &p = r->pieces[r->index];
        size_t take = p.length - r->used;
        if (take > n) take = n;
        if (p.mem) {
            memcpy(out, p.mem + r->used, take);
        } else {
            int64_t at = p.file_offset + r->used;
            if (r->file_pos != at) {
                if (fseeko(r->file, off_t(at), SEEK_SET) != 0) png_error(png, "seek failed");
                r->file_pos = at;
            }
            if (fread(out, 1, take, r->file) != take) {
                r->file_pos = -1;
                png_error(png, "read failed");
            }
            r->file_pos += int64_t(take);
        }
        out += take;
        n -= take;
        r->used += uint32_t(take);
        if (r->used == p.length) {
            ++r->index;
            r->used = 0;
        }
    }
}

void PngOnError(png_structp png, png_const_charp msg) {
    KW_LOG(AV_LOG_VERBOSE, "ApngDecode libpng error: %s\n", msg);
    png_longjmp(png, 1);
}

void PngOnWarning(png_structp, png_const_charp msg) { KW_LOG(AV_LOG_DEBUG, "ApngDecode libpng warning: %s\n", msg); }

}  // namespace

struct ApngContext {
    int32_t width = 0;
    int32_t height = 0;
    int32_t frame_count = 0;
    FILE *file = nullptr;
    int64_t last_pts = INT64_MIN;
    int32_t frames_read = 0;
    int64_t time_read = 0;
    int32_t row_bytes = 0;
    int64_t frame_bytes = 0;
    uint8_t *canvas = nullptr;
    // Made when a frame first needs them: the rows of a frame that blends OVER (packed
    // at the frame's own width, as large as the largest such frame), and the copy of
    // the canvas for dispose to PREVIOUS.
    uint8_t *frame = nullptr;
    int64_t frame_buffer_bytes = 0;
    uint8_t *saved_canvas = nullptr;
    int32_t first_frame_hidden = 0;
    int64_t duration = 0;
    bool failed = false;  // a frame could not be decoded: no further reads until a rewind

    FileIndex index;
    std::vector<uint8_t> header;         // signature, IHDR, PLTE, tRNS of the made-up PNG
    std::vector<uint8_t> chunk_heads;    // 8-byte IDAT heads and 4-byte CRCs per segment, then IEND
    std::vector<Piece> pieces;
};

namespace {

void AppendChunk(std::vector<uint8_t> &out, const char (&type)[5], const uint8_t *data, size_t length) {
    size_t at = out.size();
    out.resize(at + 12 + length);
    uint8_t *p = out.data() + at;
    PutBe32(p, uint32_t(length));
    memcpy(p + 4, type, 4);
    if (length) memcpy(p + 8, data, length);
    PutBe32(p + 8 + length, uint32_t(crc32(crc32(0L, p + 4, 4), p + 8, uInt(length))));
}

// Makes the header of the PNG that carries one frame of `width` x `height`.
void BuildHeader(ApngContext *c, uint32_t width, uint32_t height) {
    auto &h = c->header;
    h.assign(kPngSignature, kPngSignature + 8);
    uint8_t ihdr[13];
    memcpy(ihdr, c->index.ihdr, 13);
    PutBe32(ihdr, width);
    PutBe32(ihdr + 4, height);
    AppendChunk(h, "IHDR", ihdr, 13);
    if (!c->index.plte.empty()) AppendChunk(h, "PLTE", c->index.plte.data(), c->index.plte.size());
    if (!c->index.trns.empty()) AppendChunk(h, "tRNS", c->index.trns.data(), c->index.trns.size());
}

// Lays out the pieces for `f` (null: the header alone, followed by the head of an
// empty IDAT, enough for libpng to read the header).
void BuildPieces(ApngContext *c, const FrameInfo *f) {
    size_t nseg = f ? f->segment_count : 0;
    c->chunk_heads.assign(nseg * 12 + 12, 0);
    c->pieces.clear();
    c->pieces.push_back({c->header.data(), 0, uint32_t(c->header.size())});
    uint8_t *heads = c->chunk_heads.data();
    for (size_t i = 0; i < nseg; ++i) {
        const Segment &s = c->index.segments[f->first_segment + i];
        uint8_t *h = heads + i * 12;
        PutBe32(h, s.length);
        memcpy(h + 4, "IDAT", 4);
        c->pieces.push_back({h, 0, 8});
        if (s.length) c->pieces.push_back({nullptr, s.offset, s.length});
        c->pieces.push_back({h + 8, 0, 4});  // CRC: already checked when the file was walked
    }
    uint8_t *end = heads + nseg * 12;
    if (f) {
        memcpy(end + 4, "IEND", 4);
        PutBe32(end + 8, 0xAE426082u);
        c->pieces.push_back({end, 0, 12});
    } else {
        memcpy(end + 4, "IDAT", 4);
        c->pieces.push_back({end, 0, 8});
    }
}

// Decodes frame `f` row by row into rows of `stride` bytes starting at `dst` (a
// stride of 0 decodes every row into the one row at `dst`, to check the frame's
// data); with `f` null only reads the canvas header through the same
// transformations to check them. Gives true on success.
bool DecodeFrame(ApngContext *c, const FrameInfo *f, uint8_t *dst, size_t stride) {
    uint32_t w = f ? f->width : c->index.width;
    uint32_t h = f ? f->height : c->index.height;
    try {
        BuildHeader(c, w, h);
        BuildPieces(c, f);
    } catch (const std::bad_alloc &) {
        return false;
    }
    PieceReader reader;
    reader.pieces = c->pieces.data();
    reader.count = c->pieces.size();
    reader.file = c->file;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngOnError, PngOnWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, PngReadPieces);
    // The data's CRCs were checked when the file was walked; the IDAT heads made from
    // fdAT carry none.
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#ifdef PNG_IGNORE_ADLER32
    // The CRC32 of every chunk already covers the same bytes as zlib's Adler-32.
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_bgr(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_image_width(png, info) != w || png_get_image_height(png, info) != h ||
        png_get_rowbytes(png, info) != size_t(w) * 4 || png_get_channels(png, info) != 4 ||
        png_get_bit_depth(png, info) != 8)
        png_error(png, "rows are not width x 4 bytes of BGRA");
    if (f) {
        // Each pass of an interlaced frame adds its pixels to rows kept from the last.
        for (int pass = 0; pass < passes; ++pass)
            for (uint32_t y = 0; y < h; ++y) png_read_row(png, dst + size_t(y) * stride, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

void BlendOver(uint8_t *canvas, const uint8_t *src, uint32_t w) {
    for (uint32_t i = 0; i < w; ++i, canvas += 4, src += 4) {
        uint32_t a = src[3];
        if (a == 255) {
            memcpy(canvas, src, 4);
            continue;
        }
        if (a == 0) continue;
        uint32_t b = canvas[3];
        if (b == 0) {
            memcpy(canvas, src, 4);
            continue;
        }
        uint32_t m = a * 255, o = (255 - a) * b, t = m + o;
        for (int k = 0; k < 3; ++k) canvas[k] = uint8_t((src[k] * m + canvas[k] * o) / t);
        canvas[3] = uint8_t(t / 255);
    }
}

// Makes the frame buffer (at least `frame_bytes`) and the saved canvas when a frame
// needs them; false when memory runs out.
bool MakeBuffersFor(ApngContext *c, int64_t frame_bytes, bool save_canvas) {
    if (frame_bytes > c->frame_buffer_bytes) {
        // The largest frame that blends OVER sizes it once.
        int64_t largest = frame_bytes;
        for (const FrameInfo &f : c->index.frames)
            if (f.blend == kBlendOver) largest = std::max(largest, int64_t(f.width) * 4 * f.height);
        av_free(c->frame);
        c->frame = static_cast<uint8_t *>(av_malloc(size_t(largest)));
        c->frame_buffer_bytes = c->frame ? largest : 0;
        if (!c->frame) return false;
    }
    if (save_canvas && !c->saved_canvas) c->saved_canvas = static_cast<uint8_t *>(av_malloc(size_t(c->frame_bytes)));
    return !save_canvas || c->saved_canvas;
}

void FreeContext(ApngContext *c) {
    if (!c) return;
    if (c->file) fclose(c->file);
    free(c->canvas);
    av_free(c->frame);
    av_free(c->saved_canvas);
    c->~ApngContext();
    av_free(c);
}

// Decodes every frame of the animation, row by row into one row of the canvas's
// width, so that a file whose frames cannot be decoded is not taken for an animation:
// 1, or kind 2 (kind 16 when memory runs out). No picture of the claimed size is made.
int DecodeEveryFrame(ApngContext *c) {
    const int64_t row_bytes = int64_t(c->index.width) * 4;
    if (row_bytes > INT_MAX) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    uint8_t *row = static_cast<uint8_t *>(av_malloc(size_t(row_bytes)));
    if (!row) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    int rc = 1;
    for (const FrameInfo &f : c->index.frames) {
        if (!DecodeFrame(c, &f, row, 0)) {
            rc = KW_ERR(SLIDE_ERR_PICTURE_LOAD);
            break;
        }
    }
    av_free(row);
    return rc;
}

}  // namespace

namespace kw::apng {

int64_t DelayUs(uint16_t num, uint16_t den) { return int64_t(num) * 1000000 / (den ? den : 100); }

int ProbeFile(const char *path, ApngInfo *info) {
    if (!PathFits(path) || !info) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    FILE *file = fopen(path, "rb");
    if (!file) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    ApngContext probe;
    probe.file = file;
    int rc = WalkChunks(file, probe.index);
    if (rc > 0) rc = DecodeEveryFrame(&probe);
    fclose(file);
    probe.file = nullptr;
    if (rc < 0) return rc;
    const FileIndex &ix = probe.index;
    info->width = int(ix.width);
    info->height = int(ix.height);
    info->frame_count = int(ix.num_frames);
    info->first_frame_hidden = ix.first_frame_hidden;
    info->duration_us = 0;
    for (const FrameInfo &f : ix.frames) info->duration_us += DelayUs(f.delay_num, f.delay_den);
    return 1;
}

int64_t BufferBytes(const ApngContext *ctx) {
    if (!ctx) return 0;
    return (ctx->canvas ? ctx->frame_bytes : 0) + ctx->frame_buffer_bytes + (ctx->saved_canvas ? ctx->frame_bytes : 0);
}

}  // namespace kw::apng

KW_API ApngContext *apiApngLoad(const char *path) {
    if (!PathFits(path)) {
        KW_LOG(AV_LOG_VERBOSE, "%s failed line:%d\n", __func__, __LINE__);
        return nullptr;
    }
    FILE *file = fopen(path, "rb");
    if (!file) {
        KW_LOG(AV_LOG_VERBOSE, "%s failed fopen(%s) failed\n", __func__, path);
        return nullptr;
    }
    void *mem = av_mallocz(sizeof(ApngContext));
    if (!mem) {
        fclose(file);
        KW_LOG(AV_LOG_VERBOSE, "%s failed line:%d\n", __func__, __LINE__);
        return nullptr;
    }
    ApngContext *c = new (mem) ApngContext();
    c->file = file;
    setvbuf(file, nullptr, _IOFBF, 1 << 16);
    int line = 0;
    if (WalkChunks(file, c->index) < 0) {
        line = __LINE__;
    } else {
        c->width = int32_t(c->index.width);
        c->height = int32_t(c->index.height);
        c->frame_count = int32_t(c->index.num_frames);
        KW_LOG(AV_LOG_VERBOSE, "%s m_nWidth:%d m_nHeight:%d nb_frames:%d\n", __func__, c->width, c->height,
               c->frame_count);
        int64_t row_bytes = int64_t(c->index.width) * 4;
        int64_t frame_bytes = row_bytes * int64_t(c->index.height);
        if (c->width < 1 || c->height < 1 || c->frame_count < 1) {
            line = __LINE__;
        } else if (!kw::PictureWithinLimit(c->width, c->height)) {
            line = __LINE__;  // a canvas above the bound on decoded pictures
        } else if (!DecodeFrame(c, nullptr, nullptr, 0)) {
            line = __LINE__;  // libpng refuses the header
        } else {
            c->row_bytes = int32_t(row_bytes);
            c->frame_bytes = frame_bytes;
            // Zero pages from calloc take memory only where frames are drawn.
            c->canvas = static_cast<uint8_t *>(calloc(1, size_t(frame_bytes)));
            if (!c->canvas) line = __LINE__;
        }
        c->first_frame_hidden = c->index.first_frame_hidden ? 1 : 0;
        c->last_pts = INT64_MIN;
    }
    if (line) {
        KW_LOG(AV_LOG_VERBOSE, "%s failed line:%d\n", __func__, line);
        FreeContext(c);
        return nullptr;
    }
    return c;
}

KW_API int apiApngGetWidth(ApngContext *ctx) { return ctx ? ctx->width : 0; }
KW_API int apiApngGetHeight(ApngContext *ctx) { return ctx ? ctx->height : 0; }
KW_API int apiApngGetPitch(ApngContext *ctx) { return ctx ? ctx->row_bytes : KW_ERR(SLIDE_ERR_BAD_ARGUMENT); }
KW_API int apiApngGetFrames(ApngContext *ctx) { return ctx ? ctx->frame_count : KW_ERR(SLIDE_ERR_BAD_ARGUMENT); }
KW_API int64_t apiApngGetDuration(ApngContext *ctx) { return ctx ? ctx->duration : 0; }
KW_API int64_t apiApngGetDecodingTime(ApngContext *ctx) { return ctx ? ctx->last_pts : 0; }

KW_API int apiApngReadNextFrame(ApngContext *ctx, uint8_t *buffer, int *size, int64_t *pts, int64_t delay_hint_us) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!buffer) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!size) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (*size < ctx->frame_bytes) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_DEBUG, "%s nb_frames_readed:%d nb_frames:%d nDelayManual:%lld\n", __func__, ctx->frames_read,
           ctx->frame_count, static_cast<long long>(delay_hint_us));
    if (ctx->failed) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    if (ctx->frames_read > ctx->frame_count) {
        if (pts) *pts = 0;
        ctx->time_read = 0;
        ctx->last_pts = 0;
        return 0;
    }
    const size_t frame_bytes = size_t(ctx->frame_bytes);
    if (ctx->frames_read == ctx->frame_count) {
        ctx->duration = ctx->last_pts = ctx->time_read;
        memcpy(buffer, ctx->canvas, frame_bytes);
        *size = int(frame_bytes);
        if (pts) *pts = ctx->time_read;
        ++ctx->frames_read;
        return 1;
    }

    const FrameInfo &f = ctx->index.frames[size_t(ctx->frames_read)];
    uint8_t blend = f.blend, dispose = f.dispose;
    if (ctx->frames_read == 0) {  // nothing to blend with or to go back to
        blend = kBlendSource;
        if (dispose == kDisposePrevious) dispose = kDisposeBackground;
    }
    const size_t stride = size_t(ctx->row_bytes);
    uint8_t *origin = ctx->canvas + size_t(f.y) * stride + size_t(f.x) * 4;
    const size_t frame_row = size_t(f.width) * 4;
    if (!MakeBuffersFor(ctx, blend == kBlendOver ? int64_t(frame_row) * f.height : 0, dispose == kDisposePrevious)) {
        KW_LOG(AV_LOG_VERBOSE, "%s failed line:%d frame:%d\n", __func__, __LINE__, ctx->frames_read);
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    if (dispose == kDisposePrevious) memcpy(ctx->saved_canvas, ctx->canvas, frame_bytes);
    bool ok;
    if (blend == kBlendSource) {
        ok = DecodeFrame(ctx, &f, origin, stride);  // straight onto the canvas
    } else {
        ok = DecodeFrame(ctx, &f, ctx->frame, frame_row);
        if (ok)
            for (uint32_t y = 0; y < f.height; ++y) BlendOver(origin + y * stride, ctx->frame + y * frame_row, f.width);
    }
    if (!ok) {
        ctx->failed = true;
        KW_LOG(AV_LOG_VERBOSE, "%s failed line:%d frame:%d\n", __func__, __LINE__, ctx->frames_read);
        return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    }
    memcpy(buffer, ctx->canvas, frame_bytes);
    if (dispose == kDisposePrevious) {
        memcpy(ctx->canvas, ctx->saved_canvas, frame_bytes);
    } else if (dispose == kDisposeBackground) {
        for (uint32_t y = 0; y < f.height; ++y) memset(origin + y * stride, 0, size_t(f.width) * 4);
    }
    *size = int(frame_bytes);
    if (pts) *pts = ctx->time_read;
    ctx->last_pts = ctx->time_read;
    ++ctx->frames_read;
    ctx->time_read += kw::apng::DelayUs(f.delay_num, f.delay_den);
    KW_LOG(AV_LOG_DEBUG, "%s out nb_frames_readed:%d nb_frames:%d time_readed:%lld\n", __func__, ctx->frames_read,
           ctx->frame_count, static_cast<long long>(ctx->time_read));
    return 1;
}

int64_t kw::apng::NextFrameTime(const ApngContext *ctx) { return ctx ? ctx->time_read : 0; }

KW_API int apiApngSeekFrame(ApngContext *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->frames_read = 0;
    ctx->time_read = 0;
    ctx->last_pts = INT64_MIN;
    ctx->failed = false;
    memset(ctx->canvas, 0, size_t(ctx->frame_bytes));
    return 1;
}

KW_API int apiApngClose(ApngContext *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_VERBOSE, "%s IN\n", __func__);
    KW_LOG(AV_LOG_VERBOSE, "%s png_read_end\n", __func__);
    KW_LOG(AV_LOG_VERBOSE, "%s png_destroy_read_struct\n", __func__);
    FreeContext(ctx);
    KW_LOG(AV_LOG_VERBOSE, "%s OUT\n", __func__);
    return 1;
}

KW_API int apiApngGetMediaInfo(const char *path, int *width, int *height, int *frame_count, int64_t *total_time_us) {
    kw::apng::ApngInfo info;
    if (kw::apng::ProbeFile(path, &info) < 0) return 0;  // unreadable or malformed: not animated
    if (info.frame_count < 2) return 0;
    if (width) *width = info.width;
    if (height) *height = info.height;
    if (frame_count) *frame_count = info.frame_count;
    if (total_time_us) *total_time_us = info.duration_us;
    KW_LOG(AV_LOG_VERBOSE, "%s size:(%d x %d) nFrameCount:%d totaltime:%lld\n", __func__, info.width, info.height,
           info.frame_count, static_cast<long long>(info.duration_us));
    return 1;
}
