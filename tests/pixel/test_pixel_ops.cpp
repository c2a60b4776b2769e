// Pixel operations: rotations, overlay, rectangle copy, gray, blur, stretch,
// premultiply, processor count and the file test.
#include "media/pixel_ops.h"

#include "common/common.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <libyuv.h>
#include <utility>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

struct Px {
    uint8_t b, g, r, a;
    bool operator==(const Px &o) const { return b == o.b && g == o.g && r == o.r && a == o.a; }
};
static_assert(sizeof(Px) == 4);

std::ostream &operator<<(std::ostream &os, const Px &p) {
    return os << "(" << int(p.b) << "," << int(p.g) << "," << int(p.r) << "," << int(p.a) << ")";
}

// Source coordinates of destination pixel (x, y) for a source of w x h.
void SourceOf(int angle, int w, int h, int x, int y, int *sx, int *sy) {
    if (angle == 90 || angle == -270) {
        *sx = y;
        *sy = h - 1 - x;
    } else if (angle == 270 || angle == -90) {
        *sx = w - 1 - y;
        *sy = x;
    } else {
        *sx = w - 1 - x;
        *sy = h - 1 - y;
    }
}

bool Quarter(int angle) { return angle == 90 || angle == -270 || angle == 270 || angle == -90; }

// ---------------------------------------------------------------- rotations

TEST(Rotate, RGB32EveryAngleAndSize) {
    const int angles[] = {90, -270, 270, -90, 180, -180, 45, 0, 360};
    const std::array<std::pair<int, int>, 5> sizes = {{{3, 2}, {1, 5}, {13, 7}, {8, 4}, {67, 41}}};
    for (auto [w, h] : sizes) {
        std::vector<uint32_t> src(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) src[y * w + x] = 0xFF000000u | (uint32_t(y) << 8) | uint32_t(x);
        for (int angle : angles) {
            SCOPED_TRACE(testing::Message() << w << "x" << h << " angle " << angle);
            std::vector<uint32_t> dst(src.size(), 0xDEADBEEFu);
            EXPECT_EQ(RotateRGB32(w, h, src.data(), dst.data(), angle), 1);
            const bool turns = Quarter(angle) || angle == 180 || angle == -180;
            if (!turns) {
                for (uint32_t v : dst) ASSERT_EQ(v, 0xDEADBEEFu);
                continue;
            }
            const int dw = Quarter(angle) ? h : w, dh = Quarter(angle) ? w : h;
            for (int y = 0; y < dh; ++y)
                for (int x = 0; x < dw; ++x) {
                    int sx, sy;
                    SourceOf(angle == -180 ? 180 : angle, w, h, x, y, &sx, &sy);
                    ASSERT_EQ(dst[y * dw + x], src[sy * w + sx]) << "at " << x << "," << y;
                }
        }
    }
    // The 3x2 picture turned by 90: the top-right pixel of the 2x3 result is the source's top-left.
    std::vector<uint32_t> src = {1, 2, 3, 4, 5, 6}, dst(6);
    RotateRGB32(3, 2, src.data(), dst.data(), 90);
    EXPECT_EQ(dst[1], 1u);
    EXPECT_EQ(dst, (std::vector<uint32_t>{4, 1, 5, 2, 6, 3}));
}

struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

FramePtr PaddedFrame(AVPixelFormat fmt, int w, int h) {
    FramePtr f(av_frame_alloc());
    f->format = fmt;
    f->width = w;
    f->height = h;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 64), 0);
    return f;
}

constexpr int kYuvW = 10, kYuvH = 6;  // chroma 5 x 3

TEST(Rotate, YUV420PFromPaddedFrame) {
    FramePtr src = PaddedFrame(AV_PIX_FMT_YUV420P, kYuvW, kYuvH);
    // A padded frame: the chroma line size is not half the luma's.
    ASSERT_NE(src->linesize[1], src->linesize[0] / 2);
    for (int y = 0; y < kYuvH; ++y)
        for (int x = 0; x < kYuvW; ++x) src->data[0][y * src->linesize[0] + x] = uint8_t(x + 16 * y);
    for (int y = 0; y < kYuvH / 2; ++y)
        for (int x = 0; x < kYuvW / 2; ++x) {
            src->data[1][y * src->linesize[1] + x] = uint8_t(100 + x + 8 * y);
            src->data[2][y * src->linesize[2] + x] = uint8_t(200 + x + 8 * y);
        }
    for (int angle : {90, -270, 270, -90, 180, -180, 45}) {
        SCOPED_TRACE(testing::Message() << "angle " << angle);
        const bool turns = Quarter(angle) || angle == 180;
        const int dw = Quarter(angle) ? kYuvH : kYuvW, dh = Quarter(angle) ? kYuvW : kYuvH;
        std::vector<uint8_t> buf(kYuvW * kYuvH * 3 / 2, 0xEE);
        FramePtr dst(av_frame_alloc());
        dst->data[0] = buf.data();
        dst->data[1] = buf.data() + dw * dh;
        dst->data[2] = dst->data[1] + (dw / 2) * (dh / 2);
        EXPECT_EQ(RotateYUV420P(kYuvW, kYuvH, src.get(), dst.get(), angle), 1);
        if (!turns) {
            for (uint8_t v : buf) ASSERT_EQ(v, 0xEE);
            continue;
        }
        for (int y = 0; y < dh; ++y)
            for (int x = 0; x < dw; ++x) {
                int sx, sy;
                SourceOf(angle, kYuvW, kYuvH, x, y, &sx, &sy);
                ASSERT_EQ(dst->data[0][y * dw + x], src->data[0][sy * src->linesize[0] + sx]) << x << "," << y;
            }
        for (int p = 1; p <= 2; ++p)
            for (int y = 0; y < dh / 2; ++y)
                for (int x = 0; x < dw / 2; ++x) {
                    int sx, sy;
                    SourceOf(angle, kYuvW / 2, kYuvH / 2, x, y, &sx, &sy);
                    ASSERT_EQ(dst->data[p][y * (dw / 2) + x], src->data[p][sy * src->linesize[p] + sx])
                        << "plane " << p << " at " << x << "," << y;
                }
        if (angle == 180) {
            EXPECT_EQ(buf[0], src->data[0][(kYuvH - 1) * src->linesize[0] + kYuvW - 1]);
        }
    }
}

