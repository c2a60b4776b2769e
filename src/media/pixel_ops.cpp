/*
 * Turns, mirrors, blends, scales, blurs and premultiplies pictures in memory, mostly packed 32-bit
 * ones in blue, green, red, alpha byte order. A public function checks its arguments and then
 * hands the rows to file-local kernels, which take vector steps first and finish a row with scalar
 * code. Overlays, scaling and premultiplying can split a picture into row bands that run on
 * several threads, and the caller waits until the bands are done. Host callbacks in kw::g_hooks
 * may replace the alpha overlay and the scaled overlay. The remaining shared state is a per-thread
 * scaling buffer and the replaceable thread starter of the premultiply step.
 */
#include "media/pixel_ops.h"

#include "common/common.h"

#include <libyuv.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Cw90 and Ccw90 swap width and height in the destination; Half keeps them.
enum class Turn { None, Cw90, Ccw90, Half };

// Folds equal angles into one turn, so 90 and -270 take the same path. Anything else, including 0
// and 360, becomes None, on which the rotate functions return without writing. The flag exists
// because -180 counts as a half turn for 32-bit pictures but not for the two YUV layouts.
Turn TurnOf(int angle, bool accept_minus_180) {
    switch (angle) {
        case 90:
        case -270: return Turn::Cw90;
        case 270:
        case -90: return Turn::Ccw90;
        case 180: return Turn::Half;
        case -180: return accept_minus_180 ? Turn::Half : Turn::None;
        default: return Turn::None;
    }
}

// Rotates one plane of `T` elements (1, 2 or 4 bytes) of w x h; the source rows are
// `src_stride` bytes apart, the destination rows `dst_stride` bytes apart. Works in
// tiles so that both sides stay in the cache.
template <typename T>
void RotatePlane(const uint8_t *src, ptrdiff_t src_stride, uint8_t *dst, ptrdiff_t dst_stride, int w, int h,
                 Turn turn) {
    // Strides count bytes while x counts elements, so x is scaled by sizeof(T) and y is not. The
    // ptrdiff_t arithmetic keeps offsets in large pictures from overflowing int.
    auto S = [&](int x, int y) -> const T & {
        return *reinterpret_cast<const T *>(src + y * src_stride + static_cast<ptrdiff_t>(x) * sizeof(T));
    };
    auto D = [&](int x, int y) -> T & {
        return *reinterpret_cast<T *>(dst + y * dst_stride + static_cast<ptrdiff_t>(x) * sizeof(T));
    };
    constexpr int kTile = 32;
    // A half turn reads the source rows from the bottom up and each row from right to left. With w
    // = 3 and h = 2, destination (0, 0) comes from source (2, 1). It walks both sides along rows,
    // so it needs no tiles.
    if (turn == Turn::Half) {
        for (int y = 0; y < h; ++y) {
            const T *s = &S(0, h - 1 - y);
            T *d = &D(0, y);
            for (int x = 0; x < w; ++x) d[x] = s[w - 1 - x];
        }
        return;
    }
    // Destination is h wide and w high.
    const int dw = h, dh = w;
    // Tiles are cut in destination coordinates; the min calls shorten the last tile of a row or
    // column when the size is not a multiple of 32.
    for (int ty = 0; ty < dh; ty += kTile) {
        const int ey = std::min(ty + kTile, dh);
        for (int tx = 0; tx < dw; tx += kTile) {
            const int ex = std::min(tx + kTile, dw);
            for (int y = ty; y < ey; ++y) {
                T *d = &D(0, y);
                if (turn == Turn::Cw90) {
                    // Clockwise: a destination row is a source column read from the bottom up.
                    // With w = 3 and h = 2, destination (0, 0) is source (0, 1) and destination
                    // (1, 0) is source (0, 0).
                    for (int x = tx; x < ex; ++x) d[x] = S(y, h - 1 - x);
                } else {
                    // Counter-clockwise: the last source column becomes the first destination row,
                    // read from the top down. With w = 3, destination (0, 0) is source (2, 0).
                    for (int x = tx; x < ex; ++x) d[x] = S(w - 1 - y, x);
                }
            }
        }
    }
}

#if defined(__SSE2__)
// Transposes a 4 x 4 block of pixels in place: on return r0 holds a0 b0 c0 d0, r1 holds a1 b1 c1
// d1, and so on.
inline void Transpose4(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3) {
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1);  // a0 b0 a1 b1
    const __m128i t1 = _mm_unpacklo_epi32(r2, r3);  // c0 d0 c1 d1
    const __m128i t2 = _mm_unpackhi_epi32(r0, r1);  // a2 b2 a3 b3
    const __m128i t3 = _mm_unpackhi_epi32(r2, r3);  // c2 d2 c3 d3
    r0 = _mm_unpacklo_epi64(t0, t1);
    r1 = _mm_unpackhi_epi64(t0, t1);
    r2 = _mm_unpacklo_epi64(t2, t3);
    r3 = _mm_unpackhi_epi64(t2, t3);
}

// Quarter turn of a packed 32-bit picture in 4 x 4 blocks; the edges that do not
// fill a block go through the scalar path.
void RotateRGB32Quarter(const uint32_t *src, uint32_t *dst, int w, int h, bool cw) {
    // Both pictures are packed here: source rows are w pixels apart and destination rows dw = h
    // pixels apart.
    const int dw = h, dh = w;
    // The part covered by full blocks. With h = 10, dw is 10 and bw is 8, so destination columns 8
    // and 9 are left to the scalar loop at the end.
    const int bw = dw & ~3, bh = dh & ~3;
    auto load = [&](int x, int y) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + static_cast<size_t>(y) * w + x));
    };
    auto store = [&](int x, int y, __m128i v) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + static_cast<size_t>(y) * dw + x), v);
    };
    constexpr int kBand = 64;  // destination columns per pass: keeps the source lines cached
    for (int bx = 0; bx < bw; bx += kBand) {
        const int ex = std::min(bx + kBand, bw);
        for (int y0 = 0; y0 < bh; y0 += 4) {
            for (int x0 = bx; x0 < ex; x0 += 4) {
                __m128i r0, r1, r2, r3;
                if (cw) {
                    // destination (x, y) = source (y, h - 1 - x)
                    r0 = load(y0, h - 1 - x0);
                    // The four loads walk up the source, one row per destination column x0 to x0 +
                    // 3. Lane k of each load is source column y0 + k, so after the transpose
                    // register k is the piece of destination row y0 + k.
                    r1 = load(y0, h - 2 - x0);
                    r2 = load(y0, h - 3 - x0);
                    r3 = load(y0, h - 4 - x0);
                    Transpose4(r0, r1, r2, r3);
                    store(x0, y0, r0);
                    store(x0, y0 + 1, r1);
                    store(x0, y0 + 2, r2);
                    store(x0, y0 + 3, r3);
                } else {
                    // destination (x, y) = source (w - 1 - y, x)
                    r0 = load(w - 4 - y0, x0);
                    r1 = load(w - 4 - y0, x0 + 1);
                    r2 = load(w - 4 - y0, x0 + 2);
                    r3 = load(w - 4 - y0, x0 + 3);
                    Transpose4(r0, r1, r2, r3);
                    // The loads start at column w - 4 - y0, so lane 0 belongs to the lowest of the
                    // four destination rows. That is why the registers are stored in reverse row
                    // order here.
                    store(x0, y0 + 3, r0);
                    store(x0, y0 + 2, r1);
                    store(x0, y0 + 1, r2);
                    store(x0, y0, r3);
                }
            }
        }
    }
    // Right edge (columns bw..dw-1) and bottom edge (rows bh..dh-1).
    for (int y = 0; y < dh; ++y) {
        // Rows inside the block area lack just the columns from bw on; the rows below it have not
        // been touched yet and are done from column 0.
        const int x_begin = y < bh ? bw : 0;
        uint32_t *d = dst + static_cast<size_t>(y) * dw;
        for (int x = x_begin; x < dw; ++x)
            d[x] = cw ? src[static_cast<size_t>(h - 1 - x) * w + y] : src[static_cast<size_t>(x) * w + (w - 1 - y)];
    }
}

