// The layer API: adding layers (normalised crops, deep copies), timing, speed, crop
// sync, release and close.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "compositor_test_util.h"

using namespace comptest;

namespace {

// SetUp registers the fake table before each test and TearDown clears it, so a test may swap or
// drop the table itself without disturbing the next one.
class LayerApi : public WithFakeSlide {};

// The handle is the address of the record, so it has to be taken from the named local that
// receives this result and stays valid as long as that local does. The default type 3 is one of
// the two types whose effects are computed once.
FakeMedia Media(int rw, int rh, int angle_self = 0, int type = 3) {
    FakeMedia m;
    m.view.type = type;
    m.view.rotated_width = rw;
    m.view.rotated_height = rh;
    m.view.angle_self = angle_self;
    return m;
}

// The four checks are non-fatal, so one wrong edge doesn't hide the others. The float comparison
// allows a few units in the last place, which quotients such as 120 / 200 need against a literal
// 0.6f.
void ExpectRect(const float *r, float l, float t, float rr, float b) {
    EXPECT_FLOAT_EQ(r[0], l);
    EXPECT_FLOAT_EQ(r[1], t);
    EXPECT_FLOAT_EQ(r[2], rr);
    EXPECT_FLOAT_EQ(r[3], b);
}

// --------------------------------------------------------------- normalised crops

struct NormCase;
// Declared ahead of the struct so that gtest finds it by argument-dependent lookup when it prints
// a parameter. Without it a failing case would be shown as a dump of bytes. The body has to wait
// until the struct is complete.
void PrintTo(const NormCase &c, std::ostream *os);
// The crops are left, top, right, bottom in pixels. The norm arrays are what both records must
// hold after the call.
struct NormCase {
    const char *name;
    int w, h, angle;
    float start[4], end[4];
    float norm_start[4], norm_end[4];
    bool renormalised;  // the three lines are printed
};

void PrintTo(const NormCase &c, std::ostream *os) { *os << c.name; }

// WithParamInterface is added to the fixture instead of using TestWithParam, which would bring in
// a second ::testing::Test base beside the one that LayerApi already has.
class Normalisation : public LayerApi, public ::testing::WithParamInterface<NormCase> {};

// The add writes its result back into the caller's p as well as into the layer, so p cannot be
// treated as input only.
TEST_P(Normalisation, WritesTheHostRecordAndTheLayerCopy) {
    const NormCase &c = GetParam();
    FakeMedia m = Media(c.w, c.h, c.angle);
    ContextPtr ctx;
    FilterMoveParam p = {};
    memcpy(p.rt_clip_start, c.start, sizeof c.start);
    memcpy(p.rt_clip_end, c.end, sizeof c.end);
    // What the host left there stays when nothing is normalised.
    SetRect(p.rt_clip_start_norm, 9, 9, 9, 9);
    // No case normalises to 9, so a 9 found afterwards shows that the value was left alone, and a
    // 0 that it was written.
    SetRect(p.rt_clip_end_norm, 9, 9, 9, 9);

    // The capture is ended before the first fatal assertion. If the test returned with it still
    // active, the next CaptureStdout would abort the run.
    testing::internal::CaptureStdout();
    FilterNode *n = apiFilterAddFilter(ctx, m.handle(), &p);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(n, nullptr);

    for (const float *r : {p.rt_clip_start_norm, n->param.rt_clip_start_norm})
        ExpectRect(r, c.norm_start[0], c.norm_start[1], c.norm_start[2], c.norm_start[3]);
    for (const float *r : {p.rt_clip_end_norm, n->param.rt_clip_end_norm})
        ExpectRect(r, c.norm_end[0], c.norm_end[1], c.norm_end[2], c.norm_end[3]);
    // The size is kept in the order in which the media reports it, even when the crop was divided
    // by the exchanged size: turned_90 still stores 100 x 200.
    EXPECT_EQ(n->media_width, c.w);
    EXPECT_EQ(n->media_height, c.h);
    if (c.renormalised) {
        EXPECT_NE(out.find("rt_clip_start("), std::string::npos) << out;
        // The opening bracket in the search text keeps "rt_clip_start(" from matching
        // "rt_clip_start2(". The second line must appear twice, so the next search starts one
        // character past the first hit.
        size_t first = out.find("rt_clip_start2(");
        ASSERT_NE(first, std::string::npos) << out;
        EXPECT_NE(out.find("rt_clip_start2(", first + 1), std::string::npos) << out;
    } else {
        EXPECT_EQ(out, "");
    }
}

// Plain: 20 / 200 = 0.1, 10 / 100 = 0.1, 100 / 200 = 0.5 and 50 / 100 = 0.5. In turned_90 the
// right edge gives 120 / 100 = 1.2, beyond 1.1, so both crops are divided by 200 x 100 instead:
// 120 / 200 = 0.6 and 100 / 100 = 1. In turned_270_bottom the bottom edge triggers it: 120 / 100 =
// 1.2 becomes 120 / 200 = 0.6. The lambda turns the case name into the test name, so names must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Normalisation,
    ::testing::Values(
        NormCase{"plain", 200, 100, 0, {20, 10, 100, 50}, {0, 0, 200, 100}, {0.1f, 0.1f, 0.5f, 0.5f}, {0, 0, 1, 1},
                 false},
        // no rotation: a crop outside the media is kept as it normalises
        NormCase{"outside_unturned", 100, 200, 0, {0, 0, 120, 100}, {0, 0, 0, 0}, {0, 0, 1.2f, 0.5f}, {0, 0, 0, 0},
                 false},
        // turned by 90 and outside: normalised by the exchanged size
        NormCase{"turned_90", 100, 200, 90, {0, 0, 120, 100}, {20, 10, 200, 100}, {0, 0, 0.6f, 1.0f},
                 {0.1f, 0.1f, 1.0f, 1.0f}, true},
        NormCase{"turned_270_bottom", 200, 100, 270, {0, 0, 100, 120}, {0, 0, 0, 0}, {0, 0, 1.0f, 0.6f},
                 {0, 0, 0, 0}, true},
        // exactly 1.1 is not outside
        NormCase{"turned_at_1_1", 100, 200, 90, {0, 0, 110, 100}, {0, 0, 0, 0}, {0, 0, 1.1f, 0.5f}, {0, 0, 0, 0},
                 false},
        // a media without size leaves the host's values
        NormCase{"no_width", 0, 100, 0, {20, 10, 100, 50}, {0, 0, 0, 0}, {9, 9, 9, 9}, {9, 9, 9, 9}, false},
        NormCase{"no_height", 100, 0, 90, {20, 10, 100, 50}, {0, 0, 0, 0}, {9, 9, 9, 9}, {9, 9, 9, 9}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A layer without media is valid and is still linked into the context. There is just no size to
// divide the crop by.
TEST_F(LayerApi, WithoutMediaNothingIsNormalisedAndNoSizeIsKept) {
    ContextPtr ctx;
    FilterMoveParam p = {};
    SetRect(p.rt_clip_start, 20, 10, 100, 50);
    FilterNode *n = apiFilterAddFilter(ctx, nullptr, &p);
    ASSERT_NE(n, nullptr);
    ExpectRect(n->param.rt_clip_start_norm, 0, 0, 0, 0);
    EXPECT_EQ(n->media, nullptr);
    EXPECT_EQ(n->media_width, 0);
    EXPECT_EQ(ctx->head, n);
}

// --------------------------------------------------------------- copies

TEST_F(LayerApi, EveryLayerOwnsItsOverlayMaskKeyPointsAndMovementRecords) {
    // Two layers are added from the same host record, so that the copies can be compared with the
    // host's data and with each other.
    ContextPtr ctx;
    FilterApngParam second_apng = {};
    FilterApngParam apng = {};
    strcpy(apng.path, "/tmp/overlay.apng");
    apng.loop = 1;
    // The chain is there to be cut: a layer takes over this one record, and its copy must not
    // point on into host memory.
    apng.next = &second_apng;
    FilterGrayPng mask = {};
    strcpy(mask.path, "/tmp/mask.png");
    mask.threshold_low = 5;
    SlideShowPoint pts[2] = {};
    pts[0].time = 0;
    pts[1].time = 1000000;
    pts[1].transparency = 40;
    FilterEffect effect = {};
    FilterMoveParam p = {};
    p.apng = &apng;
    p.gray_png = &mask;
    p.points = pts;
    p.point_count = 2;
    p.effect_list = &effect;
    // The movement records come from the host's heap, which it may free after the call.
    auto *wipe = static_cast<int32_t *>(av_malloc(sizeof(int32_t)));
    auto *push = static_cast<int32_t *>(av_malloc(sizeof(int32_t)));
    auto *shake = static_cast<FilterShakeParam *>(av_malloc(sizeof(FilterShakeParam)));
    *wipe = 2;
    *push = 3;
    *shake = {1, 0, 300000};
    p.wipe_dir = wipe;
    p.push_dir = push;
    p.shake = shake;

    FilterNode *a = apiFilterAddFilter(ctx, nullptr, &p);
    ASSERT_NE(a, nullptr);
    // Changed between the two adds. The first layer must keep 40 and the second must hold 77,
    // which shows that the points are copied during each call.
    pts[1].transparency = 77;  // the second layer's points
    FilterNode *b = apiFilterAddFilter(ctx, nullptr, &p);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ctx->head, a);
    EXPECT_EQ(a->next, b);
    *wipe = *push = 0;
    // The host's values are overwritten and freed before the layers are looked at. A layer that
    // had kept the pointers could not show 2, 3 and 300000 below without reading freed memory.
    av_free(wipe);
    av_free(push);
    av_free(shake);

    for (FilterNode *n : {a, b}) {
        ASSERT_NE(n->param.apng, nullptr);
        EXPECT_NE(n->param.apng, &apng);
        EXPECT_STREQ(n->param.apng->path, "/tmp/overlay.apng");
        EXPECT_EQ(n->param.apng->loop, 1);
        EXPECT_EQ(n->param.apng->next, nullptr);
        // The playing state is created with the layer, before any frame is evaluated, and holds
        // its own path. Two layers showing one file can therefore stand at different frames.
        ASSERT_NE(n->apng_states, nullptr);
        EXPECT_STREQ(n->apng_states->path, "/tmp/overlay.apng");
        EXPECT_EQ(n->apng_states->next, nullptr);
        ASSERT_NE(n->param.gray_png, nullptr);
        EXPECT_NE(n->param.gray_png, &mask);
        EXPECT_EQ(n->param.gray_png->threshold_low, 5);
        ASSERT_NE(n->param.points, nullptr);
        EXPECT_NE(n->param.points, pts);
        EXPECT_EQ(n->param.point_count, 2);
        EXPECT_EQ(n->param.effect_list, &effect);  // host-owned, not copied
        // Fatal, because the next three lines dereference these pointers.
        ASSERT_TRUE(n->param.wipe_dir && n->param.push_dir && n->param.shake);
        EXPECT_EQ(*n->param.wipe_dir, 2);
        EXPECT_EQ(*n->param.push_dir, 3);
        EXPECT_EQ(n->param.shake->period, 300000);
    }
    EXPECT_NE(a->param.wipe_dir, b->param.wipe_dir);
    EXPECT_NE(a->param.apng, b->param.apng);
    EXPECT_NE(a->apng_states, b->apng_states);
    EXPECT_NE(a->param.points, b->param.points);
    EXPECT_EQ(a->param.points[1].transparency, 40);
    EXPECT_EQ(b->param.points[1].transparency, 77);

    // The host's records stay the host's.
    strcpy(apng.path, "/tmp/changed");
    EXPECT_STREQ(a->param.apng->path, "/tmp/overlay.apng");
}

// The count is reset together with the missing pointer, so code that loops up to point_count never
// steps through null.
TEST_F(LayerApi, ACountWithoutPointsGivesNoKeyPoints) {
    ContextPtr ctx;
    FilterMoveParam p = {};
    p.point_count = 3;
    FilterNode *n = apiFilterAddFilter(ctx, nullptr, &p);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->param.point_count, 0);
    EXPECT_EQ(n->param.points, nullptr);
}

TEST_F(LayerApi, PathsThatDoNotFitAreRefusedAndNothingIsAdded) {
    ContextPtr ctx;
    FilterApngParam apng;
    memset(&apng, 'a', sizeof apng);  // no terminator in the first 2048 bytes
    // The memset has also filled this pointer with 'a' bytes. It is cleared so that the path is
    // what the add has to judge.
    apng.next = nullptr;
    FilterGrayPng mask;
    memset(&mask, 'm', sizeof mask);
    mask.media = nullptr;

    FilterMoveParam p = {};
    p.apng = &apng;
    // The last error is cleared first, so the kind read below was stored by this call and not left
    // from earlier.
    kw::SetLastError(0);
    EXPECT_EQ(apiFilterAddFilter(ctx, nullptr, &p), nullptr);
    EXPECT_EQ(Kind(kw::GetLastError()), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ctx->head, nullptr);

    // 2047 bytes and the terminator fit.
    memset(apng.path, 'a', 2047);
    // The longest path that is accepted: 2047 characters with the terminator in the last byte of
    // the 2048.
    apng.path[2047] = 0;
    ASSERT_NE(apiFilterAddFilter(ctx, nullptr, &p), nullptr);

    // A fresh record without overlay, so the unterminated mask path is the sole reason left for a
    // refusal.
    FilterMoveParam q = {};
    q.gray_png = &mask;
    kw::SetLastError(0);
    EXPECT_EQ(apiFilterAddFilter(ctx, nullptr, &q), nullptr);
    EXPECT_EQ(Kind(kw::GetLastError()), SLIDE_ERR_BAD_ARGUMENT);
    // The head is the layer accepted above. An empty next shows that the refused one was not
    // linked behind it.
    EXPECT_EQ(ctx->head->next, nullptr);
}

// The two failures are reported differently: a null context gives just the null result, while
// missing parameters also set the last error.
TEST_F(LayerApi, BadArgumentsOfAddFilter) {
    FilterMoveParam p = {};
    kw::SetLastError(0);
    EXPECT_EQ(apiFilterAddFilter(nullptr, nullptr, &p), nullptr);
    EXPECT_EQ(kw::GetLastError(), 0);  // a null context stores nothing
    ContextPtr ctx;
    EXPECT_EQ(apiFilterAddFilter(ctx, nullptr, nullptr), nullptr);
    EXPECT_EQ(Kind(kw::GetLastError()), SLIDE_ERR_BAD_ARGUMENT);
}

TEST_F(LayerApi, EffectsAreComputedOnceOnlyForStillsAndHostBuffers) {
    // Stills and host buffers keep one result; every other picture may change each frame.
    for (int type : {0, 3, 4, 5, 6, 14, 16}) {
        // Media and context are made anew for each type, because the decision is stored in the
        // layer when it is added.
        FakeMedia m = Media(10, 10, 0, type);
        ContextPtr ctx;
        FilterMoveParam p = {};
        FilterNode *n = apiFilterAddFilter(ctx, m.handle(), &p);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->effects_every_frame, (type == 3 || type == 4) ? 0 : 1) << type;
    }
}

