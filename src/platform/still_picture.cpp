// The still-picture layer: decoding by content, header sizes, scaling and saving.
#include "platform/still_picture.h"

#include "common/codec_loop.h"
#include "common/ownership.h"
#include "common/picture_limit.h"

#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <png.h>
#include <jpeglib.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace kw::platform {

// ------------------------------------------------------------------ StillPicture

StillPicture::~StillPicture() { Reset(); }

// Takes over the block without copying. The source is zeroed so that its destructor frees nothing;
// otherwise both objects would free the same block.
StillPicture::StillPicture(StillPicture &&other) noexcept
    : width_(other.width_), height_(other.height_), data_(other.data_) {
    other.width_ = other.height_ = 0;
    other.data_ = nullptr;
}

StillPicture &StillPicture::operator=(StillPicture &&other) noexcept {
    // Without this test a self-assignment would free the pixels in Reset and then keep the
    // dangling pointer.
    if (this != &other) {
        Reset();
        width_ = other.width_;
        height_ = other.height_;
        data_ = other.data_;
        other.width_ = other.height_ = 0;
        other.data_ = nullptr;
    }
    return *this;
}

bool StillSizeAcceptable(int64_t width, int64_t height) { return kw::PictureWithinLimit(width, height); }

// The old pixels go first, so a refusal or a failed malloc leaves the picture empty. The sides are
// set only once the memory exists, which keeps them in step with data_. The new pixels are
// uninitialised; at 4 bytes each, 640 x 480 takes 1,228,800 bytes.
bool StillPicture::Allocate(int width, int height) {
    Reset();
    if (!StillSizeAcceptable(width, height)) return false;
    data_ = static_cast<uint8_t *>(malloc(static_cast<size_t>(width) * static_cast<size_t>(height) * 4));
    if (!data_) return false;
    width_ = width;
    height_ = height;
    return true;
}

void StillPicture::Reset() {
    free(data_);
    data_ = nullptr;
    width_ = height_ = 0;
}

// Takes ownership of `data`, which must come from malloc because Reset hands it to free. It must
// not be the block already held, since that is freed first. A null `data` gives an empty picture
// whatever sides are passed.
void StillPicture::Adopt(uint8_t *data, int width, int height) {
    Reset();
    data_ = data;
    width_ = data ? width : 0;
    height_ = data ? height : 0;
}

// The caller owns the returned block afterwards and must free() it. The sides are cleared too, so
// they have to be read before this call.
uint8_t *StillPicture::Release() {
    uint8_t *p = data_;
    data_ = nullptr;
    width_ = height_ = 0;
    return p;
}

// ------------------------------------------------------------------ detection

StillFormat StillDetectFormat(const uint8_t *h, size_t n) {
    if (!h) return StillFormat::Unknown;
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Each test checks the length before it looks at the bytes, so a short or empty head falls
    // through to Unknown.
    if (n >= 8 && memcmp(h, kPng, 8) == 0) return StillFormat::Png;
    if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return StillFormat::Jpeg;
    if (n >= 6 && (memcmp(h, "GIF87a", 6) == 0 || memcmp(h, "GIF89a", 6) == 0)) return StillFormat::Gif;
    if (n >= 4 && (memcmp(h, "II*\0", 4) == 0 || memcmp(h, "MM\0*", 4) == 0)) return StillFormat::Tiff;
    // The 26 bytes asked for here let StillReadSize read the BMP sides, the last of which ends at
    // offset 25, without a length check of its own.
    if (n >= 26 && h[0] == 'B' && h[1] == 'M') return StillFormat::Bmp;
    return StillFormat::Unknown;
}

