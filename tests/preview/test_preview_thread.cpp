// The preview video thread on the test clock: pacing, seeks, loop end, pause with
// refresh, lock, catching the audio and walk failures.
#include <algorithm>

#include "slide/audio_dispatch.h"
#include "preview_test_util.h"

namespace {

using previewtest::Delivered;
using previewtest::PreviewTest;
using previewtest::WaitFor;

TEST_F(PreviewTest, FramesArePacedByCountAndTheRunEndsAtTheTimeline) {
    Make(25, {{0, 4000000}});
    const int64_t start = kw::platform::MonotonicMs();
    ASSERT_EQ(apiPreview(project), 1);
    ASSERT_TRUE(WaitFor([&] { return project->video_dispatch_over.load() == 1; }));
    auto frames = rec.frames_copy();
    ASSERT_EQ(frames.size(), 100u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].time, static_cast<int64_t>(i) * 40000) << i;
        // Frame n is due n x 40 ms after the start, never earlier.
        EXPECT_GE(frames[i].clock_ms - start, static_cast<int64_t>(i) * 40) << i;
    }
    EXPECT_GE(frames[50].clock_ms - start, 2000);
    // One "playing" message, after the first frame.
    auto msgs = rec.messages_copy();
    ASSERT_EQ(msgs, std::vector<int>({SLIDE_MSG_PLAYING}));
    EXPECT_EQ(rec.message_at[0], 1u);
    EXPECT_EQ(apiGetCurrentPlaybackTime(project), 99 * 40000);
}

TEST_F(PreviewTest, PausedSeekShowsTheTargetFrameAndReportsSeekDone) {
    struct Case {
        int64_t target;
        int64_t walked;    // walk time
        int64_t reported;  // frame time
        int flags;
    };
    const Case cases[] = {
        {1000000, 1000000, 1000000, 1},
        {0, 0, 0, 1 | 4},                  // a seek to 0 is a re-render
        {9000000, 1990000, 2000000, 1},    // beyond the end: totaltime - 10000, shown as the end
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        rec.frames.clear();
        rec.walks.clear();
        rec.messages.clear();
        rec.message_at.clear();
        Make(25, {{0, 2000000}});
        ASSERT_EQ(apiPrewPause(project), 1);
        ASSERT_EQ(apiPreviewSeek2(project, c.target, 0), 1);
        ASSERT_TRUE(WaitFrames(1));
        ASSERT_TRUE(WaitFor([&] {
            auto m = rec.messages_copy();
            return std::count(m.begin(), m.end(), SLIDE_MSG_SEEK_DONE) == 1;
        }));
        auto frames = rec.frames_copy();
        EXPECT_EQ(frames[0].time, c.reported);
        EXPECT_EQ(frames[0].flags, c.flags);
        EXPECT_EQ(rec.walks_copy()[0], c.walked);
        EXPECT_EQ(apiGetSlidePlayStatus(project), SLIDE_STATUS_PAUSED);
        project.reset();
    }
}

TEST_F(PreviewTest, RecycleDeliversTheEndMarkerThenStartsAgainAtZero) {
    Make(25, {{0, 200000}});  // 5 frames
    ASSERT_EQ(apiPreviewEnableRecycle(project, 1), 1);
    ASSERT_EQ(apiPreview(project), 1);
    ASSERT_TRUE(WaitFrames(14));
    auto frames = rec.frames_copy();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(frames[i].time, i * 40000);
    EXPECT_EQ(frames[5].flags, 2);
    EXPECT_EQ(frames[5].time, 0);
    EXPECT_FALSE(frames[5].items);
    EXPECT_EQ(frames[6].time, 0);
    EXPECT_TRUE(frames[6].flags & 4);
    EXPECT_EQ(frames[7].time, 40000);
    EXPECT_EQ(frames[11].flags, 2);
}

