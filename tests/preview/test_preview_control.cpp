// Preview control calls: answers on bad input, seeks in output time, refresh, stop,
// the preparation of a run and resuming.
#include <kerrow/media_list.h>

#include "audio/audio.h"
#include "common/sync.h"
#include "preview_test_util.h"
#include "slide/slide_media_list.h"

namespace {

using kwtest::Kind;
using previewtest::PreviewTest;
using previewtest::WaitFor;

// Calls the preview control functions directly and checks their answers together with the project
// fields they leave behind. The plain tests build a project themselves and mostly read its state
// without waiting for a frame, while the fixture tests let `Make` build `project` and wait on its
// recorder. Control calls and the preview thread meet in shared fields such as the play status,
// the seek requests and the "over" flags, so a test waits before it checks what the thread did.
// The last test replaces the audio start with a fake to count thread starts.
TEST(PreviewControl, NullHandleAnswers) {
    EXPECT_EQ(Kind(apiPreviewInit(nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiPreview(nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiPrewConintue(nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(apiStopView(nullptr), 0);
    EXPECT_EQ(apiPrewPause(nullptr), 0);
    EXPECT_EQ(apiPreviewSeek(nullptr, 1), 0);
    EXPECT_EQ(apiPreviewSeek2(nullptr, 1, 0), 0);
    EXPECT_EQ(apiPrewRefresh(nullptr), 0);
    EXPECT_EQ(apiPreviewLock(nullptr, 1), 0);
    EXPECT_EQ(apiGetTotalPlaybackTime(nullptr), 0);
    EXPECT_EQ(apiGetCurrentPlaybackTime(nullptr), 0);
}

TEST(PreviewControl, RefusedRunsChangeNothing) {
    auto p = kwtest::NewProject();
    // Neither groups nor audio tracks.
    EXPECT_EQ(Kind(apiPreviewInit(p)), SLIDE_ERR_BAD_ARGUMENT);
    ASSERT_NE(previewtest::AddGroup(p, 0, 1000000), nullptr);
    ASSERT_EQ(apiPreviewInit(p), 1);
    // Groups but no preview video callback: the code is also the last error.
    kw::SetLastError(0);
    const int r = apiPreview(p);
    EXPECT_EQ(Kind(r), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiSlideGetLastError()), SLIDE_ERR_BAD_ARGUMENT);
    // A frame rate of 0 cannot pace frames.
    ASSERT_EQ(apiSetPreviewCallback(p, previewtest::VideoCallback, nullptr, nullptr), 1);
    ASSERT_EQ(apiSetPreviewFps(p, 0), 1);
    // The video callback is set by now, so only the frame rate can cause this refusal.
    EXPECT_EQ(Kind(apiPreview(p)), SLIDE_ERR_BAD_ARGUMENT);
    // A zero thread id means that neither refused call got as far as creating a thread.
    EXPECT_EQ(p->preview_video_pid.load(), pthread_t{});
    EXPECT_EQ(apiGetSlidePlayStatus(p), SLIDE_STATUS_IDLE);
    // Resuming without a preview thread.
    EXPECT_EQ(Kind(apiPrewConintue(p)), SLIDE_ERR_BAD_ARGUMENT);
    // Stopping an idle project does not wait.
    EXPECT_EQ(apiStopView(p), 1);
}

TEST(PreviewControl, SeeksAreInOutputTimeAndClampedAtTheEnd) {
    auto p = kwtest::NewProject();
    ASSERT_NE(previewtest::AddGroup(p, 0, 20000000), nullptr);
    p->preview_speed = 2.0;
    // Output time is timeline time multiplied by `preview_speed`: 20000000 x 2.0 = 40000000, so a
    // larger value makes the run longer.
    EXPECT_EQ(apiGetTotalPlaybackTime(p), 40000000);
    ASSERT_EQ(apiPreviewSeek(p, 10000000), 1);
    // The seek target is stored in timeline time: 10000000 / 2.0 = 5000000. The current time below
    // converts it back to 10000000 although no frame was shown.
    EXPECT_EQ(p->seek_time, 5000000);
    // No preview thread exists yet to take the requests, so both are still pending here.
    EXPECT_EQ(p->seek_video_req.load(), 1);
    EXPECT_EQ(p->seek_audio_req.load(), 1);
    EXPECT_EQ(apiGetCurrentPlaybackTime(p), 10000000);
    p->preview_speed = 1.0;
    ASSERT_EQ(apiPreviewSeek(p, 25000000), 1);
    // At speed 1.0 the target 25000000 lies past the end and is stored as 19990000, just inside
    // the timeline.
    EXPECT_EQ(p->seek_time, 20000000 - 10000);
    ASSERT_EQ(apiPreviewSeek2(p, 25000000, 3), 1);  // starts a paused preview thread
    EXPECT_EQ(p->seek2_mode.load(), 3);
    EXPECT_EQ(apiGetSlidePlayStatus(p), SLIDE_STATUS_PAUSED);
    {
        kw::ScopedLock lock(p->mutex_seek);
        EXPECT_TRUE(p->seek_time == 20000000 || p->seek_video_req.load() == 0);
    }
    // Only one refresh can be pending.
    p->play_status.store(SLIDE_STATUS_PAUSED);
    ASSERT_EQ(apiPreviewLock(p, 1), 1);  // keeps the thread from taking the refresh
    EXPECT_EQ(apiPrewRefresh(p), 1);
    // The held thread cannot take the first request, so the second is answered 0 instead of being
    // queued.
    EXPECT_EQ(apiPrewRefresh(p), 0);
    ASSERT_EQ(apiPreviewLock(p, 0), 1);
}

TEST(PreviewControl, InitDetectsTheSingleSourceCutListMode) {
    struct El {
        int media;  // 0 or 1
        int64_t media_start, tl_start, tl_end;
    };
    struct Case {
        const char *name;
        std::vector<El> elements;
        int same_media;
    };
    // Using one media is not enough for the mode. A middle element that starts at 5000000 in the
    // media gives 1, but the same start on only the last of two elements gives 0, as do equal
    // timeline windows or a single element.
    const Case cases[] = {
        {"three cuts of one media", {{0, 0, 0, 2000000}, {0, 5000000, 2000000, 4000000}, {0, 12000000, 4000000, 6000000}}, 1},
        {"two with equal windows", {{0, 0, 0, 2000000}, {0, 5000000, 0, 2000000}}, 0},
        {"two media", {{0, 0, 0, 2000000}, {1, 5000000, 2000000, 4000000}}, 0},
        {"no cut inside", {{0, 0, 0, 2000000}, {0, 0, 2000000, 4000000}}, 0},
        {"only the last is cut", {{0, 0, 0, 2000000}, {0, 5000000, 2000000, 4000000}}, 0},
        {"one element", {{0, 5000000, 0, 2000000}}, 0},
    };
    const uint32_t pixels[4] = {};
    FilterMoveParam param = {};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto p = kwtest::NewProject();
        // Both media are on the project's list in every case, even when the elements use just the
        // first, so the mode has to follow from the elements.
        SlideMedia *m[2] = {apiAddMediaSource2(p, 2, 2, SLIDE_PIX_HOST_BGRA, 16, pixels),
                            apiAddMediaSource2(p, 2, 2, SLIDE_PIX_HOST_BGRA, 16, pixels)};
        SlideGroup *g = previewtest::AddGroup(p, 0, 6000000);
        ASSERT_TRUE(m[0] && m[1] && g);
        for (const El &e : c.elements)
            ASSERT_EQ(apiAddSlideGroupElement2(p, g, m[e.media], e.media_start, 0, e.tl_start, e.tl_end, &param), 1);
        ASSERT_EQ(apiPreviewInit(p), 1);
        EXPECT_EQ(p->same_media, c.same_media);
        // The clock type stays 0 whichever way the mode is decided.
        EXPECT_EQ(p->nClockType.load(), 0);
    }
}

TEST(PreviewControl, InitChoosesTheAudioClockForAFastStreamAndSizesAudioOnlyRuns) {
    auto p = kwtest::NewProject();
    ASSERT_NE(previewtest::AddGroup(p, 0, 1000000), nullptr);
    // The media is built by hand without a file, so its type and speed are what set it apart for
    // the init.
    SlideMedia *m = SlideMediaNew();
    m->type = SLIDE_MEDIA_STREAM;
    m->speed = 1.5;
    SlideAppendMedia(p, m);
    ASSERT_EQ(apiPreviewInit(p), 1);
    EXPECT_EQ(p->nClockType.load(), 1);
    EXPECT_EQ(p->catch_audio.load(), 1);

    auto a = kwtest::NewProject();
    AudioMedia *t = AudioMediaNew();
    t->timeline_end.store(3000000);
    a->audio_media_list.store(t);
    ASSERT_EQ(apiPreviewInit(a), 1);
    // With no group, the length comes from the track's end. One audio track is enough for an init
    // that an empty project is refused.
    EXPECT_EQ(a->totaltime.load(), 3000000);
}

TEST_F(PreviewTest, PreviewOnAPausedRunResumesTheRunningThread) {
    Make(25, {{0, previewtest::kLongRun}});
    ASSERT_EQ(apiPreview(project), 1);
    ASSERT_TRUE(WaitFrames(2));
    const pthread_t thread = project->preview_video_pid.load();
    ASSERT_EQ(apiPrewPause(project), 1);
    // The pause call's return is not taken as proof that the thread rests; the second `apiPreview`
    // must meet a parked thread for this test to mean anything.
    ASSERT_TRUE(WaitFor([&] { return project->video_parked.load() == 1; }));
    ASSERT_EQ(apiPreview(project), 1);
    EXPECT_TRUE(pthread_equal(project->preview_video_pid.load(), thread));
    EXPECT_EQ(apiGetSlidePlayStatus(project), SLIDE_STATUS_PLAYING);
    const size_t n = rec.frame_count();
    ASSERT_TRUE(WaitFrames(n + 2));
    // A stop waits for the thread's end; the thread stays joinable.
    ASSERT_EQ(apiStopView(project), 1);
    EXPECT_EQ(project->video_dispatch_over.load(), 1);
    EXPECT_EQ(apiGetSlidePlayStatus(project), SLIDE_STATUS_STOPPED);
    // The id outlives the run, so a nonzero id does not show that a preview is running;
    // `video_dispatch_over` tells that.
    EXPECT_TRUE(pthread_equal(project->preview_video_pid.load(), thread));
}

TEST_F(PreviewTest, CloseStopsARunningPreview) {
    Make(25, {{0, previewtest::kLongRun}});
    ASSERT_EQ(apiPreview(project), 1);
    ASSERT_TRUE(WaitFrames(2));
    ASSERT_EQ(apiPrewPause(project), 1);
    // `release()` gives up the handle's ownership, so the project is not closed a second time when
    // the fixture goes away.
    EXPECT_EQ(apiCloseMediaEditor(project.release()), 1);
}

}  // namespace

namespace {

// An audio thread that only waits for stop, counting its starts.
std::atomic<int> g_audio_starts{0};
void *FakeAudioThread(void *project) {
    auto *ctx = static_cast<SlideContext *>(project);
    while (!ctx->stop.load()) kw::platform::SleepMs(5);
    // Set as the last step, so whoever reads 1 knows that the loop has ended.
    ctx->audio_dispatch_over.store(1);
    return nullptr;
}
int StartFakeAudio(SlideContext *ctx) {
    pthread_t pid;
    // A failed create returns before the id is stored or the start counted.
    if (pthread_create(&pid, nullptr, FakeAudioThread, ctx) != 0) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    ctx->audio_dispatch_pid = pid;
    g_audio_starts.fetch_add(1);
    return 1;
}

TEST_F(PreviewTest, PreviewAfterAStopStartsBothThreadsAgain) {
    // Starts from the ops in force and replaces one entry, so seeking, walking and releasing stay
    // as they were.
    PreviewWalkOps ops = PreviewGetWalkOps();
    ops.start_audio = StartFakeAudio;
    PreviewSetWalkOpsForTest(&ops);
    // The counter is global and would otherwise keep starts from an earlier repetition.
    g_audio_starts.store(0);
    Make(25, {{0, previewtest::kLongRun}});
    ASSERT_EQ(apiPreview(project), 1);
    ASSERT_TRUE(WaitFrames(2));
    ASSERT_EQ(apiStopView(project), 1);
    EXPECT_EQ(project->audio_dispatch_over.load(), 1);
    ASSERT_EQ(apiPreviewInit(project), 1);  // keeps the audio thread of the last run
    // Taken after the stop, so the two further frames awaited below must come from the second run.
    const size_t n = rec.frame_count();
    ASSERT_EQ(apiPreview(project), 1);
    // One start for each `apiPreview`: the kept id of the finished audio thread must not pass for
    // a running one.
    EXPECT_EQ(g_audio_starts.load(), 2);
    ASSERT_TRUE(WaitFrames(n + 2));
}

}  // namespace