TEST(Rotate, NV12FromPaddedFrame) {
    FramePtr src = PaddedFrame(AV_PIX_FMT_NV12, kYuvW, kYuvH);
    // The chroma plane does not follow the visible luma rows directly.
    ASSERT_NE(src->data[1], src->data[0] + kYuvH * src->linesize[0]);
    for (int y = 0; y < kYuvH; ++y)
        for (int x = 0; x < kYuvW; ++x) src->data[0][y * src->linesize[0] + x] = uint8_t(x + 16 * y);
    for (int y = 0; y < kYuvH / 2; ++y)
        for (int x = 0; x < kYuvW / 2; ++x) {
            src->data[1][y * src->linesize[1] + 2 * x] = uint8_t(100 + x + 8 * y);
            src->data[1][y * src->linesize[1] + 2 * x + 1] = uint8_t(200 + x + 8 * y);
        }
    for (int angle : {90, -270, 270, -90, 180, -180, 45}) {
        SCOPED_TRACE(testing::Message() << "angle " << angle);
        const bool turns = Quarter(angle) || angle == 180;
        const int dw = Quarter(angle) ? kYuvH : kYuvW, dh = Quarter(angle) ? kYuvW : kYuvH;
        std::vector<uint8_t> buf(kYuvW * kYuvH * 3 / 2, 0xEE);
        FramePtr dst(av_frame_alloc());
        dst->data[0] = buf.data();
        EXPECT_EQ(RotateNV12(kYuvW, kYuvH, src.get(), dst.get(), angle), 1);
        if (!turns) {
            for (uint8_t v : buf) ASSERT_EQ(v, 0xEE);
            continue;
        }
        for (int y = 0; y < dh; ++y)
            for (int x = 0; x < dw; ++x) {
                int sx, sy;
                SourceOf(angle, kYuvW, kYuvH, x, y, &sx, &sy);
                ASSERT_EQ(buf[y * dw + x], src->data[0][sy * src->linesize[0] + sx]) << x << "," << y;
            }
        const uint8_t *uv = buf.data() + dw * dh;  // pairs right after the luma, rows of dw bytes
        for (int y = 0; y < dh / 2; ++y)
            for (int x = 0; x < dw / 2; ++x) {
                int sx, sy;
                SourceOf(angle, kYuvW / 2, kYuvH / 2, x, y, &sx, &sy);
                ASSERT_EQ(uv[y * dw + 2 * x], src->data[1][sy * src->linesize[1] + 2 * sx]) << x << "," << y;
                ASSERT_EQ(uv[y * dw + 2 * x + 1], src->data[1][sy * src->linesize[1] + 2 * sx + 1]) << x << "," << y;
            }
    }
}

// ---------------------------------------------------------------- overlay

std::vector<Px> Fill(int w, int h, Px p) { return std::vector<Px>(static_cast<size_t>(w) * h, p); }

TEST(Overlay, ClippingAtNegativeAndFarPositions) {
    struct Case {
        int x, y;
        int dst_x0, dst_x1, dst_y0, dst_y1;  // window drawn in the destination (exclusive ends)
        int src_x0, src_y0;                  // its origin in the source
    };
    // destination 10 x 6, source 20 x 4 whose pixel (x, y) holds x in blue and y in green
    const Case cases[] = {
        {-5, 0, 0, 10, 0, 4, 5, 0},   // draws destination columns 0..9 from source columns 5..14
        {3, 4, 3, 10, 4, 6, 0, 0},    // clipped right and bottom
        {-19, -3, 0, 1, 0, 1, 19, 3}, // one pixel left
        {-20, 0, 0, 0, 0, 0, 0, 0},   // source width + x = 0: nothing
        {10, 0, 0, 0, 0, 0, 0, 0},    // x at the destination width
        {0, 6, 0, 0, 0, 0, 0, 0},     // y at the destination height
        {0, -4, 0, 0, 0, 0, 0, 0},    // source height + y = 0
        {-100000, 2, 0, 0, 0, 0, 0, 0},
    };
    std::vector<Px> src(20 * 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 20; ++x) src[y * 20 + x] = {uint8_t(x), uint8_t(y), 7, 255};
    for (const Case &c : cases) {
        for (int alpha : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "at " << c.x << "," << c.y << " use_alpha " << alpha);
            std::vector<Px> dst = Fill(10, 6, {200, 200, 200, 9});
            EXPECT_EQ(OverlayRGB32(10, 6, dst.data(), 20, 4, src.data(), c.x, c.y, alpha, 0), 1);
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 10; ++x) {
                    const bool in = x >= c.dst_x0 && x < c.dst_x1 && y >= c.dst_y0 && y < c.dst_y1;
                    // Per-pixel alpha 255 gives old + floor(255 * (s - old) / 256) per channel.
                    Px want = {200, 200, 200, 9};
                    if (in) {
                        const Px s = src[(c.src_y0 + y - c.dst_y0) * 20 + c.src_x0 + x - c.dst_x0];
                        if (alpha == 0) {
                            want = s;
                        } else {
                            auto mix = [](int o, int v) { return uint8_t(o + ((255 * (v - o)) >> 8)); };
                            want = {mix(200, s.b), mix(200, s.g), mix(200, s.r), 9};
                        }
                    }
                    ASSERT_EQ(dst[y * 10 + x], want) << "at " << x << "," << y;
                }
        }
    }
}

