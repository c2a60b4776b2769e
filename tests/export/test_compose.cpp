// Composition of render items into the output frame: scaling, crop, rotation,
// conversion of YUV items, skipped and oversized layers, the border.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/common.h"
#include "compositor/compositor.h"
#include "slide/export_compose.h"
#include "slide/slide_context.h"
#include "support/handles.h"

namespace {

struct Px {
    uint8_t b, g, r, a;
};
constexpr Px kBlue{255, 0, 0, 255}, kRed{0, 0, 255, 255}, kGreen{0, 255, 0, 255}, kBlack{0, 0, 0, 0};

// A project with a frame buffer of w x h, freed with the project.
struct Canvas {
    kwtest::ProjectHandle p{apiCreateSlide()};
    explicit Canvas(int w = 64, int h = 48) {
        p->frame_width = w;
        p->frame_height = h;
        p->frame_buffer = static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(w) * h * 4));
    }
    Px at(int x, int y) const {
        Px v;
        memcpy(&v, p->frame_buffer + (static_cast<size_t>(y) * p->frame_width + x) * 4, 4);
        return v;
    }
};

bool Same(Px a, Px b) {
    auto near = [](int x, int y) { return x - y < 6 && y - x < 6; };
    return near(a.b, b.b) && near(a.g, b.g) && near(a.r, b.r);
}

// A 32-bit picture item of w x h whose left half is `left` and right half `right`.
struct Item {
    RenderItem it{};
    std::vector<uint8_t> pixels;
    Item(int w, int h, Px left, Px right, float l, float t, float r, float b) {
        pixels.resize(static_cast<size_t>(w) * h * 4);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) memcpy(&pixels[(static_cast<size_t>(y) * w + x) * 4], x < w / 2 ? &left : &right, 4);
        it.w = w;
        it.h = h;
        it.pitch = w * 4;
        it.fmt = SLIDE_PIX_BGRA;
        it.buff = pixels.data();
        it.show[0] = l, it.show[1] = t, it.show[2] = r, it.show[3] = b;
    }
};

TEST(ExportCompose, ScalesTheItemIntoItsDestinationKeepingBlueFirst) {
    Canvas c;
    Item item(8, 8, kBlue, kRed, 10, 10, 42, 26);  // 32 x 16 at (10, 10)
    ASSERT_EQ(ExportComposeItems(c.p, &item.it, false), 1);
    EXPECT_TRUE(Same(c.at(12, 12), kBlue));
    EXPECT_TRUE(Same(c.at(40, 24), kRed));
    EXPECT_TRUE(Same(c.at(9, 12), kBlack));   // left of the destination
    EXPECT_TRUE(Same(c.at(43, 12), kBlack));  // right of it
    EXPECT_TRUE(Same(c.at(20, 27), kBlack));  // below it
}

TEST(ExportCompose, TheCropSubRectangleIsWhatIsScaled) {
    struct Case {
        const char *name;
        float crop[4];
        Px left_sample, right_sample;
    } cases[] = {
        {"all zero: the whole picture", {0, 0, 0, 0}, kBlue, kRed},
        {"left half", {0, 0, 8, 16}, kBlue, kBlue},
        {"right half", {8, 0, 16, 16}, kRed, kRed},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Canvas c;
        Item item(16, 16, kBlue, kRed, 0, 0, 64, 48);
        memcpy(item.it.crop, k.crop, sizeof k.crop);
        ASSERT_EQ(ExportComposeItems(c.p, &item.it, false), 1);
        EXPECT_TRUE(Same(c.at(2, 20), k.left_sample));
        EXPECT_TRUE(Same(c.at(61, 20), k.right_sample));
    }
}

TEST(ExportCompose, AnAngleTurnsTheLayerOnlyForMediaOpenedForAHostThatTurnsThem) {
    // A 200 x 100 destination of a 90-degree layer: the picture is scaled to 100 x 200
    // and turned clockwise, so its left half (blue) ends at the top.
    for (bool host_rotates : {true, false}) {
        SCOPED_TRACE(host_rotates);
        Canvas c(240, 120);
        Item item(10, 20, kBlue, kRed, 20, 10, 220, 110);
        item.it.angle = 90;
        ASSERT_EQ(ExportComposeItems(c.p, &item.it, host_rotates), 1);
        if (host_rotates) {
            EXPECT_TRUE(Same(c.at(120, 15), kBlue));
            EXPECT_TRUE(Same(c.at(120, 105), kRed));
        } else {
            EXPECT_TRUE(Same(c.at(25, 60), kBlue));
            EXPECT_TRUE(Same(c.at(215, 60), kRed));
        }
    }
}

TEST(ExportCompose, Nv12AndYuv420pItemsAreConvertedNotReadAs32Bit) {
    for (int fmt : {SLIDE_PIX_NV12, SLIDE_PIX_YUV420P}) {
        SCOPED_TRACE(fmt);
        const int w = 16, h = 8;
        std::vector<uint8_t> yuv(static_cast<size_t>(w) * h * 3 / 2, 128);
        memset(yuv.data(), 200, static_cast<size_t>(w) * h);  // light grey
        Canvas c;
        RenderItem it{};
        it.w = w, it.h = h, it.pitch = w, it.fmt = fmt, it.buff = yuv.data();
        it.show[2] = 64, it.show[3] = 48;
        ASSERT_EQ(ExportComposeItems(c.p, &it, false), 1);
        const Px v = c.at(40, 40);  // beyond the bytes a 32-bit reading would cover
        EXPECT_NEAR(v.r, 214, 8);
        EXPECT_NEAR(v.g, 214, 8);
        EXPECT_NEAR(v.b, 214, 8);
    }
}

