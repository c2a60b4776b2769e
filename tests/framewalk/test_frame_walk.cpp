// A project of one group with a still picture and a frame-counter video, walked frame by
// frame at 25 fps as a dispatching thread does it: the render items of every frame and
// the frame of the video that each one shows, also after seeks and at speed 2.
#include <gtest/gtest.h>

#include <kerrow/group.h>
#include <kerrow/media_list.h>

#include <cmath>
#include <vector>

#include "common/sync.h"
#include "media/media.h"
#include "slide/slide_media_list.h"
#include "slide/slide_memory.h"
#include "slide/slide_walk.h"
#include "support/frame_walk.h"
#include "support/handles.h"
#include "support/support.h"

namespace {

constexpr int64_t kS = 1000000;
constexpr int kFps = 25;
constexpr int64_t kFrame = kS / kFps;
constexpr int64_t kLen = 8 * kS;  // group and elements

int NoPreview(SlideFrame *, void *) { return 0; }

// A new project; under ThreadSanitizer its decoders run FFmpeg on one thread (FFmpeg's own
// threads are not instrumented).
kwtest::ProjectHandle NewWalkProject() {
    kwtest::ProjectHandle ctx = kwtest::NewProject();
#if defined(__SANITIZE_THREAD__)
    if (ctx) ctx->tasks_threads = 1;
#endif
    return ctx;
}

// The number the counter clip drew into a picture: eight stripes of 20 pixels, bit i
// bright in stripe i. `bright` reads one pixel at column x of the middle row.
template <typename Bright>
int ReadCounter(Bright bright) {
    int n = 0;
    for (int i = 0; i < 8; ++i)
        if (bright(20 * i + 10)) n |= 1 << i;
    return n;
}

int CounterOf(const RenderItem *it) {
    if (it->fmt == SLIDE_PIX_NV12)
        return ReadCounter([it](int x) { return it->buff[60 * it->pitch + x] > 128; });
    return ReadCounter([it](int x) { return it->buff[60 * it->pitch + x * 4 + 1] > 128; });  // green of BGRA
}

struct Walker {
    kwtest::ProjectHandle ctx = NewWalkProject();
    SlideGroup *group = nullptr;
    SlideMedia *video = nullptr;
    SlideFrame frame{};

    explicit Walker(bool preview, double speed = 1.0, int64_t cut_end = 0, int repeat = 0) {
        if (!ctx) return;
        ctx->fps = kFps;
        ctx->frame_width = 640;
        ctx->frame_height = 360;
        if (preview) apiSetPreviewCallback(ctx, NoPreview, nullptr, nullptr);  // frames stay NV12
        SlideMedia *pic = apiAddMediaSource(ctx, kwtest::Fixture("still.png").c_str(), 0, 0);
        video = apiAddMediaSource(ctx, kwtest::Fixture("counter.mp4").c_str(), 0, 0);
        if (!pic || !video) return;
        if (speed != 1.0) apiSetMediaPlaySpeed(ctx, video, speed);
        if (cut_end > 0) apiSetMediaCutTime(ctx, video, 0, cut_end);
        if (repeat) apiSetMediaRepeat(ctx, video);
        FilterMoveParam gp{};
        group = apiCreateSlideGroup(ctx, 0, kLen, &gp);
        FilterMoveParam pp{};
        const float full[4] = {0, 0, 640, 360};
        std::copy(full, full + 4, pp.rt_show_start);
        std::copy(full, full + 4, pp.rt_show_end);
        const SlideElementTime whole{0, 0, 0, 0, 0, kLen};
        EXPECT_EQ(apiAddSlideGroupElement(ctx, group, pic, &whole, &pp), 1);
        FilterMoveParam vp{};
        vp.move_type = FILTER_MOVE_LINEAR_1;
        const float s[4] = {100, 50, 260, 170}, e[4] = {300, 150, 460, 270};
        std::copy(s, s + 4, vp.rt_show_start);
        std::copy(e, e + 4, vp.rt_show_end);
        EXPECT_EQ(apiAddSlideGroupElement(ctx, group, video, &whole, &vp), 1);
    }
    ~Walker() {
        SlideWalkReleaseFrame(&frame);
        if (ctx) {
            kw::ScopedLock lock(ctx->mutex_group_list);
            SlideFreeAllGroupListMemory(ctx);
        }
    }

    // One frame at t, as the dispatching threads drive it.
    int Walk(int64_t t) { return kwtest::WalkOneFrame(ctx, t, &frame); }