TEST(Overlay, UniformAndPerPixelWeights) {
    struct Case {
        int use_alpha, transparency;
        Px old, src, want;
    };
    const Case cases[] = {
        // without per-pixel alpha: transparency 0 copies all four bytes
        {0, 0, {201, 0, 50, 9}, {0, 201, 50, 77}, {0, 201, 50, 77}},
        // transparency 50: weight 127, floor((256 old + 127 (s - old)) / 256), alpha kept
        {0, 50, {201, 0, 50, 9}, {0, 201, 50, 77}, {101, 99, 50, 9}},
        // transparency 100: weight 0
        {0, 100, {201, 0, 50, 9}, {0, 201, 50, 77}, {201, 0, 50, 9}},
        // per-pixel alpha 100: old + floor(100 (s - old) / 256); the floor goes below for negative steps
        {1, 0, {201, 0, 50, 9}, {0, 201, 50, 100}, {122, 78, 50, 9}},
        // per-pixel alpha with transparency 50: weight trunc(50 x 100 / 100) = 50
        {1, 50, {201, 0, 50, 9}, {0, 201, 50, 100}, {161, 39, 50, 9}},
        // source alpha 0 leaves the destination
        {1, 0, {201, 0, 50, 9}, {0, 201, 50, 0}, {201, 0, 50, 9}},
        // transparency 100 with per-pixel alpha: weight 0
        {2, 100, {201, 0, 50, 9}, {0, 201, 50, 255}, {201, 0, 50, 9}},
        // out-of-range transparency is held to 0..100 (no wrap of the colours)
        {0, 150, {201, 0, 50, 9}, {0, 201, 50, 77}, {201, 0, 50, 9}},
        {0, -50, {201, 0, 50, 9}, {0, 201, 50, 77}, {0, 201, 50, 77}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "use_alpha " << c.use_alpha << " transparency " << c.transparency);
        // same-size pictures at (0, 0), 5 x 3 so that the whole picture goes through the loop
        std::vector<Px> dst = Fill(5, 3, c.old), src = Fill(5, 3, c.src);
        EXPECT_EQ(OverlayRGB32(5, 3, dst.data(), 5, 3, src.data(), 0, 0, c.use_alpha, c.transparency), 1);
        for (const Px &p : dst) ASSERT_EQ(p, c.want);
    }
}

// The overlay's formula pixel by pixel, as a reference for the four-pixel steps.
void ReferenceOverlay(int dw, uint8_t *dst, int sw, int sh, const uint8_t *src, int x, int y, int ww, int wh,
                      int use_alpha, int t) {
    for (int r = 0; r < wh; ++r)
        for (int i = 0; i < ww; ++i) {
            uint8_t *d = dst + ((size_t(y) + r) * dw + x + i) * 4;
            const uint8_t *s = src + (size_t(r) * sw + i) * 4;
            const int w = use_alpha < 1 ? (100 - t) * 255 / 100 : (t < 1 ? s[3] : (100 - t) * s[3] / 100);
            for (int c = 0; c < 3; ++c) d[c] = uint8_t(d[c] + ((w * (s[c] - d[c])) >> 8));
        }
    (void)sh;
}

TEST(Overlay, FourPixelStepsMatchThePixelFormula) {
    // Random pictures, window widths around the step of four, every transparency.
    uint32_t seed = 7;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int sw : {1, 3, 4, 5, 8, 13, 31}) {
        const int sh = 3, dw = 40, dh = 5;
        std::vector<uint8_t> src(size_t(sw) * sh * 4), base(size_t(dw) * dh * 4);
        for (auto &b : src) b = uint8_t(next() >> 24);
        for (auto &b : base) b = uint8_t(next() >> 24);
        for (int i = 3; i < int(src.size()); i += 16) src[i] = 0;  // some transparent pixels
        for (int use_alpha : {0, 1})
            for (int t = 1; t <= 100; ++t) {
                auto got = base, want = base;
                OverlayRGB32(dw, dh, got.data(), sw, sh, src.data(), 2, 1, use_alpha, t);
                ReferenceOverlay(dw, want.data(), sw, sh, src.data(), 2, 1, sw, sh, use_alpha, t);
                ASSERT_EQ(got, want) << "width " << sw << " use_alpha " << use_alpha << " transparency " << t;
            }
        auto got = base, want = base;
        OverlayRGB32(dw, dh, got.data(), sw, sh, src.data(), 2, 1, 1, 0);
        ReferenceOverlay(dw, want.data(), sw, sh, src.data(), 2, 1, sw, sh, 1, 0);
        ASSERT_EQ(got, want) << "width " << sw << " per-pixel alpha";
    }
}

struct OverlayHookCall {
    int calls = 0;
    int args[8] = {};
    const void *dst = nullptr, *src = nullptr;
} g_overlay_hook;

void TestOverlayHook(int dw, int dh, void *dst, int sw, int sh, const void *src, int x, int y, int transparency) {
    ++g_overlay_hook.calls;
    const int a[8] = {dw, dh, sw, sh, x, y, transparency, 0};
    memcpy(g_overlay_hook.args, a, sizeof(a));
    g_overlay_hook.dst = dst;
    g_overlay_hook.src = src;
}

