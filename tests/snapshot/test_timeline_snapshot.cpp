// Timeline snapshots against the exports of the same project (decoded by ffmpeg), the
// crop and retry rules of the decoded snapshot, the thumbnail times, and how snapshots
// keep apart from requests, exports and previews.
#include <gtest/gtest.h>

#include <kerrow/export.h>
#include <kerrow/media_list.h>
#include <kerrow/preview.h>
#include <kerrow/settings.h>
#include <kerrow/timeline_snapshot.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/poll.h"
#include "slide/slide_context.h"
#include "support/handles.h"
#include "support/host_render.h"
#include "support/slideshow.h"
#include "support/support.h"

namespace {

using kwtest::Kind;

constexpr int W = 160, H = 120;
constexpr size_t kFrame = size_t(W) * H * 4;

using kwtest::MeanColourDifference;

// The frame index drawn into a counter clip's picture (luma 8 per frame).
int CounterIndex(const uint8_t *picture) {
    const uint8_t *px = picture + (size_t(60) * W + 80) * 4;
    return (px[1] + 4) / 8;
}

// The host's encode callback: renders the layers; counts its calls; can block until
// released, fail once, or ask for snapshots itself (from the export's thread).
struct Host {
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false}, release{true};
    std::atomic<int> fail_next{0};
    SlideContext *ctx = nullptr;
    int snapshot_during_export = -1;  // at this call, ask both snapshots
    int refused_ex = 0, refused_plain = 0;

    static int Callback(SlideFrame *f, int kind, int w, int h, void *buffer, void *user) {
        Host &host = *static_cast<Host *>(user);
        const int n = host.calls++;
        host.inside = true;
        kw::platform::PollUntil([&] { return host.release.load(); }, 1);
        host.inside = false;
        if (host.fail_next.exchange(0)) return -3;
        if (kind == SLIDE_PIX_RGBA) kwtest::RenderLayersRgba(f->render_list, static_cast<uint8_t *>(buffer), w, h);
        if (n == host.snapshot_during_export) {
            std::vector<uint8_t> out(kFrame);
            host.refused_ex = apiGetSnapShotEx(host.ctx, 500000, W, H, out.data());
            host.refused_plain = apiGetSnapShot(host.ctx, 500000, W, H, out.data());
        }
        return 1;
    }
};

class Snapshots : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(p_.get());
        host_.ctx = p_;
        ASSERT_EQ(apiSetFrameSize(p_, W, H), 1);
        ASSERT_EQ(apiSetPreviewFps(p_, 10), 1);
    }
    SlideMedia *Media(const char *name) { return apiAddMediaSource(p_, kwtest::Fixture(name).c_str(), 0, 0); }
    SlideGroup *Slide(const char *name, int64_t start, int64_t end) {
        SlideMedia *m = Media(name);
        return m ? kwtest::AddSlide(p_, m, start, end, W, H) : nullptr;
    }
    void SetCallback() { ASSERT_EQ(apiSetEncodeCallback(p_, Host::Callback, &host_), 1); }
    // The decoded frames of an export of the project (pixel order `fmt`).
    std::vector<uint8_t> ExportFrames(const std::string &name, const char *fmt) {
        const std::string path = dir_.file(name);
        if (apiSetOutPath(p_, path.c_str()) != 1 || apiEditMedia(p_) != 1) return {};
        return kwtest::FfmpegDecodeRaw(path, fmt);
    }
    std::vector<uint8_t> Snap(int64_t t, int w = W, int h = H, int *result = nullptr, bool rendered = false) {
        std::vector<uint8_t> out(size_t(w) * h * 4, 0xAB);
        const int r = rendered ? apiGetSnapShotEx(p_, t, w, h, out.data()) : apiGetSnapShot(p_, t, w, h, out.data());
        if (result) *result = r;
        return out;
    }
    Host host_;
    kwtest::ProjectHandle p_{kwtest::NewMediaProject()};
    kwtest::TempFolder dir_;
};

// A picture [0, 1 s), then the 3 s counter clip in [1 s, 4.5 s): it ends at 4 s and its
// last frame stays.
struct SnapshotCase {
    int64_t time;
    int clip_frame;  // -1: the red picture
    const char *what;
};
const SnapshotCase kCases[] = {
    {500000, -1, "on the picture"},       {1000000, 0, "at the cut"},
    {1550000, 5, "inside a clip frame"},  {2950000, 19, "on a later clip frame"},
    {4200000, 29, "past the clip's end"}, {4500000, 29, "at the very end"},
};

