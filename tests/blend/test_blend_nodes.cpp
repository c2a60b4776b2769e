// Blend nodes: leaves over paths, groups and media, father nodes and roots, the name
// counters, tree depth, timelines, destruction and the project's close.
#include <gtest/gtest.h>

#include <kerrow/blend.h>
#include <kerrow/group.h>
#include <kerrow/media_list.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compositor/compositor.h"
#include "slide/blend_node.h"
#include "slide/slide_context.h"
#include "slide/slide_group_tree.h"
#include "support/handles.h"

namespace {

using kwtest::Kind;
using kwtest::NewProject;
using kwtest::ProjectHandle;

// The show, clip and zero rectangles differ from one another in each of their four elements, so a
// test that compares with memcmp fails if the code swaps show and clip or drops one of them.
const float kShow[4] = {10, 20, 330, 260};
const float kClip[4] = {1, 2, 3, 4};
const float kZero[4] = {};

// The number at the end of a name ("BlendChild12" -> 12), -1 without one.
int Number(const char *name) {
    // Steps back over the trailing digits and converts what follows. For "BlendChild12", n goes
    // from 12 to 10 and atoi reads "12". Without trailing digits n stays on the terminator, so
    // name[n] is zero and the result is -1.
    size_t n = std::strlen(name);
    while (n > 0 && name[n - 1] >= '0' && name[n - 1] <= '9') --n;
    return name[n] ? std::atoi(name + n) : -1;
}

// Dump aliases are entries of the media list too, so they count here like any other media.
int CountMedia(SlideContext *ctx) {
    int n = 0;
    for (SlideMedia *m = ctx->media_list.load(); m; m = m->next.load()) ++n;
    return n;
}

// Follows only the next links from the head, so a group that hangs under a parent's children is
// not counted.
int CountGroups(SlideContext *ctx) {
    int n = 0;
    for (SlideGroup *g = ctx->group_list.load(); g; g = g->next.load()) ++n;
    return n;
}

// Counts attached roots. A father node that is merely pending adds nothing here until
// SlideAttachPendingBlendRoot or apiAddRootNode puts it on the list.
int CountRoots(SlideContext *ctx) {
    int n = 0;
    for (BlendRootEntry *e = ctx->blend_root_list.load(); e; e = e->next.load()) ++n;
    return n;
}

// A leaf over a placeholder media, which needs no file.
BlendNode *VideoLeaf(SlideContext *ctx, int64_t start = 0, int64_t end = 4000000, const float *show = kShow) {
    // Times are in microseconds, so the default window is 0 to 4 s. The path is the same on each
    // call: while the project's dump_status is 1, leaves after the first get a dump alias of the
    // first media instead of a media of their own.
    return apiAddLeftNode(ctx, "Main_Video", 7, start, end, show, kClip);
}

// An effect list of two nodes whose first owns its payload.
struct Effects {
    // The first effect points at this array and at the second effect inside the same object, so an
    // Effects must not be copied or moved while its list is in use: the copy would still point
    // into the old object.
    int payload[4] = {1, 2, 3, 4};
    FilterEffect first{}, second{};
    Effects() {
        first.kind = FILTER_EFFECT_GRAY;
        first.flags = 1;
        first.payload = payload;
        first.payload_size = sizeof(payload);
        first.next = &second;
        second.kind = FILTER_EFFECT_BLUR;
    }
};

// A full tree of `depth` levels over path leaves, effect lists on every level.
BlendNode *FullTree(SlideContext *ctx, int depth, std::vector<BlendNode *> *leaves) {
    // One list can serve each level and each tree because apiSetBlendNodeMediaFilter gives the
    // node its own copy.
    static Effects effects;
    BlendNode *n = nullptr;
    // A depth of 1 ends the recursion, so callers must pass at least 1. A leaf alone is a tree of
    // depth 1 and has no father node.
    if (depth == 1) {
        n = VideoLeaf(ctx);
        leaves->push_back(n);
    } else {
        // The left half is built first, so leaves are collected from left to right. Depth 3 gives
        // four leaves and three fathers. A half that fails is null, which apiCreateFatherNode
        // refuses, so the failure travels up as null.
        BlendNode *l = FullTree(ctx, depth - 1, leaves);
        BlendNode *r = FullTree(ctx, depth - 1, leaves);
        n = apiCreateFatherNode(ctx, l, r, depth);
    }
    if (n) {
        EXPECT_EQ(apiSetBlendNodeMediaFilter(ctx, n, &effects.first), 1);
    }
    return n;
}

// Gives each test a new project, so name counters can be compared within a test and lists start
// empty.
class BlendNodes : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = NewProject();
        ASSERT_NE(ctx_.get(), nullptr);
        // A failing call does not replace an error code that is already stored, so the slate is
        // cleared here and again before each later check of the last error.
        SlideSetLastError(0);
    }
    ProjectHandle ctx_;
};

// ------------------------------------------------------------------ leaves over paths

TEST_F(BlendNodes, MainPictureLeavesAreNumberedAndAddNothing) {
    // Both leaves are made with the same arguments, one as left and one as right, to show that the
    // two calls draw from one counter. Only the step of one between them is fixed; the first
    // number just has to be 1 or more.
    BlendNode *a = apiAddLeftNode(ctx_, "Main_Picture", 1, 0, 0, kShow, kClip);
    BlendNode *b = apiAddRightNode(ctx_, "Main_Picture", 1, 0, 0, kShow, kClip);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a->name, "Main_Picture");
    EXPECT_GE(a->main_picture_no, 1);
    EXPECT_EQ(b->main_picture_no, a->main_picture_no + 1);
    EXPECT_EQ(a->media, nullptr);
    EXPECT_EQ(a->own_group, nullptr);
    EXPECT_EQ(CountMedia(ctx_), 0);
    EXPECT_EQ(CountGroups(ctx_), 0);
    // Null is also the answer for a valid node that has no media, so a null result alone does not
    // tell a caller that an argument was bad.
    EXPECT_EQ(apiGetBlendNodeMedia(ctx_, a), nullptr);
}

