// Evaluating a context for one frame: the items appended, effects and their cache,
// sources the effects must not touch, the APNG overlay and the mask picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "compositor/layer_eval.h"
#include "compositor_test_util.h"
#include "media/media.h"
#include "support/apng_writer.h"
#include "support/handles.h"
#include "support/support.h"

using namespace comptest;

namespace {

// A frame whose items are freed however the test ends.
struct Frame {
    // Starts with an empty list. Run appends to it, and the list belongs to this object, so a
    // Frame is passed by reference: a copy would free the same items twice.
    SlideFrame f = {};
    ~Frame() { FilterFreeRenderItems(f.render_list); }
    // The pointers are borrowed from the list and become invalid with clear() or the end of the
    // Frame.
    std::vector<RenderItem *> items() const {
        std::vector<RenderItem *> v;
        for (RenderItem *i = f.render_list; i; i = i->next) v.push_back(i);
        return v;
    }
    void clear() {
        FilterFreeRenderItems(f.render_list);
        // Needed before the frame is used again, because the next Run appends to whatever the head
        // points to.
        f.render_list = nullptr;
    }
};

// A 32-bit picture with rows of `pitch` bytes, every pixel (b, g, r, a).
struct Picture {
    int w, h, pitch;
    std::vector<uint8_t> px;
    // The value fills the unused bytes at the end of each row and the alpha as well as the
    // colours. The size is computed as size_t before the multiplication.
    Picture(int w_, int h_, int pitch_, uint8_t v) : w(w_), h(h_), pitch(pitch_), px(size_t(pitch_) * h_, v) {}
    uint8_t *data() { return px.data(); }
};

class Evaluate : public WithFakeSlide {
protected:
    // Evaluates one frame with a fixed output of 640 x 360 in rows of 2560 bytes, which is 640 x
    // 4. The resource id, the 3 and the address of caller_ are there to be found again in the
    // items.
    int Run(FilterContext *ctx, int64_t t, Frame &frame, int fmt, Picture &pic, int resource_id = 5) {
        return apiFilterProcessPreviewFrame(ctx, t, 1000, nullptr, 640, 360, 2560, &frame.f, fmt, pic.data(), pic.w,
                                            pic.h, pic.pitch, resource_id, 3, &caller_);
    }
    int caller_ = 0;
};

// A null context gives 0, which is neither success nor an error code. An empty one succeeds with 1
// and adds nothing.
TEST_F(Evaluate, NullAndEmptyContexts) {
    Frame frame;
    Picture pic(2, 2, 8, 0);
    EXPECT_EQ(Run(nullptr, 0, frame, SLIDE_PIX_BGRA, pic), 0);
    ContextPtr ctx;
    EXPECT_EQ(Run(ctx, 0, frame, SLIDE_PIX_BGRA, pic), 1);
    EXPECT_EQ(frame.f.render_list, nullptr);
}

TEST_F(Evaluate, ItemsCarryTheLayerTheMediaAndTheCaller) {
    FakeGroup parent, owner;
    parent.view.index = 2;
    owner.view.index = 9;
    owner.view.flags = 0x40;
    owner.view.parent = parent.handle();
    FilterEffect vf[2] = {};
    vf[0].value_from = 10;
    vf[0].value_to = 30;
    vf[0].next = &vf[1];
    vf[1].value_from = 0;
    vf[1].value_to = 100;
    FakeMedia source;
    source.view.angle_user = 270;
    source.view.angle_self = 180;
    source.view.flip = 2;
    FakeMedia alias;
    alias.view.type = 14;
    alias.view.alias_source = source.handle();
    alias.view.video_filter = vf;
    alias.view.user_draw = &vf[0];  // any pointer
    alias.view.user_draw_data = &vf[1];
    alias.view.angle_self = 90;  // an alias's own angles are not used

    ContextPtr ctx;
    ctx->owner = owner.handle();
    FilterMoveParam p = {};
    // One record serves four layers. Its fields are copied at each add, so changing move_type
    // afterwards doesn't alter the layers already made.
    p.move_type = 1;
    p.value_start = 10;
    p.value_end = 20;
    p.value_a = 7;
    p.value_b = 8;
    p.alpha = 1;
    p.tag = 0x1122334455667788ull;
    p.transparency = 25;
    SetRect(p.rt_show_start, 0, 0, 100, 100);
    SetRect(p.rt_show_end, 100, 0, 200, 100);
    FilterNode *a = apiFilterAddFilter(ctx, alias.handle(), &p);
    p.move_type = 11;  // the key-point path ignores the media
    FilterNode *b = apiFilterAddFilter(ctx, alias.handle(), &p);
    p.move_type = 7;   // no item
    FilterNode *c = apiFilterAddFilter(ctx, nullptr, &p);
    p.move_type = 0;   // a group layer
    FilterNode *d = apiFilterAddFilter(ctx, nullptr, &p);
    ASSERT_TRUE(a && b && c && d);
    // With this span the evaluation at 2000000 lies exactly halfway, which gives the progress of
    // 50 used in the checks below.
    for (FilterNode *n : {a, b, c, d}) apiFilterSetFilterTime(ctx, n, 1000000, 3000000);

    Frame frame;
    Picture pic(4, 2, 16, 0);
    EXPECT_EQ(Run(ctx, 999999, frame, SLIDE_PIX_BGRA, pic), 1);
    EXPECT_EQ(frame.f.render_list, nullptr);  // not started yet
    ASSERT_EQ(Run(ctx, 2000000, frame, SLIDE_PIX_BGRA, pic), 1);
    auto items = frame.items();
    // Four layers give three items, in the order of the layers: the one with move_type 7 is left
    // out and the group layer moves up to index 2.
    ASSERT_EQ(items.size(), 3u);

    RenderItem *i = items[0];
    EXPECT_EQ(i->move_id, -1);
    EXPECT_EQ(i->tag, 0x1122334455667788ull);
    EXPECT_DOUBLE_EQ(i->progress, 50);
    EXPECT_EQ(i->filter, vf);
    // (30 - 10) x 50 / 100 = 10, where interpolating from 10 to 30 would give 20. The result is
    // written into the media's own list, and the whole chain is updated, not just its head.
    EXPECT_FLOAT_EQ(vf[0].value_now, 10);  // (to - from) x p / 100, without the start value
    EXPECT_FLOAT_EQ(vf[1].value_now, 50);
    EXPECT_EQ(i->angle, 90);  // (270 + 180) mod 360 of the alias's source
    // This check tells source and alias apart: the alias's own 90 would also have given the angle
    // of 90 above, but not 180 here.
    EXPECT_EQ(i->angle_self, 180);
    EXPECT_EQ(i->flip, 2);
    EXPECT_EQ(i->user_draw, &vf[0]);  // of the media itself
    EXPECT_EQ(i->user_draw_data, &vf[1]);
    // Halfway from 10 to 20. The left edge checked below moves the same way, from 0 to 100, and
    // stands at 50.
    EXPECT_FLOAT_EQ(i->value, 15);
    EXPECT_EQ(i->value_a, 7);
    EXPECT_EQ(i->value_b, 8);
    EXPECT_EQ(i->w, 4);
    EXPECT_EQ(i->h, 2);
    EXPECT_EQ(i->pitch, 16);
    EXPECT_EQ(i->fmt, SLIDE_PIX_BGRA);
    EXPECT_EQ(i->buff, pic.data());
    EXPECT_EQ(i->resourceId, 5);
    EXPECT_EQ(i->caller_int, 3);
    EXPECT_EQ(i->caller_data, &caller_);
    EXPECT_EQ(i->alpha, 1);
    EXPECT_EQ(i->transparency, 25);
    EXPECT_FLOAT_EQ(i->show[0], 50);
    EXPECT_EQ(i->group_flags, 0x40);
    EXPECT_EQ(i->groupId, 9);  // a media's item: the owner's own index
    EXPECT_EQ(i->mask, nullptr);
    EXPECT_EQ(i->path[0], 0);

    // This layer has the same media and values as the first, yet its item carries no filter,
    // angle, drawing hook or value.
    RenderItem *k = items[1];
    EXPECT_EQ(k->filter, nullptr);
    EXPECT_EQ(k->angle, 0);
    EXPECT_EQ(k->user_draw, nullptr);
    EXPECT_FLOAT_EQ(k->value, 0);
    EXPECT_EQ(k->value_a, 0);
    EXPECT_EQ(k->groupId, 2);  // effective: the parent's
    EXPECT_EQ(items[2]->groupId, 2);
    EXPECT_EQ(items[2]->tag, 0x1122334455667788ull);

    // The image source group wins over the parent; items are appended after the ones there.
    FakeGroup source_group;
    source_group.view.index = 4;
    // Changed after the layers were added and still effective, so the group index is looked up at
    // each evaluation and not stored in the layer.
    owner.view.image_source = source_group.handle();
    ASSERT_EQ(Run(ctx, 2000000, frame, SLIDE_PIX_BGRA, pic), 1);
    items = frame.items();
    // The frame was not cleared: three items of the earlier run and three new ones, which start at
    // index 3.
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[5]->groupId, 4);
    EXPECT_EQ(items[3]->groupId, 9);