namespace {

// Files above this size are not pictures the engine handles.
constexpr long kMaxFileBytes = 1L << 30;

bool ReadWholeFile(const char *path, std::vector<uint8_t> &out) {
    out.clear();
    if (!path || !*path) return false;
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    bool ok = false;
    if (fseek(f, 0, SEEK_END) == 0) {
        long size = ftell(f);
        // An empty file counts as a failure, so after success `out` holds at least one byte.
        if (size > 0 && size <= kMaxFileBytes && fseek(f, 0, SEEK_SET) == 0) {
            // The resize may throw when memory is short; catching it here lets the file still be
            // closed and turns the failure into false.
            try {
                out.resize(static_cast<size_t>(size));
                ok = fread(out.data(), 1, out.size(), f) == out.size();
            } catch (...) {
                ok = false;
            }
        }
    }
    fclose(f);
    if (!ok) out.clear();
    return ok;
}

// A file that can't be opened gives 0 bytes, which StillDetectFormat then reports as Unknown. A
// file shorter than `want` gives what it has.
size_t ReadHead(const char *path, uint8_t *buf, size_t want) {
    if (!path || !*path) return 0;
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    size_t n = fread(buf, 1, want, f);
    fclose(f);
    return n;
}

// The bytes are widened before shifting: a plain uint8_t would become a signed int, and a top byte
// of 0x80 or more would run into its sign bit.
uint32_t Be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// ------------------------------------------------------------------ PNG

bool DecodePng(const uint8_t *data, size_t size, StillPicture &out) {
    png_image img;
    memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    // 16-bit files without colour-space chunks hold sRGB values like 8-bit ones (the
    // library's default takes them for linear light).
    img.flags = PNG_IMAGE_FLAG_16BIT_sRGB;
    // Reads the header only; the sides are then known and the pixel memory can be bounded before
    // any row is decoded.
    if (!png_image_begin_read_from_memory(&img, data, size)) {
        av_log(nullptr, AV_LOG_VERBOSE, "StillReadFile png: %s\n", img.message);
        return false;
    }
    img.format = PNG_FORMAT_BGRA;
    // The flag is set a second time because beginning the read clears the structure, while the
    // conversion it governs happens in png_image_finish_read.
    img.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    // A side that doesn't fit an int is passed as 0 instead of wrapping to a negative number.
    if (!out.Allocate(static_cast<int>(img.width > INT32_MAX ? 0 : img.width),
                      static_cast<int>(img.height > INT32_MAX ? 0 : img.height))) {
        // The read state has to be released by hand here, because png_image_finish_read, which
        // otherwise does it on success and failure alike, is not reached.
        png_image_free(&img);
        return false;
    }
    // A row stride of 0 means tightly packed rows, width * 4 bytes, which is the layout Allocate
    // made room for.
    if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) {
        av_log(nullptr, AV_LOG_VERBOSE, "StillReadFile png: %s\n", img.message);
        out.Reset();
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ JPEG

struct JpegError {
    // Must stay the first member: JpegErrorExit gets a pointer to this field and casts it to the
    // whole JpegError.
    jpeg_error_mgr mgr;
    // Filled by setjmp in the function that runs libjpeg, which must still be active when an error
    // jumps back to it.
    jmp_buf jump;
};

// libjpeg's own handler ends the process, and a replacement may not return to the library. The
// jump lands in the caller's setjmp branch, which does the clean-up.
[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
    JpegError *e = reinterpret_cast<JpegError *>(cinfo->err);
    longjmp(e->jump, 1);
}

void JpegOutputMessage(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    av_log(nullptr, AV_LOG_VERBOSE, "StillPicture jpeg: %s\n", text);
}

// jpeg_std_error fills in every handler, so the two replacements have to come after it. The caller
// must then run setjmp before its first libjpeg call that can fail.
void JpegErrorInit(JpegError &e) {
    jpeg_std_error(&e.mgr);
    e.mgr.error_exit = JpegErrorExit;
    e.mgr.output_message = JpegOutputMessage;
}

// A picture of several scans (progressive, or components in scans of their own) is
// held whole as coefficients while it is read, whatever the output size: about
// 2 bytes per sample of every component.
int64_t JpegCoefficientBytes(const jpeg_decompress_struct &cinfo) {
    int64_t bytes = 0;
    for (int i = 0; i < cinfo.num_components; ++i) {
        const jpeg_component_info &c = cinfo.comp_info[i];
        // Each 8 x 8 block has 64 coefficients of 2 bytes. A 1920 x 1080 picture with three
        // unreduced components has 240 x 135 blocks in each, so 32,400 * 128 * 3 = 12,441,600
        // bytes.
        bytes += int64_t(c.width_in_blocks) * c.height_in_blocks * 64 * 2;
    }
    return bytes;
}

// Valid only after jpeg_read_header, which stops at the first scan. A three-component file whose
// first scan carries one component gives 1 < 3 and so counts as several scans.
bool JpegHasSeveralScans(const jpeg_decompress_struct &cinfo) {
    return cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components;
}

// The end-of-image marker after `from`: entropy-coded data never holds FF D9, so a
// file without one after its first scan was cut off.
bool JpegHasEnd(const uint8_t *data, size_t size, size_t from) {
    // A `from` at or beyond the end runs no step and gives false, so callers may pass an offset
    // computed from the file's own lengths.
    for (size_t i = from; i + 1 < size; ++i)
        if (data[i] == 0xFF && data[i + 1] == 0xD9) return true;
    return false;
}


// Picks the smallest of libjpeg's scalings (n/8) whose output covers want_w x want_h
// (none asked, or none covering: the full size).
void JpegChooseScale(jpeg_decompress_struct &cinfo, int want_w, int want_h) {
    cinfo.scale_denom = 8;
    cinfo.scale_num = 8;
    if (want_w <= 0 || want_h <= 0) return;
    // For a 4000 x 3000 file and a wanted 900 x 600, 1/8 gives 500 x 375, too small, and 2/8 gives
    // 1000 x 750, which is taken. Both sides must cover.
    for (unsigned num = 1; num < 8; ++num) {
        cinfo.scale_num = num;
        jpeg_calc_output_dimensions(&cinfo);
        if (cinfo.output_width >= unsigned(want_w) && cinfo.output_height >= unsigned(want_h)) return;
    }
    // The loop leaves 7 behind when nothing covered, so the full size has to be put back.
    cinfo.scale_num = 8;
}

// Decodes at the smallest size that covers want_w x want_h (0 x 0: the full size).
// Only plain data lives in this frame between setjmp and a possible longjmp.
bool DecodeJpeg(const uint8_t *data, size_t size, int want_w, int want_h, StillPicture &out) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    // The pointer is assigned after setjmp and read after a longjmp; without volatile its value
    // there would be undefined.
    uint8_t *volatile pixels = nullptr;
    int width = 0, height = 0;
    // Zeroed so that the destroy call in the error branch finds no memory manager if creation
    // itself fails.
    memset(&cinfo, 0, sizeof(cinfo));
    JpegErrorInit(err);
    cinfo.err = &err.mgr;
    // Any libjpeg error below comes back here with a non-zero result. `out` has not been touched
    // by then, so freeing the local buffer is all that remains besides the decoder.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        free(pixels);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    if (JpegHasSeveralScans(cinfo)) {
        // The coefficients of the whole picture are kept, scaled or not.
        const size_t read = size - cinfo.src->bytes_in_buffer;
        const int64_t coefficients = JpegCoefficientBytes(cinfo);
        // The full size is tested, not the scaled one, because the coefficients are held at full
        // size. The end marker is looked for only above the work bound, starting after the bytes
        // the header reading consumed.
        if (!StillSizeAcceptable(cinfo.image_width, cinfo.image_height) ||
            (coefficients > kStillCutOffWorkBytes && !JpegHasEnd(data, size, read))) {
            av_log(nullptr, AV_LOG_VERBOSE, "StillPicture jpeg: %ux%u of several scans refused\n",
                   cinfo.image_width, cinfo.image_height);
            jpeg_destroy_decompress(&cinfo);
            return false;
        }
    }
    // libjpeg does not convert CMYK or YCCK to BGRA, so these are read as four-channel CMYK and
    // turned into BGRA below.
    bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
    JpegChooseScale(cinfo, want_w, want_h);
    // JpegChooseScale may leave the sides of its last trial, or none at all, so they are computed
    // again for the scale finally chosen before they are checked.
    jpeg_calc_output_dimensions(&cinfo);
    if (!StillSizeAcceptable(cinfo.output_width, cinfo.output_height)) {
        av_log(nullptr, AV_LOG_VERBOSE, "StillPicture jpeg: %ux%u refused\n", cinfo.output_width,
               cinfo.output_height);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_start_decompress(&cinfo);
    width = static_cast<int>(cinfo.output_width);
    height = static_cast<int>(cinfo.output_height);
    // The buffer and the row offsets below count on 4 bytes per pixel, so another component count
    // is refused.
    if (!StillSizeAcceptable(cinfo.output_width, cinfo.output_height) || cinfo.output_components != 4) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    pixels = static_cast<uint8_t *>(malloc(static_cast<size_t>(width) * height * 4));
    if (!pixels) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // jpeg_read_scanlines moves output_scanline on by itself; the row pointer is derived from it
    // on each pass.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rp = pixels + static_cast<size_t>(cinfo.output_scanline) * width * 4;
        jpeg_read_scanlines(&cinfo, &rp, 1);
    }
    if (cmyk) {
        // Adobe writes CMYK inverted: each stored value is 255 minus the ink.
        uint8_t *p = pixels;
        for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; ++i, p += 4) {
            // The four values are copied out first because the result overwrites them in place.
            // Stored c = 200 and k = 128 give red 200 * 128 / 255 = 100, and the alpha becomes
            // opaque.
            unsigned c = p[0], m = p[1], y = p[2], k = p[3];
            p[0] = static_cast<uint8_t>(y * k / 255);
            p[1] = static_cast<uint8_t>(m * k / 255);
            p[2] = static_cast<uint8_t>(c * k / 255);
            p[3] = 255;
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    // Ownership passes only after the last libjpeg call: an error in finishing would still jump
    // back and free `pixels`.
    out.Adopt(pixels, width, height);
    return true;
}

// A size a header may state: both sides from 1 to INT32_MAX (whether such a picture
// may be decoded is StillSizeAcceptable's question).
bool HeaderSizeValid(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX;
}

bool JpegHeaderSize(const char *path, int *width, int *height) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    jpeg_decompress_struct cinfo;
    JpegError err;
    memset(&cinfo, 0, sizeof(cinfo));
    JpegErrorInit(err);
    cinfo.err = &err.mgr;
    // Both the decoder and the file are released here, since jpeg_stdio_src doesn't close the file
    // it reads from.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        fclose(f);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    bool ok = HeaderSizeValid(cinfo.image_width, cinfo.image_height);
    if (ok) {
        *width = static_cast<int>(cinfo.image_width);
        *height = static_cast<int>(cinfo.image_height);
    }
    jpeg_destroy_decompress(&cinfo);
    fclose(f);
    return ok;
}