void RotateRGB32Half(const uint32_t *src, uint32_t *dst, int w, int h) {
    for (int y = 0; y < h; ++y) {
        const uint32_t *s = src + static_cast<size_t>(h - 1 - y) * w;
        uint32_t *d = dst + static_cast<size_t>(y) * w;
        int x = 0;
        for (; x + 4 <= w; x += 4) {
            // Loads the four pixels that end at source column w - 1 - x, and the shuffle reverses
            // them. With w = 6, the first step reads columns 2 to 5 and writes them as 5 4 3 2;
            // the scalar loop then copies columns 1 and 0.
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + w - 4 - x));
            v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x), v);
        }
        for (; x < w; ++x) d[x] = s[w - 1 - x];
    }
}
#endif

}  // namespace

// Both buffers are packed, with no row padding, and must not overlap, because source pixels are
// still read after destination pixels have been written. For a quarter turn the destination is
// height pixels wide and width pixels high. The result is 1 in every case; with an angle that is
// no turn, the destination stays as it was.
int RotateRGB32(int width, int height, const void *src, void *dst, int angle) {
    const Turn turn = TurnOf(angle, true);
    if (turn == Turn::None || width < 1 || height < 1 || !src || !dst) return 1;
    const auto *s = static_cast<const uint8_t *>(src);
    auto *d = static_cast<uint8_t *>(dst);
#if defined(__SSE2__)
    if (turn == Turn::Half)
        RotateRGB32Half(reinterpret_cast<const uint32_t *>(s), reinterpret_cast<uint32_t *>(d), width, height);
    else
        RotateRGB32Quarter(reinterpret_cast<const uint32_t *>(s), reinterpret_cast<uint32_t *>(d), width, height,
                           turn == Turn::Cw90);
#else
    // A quarter turn makes the destination row height pixels long; a half turn keeps the width.
    const ptrdiff_t dst_stride = static_cast<ptrdiff_t>(turn == Turn::Half ? width : height) * 4;
    RotatePlane<uint32_t>(s, static_cast<ptrdiff_t>(width) * 4, d, dst_stride, width, height, turn);
#endif
    return 1;
}

// Writes the destination planes packed: luma rows are new_w bytes apart and chroma rows new_w / 2,
// whatever dst->linesize says. For 1920 x 1080 turned by 90, luma rows take 1080 bytes and each
// chroma plane has 960 rows of 540 bytes. The source line sizes are honoured.
int RotateYUV420P(int width, int height, const AVFrame *src, AVFrame *dst, int angle) {
    const Turn turn = TurnOf(angle, false);
    if (turn == Turn::None || width < 1 || height < 1 || !src || !dst) return 1;
    if (!src->data[0] || !src->data[1] || !src->data[2] || !dst->data[0] || !dst->data[1] || !dst->data[2] ||
        src->linesize[0] < width)
        return 1;
    const int new_w = turn == Turn::Half ? width : height;
    const int cw = width / 2, ch = height / 2;
    const int new_cw = new_w / 2;
    RotatePlane<uint8_t>(src->data[0], src->linesize[0], dst->data[0], new_w, width, height, turn);
    // Each chroma plane is read with its own line size (half the luma's when the frame
    // does not give one).
    for (int p = 1; p <= 2; ++p) {
        const int ls = src->linesize[p] > 0 ? src->linesize[p] : src->linesize[0] / 2;
        // A chroma line shorter than the plane's width would make the rotation read into the
        // neighbouring row; a negative luma line size is already refused above.
        if (ls < cw) return 1;
        RotatePlane<uint8_t>(src->data[p], ls, dst->data[p], new_cw, cw, ch, turn);
    }
    return 1;
}

// Uses dst->data[0] alone: that buffer must hold the packed luma and, right behind it, the
// interleaved chroma. dst->data[1] and the destination line sizes are neither read nor set. For
// 1280 x 720 turned by 90, luma takes 720 x 1280 = 921600 bytes and chroma starts at that offset.
int RotateNV12(int width, int height, const AVFrame *src, AVFrame *dst, int angle) {
    const Turn turn = TurnOf(angle, false);
    if (turn == Turn::None || width < 1 || height < 1 || !src || !dst) return 1;
    if (!src->data[0] || !dst->data[0] || src->linesize[0] < width) return 1;
    const int new_w = turn == Turn::Half ? width : height;
    const int new_h = turn == Turn::Half ? height : width;
    // The chroma plane is the frame's second plane with its own line size; a frame
    // that gives only the first plane holds the chroma right after the luma rows.
    const uint8_t *uv = src->data[1];
    int uv_ls = src->linesize[1];
    if (!uv) {
        uv = src->data[0] + static_cast<ptrdiff_t>(height) * src->linesize[0];
        uv_ls = src->linesize[0];
    } else if (uv_ls <= 0) {
        uv_ls = src->linesize[0];
    }
    const int cw = width / 2, ch = height / 2;
    // A chroma row holds cw pairs of two bytes each, hence the factor 2.
    if (uv_ls < cw * 2) return 1;
    uint8_t *dy = dst->data[0];
    uint8_t *duv = dy + static_cast<size_t>(new_w) * new_h;
    RotatePlane<uint8_t>(src->data[0], src->linesize[0], dy, new_w, width, height, turn);
    // Rotating 16-bit elements moves the two chroma bytes of a sample as one unit, so their order
    // within the pair survives. The stride new_w is in bytes, which for an even width is new_w / 2
    // pairs.
    RotatePlane<uint16_t>(uv, uv_ls, duv, new_w, cw, ch, turn);
    return 1;
}