    // After the end a layer stays only with a transparency to end on.
    frame.clear();
    // One unit past the end of the layers. Their time range includes the end itself.
    ASSERT_EQ(Run(ctx, 3000001, frame, SLIDE_PIX_BGRA, pic), 1);
    EXPECT_EQ(frame.f.render_list, nullptr);

    // The context is valid here and the frame pointer is null, which is an error, unlike the null
    // context with its result of 0.
    EXPECT_EQ(Kind(apiFilterProcessPreviewFrame(ctx, 0, 1000, nullptr, 0, 0, 0, nullptr, SLIDE_PIX_BGRA, pic.data(),
                                                4, 2, 16, 0, 0, nullptr)),
              SLIDE_ERR_BAD_ARGUMENT);
}

// --------------------------------------------------------------- effects

TEST(LayerEffects, ToneCurveValues) {
    const int in[] = {0, 1, 2, 3, 255};
    const int out[] = {0, 1, 2, 2, 106};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(FilterToneCurve(in[i]), out[i]) << in[i];
    FilterEffect e = {};
    e.kind = FILTER_EFFECT_TONE_CURVE;
    // Two pixels in the order b, g, r, a. The colours take values from the table above, and the
    // two alphas differ so that a mix-up between pixels would show.
    uint8_t px[8] = {255, 3, 2, 77, 0, 1, 255, 200};
    ASSERT_EQ(FilterDoEffectFrame(&e, 2, 1, px), 1);
    const uint8_t want[8] = {106, 2, 2, 77, 0, 1, 106, 200};  // alpha kept
    EXPECT_EQ(0, memcmp(px, want, 8));
}