// ------------------------------------------------------------------ cut-off files

// A PNG whose chunks run past the end, or end before IEND.
bool PngCutOff(const uint8_t *d, size_t n) {
    // Starts behind the 8-byte signature. A chunk is length, type, data and checksum, 12 bytes
    // besides the data: an IHDR of 13 data bytes at 8 puts the next chunk at 33.
    size_t at = 8;
    while (at + 12 <= n) {
        const uint64_t length = Be32(d + at);
        if (memcmp(d + at + 4, "IEND", 4) == 0) return false;
        at += 12 + length;
    }
    return true;
}

// A JPEG without its end-of-image marker after the first scan.
bool JpegCutOff(const uint8_t *d, size_t n) {
    // Walks the segments after the two-byte start marker. A segment's length counts its own two
    // bytes but not the marker, so one at offset 2 with length 16 is followed by the next at 20.
    size_t at = 2;
    while (at + 4 <= n) {
        if (d[at] != 0xFF) return false;  // damaged, not cut off: the decoder says more
        const uint8_t marker = d[at + 1];
        if (marker == 0xFF) {
            ++at;  // fill byte
            continue;
        }
        const size_t length = (size_t(d[at + 2]) << 8) | d[at + 3];
        // At the start of scan the segment lengths end, as entropy-coded data follows the scan
        // header; from there only a search for the end marker helps.
        if (marker == 0xDA) return !JpegHasEnd(d, n, at + 2 + length);
        at += 2 + length;
    }
    return true;
}

