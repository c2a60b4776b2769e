// CPU pixel operations shared by the decoders, the export threads, the snapshot
// paths, the reverse tool and the layer effects; the processor count and the file test.
//
// 32-bit pictures are BGRA (byte 0 blue ... byte 3 alpha) with rows of width x 4
// bytes unless a stride is passed. Angles are clockwise degrees: 90 and -270, 270 and
// -90, 180 (RotateRGB32 also -180); any other angle leaves the destination untouched.
#pragma once

#include <kerrow/pixel.h>

#include <cstdint>
#include <pthread.h>
#include <type_traits>

extern "C" {
#include <libavutil/frame.h>
}

// Quarter and half turns of a tightly packed 32-bit picture of width x height.
// A quarter turn gives a picture of height x width. 1.
int RotateRGB32(int width, int height, const void *src, void *dst, int angle);
// YUV 4:2:0 planar: reads the source planes with their own line sizes and writes the
// three destination planes tightly packed (luma rows of the new width, chroma rows of
// half of it) at dst->data[0..2]. 1.
int RotateYUV420P(int width, int height, const AVFrame *src, AVFrame *dst, int angle);
// NV12: luma from src->data[0], chroma pairs from src->data[1], each with its own line
// size; the destination is one packed buffer at dst->data[0]: new width x new height
// luma bytes followed at once by the chroma pairs. 1.
int RotateNV12(int width, int height, const AVFrame *src, AVFrame *dst, int angle);

// Mirrors a plane in place: bit 0 of `flip` reverses the order of the pixels of every
// row (`pixel_bytes` 1, 2 or 4: luma, chroma pairs, 32-bit pixels), bit 1 the order of
// the rows. `width` and `height` count pixels and rows; rows are `pitch` bytes apart.
void FlipPlane(uint8_t *pixels, int pitch, int width, int height, int pixel_bytes, int flip);

// Draws the source at (x, y) on the destination, clipped. use_alpha < 1: copy
// (transparency 0) or a uniform blend of blue, green and red; use_alpha >= 1: per-pixel
// alpha (the host overlay hook takes over when set). Transparency 0..100. A large
// window is drawn in row bands. 1.
int OverlayRGB32(int dst_width, int dst_height, void *dst, int src_width, int src_height, const void *src,
                 int x, int y, int use_alpha, int transparency);
// Copies the source rectangle (sx, sy, sw, sh) to (dx, dy) in the destination, clipped;
// nothing when the rectangle leaves the source. 1.
int CopyRectRGB32(int dst_width, int dst_height, void *dst, int dx, int dy, int src_width, int src_height,
                  const void *src, int sx, int sy, int sw, int sh);
// Blue, green and red become the luma of the pixel; alpha is kept. 1.
int GrayRGB32(int width, int height, void *pixels);
// Horizontal 21-tap box blur over all four channels (edge pixels repeated). Source and
// destination are different buffers of width x height pixels.
void BlurRGB32(const void *src, void *dst, int width, int height);
// Box-filter scale (libyuv ARGBScale, a large picture in row bands); a copy at equal
// sizes. Strides of 0 mean width x 4. 1.
int StretchRGB32(int in_width, int in_height, const void *in, int in_stride, int out_width, int out_height,
                 void *out, int out_stride);
// Scales the source so that its rectangle (sx, sy, sw, sh) covers the destination
// rectangle (x, y, width, height) and draws that part there. The host hooks take over
// when set. 1, 0 when memory runs out, or a failing step's result.
int StretchAndOverlayRGB32Ex(int dst_width, int dst_height, void *dst, float x, float y, float width, float height,
                             int src_width, int src_height, const void *src, float sx, float sy, float sw, float sh);

// Work block of one premultiply worker.
struct PremultiplyBlock {
    int32_t index;   // worker index
    int32_t count;   // worker count
    int32_t width;
    int32_t height;
    int32_t stride;  // bytes
    uint8_t *pixels;
};
// Pictures of fewer pixels are premultiplied on the calling thread (starting the
// workers would cost more than the work).
constexpr int64_t kPremultiplyOnCallerPixels = 256 * 256;
// Premultiplies alpha in place on GetProcessorCount() threads (small pictures on the
// calling thread); nothing when no pixel needs it (opaque or already premultiplied)
// or the arguments are unusable.
void PremultipliedBGRA(int width, int height, int stride, void *pixels);
// Worker of PremultipliedBGRA (a pthread start routine; `block` is a PremultiplyBlock).
void *ThreadPremultipliedBGRA(void *block);
// Tests replace the thread start of the workers (null: pthread_create).
using PremultiplyThreadStart = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
void SetPremultiplyThreadStartForTest(PremultiplyThreadStart start);

// Logical processors of the machine, 1 to 8. Sizes every worker pool of the engine.
int GetProcessorCount();

// Runs fn(arg, first_row, row_count) over `rows` rows in bands of whole multiples of
// `align` rows: a large picture (`pixels` decides how large) in up to
// GetProcessorCount() bands on threads of their own, the last band on the calling
// thread (and any band whose thread cannot start); a small one in one call here.
// Returns when every band is done.
using RowBandFn = void (*)(void *arg, int first_row, int row_count);
void RunRowBands(int rows, int align, int64_t pixels, RowBandFn fn, void *arg);
template <typename F>
void RunRowBands(int rows, int align, int64_t pixels, F &&work) {
    using W = std::remove_reference_t<F>;
    RunRowBands(rows, align, pixels, [](void *a, int first, int count) { (*static_cast<W *>(a))(first, count); },
                &work);
}
// Pictures below this many pixels a band are not split further.
constexpr int64_t kRowBandPixels = int64_t(1) << 18;
// 1 when the UTF-8 path names an existing file, else 0.
int IsFileExist(const char *path);
