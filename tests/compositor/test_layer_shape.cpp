// The arithmetic of a layer's evaluation: activity, progress, fades, move types, key
// points and the rectangle helpers, from tables of layers and times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compositor/layer_eval.h"
#include "compositor_test_util.h"

using namespace comptest;

namespace {

// The corners are compared in the order left, top, right, bottom. A failure is reported from
// inside this helper whichever test called it, so callers that loop over a table pass the row's
// name or time in what.
void ExpectRect(const float *r, float l, float t, float rr, float b, const std::string &what = "") {
    EXPECT_FLOAT_EQ(r[0], l) << what;
    EXPECT_FLOAT_EQ(r[1], t) << what;
    EXPECT_FLOAT_EQ(r[2], rr) << what;
    EXPECT_FLOAT_EQ(r[3], b) << what;
}

// Times are in microseconds. An end of 0 makes an open layer, one that never runs out, and several
// tests below use Layer(0, 0) or an end of 0 for that.
FilterNode Layer(int64_t start, int64_t end) {
    FilterNode n;
    n.start = start;
    n.end = end;
    return n;
}

// --------------------------------------------------------------- activity and progress

struct TimingCase {
    const char *name;
    int64_t start, end, t;
    // Also decides what happens after the end: at 0 the layer is skipped, otherwise it stays with
    // this transparency.
    int transparency_out;
    int state;
    float progress;
    int transparency;
};

// Progress is the elapsed share of the layer in percent, and values close enough to the end snap
// to 100: 1996000 of 2000000 is 99.8 and becomes 100, while 1994000 is 99.7 and stays. Both ends
// are inclusive, so a layer is still active at exactly t == end and changes state one microsecond
// later. A layer without a positive length reports 0 instead of dividing by zero.
TEST(LayerTiming, ActivityAndProgress) {
    const TimingCase cases[] = {
        {"before_start", 1000000, 3000000, 999999, 0, FILTER_LAYER_SKIPPED, 0, 0},
        {"at_start", 1000000, 3000000, 1000000, 0, FILTER_LAYER_ACTIVE, 0, 0},
        {"half", 0, 2000000, 1000000, 0, FILTER_LAYER_ACTIVE, 50, 0},
        {"snap_99_8", 0, 2000000, 1996000, 0, FILTER_LAYER_ACTIVE, 100, 0},
        {"below_snap", 0, 2000000, 1994000, 0, FILTER_LAYER_ACTIVE, 99.7f, 0},
        {"open_layer", 0, 0, 5000000, 0, FILTER_LAYER_ACTIVE, 0, 0},
        {"start_is_end", 100, 100, 100, 0, FILTER_LAYER_ACTIVE, 0, 0},
        {"at_end", 0, 2000000, 2000000, 0, FILTER_LAYER_ACTIVE, 100, 0},
        {"after_end_gone", 0, 2000000, 2000001, 0, FILTER_LAYER_SKIPPED, 0, 0},
        {"after_end_kept", 0, 2000000, 2000001, 40, FILTER_LAYER_AFTER_END, 100, 40},
        {"after_end_unclamped", 0, 2000000, 9000000, 140, FILTER_LAYER_AFTER_END, 100, 140},
    };
    for (const TimingCase &c : cases) {
        FilterNode n = Layer(c.start, c.end);
        n.param.transparency_out = c.transparency_out;
        FilterLayerTiming r = FilterEvaluateTiming(&n, c.t);
        EXPECT_EQ(r.state, c.state) << c.name;
        // A tolerance is needed because 99.7 has no exact float form; it is far smaller than the
        // 0.1 between the values on either side of the snap.
        EXPECT_NEAR(r.progress, c.progress, 1e-4) << c.name;
        EXPECT_EQ(r.transparency, c.transparency) << c.name;
    }
}

// The hook is a plain function pointer and can capture nothing, so the value it returns and the
// curve it was given pass through these globals.
float g_hook_to = 0;
int g_hook_curve = 0;
// Ignores the incoming progress and overwrites it, so a result equal to g_hook_to proves the hook
// ran and its value was used.
void Hook(float *p, int curve) {
    g_hook_curve = curve;
    *p = g_hook_to;
}

TEST(LayerTiming, TheEasingHookRewritesProgressBeforeTheSnap) {
    // The hook is shared by the whole process, so it has to be cleared again before the test ends,
    // or later tests with a curve would get its values.
    kw::g_hooks.interpolation.store(Hook);
    FilterNode n = Layer(0, 1000000);
    n.param.curve_id = 7;
    // Linear progress at 100000 of 1000000 is 10, far from the snap. Only the hook's 99.9 can lead
    // to 100, which fixes the order: hook first, snap second.
    g_hook_to = 99.9f;
    EXPECT_FLOAT_EQ(FilterEvaluateTiming(&n, 100000).progress, 100);  // snapped after the hook
    EXPECT_EQ(g_hook_curve, 7);
    g_hook_to = 30;
    EXPECT_FLOAT_EQ(FilterEvaluateTiming(&n, 100000).progress, 30);
    n.param.curve_id = 0;  // linear: the hook is not asked
    g_hook_curve = 0;
    // This is the check that proves the hook was skipped: had it run, progress would be 30. The
    // recorded curve alone could not tell, since a call with curve 0 would also leave 0.
    EXPECT_FLOAT_EQ(FilterEvaluateTiming(&n, 100000).progress, 10);
    EXPECT_EQ(g_hook_curve, 0);
    kw::g_hooks.interpolation.store(nullptr);
    // A curve is set but no hook is installed, so progress falls back to the linear 10.
    n.param.curve_id = 7;
    EXPECT_FLOAT_EQ(FilterEvaluateTiming(&n, 100000).progress, 10);
}

// --------------------------------------------------------------- fades

struct FadeCase {
    const char *name;
    int64_t fade_in, fade_out;
    // Transparencies in percent: in is where the fade-in starts, out is where the fade-out ends,
    // and steady is the level between the two fades.
    int in, out, steady;
    int64_t t;  // layer 0..10 s
    int transparency;
};

// A fade moves between its own end and the steady level. The fade-out works in whole percents:
// with 333333 of 1000000 left, the remaining share is 33, so h is 67, and 80 x 0.67 + 20 = 73.6 is
// cut to 73. Results are held to 0..100 here, unlike the value kept after a layer's end, which the
// timing table expects to pass through as 140.
TEST(LayerTiming, FadesFollowTime) {
    const FadeCase cases[] = {
        {"fade_in_half", 1000000, 0, 100, 0, 0, 500000, 50},
        {"fade_in_start", 1000000, 0, 100, 0, 0, 0, 100},
        {"fade_in_steady", 1000000, 0, 100, 0, 20, 500000, 60},  // 100 - 80 x 0.5
        {"fade_in_done", 1000000, 0, 100, 0, 20, 1000001, 20},
        {"fade_out_333333", 0, 1000000, 0, 100, 0, 10000000 - 333333, 67},  // h = 100 - 33
        {"fade_out_steady", 0, 1000000, 0, 100, 20, 10000000 - 333333, 73},  // 80 x 0.67 + 20
        {"fade_out_end", 0, 1000000, 0, 100, 0, 10000000, 100},
        {"steady", 1000000, 1000000, 100, 100, 35, 5000000, 35},
        {"clamped_low", 1000000, 0, -50, 0, 0, 0, 0},
        {"clamped_high", 1000000, 0, 300, 0, 0, 0, 100},
    };
    for (const FadeCase &c : cases) {
        FilterNode n = Layer(0, 10000000);
        n.param.fade_in = c.fade_in;
        n.param.fade_out = c.fade_out;
        n.param.transparency_in = c.in;
        n.param.transparency_out = c.out;
        n.param.transparency = c.steady;
        EXPECT_EQ(FilterEvaluateTiming(&n, c.t).transparency, c.transparency) << c.name;
    }
}

TEST(LayerTiming, DestinationSizeFromTheShowRectOrTheSource) {
    FilterNode n;
    float dw, dh;
    SetRect(n.param.rt_show_start, 10, 20, 110, 70);
    FilterDestinationSize(&n, 640, 360, &dw, &dh);
    EXPECT_FLOAT_EQ(dw, 100);
    EXPECT_FLOAT_EQ(dh, 50);
    // A missing bottom rejects the whole rectangle: the width comes from the source as well,
    // although left and right alone would still give 100.
    SetRect(n.param.rt_show_start, 10, 20, 110, 0);  // no bottom
    FilterDestinationSize(&n, 640, 360, &dw, &dh);
    EXPECT_FLOAT_EQ(dw, 640);
    EXPECT_FLOAT_EQ(dh, 360);
}

// --------------------------------------------------------------- rectangles

TEST(LayerRects, InterpolateRect) {
    // An all-zero rectangle means "not set". As a start it stands for the whole source, here 320 x
    // 240; as an end it means there is no movement.
    float out[4];
    const float zero[4] = {0, 0, 0, 0};
    FilterInterpolateRect(zero, zero, 50, 320, 240, out);
    ExpectRect(out, 0, 0, 320, 240);
    const float s[4] = {10.5f, 0, 100, 100}, e[4] = {20, 0, 100, 100};
    FilterInterpolateRect(s, e, 50, 320, 240, out);
    ExpectRect(out, 15, 0, 100, 100);  // whole-pixel difference for left: 10.5 + 9 x 0.5
    FilterInterpolateRect(s, zero, 50, 320, 240, out);
    ExpectRect(out, 10.5f, 0, 100, 100);  // no end: the start
    // The bottom moves 51 pixels, and half of that is 25.5, so 100 becomes 125.5. The result is
    // not rounded to whole pixels.
    const float a[4] = {0, 0, 100, 100}, b[4] = {50, 50, 150, 151};
    FilterInterpolateRect(a, b, 50, 320, 240, out);
    ExpectRect(out, 25, 25, 125, 125.5f);  // right and bottom keep fractions
}

class LayerMedia : public WithFakeSlide {};

// Clip rectangles are given in pixels of the original picture, while a still may be loaded
// smaller. Here 1000 x 500 was loaded as 500 x 250, so the coordinates are halved: 100, 0, 300,
// 200 becomes 50, 0, 150, 100.
TEST_F(LayerMedia, ScaleClipRectOnlyForStillsLoadedAtAnotherSize) {
    FakeMedia m;
    m.view.type = 3;
    m.view.width = 500;
    m.view.height = 250;
    m.view.source_width = 1000;
    m.view.source_height = 500;
    m.view.display_width = 500;
    m.view.display_height = 250;
    float r[4] = {100, 0, 300, 200};
    FilterScaleClipRect(m.handle(), r);
    ExpectRect(r, 50, 0, 150, 100);

    // The unset rectangle has to survive scaling as zeros, because later steps read it as the
    // whole source.
    float zero[4] = {0, 0, 0, 0};
    FilterScaleClipRect(m.handle(), zero);
    ExpectRect(zero, 0, 0, 0, 0);

    float v[4] = {100, 0, 300, 200};
    // The sizes still differ by a factor of two, so only the type can be what keeps the rectangle
    // unchanged.
    m.view.type = 16;  // not a still
    FilterScaleClipRect(m.handle(), v);
    ExpectRect(v, 100, 0, 300, 200);

    m.view.type = 3;  // not loaded yet: no size to scale from
    // With a source size of 0 the ratio cannot be formed, and the rectangle has to come back as it
    // was.
    m.view.source_width = m.view.source_height = 0;
    FilterScaleClipRect(m.handle(), v);
    ExpectRect(v, 100, 0, 300, 200);
}

TEST_F(LayerMedia, MediaClipRectFromKeyFrames) {
    FilterClipKeyFrame keys[3] = {};
    SetRect(keys[0].rect, 0, 0, 100, 100);
    keys[0].time = 2000000;
    // The flag belongs to the stretch that starts at this key: 1 moves towards the next rectangle,
    // 0 holds this one until the next key's time.
    keys[0].interpolate = 1;
    SetRect(keys[1].rect, 100, 100, 200, 200);
    keys[1].time = 4000000;
    keys[1].interpolate = 0;
    SetRect(keys[2].rect, 0, 0, 50, 50);
    keys[2].time = 6000000;
    FakeMedia source;
    source.view.type = 16;
    source.view.width = 320;
    source.view.height = 240;
    source.view.clip_list = keys;
    source.view.clip_count = 3;
    // Key times count from the start of the file, so the cut start is added to the layer time.
    // Group time 2500000 is layer time 2000000 and file time 3000000, halfway between the first
    // two keys, which gives 50, 50, 150, 150.
    source.view.cut_start = 1000000;
    FakeMedia alias;  // the key frames of an alias are its source's
    alias.view.type = 14;
    alias.view.alias_source = source.handle();

    FilterNode n = Layer(500000, 0);
    n.media = alias.handle();
    struct Case {
        int64_t t;  // group time; layer time r = t - 500000, file time r + cut start
        // The expected return value: 1 when a rectangle was written, 0 when out was left alone.
        int applied;
        float rect[4];
    } cases[] = {
        {500000 + 999999, 0, {7, 7, 7, 7}},            // before the first key frame (file 2 s)
        {500000 + 1000000, 1, {0, 0, 100, 100}},       // at it
        {500000 + 2000000, 1, {50, 50, 150, 150}},     // halfway, interpolated
        {500000 + 4000000, 1, {100, 100, 200, 200}},   // held: its flag is 0
        {500000 + 9000000, 1, {0, 0, 50, 50}},         // the last holds for ever
    };
    for (const Case &c : cases) {
        // Filled with 7 so that the row before the first key frame can show that nothing was
        // written.
        float out[4] = {7, 7, 7, 7};
        EXPECT_EQ(FilterGetMediaClipRect(c.t, &n, out), c.applied) << c.t;
        ExpectRect(out, c.rect[0], c.rect[1], c.rect[2], c.rect[3], std::to_string(c.t));
    }
    n.media = nullptr;
    float out[4] = {};
    EXPECT_EQ(FilterGetMediaClipRect(0, &n, out), 0);
}

// --------------------------------------------------------------- key points

TEST(LayerKeyPoints, SelectionByTime) {
    // The three transparencies differ, so they identify which point was copied out.
    SlideShowPoint pts[3] = {};
    pts[0].time = 0;
    pts[0].transparency = 10;
    pts[1].time = 1000000;
    pts[1].transparency = 20;
    pts[2].time = 2000000;
    pts[2].transparency = 30;
    struct Case {
        // Time relative to the layer start. It is cut to whole milliseconds before comparing, and
        // a point must lie strictly before it to take over from an earlier one: 1000999 becomes
        // 1000000 and still selects the point at 0, while 1001000 selects the next.
        int64_t rel;
        int count;
        int transparency;  // of the point selected; -1 none
    } cases[] = {
        {1000000, 3, 10},   // a tie selects the earlier point
        {1000999, 3, 10},   // whole milliseconds: 1000000, the tie again
        {1001000, 3, 20},
        {1500000, 3, 20},
        {2500000, 3, 30},   // after the last
        {500, 3, 10},
        {0, 0, -1},
    };
    for (const Case &c : cases) {
        SlideShowPoint out = {};
        // No point in the table has -1, so it remains only if nothing was copied.
        out.transparency = -1;
        // The return value is 1 even for an empty list and does not tell whether a point was
        // selected; callers have to look at out.
        EXPECT_EQ(GetSlideShowPoint(c.rel, c.count, pts, &out), 1);
        EXPECT_EQ(out.transparency, c.transparency) << c.rel;
    }
    // Before the first point nothing is selected.
    SlideShowPoint late[2] = {};
    late[0].time = 1000000;
    late[1].time = 2000000;
    SlideShowPoint out = {};
    out.transparency = -1;
    GetSlideShowPoint(500000, 2, late, &out);
    EXPECT_EQ(out.transparency, -1);
    // One point: taken when its time is 0 or not yet reached.
    GetSlideShowPoint(3000000, 1, late, &out);
    EXPECT_EQ(out.transparency, -1);
    // A single point goes against the rule for lists: at 500000 the list of two selected nothing,
    // yet the same point alone is taken. Its time is checked because its transparency is just the
    // zero it was initialized with.
    GetSlideShowPoint(500000, 1, late, &out);
    EXPECT_EQ(out.time, 1000000);
}

// --------------------------------------------------------------- move types

struct ShapeCase {
    const char *name;
    int move_type;
    int dir;  // wipe or push direction
    // Progress in percent, handed to the evaluation directly, so it need not agree with the time
    // used there.
    float p;
    // Inputs; a rectangle left at zeros counts as not set.
    float show_start[4], show_end[4], clip_start[4], clip_end[4];
    // Expected results: crop is the part taken from the 800 x 600 source, show is where it lands
    // in the destination.
    float crop[4], show[4];
};

// A wipe cuts crop and show by the same share on the same side, so the picture stands still while
// it is uncovered: at 25 percent, direction 0 takes 200 of 800 and fills 100 of 400. Directions 5
// and 6 open from the middle, and an unknown direction such as 9 shows everything. A push puts the
// visible part at the opposite edge, so the picture slides: for direction 0 at 50, the left half
// of the source lands in the right half of the destination.
TEST(LayerShape, MoveTypes) {
    const ShapeCase cases[] = {
        {"type0", 0, 0, 50, {10, 20, 110, 120}, {0, 0, 0, 0}, {0, 0, 100, 100}, {50, 50, 150, 150},
         {25, 25, 125, 125}, {10, 20, 110, 120}},
        {"type1", 1, 0, 50, {0, 0, 100, 100}, {100, 100, 300, 300}, {0, 0, 100, 100}, {50, 50, 150, 150},
         {25, 25, 125, 125}, {50, 50, 200, 200}},
        {"type3_whole", 3, 0, 50, {0, 0, 100, 100}, {0, 0, 100, 100}, {0, 0, 0, 0}, {0, 0, 0, 0},
         {0, 0, 800, 600}, {0, 0, 100, 100}},
        {"type4", 4, 0, 50, {0, 0, 100, 100}, {100, 0, 200, 100}, {10, 10, 20, 20}, {0, 0, 0, 0},
         {0, 0, 0, 0}, {50, 0, 150, 100}},
        {"wipe0_25", 6, 0, 25, {0, 0, 400, 300}, {}, {0, 0, 800, 600}, {}, {0, 0, 200, 600}, {0, 0, 100, 300}},
        {"wipe2_25", 6, 2, 25, {0, 0, 400, 300}, {}, {0, 0, 800, 600}, {}, {600, 0, 800, 600}, {300, 0, 400, 300}},
        {"wipe1_25", 6, 1, 25, {0, 0, 400, 300}, {}, {0, 0, 800, 600}, {}, {0, 0, 800, 150}, {0, 0, 400, 75}},
        {"wipe3_25", 6, 3, 25, {0, 0, 400, 300}, {}, {0, 0, 800, 600}, {}, {0, 450, 800, 600}, {0, 225, 400, 300}},
        {"wipe5_50", 6, 5, 50, {0, 0, 400, 300}, {}, {0, 0, 800, 600}, {}, {200, 0, 600, 600}, {100, 0, 300, 300}},
        {"wipe5_0", 6, 5, 0, {0, 0, 400, 300}, {}, {0, 0, 800, 600}, {}, {400, 0, 400, 600}, {200, 0, 200, 300}},
        {"wipe6_50", 6, 6, 50, {0, 0, 400, 300}, {}, {0, 0, 800, 600}, {}, {0, 150, 800, 450}, {0, 75, 400, 225}},
        {"wipe9", 6, 9, 50, {0, 0, 400, 300}, {}, {0, 0, 800, 600}, {}, {0, 0, 800, 600}, {0, 0, 400, 300}},
        {"push0_50", 10, 0, 50, {0, 0, 400, 300}, {}, {0, 0, 800, 600}, {}, {0, 0, 400, 600}, {200, 0, 400, 300}},
        {"push2_50", 10, 2, 50, {0, 0, 400, 300}, {}, {0, 0, 800, 600}, {}, {400, 0, 800, 600}, {0, 0, 200, 300}},
        {"push1_50", 10, 1, 50, {0, 0, 400, 300}, {}, {0, 0, 800, 600}, {}, {0, 0, 800, 300}, {0, 150, 400, 300}},
        {"push3_50", 10, 3, 50, {0, 0, 400, 300}, {}, {0, 0, 800, 600}, {}, {0, 300, 800, 600}, {0, 0, 400, 150}},
        {"type11", 11, 0, 50, {5, 6, 50, 60}, {}, {1, 2, 30, 40}, {}, {1, 2, 30, 40}, {5, 6, 50, 60}},
        {"type11_whole", 11, 0, 50, {}, {}, {}, {}, {0, 0, 800, 600}, {0, 0, 800, 600}},
        {"host_4096", 4096, 0, 50, {0, 0, 100, 100}, {100, 100, 300, 300}, {0, 0, 100, 100}, {50, 50, 150, 150},
         {25, 25, 125, 125}, {50, 50, 200, 200}},
    };
    for (const ShapeCase &c : cases) {
        FilterNode n = Layer(0, 1000000);
        n.param.move_type = c.move_type;
        // The node keeps only a pointer to the direction, so this variable must outlive the
        // evaluation below.
        int32_t dir = c.dir;
        n.param.wipe_dir = &dir;
        n.param.push_dir = &dir;
        memcpy(n.param.rt_show_start, c.show_start, sizeof c.show_start);
        memcpy(n.param.rt_show_end, c.show_end, sizeof c.show_end);
        memcpy(n.param.rt_clip_start, c.clip_start, sizeof c.clip_start);
        memcpy(n.param.rt_clip_end, c.clip_end, sizeof c.clip_end);
        // After the progress come the incoming transparency, the destination size and the source
        // size. The destination is 100 x 100 and the source 800 x 600, so a row that falls back to
        // a size shows which one it took.
        FilterLayerShape s = FilterEvaluateShape(&n, 500000, c.p, 0, 100, 100, 800, 600);
        ASSERT_EQ(s.emit, 1) << c.name;
        ExpectRect(s.crop, c.crop[0], c.crop[1], c.crop[2], c.crop[3], std::string(c.name) + " crop");
        ExpectRect(s.show, c.show[0], c.show[1], c.show[2], c.show[3], std::string(c.name) + " show");
        // Types from 4096 up are passed on as the move id for the host, with the geometry worked
        // out as for type 1; the built-in types report -1.
        EXPECT_EQ(s.move_id, c.move_type >= 4096 ? c.move_type : -1) << c.name;
    }
}

TEST(LayerShape, RescaledCropForAnotherSourceSize) {
    // Added for a 100 x 100 media, delivered at 200 x 200.
    FilterNode n = Layer(0, 1000000);
    // The delivered size differs from the size recorded here, so pixel rectangles no longer fit,
    // and types 0 and 4096 use the normalized ones times 200. The end's left edge is 0.5 x 200 =
    // 100, and halfway there from 0 gives 50.
    n.media_width = n.media_height = 100;
    SetRect(n.param.rt_clip_start, 0, 0, 100, 100);
    SetRect(n.param.rt_clip_end, 50, 50, 100, 100);
    SetRect(n.param.rt_clip_start_norm, 0, 0, 1, 1);
    SetRect(n.param.rt_clip_end_norm, 0.5f, 0.5f, 1, 1);
    for (int type : {0, 4096}) {
        n.param.move_type = type;
        FilterLayerShape s = FilterEvaluateShape(&n, 0, 0, 0, 200, 200, 200, 200);
        ExpectRect(s.crop, 0, 0, 200, 200);
        s = FilterEvaluateShape(&n, 0, 50, 0, 200, 200, 200, 200);
        ExpectRect(s.crop, 50, 50, 200, 200);
    }
    // Type 1 keeps the pixel rectangle as stored, so the crop stays 100 x 100 even though the
    // source is 200 x 200.
    n.param.move_type = 1;  // no rescale
    FilterLayerShape s = FilterEvaluateShape(&n, 0, 0, 0, 200, 200, 200, 200);
    ExpectRect(s.crop, 0, 0, 100, 100);
}

// The phase is the time within the current period in percent: 75000 of 150000 is 50 and moves the
// rectangle by +2, 37500 is 25 and moves it by -1. Axis 0 shifts x, axis 1 shifts y, and the size
// does not change. The period is read through its low 32 bits, so a value of 2^32 counts as 0 and
// takes the default of 150000.
TEST(LayerShape, Shake) {
    FilterShakeParam shake = {1, 0, 150000};
    struct Case {
        int axis;
        int64_t period;
        int64_t t;
        float x, y, phase;
    } cases[] = {
        {1, 150000, 75000, 10, 22, 50},   // half: offset 2, down
        {1, 150000, 37500, 10, 19, 25},   // quarter: offset 1, up
        {1, 150000, 150000 + 37500, 10, 19, 25},
        {0, 150000, 75000, 12, 20, 50},
        {2, 150000, 75000, 10, 20, 50},   // other axes stay
        {1, 0, 75000, 10, 22, 50},        // no period: 150000
        {1, int64_t(1) << 32, 75000, 10, 22, 50},  // low 32 bits 0: 150000
        {1, 300000, 75000, 10, 19, 25},
    };
    for (const Case &c : cases) {
        FilterNode n = Layer(0, 0);
        n.param.move_type = 8;
        shake.axis = c.axis;
        shake.period = c.period;
        n.param.shake = &shake;
        SetRect(n.param.rt_show_start, 10, 20, 110, 70);
        FilterLayerShape s = FilterEvaluateShape(&n, c.t, 0, 0, 100, 50, 320, 240);
        ExpectRect(s.show, c.x, c.y, c.x + 100, c.y + 50, std::to_string(c.t));
        // The progress passed in was 0; a shake replaces it with its own phase.
        EXPECT_FLOAT_EQ(s.progress, c.phase);
        ExpectRect(s.crop, 0, 0, 320, 240);
    }
    FilterNode n = Layer(0, 0);
    n.param.move_type = 8;  // no parameters: vertical, 150000
    // The crop width is cut to whole pixels and added to the unrounded left edge: 60.9 - 10.5 =
    // 50.4 becomes 50, so the right edge is 60.5. With no show rectangle, the 100 x 50 destination
    // is placed at the origin and then shifted.
    SetRect(n.param.rt_clip_start, 10.5f, 20, 60.9f, 70);
    FilterLayerShape s = FilterEvaluateShape(&n, 75000, 0, 0, 100, 50, 320, 240);
    ExpectRect(s.show, 0, 2, 100, 52);
    ExpectRect(s.crop, 10.5f, 20, 60.5f, 70);
}

// Type 4 fades from transparency_in down to 0 and type 5 from transparency_in up to
// transparency_out. Where the opaque default of 0 would leave no fade, the evaluation writes 100
// into the node itself, so evaluating a shape can change its parameters and later calls see the
// new value.
TEST(LayerShape, FadeTypesPersistTheirZeroEnd) {
    FilterNode n = Layer(0, 1000000);
    n.param.move_type = 4;
    EXPECT_EQ(FilterEvaluateShape(&n, 0, 0, 0, 1, 1, 1, 1).transparency, 100);
    EXPECT_EQ(n.param.transparency_in, 100);
    EXPECT_EQ(FilterEvaluateShape(&n, 0, 50, 0, 1, 1, 1, 1).transparency, 50);
    EXPECT_EQ(FilterEvaluateShape(&n, 0, 100, 0, 1, 1, 1, 1).transparency, 0);

    FilterNode m = Layer(0, 1000000);
    m.param.move_type = 5;
    // A start of 20 is kept and only the missing end is filled in: 20 + 80 x 0.5 = 60.
    m.param.transparency_in = 20;
    EXPECT_EQ(FilterEvaluateShape(&m, 0, 0, 0, 1, 1, 1, 1).transparency, 20);
    EXPECT_EQ(m.param.transparency_out, 100);
    EXPECT_EQ(FilterEvaluateShape(&m, 0, 50, 0, 1, 1, 1, 1).transparency, 60);
}

// The selected key point replaces the incoming transparency of 70 only when its value is at most
// 100 and the list has at least two points. The point itself is also copied into the result, with
// its coordinates.
TEST(LayerShape, KeyPointTransparency) {
    SlideShowPoint pts[2] = {};
    pts[0].time = 0;
    pts[0].transparency = 30;
    pts[0].point_count = 2;
    pts[0].points[0] = 1.5f;
    pts[1].time = 1000000;
    pts[1].transparency = 101;
    FilterNode n = Layer(0, 2000000);
    n.param.points = pts;
    n.param.point_count = 2;
    FilterLayerShape s = FilterEvaluateShape(&n, 500000, 0, 70, 1, 1, 1, 1);
    EXPECT_EQ(s.transparency, 30);
    EXPECT_EQ(s.point.point_count, 2);
    EXPECT_FLOAT_EQ(s.point.points[0], 1.5f);
    EXPECT_EQ(FilterEvaluateShape(&n, 1500000, 0, 70, 1, 1, 1, 1).transparency, 70);  // 101 never overrides
    n.param.point_count = 1;  // one point never overrides
    EXPECT_EQ(FilterEvaluateShape(&n, 500000, 0, 70, 1, 1, 1, 1).transparency, 70);
    n.param.point_count = 2;
    n.param.move_type = 4;  // types 4 and 5 keep their own
    // At progress 0 the type's own fade gives 80, which is neither the key point's 30 nor the
    // incoming 70, so the source of the result is clear.
    n.param.transparency_in = 80;
    EXPECT_EQ(FilterEvaluateShape(&n, 500000, 0, 70, 1, 1, 1, 1).transparency, 80);
}

TEST(LayerShape, UnknownMoveTypesGiveNoItem) {
    // 4095 is the last value below the host range, so it pins the lower bound of that range at
    // 4096.
    for (int type : {7, 9, 12, 4095, -1}) {
        FilterNode n = Layer(0, 1000000);
        n.param.move_type = type;
        EXPECT_EQ(FilterEvaluateShape(&n, 0, 0, 0, 1, 1, 1, 1).emit, 0) << type;
    }
}

TEST_F(LayerMedia, KeyFramesReplaceTheClipRectangles) {
    FilterClipKeyFrame key = {};
    SetRect(key.rect, 10, 10, 20, 20);
    key.time = 2000000;
    FakeMedia m;
    m.view.type = 16;
    m.view.clip_list = &key;
    m.view.clip_count = 1;
    FilterNode n = Layer(0, 4000000);
    n.media = m.handle();
    // Differs from both expected crops, so the test fails if the layer's own clip start is still
    // used, even in the time before the first key frame.
    SetRect(n.param.rt_clip_start, 1, 2, 3, 4);
    for (int type : {0, 1, 6, 10, 4096}) {
        n.param.move_type = type;
        FilterLayerShape before = FilterEvaluateShape(&n, 1000000, 0, 0, 1, 1, 320, 240);
        ExpectRect(before.crop, 0, 0, 0, 0, "whole source before the first key frame");
        FilterLayerShape after = FilterEvaluateShape(&n, 3000000, 0, 0, 1, 1, 320, 240);
        // At progress 0 the wipe has uncovered nothing, so its right edge coincides with the key
        // frame's left edge at 10; the other types show the full key rectangle.
        ExpectRect(after.crop, 10, 10, type == 6 ? 10 : 20, 20, std::to_string(type));
    }
}

}  // namespace