TEST(LayerEffects, GrayAndBlurInListOrder) {
    FilterEffect gray = {}, blur = {}, other = {};
    gray.kind = FILTER_EFFECT_GRAY;
    blur.kind = FILTER_EFFECT_BLUR;
    // A kind that this function does not apply, placed in the middle of the chain. It must be
    // passed over without ending the walk before the blur.
    other.kind = 300;  // carried only
    gray.next = &other;
    other.next = &blur;
    std::vector<uint8_t> px(16 * 4 * 2);
    // The product is cut to a byte, for example 7 x 37 = 259 becomes 3. As 37 is odd, the 128
    // bytes are all different, which leaves neighbouring pixels unequal for the blur to work on.
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 37);
    std::vector<uint8_t> want = px;
    GrayRGB32(16, 2, want.data());
    // The blur reads one buffer and writes another. Working in place would feed pixels already
    // blurred into their neighbours, so the grey picture is copied first and the result goes into
    // want.
    std::vector<uint8_t> copy = want;
    BlurRGB32(copy.data(), want.data(), 16, 2);
    ASSERT_EQ(FilterDoEffectFrame(&gray, 16, 2, px.data()), 1);
    EXPECT_EQ(px, want);
}

// pitch_extra is added to the natural row length of the format. A negative value makes rows too
// short for their pixels.
struct EffectSource {
    const char *name;
    int media_type;
    int fmt;
    int pitch_extra;
};

class Effects : public Evaluate {};

TEST_F(Effects, StillsComputeOnceFromTheirPictureStreamsEveryFrame) {
    FilterEffect tone = {};
    tone.kind = FILTER_EFFECT_TONE_CURVE;
    // Types 3 and 4 keep their first result, 16 and 6 are computed for each frame. The same steps
    // run for both groups and differ in the second check.
    for (int type : {3, 4, 16, 6}) {
        FakeMedia m;
        m.view.type = type;
        ContextPtr ctx;
        FilterMoveParam p = {};
        p.effect_list = &tone;
        FilterNode *n = apiFilterAddFilter(ctx, m.handle(), &p);
        ASSERT_NE(n, nullptr);
        Picture pic(3, 2, 16, 255);  // rows longer than the picture
        Frame frame;
        ASSERT_EQ(Run(ctx, 0, frame, SLIDE_PIX_BGRA, pic), 1);
        RenderItem *it = frame.items().at(0);
        // The effects write into a buffer of their own, so the item must not point at the caller's
        // picture. That result is packed: 3 pixels x 4 bytes = 12 per row, although the source has
        // rows of 16.
        ASSERT_NE(it->buff, pic.data());
        EXPECT_EQ(it->pitch, 12);
        EXPECT_EQ(it->buff[0], 106);
        EXPECT_EQ(it->buff[3], 255);  // alpha stays
        EXPECT_EQ(pic.px[0], 255);    // the source is never changed
        // A reused or changed source: stills keep their result, others follow the source.
        std::fill(pic.px.begin(), pic.px.end(), 3);
        frame.clear();
        // The picture now holds 3 in the same memory, which the tone curve maps to 2. A still goes
        // on showing the 106 it got from 255.
        ASSERT_EQ(Run(ctx, 40000, frame, SLIDE_PIX_BGRA, pic), 1);
        it = frame.items().at(0);
        EXPECT_EQ(it->buff[0], (type == 3 || type == 4) ? 106 : 2) << type;
        // Released and evaluated again: computed from the picture now there.
        apiFilterFreeMemory(ctx);
        frame.clear();
        // The kept result was dropped by the release, so stills read the picture again and now
        // give 2 like the others.
        ASSERT_EQ(Run(ctx, 80000, frame, SLIDE_PIX_BGRA, pic), 1);
        EXPECT_EQ(frame.items().at(0)->buff[0], 2) << type;
    }
}