// --------------------------------------------------------------- create, callback, time

TEST_F(LayerApi, ANewContextIsEmptyAtSpeedOne) {
    ContextPtr ctx;
    ASSERT_NE(ctx.ctx, nullptr);
    EXPECT_EQ(ctx->head, nullptr);
    EXPECT_EQ(ctx->owner, nullptr);
    EXPECT_EQ(ctx->preview_speed, 1.0);
    EXPECT_EQ(ctx->load_image, nullptr);

    int user = 0;
    // Without a callback the user pointer is dropped too, so the two fields are set or empty
    // together.
    apiFilterSetLoadImageCallback(ctx, nullptr, &user);
    EXPECT_EQ(ctx->load_image_user, nullptr);
    auto cb = [](void *, int, SlideLoadImageInfo *, void *) { return 1; };
    apiFilterSetLoadImageCallback(ctx, cb, &user);
    EXPECT_NE(ctx->load_image, nullptr);
    EXPECT_EQ(ctx->load_image_user, &user);
    // There is no result to check here. The step passes by returning without touching the null
    // context.
    apiFilterSetLoadImageCallback(nullptr, cb, &user);  // ignored
}

// Two contexts are needed to have a layer that exists but is not in the list of the context it is
// used with.
TEST_F(LayerApi, FilterTimeOnlyForLayersOfTheContext) {
    ContextPtr ctx, other;
    FilterMoveParam p = {};
    FilterNode *a = apiFilterAddFilter(ctx, nullptr, &p);
    FilterNode *b = apiFilterAddFilter(ctx, nullptr, &p);
    FilterNode *foreign = apiFilterAddFilter(other, nullptr, &p);
    ASSERT_TRUE(a && b && foreign);

    EXPECT_EQ(apiFilterSetFilterTime(ctx, b, 1000, 2000), 1);
    EXPECT_EQ(b->start, 1000);
    EXPECT_EQ(b->end, 2000);
    // The layer before b in the same list must keep its times.
    EXPECT_EQ(a->end, 0);

    int r1 = apiFilterSetFilterTime(nullptr, b, 1, 2);
    int r2 = apiFilterSetFilterTime(ctx, foreign, 1, 2);
    int r3 = apiFilterSetFilterTime(ctx, nullptr, 1, 2);
    EXPECT_EQ(Kind(r1), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(r2), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(r3), SLIDE_ERR_BAD_ARGUMENT);
    // Both codes have the same kind but carry a different place of origin, so a null context can
    // be told from a layer that isn't in the list.
    EXPECT_NE(SLIDE_ERROR_SITE(r1), SLIDE_ERROR_SITE(r2));
    EXPECT_EQ(foreign->start, 0);
}

