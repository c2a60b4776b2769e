// Blend trees per frame: storing source frames in the leaves, the pruned copies a frame
// hands to the host on its blend item, clearing the trees and freeing a frame's items.
#include <gtest/gtest.h>

#include <kerrow/blend.h>
#include <kerrow/group.h>
#include <kerrow/project.h>

#include <cstring>
#include <vector>

#include "common/ownership.h"
#include "compositor/compositor.h"
#include "slide/blend_frame.h"
#include "slide/slide_context.h"
#include "slide/slide_group.h"
#include "support/handles.h"

namespace {

using kwtest::Kind;
using kwtest::NewProject;
using kwtest::ProjectHandle;

const float kShow[4] = {10, 20, 330, 260};
const float kClip[4] = {1, 2, 3, 4};
const float kZero[4] = {};
constexpr int kFw = 1920, kFh = 1080;

// A leaf over a placeholder media (no file needed), windowed [start, end).
BlendNode *Leaf(SlideContext *ctx, int64_t start, int64_t end, const float *show = kShow, const float *clip = kClip) {
    return apiAddLeftNode(ctx, "Main_Video", 7, start, end, show, clip);
}
BlendNode *MainLeaf(SlideContext *ctx, int64_t start = 0, int64_t end = 0) {
    return apiAddLeftNode(ctx, kBlendMainPicture, 3, start, end, kShow, kClip);
}
// An attached father over two nodes.
BlendNode *Root(SlideContext *ctx, BlendNode *l, BlendNode *r, int type = 9) {
    BlendNode *f = apiCreateFatherNode(ctx, l, r, type);
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(apiAddRootNode(ctx, f), 1);
    return f;
}

int Feed(SlideContext *ctx, const char *path, uint8_t *pixels, int w, int h, int code = SLIDE_PIX_BGRA, int id = 5) {
    return BinaryTreeUpdataNode(ctx->blend_root_list.load(), path, code, pixels, w, h, w * 4, id, kFw, kFh);
}
int FeedMain(SlideContext *ctx) {
    return BinaryTreeUpdataNode(ctx->blend_root_list.load(), kBlendMainPicture, SLIDE_PIX_MAIN_PICTURE, nullptr, kFw,
                                kFh, kFw * 4, 0, kFw, kFh);
}

// A frame that frees what it holds, as the dispatching threads do before the next frame.
struct Frame {
    SlideFrame f{};
    ~Frame() { SlideFreeFrameList(&f); }
    int Build(SlideContext *ctx, int64_t t) { return BlendTreeCreatePreviewList(t, ctx->blend_root_list.load(), &f); }
    // A layer item of the walk.
    void AddLayerItem() {
        RenderItem *it = kw::NewRecord<RenderItem>();
        RenderItem **tail = &f.render_list;
        while (*tail) tail = &(*tail)->next;
        *tail = it;
    }
    int Items() const {
        int n = 0;
        for (RenderItem *it = f.render_list; it; it = it->next) ++n;
        return n;
    }
    const RenderItem *BlendItem() const {
        for (RenderItem *it = f.render_list; it; it = it->next)
            if (it->blend_list) return it;
        return nullptr;
    }
    const BlendPreviewEntry *List() const {
        const RenderItem *it = BlendItem();
        return it ? static_cast<const BlendPreviewEntry *>(it->blend_list) : nullptr;
    }
    int Trees() const {
        int n = 0;
        for (const BlendPreviewEntry *e = List(); e; e = e->next) ++n;
        return n;
    }
};

void ExpectRect(const float *got, float l, float t, float r, float b) {
    EXPECT_FLOAT_EQ(got[0], l);
    EXPECT_FLOAT_EQ(got[1], t);
    EXPECT_FLOAT_EQ(got[2], r);
    EXPECT_FLOAT_EQ(got[3], b);
}

// A leaf's frame, the open rectangles it fills, and every field of its copy and of the
// father's copy on the blend item appended after the walk's layer items.
TEST(BlendFrame, CopyCarriesTheFramesOfTheLeaves) {
    ProjectHandle p = NewProject();
    BlendNode *video = Leaf(p, 0, 4000000, kZero, kZero);
    BlendNode *main = MainLeaf(p);
    ASSERT_TRUE(video && main);
    BlendNode *root = Root(p, video, main, 9);
    FilterEffect effect{};
    ASSERT_EQ(apiSetBlendNodeMediaFilter(p, video, &effect), 1);
    ASSERT_EQ(apiSetNodeFlags(p, video, 0x55), 1);
    std::vector<uint8_t> pixels(1280 * 720 * 4);

    ASSERT_EQ(Feed(p, video->name, pixels.data(), 1280, 720), 0);  // taken below the root
    EXPECT_EQ(FeedMain(p), 0);
    // Open rectangles take the project frame (show) and the source (clip) from then on.
    ExpectRect(video->show_rect, 0, 0, kFw, kFh);
    ExpectRect(video->clip_rect, 0, 0, 1280, 720);
    EXPECT_EQ(video->frame_size, 1280 * 720 * 4);
    // Set rectangles stay.
    ExpectRect(main->show_rect, 10, 20, 330, 260);

    Frame fr;
    fr.AddLayerItem();
    ASSERT_EQ(fr.Build(p, 1000000), 1);
    ASSERT_EQ(fr.Items(), 2);
    const RenderItem *item = fr.BlendItem();
    ASSERT_EQ(item, fr.f.render_list->next);  // after the layer items
    EXPECT_EQ(item->fmt, SLIDE_PIX_BGRA);
    EXPECT_EQ(item->buff, nullptr);
    EXPECT_EQ(item->w, 0);
    ASSERT_EQ(fr.Trees(), 1);

    const BlendPreviewNode *f = fr.List()->root;
    EXPECT_STREQ(f->path, root->name);
    EXPECT_EQ(f->fmt, SLIDE_PIX_BGRA);
    EXPECT_EQ(f->w, 0);
    EXPECT_EQ(f->buff, nullptr);
    EXPECT_EQ(f->blend_type, 9);
    ASSERT_TRUE(f->left && f->right);

    const BlendPreviewNode *v = f->left;
    EXPECT_STREQ(v->path, video->name);
    EXPECT_EQ(v->w, 1280);
    EXPECT_EQ(v->h, 720);
    EXPECT_EQ(v->pitch, 1280 * 4);
    EXPECT_EQ(v->fmt, SLIDE_PIX_BGRA);
    EXPECT_EQ(v->buff, pixels.data());
    EXPECT_EQ(v->resource_id, 5);
    EXPECT_EQ(v->flags, 0x55);
    EXPECT_EQ(v->blend_type, 7);
    EXPECT_EQ(v->main_picture_no, 0);
    EXPECT_EQ(v->filter, video->effect_list);  // the node's own list, not a copy
    EXPECT_NE(v->filter, nullptr);
    EXPECT_FLOAT_EQ(v->value_a, 0.5f);
    EXPECT_FLOAT_EQ(v->value_b, 0.5f);
    ExpectRect(v->show, 0, 0, kFw, kFh);
    ExpectRect(v->clip, 0, 0, 1280, 720);
    EXPECT_EQ(v->left, nullptr);
    EXPECT_EQ(v->right, nullptr);

    const BlendPreviewNode *m = f->right;
    EXPECT_STREQ(m->path, kBlendMainPicture);
    EXPECT_EQ(m->main_picture_no, main->main_picture_no);
    EXPECT_GT(m->main_picture_no, 0);
    EXPECT_EQ(m->fmt, SLIDE_PIX_MAIN_PICTURE);
    EXPECT_EQ(m->w, kFw);
    EXPECT_EQ(m->h, kFh);
    EXPECT_EQ(m->buff, nullptr);
    EXPECT_EQ(m->resource_id, 0);
}

// Frame sizes by pixel code, and the refusal of a size beyond the int range.
TEST(BlendFrame, FrameSizeByPixelCode) {
    ProjectHandle p = NewProject();
    BlendNode *a = Leaf(p, 0, 0), *b = MainLeaf(p);
    Root(p, a, b);
    uint8_t px[16] = {};
    struct Case {
        int code, w, h, size;
    } cases[] = {{SLIDE_PIX_NV12, 320, 240, 320 * 240 * 3 / 2},
                 {SLIDE_PIX_BGRA, 320, 240, 320 * 240 * 4},
                 {SLIDE_PIX_YUV420P, 64, 48, 320 * 240 * 4}};  // other codes keep the size
    for (const Case &c : cases) {
        Feed(p, a->name, px, c.w, c.h, c.code);
        EXPECT_EQ(a->frame_size, c.size) << c.code;
        EXPECT_EQ(a->width, c.w) << c.code;
    }
    Feed(p, a->name, px, 40000, 40000, SLIDE_PIX_BGRA);  // 6.4e9 bytes
    EXPECT_EQ(a->width, 64);
    EXPECT_EQ(a->frame_size, 320 * 240 * 4);
}

// Which trees are copied at a time and which nodes of them: windows, show status, trees
// without frames.
TEST(BlendFrame, PrunesInactiveNodesAndTreesWithoutFrames) {
    ProjectHandle p = NewProject();
    // Tree 1: a leaf of [0, 2 s) beside a leaf of [0, 8 s), root open.
    BlendNode *early = Leaf(p, 0, 2000000), *late = Leaf(p, 0, 8000000);
    BlendNode *t1 = Root(p, early, late);
    // Tree 2: root window [5 s, 6 s).
    BlendNode *a = Leaf(p, 0, 0), *b = Leaf(p, 0, 0);
    BlendNode *t2 = Root(p, a, b);
    t2->timeline_start = 5000000;
    t2->timeline_end = 6000000;
    // Tree 3: never receives a frame.
    Root(p, Leaf(p, 0, 0), Leaf(p, 0, 0));
    std::vector<uint8_t> px(64 * 4);
    for (BlendNode *n : {early, late, a, b}) Feed(p, n->name, px.data(), 8, 8);

    {
        Frame fr;
        ASSERT_EQ(fr.Build(p, 3000000), 1);
        ASSERT_EQ(fr.Trees(), 1);  // tree 2 outside its window, tree 3 without frames
        const BlendPreviewNode *c = fr.List()->root;
        EXPECT_STREQ(c->path, t1->name);
        EXPECT_EQ(c->left, nullptr);  // the early leaf has ended
        ASSERT_NE(c->right, nullptr);
        EXPECT_STREQ(c->right->path, late->name);
    }
    {
        Frame fr;
        ASSERT_EQ(fr.Build(p, 5500000), 1);
        ASSERT_EQ(fr.Trees(), 2);
        EXPECT_STREQ(fr.List()->root->path, t1->name);  // in list order
        EXPECT_STREQ(fr.List()->next->root->path, t2->name);
    }
    {
        // The window end is outside; a shown-off root is left out.
        ASSERT_EQ(apiSetNodeShowStatus(p, t1, 1), 1);
        Frame fr;
        ASSERT_EQ(fr.Build(p, 6000000), 1);
        EXPECT_EQ(fr.Items(), 0);
        EXPECT_EQ(fr.f.render_list, nullptr);
    }
    {
        // Only leaves that received nothing: no item at all.
        ASSERT_EQ(apiSetNodeShowStatus(p, t1, 0), 1);
        SlideClearBlendTreeFrames(p);
        for (BlendNode *n : {early, late}) n->width = 0;
        Frame fr;
        fr.AddLayerItem();
        ASSERT_EQ(fr.Build(p, 3000000), 1);
        EXPECT_EQ(fr.Items(), 1);
        EXPECT_EQ(fr.BlendItem(), nullptr);
    }
}

// The blend item is the first item of a frame without layers; a second blend list in one
// frame is refused and leaves the frame as it was.
TEST(BlendFrame, BlendItemPlacement) {
    ProjectHandle p = NewProject();
    BlendNode *a = MainLeaf(p), *b = Leaf(p, 0, 0);
    Root(p, a, b);
    FeedMain(p);
    Frame fr;
    ASSERT_EQ(fr.Build(p, 0), 1);
    ASSERT_NE(fr.f.render_list, nullptr);
    EXPECT_NE(fr.f.render_list->blend_list, nullptr);
    fr.AddLayerItem();
    EXPECT_EQ(Kind(fr.Build(p, 0)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(fr.Items(), 2);
    EXPECT_EQ(fr.Trees(), 1);
    EXPECT_EQ(Kind(BlendTreeCreatePreviewList(0, p->blend_root_list.load(), nullptr)), SLIDE_ERR_BAD_ARGUMENT);
}

// Which nodes a frame reaches: every "Main_Picture" leaf of every tree; a named frame
// in every tree until a root itself takes it; never an inner node, whose buffer is its own.
TEST(BlendFrame, FramesReachTheNodesOfTheirName) {
    ProjectHandle p = NewProject();
    BlendNode *m1 = MainLeaf(p), *x1 = Leaf(p, 0, 0);
    BlendNode *t1 = Root(p, m1, x1);
    BlendNode *m2 = MainLeaf(p), *y = Leaf(p, 0, 0);
    BlendNode *t2 = Root(p, m2, y);
    // A leaf attached as a root of its own, after both trees.
    BlendNode *lone = Leaf(p, 0, 0);
    ASSERT_EQ(apiAddRootNode(p, lone), 1);
    uint8_t px[64] = {};

    EXPECT_EQ(FeedMain(p), 0);
    EXPECT_EQ(m1->width, kFw);
    EXPECT_EQ(m2->width, kFw);
    ExpectRect(m1->clip_rect, 1, 2, 3, 4);

    EXPECT_EQ(Feed(p, y->name, px, 4, 4), 0);  // a match below a root: the search goes on
    EXPECT_EQ(y->width, 4);
    EXPECT_EQ(Feed(p, lone->name, px, 2, 2), 1);  // the root itself
    EXPECT_EQ(lone->width, 2);
    EXPECT_EQ(Feed(p, "no such node", px, 2, 2), 0);

    // A source whose path reads like a father's name.
    EXPECT_EQ(Feed(p, t1->name, px, 4, 4), 0);
    EXPECT_EQ(t1->width, 0);
    EXPECT_EQ(t1->frame_pixels, nullptr);
    (void)t2;
}

// A leaf over a group is handed on as the group: fmt SLIDE_PIX_GROUP_VIDEO and the
// group's index as its resource id.
TEST(BlendFrame, GroupLeafCopy) {
    ProjectHandle p = NewProject();
    FilterMoveParam param{};
    SlideGroup *g1 = apiCreateSlideGroup(p, 0, 4000000, &param);
    SlideGroup *g2 = apiCreateSlideGroup(p, 0, 4000000, &param);
    ASSERT_TRUE(g1 && g2);
    BlendNode *leaf = apiAddLeftNode2(p, g2, 4, 0, 0, kShow, kClip);
    ASSERT_NE(leaf, nullptr);
    Root(p, leaf, MainLeaf(p));
    uint8_t px[64] = {};
    Feed(p, leaf->name, px, 4, 4, SLIDE_PIX_BGRA, 77);
    Frame fr;
    ASSERT_EQ(fr.Build(p, 0), 1);
    const BlendPreviewNode *c = fr.List()->root->left;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->fmt, SLIDE_PIX_GROUP_VIDEO);
    EXPECT_EQ(c->resource_id, g2->index);
    EXPECT_NE(g1->index, g2->index);
    EXPECT_EQ(c->w, 4);
}

// The start of a frame forgets the pixels of every node; the copies the host holds keep
// theirs until the frame is freed. A buffer the host hung on an inner copy is freed with
// the frame, a leaf's (its source's) is not: the sanitizers watch both.
TEST(BlendFrame, ClearAndFreeFollowOwnership) {
    ProjectHandle p = NewProject();
    BlendNode *a = Leaf(p, 0, 0), *b = Leaf(p, 0, 0), *c = Leaf(p, 0, 0);
    BlendNode *inner = apiCreateFatherNode(p, a, b, 1);
    ASSERT_NE(inner, nullptr);
    BlendNode *root = Root(p, inner, c);
    std::vector<uint8_t> pa(16), pb(16), pc(16);
    Feed(p, a->name, pa.data(), 2, 2);
    Feed(p, b->name, pb.data(), 2, 2);
    Feed(p, c->name, pc.data(), 2, 2);
    root->frame_pixels = nullptr;

    Frame fr;
    ASSERT_EQ(fr.Build(p, 0), 1);
    BlendPreviewNode *copy = fr.List()->root;
    ASSERT_EQ(BinaryTreeDepth(copy), 3);
    EXPECT_EQ(copy->left->left->buff, pa.data());
    EXPECT_EQ(copy->left->right->buff, pb.data());
    EXPECT_EQ(copy->right->buff, pc.data());

    SlideClearBlendTreeFrames(p);
    for (BlendNode *n : {a, b, c, inner, root}) EXPECT_EQ(n->frame_pixels, nullptr);
    EXPECT_EQ(a->width, 2);  // only the pixels are forgotten
    EXPECT_EQ(copy->left->left->buff, pa.data());

    // The host hangs buffers on both inner copies.
    copy->buff = static_cast<uint8_t *>(apiMallocMem(32));
    copy->left->buff = static_cast<uint8_t *>(apiMallocMem(32));
    SlideFreeFrameList(&fr.f);
    EXPECT_EQ(fr.f.render_list, nullptr);
    SlideFreeFrameList(&fr.f);  // an empty frame
    SlideFreeFrameList(nullptr);
}

}  // namespace