// A GIF whose blocks run past the end, or end before the trailer.
bool GifCutOff(const uint8_t *d, size_t n) {
    // The signature and the screen descriptor take 13 bytes together; the colour table, if
    // flagged, follows them.
    if (n < 13) return true;
    size_t at = 13;
    // The low three bits give the table size as a power of two: 7 means 3 << 8 = 768 bytes, or 256
    // colours of 3 bytes.
    if (d[10] & 0x80) at += size_t(3) << ((d[10] & 7) + 1);
    // Steps over length-prefixed blocks up to the empty one. If the data runs out, `at` ends
    // beyond `n`, the outer loop stops and the file counts as cut off.
    auto skip_sub_blocks = [&] {
        while (at < n && d[at] != 0) at += 1 + size_t(d[at]);
        ++at;  // the empty block
    };
    while (at < n) {
        switch (d[at]) {
        case 0x3B: return false;  // trailer
        case 0x21:
            at += 2;
            skip_sub_blocks();
            break;
        case 0x2C:
            if (at + 10 > n) return true;
            // The local table's size is added before the descriptor's own bytes; the sum is the
            // same, but the flags must be read while `at` still points at the descriptor.
            if (d[at + 9] & 0x80) at += size_t(3) << ((d[at + 9] & 7) + 1);
            at += 11;  // descriptor and the LZW code size
            skip_sub_blocks();
            break;
        default: return false;  // damaged, not cut off
        }
    }
    return true;
}