// --------------------------------------------------------------- speed

TEST_F(LayerApi, SpeedRescalesTimesAndFadesTruncated) {
    ContextPtr ctx;
    FilterMoveParam p = {};
    // An odd value, so that halving leaves a fraction: 1000001 / 2 = 500000.5 is stored as 500000.
    // The end of 3000001 becomes 1500000 the same way.
    p.fade_in = 1000001;
    p.fade_out = 400000;
    FilterNode *n = apiFilterAddFilter(ctx, nullptr, &p);
    ASSERT_EQ(apiFilterSetFilterTime(ctx, n, 0, 3000001), 1);

    ASSERT_EQ(apiFilterSetSpeed(ctx, 2.0), 1);
    EXPECT_EQ(n->start, 0);
    EXPECT_EQ(n->end, 1500000);
    EXPECT_EQ(n->param.fade_in, 500000);
    EXPECT_EQ(n->param.fade_out, 200000);
    EXPECT_EQ(ctx->preview_speed, 2.0);

    // From the speed now in force: x 2 / 0.5.
    apiFilterSetFilterTime(ctx, n, 1000, 1500001);
    // The factor is old speed over new speed, 2 / 0.5 = 4: 1000 becomes 4000 and 1500001 becomes
    // 6000004. Times set after a speed change are stored as given, so they count at the speed then
    // in force.
    ASSERT_EQ(apiFilterSetSpeed(ctx, 0.5), 1);
    EXPECT_EQ(n->start, 4000);
    EXPECT_EQ(n->end, 6000004);
    // Four times the stored 500000, not the 2000002 that the first value 1000001 would give at
    // this speed. Each change works on the rounded value, so what truncation removed does not come
    // back.
    EXPECT_EQ(n->param.fade_in, 2000000);

    // 3 s at speed 0.5 to speed 3: 6000004 x 0.5 / 3 = 1000000.67.
    ASSERT_EQ(apiFilterSetSpeed(ctx, 3.0), 1);
    EXPECT_EQ(n->end, 1000000);
}