TEST(ExportCompose, EmptyAndInvertedDestinationsArePassedAndLargeOnesFit) {
    Canvas c;
    Item inverted(8, 8, kGreen, kGreen, 40, 10, 10, 30);
    Item empty(8, 8, kGreen, kGreen, 10, 10, 10, 30);
    Item big(8, 8, kBlue, kRed, -100, -100, 500, 300);  // far larger than the frame
    inverted.it.next = &empty.it;
    empty.it.next = &big.it;
    ASSERT_EQ(ExportComposeItems(c.p, &inverted.it, false), 1);
    EXPECT_GE(c.p->scale_buffer_size, int64_t{600} * 400 * 4);
    EXPECT_TRUE(Same(c.at(1, 1), kBlue));  // the big layer's blue half covers the frame
    for (int x = 0; x < 64; x++) EXPECT_FALSE(Same(c.at(x, 20), kGreen)) << x;
}

// Each frame starts black: what the last frame left shows nowhere, whether the first
// item covers the frame opaquely (drawn over it), only in part, with transparency, or
// is passed.
TEST(ExportCompose, EachFrameStartsBlack) {
    struct Case {
        const char *name;
        float l, t, r, b;
        int transparency;
        bool passed;  // no pixels: the item is not drawn
        int x, y;     // a pixel the item does not draw opaquely: black, or the item's blend over black
    } cases[] = {
        {"covers the frame", -2, -2, 66, 50, 0, false, -1, -1},
        {"part of the frame", 0, 0, 32, 48, 0, false, 40, 20},
        {"covers with transparency", 0, 0, 64, 48, 50, false, 10, 10},
        {"covers but is passed", 0, 0, 64, 48, 0, true, 10, 10},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Canvas c;
        memset(c.p->frame_buffer, 0x7f, 64 * 48 * 4);  // the last frame
        Item item(16, 12, kBlue, kBlue, k.l, k.t, k.r, k.b);
        item.it.transparency = k.transparency;
        if (k.passed) item.it.buff = nullptr;
        ASSERT_EQ(ExportComposeItems(c.p, &item.it, false), 1);
        if (k.x < 0) {
            for (int y = 0; y < 48; y += 7)
                for (int x = 0; x < 64; x += 7) ASSERT_TRUE(Same(c.at(x, y), kBlue)) << x << "," << y;
            continue;
        }
        const Px v = c.at(k.x, k.y);
        EXPECT_LT(v.g, 8) << "nothing of the last frame";
        EXPECT_LT(v.r, 8);
        if (k.transparency) {
            EXPECT_NEAR(v.b, 127, 8) << "half the item over black";
        }
    }
}

// A plain copy inside the frame is made in place; the pixels are those of the way
// through a scratch picture, which an item drawn with transparency 1 still takes.
TEST(ExportCompose, CopiesMadeInPlaceMatchTheScratchWay) {
    for (int fmt : {SLIDE_PIX_BGRA, SLIDE_PIX_YUV420P}) {
        SCOPED_TRACE(fmt);
        const int w = 24, h = 16;
        std::vector<uint8_t> px(fmt == SLIDE_PIX_BGRA ? size_t(w) * h * 4 : size_t(w) * h * 3 / 2);
        for (size_t i = 0; i < px.size(); i++) px[i] = uint8_t(i * 37 + (i >> 4));
        if (fmt == SLIDE_PIX_BGRA)
            for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
        for (bool same_size : {true, false}) {
            RenderItem it{};
            it.w = w, it.h = h, it.pitch = fmt == SLIDE_PIX_BGRA ? w * 4 : w, it.fmt = fmt, it.buff = px.data();
            it.show[0] = 5, it.show[1] = 3, it.show[2] = same_size ? 5 + w : 45, it.show[3] = same_size ? 3 + h : 40;
            Canvas direct, scratch;
            ASSERT_EQ(ExportComposeItems(direct.p, &it, false), 1);
            it.transparency = 1;  // one step from opaque: drawn through the scratch picture and blended
            ASSERT_EQ(ExportComposeItems(scratch.p, &it, false), 1);
            for (int y = 3; y < 40; y++)
                for (int x = 5; x < 45; x++) {
                    const Px a = direct.at(x, y), b = scratch.at(x, y);
                    ASSERT_TRUE(Same(a, b)) << same_size << " " << x << "," << y;
                }
        }
    }
}

TEST(ExportCompose, TheBorderFramesThePicture) {
    Canvas c(64, 48);
    c.p->black_left = c.p->black_top = c.p->black_right = c.p->black_bottom = 10;
    c.p->out_width = 84;
    c.p->out_height = 68;
    c.p->border_frame_buffer = static_cast<uint8_t *>(av_mallocz(84 * 68 * 4));
    memset(c.p->frame_buffer, 0xff, 64 * 48 * 4);
    uint8_t *out = ExportOutputFrame(c.p);
    ASSERT_EQ(out, c.p->border_frame_buffer);
    EXPECT_EQ(out[(9 * 84 + 40) * 4], 0);
    EXPECT_EQ(out[(10 * 84 + 10) * 4], 0xff);
    EXPECT_EQ(out[(57 * 84 + 73) * 4], 0xff);
    EXPECT_EQ(out[(58 * 84 + 73) * 4], 0);
    EXPECT_EQ(out[(30 * 84 + 74) * 4], 0);
}

}  // namespace