// ------------------------------------------------------------------ FFmpeg decoders

bool FrameToBgra(const AVFrame *frame, StillPicture &out) {
    if (!out.Allocate(frame->width, frame->height)) return false;
    const int w = frame->width, h = frame->height;
    if (frame->format == AV_PIX_FMT_BGRA) {
        // Copied row by row because the decoder's rows may be padded, or run upwards with a
        // negative linesize, while the picture's rows are packed.
        for (int y = 0; y < h; ++y)
            memcpy(out.data() + static_cast<size_t>(y) * w * 4, frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0],
                   static_cast<size_t>(w) * 4);
        return true;
    }
    // Source and target sizes are equal, so this only changes the pixel format.
    SwsPtr sws(sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_BGRA, SWS_BICUBIC,
                              nullptr, nullptr, nullptr));
    if (!sws) {
        out.Reset();
        return false;
    }
    uint8_t *dst[4] = {out.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {w * 4, 0, 0, 0};
    // A short conversion would leave uninitialised rows in the picture, so it is emptied instead.
    if (sws_scale(sws.get(), frame->data, frame->linesize, 0, h, dst, dst_stride) != h) {
        out.Reset();
        return false;
    }
    return true;
}

bool DecodeWithFFmpeg(AVCodecID id, const uint8_t *data, size_t size, StillPicture &out) {
    // FFmpeg's packet size is an int, and the padding it needs behind the data has to fit as well.
    if (size > static_cast<size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return false;
    const AVCodec *codec = avcodec_find_decoder(id);
    if (!codec) return false;
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    PacketPtr pkt = MakePacket();
    FramePtr frame = MakeFrame();
    if (!ctx || !pkt || !frame) return false;
    // Refuse pictures above the bound before the decoder allocates them.
    kw::LimitPictureDecoder(ctx.get());
    // av_new_packet allocates that padding itself, which is why the data is copied into a packet
    // instead of being pointed at.
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0 || av_new_packet(pkt.get(), static_cast<int>(size)) < 0)
        return false;
    memcpy(pkt->data, data, size);
    pkt->flags |= AV_PKT_FLAG_KEY;
    if (DecodeOnePicture(ctx.get(), pkt.get(), frame.get()) != 1) return false;
    return FrameToBgra(frame.get(), out);
}

// ------------------------------------------------------------------ header sizes

bool TiffHeaderSize(const char *path, int *width, int *height) {
    std::vector<uint8_t> d;
    // The first directory is normally near the start; read at most 1 MiB.
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    d.resize(1 << 20);
    d.resize(fread(d.data(), 1, d.size(), f));
    fclose(f);
    if (d.size() < 8) return false;
    // The first byte picks the byte order for every number read after it.
    bool le = d[0] == 'I';
    auto u16 = [&](size_t o) -> uint32_t { return le ? Le16(&d[o]) : static_cast<uint32_t>((d[o] << 8) | d[o + 1]); };
    auto u32 = [&](size_t o) -> uint32_t { return le ? Le32(&d[o]) : Be32(&d[o]); };
    uint32_t ifd = u32(4);
    // Added in 64 bits, since an offset near the 32-bit maximum would wrap round and pass the
    // test.
    if (static_cast<uint64_t>(ifd) + 2 > d.size()) return false;
    uint32_t count = u16(ifd);
    int64_t w = 0, h = 0;
    for (uint32_t i = 0; i < count; ++i) {
        size_t e = static_cast<size_t>(ifd) + 2 + static_cast<size_t>(i) * 12;
        // Entries are 12 bytes each. A directory that runs past the bytes read fails as a whole,
        // even if both sides were already found.
        if (e + 12 > d.size()) return false;
        uint32_t tag = u16(e), type = u16(e + 2);
        // A 16-bit value (type 3) sits in the first two bytes of the value field, a 32-bit one
        // (type 4) fills it. Another type gives 0, which HeaderSizeValid then refuses.
        uint32_t value = type == 3 ? u16(e + 8) : type == 4 ? u32(e + 8) : 0;
        if (tag == 256) w = value;
        if (tag == 257) h = value;
    }
    if (!HeaderSizeValid(w, h)) return false;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

}  // namespace