TEST_F(LayerApi, ASpeedOfZeroOrBelowChangesNothing) {
    ContextPtr ctx;
    FilterMoveParam p = {};
    p.fade_in = 1000;
    FilterNode *n = apiFilterAddFilter(ctx, nullptr, &p);
    apiFilterSetFilterTime(ctx, n, 10, 3000000);
    // NaN is in the list because a test for s <= 0 is false for it and would let it through.
    // Infinity would shrink the times to zero. The rejected values must leave the layer and the
    // context's speed as they were.
    for (double s : {0.0, -1.0, -0.0, std::nan(""), double(INFINITY)}) {
        EXPECT_EQ(Kind(apiFilterSetSpeed(ctx, s)), SLIDE_ERR_BAD_ARGUMENT) << s;
        EXPECT_EQ(n->start, 10);
        EXPECT_EQ(n->end, 3000000);
        EXPECT_EQ(n->param.fade_in, 1000);
        EXPECT_EQ(ctx->preview_speed, 1.0);
    }
    EXPECT_EQ(Kind(apiFilterSetSpeed(nullptr, 2.0)), SLIDE_ERR_BAD_ARGUMENT);
}

// --------------------------------------------------------------- crop sync

TEST_F(LayerApi, SyncClipRectScalesByTheMediaOrAliasSourceFactor) {
    FakeMedia half = Media(100, 100);
    half.view.sws = 0.5f;
    FakeMedia one = Media(100, 100);
    one.view.sws = 1.0f;
    FakeMedia alias = Media(100, 100);
    alias.view.sws = 0.25f;  // an alias's own factor is not used
    // The alias points to the medium with factor 0.5. Its own 0.25 would turn a left edge of 10
    // into 2.5 instead of the expected 5.
    alias.view.alias_source = half.handle();

    ContextPtr ctx;
    FilterMoveParam p = {};
    SetRect(p.rt_clip_start, 10, 20, 110, 220);
    FilterNode *a = apiFilterAddFilter(ctx, half.handle(), &p);
    FilterNode *b = apiFilterAddFilter(ctx, one.handle(), &p);
    FilterNode *c = apiFilterAddFilter(ctx, alias.handle(), &p);
    FilterNode *d = apiFilterAddFilter(ctx, nullptr, &p);
    ASSERT_TRUE(a && b && c && d);
    float norm_before[4];
    // Kept for comparison, since the sync scales the pixel crop and must not touch the normalised
    // one, whose values are shares of the size.
    memcpy(norm_before, a->param.rt_clip_start_norm, sizeof norm_before);

    ASSERT_EQ(apiFilterSyncClipRect(ctx), 1);
    ExpectRect(a->param.rt_clip_start, 5, 10, 55, 110);
    ExpectRect(a->param.rt_clip_end, 0, 0, 0, 0);  // all zero: untouched
    ExpectRect(a->param.rt_clip_start_norm, norm_before[0], norm_before[1], norm_before[2], norm_before[3]);
    ExpectRect(b->param.rt_clip_start, 10, 20, 110, 220);
    ExpectRect(c->param.rt_clip_start, 5, 10, 55, 110);
    // Without media there is no factor, so the crop stays as the host gave it.
    ExpectRect(d->param.rt_clip_start, 10, 20, 110, 220);

    EXPECT_EQ(Kind(apiFilterSyncClipRect(nullptr)), SLIDE_ERR_BAD_ARGUMENT);
}

