// Every frame the timeline says, on every road: projects over counter clips (frame
// number drawn into each frame) and a picture, previewed and exported; every preview
// frame and every written frame shows what the timeline gives at its time, and the
// preview frame at time t is the exported frame at t.
#include <map>

#include "frames_test_util.h"
#include "support/test_clock.h"

namespace {

using namespace framestest;
using kwtest::Seen;

const char *const kClip16 = "counter16.mp4";  // H.264, B-frames, a key frame every 16 frames
const char *const kClip1 = "counter1.mkv";    // MPEG-4, one key frame

struct Case {
    std::string name;
    Project project;
    Expect expect;
    int64_t window_start = 0, window_end = 0;  // export window (apiSetLimitOutTime)
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

Seen Picture(int flip = 0) { return Seen::Of(Seen::Quad, -1, flip); }
Seen Black() { return Seen::Of(Seen::Black); }

int64_t TotalOf(const Project &p) {
    int64_t total = 0;
    for (const GroupDesc &g : p.groups) total = std::max(total, g.end);
    return total;
}

// The video alone, in one group [0, length).
Project OneClip(const char *clip, int64_t length, MediaDesc m = {}) {
    m.file = clip;
    return Project{{m}, {{0, length, {{0, 0, length}}}}};
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const char *clip : {kClip16, kClip1}) {
        const std::string tag = clip == kClip16 ? "Gop16" : "OneKey";
        for (double speed : {1.0, 2.0, 5.0, 8.0}) {
            MediaDesc m;
            m.speed = speed;
            // The element ends before the 6 s clip runs out.
            const int64_t length = speed == 1.0 ? 4 * kS : static_cast<int64_t>(5.6 * kS / speed);
            cases.push_back({tag + "Speed" + std::to_string(int(speed)), OneClip(clip, length, m),
                             [speed](int64_t t) { return ClipFrame(static_cast<int64_t>(t * speed)); }});
        }
        for (int64_t cut : {1000000, 1030000}) {
            MediaDesc m;
            m.cut_start = cut;
            m.cut_end = 6 * kS;  // the whole clip from the cut (an end of 0 would be refused)
            cases.push_back({tag + "CutStart" + std::to_string(cut / 1000) + "ms", OneClip(clip, 3 * kS, m),
                             [cut](int64_t t) { return ClipFrame(t + cut); }});
        }
        {
            Project p{{MediaDesc{clip}}, {{0, 2 * kS, {{0, 0, 2 * kS}}}, {2 * kS, 4 * kS, {{0, 0, 2 * kS}}}}};
            cases.push_back({tag + "TwoGroupsOneMedia", p,
                             [](int64_t t) { return ClipFrame(t < 2 * kS ? t : t - 2 * kS); }});
        }
        {
            // One group cutting the clip at 0-1 s, 2-3 s, 1-2 s.
            Project p{{MediaDesc{clip}},
                      {{0, 3 * kS, {{0, 0, kS, 0, kS}, {0, kS, 2 * kS, 2 * kS, 3 * kS}, {0, 2 * kS, 3 * kS, kS, 2 * kS}}}}};
            cases.push_back({tag + "CutList", p, [](int64_t t) {
                                 if (t < kS) return ClipFrame(t);
                                 if (t < 2 * kS) return ClipFrame(t - kS + 2 * kS);
                                 return ClipFrame(t - 2 * kS + kS);
                             }});
        }
        {
            MediaDesc m;
            m.cut_end = kS;
            m.repeat = true;
            cases.push_back({tag + "RepeatThreeLoops", OneClip(clip, 3 * kS, m),
                             [](int64_t t) { return ClipFrame(t % kS); }});
        }
    }
    for (double fps : {24.0, 30.0, 50.0}) {
        Case c{"Rate" + std::to_string(int(fps)), OneClip(kClip16, 2 * kS), [](int64_t t) { return ClipFrame(t); }};
        c.project.fps = fps;
        cases.push_back(c);
    }
    {
        Case c{"WindowOffTheFrameGrid", OneClip(kClip16, 4 * kS), [](int64_t t) { return ClipFrame(t); }};
        c.window_start = 1010000;
        c.window_end = 3 * kS;
        cases.push_back(c);
        c.name = "WindowInTheLastFrame";
        c.window_start = 3990000;
        c.window_end = 0;
        cases.push_back(c);
    }
    {
        Project p{{MediaDesc{kClip16}}, {{0, kS, {{0, 0, kS}}}, {2 * kS, 3 * kS, {{0, 0, kS}}}}};
        cases.push_back({"GapBetweenGroups", p, [](int64_t t) {
                             if (t < kS) return ClipFrame(t);
                             if (t < 2 * kS) return Black();
                             return ClipFrame(t - 2 * kS);
                         }});
    }
    for (int flip : {0, 1, 2, 3}) {
        MediaDesc quad{"quad.png"}, video{kClip16};
        quad.flip = video.flip = flip;
        Project p{{quad, video}, {{0, kS, {{0, 0, kS}}}, {kS, 3 * kS, {{1, 0, 2 * kS}}}}};
        cases.push_back({"PictureThenVideoFlip" + std::to_string(flip), p, [flip](int64_t t) {
                             return t < kS ? Picture(flip) : ClipFrame(t - kS, flip);
                         }});
    }
    {
        // 10 frames a second shown at 25, looping from 2 s on.
        MediaDesc m{"counter10.png"};
        m.repeat = true;
        cases.push_back({"AnimatedPictureLoops", Project{{m}, {{0, 3 * kS, {{0, 0, 3 * kS}}}}}, [](int64_t t) {
                             return Seen::Of(Seen::Counter, static_cast<int>(t % (2 * kS) * 10 / kS));
                         }});
    }
    {
        // 10 frames a second shown at 25, from the WebP library: the whole animation, and
        // its second half before its first (the second piece goes back in the file).
        MediaDesc m{"counter10.webp"};
        cases.push_back({"AnimatedWebp", Project{{m}, {{0, 2 * kS, {{0, 0, 2 * kS}}}}}, [](int64_t t) {
                             return Seen::Of(Seen::Counter, static_cast<int>(t * 10 / kS));
                         }});
        Project halves{{m}, {{0, 2 * kS, {{0, 0, kS, kS, 2 * kS}, {0, kS, 2 * kS, 0, kS}}}}};
        cases.push_back({"AnimatedWebpCutList", halves, [](int64_t t) {
                             return Seen::Of(Seen::Counter, static_cast<int>((t < kS ? t + kS : t - kS) * 10 / kS));
                         }});
    }
    {
        MediaDesc m;
        m.cut_start = kS;
        m.cut_end = 6 * kS;
        m.quick = true;
        cases.push_back({"StreamCopyWithACutStart", OneClip(kClip16, 5 * kS, m),
                         [](int64_t t) { return ClipFrame(t + kS); }});
    }
    return cases;
}

// Plays the whole timeline from 0 and gives every delivered frame.
std::vector<Shown> PlayPreview(const Project &desc) {
    kwtest::FastClock clock(20);
    Recorder rec;
    kwtest::ProjectHandle p = Build(desc, &rec);
    if (!p) return {};
    EXPECT_EQ(apiPreviewInit(p), 1);
    EXPECT_EQ(apiEnableVideoCatchAudio(p, 0), 1);  // every frame, none skipped to catch the audio
    EXPECT_EQ(apiPreview(p), 1);
    EXPECT_TRUE(WaitFor([&] { return p->video_dispatch_over.load() == 1; }));
    EXPECT_EQ(rec.null_frames, 0);
    p.reset();
    return rec.frames_copy();
}

// The frame times an export of the window [start, end) writes: the frame grid from the
// first frame at or after the start; a window between two frames of the grid gets one
// frame, at its start.
std::vector<int64_t> ExportTimes(double fps, int64_t start, int64_t end) {
    std::vector<int64_t> times;
    int64_t n = 0;
    while (GridTime(n, fps) < start) ++n;
    for (; GridTime(n, fps) < end; ++n) times.push_back(GridTime(n, fps));
    if (times.empty() && start < end) times.push_back(start);
    return times;
}

// Exports the case (the host draws its frames with `host_encodes`) and checks every
// written frame against the timeline and, where the preview showed the same time,
// against the preview.
void CheckExport(const Case &c, bool host_encodes, const std::map<int64_t, Seen> &preview) {
    const int64_t total = TotalOf(c.project);
    kwtest::TempFolder dir;
    const std::string path = dir.file("out.mp4");
    {
        kwtest::ProjectHandle p = Build(c.project, nullptr, host_encodes);
        ASSERT_TRUE(p.get());
        if (c.window_start || c.window_end) {
            ASSERT_EQ(apiSetLimitOutTime(p, c.window_start, c.window_end), 1);
        }
        ASSERT_EQ(apiSetOutPath(p, path.c_str()), 1);
        ASSERT_EQ(apiEditMedia(p), 1);
        EXPECT_EQ(apiEditProgress(p), 1000);
    }
    const std::vector<int64_t> times =
        ExportTimes(c.project.fps, c.window_start, c.window_end > 0 ? c.window_end : total);
    const std::vector<Written> written = ReadWritten(path);
    ASSERT_EQ(written.size(), times.size());
    const double period = 1.0 / c.project.fps;
    for (size_t k = 0; k < written.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "written frame " << k << " at " << times[k]);
        // Stamped from 0, one frame period apart.
        EXPECT_NEAR(written[k].pts, static_cast<double>(k) * period, 0.0015);
        EXPECT_EQ(written[k].seen, c.expect(times[k]));
        auto it = preview.find(times[k]);
        if (it != preview.end()) {
            EXPECT_EQ(written[k].seen, it->second) << "preview and export differ";
        }
    }
    // The file lasts what it shows.
    auto probe = kwtest::Ffprobe(path);
    ASSERT_FALSE(probe.empty());
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()),
                static_cast<double>(times.size()) * period, period + 0.001);
}