namespace {

template <typename Pixel>
void MirrorRows(uint8_t *pixels, int pitch, int width, int height) {
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<Pixel *>(pixels + static_cast<ptrdiff_t>(y) * pitch);
        std::reverse(row, row + width);
    }
}

}  // namespace

// Flips in place. Bit 1 of `flip` mirrors left to right and bit 2 turns the picture upside down,
// so 3 does both, which equals a half turn. Only width x pixel_bytes bytes of a row move; padding
// up to the pitch stays where it is. For an element size or pitch that the mirror step does not
// accept, that step is skipped while the vertical one still runs.
void FlipPlane(uint8_t *pixels, int pitch, int width, int height, int pixel_bytes, int flip) {
    if (!pixels || width < 1 || height < 1 || pitch < width * pixel_bytes) return;
    if (flip & 1) {
        // Rows hold whole pixels at their own alignment only for these sizes.
        if (pixel_bytes == 1) MirrorRows<uint8_t>(pixels, pitch, width, height);
        else if (pixel_bytes == 2 && pitch % 2 == 0) MirrorRows<uint16_t>(pixels, pitch, width, height);
        else if (pixel_bytes == 4 && pitch % 4 == 0) MirrorRows<uint32_t>(pixels, pitch, width, height);
    }
    if (flip & 2) {
        const size_t bytes = static_cast<size_t>(width) * pixel_bytes;
        // Rows are swapped in pairs from the outside in; with an odd height the middle row stays
        // put.
        for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom)
            std::swap_ranges(pixels + static_cast<ptrdiff_t>(top) * pitch, pixels + static_cast<ptrdiff_t>(top) * pitch + bytes,
                             pixels + static_cast<ptrdiff_t>(bottom) * pitch);
    }
}

namespace {

#if defined(__SSE2__)
// ((256 - w) x old + w x src) >> 8 on two pixels widened to 16 bits, which equals
// old + floor(w x (src - old) / 256) and never leaves 0..65280.
inline __m128i BlendTwo(__m128i d16, __m128i s16, __m128i w16) {
    const __m128i inv = _mm_sub_epi16(_mm_set1_epi16(256), w16);
    // The shift has to be the logical one, since the sum can pass 32767. Old 100, source 200 and
    // weight 128 give 12800 + 25600 = 38400, which shifts down to 150.
    return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(d16, inv), _mm_mullo_epi16(s16, w16)), 8);
}

// Alpha of each of two pixels (16-bit lanes) spread over its four lanes.
inline __m128i SpreadAlpha(__m128i px16) {
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(px16, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
}

// Per-pixel weight: alpha, or trunc(alpha x keep / 100) (keep = 100 - transparency).
template <bool kScaled>
inline __m128i Weight(__m128i a16, __m128i keep16) {
    if (!kScaled) return a16;
    // Dividing by 100 is split into a shift by 2 and a division by 25, so that the product stays
    // within 16 bits. Alpha 200 and keep 50 give 10000, then 2500, and the multiply and shifts
    // below give 100, the same as 200 x 50 / 100.
    const __m128i x = _mm_srli_epi16(_mm_mullo_epi16(a16, keep16), 2);  // at most 6375
    return _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(5243)), 1);  // x / 25, exact there
}

// Four pixels of one overlay step: a uniform weight (w16) or per-pixel alpha.
template <bool kPerPixel, bool kScaled>
inline void BlendFour(uint8_t *d, const uint8_t *s, __m128i w16, __m128i keep16) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i alpha_mask = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i vd = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d));
    const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    const __m128i dl = _mm_unpacklo_epi8(vd, zero), dh = _mm_unpackhi_epi8(vd, zero);
    const __m128i sl = _mm_unpacklo_epi8(vs, zero), sh = _mm_unpackhi_epi8(vs, zero);
    const __m128i wl = kPerPixel ? Weight<kScaled>(SpreadAlpha(sl), keep16) : w16;
    const __m128i wh = kPerPixel ? Weight<kScaled>(SpreadAlpha(sh), keep16) : w16;
    // The alpha lanes are blended along with the colours because that costs nothing extra; the
    // masks below throw that result away and put the destination's own alpha back.
    const __m128i out = _mm_packus_epi16(BlendTwo(dl, sl, wl), BlendTwo(dh, sh, wh));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d),
                     _mm_or_si128(_mm_andnot_si128(alpha_mask, out), _mm_and_si128(vd, alpha_mask)));
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// Tells BlendRow that the AVX2 kernel is compiled in. The target attribute lets these functions
// use AVX2 even when the rest of the build does not assume it, so they may be called only after
// HasAvx2 has said yes.
#define KW_OVERLAY_AVX2 1
// The same step on eight pixels with 256-bit lanes (each 128-bit half as above), for
// processors that have AVX2.
__attribute__((target("avx2"))) inline __m256i BlendTwo8(__m256i d16, __m256i s16, __m256i w16) {
    const __m256i inv = _mm256_sub_epi16(_mm256_set1_epi16(256), w16);
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(d16, inv), _mm256_mullo_epi16(s16, w16)), 8);
}

// Unlike Weight, this takes the widened pixels themselves and spreads their alpha here; with a
// uniform weight it hands w16 straight back.
template <bool kPerPixel, bool kScaled>
__attribute__((target("avx2"))) inline __m256i Weight8(__m256i px16, __m256i w16, __m256i keep16) {
    if (!kPerPixel) return w16;
    const __m256i a = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(px16, _MM_SHUFFLE(3, 3, 3, 3)),
                                             _MM_SHUFFLE(3, 3, 3, 3));
    if (!kScaled) return a;
    const __m256i x = _mm256_srli_epi16(_mm256_mullo_epi16(a, keep16), 2);
    return _mm256_srli_epi16(_mm256_mulhi_epu16(x, _mm256_set1_epi16(5243)), 1);
}

// Blends the first count - count % 8 pixels of a row; gives how many it did.
template <bool kPerPixel, bool kScaled>
__attribute__((target("avx2"))) int BlendRowAvx2(uint8_t *d, const uint8_t *s, int count, int uniform, int keep) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i alpha_mask = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    const __m256i w16 = _mm256_set1_epi16(int16_t(uniform)), keep16 = _mm256_set1_epi16(int16_t(keep));
    int i = 0;