// --------------------------------------------------------------- media, release, close

TEST_F(LayerApi, UpdateMediaReplacesOnlyTheFirstLayersMedia) {
    ContextPtr ctx;
    FakeMedia m1 = Media(100, 50, 0, 3), m2 = Media(300, 200, 0, 16);
    apiFilterUpdateMedia(ctx, m1.handle());  // empty context: nothing
    EXPECT_EQ(ctx->head, nullptr);
    apiFilterUpdateMedia(nullptr, m1.handle());

    FilterMoveParam p = {};
    FilterNode *a = apiFilterAddFilter(ctx, m1.handle(), &p);
    FilterNode *b = apiFilterAddFilter(ctx, m1.handle(), &p);
    EXPECT_EQ(a->effects_every_frame, 0);
    // Set by hand, as no frame is evaluated here, so that the reset by the update becomes visible.
    a->effects_applied = 1;
    apiFilterUpdateMedia(ctx, m2.handle());
    EXPECT_EQ(a->effects_every_frame, 1);  // decided again for the new media
    EXPECT_EQ(a->effects_applied, 0);
    EXPECT_EQ(a->media, m2.handle());
    EXPECT_EQ(b->media, m1.handle());
    // The size recorded at the add remains, although the new media measures 300 x 200. The update
    // does not normalise the crop again either.
    EXPECT_EQ(a->media_width, 100);
    EXPECT_EQ(a->media_height, 50);
}