// ------------------------------------------------------------------ reading

namespace {

// Decodes by content; JPEG at the smallest size that covers want_w x want_h (0 x 0:
// the full size), every other kind at its full size.
bool ReadMemory(const uint8_t *data, size_t size, int want_w, int want_h, StillPicture &out) {
    out.Reset();
    if (!data || !size) return false;
    switch (StillDetectFormat(data, size)) {
    case StillFormat::Png: return DecodePng(data, size, out);
    case StillFormat::Jpeg: return DecodeJpeg(data, size, want_w, want_h, out);
    case StillFormat::Bmp: return DecodeWithFFmpeg(AV_CODEC_ID_BMP, data, size, out);
    case StillFormat::Gif: {
        // FFmpeg's GIF decoder paints its whole canvas and hands it over for a copy.
        const int64_t claimed = int64_t(size >= 10 ? Le16(data + 6) : 0) * (size >= 10 ? Le16(data + 8) : 0) * 4;
        // The canvas is claimed by two 16-bit header fields, so a few bytes can ask for a lot:
        // 5000 x 4000 makes 80,000,000 bytes. The block walk is done only for claims above the
        // bound.
        if (claimed > kStillCutOffWorkBytes && GifCutOff(data, size)) {
            av_log(nullptr, AV_LOG_VERBOSE, "StillPicture gif: a cut-off picture of %lld bytes refused\n",
                   static_cast<long long>(claimed));
            return false;
        }
        return DecodeWithFFmpeg(AV_CODEC_ID_GIF, data, size, out);
    }
    case StillFormat::Tiff: return DecodeWithFFmpeg(AV_CODEC_ID_TIFF, data, size, out);
    case StillFormat::Unknown: break;
    }
    return false;
}

}  // namespace

bool StillReadMemory(const uint8_t *data, size_t size, StillPicture &out) { return ReadMemory(data, size, 0, 0, out); }

bool StillReadFile(const char *path, StillPicture &out) {
    out.Reset();
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, bytes)) return false;
    return ReadMemory(bytes.data(), bytes.size(), 0, 0, out);
}

// The result has exactly the asked size, so the proportions change if the asked ones differ. A
// JPEG is first decoded at a reduced scale that covers the target, and StillScale does the rest.
bool StillReadFileScaled(const char *path, int width, int height, StillPicture &out) {
    out.Reset();
    if (!StillSizeAcceptable(width, height)) return false;
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, bytes)) return false;
    StillPicture decoded;
    if (!ReadMemory(bytes.data(), bytes.size(), width, height, decoded)) return false;
    // The file's bytes are no longer needed; clear alone would keep the memory during the scaling.
    bytes.clear();
    bytes.shrink_to_fit();
    if (decoded.width() == width && decoded.height() == height) {
        out = std::move(decoded);
        return true;
    }
    return StillScale(decoded.data(), decoded.width(), decoded.height(), width, height, out);
}

// BMP, TIFF and unknown data give false, meaning only that no check exists for them.
bool StillCutOff(const uint8_t *data, size_t size) {
    switch (StillDetectFormat(data, size)) {
    case StillFormat::Png: return PngCutOff(data, size);
    case StillFormat::Jpeg: return JpegCutOff(data, size);
    case StillFormat::Gif: return GifCutOff(data, size);
    default: return false;
    }
}