TEST_F(Effects, SourcesThatAreNot32BitPicturesGoOnUntouched) {
    // All three kinds that change pixels are chained, so a source let through by mistake would be
    // altered by at least one of them.
    FilterEffect chain[3] = {};
    chain[0].kind = FILTER_EFFECT_GRAY;
    chain[0].next = &chain[1];
    chain[1].kind = FILTER_EFFECT_TONE_CURVE;
    chain[1].next = &chain[2];
    chain[2].kind = FILTER_EFFECT_BLUR;
    const EffectSource cases[] = {
        {"nv12", 16, SLIDE_PIX_NV12, 0},
        {"yuv420p", 16, SLIDE_PIX_YUV420P, 0},
        {"nv12_wide_rows", 16, SLIDE_PIX_NV12, 24},  // rows as long as a 32-bit picture's
        {"surface", 16, SLIDE_PIX_HOST_SURFACE, 0},
        {"main_video", 11, SLIDE_PIX_MAIN_VIDEO, 0},
        {"short_rows", 3, SLIDE_PIX_BGRA, -4},
    };
    for (const EffectSource &c : cases) {
        FakeMedia m;
        m.view.type = c.media_type;
        ContextPtr ctx;
        FilterMoveParam p = {};
        p.effect_list = chain;
        ASSERT_NE(apiFilterAddFilter(ctx, m.handle(), &p), nullptr);
        // An NV12 frame of 8 x 4 is 48 bytes with rows of 8: far less than 8 x 4 x 4.
        const int w = 8, h = 4;
        // The wide NV12 case gets rows of 8 + 24 = 32 bytes, exactly those of a 32-bit picture 8
        // wide, so the row length cannot decide and the format must. The short case has 32 - 4 =
        // 28 bytes, too few for 8 pixels, and is passed on although its format is right.
        int pitch = (c.fmt == SLIDE_PIX_BGRA) ? w * 4 + c.pitch_extra : w + c.pitch_extra;
        // Luma and half as much chroma: 8 x 4 x 3 / 2 = 48 bytes for plain NV12. Treating it as
        // 32-bit would touch 128 bytes and run past the buffer.
        std::vector<uint8_t> px(size_t(pitch) * h * 3 / 2, 200);
        Frame frame;
        // A host surface comes without pixels in memory, so null has to travel through to the item
        // without being read.
        uint8_t *pixels = (c.fmt == SLIDE_PIX_HOST_SURFACE) ? nullptr : px.data();
        ASSERT_EQ(apiFilterProcessPreviewFrame(ctx, 0, 1000, nullptr, 0, 0, 0, &frame.f, c.fmt, pixels, w, h, pitch, 0,
                                               0, nullptr),
                  1)
            << c.name;
        RenderItem *it = frame.items().at(0);
        EXPECT_EQ(it->buff, pixels) << c.name;
        EXPECT_EQ(it->pitch, pitch) << c.name;
        // Counts the untouched bytes of the whole buffer, row ends and chroma included.
        EXPECT_EQ(std::count(px.begin(), px.end(), 200), static_cast<long>(px.size())) << c.name;
    }
}

TEST_F(Effects, GroupLayersFollowTheirComposedPicture) {
    FilterEffect tone = {};
    tone.kind = FILTER_EFFECT_TONE_CURVE;
    ContextPtr ctx;
    FilterMoveParam p = {};
    p.effect_list = &tone;
    ASSERT_NE(apiFilterAddFilter(ctx, nullptr, &p), nullptr);
    Picture pic(2, 2, 8, 255);
    Frame frame;
    ASSERT_EQ(Run(ctx, 0, frame, SLIDE_PIX_GROUP_VIDEO, pic), 1);
    EXPECT_EQ(frame.items().at(0)->buff[0], 106);
    std::fill(pic.px.begin(), pic.px.end(), 3);
    frame.clear();
    // Evaluated at the same time 0 as before. The changed picture must be followed all the same,
    // so an equal time is no reason to reuse the result.
    ASSERT_EQ(Run(ctx, 0, frame, SLIDE_PIX_GROUP_VIDEO, pic), 1);
    EXPECT_EQ(frame.items().at(0)->buff[0], 2);
}

// --------------------------------------------------------------- APNG overlay