// Follows one leaf through the objects made for it: the node, its media, a group with a single
// element, and the layer of that element.
TEST_F(BlendNodes, PathLeafShowsItsMediaOnAGroupOfItsOwn) {
    BlendNode *n = VideoLeaf(ctx_, 1000000, 3000000);
    ASSERT_NE(n, nullptr);
    SlideMedia *m = n->media;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(apiGetBlendNodeMedia(ctx_, n), m);
    EXPECT_STREQ(m->path, "Main_Video");
    EXPECT_EQ(m->mix.load(), 1);
    EXPECT_EQ(m->repeat, 1);
    // Node and media carry the same generated name, which lets a media be found again from its
    // node's name.
    EXPECT_STREQ(n->name, m->szBlendPath);
    EXPECT_EQ(std::strncmp(n->name, "BlendChild", 10), 0);
    EXPECT_EQ(n->blend_type, 7);
    EXPECT_EQ(n->show_status.load(), 0);
    EXPECT_EQ(std::memcmp(n->show_rect, kShow, sizeof(kShow)), 0);
    EXPECT_EQ(std::memcmp(n->clip_rect, kClip, sizeof(kClip)), 0);

    SlideGroup *g = n->own_group;
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(ctx_->group_list.load(), g);
    EXPECT_EQ(g->start.load(), 1000000);
    EXPECT_EQ(g->end.load(), 3000000);
    EXPECT_EQ(g->tail.load(), 0);
    SlideGroupElement *e = g->elements.load();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->next.load(), nullptr);
    EXPECT_EQ(e->media, m);
    // Element times count from the start of the group, not of the timeline. The window from 1 s to
    // 3 s therefore becomes 0 to 3000000 - 1000000 = 2000000, for the media range and for the
    // range in the group alike.
    EXPECT_EQ(e->media_start, 0);
    EXPECT_EQ(e->media_end, 2000000);
    EXPECT_EQ(e->timeline_start, 0);
    EXPECT_EQ(e->timeline_end, 2000000);

    // The element's layer: key points at the show rectangle, cropped to the clip.
    ASSERT_NE(e->layer_context, nullptr);
    ASSERT_NE(e->layer_context->head, nullptr);
    const FilterMoveParam &p = e->layer_context->head->param;
    EXPECT_EQ(p.move_type, FILTER_MOVE_KEY_POINTS);
    EXPECT_EQ(std::memcmp(p.rt_show_start, kShow, sizeof(kShow)), 0);
    EXPECT_EQ(std::memcmp(p.rt_show_end, kShow, sizeof(kShow)), 0);
    // The clip rectangle is given for the start alone; the end rectangle stays zero, while the
    // show rectangle is set on both ends.
    EXPECT_EQ(std::memcmp(p.rt_clip_start, kClip, sizeof(kClip)), 0);
    EXPECT_EQ(std::memcmp(p.rt_clip_end, kZero, sizeof(kZero)), 0);
    // These fields hold the bits of a float. memcpy reads them without a numeric conversion and
    // without breaking the aliasing rules, and 0.5 is exact in binary, so a plain comparison
    // works.
    float a = 0, b = 0;
    std::memcpy(&a, &p.value_a, 4);
    std::memcpy(&b, &p.value_b, 4);
    EXPECT_EQ(a, 0.5f);
    EXPECT_EQ(b, 0.5f);
    EXPECT_EQ(p.alpha, 1);
}

TEST_F(BlendNodes, OpenEndedLeafGetsAnOpenElement) {
    // An end of 0 means open and is exempt from the check that refuses an end before the start.
    // The element must keep 0 as well: subtracting the start would give 0 - 500000, a negative
    // length.
    BlendNode *n = apiAddLeftNode(ctx_, "Main_Video", 0, 500000, 0, kZero, kZero);
    ASSERT_NE(n, nullptr);
    SlideGroupElement *e = n->own_group->elements.load();
    EXPECT_EQ(e->media_end, 0);
    EXPECT_EQ(e->timeline_end, 0);
    // Zero rectangles stay zero until frames arrive.
    EXPECT_EQ(std::memcmp(n->show_rect, kZero, sizeof(kZero)), 0);
    EXPECT_EQ(std::memcmp(n->clip_rect, kZero, sizeof(kZero)), 0);
}

TEST_F(BlendNodes, SamePathTwiceWithDumpStatusMakesADumpAlias) {
    // A new project starts with dump status on, and the aliasing below depends on it.
    ASSERT_EQ(ctx_->dump_status, 1);
    BlendNode *a = VideoLeaf(ctx_);
    // The path differs from the first leaf's in case alone and still matches it, so the search for
    // an existing media ignores case here.
    BlendNode *b = apiAddRightNode(ctx_, "main_video", 7, 0, 4000000, kShow, kClip);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    SlideMedia *alias = b->media;
    EXPECT_EQ(alias->type, SLIDE_MEDIA_DUMP_ALIAS);
    EXPECT_EQ(alias->alias_source, a->media);
    EXPECT_EQ(alias->resource_id, a->media->resource_id);
    EXPECT_EQ(alias->mix.load(), 1);
    EXPECT_EQ(alias->repeat, 1);
    // An alias is stored under the name of its leaf, not under the path the caller passed; the way
    // back to the original is alias_source.
    EXPECT_STREQ(alias->path, b->name);
    EXPECT_STREQ(alias->szBlendPath, b->name);
    EXPECT_EQ(Number(b->name), Number(a->name) + 1);
    // The alias is a list entry of its own and its leaf still gets a group of its own, so both
    // counts are two.
    EXPECT_EQ(CountMedia(ctx_), 2);
    EXPECT_EQ(CountGroups(ctx_), 2);
}

TEST_F(BlendNodes, SamePathTwiceWithoutDumpStatusAddsTwoMedia) {
    // With dump status off the second leaf gets a full media of its own for the same path, with no
    // link to the first. The name counter advances by one either way.
    ASSERT_EQ(apiSetNodeMediaDumpStatus(ctx_, 0), 1);
    BlendNode *a = VideoLeaf(ctx_);
    BlendNode *b = VideoLeaf(ctx_);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->media, b->media);
    EXPECT_EQ(b->media->type, SLIDE_MEDIA_MAIN_VIDEO);
    EXPECT_EQ(b->media->alias_source, nullptr);
    EXPECT_EQ(Number(b->name), Number(a->name) + 1);
    EXPECT_EQ(Kind(apiSetNodeMediaDumpStatus(nullptr, 1)), SLIDE_ERR_BAD_ARGUMENT);
}