    // A jump of the timeline to t, as the preview thread does it.
    void Seek(int64_t t) {
        {
            kw::ScopedLock lock(ctx->mutex_decode_thread);
            if (ctx->decode_group_pid) SlideJoinDecodeAheadThread(ctx, "test");
        }
        kw::ScopedLock groups(ctx->mutex_group_list);
        SlideFreeGroupListMemoryBySeek(ctx, t);
        kw::ScopedLock media(ctx->mutex_media_list);
        for (SlideGroup *g = ctx->group_list.load(); g; g = g->next.load()) {
            if (SlideGroupInWindow(g, t)) {
                EXPECT_EQ(PreviewProSeekGroupList(ctx, g, t), 1);
            }
        }
    }

    std::vector<const RenderItem *> Items() const {
        std::vector<const RenderItem *> v;
        for (const RenderItem *it = frame.render_list; it; it = it->next) v.push_back(it);
        return v;
    }
};

void ExpectRect(const float *got, const float *want) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 0.01) << i;
}

// Checks the frame at timeline frame k: the picture below, the moving video above it,
// showing counter frame `want`.
void CheckFrame(const Walker &w, int k, int want, bool nv12) {
    SCOPED_TRACE(testing::Message() << "frame " << k);
    const auto items = w.Items();
    ASSERT_EQ(items.size(), 2u);
    const RenderItem *pic = items[0], *vid = items[1];
    EXPECT_EQ(pic->fmt, SLIDE_PIX_BGRA);
    EXPECT_EQ(pic->w, 64);
    EXPECT_EQ(pic->h, 48);
    const float full[4] = {0, 0, 640, 360};
    ExpectRect(pic->show, full);
    EXPECT_EQ(vid->fmt, nv12 ? SLIDE_PIX_NV12 : SLIDE_PIX_BGRA);
    EXPECT_EQ(vid->w, 160);
    EXPECT_EQ(vid->h, 120);
    EXPECT_EQ(vid->resourceId, w.video->resource_id);
    // Linear move from (100, 50, 260, 170) to (300, 150, 460, 270) over the element.
    const double p = static_cast<double>(k * kFrame) / static_cast<double>(kLen);
    const float show[4] = {float(100 + 200 * p), float(50 + 100 * p), float(260 + 200 * p), float(170 + 100 * p)};
    ExpectRect(vid->show, show);
    EXPECT_EQ(CounterOf(vid), want);
}

class FrameWalk : public testing::TestWithParam<bool> {};

TEST_P(FrameWalk, FramesFollowTheTimelineAndSeeks) {
    const bool nv12 = GetParam();
    Walker w(nv12);
    ASSERT_TRUE(w.group);
    for (int k = 0; k < 40; ++k) {
        ASSERT_EQ(w.Walk(k * kFrame), 1);
        CheckFrame(w, k, k, nv12);
    }
    EXPECT_EQ(w.ctx->stop.load(), 0);
    // Forward, back, and onto a frame just before a key frame.
    for (int target : {125, 25, 74, 3}) {
        w.Seek(target * kFrame);
        for (int k = target; k < target + 8; ++k) {
            ASSERT_EQ(w.Walk(k * kFrame), 1);
            CheckFrame(w, k, k, nv12);
        }
    }
    EXPECT_EQ(w.ctx->frame_complete.load(), 1);
}