class Overlay : public Evaluate {
protected:
    // The overlay record and the parameters are locals of this helper. That works because the add
    // copies them before the helper returns.
    FilterNode *AddOverlay(FilterContext *ctx, const std::string &path, int loop) {
        FilterApngParam a = {};
        snprintf(a.path, sizeof a.path, "%s", path.c_str());
        a.loop = loop;
        FilterMoveParam p = {};
        p.apng = &a;
        SetRect(p.rt_show_start, 10, 20, 0, 0);
        FilterNode *n = apiFilterAddFilter(ctx, nullptr, &p);
        // An end of 0 leaves the layer open-ended: the tests evaluate it up to 9000000 after its
        // start and still get an item.
        if (n) apiFilterSetFilterTime(ctx, n, 1000000, 0);
        return n;
    }
    // The frame of the fixture on the canvas (its red value is 80 x the frame), -1 without.
    int Shown(FilterContext *ctx, int64_t layer_time, int *rc = nullptr) {
        // A new frame for each call, so exactly one item is expected. What carries over between
        // calls is the playing state kept in the layer.
        Frame frame;
        Picture pic(4, 2, 16, 0);
        // Adds the start given in AddOverlay, so layer_time counts from the beginning of the
        // layer. The result is handed out before the checks, so a caller can examine an error as
        // well.
        int r = Run(ctx, 1000000 + layer_time, frame, SLIDE_PIX_BGRA, pic);
        if (rc) *rc = r;
        auto items = frame.items();
        if (r < 1 || items.size() != 1 || !items[0]->mask) return -1;
        const FilterMaskItem *m = items[0]->mask;
        EXPECT_EQ(m->width, 16);
        EXPECT_EQ(m->height, 8);
        EXPECT_EQ(m->stride, 64);
        EXPECT_EQ(m->fmt, SLIDE_PIX_BGRA);
        EXPECT_EQ(m->is_mask, 1);
        EXPECT_EQ(m->threshold_low, 256);
        EXPECT_EQ(m->threshold_high, 256);
        EXPECT_EQ(m->mask_media_id, 0);
        EXPECT_FLOAT_EQ(m->show[0], 10);
        EXPECT_FLOAT_EQ(m->show[2], 14);  // left + destination width (the source's 4)
        EXPECT_FLOAT_EQ(m->crop[2], 16);
        // Byte 2 of a pixel is red. The integer division turns 0, 80 and 160 into frame 0, 1 and
        // 2.
        return m->pixels[2] / 80;
    }
};

TEST_F(Overlay, LoopingOverlayFollowsTheLayerTime) {
    ContextPtr ctx;
    FilterNode *n = AddOverlay(ctx, kwtest::Fixture("overlay.apng"), 1);
    ASSERT_NE(n, nullptr);
    // Each frame is read once its start time is reached or passed.
    EXPECT_EQ(Shown(ctx, 0), 0);
    // One unit after the start the first frame's time of 0 has been passed, so the next frame, at
    // 100000, is read already. By 150000 that one is passed too and frame 2 is shown.
    EXPECT_EQ(Shown(ctx, 1), 1);
    EXPECT_EQ(Shown(ctx, 150000), 2);
    EXPECT_EQ(Shown(ctx, 350000), 1);  // second loop, after its first frame
    // A loop lasts 300000, so 350000 is 50000 into the second one. The frame then shown is the one
    // at 100000, which is ahead of the layer time.
    EXPECT_EQ(n->apng_states->loops_played, 300000);
    EXPECT_EQ(n->apng_states->frame_time, 100000);
    EXPECT_EQ(Shown(ctx, 3000000 + 50000), 1);  // many loops later

    // Released and evaluated again: restarts within the current loop.
    apiFilterFreeMemory(ctx);
    EXPECT_EQ(n->apng_states->reader, nullptr);
    // Ten loops of 300000 plus 150000. The new reader starts at the first frame but the finished
    // loops are still counted, so it has to read forward within one loop only.
    EXPECT_EQ(Shown(ctx, 3000000 + 150000), 2);
    EXPECT_EQ(n->apng_states->loops_played, 3000000);

    // Back in time: read again from the start.
    EXPECT_EQ(Shown(ctx, 50000), 1);
    EXPECT_EQ(n->apng_states->loops_played, 0);
    EXPECT_EQ(Shown(ctx, 0), 0);
}

