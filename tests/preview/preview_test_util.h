// A recording stand-in for the timeline walk and the host's callbacks, a project on a
// clock of the test's own, and polling on the real clock for the test's own waits.
#pragma once

#include <kerrow/group.h>
#include <kerrow/preview.h>
#include <kerrow/settings.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "compositor/compositor.h"
#include "platform/platform.h"
#include "slide/preview_thread.h"
#include "slide/slide_context.h"
#include "support/handles.h"
#include "support/wait.h"
#include "support/test_clock.h"

namespace previewtest {

// A timeline that a run on the test clock does not reach the end of (about 11 days).
constexpr int64_t kLongRun = 1000000000000;

struct Delivered {
    bool null_frame = false;
    int64_t time = 0;
    int flags = 0;
    bool items = false;
    int64_t clock_ms = 0;  // test clock at delivery
};

// What the stand-in walk and the callbacks saw; one per test.
struct Recorder {
    std::mutex mu;
    std::vector<int64_t> walks;       // walk times
    std::vector<Delivered> frames;
    std::vector<int> messages;        // messages in order
    std::vector<size_t> message_at;   // frames delivered when each message came
    int fail_at_walk = -1;            // walk index that fails (kind 7)
    // Runs inside the walk (the project's frame locks are held), with the walk's time.
    std::function<void(SlideContext *, int64_t)> on_walk;

    size_t frame_count() { std::lock_guard<std::mutex> l(mu); return frames.size(); }
    std::vector<Delivered> frames_copy() { std::lock_guard<std::mutex> l(mu); return frames; }
    std::vector<int> messages_copy() { std::lock_guard<std::mutex> l(mu); return messages; }
    std::vector<int64_t> walks_copy() { std::lock_guard<std::mutex> l(mu); return walks; }
};

// A top-level group [start, end) with a plain layer.
inline SlideGroup *AddGroup(SlideContext *ctx, int64_t start, int64_t end) {
    FilterMoveParam param = {};
    return apiCreateSlideGroup(ctx, start, end, &param);
}

inline Recorder *&Current() {
    static Recorder *r = nullptr;
    return r;
}

inline int FakeWalk(SlideContext *ctx, SlideGroup *, int64_t time, SlideFrame *frame) {
    Recorder *r = Current();
    std::function<void(SlideContext *, int64_t)> hook;
    int index;
    {
        std::lock_guard<std::mutex> l(r->mu);
        index = static_cast<int>(r->walks.size());
        r->walks.push_back(time);
        hook = r->on_walk;
    }
    if (hook) hook(ctx, time);
    if (index == r->fail_at_walk) {
        ctx->stop.store(1);
        return KW_ERR(SLIDE_ERR_VIDEO_DECODER);
    }
    auto *item = static_cast<RenderItem *>(av_mallocz(sizeof(RenderItem)));
    item->next = frame->render_list;
    frame->render_list = item;
    return 1;
}
inline int FakeSeek(SlideContext *, SlideGroup *, int64_t) { return 1; }
inline void FakeRelease(SlideFrame *frame) {
    FilterFreeRenderItems(frame->render_list);
    frame->render_list = nullptr;
}
inline int NoAudio(SlideContext *) { return 1; }

inline int VideoCallback(SlideFrame *frame, void *user) {
    auto *r = static_cast<Recorder *>(user);
    Delivered d;
    d.clock_ms = kw::platform::MonotonicMs();
    if (!frame) {
        d.null_frame = true;
    } else {
        d.time = frame->dispatching_time;
        d.flags = frame->flags;
        d.items = frame->render_list != nullptr;
    }
    std::lock_guard<std::mutex> l(r->mu);
    r->frames.push_back(d);
    return 0;
}
inline void MessageCallback(int code, int, void *user) {
    auto *r = static_cast<Recorder *>(user);
    std::lock_guard<std::mutex> l(r->mu);
    r->messages.push_back(code);
    r->message_at.push_back(r->frames.size());
}

// Polls `cond` on the real clock (1 ms steps) for at most `limit_s` seconds.
inline bool WaitFor(const std::function<bool()> &cond, int limit_s = 30) { return kwtest::WaitFor(cond, limit_s); }

// A project of one group [0, end) at `fps` on the test clock, with the recording walk
// and callbacks. The clock, the walk and the project are released in reverse order, so
// the project (and its threads) go first.
class PreviewTest : public ::testing::Test {
protected:
    void SetUp() override {
        Current() = &rec;
        PreviewWalkOps ops = {FakeSeek, FakeWalk, FakeRelease, NoAudio};
        PreviewSetWalkOpsForTest(&ops);
        kw::SetLastError(0);
    }
    void TearDown() override {
        project.reset();
        PreviewSetWalkOpsForTest(nullptr);
        Current() = nullptr;
    }
    // Makes the project; groups: {start, end} pairs.
    void Make(double fps, std::vector<std::pair<int64_t, int64_t>> groups) {
        project = kwtest::NewProject();
        ASSERT_TRUE(project.get());
        ASSERT_EQ(apiSetPreviewFps(project, fps), 1);
        ASSERT_EQ(apiSetMsgCallbak(project, MessageCallback, &rec), 1);
        ASSERT_EQ(apiSetPreviewCallback(project, VideoCallback, nullptr, &rec), 1);
        for (auto [s, e] : groups) ASSERT_NE(AddGroup(project, s, e), nullptr);
        ASSERT_EQ(apiPreviewInit(project), 1);
    }
    bool WaitFrames(size_t n) { return WaitFor([&] { return rec.frame_count() >= n; }); }
    // A long run played, paused and its paused frame refreshed: the frames delivered
    // before the refresh (the refreshed frame is the next one).
    size_t PlayPauseAndRefresh() {
        Make(25, {{0, kLongRun}});
        EXPECT_EQ(apiPreview(project), 1);
        EXPECT_TRUE(WaitFrames(3));
        EXPECT_EQ(apiPrewPause(project), 1);
        EXPECT_TRUE(WaitFor([&] { return project->video_parked.load() == 1; }));
        const size_t before = rec.frame_count();
        EXPECT_EQ(apiPrewRefresh(project), 1);
        EXPECT_TRUE(WaitFrames(before + 1));
        return before;
    }

    kwtest::StepClock clock;
    Recorder rec;
    kwtest::ProjectHandle project;
};

}  // namespace previewtest
