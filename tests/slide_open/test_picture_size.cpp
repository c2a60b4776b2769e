// Pictures an export shows smaller than their own size: opened at the size the export
// fitted them to (a JPEG decoded at its own smaller scaling, never at full size), with
// the source size still the picture's own and the crops on the region they name.
#include "open_test_util.h"

#include <kerrow/export.h>
#include <kerrow/media_list.h>
#include <kerrow/settings.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "media/media.h"
#include "platform/still_picture.h"
#include "slide/export_driver.h"
#include "slide/slide_media_open.h"
#include "support/child_run.h"
#include "support/slideshow.h"

using opentest::Project;

namespace {

constexpr int64_t kMiB = int64_t(1) << 20;

// A project of a frame_w x frame_h frame whose one group shows the picture at `file`
// over the whole frame; the media.
SlideMedia *ShowPicture(SlideContext *ctx, const std::string &file, int frame_w, int frame_h) {
    EXPECT_EQ(apiSetFrameSize(ctx, frame_w, frame_h), 1);
    SlideMedia *m = apiAddMediaSource(ctx, kwtest::Fixture(file).c_str(), 0, 0);
    EXPECT_NE(m, nullptr) << file;
    if (m) {
        EXPECT_NE(kwtest::AddSlide(ctx, m, 0, 1000000, frame_w, frame_h), nullptr);
    }
    return m;
}

// What the loader gives at full size, scaled to w x h as the open used to be asked to.
kw::platform::StillPicture FullSizeScaled(const std::string &file, int w, int h) {
    kw::platform::StillPicture out;
    PngImage *png = pngLoad(kwtest::Fixture(file).c_str());
    EXPECT_NE(png, nullptr);
    if (png) {
        EXPECT_TRUE(kw::platform::StillScale(png->data, png->width, png->height, w, h, out));
        pngClose(png);
    }
    return out;
}

// The mean and the largest difference of the colour channels of two BGRA pictures.
void Compare(const uint8_t *a, const uint8_t *b, size_t pixels, double *mean, int *worst) {
    int64_t sum = 0;
    *worst = 0;
    for (size_t i = 0; i < pixels * 4; ++i) {
        if (i % 4 == 3) continue;
        const int d = std::abs(int(a[i]) - int(b[i]));
        sum += d;
        *worst = std::max(*worst, d);
    }
    *mean = double(sum) / double(pixels * 3);
}

// Opened after the export's fit, the picture is the size the fit gave it and equals
// the full-size picture scaled to that size; the source size stays its own; a close
// and a second open give the same again, turned or not.
TEST(PictureSize, APictureAnExportShrinksIsOpenedAtTheShrunkSize) {
    struct Case {
        const char *file;
        int src_w, src_h;
        int angle;
    } cases[] = {
        {"pattern4000.jpg", 4000, 3000, 0},
        {"pattern4000.jpg", 4000, 3000, 90},
        {"pattern1600.png", 1600, 1200, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " turned " + std::to_string(c.angle));
        Project p;
        SlideMedia *m = ShowPicture(p.ctx, c.file, 640, 360);
        ASSERT_TRUE(m);
        m->angleUser = c.angle;
        ExportFitPictures(p.ctx);
        int fit_w = 0, fit_h = 0;
        float f = 0;
        ExportFitSize(c.src_w, c.src_h, 640, 360, &fit_w, &fit_h, &f);
        ASSERT_LT(f, 1.0f);
        const bool turned = c.angle == 90;
        const auto want = FullSizeScaled(c.file, fit_w, fit_h);
        ASSERT_FALSE(want.empty());
        for (int open = 0; open < 2; ++open) {
            ASSERT_EQ(SlideOpenMedia(p.ctx, m, SLIDE_OPEN_NOW), 1);
            ASSERT_TRUE(m->ready.load());
            EXPECT_EQ(m->src_width, c.src_w);
            EXPECT_EQ(m->src_height, c.src_h);
            EXPECT_EQ(m->width, turned ? fit_h : fit_w) << "open " << open;
            EXPECT_EQ(m->height, turned ? fit_w : fit_h) << "open " << open;
            ASSERT_EQ(m->picture_size, fit_w * fit_h * 4);
            EXPECT_EQ(p->nMemMalloced.load(), m->picture_size);
            if (!turned) {
                double mean = 0;
                int worst = 0;
                Compare(m->picture_buffer, want.data(), size_t(fit_w) * fit_h, &mean, &worst);
                EXPECT_LT(mean, 1.0) << "open " << open;
                EXPECT_LE(worst, 12) << "open " << open;
            }
            EXPECT_EQ(SlideCloseMedia(p.ctx, m, 1), 1);
            EXPECT_EQ(p->nMemMalloced.load(), 0);
        }
    }
}

// A crop names a region of the picture's own pixels: shrunk by the export, the picture
// still shows that region. The right half of a picture black on the left and white on
// the right is white all over.
TEST(PictureSize, ACropShowsItsRegionOfAShrunkPicture) {
    kwtest::TempFolder dir;
    const std::string out = dir.file("frame.png");
    {
        Project p;
        ASSERT_EQ(apiSetFrameSize(p.ctx, 160, 120), 1);
        SlideMedia *m = apiAddMediaSource(p.ctx, kwtest::Fixture("halves.png").c_str(), 0, 0);
        ASSERT_TRUE(m);
        FilterMoveParam group{}, layer{};
        kwtest::FullFrameLayer(group, 160, 120);
        kwtest::FullFrameLayer(layer, 160, 120);
        const float right_half[4] = {640, 0, 1280, 960};
        memcpy(layer.rt_clip_start, right_half, sizeof right_half);
        memcpy(layer.rt_clip_end, right_half, sizeof right_half);
        SlideGroup *g = apiCreateSlideGroup(p.ctx, 0, 1000000, &group);
        ASSERT_TRUE(g);
        SlideElementTime t{};
        t.timeline_end = 1000000;
        ASSERT_EQ(apiAddSlideGroupElement(p.ctx, g, m, &t, &layer), 1);
        ASSERT_EQ(apiSetOutPath(p.ctx, out.c_str()), 1);
        ASSERT_EQ(apiEditMedia(p.ctx), 1);
    }
    const auto gray = kwtest::FfmpegDecodeRaw(out, "gray");
    ASSERT_EQ(gray.size(), size_t(160) * 120);
    const auto darkest = *std::min_element(gray.begin(), gray.end());
    EXPECT_GE(darkest, 192) << "part of the left half is shown";  // (its edge blurred by the scaling)
}

// A 100-megapixel photo exported in a 1280x720 frame never holds its full-size pixels
// (404 MiB): the export's resident memory stays far below them.
TEST(PictureSize, AHundredMegapixelPhotoInAnExportNeverHoldsItsFullSize) {
    kwtest::TempFolder dir;
    const std::string out = dir.file("frame.png");
    const kwtest::ChildResult r = kwtest::RunInChild(
        [&] {
            Project p;
            if (!ShowPicture(p.ctx, "pattern100mp.jpg", 1280, 720) || apiSetOutPath(p.ctx, out.c_str()) != 1)
                return -1;
            return apiEditMedia(p.ctx);
        },
        120);
    ASSERT_TRUE(r.finished) << "signal " << r.signal;
    EXPECT_EQ(r.value, 1);
    printf("peak resident memory above the start: %.1f MiB\n", double(r.peak_rss_bytes) / double(kMiB));
    if (!kwtest::UnderSanitizer()) {
        EXPECT_LT(r.peak_rss_bytes, 64 * kMiB);
    }
    int w = 0, h = 0;
    EXPECT_TRUE(kw::platform::StillReadSize(out.c_str(), &w, &h));
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
}

}  // namespace
