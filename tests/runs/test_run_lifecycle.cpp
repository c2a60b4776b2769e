// One run of a project at a time, end to end on a real project with music: a preview
// that ended or was stopped hands the project on to an export and back, a second run
// is refused while one goes on, a close waits for a blocked export, and the status
// says what runs, so that the stop call stops it.
#include <gtest/gtest.h>

#include "runs_test_util.h"
#include "slide/slide_run.h"

namespace {

using namespace runtest;

class RunLifecycle : public ::testing::Test {
protected:
    kwtest::FastClock clock{10};
    kwtest::TempFolder dir;
};

TEST_F(RunLifecycle, PreviewThenExportThenPreviewAgainWithMusicAllComplete) {
    for (bool stop_in_between : {false, true}) {
        SCOPED_TRACE(stop_in_between ? "stopped in between" : "to the end");
        Project p;
        for (int round = 0; round < 2; ++round) {
            const int ends = p.host.messages[SLIDE_MSG_END].load();
            const int frames = p.host.frames.load();
            ASSERT_TRUE(p.StartPreview());
            if (stop_in_between) {
                ASSERT_TRUE(WaitFor([&] { return p.host.frames.load() > frames; }));
                ASSERT_EQ(apiStopView(p.ctx), 1);
                EXPECT_TRUE(p.PreviewOver());
            } else {
                ASSERT_TRUE(p.WaitPreviewEnd(ends));
                EXPECT_GE(p.host.frames.load() - frames, kFrames);
            }
            EXPECT_EQ(apiGetSlidePlayStatus(p.ctx), SLIDE_STATUS_STOPPED);
            // The export does not wait on the preview threads that are over.
            const std::string out = dir.file("round" + std::to_string(round) + (stop_in_between ? "s" : "e") + ".mp4");
            ASSERT_EQ(p.Export(out), 1);
            ExpectWholeExport(out);
        }
        // And a preview after the last export plays to its end.
        const int ends = p.host.messages[SLIDE_MSG_END].load();
        ASSERT_TRUE(p.StartPreview());
        ASSERT_TRUE(p.WaitPreviewEnd(ends));
        EXPECT_GT(p.host.audio_bytes.load(), 0);
    }
}

TEST_F(RunLifecycle, ASecondRunIsRefusedWhileAnExportGoesOnAndTheFirstFileIsWhole) {
    Project p;
    // Paused, the export is sure to last through the calls below.
    PausedExport first(p.ctx.get(), dir.file("first.mp4"));
    MediaEncoder *encoder = p.ctx->encoder;
    EXPECT_EQ(Kind(apiEditMedia(p.ctx)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiPreview(p.ctx)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(p.ctx->encoder, encoder) << "the refused export swapped the encoder";
    EXPECT_EQ(first.Finish(), 1);
    ExpectWholeExport(first.path);
}

TEST_F(RunLifecycle, AnExportIsRefusedWhileAPreviewPlaysOrIsPaused) {
    Project p;
    for (bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "playing");
        ASSERT_TRUE(p.StartPreview());
        ASSERT_EQ(apiPreviewEnableRecycle(p.ctx, 1), 1);  // it goes on until stopped
        if (paused) {
            ASSERT_EQ(apiPrewPause(p.ctx), 1);
        }
        const std::string out = dir.file(paused ? "paused.mp4" : "playing.mp4");
        ASSERT_EQ(apiSetOutPath(p.ctx, out.c_str()), 1);
        EXPECT_EQ(Kind(apiEditMedia(p.ctx)), SLIDE_ERR_BAD_ARGUMENT);
        EXPECT_FALSE(kwtest::FileExists(out));
        EXPECT_EQ(apiGetSlidePlayStatus(p.ctx), paused ? SLIDE_STATUS_PAUSED : SLIDE_STATUS_PLAYING);
        EXPECT_EQ(p.ctx->stop.load(), 0) << "the refused export touched the preview";
        ASSERT_EQ(apiStopView(p.ctx), 1);
        EXPECT_TRUE(p.PreviewOver());
        ASSERT_EQ(apiPreviewEnableRecycle(p.ctx, 0), 1);
    }
}

TEST_F(RunLifecycle, CloseDuringAnExportWaitsForItsNegativeAnswerBeforeFreeing) {
    for (bool paused : {true, false}) {
        SCOPED_TRACE(paused ? "paused" : "running");
        Project p;
        PausedExport run(p.ctx.get(), dir.file(paused ? "closed_paused.mp4" : "closed.mp4"), paused);
        SlideContext *ctx = p.ctx.release();
        EXPECT_EQ(kwtest::Bounded("apiCloseMediaEditor", kLimitS, [ctx] { return apiCloseMediaEditor(ctx); }), 1);
        EXPECT_TRUE(run.returned.load()) << "the project was freed under a running apiEditMedia";
        const int r = run.Finish(false);
        // A running export may also have ended by itself just before the close.
        if (paused) {
            EXPECT_LT(r, 0);
        } else {
            EXPECT_TRUE(r < 0 || r == 1) << r;
        }
    }
}

TEST_F(RunLifecycle, AfterAStopASeekPlaysAgainAndTheStopCallStopsIt) {
    Project p;
    ASSERT_TRUE(p.StartPreview());
    ASSERT_EQ(apiPreviewEnableRecycle(p.ctx, 1), 1);
    ASSERT_EQ(apiStopView(p.ctx), 1);
    ASSERT_TRUE(p.PreviewOver());
    // The seek restarts the finished run: the status says it plays.
    ASSERT_EQ(apiPreviewSeek(p.ctx, 200000), 1);
    EXPECT_EQ(apiGetSlidePlayStatus(p.ctx), SLIDE_STATUS_PLAYING);
    const int frames = p.host.frames.load();
    ASSERT_TRUE(WaitFor([&] { return p.host.frames.load() > frames; }));
    // The stop call stops what plays, whatever else was asked before.
    ASSERT_EQ(apiStopView(p.ctx), 1);
    EXPECT_TRUE(p.PreviewOver());
    EXPECT_EQ(apiGetSlidePlayStatus(p.ctx), SLIDE_STATUS_STOPPED);
}

// A host that answers the end of playback by stopping the preview calls the stop from
// the audio thread itself: the stop sets its requests and returns, it never waits for
// the thread it is called on.
TEST_F(RunLifecycle, AStopFromTheEndOfPlaybackMessageDoesNotWaitForItself) {
    Project p;
    static SlideContext *stopping = nullptr;
    static std::atomic<int> answer{0};
    stopping = p.ctx.get();
    answer = 0;
    ASSERT_EQ(apiSetMsgCallbak(
                  p.ctx,
                  [](int code, int, void *) {
                      if (code == SLIDE_MSG_END) answer = apiStopView(stopping);
                  },
                  nullptr),
              1);
    ASSERT_TRUE(p.StartPreview());
    kwtest::Bounded("the end of a preview stopped from its end message", kLimitS, [&] {
        while (!p.PreviewOver()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    });
    EXPECT_EQ(answer.load(), 1);
    EXPECT_EQ(apiGetSlidePlayStatus(p.ctx), SLIDE_STATUS_STOPPED);
}

TEST_F(RunLifecycle, PreviewInitDuringARunIsRefusedAndTheStatusStays) {
    Project p;
    ASSERT_TRUE(p.StartPreview());
    ASSERT_EQ(apiPreviewEnableRecycle(p.ctx, 1), 1);
    for (bool paused : {false, true}) {
        if (paused) {
            ASSERT_EQ(apiPrewPause(p.ctx), 1);
        }
        const int status = apiGetSlidePlayStatus(p.ctx);
        EXPECT_EQ(Kind(apiPreviewInit(p.ctx)), SLIDE_ERR_BAD_ARGUMENT);
        EXPECT_EQ(apiGetSlidePlayStatus(p.ctx), status);
    }
    ASSERT_EQ(apiStopView(p.ctx), 1);
    EXPECT_TRUE(p.PreviewOver());
    // Between runs it prepares the next one as before.
    EXPECT_EQ(apiPreviewInit(p.ctx), 1);
    EXPECT_EQ(apiGetSlidePlayStatus(p.ctx), SLIDE_STATUS_IDLE);
}

}  // namespace
