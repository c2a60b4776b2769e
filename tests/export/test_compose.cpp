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
