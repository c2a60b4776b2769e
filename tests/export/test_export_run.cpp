// Renders through apiEditMedia with a stand-in frame walk that draws known layers, and
// checks the files with ffprobe and ffmpeg: encoder, GIF and still outputs, border,
// export window, stop, free space, disk full, the refused outputs and the stream copy.
#include <gtest/gtest.h>

#include <kerrow/audio_track.h>
#include <kerrow/export.h>
#include <kerrow/group.h>
#include <kerrow/media_list.h>
#include <kerrow/settings.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/common.h"
#include "slide/export_driver.h"
#include "slide/export_threads.h"
#include "slide/slide_context.h"
#include "support/handles.h"
#include "support/support.h"
#include "support/test_clock.h"
#include "support/webp_anim.h"

namespace {

using kwtest::Kind;

constexpr int W = 160, H = 120;

// The stand-in walk: one full-frame layer per frame, blue before 1 s and green from
// then on (`graded`: gray 10 x the frame index instead); no layer at all in
// [1.5 s, 1.7 s). It notes the first time it was asked for, and stops the export (as a
// host would, from its own thread) at frame `stop_at`.
struct WalkState {
    // -1 means the walk has not been asked yet; frame times start at 0, so no real time can be
    // mistaken for it.
    std::atomic<int64_t> first_time{-1};
    // Counts calls of the walk, including those that return no layer. It runs on across exports,
    // so a test that exports twice and depends on the count or on `stop_at` sets it back to 0
    // first.
    std::atomic<int> frames{0};
    // Compared with the zero-based call index, not with a time; -1 matches no call.
    int stop_at = -1;
    bool graded = false;
    SlideContext *ctx = nullptr;
    // The layers point straight into these buffers, so the state has to outlive any run that draws
    // from them.
    std::vector<uint8_t> blue, green, gray;
    // The vectors start zeroed, so only the colour byte and alpha need setting. Bytes are in BGRA
    // order: offset 0 is blue, 1 is green. The gray buffer is filled later, by the walk.
    WalkState() : blue(W * H * 4), green(W * H * 4), gray(W * H * 4) {
        for (int i = 0; i < W * H; i++) {
            blue[i * 4] = 255, blue[i * 4 + 3] = 255;
            green[i * 4 + 1] = 255, green[i * 4 + 3] = 255;
        }
    }
};
// The walk receives no user pointer, so it finds its state here. The fixture sets it before a test
// and clears it afterwards.
WalkState *g_walk = nullptr;

// Ignores the group it is given and decides from the time alone, which is why the fixture's group
// needs no real layout. It returns 1 with or without a layer; a frame without one keeps its render
// list untouched.
int StandInWalk(SlideContext *ctx, SlideGroup *, int64_t t, SlideFrame *frame) {
    WalkState &s = *g_walk;
    int64_t expected = -1;
    // The exchange succeeds only while the value is still -1, so later calls leave the first time
    // in place.
    s.first_time.compare_exchange_strong(expected, t);
    const int n = s.frames++;
    if (n == s.stop_at) apiStopEdit(s.ctx ? s.ctx : ctx);
    if (t >= 1500000 && t < 1700000) return 1;
    // Zeroed memory matters here: fields not set below, such as show[0] and show[1], must read as
    // 0 to put the layer at the top left corner.
    auto *it = static_cast<RenderItem *>(av_mallocz(sizeof(RenderItem)));
    it->w = W, it->h = H, it->pitch = W * 4, it->fmt = SLIDE_PIX_BGRA;
    it->buff = (t < 1000000 ? s.blue : s.green).data();
    if (s.graded) {
        // The integer division gives the frame index at 10 fps: 1900000 / 100000 = 19, gray 190.
        // The value fits a byte up to index 25, beyond the 19 this two-second timeline reaches.
        const uint8_t v = static_cast<uint8_t>(10 * (t / 100000));
        // One buffer serves all graded frames and is rewritten on each call, so a layer kept from
        // an earlier frame would change its gray too.
        for (size_t i = 0; i < s.gray.size(); i += 4) s.gray[i] = s.gray[i + 1] = s.gray[i + 2] = v, s.gray[i + 3] = 255;
        it->buff = s.gray.data();
    }
    it->show[2] = W, it->show[3] = H;
    frame->render_list = it;
    return 1;
}

// Gives each test a two-second project at 10 fps, that is 20 frame times at 0 to 1.9 s, whose
// frames come from StandInWalk. The media and the group are still needed, as they give the project
// its total time. Tests go through Export, which leaves the file's path in `path_` for the
// readers.
class ExportRun : public ::testing::Test {
protected:
    void SetUp() override {
        g_walk = &walk_;
        ExportSetWalkForTest(StandInWalk);
        ASSERT_TRUE(p_.get());
        ASSERT_EQ(apiSetFrameSize(p_, W, H), 1);
        SlideMedia *m = apiAddMediaSource(p_, kwtest::Fixture("red.png").c_str(), 0, 0);
        ASSERT_TRUE(m);
        FilterMoveParam param{};
        SlideGroup *g = apiCreateSlideGroup(p_, 0, 2000000, &param);
        ASSERT_TRUE(g);
        SlideElementTime t{};
        t.timeline_end = 2000000;
        ASSERT_EQ(apiAddSlideGroupElement(p_, g, m, &t, &param), 1);
        ASSERT_EQ(p_->totaltime.load(), 2000000);
        p_->fps = 10;
    }
    void TearDown() override {
        // The project goes first, while the hook and its state still stand: StandInWalk
        // dereferences g_walk without a null check, so clearing the pointer earlier would leave a
        // running walk nothing to read.
        p_.reset();
        ExportSetWalkForTest(nullptr);
        g_walk = nullptr;
    }
    int Export(const std::string &name) {
        path_ = dir_.file(name);
        // A refused path gives 0, which is neither the success value 1 nor one of the negative
        // codes of apiEditMedia.
        if (apiSetOutPath(p_, path_.c_str()) != 1) return 0;
        return apiEditMedia(p_);
    }
    // BGRA of pixel (x, y) of every decoded frame.
    std::vector<std::array<uint8_t, 4>> PixelPerFrame(int x, int y, int w = W, int h = H) {
        // With passthrough, ffmpeg neither repeats nor drops frames to reach a constant rate, so
        // each entry returned is one stored frame.
        std::vector<uint8_t> raw = kwtest::FfmpegDecodeRaw(path_, "bgra", {"-fps_mode", "passthrough"});
        std::vector<std::array<uint8_t, 4>> out;
        const size_t frame = static_cast<size_t>(w) * h * 4;
        // Takes whole frames only. `w` and `h` must be the size of the file, border included; with
        // a wrong size the offsets drift from frame to frame and the pixel read is another one.
        for (size_t off = 0; off + frame <= raw.size(); off += frame) {
            std::array<uint8_t, 4> v;
            memcpy(v.data(), &raw[off + (static_cast<size_t>(y) * w + x) * 4], 4);
            out.push_back(v);
        }
        return out;
    }
    WalkState walk_;
    kwtest::ProjectHandle p_{kwtest::NewMediaProject()};
    kwtest::TempFolder dir_;
    std::string path_;
};

// The wide bounds allow for lossy coding, but a swap of red and blue still fails, because byte 2
// would then be the bright one.
bool IsBlue(const std::array<uint8_t, 4> &v) { return v[0] > 200 && v[1] < 50 && v[2] < 50; }
bool IsGreen(const std::array<uint8_t, 4> &v) { return v[1] > 200 && v[0] < 50 && v[2] < 50; }

bool IsBlack(const std::array<uint8_t, 4> &v) { return v[0] < 40 && v[1] < 40 && v[2] < 40; }

TEST_F(ExportRun, AVideoGetsEveryFrameTimeBlueStaysBlueAndProgressEndsAt1000) {
    ASSERT_EQ(Export("out.mp4"), 1);
    EXPECT_EQ(apiEditProgress(p_), 1000);
    auto probe = kwtest::Ffprobe(path_, {"-count_frames"});
    ASSERT_FALSE(probe.empty());
    auto &v = probe["streams"][0];
    EXPECT_EQ(v["width"], W);
    EXPECT_EQ(v["height"], H);
    // 20 frame times; the two without layers are black frames, so the rate stays 10 fps.
    EXPECT_EQ(std::stoi(v["nb_read_frames"].get<std::string>()), 20);
    auto px = PixelPerFrame(80, 60);
    ASSERT_EQ(px.size(), 20u);
    EXPECT_TRUE(IsBlue(px.front()));
    // Frames 15 and 16 are at 1.5 s and 1.6 s. Frame 17, at 1.7 s, has a layer again because the
    // gap excludes its end.
    EXPECT_TRUE(IsBlack(px[15]));
    EXPECT_TRUE(IsBlack(px[16]));
    EXPECT_TRUE(IsGreen(px[17]));
    EXPECT_TRUE(IsGreen(px.back()));
    const std::vector<double> times = kwtest::FfprobeVideoFrameTimes(path_);
    ASSERT_EQ(times.size(), 20u);
    for (size_t k = 0; k < times.size(); ++k) EXPECT_NEAR(times[k], 0.1 * double(k), 0.001) << k;
}

TEST_F(ExportRun, ABorderFramesThePushedPicture) {
    ASSERT_EQ(apiSetFrameAppendBlackSize(p_, 10, 10, 10, 10), 1);
    ASSERT_EQ(Export("border.mp4"), 1);
    auto probe = kwtest::Ffprobe(path_);
    EXPECT_EQ(probe["streams"][0]["width"], W + 20);
    EXPECT_EQ(probe["streams"][0]["height"], H + 20);
    // With a border of 10, (20, 20) lies 10 pixels inside the picture and (3, 3) lies in the
    // border. The enlarged size has to be passed to split the frames correctly.
    auto inside = PixelPerFrame(20, 20, W + 20, H + 20);
    auto border = PixelPerFrame(3, 3, W + 20, H + 20);
    ASSERT_FALSE(inside.empty());
    EXPECT_TRUE(IsBlue(inside.front()));
    // The blue byte is enough: the first picture is pure blue, so any spill into the border would
    // raise it. Both lists come from the same file, so a filled `inside` means a filled `border`.
    EXPECT_LT(border.front()[0], 40);
}

TEST_F(ExportRun, TheExportWindowStartsAtItsFrameAndStampsFromZero) {
    ASSERT_EQ(apiSetLimitOutTime(p_, 500000, 1500000), 1);
    ASSERT_EQ(Export("window.mp4"), 1);
    EXPECT_EQ(walk_.first_time.load(), 500000);
    auto packets = kwtest::FfprobeVideoPackets(path_);
    ASSERT_EQ(packets.size(), 10u);
    // Packets are listed in the order they are stored, which with reordered frames need not be
    // display order, so the lowest time is searched for.
    double first = 1e9;
    for (auto &pk : packets) first = std::min(first, pk.pts_time);
    EXPECT_NEAR(first, 0.0, 0.01);
    EXPECT_EQ(apiEditProgress(p_), 1000);
}

TEST_F(ExportRun, AnEmptyWindowGivesProgress1000AndNoFrames) {
    // The window starts after its own end and also past the two-second timeline, yet the setter
    // accepts it; the run then has no frame time to visit.
    ASSERT_EQ(apiSetLimitOutTime(p_, 3000000, 2000000), 1);
    Export("empty.mp4");
    EXPECT_EQ(apiEditProgress(p_), 1000);
    EXPECT_EQ(walk_.frames.load(), 0);
}

TEST_F(ExportRun, StopMidwayLeavesAReadableShorterFile) {
    // Index 5 is the sixth call, at 0.5 s. The checks below leave a range because frames may still
    // be under way when the stop is noticed.
    walk_.stop_at = 5;
    walk_.ctx = p_;
    // A coder without look-ahead has packets to show for the frames before the stop.
    ASSERT_EQ(apiSetVideoCodec(p_, "mpeg4"), 1);
    EXPECT_EQ(Export("stopped.mp4"), 1);
    auto probe = kwtest::Ffprobe(path_, {"-count_frames"});
    ASSERT_FALSE(probe.empty());
    const int n = std::stoi(probe["streams"][0]["nb_read_frames"].get<std::string>());
    EXPECT_GE(n, 1);
    EXPECT_LT(n, 18);
    // The next export is not cut short by the stop left set.
    walk_.stop_at = -1;
    walk_.frames = 0;
    ASSERT_EQ(Export("again.mp4"), 1);
    EXPECT_EQ(walk_.frames.load(), 20);
}

TEST_F(ExportRun, AGifHasTheComposedColoursUnswapped) {
    ASSERT_EQ(Export("out.gif"), 1);
    auto px = PixelPerFrame(80, 60);
    // The two frames without layers are counted as well, so the GIF also keeps all 20 frame times.
    ASSERT_EQ(px.size(), 20u);
    EXPECT_TRUE(IsBlue(px.front()));
    EXPECT_TRUE(IsGreen(px.back()));
}

TEST_F(ExportRun, AStillWritesTheFirstFrameWithLayersUnswapped) {
    for (const char *name : {"still.png", "still.jpg", "still.bmp"}) {
        SCOPED_TRACE(name);
        walk_.frames = 0;
        ASSERT_EQ(Export(name), 1);
        // One call suffices because the frame at time 0 already has a layer.
        EXPECT_EQ(walk_.frames.load(), 1);
        // Nothing in this test asks for a stop, as `stop_at` is -1: the export sets the flag
        // itself once the still is done.
        EXPECT_EQ(p_->stop.load(), 1);
        auto px = PixelPerFrame(80, 60);
        ASSERT_EQ(px.size(), 1u);
        EXPECT_TRUE(IsBlue(px.front()));
    }
}

TEST_F(ExportRun, AWebpHoldsEveryPictureForItsTimeAndLooksLikeTheGif) {
    // Graded frames differ from their neighbours by 10 levels, so the two black frames of the gap
    // are the only equal neighbours and the only ones that can be joined.
    walk_.graded = true;
    ASSERT_EQ(Export("out.gif"), 1);
    const std::string gif = path_;
    ASSERT_EQ(Export("out.webp"), 1);
    kwtest::WebpmuxInfo info;
    ASSERT_TRUE(kwtest::WebpmuxReadInfo(path_, &info));
    EXPECT_EQ(info.width, W);
    EXPECT_EQ(info.height, H);
    // 20 frame times of 100 ms; the two without layers are black, one black picture
    // held until 1.7 s.
    std::vector<int> durations(19, 100);
    durations[15] = 200;
    EXPECT_EQ(info.durations, durations);
    kwtest::AnimatedWebp webp;
    ASSERT_TRUE(kwtest::DecodeAnimatedWebp(path_, &webp));
    ASSERT_EQ(webp.frames.size(), 19u);
    // 18 pictures of 100 ms and one of 200 ms make 2000 ms.
    EXPECT_EQ(webp.frames.back().end_ms, 2000);
    const size_t frame = size_t(W) * H * 4;
    std::vector<uint8_t> gif_rgba = kwtest::FfmpegDecodeRaw(gif, "rgba", {"-fps_mode", "passthrough"});
    ASSERT_EQ(gif_rgba.size(), 20 * frame);
    for (size_t k = 0; k < 20; k++) {
        // Frames 15 and 16 of the GIF both map to WebP picture 15; from there the index is one
        // behind, so 17 maps to 16 and 19 to 18.
        const size_t j = k <= 15 ? k : k - 1;  // the GIF's second black frame is the WebP's 15th held
        // Keeps the largest difference of a single colour byte, not a mean, so one wrong pixel is
        // enough to fail. Alpha is left out.
        int worst = 0;
        for (size_t i = 0; i < frame; i += 4)
            for (size_t c = 0; c < 3; c++)
                worst = std::max(worst, std::abs(int(webp.frames[j].rgba[i + c]) - int(gif_rgba[k * frame + i + c])));
        EXPECT_LE(worst, 4) << "frame " << k;
    }
    EXPECT_LT(webp.frames[15].rgba[0] + webp.frames[15].rgba[1] + webp.frames[15].rgba[2], 30);
}

TEST_F(ExportRun, RefusedOutputsReturnTheirKinds) {
    EXPECT_EQ(Kind(apiEditMedia(nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    // A WebP that cannot be written is refused before the run, and nothing is made.
    EXPECT_EQ(Kind(Export("missing/out.webp")), SLIDE_ERR_BAD_ARGUMENT);
    // The walk was never called, so the refusal came before any frame was composed.
    EXPECT_EQ(walk_.frames.load(), 0);
    EXPECT_EQ(Kind(Export("no_extension")), SLIDE_ERR_BAD_ARGUMENT);
    // Audio only without any audio track.
    EXPECT_EQ(Kind(Export("out.wav")), SLIDE_ERR_BAD_ARGUMENT);
    // A host encoder surface needs the encode callback.
    ASSERT_EQ(apiSetEncoderSurfaceCallback(p_, 7), 1);
    EXPECT_EQ(Kind(Export("surface.mp4")), SLIDE_ERR_BAD_ARGUMENT);
    // Cleared directly so that the space checks below are not refused for the surface instead.
    p_->encoder_surface = 0;
    // 2 s at default rates need about 0.21 MiB, plus 5.
    ASSERT_EQ(apiSetFreeSpaceSize(p_, 5.1), 1);
    EXPECT_EQ(Kind(Export("space.mp4")), SLIDE_ERR_NO_SPACE);
    ASSERT_EQ(apiSetFreeSpaceSize(p_, 6), 1);
    EXPECT_EQ(Export("space.mp4"), 1);
}

TEST_F(ExportRun, ADiskThatFillsUpGivesKind13WithoutHanging) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // MPEG-TS keeps its header in the write buffer: the failure comes from the writers.
    path_ = dir_.file("full.ts");
    // Writes to /dev/full fail with "no space left on device". The link gives that device a name
    // with an extension, from which the export picks its format.
    ASSERT_EQ(symlink("/dev/full", path_.c_str()), 0);
    ASSERT_EQ(apiSetOutPath(p_, path_.c_str()), 1);
    const int r = apiEditMedia(p_);
    EXPECT_LT(r, 0);
    EXPECT_EQ(Kind(r), SLIDE_ERR_WRITE);
    for (const char *name : {"full.gif", "full.webp"}) {
        SCOPED_TRACE(name);
        path_ = dir_.file(name);
        ASSERT_EQ(symlink("/dev/full", path_.c_str()), 0);
        ASSERT_EQ(apiSetOutPath(p_, path_.c_str()), 1);
        EXPECT_EQ(Kind(apiEditMedia(p_)), SLIDE_ERR_WRITE);
    }
}

TEST_F(ExportRun, ControlCallsAnswerOnANullProject) {
    EXPECT_EQ(Kind(apiEditMediaPause(nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiEditMediaContinue(nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    // Progress and stop answer a null project with a plain 0, unlike the other calls here, which
    // return an error code.
    EXPECT_EQ(apiEditProgress(nullptr), 0);
    EXPECT_EQ(apiStopEdit(nullptr), 0);
    EXPECT_EQ(Kind(apiSetPrevewSpeed(nullptr, 2.0)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(apiEditMediaPause(p_), 1);
    EXPECT_EQ(p_->play_status.load(), SLIDE_STATUS_PAUSED);
    EXPECT_EQ(apiEditMediaContinue(p_), 1);
    EXPECT_EQ(p_->play_status.load(), SLIDE_STATUS_PLAYING);
}

TEST_F(ExportRun, ANewSpeedRescalesTheTimeline) {
    SlideGroup *g = p_->group_list.load();
    ASSERT_EQ(apiSetPrevewSpeed(p_, 2.0), 1);
    EXPECT_EQ(g->end.load(), 1000000);
    EXPECT_EQ(p_->totaltime.load(), 1000000);
    // The speed replaces the earlier one rather than multiplying it: going from 2.0 to 0.5
    // stretches 1 s by four to 4 s, where a compounded speed would give 2 s.
    ASSERT_EQ(apiSetPrevewSpeed(p_, 0.5), 1);
    EXPECT_EQ(g->end.load(), 4000000);
    EXPECT_EQ(p_->totaltime.load(), 4000000);
}

TEST(ExportRules, OutputKindsLimitsAndFitting) {
    struct Ext {
        const char *ext;
        bool audio;
    } exts[] = {{".MP3", true}, {".wavx", true}, {".m4r", true}, {".aac", true}, {".mp4", false}, {".wa", false}};
    // The table shows that case is ignored and that a longer extension such as .wavx still counts
    // by its beginning, while the shorter .wa does not.
    for (auto &e : exts) EXPECT_EQ(ExportIsAudioOnlyExtension(e.ext), e.audio) << e.ext;
    EXPECT_TRUE(ExportNeedsMoreSpace(10, 60000000, 0, 0));   // 6.41 + 5 > 10
    EXPECT_FALSE(ExportNeedsMoreSpace(12, 60000000, 0, 0));
    EXPECT_FALSE(ExportNeedsMoreSpace(0, 60000000, 0, 0));   // unknown: no test
    // The rate is given in thousands of bits: 768 becomes 768000. Results are held between 200000
    // and 100000000, so 20 is raised and 150000 is cut.
    EXPECT_EQ(ExportVideoBitrate(20), 200000);
    EXPECT_EQ(ExportVideoBitrate(150000), 100000000);
    EXPECT_EQ(ExportVideoBitrate(768), 768000);
    EXPECT_EQ(ExportEncoderThreads(0), 0);  // the encoder decides
    EXPECT_EQ(ExportEncoderThreads(3), 3);
    EXPECT_EQ(ExportEncoderThreads(9), 4);
    int w = 0, h = 0;
    float f = 0;
    // Both sides exceed the limit, so the size shrinks in steps of 0.95. After 25 steps about
    // 923,000 pixels would remain, above the 921,600 of 1280x720; after 26 there are about
    // 833,000, although the height of 790 is still over 720.
    ExportFitSize(4000, 3000, 1280, 720, &w, &h, &f);
    EXPECT_EQ(w, 1054);
    EXPECT_EQ(h, 790);
    EXPECT_NEAR(f, std::pow(0.95, 26), 1e-4);
    ExportFitSize(2000, 500, 1280, 720, &w, &h, &f);  // larger in one direction only
    EXPECT_EQ(w, 2000);
    EXPECT_EQ(f, 1.0f);
}

}  // namespace

namespace {

// Uses no fixture, so the project's own groups are what is exported. Two three-second groups stand
// end to end, and each gives 30 of the 60 packets expected.
TEST(ExportQuick, StreamCopyPutsTheClipsEndToEndWhateverTheirTimeBases) {
    kwtest::ProjectHandle p = kwtest::NewMediaProject();
    kwtest::TempFolder dir;
    ASSERT_EQ(apiSetFrameSize(p, 160, 120), 1);
    int64_t at = 0;
    for (const char *clip : {"clip_a.mp4", "clip_b.mp4"}) {
        SlideMedia *m = apiAddMediaSource(p, kwtest::Fixture(clip).c_str(), 0, 0);
        ASSERT_TRUE(m);
        ASSERT_EQ(apiSetMediaQuickOuput(p, m), 1);
        FilterMoveParam param{};
        SlideGroup *g = apiCreateSlideGroup(p, at, at + 3000000, &param);
        ASSERT_TRUE(g);
        SlideElementTime t{};
        // Element times count from the start of their group, so the second clip also ends at
        // 3000000 although its group starts at 3 s.
        t.timeline_end = 3000000;
        ASSERT_EQ(apiAddSlideGroupElement(p, g, m, &t, &param), 1);
        at += 3000000;
    }
    const std::string out = dir.file("copy.mp4");
    ASSERT_EQ(apiSetOutPath(p, out.c_str()), 1);
    ASSERT_EQ(apiEditMedia(p), 1);
    auto packets = kwtest::FfprobeVideoPackets(out);
    ASSERT_EQ(packets.size(), 60u);
    std::vector<double> times;
    for (auto &pk : packets) times.push_back(pk.pts_time);
    std::sort(times.begin(), times.end());
    EXPECT_NEAR(times[0], 0.0, 0.001);
    EXPECT_NEAR(times[29], 2.9, 0.001);
    // The second clip begins at 3.01 s, 0.11 s after the last packet of the first; its own last
    // packet is 2.9 s later, at 5.91 s.
    EXPECT_NEAR(times[30], 3.01, 0.001);
    EXPECT_NEAR(times[59], 5.91, 0.001);
}

}  // namespace

namespace {

// The strongest frequency of mono samples between two indices, by zero crossings.
double ZeroCrossingHz(const std::vector<int16_t> &s, size_t from, size_t to, int rate) {
    int crossings = 0;
    // Stops at the last sample, but the division below still uses the full span, so callers first
    // check that enough samples exist; too few would give a low frequency.
    for (size_t i = from + 1; i < to && i < s.size(); i++)
        if ((s[i - 1] < 0) != (s[i] < 0)) crossings++;
    // Two crossings make a cycle. For 440 Hz from sample 4410 to 44100, 0.9 s, about 792 crossings
    // give 396 cycles, and 396 / 0.9 = 440.
    return crossings / 2.0 / (static_cast<double>(to - from) / rate);
}

std::vector<int16_t> DecodeMono(const std::string &path) {
    // Mixing to mono at 44100 Hz, whatever the file holds, lets callers use sample indices as
    // times.
    kwtest::CommandResult r = kwtest::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-ac", "1",
                                           "-ar", "44100", "-f", "s16le", "-"});
    std::vector<int16_t> s(r.out.size() / 2);
    memcpy(s.data(), r.out.data(), s.size() * 2);
    return s;
}

TEST_F(ExportRun, AVideoWithMusicCarriesTheTone) {
    ASSERT_EQ(apiSetAudioBackgroundMuisc(p_, kwtest::Fixture("tone.wav").c_str(), 0, 0), 1);
    ASSERT_EQ(Export("music.mp4"), 1);
    auto probe = kwtest::Ffprobe(path_);
    ASSERT_EQ(probe["streams"].size(), 2u);
    auto &a = probe["streams"][1];
    EXPECT_EQ(a["codec_type"], "audio");
    EXPECT_EQ(a["sample_rate"], "44100");
    EXPECT_EQ(a["channels"], 2);
    EXPECT_NEAR(std::stod(a["duration"].get<std::string>()), 2.0, 0.1);
    auto s = DecodeMono(path_);
    ASSERT_GT(s.size(), 44100u);
    EXPECT_NEAR(ZeroCrossingHz(s, 4410, 44100, 44100), 440, 5);
}

// Stopped at any frame, the file's audio ends with its last video frame (within one
// AAC frame), not at the end of the timeline, however far the music was mixed.
TEST_F(ExportRun, AStoppedExportEndsItsAudioWithItsLastFrame) {
    ASSERT_EQ(apiSetAudioBackgroundMuisc(p_, kwtest::Fixture("tone.wav").c_str(), 0, 0), 1);
    for (int stop_at : {3, 12}) {
        SCOPED_TRACE(stop_at);
        walk_.stop_at = stop_at;
        walk_.frames = 0;
        walk_.ctx = p_;
        ASSERT_EQ(Export("stopped_music.mp4"), 1);
        auto probe = kwtest::Ffprobe(path_);
        ASSERT_EQ(probe["streams"].size(), 2u);
        // A missing duration reads as 0 and fails the lower bound below instead of throwing.
        const double video = std::stod(probe["streams"][0].value("duration", "0"));
        const double audio = std::stod(probe["streams"][1].value("duration", "0"));
        EXPECT_GT(video, 0.1);
        EXPECT_LT(video, 1.9);
        // One AAC frame is 1024 samples, 23.2 ms at 44100 Hz; with 2 ms for rounding the two ends
        // may differ by about 25 ms.
        EXPECT_NEAR(audio, video, 1024.0 / 44100 + 0.002) << "video " << video << " s";
    }
}

// The end of an export is waited for in short steps: no wait of the run sleeps 50 ms
// or more at a time, whatever the output.
TEST_F(ExportRun, TheEndOfARunIsWaitedForInShortSteps) {
    ASSERT_EQ(apiSetAudioBackgroundMuisc(p_, kwtest::Fixture("tone.wav").c_str(), 0, 0), 1);
    kwtest::LongestSleepClock clock;
    // The names cover a video, an audio-only file, a GIF and a still, which finish their runs
    // differently. The clock is reset before each, so a long sleep is reported for the output that
    // caused it.
    for (const char *name : {"steps.mp4", "steps.m4a", "steps.gif", "steps.png"}) {
        clock.reset();
        ASSERT_EQ(Export(name), 1) << name;
        EXPECT_LT(clock.longest(), 50) << name;
    }
}

TEST_F(ExportRun, AudioOnlyOutputsFollowTheMusic) {
    ASSERT_EQ(apiSetAudioBackgroundMuisc(p_, kwtest::Fixture("tone.wav").c_str(), 0, 0), 1);
    for (const char *name : {"out.wav", "out.m4a", "out.mp3"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(Export(name), 1);
        auto probe = kwtest::Ffprobe(path_);
        ASSERT_EQ(probe["streams"].size(), 1u);
        EXPECT_EQ(probe["streams"][0]["codec_type"], "audio");
        auto s = DecodeMono(path_);
        // 83790 samples are 1.9 s of the two-second timeline, which leaves a tenth of a second for
        // what a codec may trim.
        EXPECT_GE(s.size(), 44100u * 19 / 10);
        EXPECT_NEAR(ZeroCrossingHz(s, 8820, 44100, 44100), 440, 5);
    }
}

}  // namespace

namespace {

TEST_F(ExportRun, RecycleToAudioStretchesTheTimelineToTheMusic) {
    ASSERT_EQ(apiSetAudioBackgroundMuisc(p_, kwtest::Fixture("tone.wav").c_str(), 0, 0), 1);
    ASSERT_EQ(apiSetSlideRecyleToAudio(p_), 1);
    ASSERT_EQ(Export("stretched.mp4"), 1);
    // The stretch stays in the project after the export: the group and the total time both grow
    // from 2 s to 4 s. The request itself is cleared by the run.
    EXPECT_EQ(p_->totaltime.load(), 4000000);
    EXPECT_EQ(p_->group_list.load()->end.load(), 4000000);
    EXPECT_EQ(p_->recycle_to_audio, 0);
    auto probe = kwtest::Ffprobe(path_);
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 4.0, 0.15);
}

}  // namespace