// Jumping straight to 350000 must leave the same frame and counters as reaching it step by step in
// the test above.
TEST_F(Overlay, AFirstEvaluationLateInTheAnimation) {
    ContextPtr ctx;
    FilterNode *n = AddOverlay(ctx, kwtest::Fixture("overlay.apng"), 1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(Shown(ctx, 350000), 1);
    EXPECT_EQ(n->apng_states->loops_played, 300000);
    EXPECT_EQ(n->apng_states->frame_time, 100000);
}

TEST_F(Overlay, WithoutLoopTheLastFrameStays) {
    ContextPtr ctx;
    ASSERT_NE(AddOverlay(ctx, kwtest::Fixture("overlay.apng"), 0), nullptr);
    // Already on the last frame at 250000. With looping, 5000000 would be 200000 into a later
    // loop, while here the time has no further effect.
    EXPECT_EQ(Shown(ctx, 250000), 2);
    EXPECT_EQ(Shown(ctx, 5000000), 2);
    EXPECT_EQ(Shown(ctx, 9000000), 2);
}

TEST_F(Overlay, ZeroLengthAnimationHoldsInsteadOfLoopingForEver) {
    kwtest::TempFolder tmp;
    kwtest::ApngTestImage img;
    img.width = 2;
    img.height = 1;
    img.color_type = 2;
    // The frames have a duration of zero, so a whole loop adds nothing to the time. A reader that
    // looped until it reached the layer time would never get there.
    for (uint8_t red : {0, 80, 160})
        img.frames.push_back(kwtest::ApngFrame(2, 1, 0, 0, {red, 0, 0, red, 0, 0}, 0, 0, 0, 10));
    auto bytes = kwtest::WriteApng(img);
    std::string path = tmp.file("zero.png");
    ASSERT_TRUE(kwtest::WriteFile(path, bytes.data(), bytes.size()));

    ContextPtr ctx;
    ASSERT_NE(AddOverlay(ctx, path, 1), nullptr);
    Frame frame;
    Picture pic(4, 2, 16, 0);
    ASSERT_EQ(Run(ctx, 1000000 + 500000, frame, SLIDE_PIX_BGRA, pic), 1);
    ASSERT_NE(frame.items().at(0)->mask, nullptr);
    // Red 160 belongs to the third frame: the animation is read to its end and held there.
    EXPECT_EQ(frame.items().at(0)->mask->pixels[2], 160);
}

TEST_F(Overlay, AMissingFileGivesKind2AndKeepsTheItemsBefore) {
    ContextPtr ctx;
    FilterMoveParam plain = {};
    ASSERT_NE(apiFilterAddFilter(ctx, nullptr, &plain), nullptr);
    kwtest::TempFolder tmp;
    // The file does not exist, yet the layer is added. The path is opened when a frame is
    // evaluated, so that is where the error appears.
    FilterNode *n = AddOverlay(ctx, tmp.file("missing.apng"), 1);
    ASSERT_NE(n, nullptr);
    // AddOverlay set a start of 1000000, and at time 0 the layer would be skipped without opening
    // its file.
    apiFilterSetFilterTime(ctx, n, 0, 0);
    ASSERT_NE(apiFilterAddFilter(ctx, nullptr, &plain), nullptr);  // never reached
    Frame frame;
    Picture pic(4, 2, 16, 0);
    EXPECT_EQ(Kind(Run(ctx, 0, frame, SLIDE_PIX_BGRA, pic)), SLIDE_ERR_PICTURE_LOAD);
    // The item of the first layer stays in the list after the error and still has to be freed by
    // the owner of the frame. The failing layer adds none.
    EXPECT_EQ(frame.items().size(), 1u);
}

TEST_F(Overlay, AReaderErrorGivesKind2) {
    // Three frames whose second is not valid compressed data.
    kwtest::ApngTestImage img;
    img.width = 2;
    img.height = 1;
    img.color_type = 2;
    for (uint8_t red : {0, 80, 160})
        img.frames.push_back(kwtest::ApngFrame(2, 1, 0, 0, {red, 0, 0, red, 0, 0}));
    auto bytes = kwtest::WriteApng(img);
    auto fdats = kwtest::FindPngChunks(bytes, "fdAT");
    ASSERT_GE(fdats.size(), 1u);
    // The first frame lies in the IDAT chunk, so the first fdAT belongs to the second. Its length,
    // type and sequence number take 12 bytes, and the four inverted ones are the start of the
    // compressed data.
    for (size_t i = fdats[0] + 12; i < fdats[0] + 16 && i < bytes.size(); ++i) bytes[i] ^= 0xFF;
    // The checksums are made to match again, so the file fails when it is decompressed and not at
    // the checksum test.
    kwtest::FixPngCrcs(bytes);
    kwtest::TempFolder tmp;
    std::string path = tmp.file("broken.png");
    ASSERT_TRUE(kwtest::WriteFile(path, bytes.data(), bytes.size()));

    ContextPtr ctx;
    ASSERT_NE(AddOverlay(ctx, path, 1), nullptr);
    int rc = 0;
    // At 250000 the reader has to go past the damaged second frame. Shown gives -1 for the failed
    // run and hands the error code out through rc.
    EXPECT_EQ(Shown(ctx, 250000, &rc), -1);
    EXPECT_EQ(Kind(rc), SLIDE_ERR_PICTURE_LOAD);
}

// --------------------------------------------------------------- mask picture

class Mask : public Evaluate {
protected:
    void TearDown() override {
        // StoreMask leaves the picture with the media, so the fixture frees it. This runs after
        // the test's own locals are gone, which matters because mask items point into these
        // pixels.
        av_freep(&media_.view.pixels);
        Evaluate::TearDown();
    }
    FilterNode *AddMask(FilterContext *ctx, int low, int high, bool with_media = true) {
        FilterGrayPng g = {};
        snprintf(g.path, sizeof g.path, "%s", kwtest::Fixture("mask.png").c_str());
        g.threshold_low = low;
        g.threshold_high = high;
        // The picture is stored in the medium named by the mask record. The layer itself is added
        // without media.
        g.media = with_media ? media_.handle() : nullptr;
        FilterMoveParam p = {};
        p.gray_png = &g;
        SetRect(p.rt_show_start, 5, 6, 25, 16);
        FilterNode *n = apiFilterAddFilter(ctx, nullptr, &p);
        // From 0 to 2000000, so that 1000000 means a progress of 50 and 1500000 one of 75.
        if (n) apiFilterSetFilterTime(ctx, n, 0, 2000000);
        return n;
    }
    // A member and not a local of the helper: its address is the handle kept in the mask record,
    // so it must stay in place for the whole test.
    FakeMedia media_;
};

TEST_F(Mask, ReadByThePngLoaderOnceAndFollowingTheProgress) {
    ContextPtr ctx;
    ASSERT_NE(AddMask(ctx, 0, 0), nullptr);
    Frame frame;
    Picture pic(4, 2, 16, 0);
    ASSERT_EQ(Run(ctx, 1000000, frame, SLIDE_PIX_BGRA, pic), 1);
    ASSERT_EQ(Run(ctx, 1500000, frame, SLIDE_PIX_BGRA, pic), 1);
    // The first run stores the picture and StoreMask marks it ready. The second finds it there and
    // doesn't read the file again.
    EXPECT_EQ(media_.stored, 1);  // loaded once
    EXPECT_EQ(media_.view.width, 8);
    EXPECT_EQ(media_.view.source_height, 4);
    auto items = frame.items();
    ASSERT_EQ(items.size(), 2u);
    const FilterMaskItem *m = items[0]->mask;
    ASSERT_NE(m, nullptr);
    // With both thresholds given as 0 they follow the progress over 0 to 255: half is 127.5, cut
    // to 127, and three quarters are 191.25, cut to 191.
    EXPECT_EQ(m->threshold_low, 127);  // progress 50
    EXPECT_EQ(m->threshold_high, 127);
    EXPECT_EQ(items[1]->mask->threshold_low, 191);
    // The item borrows the media's pixels without copying them, so they must not be freed while
    // the frame is in use.
    EXPECT_EQ(m->pixels, media_.view.pixels);
    EXPECT_EQ(m->width, 8);
    EXPECT_EQ(m->height, 4);
    EXPECT_EQ(m->stride, 32);
    // The id is the handle's address cut to an int, which on a 64-bit system keeps the low 32
    // bits.
    EXPECT_EQ(m->mask_media_id, static_cast<int>(reinterpret_cast<uintptr_t>(media_.handle())));
    EXPECT_FLOAT_EQ(m->crop[2], 8);
    EXPECT_FLOAT_EQ(m->show[0], 5);
    EXPECT_FLOAT_EQ(m->show[2], 25);
    EXPECT_FLOAT_EQ(m->show[3], 16);
    // The decoded pixels are ffmpeg's.
    auto ref = kwtest::FfmpegDecodeRaw(kwtest::Fixture("mask.png"), "bgra");
    ASSERT_EQ(ref.size(), 8u * 4 * 4);
    EXPECT_EQ(0, memcmp(m->pixels, ref.data(), ref.size()));
}

TEST_F(Mask, ReadWhileAnotherThreadHoldsTheDecoderLock) {
    ContextPtr ctx;
    ASSERT_NE(AddMask(ctx, 0, 0), nullptr);
    Frame frame;
    Picture pic(4, 2, 16, 0);
    int r = 0;
    // Another thread holds the lock during the whole run, so reading the mask must not wait for
    // it. The stored count below confirms that a picture was really loaded meanwhile.
    EXPECT_TRUE(kwtest::FinishesWhileDecoderLockIsHeld([&] { r = Run(ctx, 1000000, frame, SLIDE_PIX_BGRA, pic); }));
    EXPECT_EQ(r, 1);
    EXPECT_EQ(media_.stored, 1);
}

TEST_F(Mask, FixedThresholdsAndSourceRect) {
    ContextPtr ctx;
    // One non-zero threshold is enough to make both fixed: the high one stays 0 instead of
    // following the progress.
    FilterNode *n = AddMask(ctx, 10, 0);
    ASSERT_NE(n, nullptr);
    // Set in the layer's own copy after the add. The rectangle is handed on as the crop unchanged,
    // even with a bottom of 0.
    SetRect(n->param.gray_png->rect, 1, 1, 3, 0);
    Frame frame;
    Picture pic(4, 2, 16, 0);
    ASSERT_EQ(Run(ctx, 1000000, frame, SLIDE_PIX_BGRA, pic), 1);
    const FilterMaskItem *m = frame.items().at(0)->mask;
    EXPECT_EQ(m->threshold_low, 10);
    EXPECT_EQ(m->threshold_high, 0);
    EXPECT_FLOAT_EQ(m->crop[0], 1);
    EXPECT_FLOAT_EQ(m->crop[3], 0);
}

struct CallbackState {
    int w = 6, h = 3;
    int deliver_size = 6 * 3 * 4;
    bool deliver = true;
    int calls = 0;
};

// Called in two steps: mode 0 asks for the size, the next call for the pixels. A result of 0 in
// the second step means that the host has no picture to give.
int LoadImage(void *, int mode, SlideLoadImageInfo *info, void *user) {
    auto *s = static_cast<CallbackState *>(user);
    ++s->calls;
    if (mode == 0) {
        info->width = s->w;
        info->height = s->h;
        return 1;
    }
    if (!s->deliver) return 0;
    // The buffer is not freed here. Once accepted it ends up in the media through StoreMask, and
    // the fixture releases it there.
    info->pixels = apiMallocMem(s->deliver_size);
    memset(info->pixels, 0x5A, s->deliver_size);
    info->buffer_size = s->deliver_size;
    return 1;
}

// A host that fails to deliver is no error for the frame: in the three failing cases the run still
// returns 1 with the picture from the file. The short buffer has 71 bytes where 6 x 3 x 4 = 72 are
// needed.
TEST_F(Mask, ThroughTheHostCallbackOrBackToThePngLoader) {
    struct Case {
        const char *name;
        int w;
        int size;
        bool deliver;
        int want_width;  // 6 from the host, 8 from the file
    } cases[] = {
        {"host", 6, 6 * 3 * 4, true, 6},
        {"no_size", 0, 0, true, 8},
        {"no_pixels", 6, 0, false, 8},
        {"short_buffer", 6, 6 * 3 * 4 - 1, true, 8},
    };
    for (const Case &c : cases) {
        // The old pixels are freed before the view that points to them is reset. The reset also
        // clears the ready mark, without which the next case would reuse this picture and never
        // ask the host.
        av_freep(&media_.view.pixels);
        media_.view = FilterMediaView{};
        CallbackState cb;
        cb.w = c.w;
        cb.deliver_size = c.size;
        cb.deliver = c.deliver;
        ContextPtr ctx;
        apiFilterSetLoadImageCallback(ctx, LoadImage, &cb);
        ASSERT_NE(AddMask(ctx, 0, 0), nullptr);
        Frame frame;
        Picture pic(4, 2, 16, 0);
        ASSERT_EQ(Run(ctx, 1000000, frame, SLIDE_PIX_BGRA, pic), 1) << c.name;
        EXPECT_EQ(frame.items().at(0)->mask->width, c.want_width) << c.name;
        if (c.want_width == 6) {
            // 0x5A is the host's fill byte, so the pixels came from the callback and not just the
            // size.
            EXPECT_EQ(frame.items().at(0)->mask->pixels[0], 0x5A);
        }
    }
}

TEST_F(Mask, MissingMediaOrFileGivesKind2) {
    {
        ContextPtr ctx;
        // The file can be read, but without a medium there is nowhere to keep the picture, which
        // counts as the same kind of error.
        ASSERT_NE(AddMask(ctx, 0, 0, false), nullptr);
        Frame frame;
        Picture pic(4, 2, 16, 0);
        EXPECT_EQ(Kind(Run(ctx, 0, frame, SLIDE_PIX_BGRA, pic)), SLIDE_ERR_PICTURE_LOAD);
    }
    ContextPtr ctx;
    FilterNode *n = AddMask(ctx, 0, 0);
    ASSERT_NE(n, nullptr);
    // Changed in the layer's own copy after the add, because AddMask fills in the path of an
    // existing file.
    snprintf(n->param.gray_png->path, sizeof n->param.gray_png->path, "/nonexistent/mask.png");
    Frame frame;
    Picture pic(4, 2, 16, 0);
    EXPECT_EQ(Kind(Run(ctx, 0, frame, SLIDE_PIX_BGRA, pic)), SLIDE_ERR_PICTURE_LOAD);
    EXPECT_EQ(frame.f.render_list, nullptr);
}

TEST_F(Mask, ALayerWithoutItemReleasesItsMask) {
    ContextPtr ctx;
    FilterNode *n = AddMask(ctx, 0, 0);
    ASSERT_NE(n, nullptr);
    // Layers with this move_type give no item, so the mask has nothing to be attached to. The run
    // still counts as a success.
    n->param.move_type = 7;
    Frame frame;
    Picture pic(4, 2, 16, 0);
    EXPECT_EQ(Run(ctx, 1000000, frame, SLIDE_PIX_BGRA, pic), 1);  // the leak check covers the mask
    EXPECT_EQ(frame.f.render_list, nullptr);
}

}  // namespace