TEST_F(PreviewTest, PauseRefreshAndResume) {
    const size_t before = PlayPauseAndRefresh();
    ASSERT_FALSE(HasFailure());
    const int64_t shown = project->dispatching_time.load();
    ASSERT_TRUE(WaitFor([&] { return project->nRefresh.load() == 0; }));
    // Let the paused thread go round many more times: nothing else is delivered.
    const int64_t sleeps = clock.sleeps();
    ASSERT_TRUE(WaitFor([&] { return clock.sleeps() > sleeps + 200; }));
    auto frames = rec.frames_copy();
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_EQ(frames.back().flags, 1 | 4);
    EXPECT_EQ(frames.back().time, shown);
    auto msgs = rec.messages_copy();
    EXPECT_EQ(msgs, std::vector<int>({SLIDE_MSG_PLAYING, SLIDE_MSG_PAUSED}));

    ASSERT_EQ(apiPrewConintue(project), 1);
    ASSERT_TRUE(WaitFrames(before + 3));
    ASSERT_TRUE(WaitFor([&] { return rec.messages_copy().size() == 3; }));
    EXPECT_EQ(rec.messages_copy()[2], SLIDE_MSG_PLAYING);
    {
        std::lock_guard<std::mutex> l(rec.mu);
        EXPECT_EQ(rec.message_at[2], before + 2);  // with the first frame after the resume
        EXPECT_EQ(rec.frames[before + 1].time, shown + 40000);
    }
}

TEST_F(PreviewTest, SeekWhilePlayingReportsDoneWithTheFirstCompleteFrame) {
    Make(25, {{0, previewtest::kLongRun}});
    ASSERT_EQ(apiPreview(project), 1);
    ASSERT_TRUE(WaitFrames(2));
    {
        // The three frames from the target on miss a stream frame.
        std::lock_guard<std::mutex> l(rec.mu);
        rec.on_walk = [](SlideContext *ctx, int64_t t) {
            if (t >= 50000000 && t < 50000000 + 3 * 40000) ctx->frame_complete.store(0);
        };
    }
    const size_t before = rec.frame_count();
    ASSERT_EQ(apiPreviewSeek(project, 50000000), 1);
    ASSERT_TRUE(WaitFor([&] { return rec.messages_copy().size() == 2; }));
    std::lock_guard<std::mutex> l(rec.mu);
    EXPECT_EQ(rec.messages, std::vector<int>({SLIDE_MSG_PLAYING, SLIDE_MSG_SEEK_DONE}));
    // Find the first frame at the target: message 3 comes with the fourth from it.
    size_t first = before;
    while (first < rec.frames.size() && rec.frames[first].time != 50000000) ++first;
    ASSERT_LT(first, rec.frames.size());
    EXPECT_EQ(rec.message_at[1], first + 4);
}

TEST_F(PreviewTest, LockHoldsTheThreadUntilReleased) {
    Make(25, {{0, previewtest::kLongRun}});
    ASSERT_EQ(apiPreview(project), 1);
    ASSERT_TRUE(WaitFrames(2));
    ASSERT_EQ(apiPreviewLock(project, 1), 1);
    EXPECT_EQ(project->lock_ack.load(), 1);
    const size_t held = rec.frame_count();
    const int64_t sleeps = clock.sleeps();
    ASSERT_TRUE(WaitFor([&] { return clock.sleeps() > sleeps + 200; }));
    EXPECT_EQ(rec.frame_count(), held);
    ASSERT_EQ(apiPreviewLock(project, 0), 1);
    ASSERT_TRUE(WaitFrames(held + 2));
}

TEST_F(PreviewTest, VideoCatchesTheAudioClock) {
    struct Case {
        int64_t at;     // frame time at which the audio runs ahead
        int64_t lead;
        bool seeks;
    };
    const Case cases[] = {
        {400000, 600000, true},
        {400000, 300000, false},     // 0.3 s ahead far from the end: no seek
        {1560000, 300000, true},     // 0.3 s ahead within the last 0.5 s
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at);
        rec.frames.clear();
        rec.walks.clear();
        rec.messages.clear();
        rec.message_at.clear();
        const int64_t target = c.at + c.lead;
        rec.on_walk = [&c, target](SlideContext *ctx, int64_t t) {
            if (t == c.at) ctx->audio_clock.store(target);
        };
        Make(25, {{0, 2000000}});
        ASSERT_EQ(apiEnableVideoCatchAudio(project, 1), 1);
        ASSERT_EQ(apiPreview(project), 1);
        ASSERT_TRUE(WaitFor([&] { return project->video_dispatch_over.load() == 1; }));
        auto walks = rec.walks_copy();
        EXPECT_EQ(std::count(walks.begin(), walks.end(), target) == 1 &&
                      std::find(walks.begin(), walks.end(), target) - walks.begin() ==
                          std::find(walks.begin(), walks.end(), c.at) - walks.begin() + 1,
                  c.seeks);
        project.reset();
        rec.on_walk = nullptr;
    }
}