TEST_F(Snapshots, BothSnapshotsShowTheFrameTheExportShowsAtTheTime) {
    ASSERT_TRUE(Slide("red.png", 0, 1000000));
    ASSERT_TRUE(Slide("counter.mp4", 1000000, 4500000));
    const std::vector<uint8_t> composed = ExportFrames("internal.mp4", "bgra");
    ASSERT_EQ(composed.size(), 45 * kFrame);
    for (const SnapshotCase &c : kCases) {
        SCOPED_TRACE(c.what);
        int r = 0;
        std::vector<uint8_t> shot = Snap(c.time, W, H, &r);
        ASSERT_EQ(r, 1);
        const size_t n = std::min<size_t>(44, size_t(c.time / 100000));
        EXPECT_LT(MeanColourDifference(shot.data(), &composed[n * kFrame], kFrame), 6);
        if (c.clip_frame >= 0) EXPECT_EQ(CounterIndex(shot.data()), c.clip_frame);
        else EXPECT_GT(shot[(60 * W + 80) * 4 + 2], 200);
    }

    SetCallback();
    const std::vector<uint8_t> rendered = ExportFrames("host.mp4", "rgba");
    ASSERT_EQ(rendered.size(), 45 * kFrame);
    for (const SnapshotCase &c : kCases) {
        SCOPED_TRACE(c.what);
        int r = 0;
        const int before = host_.calls;
        std::vector<uint8_t> shot = Snap(c.time, W, H, &r, true);
        ASSERT_EQ(r, 1);
        EXPECT_EQ(host_.calls - before, 1);
        const size_t n = std::min<size_t>(44, size_t(c.time / 100000));
        EXPECT_LT(MeanColourDifference(shot.data(), &rendered[n * kFrame], kFrame), 6);
        if (c.clip_frame >= 0) EXPECT_EQ(CounterIndex(shot.data()), c.clip_frame);
        else EXPECT_GT(shot[(60 * W + 80) * 4], 200);  // red first, as the host drew
    }
    // At another size the rendered frame is cropped to the aspect and scaled.
    int r = 0;
    std::vector<uint8_t> small = Snap(1550000, 40, 40, &r, true);
    ASSERT_EQ(r, 1);
    EXPECT_NEAR(small[(20 * 40 + 20) * 4 + 1], 8 * 5, 4);
    EXPECT_NEAR(small[(20 * 40 + 1) * 4 + 1], 8 * 5, 4);
}

TEST_F(Snapshots, AStreamThatEndsBeforeItsFileShowsItsLastFrame) {
    // The video lasts 1.5 s, its file 6 s: after the video's end the last frame stays.
    ASSERT_TRUE(Slide("short_video.mp4", 0, 6000000));
    const std::vector<uint8_t> composed = ExportFrames("short.mp4", "bgra");
    ASSERT_FALSE(composed.empty());
    int r = 0;
    std::vector<uint8_t> shot = Snap(4200000, W, H, &r);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(CounterIndex(shot.data()), 14);
    EXPECT_EQ(CounterIndex(&composed[42 * kFrame]), 14);
}

TEST_F(Snapshots, NoFrameNearTheTimeIsRetriedOneSecondEarlierThreeTimes) {
    // Nothing decodes from 2 s on: 4.5, 3.5 and 2.5 s give nothing, 1.5 s gives frame 15.
    ASSERT_TRUE(Slide("broken.mov", 0, 7000000));
    int r = 0;
    std::vector<uint8_t> shot = Snap(4500000, W, H, &r);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(CounterIndex(shot.data()), 15);
    // 5.2 s would need a fourth retry (1.2 s): the buffer is left black, never stale.
    std::vector<uint8_t> none = Snap(5200000, W, H, &r);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(std::count(none.begin(), none.end(), 0), long(kFrame));
}

TEST_F(Snapshots, QuickSnapshotsTakeTheFirstFrameAfterTheSeek) {
    ASSERT_TRUE(Slide("counter.mp4", 0, 3000000));
    ASSERT_EQ(apiSetSnapshotQucik(p_, 1), 1);
    EXPECT_EQ(CounterIndex(Snap(1550000).data()), 10);  // the key frame at 1 s
    ASSERT_EQ(apiSetSnapshotQucik(p_, 0), 1);
    EXPECT_EQ(CounterIndex(Snap(1550000).data()), 15);
    EXPECT_EQ(Kind(apiSetSnapshotQucik(nullptr, 1)), SLIDE_ERR_BAD_ARGUMENT);
}