// The walk and the timeline seek read their packets without the process-wide decoder
// lock: frames and seeks of an open media finish while another thread holds it (another
// project opening a codec, say). Codecs that were closed meanwhile are opened again.
TEST(FrameWalkDecoderLock, FramesAndSeeksGoOnWhileAnotherThreadHoldsTheDecoderLock) {
    Walker w(true);
    ASSERT_TRUE(w.group);
    ASSERT_EQ(w.Walk(0), 1);  // opens the media (under the lock)
    CheckFrame(w, 0, 0, true);
    EXPECT_TRUE(kwtest::FinishesWhileDecoderLockIsHeld([&] {
        for (int k = 1; k < 30; ++k) {
            ASSERT_EQ(w.Walk(k * kFrame), 1);
            CheckFrame(w, k, k, true);
        }
        for (int target : {125, 10}) {
            w.Seek(target * kFrame);
            for (int k = target; k < target + 3; ++k) {
                ASSERT_EQ(w.Walk(k * kFrame), 1);
                CheckFrame(w, k, k, true);
            }
        }
    }));
    {
        kw::ScopedLock lock(g_mutex_decode);
        MediaDecoderCloseCoder(SlideMediaDecoder(w.video));
    }
    w.Seek(50 * kFrame);
    for (int k = 50; k < 53; ++k) {
        ASSERT_EQ(w.Walk(k * kFrame), 1);
        CheckFrame(w, k, k, true);
    }
    EXPECT_EQ(w.ctx->stop.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Output, FrameWalk, testing::Values(true, false),
                         [](const auto &info) { return info.param ? "NV12Preview" : "BGRAExport"; });

TEST(FrameWalkSpeed, SpeedTwoShowsEveryOtherFrame) {
    Walker w(true, 2.0);
    ASSERT_TRUE(w.group);
    for (int k = 0; k < 30; ++k) {
        ASSERT_EQ(w.Walk(k * kFrame), 1);
        CheckFrame(w, k, 2 * k, true);
    }
    w.Seek(40 * kFrame);
    for (int k = 40; k < 46; ++k) {
        ASSERT_EQ(w.Walk(k * kFrame), 1);
        CheckFrame(w, k, 2 * k, true);
    }
}

// The 8 s clip at speed 2 runs out after 4 s of its 8 s element: from then on the element
// shows the clip's last frame, also after a seek there (decoded to the end, kept aside).
TEST(FrameWalkSpeed, RunOutShowsTheLastFrame) {
    Walker w(true, 2.0);
    ASSERT_TRUE(w.group);
    w.Seek(6 * kS);
    EXPECT_NE(w.video->last_frame, nullptr);
    for (int k = 150; k < 154; ++k) {
        ASSERT_EQ(w.Walk(k * kFrame), 1);
        CheckFrame(w, k, 199, true);
    }
    EXPECT_EQ(w.ctx->stop.load(), 0);
}

// A repeating 3 s piece in an 8 s element starts again from its cut start; a piece that
// does not repeat keeps showing its last frame, walked forward without a seek.
TEST(FrameWalkSpeed, RepeatRestartsAndRunOutHolds) {
    Walker rep(true, 1.0, 3 * kS, 1);
    ASSERT_TRUE(rep.group);
    for (int k = 0; k < 170; ++k) {
        ASSERT_EQ(rep.Walk(k * kFrame), 1);
        // At exactly one play duration the next round begins with its first frame.
        CheckFrame(rep, k, k % 75, true);
    }
    Walker once(true, 1.0, 5 * kS, 0);  // the element outlives the media from 5 s on
    ASSERT_TRUE(once.group);
    int held = -1;
    for (int k = 0; k < 160; ++k) {
        ASSERT_EQ(once.Walk(k * kFrame), 1);
        if (k <= 125) {
            CheckFrame(once, k, k, true);
        } else if (k >= 130) {
            // The decoder reads on to one frame past the end before it keeps the picture.
            const auto items = once.Items();
            ASSERT_EQ(items.size(), 2u);
            const int n = CounterOf(items[1]);
            if (held < 0) held = n;
            EXPECT_EQ(n, held) << k;
        }
    }
    EXPECT_GE(held, 125);
    EXPECT_LE(held, 127);
    EXPECT_NE(once.video->last_frame, nullptr);
}

}  // namespace

namespace {

// Items of one group drawn level by level: an element, a child group, an element; an
// element with show status 2 hides the next level; the group's own layer comes last.
TEST(FrameWalkLevels, ChildGroupsAndElementsInterleave) {
    kwtest::ProjectHandle ctx = NewWalkProject();
    ASSERT_TRUE(ctx);
    std::vector<uint8_t> pixels(8 * 8 * 4, 200);
    SlideMedia *media[3];
    for (int i = 0; i < 3; ++i) {
        media[i] = apiAddMediaSource2(ctx, 8, 8, SLIDE_PIX_BGRA, int(pixels.size()), pixels.data());
        ASSERT_NE(media[i], nullptr);
        apiSetMediaResourceId(ctx, media[i], i + 1);
    }
    FilterMoveParam own{};
    own.move_type = FILTER_MOVE_LINEAR_1;  // the group has a layer of its own
    SlideGroup *top = apiCreateSlideGroup(ctx, 0, 4 * kS, &own);
    FilterMoveParam plain{};
    SlideGroup *child = apiCreateSlideGroup(ctx, 0, 4 * kS, &plain);
    ASSERT_TRUE(top && child);
    const SlideElementTime whole{0, 0, 0, 0, 0, 4 * kS};
    ASSERT_EQ(apiAddSlideGroupElement(ctx, top, media[0], &whole, &plain), 1);
    ASSERT_EQ(apiAddSlideGroupElement(ctx, child, media[1], &whole, &plain), 1);
    ASSERT_EQ(apiSlideGroupAddGroup(ctx, top, child), 1);
    ASSERT_EQ(apiAddSlideGroupElement(ctx, top, media[2], &whole, &plain), 1);

    auto walk = [&](int64_t t) {
        SlideFrame frame{};
        ctx->dispatching_time.store(t);
        EXPECT_EQ(PreviewProcessGroupList(ctx, ctx->group_list.load(), t, &frame), 1);
        std::vector<int> kinds;
        for (const RenderItem *it = frame.render_list; it; it = it->next)
            kinds.push_back(it->fmt == SLIDE_PIX_GROUP_VIDEO ? -1 : it->resourceId);
        SlideWalkReleaseFrame(&frame);
        return kinds;
    };
    EXPECT_EQ(walk(1 * kS), (std::vector<int>{1, 2, 3, -1}));
    apiGetElementHandle(ctx, top, 1)->show_status.store(2);
    EXPECT_EQ(walk(1 * kS), (std::vector<int>{1, 3, -1}));
    EXPECT_EQ(walk(4 * kS), std::vector<int>{});  // the group has ended
}

}  // namespace

