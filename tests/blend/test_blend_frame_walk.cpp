// Blend trees in the frame walk: a picture shown once as a layer and once through a leaf
// (a dump alias of the same media) beside a "Main_Picture" leaf, walked frame by frame.
#include <gtest/gtest.h>

#include <kerrow/blend.h>
#include <kerrow/group.h>
#include <kerrow/media_list.h>

#include <algorithm>

#include "common/sync.h"
#include "slide/blend_frame.h"
#include "slide/slide_media.h"
#include "slide/slide_memory.h"
#include "slide/slide_walk.h"
#include "support/frame_walk.h"
#include "support/handles.h"
#include "support/support.h"

namespace {

constexpr int64_t kS = 1000000;
const float kZero[4] = {};
const float kShow[4] = {10, 20, 330, 260};

struct BlendWalk {
    kwtest::ProjectHandle ctx = kwtest::NewProject();
    SlideMedia *pic = nullptr;
    BlendNode *leaf = nullptr, *main = nullptr, *other = nullptr, *father = nullptr, *root = nullptr;
    SlideFrame frame{};

    BlendWalk() {
        ctx->fps = 25;
        ctx->frame_width = 640;
        ctx->frame_height = 360;
        const std::string path = kwtest::Fixture("still.png");
        pic = apiAddMediaSource(ctx, path.c_str(), 0, 0);
        FilterMoveParam gp{};
        SlideGroup *g = apiCreateSlideGroup(ctx, 0, 8 * kS, &gp);
        FilterMoveParam pp{};
        const float full[4] = {0, 0, 640, 360};
        std::copy(full, full + 4, pp.rt_show_start);
        std::copy(full, full + 4, pp.rt_show_end);
        const SlideElementTime whole{0, 0, 0, 0, 0, 8 * kS};
        EXPECT_EQ(apiAddSlideGroupElement(ctx, g, pic, &whole, &pp), 1);
        // The same path again: the leaf shows a dump alias of the media.
        leaf = apiAddLeftNode(ctx, path.c_str(), 2, 0, 4 * kS, kZero, kZero);
        main = apiAddLeftNode(ctx, kBlendMainPicture, 3, 0, 0, kShow, kShow);
        father = apiCreateFatherNode(ctx, leaf, main, 8);
        // A second leaf of the same picture, on screen for the whole 8 s.
        other = apiAddLeftNode(ctx, path.c_str(), 6, 0, 8 * kS, kZero, kZero);
        root = apiCreateFatherNode(ctx, father, other, 1);
        EXPECT_EQ(SlideAttachPendingBlendRoot(ctx), 1);
    }
    ~BlendWalk() {
        SlideWalkReleaseFrame(&frame);
        kw::ScopedLock lock(ctx->mutex_group_list);
        SlideFreeAllGroupListMemory(ctx);
    }
    // One frame at t, as the dispatching threads drive it.
    int Walk(int64_t t) { return kwtest::WalkOneFrame(ctx, t, &frame); }
};

TEST(BlendFrameWalk, LeafFramesAndMainPictureReachTheBlendItem) {
    BlendWalk w;
    ASSERT_TRUE(w.pic && w.leaf && w.main && w.other && w.father && w.root);
    ASSERT_NE(w.leaf->media, w.pic);  // an alias, named after the leaf
    ASSERT_STREQ(w.leaf->media->szBlendPath, w.leaf->name);

    for (int64_t t : {1 * kS, 2 * kS}) {
        ASSERT_EQ(w.Walk(t), 1) << t;
        // The layer of the first group, then the blend item; the leaf's media draws no layer.
        const RenderItem *layer = w.frame.render_list;
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->blend_list, nullptr);
        const RenderItem *item = layer->next;
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->next, nullptr);
        EXPECT_EQ(item->fmt, SLIDE_PIX_BGRA);
        const auto *list = static_cast<const BlendPreviewEntry *>(item->blend_list);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->next, nullptr);
        ASSERT_STREQ(list->root->path, w.root->name);
        ASSERT_TRUE(list->root->left && list->root->right);
        EXPECT_STREQ(list->root->right->path, w.other->name);
        EXPECT_EQ(list->root->right->buff, layer->buff);
        const BlendPreviewNode *root = list->root->left;
        EXPECT_STREQ(root->path, w.father->name);
        EXPECT_EQ(root->blend_type, 8);
        ASSERT_TRUE(root->left && root->right);

        const BlendPreviewNode *l = root->left;
        EXPECT_STREQ(l->path, w.leaf->name);
        EXPECT_EQ(l->w, 64);
        EXPECT_EQ(l->h, 48);
        EXPECT_EQ(l->fmt, SLIDE_PIX_BGRA);
        EXPECT_EQ(l->pitch, 64 * 4);
        EXPECT_EQ(l->buff, layer->buff);  // the source's own picture, lent for the frame
        EXPECT_NE(l->buff, nullptr);
        EXPECT_FLOAT_EQ(l->show[2], 640);
        EXPECT_FLOAT_EQ(l->show[3], 360);
        EXPECT_FLOAT_EQ(l->clip[2], 64);
        EXPECT_FLOAT_EQ(l->clip[3], 48);

        const BlendPreviewNode *m = root->right;
        EXPECT_STREQ(m->path, kBlendMainPicture);
        EXPECT_EQ(m->fmt, SLIDE_PIX_MAIN_PICTURE);
        EXPECT_EQ(m->w, 640);
        EXPECT_EQ(m->h, 360);
        EXPECT_EQ(m->pitch, 640 * 4);
        EXPECT_EQ(m->buff, nullptr);
    }

    // Past the first leaf's window its group is off screen; the other leaf's group still
    // composes the trees. The first leaf, kept active, keeps its last size but no pixels:
    // its picture is not lent to this frame.
    w.leaf->timeline_end = 0;
    ASSERT_EQ(w.Walk(5 * kS), 1);
    ASSERT_NE(w.frame.render_list, nullptr);
    ASSERT_NE(w.frame.render_list->next, nullptr);
    const auto *list = static_cast<const BlendPreviewEntry *>(w.frame.render_list->next->blend_list);
    ASSERT_NE(list, nullptr);
    const BlendPreviewNode *stale = list->root->left->left;
    ASSERT_NE(stale, nullptr);
    EXPECT_STREQ(stale->path, w.leaf->name);
    EXPECT_EQ(stale->w, 64);
    EXPECT_EQ(stale->buff, nullptr);
    EXPECT_NE(list->root->right->buff, nullptr);
}

}  // namespace
