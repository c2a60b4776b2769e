// The still-picture layer: reads PNG, JPEG, BMP, GIF (first frame) and TIFF files
// by their content into straight-alpha BGRA, reads a picture's size from its header,
// scales with libswscale (bicubic) and saves PNG, JPEG and BMP. It needs no start-up.
//
// Beside the layer itself, the helpers the rest of the engine calls by their old
// names (GDIPlus*): read, read at a size (with the zoom tool `Fennick` as a fallback),
// read the size only, save by extension, scale.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kw::platform {

// Content kinds the layer knows, told from the first bytes of a file.
enum class StillFormat { Unknown, Png, Jpeg, Bmp, Gif, Tiff };
StillFormat StillDetectFormat(const uint8_t *head, size_t size);
// The kind of a file from its first bytes (Unknown when it cannot be read).
StillFormat StillDetectFileFormat(const char *path);

// A decoded picture: straight-alpha BGRA, rows of width x 4 bytes without gaps.
// The pixels come from the plain allocator (malloc); Release() hands them over.
class StillPicture {
public:
    StillPicture() = default;
    ~StillPicture();
    StillPicture(StillPicture &&other) noexcept;
    StillPicture &operator=(StillPicture &&other) noexcept;
    StillPicture(const StillPicture &) = delete;
    StillPicture &operator=(const StillPicture &) = delete;

    // Allocates width x height x 4 bytes (not cleared); false when the size is not
    // positive, too large (over INT32_MAX bytes) or memory is short.
    bool Allocate(int width, int height);
    void Reset();
    // Takes over a malloc buffer of width x height x 4 bytes.
    void Adopt(uint8_t *data, int width, int height);
    // Gives up ownership of the pixels (free() them); the picture becomes empty.
    uint8_t *Release();

    int width() const { return width_; }
    int height() const { return height_; }
    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4; }
    bool empty() const { return data_ == nullptr; }

private:
    int width_ = 0;
    int height_ = 0;
    uint8_t *data_ = nullptr;
};

// Largest picture the layer decodes or makes: the engine's bound on decoded pictures
// (kw::PictureWithinLimit), which keeps width x height x 4 within INT32_MAX.
bool StillSizeAcceptable(int64_t width, int64_t height);

// Decodes the first picture of a file by its content. False when the file cannot be
// read, its kind is unknown, it is damaged or its picture passes the bound; a cut-off
// JPEG of several scans or GIF is refused when it would keep more than
// kStillCutOffWorkBytes beside its picture.
bool StillReadFile(const char *path, StillPicture &out);
// The same, scaled to exactly width x height (bicubic); a JPEG is decoded at the
// smallest of its own scalings (n/8) that covers that size, so a picture larger than
// the bound can still be read small.
bool StillReadFileScaled(const char *path, int width, int height, StillPicture &out);
// Decodes a picture held in memory.
bool StillReadMemory(const uint8_t *data, size_t size, StillPicture &out);
// A cut-off file, as far as it needs more than one copy of the picture it claims to be
// decoded, may claim at most this much: larger ones are refused before decoding.
constexpr int64_t kStillCutOffWorkBytes = int64_t(64) << 20;
// True for a PNG, JPEG or GIF that ends before its end marker (a cut-off file); false
// for a complete one, a damaged one and any other kind.
bool StillCutOff(const uint8_t *data, size_t size);
// True for a cut-off file whose header claims a picture of more than
// kStillCutOffWorkBytes: decoders that keep a frame of their own beside the picture
// they hand over (FFmpeg's) must not be given it.
bool StillCutOffAndLarge(const char *path);
// Width and height from the header only (also above the decoding bound); false when
// unknown, not positive or above INT32_MAX.
bool StillReadSize(const char *path, int *width, int *height);
// Scales straight-alpha BGRA (rows of in_w x 4 bytes) to out_w x out_h, bicubic.
bool StillScale(const uint8_t *in, int in_w, int in_h, int out_w, int out_h, StillPicture &out);
// Saves BGRA pixels (rows of width x 4 bytes) in the kind given by the MIME type
// "image/png", "image/jpeg" or "image/bmp". False for any other type or when writing
// fails; a half-written file is removed.
bool StillSave(const char *path, const char *mime_type, int width, int height, const uint8_t *bgra);

}  // namespace kw::platform

// ---------------------------------------------------------------------- helpers

// Reads a picture into a new BGRA buffer (malloc; the caller frees it) and its size.
// Null for a null or empty path or an unreadable picture.
uint8_t *GDIPlusReadImageFromFile(const char *path, int *width, int *height);
// Reads a picture scaled to exactly width x height into a new BGRA buffer of
// width x height x 4 bytes (malloc). When the layer cannot read or scale it, the zoom
// tool `Fennick` beside the executable is run into a private temporary folder, and
// its output is taken only when it is exactly width x height. Null on failure.
uint8_t *GDIPlusReadImageScaled(const char *path, int width, int height);
// The picture's size from its header; 1 when both are above 0 (stored through the
// pointers that are not null), else 0.
int GDIPlusReadImageAttr(const char *path, int *width, int *height);
// Saves BGRA pixels (rows of width x 4 bytes) by the path's extension: ".jpg" and
// ".jpeg" as JPEG, ".png" as PNG, ".bmp" as BMP (any case). 1 when the file was
// written; 0 for a null path, no or another extension, or a failed write.
int GDIPlusSaveImage(int width, int height, const uint8_t *bgra, const char *path);
// The same with a UTF-16 path (0 also for an unpaired surrogate).
int GDIPlusSaveImageW(int width, int height, const uint8_t *bgra, const char16_t *path);
// Scales a picture to width x height (bicubic); false on failure.
bool GDIPlusScaleBitmap(const kw::platform::StillPicture &in, int width, int height,
                        kw::platform::StillPicture &out);