TEST_F(PreviewTest, WalkFailureEndsTheRunWithOneNullFrame) {
    Make(25, {{0, previewtest::kLongRun}});
    rec.fail_at_walk = 3;
    ASSERT_EQ(apiPreview(project), 1);
    ASSERT_TRUE(WaitFor([&] { return project->video_dispatch_over.load() == 1; }));
    auto frames = rec.frames_copy();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_TRUE(frames.back().null_frame);
    EXPECT_EQ(kwtest::Kind(apiSlideGetLastError()), SLIDE_ERR_VIDEO_DECODER);
    // A stop after the end returns at once; the next start replaces the finished thread.
    EXPECT_EQ(apiStopView(project), 1);
    rec.fail_at_walk = -1;
    ASSERT_EQ(apiPreview(project), 1);
    EXPECT_EQ(apiSlideGetLastError(), 0);
    ASSERT_TRUE(WaitFrames(6));
}

}  // namespace

namespace {

// The engine's own walk: a host picture shown for 1 s at 25 fps reaches the host as
// 25 frames with their layer, with the audio thread started beside it.
TEST(PreviewRealWalk, PictureElementIsDeliveredEveryFrame) {
    kwtest::StepClock clock;
    previewtest::Recorder rec;
    auto p = kwtest::NewProject();
    ASSERT_EQ(apiSetPreviewFps(p, 25), 1);
    ASSERT_EQ(apiSetPreviewCallback(p, previewtest::VideoCallback, nullptr, &rec), 1);
    const uint32_t pixels[16] = {0xff0000ffu};
    SlideMedia *m = apiAddMediaSource2(p, 4, 4, SLIDE_PIX_HOST_BGRA, sizeof pixels, pixels);
    SlideGroup *g = previewtest::AddGroup(p, 0, 1000000);
    FilterMoveParam param = {};
    ASSERT_TRUE(m && g);
    ASSERT_EQ(apiAddSlideGroupElement2(p, g, m, 0, 0, 0, 1000000, &param), 1);
    ASSERT_EQ(apiPreviewInit(p), 1);
    ASSERT_EQ(apiPreview(p), 1);
    EXPECT_NE(p->audio_dispatch_pid.load(), pthread_t{});  // the audio half runs beside it
    ASSERT_TRUE(WaitFor([&] { return p->video_dispatch_over.load() == 1; }));
    auto frames = rec.frames_copy();
    ASSERT_EQ(frames.size(), 25u);
    for (const Delivered &d : frames) EXPECT_TRUE(d.items) << d.time;
    EXPECT_EQ(apiSlideGetLastError(), 0);
}

}  // namespace

namespace {

using previewtest::PreviewTest;
using previewtest::WaitFor;

// A seek made after a paused refresh shows its frame with the flags of a paused frame,
// not with the refresh's re-render mark.
TEST_F(PreviewTest, ASeekAfterARefreshHasItsOwnFlags) {
    const size_t before = PlayPauseAndRefresh();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(rec.frames_copy().back().flags, 1 | 4);
    ASSERT_EQ(apiPreviewSeek2(project, 1000000, 0), 1);
    ASSERT_TRUE(WaitFrames(before + 2));
    auto frames = rec.frames_copy();
    EXPECT_EQ(frames[before + 1].time, 1000000);
    EXPECT_EQ(frames[before + 1].flags, 1);
}

// The run's two threads both end on a failure: the host hears of it once.
TEST_F(PreviewTest, AFailedRunWithItsAudioThreadCallsBackOnceWithoutAFrame) {
    PreviewWalkOps ops = {previewtest::FakeSeek, previewtest::FakeWalk, previewtest::FakeRelease,
                          SlideStartAudioDispatch};
    PreviewSetWalkOpsForTest(&ops);
    Make(25, {{0, previewtest::kLongRun}});
    rec.fail_at_walk = 3;
    ASSERT_EQ(apiPreview(project), 1);
    ASSERT_TRUE(WaitFor([&] {
        return project->video_dispatch_over.load() == 1 && project->audio_dispatch_over.load() == 1;
    }));
    auto frames = rec.frames_copy();
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const previewtest::Delivered &d) { return d.null_frame; }),
              1);
}

}  // namespace
