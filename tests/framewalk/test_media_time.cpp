// Seek media times, group windows and check times, speed curves and the bounded media
// wait, on hand-built groups.
#include <gtest/gtest.h>

#include <cmath>

#include <kerrow/media_list.h>

#include "../slide_open/open_test_util.h"
#include "slide/slide_walk.h"
#include "support/handles.h"
#include "support/test_clock.h"

using opentest::AddElement;
using opentest::AddGroup;
using opentest::AddMedia;
using opentest::Project;

namespace {

constexpr int64_t kS = 1000000;

struct SeekCase {
    const char *name;
    int64_t d;          // play duration
    double speed;
    int repeat;         // media repeats
    int64_t e_start, e_end;
    int64_t x;          // element time in the group
    int64_t want;       // media time
    int want_end;       // seek to end
};

TEST(SeekMediaTime, OneElementTable) {
    const SeekCase cases[] = {
        {"plain", 10 * kS, 1.0, 0, 0, 10 * kS, 3 * kS, 3 * kS, 0},
        {"speed 2", 10 * kS, 2.0, 0, 0, 10 * kS, 3 * kS, 6 * kS, 0},
        {"element starts later", 10 * kS, 1.0, 0, 1 * kS, 10 * kS, 3 * kS, 2 * kS, 0},
        {"before the element", 10 * kS, 1.0, 0, 2 * kS, 10 * kS, 1 * kS, 0, 0},
        {"runs out: seek to end", 3 * kS, 1.0, 0, 0, 5 * kS, 4 * kS, 2800000, 1},
        {"repeats: folded", 3 * kS, 1.0, 1, 0, 5 * kS, 4 * kS, 1 * kS, 0},
        {"runs out at speed 2", 8 * kS, 2.0, 0, 0, 8 * kS, 6 * kS, 7800000, 1},
        {"repeats at speed 2", 4 * kS, 2.0, 1, 0, 8 * kS, 5 * kS, 2 * kS, 0},
        {"end within 200 ms", 150000, 1.0, 0, 0, 5 * kS, 4 * kS, 0, 1},
        {"no duration: no fold, no end", 0, 1.0, 0, 0, 5 * kS, 4 * kS, 4 * kS, 0},
        {"speed 0 counts as 1", 3 * kS, 0.0, 0, 0, 5 * kS, 2 * kS, 2 * kS, 0},
        {"speed 0 and no duration: the built-in black", 0, 0.0, 0, 0, 5 * kS, 2 * kS, 2 * kS, 0},
        {"speed 0 runs out", 3 * kS, 0.0, 0, 0, 5 * kS, 4 * kS, 2800000, 1},
    };
    for (const SeekCase &c : cases) {
        SCOPED_TRACE(c.name);
        Project p;
        SlideMedia *m = AddMedia(p.ctx, SLIDE_MEDIA_STREAM, "/nowhere/v.mp4");
        m->play_duration = c.d;
        m->speed = c.speed;
        m->repeat = c.repeat;
        SlideGroup *g = AddGroup(p.ctx, nullptr, 0, 20 * kS);
        SlideGroupElement *e = AddElement(g, m, c.e_start, c.e_end);
        g->element_counts = 1;
        int end = -1;
        const int64_t mt = SlideSeekMediaTime(p.ctx, g, e, c.x, &end);
        EXPECT_EQ(mt, c.want);
        EXPECT_EQ(end, c.want_end);
    }
}

// One media shown back to back by the elements of a group: the media time is the time
// already played (the sum starts from -1), folded by the length.
TEST(SeekMediaTime, BackToBackSums) {
    struct Case {
        const char *name;
        int64_t x;
        int64_t d;
        int repeat;
        int64_t want;
        int want_end;
    } cases[] = {
        {"in the second piece", 3 * kS, 10 * kS, 0, 2999999, 0},
        {"in the first piece", 1 * kS, 10 * kS, 0, 999999, 0},
        {"at 0: the element time", 0, 10 * kS, 0, 0, 0},
        {"beyond the media: seek to end", 3 * kS, 2500000, 0, 2300000, 1},
        {"beyond a repeating media: folded", 3 * kS, 2500000, 1, 499999, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Project p;
        SlideMedia *m = AddMedia(p.ctx, SLIDE_MEDIA_STREAM, "/nowhere/v.mp4");
        m->play_duration = c.d;
        m->repeat = c.repeat;
        SlideGroup *g = AddGroup(p.ctx, nullptr, 0, 5 * kS);
        g->nSameMedia = 1;
        g->element_counts = 2;
        AddElement(g, m, 0, 2 * kS);
        AddElement(g, m, 0, 2 * kS);  // the same window again: counted once
        SlideGroupElement *second = AddElement(g, m, 2 * kS, 5 * kS);
        int end = -1;
        EXPECT_EQ(SlideSeekMediaTime(p.ctx, g, second, c.x, &end), c.want);
        EXPECT_EQ(end, c.want_end);
    }
}

// The media time and frame index of the frame walk, at 25 fps.
TEST(WalkMediaTime, ElementTable) {
    struct Case {
        const char *name;
        double speed;
        int repeat;
        int64_t d;
        int64_t check;     // group check time (group starts at 1 s)
        int64_t want_v, want_n;
        int past_end;
    } cases[] = {
        {"plain", 1.0, 0, 10 * kS, 3 * kS, 2 * kS, 50, 0},
        {"speed 2", 2.0, 0, 10 * kS, 2 * kS, 2 * kS, 50, 0},
        {"repeat folds by the shown length", 2.0, 1, 4 * kS, 6 * kS, 2 * kS, 50, 0},
        {"past the end at speed 2", 2.0, 0, 4 * kS, 4 * kS, 6 * kS, 150, 1},
        {"speed 0: no division", 0.0, 0, 4 * kS, 3 * kS, 2 * kS, 50, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Project p;
        p->fps = 25;
        SlideMedia *m = AddMedia(p.ctx, SLIDE_MEDIA_STREAM, "/nowhere/v.mp4");
        m->speed = c.speed;
        m->repeat = c.repeat;
        m->play_duration = c.d;
        SlideGroup *g = AddGroup(p.ctx, nullptr, 1 * kS, 20 * kS);
        SlideGroupElement *e = AddElement(g, m, 0, 10 * kS);
        g->element_counts = 1;
        const SlideElementMediaTime mt = SlideWalkMediaTime(p.ctx, g, e, c.check);
        EXPECT_EQ(mt.media_time, c.want_v);
        EXPECT_EQ(mt.frame_index, c.want_n);
        EXPECT_EQ(mt.past_end, c.past_end);
    }
}

// Two elements on one media, 0-2 s and 2-4 s: at group time 3 s the media time is 3 s;
// a speed curve then maps it (2 s at 2x: 4 s of media; then 1x).
TEST(WalkMediaTime, BackToBackAndCurve) {
    Project p;
    p->fps = 25;
    SlideMedia *m = AddMedia(p.ctx, SLIDE_MEDIA_STREAM, "/nowhere/v.mp4");
    m->play_duration = 10 * kS;
    SlideGroup *g = AddGroup(p.ctx, nullptr, 0, 4 * kS);
    g->nSameMedia = 1;
    g->element_counts = 2;
    AddElement(g, m, 0, 2 * kS);
    SlideGroupElement *second = AddElement(g, m, 2 * kS, 4 * kS);
    EXPECT_EQ(SlideWalkMediaTime(p.ctx, g, second, 3 * kS).media_time, 3 * kS);
    const SpeedCurvePoint curve[] = {{0.0, 2.0}, {4.0, 1.0}, {10.0, 1.0}};
    ASSERT_EQ(apiSetMediaCurveRate(p.ctx, m, curve, 3), 1);
    EXPECT_EQ(SlideWalkMediaTime(p.ctx, g, second, 3 * kS).media_time, 5 * kS);
    EXPECT_EQ(m->segment_speed, 1.0);
    EXPECT_EQ(SlideWalkMediaTime(p.ctx, g, second, 1 * kS).media_time, 2 * kS);
    EXPECT_EQ(m->segment_speed, 2.0);
}

TEST(GroupWalk, WindowsAndCheckTimes) {
    Project p;
    SlideGroup *zero = AddGroup(p.ctx, nullptr, 0, 0);
    SlideGroup *tail = AddGroup(p.ctx, nullptr, 0, 4 * kS);
    tail->tail.store(1 * kS);
    SlideGroup *open = AddGroup(p.ctx, nullptr, 2 * kS, 0);
    struct {
        SlideGroup *g;
        int64_t t;
        bool in;
    } windows[] = {
        {zero, 0, true},       {zero, 1, false},          {tail, 4500000, true}, {tail, 5 * kS, false},
        {tail, 3999999, true}, {open, 1999999, false},     {open, 100 * kS, true},
    };
    for (const auto &w : windows) EXPECT_EQ(SlideGroupInWindow(w.g, w.t), w.in) << w.t;

    SlideMedia *m = opentest::ReadyPicture(p.ctx);
    SlideGroup *rep = AddGroup(p.ctx, nullptr, 1 * kS, 20 * kS);
    AddElement(rep, m, 0, 2 * kS);
    rep->repeat.store(1);
    rep->repeat_period = 2 * kS;
    struct {
        int64_t t, check;
    } folds[] = {{5500000, 1500000}, {3 * kS, 1 * kS}, {2999999, 2999999}, {3000001, 1000001}, {2 * kS, 2 * kS}};
    for (const auto &f : folds) EXPECT_EQ(SlideGroupCheckTime(p.ctx, rep, f.t), f.check) << f.t;
    rep->repeat_period = 0;  // no period: no fold (never a division by 0)
    EXPECT_EQ(SlideGroupCheckTime(p.ctx, rep, 5500000), 5500000);

    // A group shown as the image of another one: its first or its last frame while the
    // referencing group is on screen.
    SlideGroup *src = AddGroup(p.ctx, nullptr, 10 * kS, 12 * kS);
    SlideGroup *ref = AddGroup(p.ctx, nullptr, 20 * kS, 22 * kS);
    src->referencing_group = ref;
    ref->image_source = src;
    ref->image_mode = 2;
    p->dispatching_time.store(21 * kS);
    EXPECT_EQ(SlideGroupCheckTime(p.ctx, src, 10 * kS), 12 * kS - 1000);
    ref->image_mode = 1;
    EXPECT_EQ(SlideGroupCheckTime(p.ctx, src, 11 * kS), 10 * kS);
    p->dispatching_time.store(23 * kS);
    EXPECT_EQ(SlideGroupCheckTime(p.ctx, src, 11 * kS), 11 * kS);
}

TEST(SpeedCurve, MediaTimeOfOutputTime) {
    const SpeedCurvePoint curve[] = {{0.0, 2.0}, {4.0, 0.5}, {5.0, 1.0}};  // 4 s at 2x, 1 s at 0.5x
    struct {
        double out, media, speed;
    } cases[] = {{0.0, 0.0, 2.0}, {1.0, 2.0, 2.0}, {2.0, 4.0, 2.0}, {3.0, 4.5, 0.5}, {4.0, 5.0, 0.5}, {9.0, 5.0, 0.5}};
    for (const auto &c : cases) {
        double speed = -1;
        EXPECT_NEAR(CurveRateGetMediaTime(curve, 3, c.out, &speed), c.media, 1e-9) << c.out;
        if (c.out <= 4.0) EXPECT_EQ(speed, c.speed) << c.out;
        else EXPECT_EQ(speed, -1) << "beyond the last segment the speed stays";
    }
    double speed = 7;
    EXPECT_EQ(CurveRateGetMediaTime(curve, 1, 3.0, &speed), 0.0);
    const SpeedCurvePoint stalled[] = {{0.0, 0.0}, {2.0, 1.0}};
    EXPECT_EQ(CurveRateGetMediaTime(stalled, 2, 3.0, &speed), 0.0);  // a speed of 0 never divides
}

// A media that never becomes ready: the walk gives up after its bound with kind 11 and
// stop instead of hanging the run (on a test clock: no real time passes).
TEST(GroupWalk, MediaWaitIsBounded) {
    kwtest::StepClock clock;
    Project p;
    SlideMedia *m = AddMedia(p.ctx, SLIDE_MEDIA_PICTURE, "/nowhere/missing.png");
    SlideGroup *g = AddGroup(p.ctx, nullptr, 0, 5 * kS);
    SlideGroupElement *e = AddElement(g, m, 0, 5 * kS);
    e->level = 1;
    g->element_counts = 1;
    // A decode-ahead thread that never finishes its pass: the walk must not open the
    // media itself while it "runs".
    p->decode_group_pid = pthread_self();
    p->group_decoding_over.store(0);
    p->dispatching_time.store(1 * kS);
    kw::SetLastError(0);
    SlideFrame frame{};
    const int64_t before = clock.NowUs();
    const int r = PreviewProcessGroupList(p.ctx, p->group_list.load(), 1 * kS, &frame);
    p->decode_group_pid = 0;
    EXPECT_EQ(kwtest::Kind(r), SLIDE_ERR_FRAME_FETCH);
    EXPECT_EQ(p->stop.load(), 1);
    EXPECT_EQ(kwtest::Kind(kw::GetLastError()), SLIDE_ERR_FRAME_FETCH);
    EXPECT_GE(clock.NowUs() - before, kSlideMediaWaitLimitMs * 1000);
    EXPECT_EQ(m->ready.load(), 0);  // never opened behind the running thread's back
    EXPECT_EQ(frame.render_list, nullptr);
    SlideWalkReleaseFrame(&frame);
}

}  // namespace