TEST(Overlay, HostHookTakesOverPerPixelAlphaOnly) {
    kw::g_hooks.overlay.store(TestOverlayHook);
    g_overlay_hook = {};
    std::vector<Px> dst = Fill(4, 4, {1, 2, 3, 4}), src = Fill(2, 2, {9, 9, 9, 255});
    OverlayRGB32(4, 4, dst.data(), 2, 2, src.data(), -1, 1, 1, 30);
    EXPECT_EQ(g_overlay_hook.calls, 1);
    EXPECT_EQ(std::vector<int>(g_overlay_hook.args, g_overlay_hook.args + 7),
              (std::vector<int>{4, 4, 2, 2, -1, 1, 30}));
    EXPECT_EQ(g_overlay_hook.dst, dst.data());
    EXPECT_EQ(g_overlay_hook.src, src.data());
    for (const Px &p : dst) EXPECT_EQ(p, (Px{1, 2, 3, 4}));  // the built-in loop did not run
    // Without per-pixel alpha, and with nothing to draw, the hook is not asked.
    OverlayRGB32(4, 4, dst.data(), 2, 2, src.data(), 0, 0, 0, 30);
    OverlayRGB32(4, 4, dst.data(), 2, 2, src.data(), 4, 0, 1, 30);
    EXPECT_EQ(g_overlay_hook.calls, 1);
    kw::g_hooks.overlay.store(nullptr);
}

// ---------------------------------------------------------------- rectangle copy

TEST(CopyRect, EdgeCases) {
    struct Case {
        const char *name;
        int dx, dy, sx, sy, sw, sh;
        int cx0, cy0, cw, ch;  // copied window in the destination
        int srcx0, srcy0;      // its origin in the source
    };
    // destination 8 x 5, source 6 x 4
    const Case cases[] = {
        {"inside", 1, 1, 2, 1, 3, 2, 1, 1, 3, 2, 2, 1},
        {"left clip", -2, 0, 1, 0, 4, 3, 0, 0, 2, 3, 3, 0},
        {"top clip", 0, -1, 0, 1, 2, 3, 0, 0, 2, 2, 0, 2},
        {"right clip", 6, 3, 0, 0, 5, 4, 6, 3, 2, 2, 0, 0},
        {"whole source", 0, 0, 0, 0, 6, 4, 0, 0, 6, 4, 0, 0},
        {"sx + sw one beyond", 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 0, 0},
        {"sy + sh one beyond", 0, 0, 0, 1, 2, 4, 0, 0, 0, 0, 0, 0},
        {"negative sx", 0, 0, -1, 0, 3, 2, 0, 0, 0, 0, 0, 0},
        {"negative sy", 0, 0, 0, -2, 3, 2, 0, 0, 0, 0, 0, 0},
        {"zero width", 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0},
        {"dx at width", 8, 0, 0, 0, 2, 2, 0, 0, 0, 0, 0, 0},
        {"dx + sw = 0", -3, 0, 0, 0, 3, 2, 0, 0, 0, 0, 0, 0},
        {"dy + sh = 0", 0, -2, 0, 0, 3, 2, 0, 0, 0, 0, 0, 0},
    };
    std::vector<Px> src(6 * 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) src[y * 6 + x] = {uint8_t(x), uint8_t(y), 1, 2};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Px> dst = Fill(8, 5, {99, 99, 99, 99});
        EXPECT_EQ(CopyRectRGB32(8, 5, dst.data(), c.dx, c.dy, 6, 4, src.data(), c.sx, c.sy, c.sw, c.sh), 1);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 8; ++x) {
                const bool in = x >= c.cx0 && x < c.cx0 + c.cw && y >= c.cy0 && y < c.cy0 + c.ch;
                const Px want = in ? src[(c.srcy0 + y - c.cy0) * 6 + c.srcx0 + x - c.cx0] : Px{99, 99, 99, 99};
                ASSERT_EQ(dst[y * 8 + x], want) << "at " << x << "," << y;
            }
    }
}

// ---------------------------------------------------------------- gray and blur

TEST(GrayAndBlur, GrayByHand) {
    // Y = trunc(0.587 G + 0.299 R + 0.114 B), alpha kept
    std::vector<Px> p = {{10, 20, 30, 77}, {0, 0, 0, 0}, {0, 255, 0, 1}, {255, 0, 0, 2}, {0, 0, 255, 3}, {100, 100, 100, 4}};
    const uint8_t want[] = {21, 0, 149, 29, 76, 100};
    EXPECT_EQ(GrayRGB32(3, 2, p.data()), 1);
    for (size_t i = 0; i < p.size(); ++i) {
        EXPECT_EQ(p[i], (Px{want[i], want[i], want[i], uint8_t(i == 0 ? 77 : i - 1)})) << i;
    }
}