bool StillCutOffAndLarge(const char *path) {
    int w = 0, h = 0;
    // The header size is looked at first, so a small picture is not read whole. The product is
    // taken in 64 bits because it can exceed an int.
    if (!StillReadSize(path, &w, &h) || int64_t(w) * h * 4 <= kStillCutOffWorkBytes) return false;
    std::vector<uint8_t> bytes;
    return ReadWholeFile(path, bytes) && StillCutOff(bytes.data(), bytes.size());
}

StillFormat StillDetectFileFormat(const char *path) {
    uint8_t h[32];
    const size_t n = ReadHead(path, h, sizeof(h));
    return StillDetectFormat(h, n);
}

// Either pointer may be null, and nothing is written unless the size is valid. PNG, GIF and BMP
// are answered from the 32 bytes of the head; JPEG and TIFF open the file again because their
// sides lie at varying places.
bool StillReadSize(const char *path, int *width, int *height) {
    uint8_t h[32];
    size_t n = ReadHead(path, h, sizeof(h));
    int64_t w = 0, ht = 0;
    int jw = 0, jh = 0;
    switch (StillDetectFormat(h, n)) {
    case StillFormat::Png:
        // The sides are at fixed offsets only because IHDR is the first chunk: 8 bytes of
        // signature, 4 of length, the type at 12, then width at 16 and height at 20.
        if (n < 24 || memcmp(h + 12, "IHDR", 4) != 0) return false;
        w = Be32(h + 16);
        ht = Be32(h + 20);
        break;
    case StillFormat::Gif:
        if (n < 10) return false;
        w = Le16(h + 6);
        ht = Le16(h + 8);
        break;
    case StillFormat::Bmp: {
        uint32_t hs = Le32(h + 14);
        // The old 12-byte header stores the sides as 16-bit values; the others read here have
        // signed 32-bit ones.
        if (hs == 12) {
            w = Le16(h + 18);
            ht = Le16(h + 20);
        } else {
            w = static_cast<int32_t>(Le32(h + 18));
            ht = static_cast<int32_t>(Le32(h + 22));
            // A negative height marks rows stored top-down. In 64 bits even the lowest 32-bit
            // value can be negated, and HeaderSizeValid then rejects it as too large.
            if (ht < 0) ht = -ht;
        }
        break;
    }
    case StillFormat::Jpeg:
        if (!JpegHeaderSize(path, &jw, &jh)) return false;
        w = jw;
        ht = jh;
        break;
    case StillFormat::Tiff:
        if (!TiffHeaderSize(path, &jw, &jh)) return false;
        w = jw;
        ht = jh;
        break;
    case StillFormat::Unknown: return false;
    }
    if (!HeaderSizeValid(w, ht)) return false;
    if (width) *width = static_cast<int>(w);
    if (height) *height = static_cast<int>(ht);
    return true;
}

// ------------------------------------------------------------------ scaling