TEST_F(LayerApi, FreeMemoryKeepsLayersAndStatesAndCloseEmptiesTheContext) {
    ContextPtr ctx;
    FilterApngParam apng = {};
    strcpy(apng.path, "/tmp/none.apng");
    FilterMoveParam p = {};
    p.apng = &apng;
    FilterNode *n = apiFilterAddFilter(ctx, nullptr, &p);
    ASSERT_NE(n, nullptr);
    // The buffers and counters are planted, so the release can be checked without a readable
    // overlay file.
    n->apng_frame = static_cast<uint8_t *>(av_mallocz(16));
    n->effect_cache = static_cast<uint8_t *>(av_mallocz(16));
    n->effects_applied = 1;
    n->apng_states->loops_played = 300000;
    n->apng_states->frame_time = 100000;

    ASSERT_EQ(apiFilterFreeMemory(ctx), 1);
    EXPECT_EQ(ctx->head, n);
    EXPECT_EQ(n->apng_frame, nullptr);
    EXPECT_EQ(n->effect_cache, nullptr);
    EXPECT_EQ(n->effects_applied, 0);
    ASSERT_NE(n->apng_states, nullptr);
    EXPECT_EQ(n->apng_states->reader, nullptr);
    // The two counters are treated differently: the time of finished loops survives, while the
    // time within the loop returns to 0 because a new reader starts at the first frame.
    EXPECT_EQ(n->apng_states->loops_played, 300000);
    EXPECT_EQ(n->apng_states->frame_time, 0);

    n->effect_cache = static_cast<uint8_t *>(av_mallocz(16));  // freed by the close
    // ContextPtr closes the context once more at the end of the test, so closing one that is
    // already empty has to work.
    ASSERT_EQ(apiFilterClose(ctx), 1);
    EXPECT_EQ(ctx->head, nullptr);
    EXPECT_EQ(Kind(apiFilterFreeMemory(nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiFilterClose(nullptr)), SLIDE_ERR_BAD_ARGUMENT);
}

TEST_F(LayerApi, TheTableIsCopiedAtRegistration) {
    FakeMedia m = Media(100, 50);
    {
        FilterSlideAccess local{DescribeMedia, DescribeGroup, StoreMask};
        // The table from SetUp is removed first, so that the answer below can come from nothing
        // but the local table.
        FilterSetSlideAccess(nullptr);
        FilterSetSlideAccess(&local);
        local.describe_media = nullptr;  // the caller's table may change or go away
    }
    EXPECT_EQ(FilterDescribeMedia(m.handle()).rotated_width, 100);
}

TEST_F(LayerApi, WithoutARegisteredTableMediaReadsAsZero) {
    // Undoes what SetUp registered. The layer is still added, with a media size of 0, and its crop
    // is therefore not normalised.
    FilterSetSlideAccess(nullptr);
    FakeMedia m = Media(100, 100);
    ContextPtr ctx;
    FilterMoveParam p = {};
    SetRect(p.rt_clip_start, 10, 10, 50, 50);
    FilterNode *n = apiFilterAddFilter(ctx, m.handle(), &p);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->media_width, 0);
    ExpectRect(n->param.rt_clip_start_norm, 0, 0, 0, 0);
}

}  // namespace