#pragma GCC unroll 2
    for (; i + 8 <= count; i += 8, d += 32, s += 32) {
        const __m256i vd = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d));
        const __m256i vs = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
        // Unpack and pack both work within each 128-bit half: dl gets pixels 0, 1, 4, 5 and dh
        // gets 2, 3, 6, 7. The pack below undoes exactly this order, so no permute is needed.
        const __m256i dl = _mm256_unpacklo_epi8(vd, zero), dh = _mm256_unpackhi_epi8(vd, zero);
        const __m256i sl = _mm256_unpacklo_epi8(vs, zero), sh = _mm256_unpackhi_epi8(vs, zero);
        const __m256i lo = BlendTwo8(dl, sl, Weight8<kPerPixel, kScaled>(sl, w16, keep16));
        const __m256i hi = BlendTwo8(dh, sh, Weight8<kPerPixel, kScaled>(sh, w16, keep16));
        const __m256i out = _mm256_packus_epi16(lo, hi);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(d),
                            _mm256_or_si256(_mm256_andnot_si256(alpha_mask, out), _mm256_and_si256(vd, alpha_mask)));
    }
    // The pointers were advanced on local copies; the caller uses this count to move its own.
    return i;
}

// The processor is asked once, on the first call. Initialising a function-local static is
// thread-safe, which matters because several row bands can get here at the same time.
bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// One window row: blue, green and red become old + floor(w x (src - old) / 256), with
// w the uniform weight or, per pixel, the source alpha (scaled by keep / 100); alpha
// is kept. Four pixels a step, then the rest one by one.
template <bool kPerPixel, bool kScaled>
void BlendRow(uint8_t *d, const uint8_t *s, int count, int uniform, int keep) {
    int i = 0;
#if defined(KW_OVERLAY_AVX2)
    if (count >= 8 && HasAvx2()) {
        // The narrower loops continue from i, so a row of 15 pixels is done as 8 here, then 4 with
        // SSE2, then 3 singly.
        i = BlendRowAvx2<kPerPixel, kScaled>(d, s, count, uniform, keep);
        d += size_t(i) * 4;
        s += size_t(i) * 4;
    }
#endif
#if defined(__SSE2__)
    const __m128i w16 = _mm_set1_epi16(int16_t(uniform)), keep16 = _mm_set1_epi16(int16_t(keep));
    for (; i + 4 <= count; i += 4, d += 16, s += 16) BlendFour<kPerPixel, kScaled>(d, s, w16, keep16);
#endif
    for (; i < count; ++i, d += 4, s += 4) {
        // The same integer weight as in the vector code, so a pixel's result does not depend on
        // which loop handles it or on the processor. Keep these paths in step when changing the
        // formula.
        const int w = kPerPixel ? (kScaled ? keep * s[3] / 100 : s[3]) : uniform;
        for (int c = 0; c < 3; ++c) {
            const int o = d[c];
            // The shift rounds down for negative differences too, which matches the vector form.
            // Old 10, source 5 and weight 128 give -640 >> 8 = -3, hence 7; the vector form gives
            // (1280 + 640) >> 8 = 7.
            d[c] = static_cast<uint8_t>(o + ((w * (s[c] - o)) >> 8));  // floor
        }
    }
}

// `d` and `s` point at the first pixel of the already clipped window, while the pitches are those
// of the whole pictures. Bands write separate rows, so the threads need no lock.
template <bool kPerPixel, bool kScaled>
void BlendWindow(uint8_t *d, size_t dpitch, const uint8_t *s, size_t spitch, int ww, int wh, int uniform, int keep) {
    RunRowBands(wh, 1, int64_t{ww} * wh, [&](int first, int count) {
        for (int r = first; r < first + count; ++r)
            BlendRow<kPerPixel, kScaled>(d + r * dpitch, s + r * spitch, ww, uniform, keep);
    });
}

}  // namespace

// Draws the source at (x, y), which may be negative or reach past the edges, and clips it. With
// use_alpha below 1 the whole window gets one weight from `transparency` (0 opaque, 100
// invisible); otherwise each pixel's alpha is the weight, reduced by `transparency`. The
// destination keeps its alpha except in the plain copy, which replaces all four bytes. The result
// is always 1, also when nothing is drawn.
int OverlayRGB32(int dst_width, int dst_height, void *dst, int src_width, int src_height, const void *src, int x,
                 int y, int use_alpha, int transparency) {
    if (dst_width < 1 || dst_height < 1 || src_width < 1 || src_height < 1 || !dst || !src) return 1;
    // The sums are 64-bit because a large x plus the source width can exceed int.
    if (x >= dst_width || y >= dst_height || int64_t{src_width} + x < 0 || int64_t{src_height} + y < 0) return 1;
    const int dx = std::max(x, 0), dy = std::max(y, 0);
    // Negating x and y cannot overflow here: the check above has already returned for positions
    // that far to the left or top.
    const int sx = std::max(-x, 0), sy = std::max(-y, 0);
    // Window width after clipping both sides. A source 40 wide on a destination 100 wide gives 30
    // at x = -10 (starting at source column 10) and 20 at x = 80.
    const int ww = std::min(src_width - sx, dst_width - dx);
    const int wh = std::min(src_height - sy, dst_height - dy);
    // Catches the picture that just touches the edge from outside: x = -src_width passes the check
    // above and leaves a width of 0.
    if (ww <= 0 || wh <= 0) return 1;
    const int t = std::clamp(transparency, 0, 100);
    auto *drow0 = static_cast<uint8_t *>(dst) + (static_cast<size_t>(dy) * dst_width + dx) * 4;
    const auto *srow0 = static_cast<const uint8_t *>(src) + (static_cast<size_t>(sy) * src_width + sx) * 4;
    const size_t dpitch = static_cast<size_t>(dst_width) * 4, spitch = static_cast<size_t>(src_width) * 4;

    if (use_alpha < 1) {
        // Opaque needs a real copy: weights are parts of 256, so the top weight 255 would turn
        // source 255 over old 0 into 254.
        if (t == 0) {
            RunRowBands(wh, 1, int64_t{ww} * wh, [&](int first, int count) {
                for (int r = first; r < first + count; ++r)
                    memcpy(drow0 + r * dpitch, srow0 + r * spitch, static_cast<size_t>(ww) * 4);
            });
            return 1;
        }
        // Uniform weight of 0 to 255, truncated: transparency 50 gives 127, and 100 gives 0, which
        // changes nothing.
        const int B = (100 - t) * 255 / 100;
        BlendWindow<false, false>(drow0, dpitch, srow0, spitch, ww, wh, B, 100);
        return 1;
    }

    // The hook covers the alpha case alone and gets the unclipped arguments and the raw
    // transparency, so it must clip for itself; its result is not used. The pointer is loaded
    // once, so the value tested is the value called even if the hook is changed meanwhile.
    if (OverlayRGB32Callback hook = kw::g_hooks.overlay.load()) {
        hook(dst_width, dst_height, dst, src_width, src_height, src, x, y, transparency);
        return 1;
    }
    // A source alpha of 0 gives the weight 0, which leaves the destination pixel as it was.
    if (t < 1)
        BlendWindow<true, false>(drow0, dpitch, srow0, spitch, ww, wh, 0, 100);
    else
        BlendWindow<true, true>(drow0, dpitch, srow0, spitch, ww, wh, 0, 100 - t);
    return 1;
}