namespace {

// Single-source cut list: a seek to 3 s into pieces [0, 2 s] and [2 s, 5 s] of one media
// passes over the first, seeks the media to the second piece's own start plus the
// 2 999 999 us already played, marks it self-sought and clears the later pieces' marks.
TEST(SeekCutList, SecondPieceIsSoughtOnItsOwnStart) {
    kwtest::ProjectHandle ctx = NewWalkProject();
    ASSERT_TRUE(ctx);
    SlideMedia *m = apiAddMediaSource(ctx, kwtest::Fixture("counter.mp4").c_str(), 0, 0);
    ASSERT_NE(m, nullptr);
    ctx->same_media = 1;
    SlideGroup *g = SlideGroupNew();
    g->end.store(8 * kS);
    g->nSameMedia = 1;
    g->element_counts = 3;
    ctx->group_list.store(g);
    ctx->group_list_trail.store(g);
    SlideGroupElement *pieces[3];
    const int64_t windows[3][3] = {{0, 2 * kS, 0}, {2 * kS, 5 * kS, 1 * kS}, {5 * kS, 8 * kS, 6 * kS}};
    SlideGroupElement **link = nullptr;
    for (int i = 0; i < 3; ++i) {
        SlideGroupElement *e = SlideGroupElementNew();
        e->media = m;
        m->use_count.fetch_add(1);
        e->timeline_start = windows[i][0];
        e->timeline_end = windows[i][1];
        e->media_start = windows[i][2];
        e->level = i + 1;
        e->self_seeked = 1;
        if (link) (*link)->next.store(e);
        else g->elements.store(e);
        link = &pieces[i];
        pieces[i] = e;
    }
    kw::SetLastError(0);
    EXPECT_EQ(PreviewProSeekGroupList(ctx, g, 3 * kS), 1);
    EXPECT_EQ(ctx->stop.load(), 0);
    EXPECT_EQ(m->last_seek_time, 1 * kS + 2999999);
    EXPECT_EQ(m->ready.load(), 1);
    EXPECT_EQ(pieces[1]->self_seeked, 1);
    EXPECT_EQ(pieces[2]->self_seeked, 0);
    EXPECT_EQ(pieces[0]->self_seeked, 1);  // before the one sought: untouched
}

// A walk for another time than the dispatching time (a snapshot, a re-render) does not
// wait for a media that is not ready: the element is left out, the run goes on.
TEST(FrameWalkLevels, SnapshotWalkDoesNotWait) {
    kwtest::ProjectHandle ctx = NewWalkProject();
    ASSERT_TRUE(ctx);
    SlideMedia *v = apiAddMediaSource(ctx, kwtest::Fixture("counter.mp4").c_str(), 0, 0);
    FilterMoveParam plain{};
    SlideGroup *g = apiCreateSlideGroup(ctx, 0, 8 * kS, &plain);
    const SlideElementTime whole{0, 0, 0, 0, 0, 8 * kS};
    ASSERT_EQ(apiAddSlideGroupElement(ctx, g, v, &whole, &plain), 1);
    ctx->decode_group_pid = pthread_self();  // a decode-ahead pass that never ends
    ctx->dispatching_time.store(5 * kS);
    SlideFrame frame{};
    ctx->frame_complete.store(1);
    EXPECT_EQ(PreviewProcessGroupList(ctx, ctx->group_list.load(), 1 * kS, &frame), 1);
    ctx->decode_group_pid = 0;
    EXPECT_EQ(frame.render_list, nullptr);
    EXPECT_EQ(ctx->stop.load(), 0);
    EXPECT_EQ(ctx->frame_complete.load(), 0);  // a stream element got no frame
    SlideWalkReleaseFrame(&frame);
}

}  // namespace
