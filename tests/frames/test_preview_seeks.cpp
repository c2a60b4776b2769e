// Seeks of a previewed counter clip: paused seeks and seeks while playing show the frame
// at their target, as the frames that follow them do, and a seek past the end shows the
// last frame and reports that it is done.
#include "frames_test_util.h"
#include "support/test_clock.h"

namespace {

using namespace framestest;
using kwtest::Seen;

class PreviewSeeks : public testing::TestWithParam<const char *> {
protected:
    // The clip alone for `length`, prepared for preview on a fast clock.
    void Make(int64_t length) {
        MediaDesc m;
        m.file = GetParam();
        project_ = Build(Project{{m}, {{0, length, {{0, 0, length}}}}}, &rec_);
        ASSERT_TRUE(project_.get());
        ASSERT_EQ(apiPreviewInit(project_), 1);
    }
    size_t SeekDoneCount() {
        auto m = rec_.messages_copy();
        return static_cast<size_t>(std::count(m.begin(), m.end(), SLIDE_MSG_SEEK_DONE));
    }

    kwtest::FastClock clock_{20};
    Recorder rec_;
    kwtest::ProjectHandle project_;
};

TEST_P(PreviewSeeks, APausedSeekShowsTheFrameAtItsTarget) {
    Make(4 * kS);
    size_t done = 0;
    for (int64_t target : {1000000, 1500000, 2000000, 30000, 3000000, 500000, 3960000}) {
        SCOPED_TRACE(target);
        const size_t before = rec_.frame_count();
        ASSERT_EQ(apiPreviewSeek2(project_, target, 0), 1);
        ASSERT_TRUE(WaitFor([&] { return SeekDoneCount() > done; }))
            << rec_.frame_count() << " frames, status " << project_->play_status.load();
        done = SeekDoneCount();
        auto frames = rec_.frames_copy();
        ASSERT_GT(frames.size(), before);
        EXPECT_EQ(frames[before].time, target);
        EXPECT_EQ(frames[before].seen, ClipFrame(target));
        EXPECT_EQ(apiGetSlidePlayStatus(project_), SLIDE_STATUS_PAUSED);
    }
}

TEST_P(PreviewSeeks, SeeksWhilePlayingShowTheirTargetAndTheFramesAfterIt) {
    Make(4 * kS);
    bool back = false;
    rec_.after_frame = [&back](SlideContext *ctx, size_t index) {
        if (index == 10) apiPreviewSeek(ctx, 2500000);                    // forward
        if (index == 30 && !back) back = apiPreviewSeek(ctx, 700000) == 1;  // and back
    };
    ASSERT_EQ(apiPreview(project_), 1);
    ASSERT_TRUE(WaitFor([&] { return project_->video_dispatch_over.load() == 1; }));
    auto frames = rec_.frames_copy();
    ASSERT_GT(frames.size(), 40u);
    EXPECT_EQ(frames[11].time, 2500000);
    EXPECT_EQ(frames[31].time, 700000);
    for (size_t k = 0; k < frames.size(); ++k) EXPECT_EQ(frames[k].seen, ClipFrame(frames[k].time)) << k;
}

// The clip ends with the timeline: a seek past the end shows its last frame, reports
// the time as the end, and the seek is done.
TEST_P(PreviewSeeks, ASeekPastTheEndShowsTheLastFrameAndIsDone) {
    Make(6 * kS);
    rec_.after_frame = [](SlideContext *ctx, size_t index) {
        if (index == 5) apiPreviewSeek(ctx, 10 * kS);
    };
    ASSERT_EQ(apiPreview(project_), 1);
    ASSERT_TRUE(WaitFor([&] { return project_->video_dispatch_over.load() == 1; }));
    auto frames = rec_.frames_copy();
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_EQ(frames[6].time, 6 * kS - 10000);  // the seek is clamped to 10 ms before the end
    EXPECT_EQ(frames[6].seen, ClipFrame(6 * kS - 10000));
    EXPECT_EQ(SeekDoneCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Clips, PreviewSeeks, testing::Values("counter16.mp4", "counter1.mkv"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param).find("16") != std::string::npos ? "Gop16" : "OneKey";
                         });

}  // namespace