// Places the source rectangle (sx, sy, sw, sh) at (dx, dy). The two sides are treated differently:
// a rectangle that leaves the source is refused as a whole, whereas one that leaves the
// destination is clipped. All four bytes are copied, alpha included, and the buffers must not
// overlap. The result is 1 also when nothing is copied.
int CopyRectRGB32(int dst_width, int dst_height, void *dst, int dx, int dy, int src_width, int src_height,
                  const void *src, int sx, int sy, int sw, int sh) {
    if (dst_width < 1 || dst_height < 1 || src_width < 1 || src_height < 1 || !dst || !src) return 1;
    const int64_t dx64 = dx, dy64 = dy, sw64 = sw, sh64 = sh;
    if (dx >= dst_width || dy >= dst_height || dx64 + src_width < 0 || dy64 + src_height < 0) return 1;
    if (sx < 0 || sy < 0 || sw <= 0 || sh <= 0 || int64_t{sx} + sw64 > src_width || int64_t{sy} + sh64 > src_height)
        return 1;
    if (dx64 + sw64 <= 0 || dy64 + sh64 <= 0) return 1;
    // Past the right edge the width runs from the visible start to the edge, which also covers a
    // rectangle sticking out on both sides: dx = -5, sw = 200 on a destination of 100 gives 100.
    // Otherwise only a left cut remains: dx = -5, sw = 20 gives 15.
    const int64_t cw = dx64 + sw64 > dst_width ? dst_width - std::max<int64_t>(dx64, 0) : (dx >= 0 ? sw64 : dx64 + sw64);
    const int64_t ch = dy64 + sh64 > dst_height ? dst_height - std::max<int64_t>(dy64, 0) : (dy >= 0 ? sh64 : dy64 + sh64);
    if (cw <= 0 || ch <= 0) return 1;
    // Whatever was cut off at the left is skipped in the source as well, so dx = -5 starts reading
    // at sx + 5.
    const size_t src_x = static_cast<size_t>(sx + std::max(-dx64, int64_t{0}));
    const size_t src_y = static_cast<size_t>(sy + std::max(-dy64, int64_t{0}));
    const size_t dst_x = static_cast<size_t>(std::max(dx, 0)), dst_y = static_cast<size_t>(std::max(dy, 0));
    const size_t spitch = static_cast<size_t>(src_width) * 4, dpitch = static_cast<size_t>(dst_width) * 4;
    const auto *s = static_cast<const uint8_t *>(src) + src_y * spitch + src_x * 4;
    auto *d = static_cast<uint8_t *>(dst) + dst_y * dpitch + dst_x * 4;
    for (int64_t r = 0; r < ch; ++r) memcpy(d + r * dpitch, s + r * spitch, static_cast<size_t>(cw) * 4);
    return 1;
}

// Works in place on packed rows and leaves the alpha byte alone.
int GrayRGB32(int width, int height, void *pixels) {
    if (width < 1 || height < 1 || !pixels) return 1;
    auto *p = static_cast<uint8_t *>(pixels);
    const size_t n = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < n; ++i, p += 4) {
        // Weighted sum of green, red and blue, cut to an integer: pure green (0, 255, 0) gives
        // 149.685 and so 149.
        const auto v = static_cast<uint8_t>(0.587 * p[1] + 0.299 * p[2] + 0.114 * p[0]);
        p[0] = p[1] = p[2] = v;
    }
    return 1;
}

namespace {
// Division table of the blur: entry i = i / 21, enough for 21 values of 0..255.
struct BlurTable {
    // 5376 is 256 x 21. The largest possible sum, 21 x 255 = 5355, is therefore a valid index and
    // gives 255.
    uint8_t v[5376] = {};
    constexpr BlurTable() {
        for (int i = 0; i < 5376; ++i) v[i] = static_cast<uint8_t>(std::min(i / 21, 255));
    }
};
constexpr BlurTable kBlurTable;
}  // namespace

// Blurs along rows only: each byte, alpha included, becomes the average of the 21 pixels from x -
// 10 to x + 10. A running sum makes the cost independent of the window size. Rows are packed, and
// `dst` must be a separate buffer, since source pixels up to ten columns back are read again after
// their destination has been written.
void BlurRGB32(const void *src, void *dst, int width, int height) {
    if (!src || !dst || width < 1 || height < 1) return;
    const auto *s0 = static_cast<const uint8_t *>(src);
    auto *d0 = static_cast<uint8_t *>(dst);
    const int last = width - 1;
    for (int y = 0; y < height; ++y) {
        const uint8_t *s = s0 + static_cast<size_t>(y) * width * 4;
        uint8_t *d = d0 + static_cast<size_t>(y) * width * 4;
        int sum[4] = {0, 0, 0, 0};
        // Sum for x = 0. Positions outside the row repeat the edge pixel, so the first pixel
        // counts eleven times in a row of more than ten pixels, and all 21 times in a row of one.
        for (int k = -10; k <= 10; ++k) {
            const uint8_t *p = s + std::clamp(k, 0, last) * 4;
            for (int c = 0; c < 4; ++c) sum[c] += p[c];
        }
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 4; ++c) d[x * 4 + c] = kBlurTable.v[sum[c]];
            // Slides the window from x to x + 1: pixel x + 11 enters and x - 10 leaves, with the
            // same edge clamping as the first sum. If the two differed, the sum would drift along
            // the row and could leave the table.
            const uint8_t *add = s + std::min(x + 11, last) * 4;
            const uint8_t *drop = s + std::max(x - 10, 0) * 4;
            for (int c = 0; c < 4; ++c) sum[c] += add[c] - drop[c];
        }
    }
}