TEST_F(Snapshots, TheCropIsFittedToTheOutputAspect) {
    // wide.png: red columns 0-419, green 420-1499, blue 1500-1919; rows 0-199 white.
    SlideGroup *g = Slide("wide.png", 0, 1000000);
    ASSERT_TRUE(g);
    struct Case {
        int w, h;
        int left, right;  // channel that dominates at the left and right edges (BGRA index)
    } cases[] = {{160, 160, 1, 1}, {320, 90, 2, 0}, {W, H, 2, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        int r = 0;
        std::vector<uint8_t> shot = Snap(500000, c.w, c.h, &r);
        ASSERT_EQ(r, 1);
        const uint8_t *left = &shot[(size_t(c.h / 2) * c.w + 1) * 4];
        const uint8_t *right = &shot[(size_t(c.h / 2) * c.w + c.w - 2) * 4];
        EXPECT_GT(left[c.left], 200);
        EXPECT_GT(right[c.right], 200);
    }
    // The layer's own crop (the blue columns) fitted to a square output.
    FilterMoveParam layer{};
    kwtest::FullFrameLayer(layer, W, H);
    const float blue[4] = {1500, 0, 1920, 1080};
    memcpy(layer.rt_clip_start, blue, sizeof blue);
    memcpy(layer.rt_clip_end, blue, sizeof blue);
    SlideGroup *cropped = kwtest::AddSlide(p_, Media("wide.png"), 1000000, 2000000, W, H);
    ASSERT_TRUE(cropped);
    SlideGroupElement *e = cropped->elements.load();
    ASSERT_EQ(apiUpdateElementMoveParam(p_, cropped, e, &layer), 1);
    // 420 x 1080 narrowed to its middle 420 rows: no white row.
    std::vector<uint8_t> shot = Snap(1500000, 160, 160);
    for (int y : {1, 80, 158})
        for (int x : {1, 80, 158}) {
            const uint8_t *px = &shot[(size_t(y) * 160 + x) * 4];
            EXPECT_TRUE(px[0] > 200 && px[1] < 50 && px[2] < 50) << x << "," << y;
        }
}

// The colours of the four corners of a w x h blue-first picture (top left, top right,
// bottom left, bottom right), each read 4 pixels in: R, G, B, W, or ? for another.
std::string CornerColours(const uint8_t *picture, int w, int h) {
    std::string colours;
    for (int y : {4, h - 5})
        for (int x : {4, w - 5}) {
            const uint8_t *px = picture + (size_t(y) * w + x) * 4;
            const bool b = px[0] > 160, g = px[1] > 160, r = px[2] > 160;
            const bool no_b = px[0] < 90, no_g = px[1] < 90, no_r = px[2] < 90;
            colours += r && g && b       ? 'W'
                       : r && no_g && no_b ? 'R'
                       : g && no_r && no_b ? 'G'
                       : b && no_r && no_g ? 'B'
                                           : '?';
        }
    return colours;
}

// quarters.png and quarters.mp4 (160x80) are red, green over blue, white (RGBW), split
// unevenly so that a picture scaled to another aspect shows other corners. An element's
// snapshot is its picture as the export draws it: the crop of the unturned picture,
// turned clockwise by the media's rotation (its file's and the user's), then mirrored in
// the turned picture's axes (flip bit 0 left-right, bit 1 top-bottom).
struct TurnCase {
    const char *file;
    int angle, flip;
    bool host_turns;  // an encode callback is set: pictures and frames reach the compositor unturned
    float crop[4];    // the layer's crop, as the host sees the picture; zeros: none
    int w, h;         // the frame and the snapshot: the shown picture's size
    const char *corners;
    const char *what;
};
const TurnCase kTurnCases[] = {
    {"quarters.png", 90, 1, false, {}, 80, 160, "RBGW", "a picture turned a quarter and mirrored"},
    {"quarters.png", 180, 2, false, {}, 160, 80, "GRWB", "a picture turned half round and mirrored"},
    {"quarters.png", 270, 0, true, {}, 80, 160, "GWRB", "a picture for a host that turns pictures"},
    {"quarters_turned.mp4", 0, 1, false, {}, 80, 160, "RBGW", "a clip turned by its file and its decoder"},
    {"quarters_turned.mp4", 0, 1, true, {}, 80, 160, "RBGW", "a clip turned by its file, for a host that turns"},
    // The left half of the turned clip is the bottom half of the unturned one.
    {"quarters.mp4", 90, 0, true, {0, 0, 40, 160}, 40, 160, "BBWW", "the left half of a turned clip"},
};

TEST_F(Snapshots, ThePictureIsTurnedMirroredAndCroppedAsTheExportDrawsIt) {
    for (const TurnCase &c : kTurnCases) {
        SCOPED_TRACE(c.what);
        p_.reset(kwtest::NewMediaProject().release());
        ASSERT_TRUE(p_.get());
        host_.ctx = p_;
        ASSERT_EQ(apiSetFrameSize(p_, c.w, c.h), 1);
        ASSERT_EQ(apiSetPreviewFps(p_, 10), 1);
        if (c.host_turns) SetCallback();
        SlideMedia *m = Media(c.file);
        ASSERT_TRUE(m);
        ASSERT_EQ(apiSetMediaRotateAngle(p_, m, c.angle), 1);
        ASSERT_EQ(apiSetMediaFlip(p_, m, c.flip), 1);
        SlideGroup *g = kwtest::AddSlide(p_, m, 0, 1000000, c.w, c.h);
        ASSERT_TRUE(g);
        if (c.crop[2] > 0) {
            FilterMoveParam layer{};
            kwtest::FullFrameLayer(layer, c.w, c.h);
            memcpy(layer.rt_clip_start, c.crop, sizeof c.crop);
            memcpy(layer.rt_clip_end, c.crop, sizeof c.crop);
            ASSERT_EQ(apiUpdateElementMoveParam(p_, g, g->elements.load(), &layer), 1);
        }
        // A snapshot before the export (which sizes the project's pictures for its
        // frame) and one after it.
        const size_t frame = size_t(c.w) * c.h * 4;
        int r = 0;
        const std::vector<uint8_t> before = Snap(500000, c.w, c.h, &r);
        ASSERT_EQ(r, 1);
        EXPECT_EQ(CornerColours(before.data(), c.w, c.h), c.corners);
        std::vector<uint8_t> exported;
        if (!c.host_turns) exported = ExportFrames("turned.mp4", "bgra");
        const std::vector<uint8_t> shot = Snap(500000, c.w, c.h, &r);
        ASSERT_EQ(r, 1);
        EXPECT_EQ(CornerColours(shot.data(), c.w, c.h), c.corners);
        if (c.host_turns) continue;
        ASSERT_EQ(exported.size(), 10 * frame);
        EXPECT_EQ(CornerColours(&exported[5 * frame], c.w, c.h), c.corners);
        EXPECT_LT(MeanColourDifference(shot.data(), &exported[5 * frame], frame), 6);
    }
}

// Groups that overlap (a cross-fade): the thumbnail of a time is taken from the group
// drawn on top there, the later one, so that each group's own snapshot time shows it.
TEST_F(Snapshots, OverlappingGroupsGiveThePictureOfTheGroupOnTop) {
    ASSERT_TRUE(Slide("red.png", 0, 2000000));
    SlideGroup *clip = Slide("counter.mp4", 1500000, 4500000);
    ASSERT_TRUE(clip);
    int64_t t = 0;
    ASSERT_EQ(apiGetGroupSnapShotTime(p_, clip, &t), 1);
    ASSERT_EQ(t, 1750000);
    int r = 0;
    std::vector<uint8_t> shot = Snap(t, W, H, &r);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(CounterIndex(shot.data()), 2);
    // Before the overlap the first group is the only one on screen.
    shot = Snap(1000000, W, H, &r);
    ASSERT_EQ(r, 1);
    EXPECT_GT(shot[(60 * W + 80) * 4 + 2], 200);
}

TEST_F(Snapshots, ASnapshotWithoutAPictureLeavesTheBufferBlack) {
    // The sound makes the timeline 4 s long, a second after the last group.
    ASSERT_EQ(apiAddAudioMedia(p_, kwtest::Fixture("tone.wav").c_str(), 1.0, 0, 0, 0, 4000000), 1);
    ASSERT_TRUE(Slide("red.png", 0, 800000));
    ASSERT_TRUE(Slide("red.png", 1000000, 2000000));
    uint8_t source = 0;
    SlideMedia *camera = apiAddMediaCamera(p_, &source, W, H, nullptr, nullptr);
    ASSERT_TRUE(camera);
    ASSERT_TRUE(kwtest::AddSlide(p_, camera, 2000000, 3000000, W, H));
    int r = 0;
    std::vector<uint8_t> shot = Snap(2500000, W, H, &r);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(std::count(shot.begin(), shot.end(), 0), long(kFrame));
    // Between the groups there is no group to take a picture from; the rendered
    // snapshot gets the black frame without calling the host.
    EXPECT_EQ(Kind(apiGetSnapShot(p_, 900000, W, H, shot.data())), SLIDE_ERR_BAD_ARGUMENT);
    SetCallback();
    for (int64_t t : {900000, 3500000}) {
        shot = Snap(t, W, H, &r, true);
        EXPECT_EQ(r, 1) << t;
        EXPECT_EQ(host_.calls.load(), 0);
        EXPECT_EQ(std::count(shot.begin(), shot.end(), 0), long(kFrame)) << t;
    }
    // The thread is still there for a picture.
    shot = Snap(500000, W, H, &r, true);
    EXPECT_EQ(r, 1);
    EXPECT_GT(shot[(60 * W + 80) * 4], 200);
}

TEST_F(Snapshots, TheRenderedSnapshotOfATimeAfterTheOnlyGroupIsBlack) {
    ASSERT_EQ(apiAddAudioMedia(p_, kwtest::Fixture("tone.wav").c_str(), 1.0, 0, 0, 0, 4000000), 1);
    ASSERT_TRUE(Slide("red.png", 0, 1000000));
    SetCallback();
    int r = 0;
    std::vector<uint8_t> shot = Snap(3500000, W, H, &r, true);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(std::count(shot.begin(), shot.end(), 0), long(kFrame));
    shot = Snap(500000, W, H, &r, true);
    EXPECT_EQ(r, 1);
    EXPECT_GT(shot[(60 * W + 80) * 4], 200);
    EXPECT_EQ(host_.calls.load(), 1);
}

TEST_F(Snapshots, BadArgumentsAreRefused) {
    ASSERT_TRUE(Slide("red.png", 0, 1000000));
    std::vector<uint8_t> out(kFrame);
    for (auto call : {apiGetSnapShot, apiGetSnapShotEx}) {
        EXPECT_EQ(Kind(call(nullptr, 0, W, H, out.data())), SLIDE_ERR_BAD_ARGUMENT);
        EXPECT_EQ(Kind(call(p_, 0, W, H, nullptr)), SLIDE_ERR_BAD_ARGUMENT);
        EXPECT_EQ(Kind(call(p_, 0, 0, H, out.data())), SLIDE_ERR_BAD_ARGUMENT);
        EXPECT_EQ(Kind(call(p_, 0, 50000, 50000, out.data())), SLIDE_ERR_BAD_ARGUMENT);
        EXPECT_EQ(Kind(call(p_, 1000001, W, H, out.data())), SLIDE_ERR_BAD_ARGUMENT);
        EXPECT_EQ(Kind(call(p_, -1, W, H, out.data())), SLIDE_ERR_BAD_ARGUMENT);
    }
    // The rendered snapshot needs the encode callback.
    EXPECT_EQ(Kind(apiGetSnapShotEx(p_, 0, W, H, out.data())), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(apiStopSnapshot(nullptr), 1);
}

TEST(SnapshotTimes, GroupsOnTheTimelineAndTheirThumbnailTimes) {
    kwtest::ProjectHandle p(apiCreateSlide());
    std::vector<SlideGroup *> groups;
    SlideMedia *m = apiAddMediaSource2(p, 1, 1, SLIDE_PIX_BGRA, 4, "\0\0\0\xff");
    ASSERT_TRUE(m);
    int64_t ignored = 0;
    int count = 2;
    EXPECT_EQ(Kind(apiGetSnapShotTime(p, &ignored, &count)), SLIDE_ERR_BAD_ARGUMENT);  // no groups
    for (int i = 0; i < 5; i++) {
        FilterMoveParam param{};
        SlideGroup *g = apiCreateSlideGroup(p, i * 2000000, (i + 1) * 2000000, &param);
        ASSERT_TRUE(g);
        // Two elements, the last starting 500 ms into the group.
        for (int64_t start : {0, 500000}) {
            SlideElementTime t{};
            t.timeline_start = start;
            t.timeline_end = 2000000;
            ASSERT_EQ(apiAddSlideGroupElement(p, g, m, &t, &param), 1);
        }
        groups.push_back(g);
    }
    auto time_of = [](int i) { return i * 2000000 + 500000 + 250000; };
    int64_t t = 0;
    ASSERT_EQ(apiGetGroupSnapShotTime(p, groups[1], &t), 1);
    EXPECT_EQ(t, time_of(1));

    int64_t times[9] = {};
    count = 2;
    ASSERT_EQ(apiGetSnapShotTime(p, times, &count), 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(times[0], time_of(0));
    EXPECT_EQ(times[1], time_of(4));
    for (int capacity : {5, 9}) {
        count = capacity;
        ASSERT_EQ(apiGetSnapShotTime(p, times, &count), 1);
        EXPECT_EQ(count, 5);
        for (int i = 0; i < 5; i++) EXPECT_EQ(times[i], time_of(i));
    }
    count = 0;
    times[0] = -7;
    ASSERT_EQ(apiGetSnapShotTime(p, times, &count), 1);
    EXPECT_EQ(times[0], -7);

    // A later group of the same index decides the time.
    groups[3]->index = groups[1]->index;
    ASSERT_EQ(apiGetGroupSnapShotTime(p, groups[1], &t), 1);
    EXPECT_EQ(t, time_of(3));

    // A child group lies on the timeline at its parent's start plus its own.
    FilterMoveParam param{};
    SlideGroup *child = apiCreateSlideGroup(p, 300000, 900000, &param);
    ASSERT_TRUE(child);
    ASSERT_EQ(apiSlideGroupAddGroup(p, groups[2], child), 1);
    EXPECT_EQ(apiGetGroupTimeLineFrom(p, child), 4300000);
    EXPECT_EQ(apiGetGroupTimeLineTo(p, child), 4900000);
    EXPECT_EQ(apiGetGroupTimeLineFrom(p, groups[2]), 4000000);
    EXPECT_EQ(Kind(apiGetGroupSnapShotTime(p, child, &t)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiGetGroupTimeLineFrom(nullptr, child)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiGetGroupTimeLineTo(p, reinterpret_cast<SlideGroup *>(&t))), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiGetGroupSnapShotTime(p, groups[0], nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiGetSnapShotTime(p, nullptr, &count)), SLIDE_ERR_BAD_ARGUMENT);
}

// ------------------------------------------------------------------ beside other calls

void *RequestOnThread(void *arg) {
    auto *self = static_cast<std::pair<SlideContext *, int> *>(arg);
    std::vector<uint8_t> out(kFrame);
    self->second = apiGetSnapShotEx(self->first, 500000, W, H, out.data());
    return nullptr;
}

TEST_F(Snapshots, ARequestWhileOneWaitsIsRefusedAndNothingElseStarts) {
    SetCallback();
    ASSERT_TRUE(Slide("red.png", 0, 1000000));
    ASSERT_EQ(apiSetOutPath(p_, dir_.file("blocked.mp4").c_str()), 1);
    host_.release = false;
    std::pair<SlideContext *, int> first{p_, 0};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, RequestOnThread, &first), 0);
    kw::platform::PollUntil([&] { return host_.inside.load(); }, 1);
    std::vector<uint8_t> out(kFrame);
    EXPECT_EQ(Kind(apiGetSnapShotEx(p_, 500000, W, H, out.data())), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiGetSnapShot(p_, 500000, W, H, out.data())), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiEditMedia(p_)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_FALSE(kwtest::FileExists(dir_.file("blocked.mp4")));
    // A stop while the host draws ends the thread after this frame, not the request.
    EXPECT_EQ(apiStopSnapshot(p_), 1);
    host_.release = true;
    pthread_join(thread, nullptr);
    EXPECT_EQ(first.second, 1);
    EXPECT_EQ(host_.calls.load(), 1);
    EXPECT_EQ(apiGetSnapShotEx(p_, 500000, W, H, out.data()), 1);
}

TEST_F(Snapshots, RequestsWorkAfterAStopAndAfterAFailedCallback) {
    SetCallback();
    ASSERT_TRUE(Slide("red.png", 0, 1000000));
    int r = 0;
    Snap(500000, W, H, &r, true);
    ASSERT_EQ(r, 1);
    EXPECT_NE(p_->dispatch_pid.load(), pthread_t(0));  // the thread stays for the next request
    ASSERT_EQ(apiStopSnapshot(p_), 1);
    Snap(500000, W, H, &r, true);
    EXPECT_EQ(r, 1);
    host_.fail_next = 1;
    Snap(500000, W, H, &r, true);
    EXPECT_EQ(Kind(r), SLIDE_ERR_FAILED);
    std::vector<uint8_t> shot = Snap(500000, W, H, &r, true);
    EXPECT_EQ(r, 1);
    EXPECT_GT(shot[(60 * W + 80) * 4], 200);
    // A pause left by the export controls does not hold a snapshot.
    ASSERT_EQ(apiEditMediaPause(p_), 1);
    for (int i = 0; i < 2; i++) {
        Snap(500000, W, H, &r, true);
        EXPECT_EQ(r, 1);
    }
    EXPECT_EQ(host_.calls.load(), 6);
}

TEST_F(Snapshots, ARequestDuringAnExportIsRefusedAndTheExportIsUnharmed) {
    SetCallback();
    ASSERT_TRUE(Slide("red.png", 0, 1000000));
    ASSERT_TRUE(Slide("counter.mp4", 1000000, 3000000));
    ASSERT_EQ(apiSetOutPath(p_, dir_.file("refused.mp4").c_str()), 1);
    int r = 0;
    Snap(1500000, W, H, &r, true);
    ASSERT_EQ(r, 1);
    // The snapshot thread is a run of its own: no export beside it.
    EXPECT_EQ(Kind(apiEditMedia(p_)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_FALSE(kwtest::FileExists(dir_.file("refused.mp4")));
    ASSERT_EQ(apiStopSnapshot(p_), 1);
    EXPECT_EQ(p_->dispatch_pid.load(), pthread_t(0));
    host_.snapshot_during_export = 5;
    const std::vector<uint8_t> frames = ExportFrames("during.mp4", "rgba");
    EXPECT_EQ(Kind(host_.refused_ex), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(host_.refused_plain), SLIDE_ERR_BAD_ARGUMENT);
    ASSERT_EQ(frames.size(), 30 * kFrame);
    for (int n = 10; n < 30; n++) EXPECT_EQ(CounterIndex(&frames[n * kFrame]), n - 10) << n;
    // And snapshots work again after it.
    std::vector<uint8_t> shot = Snap(1500000, W, H, &r, true);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(CounterIndex(shot.data()), 5);
}

int IgnoreFrame(SlideFrame *, void *) { return 0; }

TEST_F(Snapshots, APreviewWaitsForTheSnapshotThreadToStopAndRefusesSnapshotsWhileItRuns) {
    SetCallback();
    ASSERT_EQ(apiSetPreviewCallback(p_, IgnoreFrame, nullptr, nullptr), 1);
    ASSERT_TRUE(Slide("red.png", 0, 3000000));
    ASSERT_EQ(apiPreviewInit(p_), 1);
    int r = 0;
    Snap(500000, W, H, &r, true);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(Kind(apiPreview(p_)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(p_->preview_video_pid.load(), pthread_t(0));
    ASSERT_EQ(apiStopSnapshot(p_), 1);
    ASSERT_EQ(apiPreview(p_), 1);
    EXPECT_NE(p_->preview_video_pid.load(), pthread_t(0));
    // Stopping snapshots leaves the preview playing.
    EXPECT_EQ(apiStopSnapshot(p_), 1);
    EXPECT_EQ(apiGetSlidePlayStatus(p_), SLIDE_STATUS_PLAYING);
    EXPECT_EQ(p_->stop.load(), 0);
    std::vector<uint8_t> out(kFrame);
    EXPECT_EQ(Kind(apiGetSnapShot(p_, 500000, W, H, out.data())), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiGetSnapShotEx(p_, 500000, W, H, out.data())), SLIDE_ERR_BAD_ARGUMENT);
    ASSERT_EQ(apiStopView(p_), 1);
    Snap(500000, W, H, &r, true);
    EXPECT_EQ(r, 1);
    Snap(500000, W, H, &r);
    EXPECT_EQ(r, 1);
}

}  // namespace