TEST(GrayAndBlur, BlurWidthOneAndByHand) {
    // Width 1: all 21 taps are the pixel itself.
    std::vector<Px> one = {{1, 2, 3, 4}, {250, 251, 252, 253}}, out1(2);
    BlurRGB32(one.data(), out1.data(), 1, 2);
    EXPECT_EQ(out1, one);

    // 3 pixels: x = 0 sums 11 p0 + p1 + 9 p2, x = 1 10 p0 + p1 + 10 p2, x = 2 9 p0 + p1 + 11 p2.
    std::vector<Px> row = {{0, 255, 0, 21}, {21, 0, 0, 21}, {210, 0, 42, 21}}, out(3);
    BlurRGB32(row.data(), out.data(), 3, 1);
    EXPECT_EQ(out[0], (Px{91, 133, 18, 21}));   // (21 + 1890) / 21, 11 x 255 / 21, 9 x 42 / 21
    EXPECT_EQ(out[1], (Px{101, 121, 20, 21}));  // (21 + 2100) / 21, 10 x 255 / 21, 420 / 21
    EXPECT_EQ(out[2], (Px{111, 109, 22, 21}));  // (21 + 2310) / 21, 9 x 255 / 21, 462 / 21

    // A wider picture against the plain 21-tap mean with the edge repeated.
    const int w = 37, h = 3;
    std::vector<Px> src(w * h), dst(w * h);
    for (int i = 0; i < w * h; ++i) src[i] = {uint8_t(i * 7), uint8_t(i * 13 + 5), uint8_t(255 - i), uint8_t(i * 3)};
    BlurRGB32(src.data(), dst.data(), w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int s[4] = {};
            for (int k = -10; k <= 10; ++k) {
                const Px &p = src[y * w + std::clamp(x + k, 0, w - 1)];
                s[0] += p.b, s[1] += p.g, s[2] += p.r, s[3] += p.a;
            }
            ASSERT_EQ(dst[y * w + x], (Px{uint8_t(s[0] / 21), uint8_t(s[1] / 21), uint8_t(s[2] / 21), uint8_t(s[3] / 21)}))
                << x << "," << y;
        }
}

// ---------------------------------------------------------------- stretch

TEST(Stretch, EqualSizeWithStrides) {
    const int w = 3, h = 4;
    std::vector<Px> src(w * h);
    for (int i = 0; i < w * h; ++i) src[i] = {uint8_t(i), uint8_t(i + 1), uint8_t(i + 2), uint8_t(i + 3)};
    // output stride 2 x width x 4: source row n lands at byte n x 2 x width x 4
    std::vector<Px> out(2 * w * h, Px{0xAA, 0xAA, 0xAA, 0xAA});
    EXPECT_EQ(StretchRGB32(w, h, src.data(), 0, w, h, out.data(), 2 * w * 4), 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 2 * w; ++x)
            ASSERT_EQ(out[y * 2 * w + x], (x < w ? src[y * w + x] : Px{0xAA, 0xAA, 0xAA, 0xAA})) << x << "," << y;
    // padded input stride back to a packed output
    std::vector<Px> back(w * h);
    EXPECT_EQ(apiStretchRGB32(w, h, out.data(), 2 * w * 4, w, h, back.data(), w * 4), 1);
    EXPECT_EQ(back, src);
}

TEST(Stretch, BoxDownscaleAndBadArguments) {
    // 4 x 2 to 2 x 1: each output pixel is the mean of a 2 x 2 block.
    std::vector<Px> src = {{0, 100, 4, 255}, {4, 100, 8, 255}, {10, 0, 0, 0}, {20, 0, 0, 0},
                           {8, 100, 4, 255}, {12, 100, 8, 255}, {30, 0, 0, 0}, {40, 0, 0, 0}};
    std::vector<Px> out(2, Px{1, 1, 1, 1});
    EXPECT_EQ(StretchRGB32(4, 2, src.data(), 0, 2, 1, out.data(), 0), 1);
    EXPECT_EQ(out[0], (Px{6, 100, 6, 255}));
    EXPECT_EQ(out[1], (Px{25, 0, 0, 0}));
    // A padded output stride is kept free of writes past each row.
    std::vector<Px> wide(2 * 3, Px{7, 7, 7, 7});
    EXPECT_EQ(StretchRGB32(4, 2, src.data(), 16, 2, 1, wide.data(), 3 * 4), 1);
    EXPECT_EQ(wide[2], (Px{7, 7, 7, 7}));

    std::vector<Px> dst(4);
    const int bad[][4] = {{0, 2, 2, 2}, {2, 0, 2, 2}, {2, 2, 0, 2}, {2, 2, 2, -1}};
    for (auto &b : bad)
        EXPECT_EQ(SLIDE_ERROR_KIND(StretchRGB32(b[0], b[1], src.data(), 0, b[2], b[3], dst.data(), 0)), 17);
    EXPECT_EQ(SLIDE_ERROR_KIND(StretchRGB32(2, 2, nullptr, 0, 2, 2, dst.data(), 0)), 17);
    EXPECT_EQ(SLIDE_ERROR_KIND(StretchRGB32(2, 2, src.data(), 4, 2, 2, dst.data(), 0)), 17);  // stride below a row
}

// ---------------------------------------------------------------- stretch and overlay

TEST(StretchAndOverlay, NothingDrawnCases) {
    std::vector<Px> dst = Fill(8, 8, {5, 5, 5, 5}), src = Fill(2, 2, {200, 100, 50, 255});
    const auto before = dst;
    // destination rectangle 0.1 wide or high
    EXPECT_EQ(StretchAndOverlayRGB32Ex(8, 8, dst.data(), 0, 0, 0.1f, 4, 2, 2, src.data(), 0, 0, 2, 2), 1);
    EXPECT_EQ(StretchAndOverlayRGB32Ex(8, 8, dst.data(), 0, 0, 4, 0.05f, 2, 2, src.data(), 0, 0, 2, 2), 1);
    // no source size or source rectangle to scale from
    EXPECT_EQ(StretchAndOverlayRGB32Ex(8, 8, dst.data(), 0, 0, 4, 4, 0, 2, src.data(), 0, 0, 2, 2), 1);
    EXPECT_EQ(StretchAndOverlayRGB32Ex(8, 8, dst.data(), 0, 0, 4, 4, 2, -1, src.data(), 0, 0, 2, 2), 1);
    EXPECT_EQ(StretchAndOverlayRGB32Ex(8, 8, dst.data(), 0, 0, 4, 4, 2, 2, src.data(), 0, 0, 0, 2), 1);
    EXPECT_EQ(StretchAndOverlayRGB32Ex(8, 8, dst.data(), 0, 0, 4, 4, 2, 2, src.data(), 0, 0, 2, -3), 1);
    EXPECT_EQ(dst, before);
}