// Scales a whole picture to the output size. A stride of 0 means packed rows; a negative one, or
// one shorter than a row, is an argument error. Returns 1 on success, also for the same-size case,
// which is a plain copy.
int StretchRGB32(int in_width, int in_height, const void *in, int in_stride, int out_width, int out_height, void *out,
                 int out_stride) {
    KW_LOG(AV_LOG_DEBUG, "StretchRGB32 iInWidth:%d iInHeight:%d lpInBuffer:0x%p \r\n", in_width, in_height, in);
    KW_LOG(AV_LOG_DEBUG, "StretchRGB32 iOutWidth:%d iOutHeight:%d lpOutBuffer:0x%p \r\n", out_width, out_height, out);
    if (!in || !out || in_width < 1 || in_height < 1 || out_width < 1 || out_height < 1 || in_stride < 0 ||
        out_stride < 0 || int64_t{in_width} * 4 > INT_MAX || int64_t{out_width} * 4 > INT_MAX)
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // These products fit an int because the check above has already refused wider pictures.
    const int in_row = in_width * 4, out_row = out_width * 4;
    if (in_stride == 0) in_stride = in_row;
    if (out_stride == 0) out_stride = out_row;
    if (in_stride < in_row || out_stride < out_row) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const auto *s = static_cast<const uint8_t *>(in);
    auto *d = static_cast<uint8_t *>(out);
    if (in_width == out_width && in_height == out_height) {
        KW_LOG(AV_LOG_DEBUG, "StretchRGB32 same size\r\n");
        if (in_stride == in_row && out_stride == out_row) {
            memcpy(d, s, static_cast<size_t>(in_row) * in_height);
        } else {
            // With padding on either side the copy goes row by row, so the bytes between the
            // output rows are not written.
            for (int y = 0; y < in_height; ++y)
                memcpy(d + static_cast<size_t>(y) * out_stride, s + static_cast<size_t>(y) * in_stride,
                       static_cast<size_t>(in_row));
        }
        return 1;
    }
    RunRowBands(out_height, 1, int64_t{out_width} * out_height, [&](int first, int count) {
        // Each band passes the full picture geometry and the start of the output, and limits only
        // the rows written. Scaling every band as a picture of its own would shift the sampling
        // positions and show seams.
        libyuv::ARGBScaleClip(s, in_stride, in_width, in_height, d, out_stride, out_width, out_height, 0, first,
                              out_width, count, libyuv::kFilterBox);
    });
    return 1;
}

namespace {
// A float coordinate or size as an int (trunc); false when it has no int value.
bool ToInt(double v, int *out) {
    // The range is tested before the cast because converting a double that does not fit an int is
    // undefined. The lower limit allows for truncation: -2147483648.5 still becomes -2147483648.
    // On false, `out` is not written.
    if (!std::isfinite(v) || v >= 2147483648.0 || v <= -2147483649.0) return false;
    *out = static_cast<int>(v);
    return true;
}

// The answer of StretchAndOverlayRGB32Ex when its buffers cannot be had.
constexpr int kStretchNoMemory = 0;

// With a host scaler: the source is scaled into a zero-filled buffer, the destination
// copied out into a second one, the rectangle placed there and the copy written back,
// each copy through the hook. A step's result of 0 or less ends it.
int StretchThroughHook(StretchRGB32Callback stretch, int dst_width, int dst_height, void *dst, int src_width,
                       int src_height, const void *src, int scaled_w, int scaled_h, int px, int py, int rx, int ry,
                       int rw, int rh) {
    // The caller has already limited both sizes to INT_MAX bytes, so these products do not
    // overflow.
    auto *scaled = static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(scaled_w) * scaled_h * 4));
    auto *canvas = static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(dst_width) * dst_height * 4));
    int ret = kStretchNoMemory;
    if (scaled && canvas) {
        // Called with equal sizes, the hook serves as a copy. The destination is written by the
        // last step only, so a failure in an earlier one leaves it as it was, and that step's
        // result is returned.
        ret = stretch(src_width, src_height, src, scaled_w, scaled_h, scaled);
        if (ret > 0) ret = stretch(dst_width, dst_height, dst, dst_width, dst_height, canvas);
        if (ret > 0) ret = CopyRectRGB32(dst_width, dst_height, canvas, px, py, scaled_w, scaled_h, scaled, rx, ry, rw, rh);
        if (ret > 0) ret = stretch(dst_width, dst_height, canvas, dst_width, dst_height, dst);
        if (ret > 0) ret = 1;
    }
    av_free(scaled);
    av_free(canvas);
    return ret;
}

// A scaling buffer of at least `bytes`, kept by the calling thread for its next call
// (every exported frame takes this path); null when memory runs out.
uint8_t *ScaleBuffer(size_t bytes) {
    struct Buffer {
        uint8_t *data = nullptr;
        size_t size = 0;
        ~Buffer() { av_free(data); }
    };
    // One buffer per thread, so concurrent calls do not share it; the destructor frees it when the
    // thread ends. The pointer handed out stays owned here and is valid until the same thread asks
    // for a larger size.
    thread_local Buffer buffer;
    // The buffer grows but never shrinks. Freeing first, instead of reallocating, avoids copying
    // old pixels that the next scaling overwrites anyway.
    if (buffer.size < bytes) {
        av_free(buffer.data);
        buffer.data = static_cast<uint8_t *>(av_malloc(bytes));
        // After a failed allocation the size must go back to 0, or a later call would take the
        // null buffer for a large enough one.
        buffer.size = buffer.data ? bytes : 0;
    }
    return buffer.data;
}

}  // namespace