TEST_F(BlendNodes, NameOnlyLeafHasAReadyMediaOfTypeOne) {
    // With this blend type the path is taken as a plain name: there is no such file, yet the media
    // is ready at once, and the node takes the name as given instead of a numbered one.
    BlendNode *n = apiAddLeftNode(ctx_, "host source", BLEND_TYPE_NAME_ONLY, 0, 1000000, kShow, kClip);
    ASSERT_NE(n, nullptr);
    SlideMedia *m = n->media;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, SLIDE_MEDIA_NAME_ONLY);
    EXPECT_EQ(m->ready.load(), 1);
    EXPECT_STREQ(m->path, "host source");
    EXPECT_STREQ(m->szBlendPath, "host source");
    EXPECT_STREQ(n->name, "host source");
    EXPECT_EQ(ctx_->media_list_trail.load(), m);
    ASSERT_NE(n->own_group, nullptr);
    EXPECT_EQ(n->own_group->elements.load()->media, m);
}

TEST_F(BlendNodes, PathLeafFailures) {
    // Holds 2099 characters and the terminator, which is over the path limit.
    char too_long[2100];
    std::memset(too_long, 'a', sizeof(too_long) - 1);
    too_long[sizeof(too_long) - 1] = '\0';
    // Each row spoils one argument of a call that would otherwise be accepted, so the expected
    // kind can be traced to that argument.
    struct Case {
        const char *what;
        SlideContext *ctx;
        const char *path;
        const float *show, *clip;
        int64_t start, end;
        int kind;
    } cases[] = {
        {"null project", nullptr, "Main_Video", kShow, kClip, 0, 0, SLIDE_ERR_BAD_ARGUMENT},
        {"null path", ctx_, nullptr, kShow, kClip, 0, 0, SLIDE_ERR_BAD_ARGUMENT},
        {"empty path", ctx_, "", kShow, kClip, 0, 0, SLIDE_ERR_BAD_ARGUMENT},
        {"path too long", ctx_, too_long, kShow, kClip, 0, 0, SLIDE_ERR_BAD_ARGUMENT},
        {"null show", ctx_, "Main_Video", nullptr, kClip, 0, 0, SLIDE_ERR_BAD_ARGUMENT},
        {"null clip", ctx_, "Main_Video", kShow, nullptr, 0, 0, SLIDE_ERR_BAD_ARGUMENT},
        {"end before start", ctx_, "Main_Video", kShow, kClip, 2000000, 1000000, SLIDE_ERR_BAD_ARGUMENT},
        // The media call's own code stands.
        {"missing file", ctx_, "/nonexistent/blend/leaf.mp4", kShow, kClip, 0, 0, SLIDE_ERR_MEDIA_OPEN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this reset the code of the first row would stick, and the missing file row would
        // report a bad argument instead of SLIDE_ERR_MEDIA_OPEN.
        SlideSetLastError(0);
        EXPECT_EQ(apiAddLeftNode(c.ctx, c.path, 0, c.start, c.end, c.show, c.clip), nullptr);
        EXPECT_EQ(Kind(apiSlideGetLastError()), c.kind);
    }
    // A failed call must leave nothing behind: neither a group nor a node on the project, even
    // when the failure comes from opening the media.
    EXPECT_EQ(CountGroups(ctx_), 0);
    EXPECT_EQ(ctx_->blend_nodes, nullptr);
    // A code already stored is kept.
    SlideSetLastError(KW_ERR(SLIDE_ERR_WRITE));
    EXPECT_EQ(apiAddLeftNode(ctx_, nullptr, 0, 0, 0, kShow, kClip), nullptr);
    EXPECT_EQ(Kind(apiSlideGetLastError()), SLIDE_ERR_WRITE);
}

TEST_F(BlendNodes, LeafGroupsGoBeforeTheNodeBeforeGroup) {
    FilterMoveParam zero{};
    SlideGroup *g0 = apiCreateSlideGroup(ctx_, 0, 1000000, &zero);
    SlideGroup *g1 = apiCreateSlideGroup(ctx_, 1000000, 2000000, &zero);
    ASSERT_NE(g1, nullptr);
    // Sets an insertion point: groups of later leaves go directly before g1, so the list becomes
    // g0, leaf group, g1. Null, further down, removes the point and new groups go to the end
    // again.
    ASSERT_EQ(apiSetNodeBeforeGroup(ctx_, g1), 1);
    BlendNode *n = VideoLeaf(ctx_);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(g0->next.load(), n->own_group);
    EXPECT_EQ(n->own_group->next.load(), g1);
    ASSERT_EQ(apiSetNodeBeforeGroup(ctx_, nullptr), 1);
    BlendNode *last = VideoLeaf(ctx_);
    EXPECT_EQ(ctx_->group_list_trail.load(), last->own_group);

    // Only a top-level group of the project.
    SlideGroup *child = apiCreateSlideGroup(ctx_, 0, 1000000, &zero);
    // Once the group hangs under g0 it can no longer serve as an insertion point, although it
    // still belongs to the project.
    ASSERT_EQ(apiSlideGroupAddGroup(ctx_, g0, child), 1);
    EXPECT_EQ(Kind(apiSetNodeBeforeGroup(ctx_, child)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiSetNodeBeforeGroup(nullptr, g0)), SLIDE_ERR_BAD_ARGUMENT);
}

// ------------------------------------------------------------------ leaves over groups and media

TEST_F(BlendNodes, GroupLeafBindsTheGroupAndItsMedia) {
    FilterMoveParam zero{};
    SlideGroup *g = apiCreateSlideGroup(ctx_, 0, 2000000, &zero);
    SlideMedia *m = apiAddMediaSource(ctx_, "Main_Video", 0, 0);
    FilterMoveParam layer{};
    // The media must be in the group before the leaf is made, because making the leaf is what sets
    // mix and repeat on the media it finds there.
    ASSERT_EQ(apiAddSlideGroupElement2(ctx_, g, m, 0, 0, 0, 0, &layer), 1);
    BlendNode *n = apiAddLeftNode2(ctx_, g, 3, 0, 2000000, kShow, kClip);
    ASSERT_NE(n, nullptr);
    // A leaf over a group keeps it in existing_group and leaves own_group and media null. Code
    // that wants the media of such a leaf has to go through the group's elements.
    EXPECT_EQ(n->existing_group, g);
    EXPECT_EQ(n->own_group, nullptr);
    EXPECT_EQ(n->media, nullptr);
    EXPECT_EQ(g->bound_to_blend, 1);
    EXPECT_EQ(m->mix.load(), 1);
    EXPECT_EQ(m->repeat, 1);
    // The name comes from the group's index, so a group with index 5 gives "Group5"; the
    // BlendChild counter plays no part.
    EXPECT_EQ(std::string(n->name), "Group" + std::to_string(g->index));
    EXPECT_EQ(apiGetNodeHeaderGroup(ctx_), g);

    SlideSetLastError(0);
    EXPECT_EQ(apiAddRightNode2(ctx_, nullptr, 3, 0, 0, kShow, kClip), nullptr);
    EXPECT_EQ(Kind(apiSlideGetLastError()), SLIDE_ERR_BAD_ARGUMENT);
    // A group that exists but is not in this project is refused like a null one, so membership is
    // checked and not just the pointer.
    SlideGroup foreign{};
    SlideSetLastError(0);
    EXPECT_EQ(apiAddRightNode2(ctx_, &foreign, 3, 0, 0, kShow, kClip), nullptr);
    EXPECT_EQ(Kind(apiSlideGetLastError()), SLIDE_ERR_BAD_ARGUMENT);
}

// A removed group is forgotten by every node, also by leaves of a tree that was never
// attached or named pending (a node that is a father's child but whose father is not a root).
TEST_F(BlendNodes, RemovedGroupsAreForgottenByLeavesOfUnattachedTrees) {
    // Covers both ways a leaf refers to a group: existing_group for one it stands for, own_group
    // for one made with it. A search through the attached roots and the pending tree alone would
    // miss these leaves and leave them pointing at removed groups.
    FilterMoveParam zero{};
    SlideGroup *g = apiCreateSlideGroup(ctx_, 0, 2000000, &zero);
    BlendNode *stands_for = apiAddLeftNode2(ctx_, g, 3, 0, 2000000, kShow, kClip);
    BlendNode *owns = VideoLeaf(ctx_);
    ASSERT_NE(stands_for, nullptr);
    ASSERT_NE(owns, nullptr);
    ASSERT_NE(owns->own_group, nullptr);
    // Neither leaf is in the pending tree any more once a newer father takes its place.
    ASSERT_NE(apiCreateFatherNode(ctx_, stands_for, owns, 0), nullptr);
    ASSERT_NE(apiCreateFatherNode(ctx_, VideoLeaf(ctx_), VideoLeaf(ctx_), 0), nullptr);
    ASSERT_EQ(apiClearSlideGroup(ctx_, g, 0), 1);
    EXPECT_EQ(stands_for->existing_group, nullptr);
    ASSERT_EQ(apiClearSlideGroup(ctx_, owns->own_group, 0), 1);
    EXPECT_EQ(owns->own_group, nullptr);
}

TEST_F(BlendNodes, GroupLeafMovesItsGroupBeforeTheNodeBeforeGroup) {
    FilterMoveParam zero{};
    SlideGroup *first = apiCreateSlideGroup(ctx_, 0, 1000000, &zero);
    SlideGroup *mid = apiCreateSlideGroup(ctx_, 0, 1000000, &zero);
    SlideGroup *last = apiCreateSlideGroup(ctx_, 0, 1000000, &zero);
    // The list is first, mid, last. Making the leaf moves last before first, which gives last,
    // first, mid. As the moved group was the tail, group_list_trail has to step back to mid, or
    // later appends would go wrong.
    ASSERT_EQ(apiSetNodeBeforeGroup(ctx_, first), 1);
    ASSERT_NE(apiAddLeftNode2(ctx_, last, 0, 0, 0, kShow, kClip), nullptr);
    EXPECT_EQ(ctx_->group_list.load(), last);
    EXPECT_EQ(last->next.load(), first);
    EXPECT_EQ(first->next.load(), mid);
    EXPECT_EQ(mid->next.load(), nullptr);
    EXPECT_EQ(ctx_->group_list_trail.load(), mid);
    // A group already before it stays where it is.
    ASSERT_EQ(apiSetNodeBeforeGroup(ctx_, mid), 1);
    ASSERT_NE(apiAddLeftNode2(ctx_, last, 0, 0, 0, kShow, kClip), nullptr);
    EXPECT_EQ(ctx_->group_list.load(), last);
    EXPECT_EQ(ctx_->group_list_trail.load(), mid);
    // A child group keeps its place under its parent.
    SlideGroup *child = apiCreateSlideGroup(ctx_, 0, 1000000, &zero);
    // The insertion point is still mid here, so this also shows that a leaf over a child group
    // does not pull it out of its parent into the top-level list.
    ASSERT_EQ(apiSlideGroupAddGroup(ctx_, mid, child), 1);
    ASSERT_NE(apiAddLeftNode2(ctx_, child, 0, 0, 0, kShow, kClip), nullptr);
    EXPECT_EQ(child->bound_to_blend, 1);
    EXPECT_EQ(mid->children.load(), child);
    EXPECT_EQ(first->next.load(), mid);
    EXPECT_EQ(mid->next.load(), nullptr);
}

TEST_F(BlendNodes, MediaLeafNamesItsMedia) {
    const uint32_t pixels[4] = {};
    // A 2 by 2 BGRA picture takes 2 * 2 * 4 = 16 bytes, exactly the size of the array.
    SlideMedia *buffer = apiAddMediaSource2(ctx_, 2, 2, SLIDE_PIX_BGRA, sizeof(pixels), pixels);
    SlideMedia *video = apiAddMediaSource(ctx_, "Main_Video", 0, 0);
    BlendNode *a = apiAddNode3(ctx_, buffer, 2, 0, 1000000, kShow, kClip);
    BlendNode *b = apiAddNode3(ctx_, video, 2, 0, 1000000, kShow, kClip);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // A media made from a buffer has no path, so it is given a numbered "Dump" name that the node
    // then shares. A media with a path, like the video below, lends the node that path.
    EXPECT_EQ(std::strncmp(buffer->path, "Dump", 4), 0);
    EXPECT_GE(Number(buffer->path), 1);
    EXPECT_STREQ(a->name, buffer->path);
    EXPECT_STREQ(buffer->szBlendPath, buffer->path);
    EXPECT_STREQ(b->name, "Main_Video");
    EXPECT_EQ(buffer->mix.load(), 1);
    // Unlike a leaf made from a path, this one leaves repeat at 0 on the media it was given,
    // though it does set mix.
    EXPECT_EQ(buffer->repeat, 0);
    EXPECT_EQ(a->media, buffer);
    EXPECT_EQ(a->own_group->elements.load()->media, buffer);

    // Dump names and leaf names share one counter.
    BlendNode *c = VideoLeaf(ctx_);
    ASSERT_NE(c, nullptr);
    // If the buffer became "Dump3", the next generated leaf name must end in 4 or more. Separate
    // counters could hand out the same number twice.
    EXPECT_GT(Number(c->name), Number(buffer->path));

    // A media that is not on the project's list is refused, just as a foreign group is.
    SlideMedia outside{};
    SlideSetLastError(0);
    EXPECT_EQ(apiAddNode3(ctx_, &outside, 2, 0, 0, kShow, kClip), nullptr);
    EXPECT_EQ(Kind(apiSlideGetLastError()), SLIDE_ERR_BAD_ARGUMENT);
    SlideSetLastError(0);
    EXPECT_EQ(apiAddNode3(ctx_, nullptr, 2, 0, 0, kShow, kClip), nullptr);
    EXPECT_EQ(Kind(apiSlideGetLastError()), SLIDE_ERR_BAD_ARGUMENT);
}

TEST_F(BlendNodes, HeaderGroupIsTheFirstWithABlendMediaAtAnyDepth) {
    SlideSetLastError(0);
    // Having no group with a blend media counts as an error: the result is null and a code is
    // stored.
    EXPECT_EQ(apiGetNodeHeaderGroup(ctx_), nullptr);
    EXPECT_EQ(Kind(apiSlideGetLastError()), SLIDE_ERR_BAD_ARGUMENT);
    FilterMoveParam zero{};
    SlideGroup *plain = apiCreateSlideGroup(ctx_, 0, 1000000, &zero);
    SlideGroup *parent = apiCreateSlideGroup(ctx_, 0, 1000000, &zero);
    BlendNode *n = VideoLeaf(ctx_);
    ASSERT_NE(n, nullptr);
    // The leaf's group moves under parent, so the blend media now sits one level down. The search
    // skips plain, looks inside parent, and answers with the top-level group rather than the child
    // that holds the media.
    ASSERT_EQ(apiSlideGroupAddGroup(ctx_, parent, n->own_group), 1);
    EXPECT_EQ(SlideGroupHasBlendMedia(plain), 0);
    EXPECT_EQ(apiGetNodeHeaderGroup(ctx_), parent);
    SlideSetLastError(0);
    EXPECT_EQ(apiGetNodeHeaderGroup(nullptr), nullptr);
    EXPECT_EQ(Kind(apiSlideGetLastError()), SLIDE_ERR_BAD_ARGUMENT);
}

// ------------------------------------------------------------------ father nodes and roots

TEST_F(BlendNodes, FatherNodesAreNamedAndBecomePending) {
    BlendNode *a = VideoLeaf(ctx_), *b = VideoLeaf(ctx_), *c = VideoLeaf(ctx_);
    BlendNode *f1 = apiCreateFatherNode(ctx_, a, b, 5);
    ASSERT_NE(f1, nullptr);
    EXPECT_EQ(std::strncmp(f1->name, "father ", 7), 0);
    EXPECT_EQ(f1->left, a);
    EXPECT_EQ(f1->right, b);
    EXPECT_EQ(f1->blend_type, 5);
    EXPECT_EQ(f1->pixel_code, 1000);
    // The newest father is the pending root. Once f1 becomes a child of f2, f2 takes its place, so
    // building a tree from the bottom up leaves its top pending.
    EXPECT_EQ(ctx_->blend_root_pending, f1);
    BlendNode *f2 = apiCreateFatherNode(ctx_, f1, c, 6);
    ASSERT_NE(f2, nullptr);
    EXPECT_EQ(Number(f2->name), Number(f1->name) + 1);
    EXPECT_EQ(ctx_->blend_root_pending, f2);
    // The longest path is f2, f1, a, which is three levels; c sits on the second level and does
    // not add to it.
    EXPECT_EQ(BinaryTreeDepth(f2), 3);
    EXPECT_EQ(BinaryTreeDepth(nullptr), 0);

    // A run attaches the pending root once.
    EXPECT_EQ(SlideAttachPendingBlendRoot(ctx_), 1);
    // The root is on the list already, so the second call reports 0 and adds no second entry.
    EXPECT_EQ(SlideAttachPendingBlendRoot(ctx_), 0);
    EXPECT_EQ(CountRoots(ctx_), 1);
}

TEST_F(BlendNodes, NodesBelongToOneTree) {
    // Sets up one node in each state: a and b are children of f, c is attached as a root while
    // being just a leaf, and d is free. Destroying a tree takes its nodes along, so a node shared
    // by two trees would be destroyed twice.
    BlendNode *a = VideoLeaf(ctx_), *b = VideoLeaf(ctx_), *c = VideoLeaf(ctx_), *d = VideoLeaf(ctx_);
    BlendNode *f = apiCreateFatherNode(ctx_, a, b, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(apiAddRootNode(ctx_, c), 1);
    struct Case {
        const char *what;
        SlideContext *ctx;
        BlendNode *left, *right;
    } cases[] = {
        {"null project", nullptr, c, d},
        {"null left", ctx_, nullptr, d},
        {"null right", ctx_, d, nullptr},
        {"the same node twice", ctx_, d, d},
        {"a child of another father", ctx_, a, d},
        {"an attached root", ctx_, c, d},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        SlideSetLastError(0);
        EXPECT_EQ(apiCreateFatherNode(k.ctx, k.left, k.right, 0), nullptr);
        EXPECT_EQ(Kind(apiSlideGetLastError()), SLIDE_ERR_BAD_ARGUMENT);
    }
    EXPECT_EQ(Kind(apiAddRootNode(nullptr, f)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiAddRootNode(ctx_, nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiAddRootNode(ctx_, c)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiAddRootNode(ctx_, a)), SLIDE_ERR_BAD_ARGUMENT);
    // Still just c: the refused calls added no entry.
    EXPECT_EQ(CountRoots(ctx_), 1);
    // d never joined a tree: the close frees it with the rest.
}

// Trees of depth 1 to 4 with effect lists on every level, built, destroyed one at a
// time and all at once, and left for the close.
TEST_F(BlendNodes, TreesOfDepthOneToFourAreDestroyedClean) {
    for (int depth = 1; depth <= 4; ++depth) {
        SCOPED_TRACE(depth);
        ProjectHandle p = NewProject();
        std::vector<BlendNode *> leaves_a, leaves_b, leaves_c;
        BlendNode *a = FullTree(p, depth, &leaves_a);
        BlendNode *b = FullTree(p, depth, &leaves_b);
        BlendNode *c = FullTree(p, depth, &leaves_c);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(BinaryTreeDepth(a), depth);
        EXPECT_EQ(leaves_a.size(), size_t(1) << (depth - 1));
        ASSERT_EQ(apiAddRootNode(p, a), 1);
        ASSERT_EQ(apiAddRootNode(p, b), 1);

        // One root: only its tree and entry go, and its leaves' groups leave the timeline.
        std::vector<SlideGroup *> groups_a, groups_b;
        SlideMedia *media_a = leaves_a[0]->media;
        for (BlendNode *l : leaves_a) groups_a.push_back(l->own_group);
        for (BlendNode *l : leaves_b) groups_b.push_back(l->own_group);
        ASSERT_EQ(apiDeleteNode(p, a, 1), 1);
        EXPECT_EQ(CountRoots(p), 1);
        EXPECT_EQ(p->blend_root_list.load()->root, b);
        for (SlideGroup *g : groups_a) EXPECT_EQ(SlideFindGroupInTree(p, g), nullptr);
        for (SlideGroup *g : groups_b) EXPECT_EQ(g->show_status.load(), 0);
        EXPECT_EQ(p->structure_changed.load(), 1);
        EXPECT_EQ(p->nSkipDecode.load(), 1);
        EXPECT_EQ(p->audio_filter_changed.load(), 1);
        // Media stay on the list.
        EXPECT_EQ(SlideFindMedia(p, media_a), media_a);

        // Null: every attached tree goes, and the pending root with them.
        ASSERT_EQ(apiDeleteNode(p, nullptr, 0), 1);
        EXPECT_EQ(p->blend_root_list.load(), nullptr);
        EXPECT_EQ(p->blend_root_pending, nullptr);
        for (SlideGroup *g : groups_b) EXPECT_EQ(SlideFindGroupInTree(p, g), nullptr);
        // Tree c was made last but never attached: the close frees it.
        for (BlendNode *l : leaves_c) EXPECT_EQ(l->own_group->show_status.load(), 0);
    }
}

TEST_F(BlendNodes, DeletingTheAttachedPendingRootClearsIt) {
    // The order in which the two arguments are evaluated is not fixed by the language, so the test
    // relies on neither leaf's number.
    BlendNode *f = apiCreateFatherNode(ctx_, VideoLeaf(ctx_), VideoLeaf(ctx_), 0);
    ASSERT_NE(f, nullptr);
    // Attaching leaves the root in both places, the list and the pending pointer. A delete that
    // cleared the list alone would let the next attach pick up a destroyed node.
    ASSERT_EQ(SlideAttachPendingBlendRoot(ctx_), 1);
    ASSERT_EQ(apiDeleteNode(ctx_, f, 0), 1);
    EXPECT_EQ(ctx_->blend_root_pending, nullptr);
    EXPECT_EQ(ctx_->blend_root_list.load(), nullptr);
    // The next run finds nothing to attach.
    EXPECT_EQ(SlideAttachPendingBlendRoot(ctx_), 0);
}

TEST_F(BlendNodes, DeleteWithoutAttachedRootsDestroysThePendingTree) {
    EXPECT_EQ(Kind(apiDeleteNode(nullptr, nullptr, 0)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(apiDeleteNode(ctx_, nullptr, 0), 1);  // nothing at all
    BlendNode *l = VideoLeaf(ctx_);
    BlendNode *f = apiCreateFatherNode(ctx_, l, VideoLeaf(ctx_), 0);
    ASSERT_NE(f, nullptr);
    SlideGroup *g = l->own_group;
    ASSERT_EQ(apiDeleteNode(ctx_, nullptr, 0), 1);
    EXPECT_EQ(ctx_->blend_root_pending, nullptr);
    EXPECT_EQ(SlideFindGroupInTree(ctx_, g), nullptr);
    // A root that is not attached, while others are, is left alone.
    BlendNode *attached = VideoLeaf(ctx_);
    BlendNode *loose = VideoLeaf(ctx_);
    ASSERT_EQ(apiAddRootNode(ctx_, attached), 1);
    ASSERT_EQ(apiDeleteNode(ctx_, loose, 0), 1);
    EXPECT_EQ(CountRoots(ctx_), 1);
    EXPECT_EQ(loose->own_group->show_status.load(), 0);
}

// A destroyed tree leaves nothing on the timeline: a 3 s project whose 30 s leaf tree
// goes is 3 s long again, and the leaf's media can be cleared.
TEST_F(BlendNodes, ADestroyedTreeLeavesNothingOnTheTimeline) {
    FilterMoveParam zero{};
    ASSERT_NE(apiCreateSlideGroup(ctx_, 0, 3000000, &zero), nullptr);
    for (bool all : {false, true}) {
        SCOPED_TRACE(all ? "every tree" : "one root");
        BlendNode *left = VideoLeaf(ctx_, 0, 30000000);
        BlendNode *right = apiAddLeftNode(ctx_, "Main_Picture", 0, 0, 30000000, kShow, kClip);
        BlendNode *root = apiCreateFatherNode(ctx_, left, right, 0);
        ASSERT_NE(root, nullptr);
        ASSERT_EQ(apiAddRootNode(ctx_, root), 1);
        SlideMedia *leaf_media = left->media;
        ASSERT_EQ(apiGetTimleLineTime(ctx_), 30000000);
        ASSERT_EQ(CountGroups(ctx_), 2);
        ASSERT_EQ(apiDeleteNode(ctx_, all ? nullptr : root, 1), 1);
        EXPECT_EQ(apiGetTimleLineTime(ctx_), 3000000);
        EXPECT_EQ(CountGroups(ctx_), 1);
        EXPECT_EQ(apiClearMedia(ctx_, leaf_media), 1);
    }
}

// Removing the node-before group forgets it: later leaves are made as if none was set.
TEST_F(BlendNodes, RemovingTheNodeBeforeGroupForgetsIt) {
    FilterMoveParam zero{};
    SlideGroup *g0 = apiCreateSlideGroup(ctx_, 0, 1000000, &zero);
    SlideGroup *g1 = apiCreateSlideGroup(ctx_, 1000000, 2000000, &zero);
    ASSERT_TRUE(g0 && g1);
    ASSERT_EQ(apiSetNodeBeforeGroup(ctx_, g1), 1);
    ASSERT_EQ(apiClearSlideGroup(ctx_, g1, 0), 1);
    EXPECT_EQ(ctx_->blend_before_group, nullptr);
    BlendNode *leaf = VideoLeaf(ctx_);
    ASSERT_NE(leaf, nullptr) << "a leaf after the removal was refused";
    EXPECT_EQ(ctx_->group_list.load(), g0);
    EXPECT_EQ(g0->next.load(), leaf->own_group) << "made at the end, as without a node-before group";
}

TEST_F(BlendNodes, LeafKeepsItsMediaUntilItIsDestroyed) {
    BlendNode *n = VideoLeaf(ctx_);
    ASSERT_NE(n, nullptr);
    SlideMedia *m = n->media;
    ASSERT_EQ(apiAddRootNode(ctx_, n), 1);
    // The host removes the leaf's group: the media is still the leaf's.
    ASSERT_EQ(apiClearSlideGroup(ctx_, n->own_group, 1), 1);
    EXPECT_EQ(SlideFindMedia(ctx_, m), m);
    // The node's hold on the media outlasts the group, so the host cannot clear the media from
    // under it.
    EXPECT_EQ(Kind(apiClearMedia(ctx_, m)), SLIDE_ERR_BAD_ARGUMENT);
    // The cut times are kept on the leaf's own group, and that group has just been removed, so
    // there is nowhere to store them.
    EXPECT_EQ(Kind(apiSetNodeMediaCutTime(ctx_, n, 0, 1000000)), SLIDE_ERR_BAD_ARGUMENT);
    ASSERT_EQ(apiDeleteNode(ctx_, n, 0), 1);
    // The same call that was refused above succeeds once the node has let go of the media.
    EXPECT_EQ(apiClearMedia(ctx_, m), 1);
}

// ------------------------------------------------------------------ timelines and settings

TEST_F(BlendNodes, TimelineUpdateReachesEveryNodeAndGroup) {
    FilterMoveParam zero{};
    SlideGroup *existing = apiCreateSlideGroup(ctx_, 0, 1000000, &zero);
    BlendNode *a = VideoLeaf(ctx_);
    BlendNode *b = apiAddLeftNode2(ctx_, existing, 0, 0, 1000000, kShow, kClip);
    BlendNode *m = apiAddLeftNode(ctx_, "Main_Picture", 0, 0, 0, kShow, kClip);
    BlendNode *f1 = apiCreateFatherNode(ctx_, a, b, 0);
    BlendNode *f2 = apiCreateFatherNode(ctx_, f1, m, 0);
    ASSERT_NE(f2, nullptr);
    // Starting at the top father, the new window reaches both fathers and the three leaves. Groups
    // follow whether the leaf made them or stands for them; the main picture leaf has no group, so
    // just its node changes.
    ASSERT_EQ(apiUpdateNodeTimeline(ctx_, f2, 2000000, 5000000), 1);
    for (BlendNode *n : {a, b, m, f1, f2}) {
        EXPECT_EQ(n->timeline_start, 2000000);
        EXPECT_EQ(n->timeline_end, 5000000);
    }
    EXPECT_EQ(a->own_group->start.load(), 2000000);
    EXPECT_EQ(a->own_group->end.load(), 5000000);
    EXPECT_EQ(existing->start.load(), 2000000);
    EXPECT_EQ(existing->end.load(), 5000000);
    // The project's timeline length follows the moved groups, from a latest end of 4 s to 5 s.
    EXPECT_EQ(apiGetTimleLineTime(ctx_), 5000000);
    EXPECT_EQ(Kind(apiUpdateNodeTimeline(nullptr, f2, 0, 0)), SLIDE_ERR_BAD_ARGUMENT);
    // A null node is accepted as an empty tree with nothing to update, whereas a null project is
    // an error.
    EXPECT_EQ(apiUpdateNodeTimeline(ctx_, nullptr, 0, 0), 1);
}

TEST_F(BlendNodes, LeafGroupSettings) {
    BlendNode *n = VideoLeaf(ctx_);
    BlendNode *main = apiAddLeftNode(ctx_, "Main_Picture", 0, 0, 0, kShow, kClip);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(apiSetNodeRepeat(ctx_, n), 1);
    EXPECT_EQ(n->own_group->repeat.load(), 1);
    // A leaf without a group of its own has nothing to repeat and still reports success. The cut
    // time call below is stricter and refuses the same leaf.
    EXPECT_EQ(apiSetNodeRepeat(ctx_, main), 1);
    EXPECT_EQ(Kind(apiSetNodeRepeat(ctx_, nullptr)), SLIDE_ERR_BAD_ARGUMENT);

    // The end must be greater than the start: 2 s to 1 s, 1 s to 1 s and 0 to 0 are refused. In
    // this call a zero end does not mean open, as it does when a leaf is made.
    struct Case {
        BlendNode *node;
        int64_t start, end;
        int ok;
    } cases[] = {
        {n, 2000000, 1000000, 0}, {n, 1000000, 1000000, 0}, {n, 0, 0, 0},
        {main, 0, 1000000, 0},    {nullptr, 0, 1000000, 0}, {n, 500000, 1500000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        int r = apiSetNodeMediaCutTime(ctx_, c.node, c.start, c.end);
        if (c.ok) EXPECT_EQ(r, 1);
        else EXPECT_EQ(Kind(r), SLIDE_ERR_BAD_ARGUMENT);
    }
    EXPECT_EQ(n->own_group->blend_cut_start, 500000);
    EXPECT_EQ(n->own_group->blend_cut_end, 1500000);
}

TEST_F(BlendNodes, OutputPixelFormatOfTheMediaNamedLikeTheNode) {
    // The node takes its name from this media's path, and that shared name is how the format call
    // reaches the media.
    SlideMedia *video = apiAddMediaSource(ctx_, "Main_Video", 0, 0);
    BlendNode *n = apiAddNode3(ctx_, video, 0, 0, 0, kShow, kClip);
    BlendNode *main = apiAddLeftNode(ctx_, "Main_Picture", 0, 0, 0, kShow, kClip);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(apiSetNodeMediaOutputPixFmt(ctx_, n, SLIDE_PIX_BGRA), 1);
    EXPECT_EQ(video->decoder_output_format, 28);
    ASSERT_EQ(apiSetNodeMediaOutputPixFmt(ctx_, n, SLIDE_PIX_NV12), 1);
    EXPECT_EQ(video->decoder_output_format, 23);
    // An unsupported format is refused before anything is stored, so the value set for NV12 stays.
    EXPECT_EQ(Kind(apiSetNodeMediaOutputPixFmt(ctx_, n, SLIDE_PIX_NV21)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(video->decoder_output_format, 23);
    // No media is named "Main_Picture", so there is nothing to set the format on and the call
    // fails.
    EXPECT_EQ(Kind(apiSetNodeMediaOutputPixFmt(ctx_, main, SLIDE_PIX_BGRA)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiSetNodeMediaOutputPixFmt(ctx_, nullptr, SLIDE_PIX_BGRA)), SLIDE_ERR_BAD_ARGUMENT);
}

TEST_F(BlendNodes, EffectListIsTheNodesOwnCopy) {
    BlendNode *n = VideoLeaf(ctx_);
    Effects fx;
    ASSERT_EQ(apiSetBlendNodeMediaFilter(ctx_, n, &fx.first), 1);
    ASSERT_NE(n->effect_list, nullptr);
    EXPECT_NE(n->effect_list, &fx.first);
    // The payload is copied as well as the effect nodes. The caller's list lives on the stack
    // here, so a shared pointer would dangle after the test body ends.
    EXPECT_NE(n->effect_list->payload, fx.payload);
    EXPECT_EQ(std::memcmp(n->effect_list->payload, fx.payload, sizeof(fx.payload)), 0);
    ASSERT_NE(n->effect_list->next, nullptr);
    EXPECT_EQ(n->effect_list->next->kind, FILTER_EFFECT_BLUR);
    // Passing the second effect hands over a list of one, since it has no next. The old copy is
    // replaced, not extended; null then removes the list.
    ASSERT_EQ(apiSetBlendNodeMediaFilter(ctx_, n, &fx.second), 1);  // replaces the list
    EXPECT_EQ(n->effect_list->next, nullptr);
    ASSERT_EQ(apiSetBlendNodeMediaFilter(ctx_, n, nullptr), 1);
    EXPECT_EQ(n->effect_list, nullptr);
    EXPECT_EQ(Kind(apiSetBlendNodeMediaFilter(nullptr, n, nullptr)), SLIDE_ERR_BAD_ARGUMENT);
}

TEST_F(BlendNodes, PlainSetters) {
    BlendNode *n = VideoLeaf(ctx_);
    BlendNode *main = apiAddLeftNode(ctx_, "Main_Picture", 0, 0, 0, kShow, kClip);
    ASSERT_EQ(apiSetNodeFlags(ctx_, n, 0x55), 1);
    EXPECT_EQ(n->flags.load(), 0x55);
    ASSERT_EQ(apiSetNodeShowStatus(ctx_, n, 1), 1);
    EXPECT_EQ(n->show_status.load(), 1);
    ASSERT_EQ(apiSetNodeShowRect(ctx_, n, kClip), 1);
    EXPECT_EQ(std::memcmp(n->show_rect, kClip, sizeof(kClip)), 0);
    ASSERT_EQ(apiSetBlendNodeResourceId(ctx_, n, 4242), 1);
    // The id is written to the leaf's media, not to the node. The main picture leaf has no media,
    // so the call on it succeeds without storing anything.
    EXPECT_EQ(n->media->resource_id, 4242);
    EXPECT_EQ(apiSetBlendNodeResourceId(ctx_, main, 1), 1);
    ASSERT_EQ(apiSetNodeMediaDumpStatus(ctx_, 0), 1);
    EXPECT_EQ(ctx_->dump_status, 0);

    EXPECT_EQ(Kind(apiSetNodeShowRect(ctx_, n, nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    // Two passes, each with one bad argument: a null project with a valid node, then a valid
    // project with a null node. The cast is needed because a bare nullptr has a type of its own
    // and the list's element type could not be deduced.
    for (SlideContext *c : {static_cast<SlideContext *>(nullptr), ctx_.get()}) {
        BlendNode *node = c ? nullptr : n;
        EXPECT_EQ(Kind(apiSetNodeFlags(c, node, 1)), SLIDE_ERR_BAD_ARGUMENT);
        EXPECT_EQ(Kind(apiSetNodeShowStatus(c, node, 1)), SLIDE_ERR_BAD_ARGUMENT);
        EXPECT_EQ(Kind(apiSetNodeShowRect(c, node, kShow)), SLIDE_ERR_BAD_ARGUMENT);
        EXPECT_EQ(Kind(apiSetBlendNodeResourceId(c, node, 1)), SLIDE_ERR_BAD_ARGUMENT);
        EXPECT_EQ(apiGetBlendNodeMedia(c, node), nullptr);
    }
}

}  // namespace