TEST(StretchAndOverlay, CopyAtEqualSizeAndScaledPlacement) {
    // Equal rectangle sizes: a rectangle copy with each value rounded (x 1.6 -> 2, sx 0.5 -> 1).
    std::vector<Px> src(4 * 3);
    for (int i = 0; i < 12; ++i) src[i] = {uint8_t(i), 0, 0, 255};
    std::vector<Px> dst = Fill(6, 6, {9, 9, 9, 9});
    EXPECT_EQ(StretchAndOverlayRGB32Ex(6, 6, dst.data(), 1.6f, 0.4f, 2, 2, 4, 3, src.data(), 0.5f, 1, 2, 2), 1);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
            const bool in = x >= 2 && x < 4 && y >= 0 && y < 2;
            ASSERT_EQ(dst[y * 6 + x], (in ? src[(1 + y) * 4 + 1 + x - 2] : Px{9, 9, 9, 9})) << x << "," << y;
        }
    // Scaled by 2: source rectangle (1, 0, 2, 2) of a 4 x 3 picture drawn at (2, 3) as 4 x 4 in an
    // 8 x 8 destination: the whole source is scaled to 8 x 6 and its part (2, 0, 4, 4) placed.
    std::vector<Px> scaled(8 * 6);
    ASSERT_EQ(StretchRGB32(4, 3, src.data(), 0, 8, 6, scaled.data(), 0), 1);
    dst = Fill(8, 8, {9, 9, 9, 9});
    EXPECT_EQ(StretchAndOverlayRGB32Ex(8, 8, dst.data(), 2.7f, 3.2f, 4, 4, 4, 3, src.data(), 1, 0, 2, 2), 1);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const bool in = x >= 2 && x < 6 && y >= 3 && y < 7;
            ASSERT_EQ(dst[y * 8 + x], (in ? scaled[(y - 3) * 8 + 2 + x - 2] : Px{9, 9, 9, 9})) << x << "," << y;
        }
    // The whole source scaled by 2 into an inner part of the destination, and one
    // reaching past its edge: each the box-scaled picture, clipped, the rest untouched.
    for (float at : {1.0f, 3.0f}) {
        SCOPED_TRACE(testing::Message() << "at " << at);
        dst = Fill(10, 8, {9, 9, 9, 9});
        const int p = int(at);
        EXPECT_EQ(StretchAndOverlayRGB32Ex(10, 8, dst.data(), at, at, 8, 6, 4, 3, src.data(), 0, 0, 4, 3), 1);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 10; ++x) {
                const bool in = x >= p && x < p + 8 && y >= p && y < p + 6;
                ASSERT_EQ(dst[y * 10 + x], (in ? scaled[(y - p) * 8 + x - p] : Px{9, 9, 9, 9})) << x << "," << y;
            }
    }
}

int g_stretch_calls = 0;
int TestStretchHook(int in_w, int in_h, const void *in, int out_w, int out_h, void *out) {
    ++g_stretch_calls;
    // nearest-neighbour, enough for a uniform picture
    for (int y = 0; y < out_h; ++y)
        for (int x = 0; x < out_w; ++x)
            static_cast<uint32_t *>(out)[y * out_w + x] =
                static_cast<const uint32_t *>(in)[(y * in_h / out_h) * in_w + x * in_w / out_w];
    return g_stretch_calls == 99 ? 0 : 1;
}
int g_overlay_ex_args = 0;
int TestOverlayExHook(int, int, void *, float, float, float w, float, int, int, const void *, float, float, float,
                      float, int zero1, int zero2) {
    g_overlay_ex_args = int(w) * 100 + zero1 * 10 + zero2;
    return 42;
}

TEST(StretchAndOverlay, HostHooks) {
    std::vector<Px> dst = Fill(8, 8, {9, 9, 9, 9}), src = Fill(2, 2, {200, 100, 50, 255});
    kw::g_hooks.stretch.store(TestStretchHook);
    g_stretch_calls = 0;
    EXPECT_EQ(StretchAndOverlayRGB32Ex(8, 8, dst.data(), 0, 0, 4, 4, 2, 2, src.data(), 0, 0, 2, 2), 1);
    EXPECT_EQ(g_stretch_calls, 3);  // scale the source, copy the destination out and back
    EXPECT_EQ(dst[3 * 8 + 3], (Px{200, 100, 50, 255}));
    EXPECT_EQ(dst[4 * 8 + 4], (Px{9, 9, 9, 9}));
    // A failing step ends the operation with its result.
    g_stretch_calls = 98;
    EXPECT_EQ(StretchAndOverlayRGB32Ex(8, 8, dst.data(), 0, 0, 4, 4, 2, 2, src.data(), 0, 0, 2, 2), 0);
    kw::g_hooks.stretch.store(nullptr);

    kw::g_hooks.overlay_ex.store(TestOverlayExHook);
    EXPECT_EQ(StretchAndOverlayRGB32Ex(8, 8, dst.data(), 0, 0, 4, 4, 2, 2, src.data(), 0, 0, 2, 2), 42);
    EXPECT_EQ(g_overlay_ex_args, 400);
    // The 0.1 test comes before the hook.
    g_overlay_ex_args = 0;
    EXPECT_EQ(StretchAndOverlayRGB32Ex(8, 8, dst.data(), 0, 0, 0.1f, 4, 2, 2, src.data(), 0, 0, 2, 2), 1);
    EXPECT_EQ(g_overlay_ex_args, 0);
    kw::g_hooks.overlay_ex.store(nullptr);
}