// Draws the source rectangle (sx, sy, sw, sh) into the area (x, y, width, height), without
// blending. Equal sizes are a direct copy; otherwise the whole source is scaled by width / sw and
// height / sh, and the matching part of it is copied. Returns 1 on success and when there is
// nothing to draw, 0 when memory runs out or a buffer would pass INT_MAX bytes, and otherwise the
// result of the failing step.
int StretchAndOverlayRGB32Ex(int dst_width, int dst_height, void *dst, float x, float y, float width, float height,
                             int src_width, int src_height, const void *src, float sx, float sy, float sw, float sh) {
    KW_LOG(AV_LOG_DEBUG,
           "StretchAndOverlayRGB32Ex dest w:%d h:%d cx:%.1f cy:%.1f w_overlay:%.1f h_overlay:%.1f \n", dst_width,
           dst_height, x, y, width, height);
    KW_LOG(AV_LOG_DEBUG,
           "StretchAndOverlayRGB32Ex src  w:%d h:%d cx:%.1f cy:%.1f w_overlay:%.1f h_overlay:%.1f \n", src_width,
           src_height, sx, sy, sw, sh);
    // Written as a negated comparison so that NaN sizes also return here.
    if (!(width > 0.1f) || !(height > 0.1f)) return 1;
    // This hook takes over the whole job, and its result is returned unchanged. It runs before the
    // pointer and size checks below, so it can receive null buffers or empty pictures.
    if (OverlayRGB32ExCallback hook = kw::g_hooks.overlay_ex.load())
        return hook(dst_width, dst_height, dst, x, y, width, height, src_width, src_height, src, sx, sy, sw, sh, 0, 0);
    // Nothing to take from or draw into (and no scale factor without a source size).
    if (!dst || !src || dst_width < 1 || dst_height < 1 || src_width < 1 || src_height < 1 || !(sw > 0) || !(sh > 0))
        return 1;

    // Without scaling, coordinates are rounded by adding 0.5, whereas the scaled path below
    // truncates: x = 10.6 lands on column 11 here and on column 10 there.
    if (width == sw && height == sh) {
        int ix, iy, isx, isy, isw, ish;
        if (!ToInt(static_cast<double>(x) + 0.5, &ix) || !ToInt(static_cast<double>(y) + 0.5, &iy) ||
            !ToInt(static_cast<double>(sx) + 0.5, &isx) || !ToInt(static_cast<double>(sy) + 0.5, &isy) ||
            !ToInt(static_cast<double>(sw) + 0.5, &isw) || !ToInt(static_cast<double>(sh) + 0.5, &ish))
            return 1;
        return CopyRectRGB32(dst_width, dst_height, dst, ix, iy, src_width, src_height, src, isx, isy, isw, ish);
    }

    // Example: a 400 x 300 source with rectangle (100, 50, 200, 100) drawn at 100 x 50 has both
    // factors 0.5. The scaled source is 200 x 150, and the rectangle within it is (50, 25, 100,
    // 50).
    const float fx = width / sw, fy = height / sh;
    int scaled_w, scaled_h, rx, ry, rw, rh, px, py;
    if (!ToInt(static_cast<float>(src_width) * fx, &scaled_w) || !ToInt(static_cast<float>(src_height) * fy, &scaled_h) ||
        !ToInt(fx * sx, &rx) || !ToInt(fy * sy, &ry) || !ToInt(fx * sw, &rw) || !ToInt(fy * sh, &rh) ||
        !ToInt(x, &px) || !ToInt(y, &py))
        return 1;
    if (scaled_w < 1 || scaled_h < 1) return 1;  // scaled to nothing
    const int64_t scaled_bytes = int64_t{scaled_w} * scaled_h * 4;
    const int64_t dst_bytes = int64_t{dst_width} * dst_height * 4;
    // Keeps byte counts within int before anything is allocated; too large a picture is answered
    // like a lack of memory.
    if (scaled_bytes > INT_MAX || dst_bytes > INT_MAX) return kStretchNoMemory;
    if (StretchRGB32Callback stretch = kw::g_hooks.stretch.load())
        return StretchThroughHook(stretch, dst_width, dst_height, dst, src_width, src_height, src, scaled_w, scaled_h,
                                  px, py, rx, ry, rw, rh);
    // Without a hook the destination is drawn into directly (the round trip through a
    // copy of it changes nothing).
    auto *d = static_cast<uint8_t *>(dst);
    // StretchRGB32 cannot clip, so this shortcut is open only when the rectangle is the entire
    // scaled picture and fits inside the destination. It saves the intermediate buffer and a copy.
    if (rx == 0 && ry == 0 && rw == scaled_w && rh == scaled_h && px >= 0 && py >= 0 &&
        int64_t{px} + scaled_w <= dst_width && int64_t{py} + scaled_h <= dst_height) {
        // The whole scaled source lands inside: scale it straight into place.
        return StretchRGB32(src_width, src_height, src, 0, scaled_w, scaled_h,
                            d + (static_cast<size_t>(py) * dst_width + px) * 4, dst_width * 4);
    }
    uint8_t *scaled = ScaleBuffer(static_cast<size_t>(scaled_bytes));
    if (!scaled) return kStretchNoMemory;
    // Output stride 0 gives packed rows, which is the layout CopyRectRGB32 expects below.
    const int ret = StretchRGB32(src_width, src_height, src, 0, scaled_w, scaled_h, scaled, 0);
    if (ret <= 0) return ret;
    return CopyRectRGB32(dst_width, dst_height, dst, px, py, scaled_w, scaled_h, scaled, rx, ry, rw, rh);
}

// ---------------------------------------------------------------- premultiply

namespace {

// True when some pixel is translucent and has a colour above its alpha, which a
// premultiplied picture never has.
bool NeedsPremultiply(const uint8_t *p, int width, int height, int stride) {
    // Returning false leaves the picture untouched. This keeps a second call from darkening it
    // again: after the first one no colour is above its alpha.
    for (int y = 0; y < height; ++y) {
        const uint8_t *r = p + static_cast<size_t>(y) * stride;
        int x = 0;
#if defined(__SSE2__)
        // A colour byte above the pixel's alpha leaves a non-zero saturated difference
        // (an opaque pixel never does).
        __m128i acc = _mm_setzero_si128();
        for (; x + 4 <= width; x += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r + x * 4));
            __m128i a = _mm_srli_epi32(v, 24);
            // Spreads alpha over all four bytes: 0x80 becomes 0x8080 and then 0x80808080. The
            // pixel's own alpha byte then subtracts to 0 and never counts.
            a = _mm_or_si128(a, _mm_slli_epi32(a, 8));
            a = _mm_or_si128(a, _mm_slli_epi32(a, 16));
            acc = _mm_or_si128(acc, _mm_subs_epu8(v, a));
        }
        // Differences are collected over the row and tested once at its end, which keeps branches
        // out of the inner loop. A mask of 0xFFFF means that all sixteen bytes stayed zero.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(acc, _mm_setzero_si128())) != 0xFFFF) return true;
#endif
        for (const uint8_t *q = r + x * 4; x < width; ++x, q += 4) {
            const uint8_t a = q[3];
            if (a != 255 && (q[0] > a || q[1] > a || q[2] > a)) return true;
        }
    }
    return false;
}

// v * a / 255, truncated, for v and a of 0..255.
inline uint8_t MulDiv255(unsigned v, unsigned a) {
    // Exact without a division: 200 x 128 = 25600 gives (25600 + 1 + 100) >> 8 = 100, and the
    // maximum 65025 gives 65280 >> 8 = 255.
    const unsigned x = v * a;
    return static_cast<uint8_t>((x + 1 + (x >> 8)) >> 8);
}

#if defined(__SSE2__)
// Two pixels widened to 16 bits: each colour times its alpha, divided by 255 exactly.
inline __m128i PremultiplyTwo(__m128i px16) {
    __m128i a = _mm_shufflelo_epi16(px16, _MM_SHUFFLE(3, 3, 3, 3));
    a = _mm_shufflehi_epi16(a, _MM_SHUFFLE(3, 3, 3, 3));
    const __m128i x = _mm_mullo_epi16(px16, a);  // at most 65025
    // The same formula as MulDiv255. The sum peaks at 65280, so it fits an unsigned 16-bit lane
    // and the logical shift reads it correctly.
    const __m128i q = _mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8));
    return _mm_srli_epi16(q, 8);
}
#endif

// Premultiplies `count` rows from `first` on, in place. It does not check whether the picture is
// premultiplied already, so running it twice over a row darkens that row twice.
void PremultiplyRows(uint8_t *pixels, int width, int stride, int first, int count) {
    for (int y = first; y < first + count; ++y) {
        uint8_t *r = pixels + static_cast<size_t>(y) * stride;
        int x = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        const __m128i alpha_mask = _mm_set1_epi32(static_cast<int>(0xFF000000u));
        for (; x + 4 <= width; x += 4) {
            auto *p = reinterpret_cast<__m128i *>(r + x * 4);
            const __m128i v = _mm_loadu_si128(p);
            const __m128i lo = PremultiplyTwo(_mm_unpacklo_epi8(v, zero));
            const __m128i hi = PremultiplyTwo(_mm_unpackhi_epi8(v, zero));
            const __m128i colours = _mm_andnot_si128(alpha_mask, _mm_packus_epi16(lo, hi));
            // The alpha lane was multiplied by itself above, so the original alpha is put back
            // from v.
            _mm_storeu_si128(p, _mm_or_si128(colours, _mm_and_si128(v, alpha_mask)));
        }
#endif
        for (uint8_t *q = r + x * 4; x < width; ++x, q += 4) {
            const unsigned a = q[3];
            q[0] = MulDiv255(q[0], a);
            q[1] = MulDiv255(q[1], a);
            q[2] = MulDiv255(q[2], a);
        }
    }
}

}  // namespace