bool StillScale(const uint8_t *in, int in_w, int in_h, int out_w, int out_h, StillPicture &out) {
    // `in` must not point into `out`, whose pixels are freed here before the input is read.
    out.Reset();
    if (!in || !StillSizeAcceptable(in_w, in_h) || !StillSizeAcceptable(out_w, out_h)) return false;
    if (!out.Allocate(out_w, out_h)) return false;
    // Equal sizes need no filtering, so the pixels are copied unchanged.
    if (in_w == out_w && in_h == out_h) {
        memcpy(out.data(), in, out.size());
        return true;
    }
    SwsContext *sws = sws_getContext(in_w, in_h, AV_PIX_FMT_BGRA, out_w, out_h, AV_PIX_FMT_BGRA, SWS_BICUBIC,
                                     nullptr, nullptr, nullptr);
    if (!sws) {
        out.Reset();
        return false;
    }
    const uint8_t *src[4] = {in, nullptr, nullptr, nullptr};
    int src_stride[4] = {in_w * 4, 0, 0, 0};
    uint8_t *dst[4] = {out.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {out_w * 4, 0, 0, 0};
    int rows = sws_scale(sws, src, src_stride, 0, in_h, dst, dst_stride);
    sws_freeContext(sws);
    if (rows != out_h) {
        out.Reset();
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ saving

namespace {

bool SavePng(const char *path, int w, int h, const uint8_t *bgra) {
    png_image img;
    memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(w);
    img.height = static_cast<png_uint_32>(h);
    img.format = PNG_FORMAT_BGRA;
    // Removes the file itself when writing fails.
    int ok = png_image_write_to_file(&img, path, 0, bgra, 0, nullptr);
    if (!ok) av_log(nullptr, AV_LOG_ERROR, "StillSave png: %s\n", img.message);
    png_image_free(&img);
    return ok != 0;
}

bool SaveJpeg(const char *path, int w, int h, const uint8_t *bgra) {
    FILE *volatile f = fopen(path, "wb");
    if (!f) return false;
    jpeg_compress_struct cinfo;
    JpegError err;
    memset(&cinfo, 0, sizeof(cinfo));
    JpegErrorInit(err);
    cinfo.err = &err.mgr;
    // Write errors reported by libjpeg arrive here as well; the half-written file is closed and
    // removed.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        fclose(f);
        unlink(path);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = static_cast<JDIMENSION>(w);
    cinfo.image_height = static_cast<JDIMENSION>(h);
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_BGRA;
    // The defaults depend on the input colour space, so that has to be set before, and the quality
    // after.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<uint8_t *>(bgra) + static_cast<size_t>(cinfo.next_scanline) * w * 4;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    bool ok = !ferror(f);
    // Buffered data may reach the disk only on closing, so a failure here, such as a full disk,
    // also makes the save fail and removes the file.
    if (fclose(f) != 0) ok = false;
    if (!ok) unlink(path);
    return ok;
}

// Written byte by byte, so the host's own byte order plays no part: 54 becomes 36 00 in
// hexadecimal.
void PutLe16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// 32 bits per pixel, uncompressed, rows bottom-up (alpha in the fourth byte).
bool SaveBmp(const char *path, int w, int h, const uint8_t *bgra) {
    const uint64_t row = static_cast<uint64_t>(w) * 4;
    const uint64_t image = row * static_cast<uint64_t>(h);
    // The header's size fields have 32 bits; a larger picture is refused before the file is
    // created. Rows of 4-byte pixels already meet BMP's 4-byte alignment and need no padding.
    if (image + 54 > UINT32_MAX) return false;
    uint8_t hdr[54] = {0};
    hdr[0] = 'B';
    hdr[1] = 'M';
    PutLe32(hdr + 2, static_cast<uint32_t>(image + 54));
    // The pixels start after the 14-byte file header and the 40-byte info header.
    PutLe32(hdr + 10, 54);
    PutLe32(hdr + 14, 40);
    PutLe32(hdr + 18, static_cast<uint32_t>(w));
    PutLe32(hdr + 22, static_cast<uint32_t>(h));
    PutLe16(hdr + 26, 1);
    PutLe16(hdr + 28, 32);
    PutLe32(hdr + 30, 0);  // BI_RGB
    PutLe32(hdr + 34, static_cast<uint32_t>(image));
    PutLe32(hdr + 38, 2835);  // 72 dpi
    PutLe32(hdr + 42, 2835);
    FILE *f = fopen(path, "wb");
    if (!f) return false;
    bool ok = fwrite(hdr, 1, sizeof(hdr), f) == sizeof(hdr);
    // The positive height in the header promises the bottom row first, so the picture is written
    // from its last row up; the first short write ends the loop.
    for (int y = h - 1; ok && y >= 0; --y)
        ok = fwrite(bgra + static_cast<size_t>(y) * row, 1, row, f) == row;
    if (fclose(f) != 0) ok = false;
    if (!ok) unlink(path);
    return ok;
}

}  // namespace

bool StillSave(const char *path, const char *mime_type, int width, int height, const uint8_t *bgra) {
    // The savers rely on these checks and make none of their own on the pointers. The type must
    // match exactly, in lower case; another one gives false and creates no file.
    if (!path || !*path || !mime_type || !bgra || !StillSizeAcceptable(width, height)) return false;
    if (strcmp(mime_type, "image/png") == 0) return SavePng(path, width, height, bgra);
    if (strcmp(mime_type, "image/jpeg") == 0) return SaveJpeg(path, width, height, bgra);
    if (strcmp(mime_type, "image/bmp") == 0) return SaveBmp(path, width, height, bgra);
    return false;
}

}  // namespace kw::platform
