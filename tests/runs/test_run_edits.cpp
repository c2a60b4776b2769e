// Edits beside a running preview: what a frame in flight lends to the host stays
// alive until the host has had it, and a layer's mask picture that is also an element's
// media is stored and counted like every other picture.
#include <gtest/gtest.h>

#include "runs_test_util.h"

namespace {

using namespace runtest;

// A host whose video callback reads every pixel of every layer it is lent.
struct ReadingHost {
    std::atomic<int> frames{0};
    std::atomic<uint64_t> sum{0};
    static int Video(SlideFrame *frame, void *user) {
        auto *h = static_cast<ReadingHost *>(user);
        if (!frame) return 0;
        uint64_t s = 0;
        for (RenderItem *it = frame->render_list; it; it = it->next) {
            if (!it->buff || it->w < 1 || it->h < 1) continue;
            const int pitch = it->pitch > 0 ? it->pitch : it->w * 4;
            for (int y = 0; y < it->h; ++y)
                for (int x = 0; x < it->w * 4; ++x) s += it->buff[size_t(y) * pitch + x];
        }
        h->sum += s;
        h->frames++;
        return 0;
    }
};

// The layer's effect makes every frame's picture live in the layer itself: a new layer
// description while the preview plays must not free it under the host's callback
// (AddressSanitizer reports the read otherwise).
TEST(RunEdits, ANewLayerDuringAPreviewNeverFreesWhatTheHostIsLent) {
    kwtest::FastClock clock(10);
    ReadingHost host;
    kwtest::ProjectHandle ctx = kwtest::NewProject();
    ASSERT_TRUE(ctx.get());
    ASSERT_EQ(apiSetFrameSize(ctx, W, H), 1);
    ASSERT_EQ(apiSetPreviewFps(ctx, 25), 1);
    ASSERT_EQ(apiSetPreviewCallback(ctx, ReadingHost::Video, nullptr, &host), 1);
    SlideMedia *picture = apiAddMediaSource(ctx, kwtest::Fixture("red.png").c_str(), 0, 0);
    ASSERT_TRUE(picture);
    FilterEffect gray = {};
    gray.kind = FILTER_EFFECT_GRAY;
    FilterMoveParam layer = {};
    layer.effect_list = &gray;
    layer.rt_show_start[2] = layer.rt_show_end[2] = W;
    layer.rt_show_start[3] = layer.rt_show_end[3] = H;
    SlideGroup *g = apiCreateSlideGroup(ctx, 0, kTotal, &layer);
    ASSERT_TRUE(g);
    SlideElementTime t = {};
    t.timeline_end = kTotal;
    ASSERT_EQ(apiAddSlideGroupElement(ctx, g, picture, &t, &layer), 1);
    SlideGroupElement *e = g->elements.load();
    ASSERT_EQ(apiPreviewInit(ctx), 1);
    ASSERT_EQ(apiPreviewEnableRecycle(ctx, 1), 1);
    ASSERT_EQ(apiPreview(ctx), 1);
    ASSERT_TRUE(WaitFor([&] { return host.frames.load() > 0; }));
    for (int i = 0; i < 200; ++i) {
        FilterMoveParam fresh = layer;
        ASSERT_EQ(apiUpdateElementMoveParam(ctx, g, e, &fresh), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const int frames = host.frames.load();
    ASSERT_TRUE(WaitFor([&] { return host.frames.load() > frames; })) << "the preview stopped delivering";
    ASSERT_EQ(apiStopView(ctx), 1);
}

// The mask of the first group's layer is the picture the later group shows: the layer
// stores it into that media first, and the release at the end of the run gives back
// exactly what was counted.
TEST(RunEdits, AMaskPictureThatIsAlsoAnElementMediaIsCounted) {
    kwtest::FastClock clock(10);
    kwtest::TempFolder dir;
    for (bool preview : {false, true}) {
        SCOPED_TRACE(preview ? "preview" : "export");
        Host host;
        kwtest::ProjectHandle ctx = kwtest::NewProject();
        ASSERT_TRUE(ctx.get());
        ASSERT_EQ(apiSetFrameSize(ctx, W, H), 1);
        ASSERT_EQ(apiSetPreviewFps(ctx, 10), 1);
        ASSERT_EQ(apiSetMsgCallbak(ctx, Host::Message, &host), 1);
        if (preview) {
            ASSERT_EQ(apiSetPreviewCallback(ctx, Host::Video, nullptr, &host), 1);
        }
        SlideMedia *mask = apiAddMediaSource(ctx, kwtest::Fixture("mask.png").c_str(), 0, 0);
        SlideMedia *picture = apiAddMediaSource(ctx, kwtest::Fixture("red.png").c_str(), 0, 0);
        ASSERT_TRUE(mask && picture);
        FilterGrayPng gray = {};
        std::snprintf(gray.path, sizeof gray.path, "%s", kwtest::Fixture("mask.png").c_str());
        FilterMoveParam masked = {};
        masked.gray_png = &gray;
        masked.rt_show_start[2] = masked.rt_show_end[2] = W;
        masked.rt_show_start[3] = masked.rt_show_end[3] = H;
        FilterMoveParam plain = masked;
        plain.gray_png = nullptr;
        // The later group starts beyond the decode-ahead window of the first.
        SlideGroup *first = apiCreateSlideGroup(ctx, 0, 500000, &plain);
        SlideGroup *later = apiCreateSlideGroup(ctx, 3000000, 3500000, &plain);
        ASSERT_TRUE(first && later);
        SlideElementTime t = {};
        t.timeline_end = 500000;
        ASSERT_EQ(apiAddSlideGroupElement(ctx, first, picture, &t, &masked), 1);
        ASSERT_EQ(gray.media, mask) << "the mask is the project's media of that path";
        ASSERT_EQ(apiAddSlideGroupElement(ctx, later, mask, &t, &plain), 1);
        if (preview) {
            ASSERT_EQ(apiPreviewInit(ctx), 1);
            ASSERT_EQ(apiPreview(ctx), 1);
            ASSERT_TRUE(WaitFor([&] { return ctx->video_dispatch_over.load() && ctx->audio_dispatch_over.load(); }));
            ASSERT_EQ(apiStopView(ctx), 1);
        } else {
            const std::string out = dir.file("masked.mp4");
            ASSERT_EQ(apiSetOutPath(ctx, out.c_str()), 1);
            SlideContext *c = ctx.get();
            ASSERT_EQ(kwtest::Bounded("apiEditMedia", kLimitS, [c] { return apiEditMedia(c); }), 1);
        }
        EXPECT_EQ(ctx->nMemMalloced.load(), 0) << "every picture the run held was given back, no more";
    }
}

}  // namespace