namespace {
// Null stands for pthread_create, which PremultipliedBGRA then uses.
std::atomic<PremultiplyThreadStart> g_premultiply_thread_start{nullptr};
}  // namespace

void SetPremultiplyThreadStartForTest(PremultiplyThreadStart start) { g_premultiply_thread_start.store(start); }

// Thread entry for one block; PremultipliedBGRA also calls it directly for a block whose thread
// did not start. It works out its own rows from index and count.
void *ThreadPremultipliedBGRA(void *arg) {
    const auto *b = static_cast<const PremultiplyBlock *>(arg);
    if (!b || b->count < 1 || !b->pixels) return nullptr;
    const int band = b->height / b->count;
    const int first = b->index * band;
    int rows = band;
    // The last block takes the rows left over by the division: 1083 rows in 8 blocks give 135 each
    // and 138 for the last.
    if (b->index == b->count - 1) rows += b->height - band * b->count;
    PremultiplyRows(b->pixels, b->width, b->stride, first, rows);
    return nullptr;
}

// Multiplies the colours by their alpha in place, unless the scan finds that no pixel needs it.
// Returns when all rows are done, whether by workers or by the caller.
void PremultipliedBGRA(int width, int height, int stride, void *pixels) {
    if (width < 1 || height < 1 || stride < 1 || !pixels) return;
    if (int64_t{width} * 4 > stride) return;  // rows would overlap
    auto *p = static_cast<uint8_t *>(pixels);
    if (!NeedsPremultiply(p, width, height, stride)) return;
    // A small picture costs less than starting one thread: it is done here.
    if (int64_t{width} * height < kPremultiplyOnCallerPixels) {
        PremultiplyRows(p, width, stride, 0, height);
        return;
    }
    const int n = GetProcessorCount();
    // The workers read their blocks from this stack frame, so the function must not return before
    // the joins below. Eight entries suffice because GetProcessorCount never gives more; raising
    // that limit means enlarging these arrays and those in RunRowBands.
    PremultiplyBlock blocks[8];
    pthread_t threads[8];
    bool started[8] = {};
    PremultiplyThreadStart start = g_premultiply_thread_start.load();
    if (!start) start = pthread_create;
    for (int i = 0; i < n; ++i) {
        blocks[i] = PremultiplyBlock{i, n, width, height, stride, p};
        started[i] = start(&threads[i], nullptr, ThreadPremultipliedBGRA, &blocks[i]) == 0;
        if (!started[i]) {
            KW_LOGF(AV_LOG_WARNING, "worker %d could not start; its rows are done here\n", i);
            ThreadPremultipliedBGRA(&blocks[i]);
        }
    }
    // Only threads that started are joined, since the other handles were never set.
    for (int i = 0; i < n; ++i)
        if (started[i]) pthread_join(threads[i], nullptr);
}

// ---------------------------------------------------------------- system

int GetProcessorCount() {
    // sysconf gives -1 when it cannot tell, which ends up as 1 below.
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 8) return 8;
    if (n < 1) return 1;
    return static_cast<int>(n);
}

namespace {
struct RowBand {
    RowBandFn fn;
    void *arg;
    int first, count;
};
// Adapts the pthread signature to a band function; the band record stays owned by RunRowBands.
void *ThreadRowBand(void *arg) {
    const auto *b = static_cast<const RowBand *>(arg);
    b->fn(b->arg, b->first, b->count);
    return nullptr;
}
}  // namespace

// Calls `fn` on consecutive row ranges that together cover 0 to rows - 1, and returns once all are
// finished. `fn` must therefore accept concurrent calls on different ranges. Every range starts at
// a multiple of `align`.
void RunRowBands(int rows, int align, int64_t pixels, RowBandFn fn, void *arg) {
    if (rows < 1) return;
    if (align < 1) align = 1;
    const int64_t units = (rows + align - 1) / align;
    // One band per kRowBandPixels pixels, but no more than there are aligned units or processors,
    // and at least one. Capping by units means that no band is empty.
    const int n = static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(pixels / kRowBandPixels, units), 1,
                                                       GetProcessorCount()));
    if (n == 1) {
        fn(arg, 0, rows);
        return;
    }
    RowBand bands[8];
    pthread_t threads[8];
    bool started[8] = {};
    const int64_t per = units / n, extra = units % n;
    int first = 0;
    for (int i = 0; i < n; ++i) {
        // The first `extra` bands take one unit more, and the min trims the final unit to the real
        // row count. 10 rows with align 4 in 2 bands are 3 units: the first band gets 8 rows and
        // the second 2.
        const int count = static_cast<int>(std::min<int64_t>((per + (i < extra ? 1 : 0)) * align, rows - first));
        bands[i] = RowBand{fn, arg, first, count};
        first += count;
    }
    // The last band gets no thread: the caller does it in the next loop, together with any band
    // whose thread could not be created. Starting the threads first lets them run while the caller
    // works.
    for (int i = 0; i + 1 < n; ++i) started[i] = pthread_create(&threads[i], nullptr, ThreadRowBand, &bands[i]) == 0;
    for (int i = 0; i < n; ++i)
        if (!started[i]) ThreadRowBand(&bands[i]);
    for (int i = 0; i + 1 < n; ++i)
        if (started[i]) pthread_join(threads[i], nullptr);
}

// Gives 1 for anything that exists at the path, directories included, and 0 for a null or empty
// path. Existence does not mean that the file can be read.
int IsFileExist(const char *path) {
    if (!path || !*path) return 0;
    return access(path, F_OK) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------- exports

KW_API int apiPremultipliedBGRA(int width, int height, int stride, void *pixels) {
    // The function called here reports nothing, so the export answers 1 even when the arguments
    // were refused.
    PremultipliedBGRA(width, height, stride, pixels);
    return 1;
}

KW_API int apiStretchRGB32(int in_width, int in_height, const void *in_pixels, int in_stride, int out_width,
                           int out_height, void *out_pixels, int out_stride) {
    return StretchRGB32(in_width, in_height, in_pixels, in_stride, out_width, out_height, out_pixels, out_stride);
}

KW_API int apiIsFileExist(const char *path) { return IsFileExist(path); }