// ---------------------------------------------------------------- premultiply

TEST(Premultiply, EveryValueAndAlpha) {
    // Pixel (v, a) of a 256 x 256 picture: blue v, green 255 - v, red v / 2, alpha a.
    std::vector<Px> p(256 * 256);
    for (int a = 0; a < 256; ++a)
        for (int v = 0; v < 256; ++v) p[a * 256 + v] = {uint8_t(v), uint8_t(255 - v), uint8_t(v / 2), uint8_t(a)};
    apiPremultipliedBGRA(256, 256, 256 * 4, p.data());
    for (int a = 0; a < 256; ++a)
        for (int v = 0; v < 256; ++v)
            ASSERT_EQ(p[a * 256 + v], (Px{uint8_t(v * a / 255), uint8_t((255 - v) * a / 255), uint8_t((v / 2) * a / 255),
                                          uint8_t(a)}))
                << v << "," << a;
}

std::atomic<int> g_starts{0};
int CountStart(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
    g_starts.fetch_add(1);
    return pthread_create(t, attr, fn, arg);
}

// Worker threads that one premultiply of `p` starts.
int StartsFor(std::vector<Px> &p, int w, int h) {
    g_starts = 0;
    SetPremultiplyThreadStartForTest(CountStart);
    PremultipliedBGRA(w, h, w * 4, p.data());
    SetPremultiplyThreadStartForTest(nullptr);
    return g_starts.load();
}

TEST(Premultiply, SkipsWhatNeedsNoWork) {
    // An opaque picture is left alone: no worker starts (its values would not change).
    const int w = 512, h = 256;
    std::vector<Px> opaque = Fill(w, h, {10, 200, 255, 255});
    auto before = opaque;
    EXPECT_EQ(StartsFor(opaque, w, h), 0);
    EXPECT_EQ(opaque, before);
    std::vector<Px> translucent = Fill(w, h, {10, 200, 255, 254});
    EXPECT_EQ(StartsFor(translucent, w, h), GetProcessorCount());
    EXPECT_EQ(translucent[0], (Px{9, 199, 254, 254}));
    // Already premultiplied (no colour above its alpha): left as is, although a second
    // multiplication would change it.
    std::vector<Px> pre = Fill(7, 5, {50, 100, 100, 100});
    before = pre;
    PremultipliedBGRA(7, 5, 7 * 4, pre.data());
    EXPECT_EQ(pre, before);
    // Unusable arguments: nothing happens.
    std::vector<Px> p = Fill(2, 2, {200, 200, 200, 100});
    before = p;
    PremultipliedBGRA(0, 2, 8, p.data());
    PremultipliedBGRA(2, 2, 0, p.data());
    PremultipliedBGRA(2, 2, 4, p.data());  // stride below a row
    PremultipliedBGRA(2, 2, 8, nullptr);
    EXPECT_EQ(p, before);
}

TEST(Premultiply, FewRowsAndPaddedStride) {
    ASSERT_GE(GetProcessorCount(), 1);
    // Heights below, at and above the worker count; rows with 3 pixels of padding that must stay.
    for (int h : {1, 2, 3, GetProcessorCount(), GetProcessorCount() + 1, 2 * GetProcessorCount() + 3}) {
        SCOPED_TRACE(testing::Message() << "height " << h);
        const int w = 5, stride_px = 8;
        std::vector<Px> p(static_cast<size_t>(stride_px) * h, Px{250, 250, 250, 250});
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) p[y * stride_px + x] = {200, 100, 255, uint8_t(100 + y)};
        PremultipliedBGRA(w, h, stride_px * 4, p.data());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < stride_px; ++x) {
                const int a = 100 + y;
                const Px want = x < w ? Px{uint8_t(200 * a / 255), uint8_t(100 * a / 255), uint8_t(255 * a / 255), uint8_t(a)}
                                      : Px{250, 250, 250, 250};
                ASSERT_EQ(p[y * stride_px + x], want) << x << "," << y;
            }
    }
    // The example of the design: (200, 200, 200, 100) becomes (78, 78, 78, 100).
    Px one{200, 200, 200, 100};
    PremultipliedBGRA(1, 1, 4, &one);
    EXPECT_EQ(one, (Px{78, 78, 78, 100}));
}

TEST(Premultiply, WorkerSplitsCoverEveryRowOnce) {
    // The bands of n workers, run one after another, must cover every row: alpha 0 clears
    // the colours of each row a worker touches.
    for (int n : {1, 3, 8}) {
        for (int h : {1, 7, 8, 17}) {
            std::vector<Px> p(static_cast<size_t>(h) * 2, Px{10, 10, 10, 0});
            for (int i = 0; i < n; ++i) {
                PremultiplyBlock b{i, n, 2, h, 8, reinterpret_cast<uint8_t *>(p.data())};
                EXPECT_EQ(ThreadPremultipliedBGRA(&b), nullptr);
            }
            for (const Px &q : p) ASSERT_EQ(q, (Px{0, 0, 0, 0})) << n << " workers, height " << h;
        }
    }
}