class Frames : public testing::TestWithParam<Case> {};

TEST_P(Frames, PreviewAndExportShowWhatTheTimelineGives) {
    const Case &c = GetParam();
    const int64_t total = TotalOf(c.project);
    // Preview: every frame of the timeline, in order, each the one its time gives.
    const std::vector<Shown> shown = PlayPreview(c.project);
    std::map<int64_t, Seen> preview;
    size_t n = 0;
    while (GridTime(static_cast<int64_t>(n), c.project.fps) < total) ++n;
    ASSERT_EQ(shown.size(), n);
    for (size_t k = 0; k < shown.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "preview frame " << k << " at " << shown[k].time);
        EXPECT_EQ(shown[k].time, GridTime(static_cast<int64_t>(k), c.project.fps));
        EXPECT_EQ(shown[k].seen, c.expect(shown[k].time));
        preview[shown[k].time] = shown[k].seen;
    }
    CheckExport(c, false, preview);
}

TEST_P(Frames, AHostEncodedExportWritesTheSameFrames) { CheckExport(GetParam(), true, {}); }

// Snapshots at the first frame and every third from the second: the element picture of
// apiGetSnapShot and the whole frame of apiGetSnapShotEx, each the frame an export
// shows then.
TEST_P(Frames, SnapshotsShowTheFrameAtTheirTime) {
    const Case &c = GetParam();
    const int64_t total = TotalOf(c.project);
    kwtest::ProjectHandle plain = Build(c.project, nullptr);
    kwtest::ProjectHandle drawn = Build(c.project, nullptr, true);
    ASSERT_TRUE(plain.get() && drawn.get());
    std::vector<uint8_t> picture(static_cast<size_t>(W) * H * 4);
    for (int64_t k = 0; GridTime(k, c.project.fps) < total; k = k == 0 ? 1 : k + 3) {
        const int64_t t = GridTime(k, c.project.fps);
        SCOPED_TRACE(testing::Message() << "snapshot at " << t);
        const Seen want = c.expect(t);
        const int r = apiGetSnapShot(plain, t, W, H, picture.data());
        if (want.kind == Seen::Black) {
            EXPECT_EQ(kwtest::Kind(r), SLIDE_ERR_BAD_ARGUMENT);  // no group then
        } else {
            ASSERT_EQ(r, 1);
            EXPECT_EQ(kwtest::ReadPacked(picture.data(), W * 4, 4, 2, 1, 0), want) << "apiGetSnapShot";
        }
        ASSERT_EQ(apiGetSnapShotEx(drawn, t, W, H, picture.data()), 1);
        EXPECT_EQ(kwtest::ReadPacked(picture.data(), W * 4, 4, 0, 1, 2), want) << "apiGetSnapShotEx";
    }
    EXPECT_EQ(apiStopSnapshot(drawn), 1);
}

INSTANTIATE_TEST_SUITE_P(Timeline, Frames, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

}  // namespace