TEST(Premultiply, SmallPicturesStayOnTheCallingThread) {
    for (int side : {1, 16, 255}) {
        std::vector<Px> p = Fill(side, side, {200, 100, 255, 100});
        EXPECT_EQ(StartsFor(p, side, side), 0) << side;
        EXPECT_EQ(p[size_t(side) * side - 1], (Px{78, 39, 100, 100})) << side;
    }
}

int FailEveryOtherStart(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
    if (g_starts.fetch_add(1) % 2 == 1) return EAGAIN;
    return pthread_create(t, attr, fn, arg);
}

TEST(Premultiply, WorkerThatCannotStartIsDoneByTheCaller) {
    const int w = 300, h = 240;  // large enough for the workers
    std::vector<Px> p = Fill(w, h, {200, 100, 255, 100});
    g_starts = 0;
    SetPremultiplyThreadStartForTest(FailEveryOtherStart);
    PremultipliedBGRA(w, h, w * 4, p.data());
    SetPremultiplyThreadStartForTest(nullptr);
    EXPECT_EQ(g_starts.load(), GetProcessorCount());
    for (int i = 0; i < w * h; ++i) ASSERT_EQ(p[i], (Px{78, 39, 100, 100})) << "pixel " << i;
}

// ---------------------------------------------------------------- row bands

TEST(RowBands, EveryRowOnceInWholeAlignedBands) {
    struct Case {
        int rows, align;
        int64_t pixels;
    } cases[] = {{1, 1, 0}, {7, 2, kRowBandPixels * 8}, {1080, 2, 1920 * 1080}, {2161, 2, 3840 * 2161},
                 {5, 1, kRowBandPixels * 100}, {300, 4, kRowBandPixels - 1}};
    for (const Case &c : cases) {
        std::vector<std::atomic<int>> seen(c.rows);
        std::atomic<int> bands{0}, misaligned{0};
        RunRowBands(c.rows, c.align, c.pixels, [&](int first, int count) {
            bands++;
            if (first % c.align != 0) misaligned++;
            for (int r = first; r < first + count; ++r) seen[r]++;
        });
        for (int r = 0; r < c.rows; ++r) ASSERT_EQ(seen[r].load(), 1) << c.rows << " rows, row " << r;
        EXPECT_EQ(misaligned.load(), 0);
        const int64_t most = std::min<int64_t>(GetProcessorCount(), (c.rows + c.align - 1) / c.align);
        EXPECT_EQ(bands.load(), std::clamp<int64_t>(c.pixels / kRowBandPixels, 1, most)) << c.rows << " rows";
    }
}

// A picture large enough to be split gives the same pixels as one drawn whole: the
// scale against libyuv's own unsplit one, the overlay against the same rows drawn one
// call per row (too small to be split).
TEST(RowBands, SplitScaleAndOverlayMatchTheWholeOnes) {
    const int sw = 1000, sh = 563, dw = 1920, dh = 1080;
    std::vector<Px> src(size_t(sw) * sh);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = {uint8_t(i * 7), uint8_t(i * 13 >> 3), uint8_t(i >> 5), uint8_t(i * 3)};
    for (auto [ow, oh] : {std::pair{dw, dh}, std::pair{601, 1079}}) {
        std::vector<Px> split(size_t(ow) * oh), whole(size_t(ow) * oh);
        ASSERT_EQ(StretchRGB32(sw, sh, src.data(), 0, ow, oh, split.data(), 0), 1);
        libyuv::ARGBScale(reinterpret_cast<const uint8_t *>(src.data()), sw * 4, sw, sh,
                          reinterpret_cast<uint8_t *>(whole.data()), ow * 4, ow, oh, libyuv::kFilterBox);
        ASSERT_TRUE(split == whole) << ow << " x " << oh;
    }

    std::vector<Px> top(size_t(dw) * dh);
    ASSERT_EQ(StretchRGB32(sw, sh, src.data(), 0, dw, dh, top.data(), 0), 1);
    for (auto [alpha, transparency] : {std::pair{0, 0}, std::pair{0, 40}, std::pair{1, 0}, std::pair{1, 25}}) {
        std::vector<Px> split(size_t(dw + 40) * (dh + 30), Px{9, 80, 200, 255}), rows = split;
        OverlayRGB32(dw + 40, dh + 30, split.data(), dw, dh, top.data(), 17, -5, alpha, transparency);
        for (int y = 0; y < dh; ++y)
            OverlayRGB32(dw + 40, dh + 30, rows.data(), dw, 1, &top[size_t(y) * dw], 17, y - 5, alpha, transparency);
        ASSERT_TRUE(split == rows) << "alpha " << alpha << " transparency " << transparency;
    }
}

// ---------------------------------------------------------------- system

TEST(System, ProcessorCountAndFileTest) {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_EQ(GetProcessorCount(), n > 8 ? 8 : (n < 1 ? 1 : static_cast<int>(n)));

    kwtest::TempFolder dir;
    const std::string file = dir.file("pictur\xc3\xa9 1.png");  // UTF-8 name with a space
    ASSERT_TRUE(kwtest::WriteFile(file, "x", 1));
    EXPECT_EQ(IsFileExist(file.c_str()), 1);
    EXPECT_EQ(apiIsFileExist(file.c_str()), 1);
    EXPECT_EQ(IsFileExist(dir.file("missing.png").c_str()), 0);
    EXPECT_EQ(IsFileExist(""), 0);
    EXPECT_EQ(apiIsFileExist(nullptr), 0);
}

}  // namespace
