// Slide groups and their elements: the group tree and its list operations, masks,
// removal, element crops, the one-media flag, levels and element edits.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <kerrow/group.h>
#include <kerrow/layer.h>
#include <kerrow/media_list.h>
#include <kerrow/project.h>
#include <kerrow/settings.h>

#include "common/common.h"
#include "compositor/compositor.h"
#include "platform/platform.h"
#include "slide/slide_context.h"
#include "slide/slide_free.h"
#include "slide_test_util.h"
#include "support/support.h"

// Runs the group and element calls on small projects and checks both their answers and the fields
// of the context, groups, elements and layers behind them. Each test builds a project of its own,
// which is closed when its holder goes out of scope, so the release of what the test left behind
// is exercised too. The last-error word belongs to no project: a test sets it to a known value
// before it checks what a call stores. A playing or paused preview is mostly just a status written
// into the context, with no preview thread behind it.
static_assert(sizeof(SlideElementTime) == 40);
// The first field fills an 8-byte slot and four times follow at 8, 16, 24 and 32, which gives the
// 40 bytes. A field that is added, resized or moved stops the build here instead of shifting what
// a caller's record means.
static_assert(offsetof(SlideElementTime, kind) == 0);
static_assert(offsetof(SlideElementTime, media_start) == 8);
static_assert(offsetof(SlideElementTime, media_end) == 16);
static_assert(offsetof(SlideElementTime, timeline_start) == 24);
static_assert(offsetof(SlideElementTime, timeline_end) == 32);

namespace {

using slidetest::Kind;

// Owns one context for a test. Host records declared after the project are destroyed before it, so
// the close in the destructor runs when those masks, parameters and points are already gone; a
// layer that still pointed at them would be caught there.
struct Project {
    SlideContext *ctx = apiCreateSlide();
    ~Project() { apiCloseMediaEditor(ctx); }
    // The layer parameters are all zero, so the group gets a plain layer. A new group goes to the
    // end of the top-level list; a test that wants a child group makes it here first and then
    // moves it with apiSlideGroupAddGroup.
    SlideGroup *Group(int64_t start, int64_t end) {
        FilterMoveParam p = {};
        return apiCreateSlideGroup(ctx, start, end, &p);
    }
    SlideMedia *Media(const char *name = "Main_Video") { return apiAddMediaSource(ctx, name, 0, 0); }
    // Adds an element and gives it back.
    SlideGroupElement *Element(SlideGroup *g, SlideMedia *m, int64_t start = 0, int64_t end = 1000000) {
        // The media range stays 0 to 0, which leaves it open, while the timeline times count from
        // the start of the group. The add call answers just 1 or a failure, so the handle is
        // fetched straight afterwards, before another add to the same group replaces it. A failed
        // add gives nullptr.
        SlideElementTime t = {};
        t.timeline_start = start;
        t.timeline_end = end;
        FilterMoveParam p = {};
        if (apiAddSlideGroupElement(ctx, g, m, &t, &p) != 1) return nullptr;
        return apiGetGroupPreAddElementHandle(ctx, g);
    }
    // Follows the next links from the head. Child groups hang on their parent's children list
    // instead, so a group that was moved under another one drops out of this result.
    std::vector<SlideGroup *> TopLevel() const {
        std::vector<SlideGroup *> v;
        for (SlideGroup *g = ctx->group_list.load(); g; g = g->next.load()) v.push_back(g);
        return v;
    }
    // The top-level list, its head and tail agree.
    void ExpectList(const std::vector<SlideGroup *> &expected) const {
        EXPECT_EQ(TopLevel(), expected);
        // front() and back() are undefined on an empty vector, so an empty expectation compares
        // head and tail with nullptr. Asking for both ends catches an operation that relinks the
        // chain but forgets one of them.
        EXPECT_EQ(apiGetHeaderSlideGroup(ctx), expected.empty() ? nullptr : expected.front());
        EXPECT_EQ(apiGetTrailorSlideGroup(ctx), expected.empty() ? nullptr : expected.back());
    }
};

// Reduces the stored code to its kind. Where a test must prove that nothing was stored, it
// compares the whole code instead, as with the -5 further down.
int LastKind() { return Kind(apiSlideGetLastError()); }

// ------------------------------------------------------------------ the group list

TEST(Groups, ListOperationsKeepHeadTailAndLastAdded) {
    Project p;
    FilterMoveParam param = {};
    // Never linked into a project. The calls have to find a neighbour by walking their own list,
    // and must refuse this one without following its links.
    SlideGroup stray{};
    // Creation does not overwrite a code that is already stored, so a leftover from an earlier
    // call would hide the one expected here.
    SlideSetLastError(0);
    EXPECT_EQ(apiCreateSlideGroup2(p.ctx, &stray, 0, 1000, &param), nullptr) << "a neighbour in an empty project";
    EXPECT_EQ(LastKind(), SLIDE_ERR_BAD_ARGUMENT);

    SlideGroup *g1 = apiCreateSlideGroup2(p.ctx, nullptr, 0, 1000000, &param);
    ASSERT_NE(g1, nullptr);
    EXPECT_EQ(g1->index, 0);
    p.ExpectList({g1});
    SlideGroup *g2 = p.Group(1000000, 2000000);
    p.ExpectList({g1, g2});
    EXPECT_EQ(apiGetPreAddedSlideGroup(p.ctx), g2);
    SlideGroup *g0 = apiCreateSlideBeforeGroup(p.ctx, g1, 0, 500000, &param);
    p.ExpectList({g0, g1, g2});
    EXPECT_EQ(apiGetPreAddedSlideGroup(p.ctx), g0);
    // The index counts creations, not positions: g0 stands at the head but was the third group
    // made, after indexes 0 and 1.
    EXPECT_EQ(g0->index, 2);
    SlideGroup *g3 = apiCreateSlideGroup2(p.ctx, g2, 2000000, 3000000, &param);
    p.ExpectList({g0, g1, g2, g3});
    SlideGroup *gb = apiCreateSlideBeforeGroup(p.ctx, g2, 0, 100, &param);
    p.ExpectList({g0, g1, gb, g2, g3});
    SlideGroup *ga = apiCreateSlideGroup2(p.ctx, g1, 0, 100, &param);
    p.ExpectList({g0, g1, ga, gb, g2, g3});
    // 3000000 is the end of g3, which is both the largest end and the end of the tail group. The
    // group added last, ga, ends at 100 and does not pull the length down.
    EXPECT_EQ(apiGetTimleLineTime(p.ctx), 3000000);

    // A neighbour that is not in the list adds nothing and keeps the counters.
    SlideSetLastError(0);
    EXPECT_EQ(apiCreateSlideBeforeGroup(p.ctx, &stray, 0, 100, &param), nullptr);
    EXPECT_EQ(LastKind(), SLIDE_ERR_BAD_ARGUMENT);
    SlideSetLastError(-5);
    EXPECT_EQ(apiCreateSlideGroup2(p.ctx, &stray, 0, 100, &param), nullptr);
    EXPECT_EQ(apiSlideGetLastError(), -5) << "a code already stored stays";
    p.ExpectList({g0, g1, ga, gb, g2, g3});
    EXPECT_EQ(apiGetPreAddedSlideGroup(p.ctx), ga);
    // Indexes 0 to 5 went to g1, g2, g0, g3, gb and ga in the order they were made. The three
    // refused creations took none, so the next one is 6.
    int next_index = -1;
    EXPECT_EQ(apiUpdateGroupIndex(p.ctx, &next_index, 0), 1);
    EXPECT_EQ(next_index, 6);

    // Neighbours.
    SlideSetLastError(-1);
    EXPECT_EQ(apiGetPreSlideGroup(p.ctx, g0), nullptr);
    EXPECT_EQ(LastKind(), SLIDE_ERR_NO_PREVIOUS_GROUP);
    EXPECT_LT(apiSlideGetLastError(), 0);
    EXPECT_EQ(apiGetPreSlideGroup(p.ctx, g1), g0);
    SlideSetLastError(-5);
    EXPECT_EQ(apiGetNextSlideGroup(p.ctx, g3), nullptr);
    EXPECT_EQ(apiSlideGetLastError(), -5) << "the last group has no next, nothing stored";
    EXPECT_EQ(apiGetNextSlideGroup(p.ctx, &stray), nullptr);
    EXPECT_EQ(LastKind(), SLIDE_ERR_BAD_ARGUMENT);

    // Reordering.
    EXPECT_EQ(apiChangeGroupOrderAfterGroup(p.ctx, g0, g1), 1);
    p.ExpectList({g1, g0, ga, gb, g2, g3});
    // The head moves behind the tail, so both ends change at once: g0 becomes the head and g1 the
    // tail.
    EXPECT_EQ(apiChangeGroupOrderAfterGroup(p.ctx, g1, g3), 1);
    p.ExpectList({g0, ga, gb, g2, g3, g1});
    EXPECT_EQ(apiChangeGroupOrderAfterGroup(p.ctx, g1, &stray), 1) << "a missing target moves nothing";
    p.ExpectList({g0, ga, gb, g2, g3, g1});
    EXPECT_EQ(apiChangeGroupOrderAfterGroup(p.ctx, g1, g3), 1) << "already there";
    p.ExpectList({g0, ga, gb, g2, g3, g1});

    // The tail of the group before.
    EXPECT_EQ(apiUpdateLastGroupBackgroundDuration(p.ctx, g2, 700), 1);
    EXPECT_EQ(gb->tail.load(), 700);
    // g0 is the head and has no group before it. The call still answers 1, and the 900 must not
    // land on g0 itself.
    EXPECT_EQ(apiUpdateLastGroupBackgroundDuration(p.ctx, g0, 900), 1);
    EXPECT_EQ(g0->tail.load(), 0);

    EXPECT_EQ(apiUpdateGroupTimeline(p.ctx, g1, 3000000, 9000000), 1);
    EXPECT_EQ(apiGetTimleLineTime(p.ctx), 9000000);
    // The id is the index from creation: g2 was the second group made and keeps 1, although the
    // reordering has left it fourth in the list.
    EXPECT_EQ(apiGetGroupId(p.ctx, g2), 1);
    EXPECT_EQ(Kind(apiGetGroupId(p.ctx, nullptr)), SLIDE_ERR_BAD_ARGUMENT);
}

TEST(Groups, TheGroupLayerRunsOverTheGroup) {
    Project p;
    SlideGroup *g = p.Group(1000000, 3000000);
    ASSERT_NE(g, nullptr);
    ASSERT_NE(g->layer_context, nullptr);
    FilterNode *n = g->layer_context->head;
    ASSERT_NE(n, nullptr);
    // Layer times count from the start of the group, so 1000000 to 3000000 on the timeline becomes
    // 0 to 3000000 - 1000000 = 2000000. The node has no media because this layer belongs to the
    // group and not to an element.
    EXPECT_EQ(n->start, 0);
    EXPECT_EQ(n->end, 2000000);
    EXPECT_EQ(n->media, nullptr);
    EXPECT_EQ(g->layer_context->owner, g);

    // A group without an end has a layer without one, not one that ended before it began.
    SlideGroup *open = p.Group(1000000, 0);
    ASSERT_NE(open, nullptr);
    // Subtracting the start as for a closed group would give 0 - 1000000 = -1000000. The end has
    // to stay 0, which means no end.
    EXPECT_EQ(open->layer_context->head->end, 0);
}

// Answers for each image with a size of 16 by 16 and supplies no pixels. Source and loaded size
// are equal, so a picture added through it has nothing to zoom.
int OnLoadImageSize(void *, int, SlideLoadImageInfo *info, void *) {
    info->source_width = info->width = 16;
    info->source_height = info->height = 16;
    return 1;
}

TEST(Groups, MasksShareOneMediaAndKeepIt) {
    Project p;
    apiSetLoadImageCallback(p.ctx, OnLoadImageSize, nullptr);
    FilterGrayPng gray = {};
    const std::string path = kwtest::Fixture("still.png");
    std::strcpy(gray.path, path.c_str());
    FilterMoveParam param = {};
    param.gray_png = &gray;
    SlideGroup *g1 = apiCreateSlideGroup(p.ctx, 0, 1000000, &param);
    ASSERT_NE(g1, nullptr);
    ASSERT_NE(gray.media, nullptr) << "the host's record learns its media";
    SlideMedia *mask = gray.media;
    EXPECT_EQ(mask->type, SLIDE_MEDIA_PICTURE);
    EXPECT_EQ(g1->layer_context->load_image, &OnLoadImageSize);

    // The same file named in another letter case is the same media.
    FilterGrayPng upper = {};
    // The loop copies no terminator; the zeroed record supplies it. The whole path is upper-cased,
    // folders included, so where file names are case-sensitive the match has to come from
    // comparing names with the media list, not from opening the file.
    for (size_t i = 0; i < path.size(); ++i) upper.path[i] = static_cast<char>(std::toupper(path[i]));
    param.gray_png = &upper;
    SlideGroup *g2 = apiCreateSlideGroup2(p.ctx, g1, 0, 1000000, &param);
    ASSERT_NE(g2, nullptr);
    EXPECT_EQ(upper.media, mask);
    EXPECT_EQ(mask->next.load(), nullptr) << "no second media";

    // Masks of elements are hooked up by both creators.
    SlideMedia *video = p.Media();
    FilterGrayPng elem_gray = {};
    std::strcpy(elem_gray.path, path.c_str());
    FilterMoveParam ep = {};
    ep.gray_png = &elem_gray;
    // The second creator takes the media range and the timeline range as four separate numbers
    // instead of a time record, here an open media range and 0 to 500000 on the timeline.
    EXPECT_EQ(apiAddSlideGroupElement2(p.ctx, g1, video, 0, 0, 0, 500000, &ep), 1);
    EXPECT_EQ(elem_gray.media, mask);
    FilterNode *n = apiGetGroupPreAddElementHandle(p.ctx, g1)->layer_context->head;
    ASSERT_NE(n->param.gray_png, nullptr);
    EXPECT_EQ(n->param.gray_png->media, mask) << "the layer's copy points at the media";

    EXPECT_EQ(Kind(apiClearMedia(p.ctx, mask)), SLIDE_ERR_BAD_ARGUMENT) << "three layers use it";
    // This takes away two of the three users at once, the layer of g1 and the layer of the element
    // inside it. The last argument 0 leaves the media in the project, so the mask is still there
    // to be refused and then cleared by hand.
    EXPECT_EQ(apiClearSlideGroup(p.ctx, g1, 0), 1);
    EXPECT_EQ(Kind(apiClearMedia(p.ctx, mask)), SLIDE_ERR_BAD_ARGUMENT) << "g2's layer still does";
    EXPECT_EQ(apiClearSlideGroup(p.ctx, g2, 0), 1);
    EXPECT_EQ(apiClearMedia(p.ctx, mask), 1);

    // A mask that cannot be added fails the creation with its code; nothing is added.
    FilterGrayPng missing = {};
    std::strcpy(missing.path, "/nonexistent/mask.png");
    param.gray_png = &missing;
    // The count is taken before the failing call, because a group that was counted or linked
    // before its mask was resolved would show up in one of the two checks that follow.
    const int count = p.ctx->group_count;
    SlideSetLastError(0);
    EXPECT_EQ(apiCreateSlideGroup(p.ctx, 0, 1000, &param), nullptr);
    EXPECT_EQ(LastKind(), SLIDE_ERR_MEDIA_OPEN);
    EXPECT_EQ(p.ctx->group_count, count);
    p.ExpectList({});
}

TEST(Groups, ChildGroupsWithoutCycles) {
    Project p;
    SlideGroup *g1 = p.Group(0, 5000000);
    SlideGroup *g2 = p.Group(100, 3000000);
    SlideGroup *g3 = p.Group(0, 1000000);
    SlideGroup *g4 = p.Group(0, 1000000);
    ASSERT_TRUE(g1 && g2 && g3 && g4);
    SlideMedia *m = p.Media();
    ASSERT_NE(p.Element(g1, m), nullptr);

    EXPECT_EQ(apiSlideGroupAddGroup(p.ctx, g1, g2), 1);
    p.ExpectList({g1, g3, g4});
    EXPECT_EQ(g2->parent, g1);
    // Elements and child groups draw their levels from one counter of the parent: the element took
    // 1, the child takes 2, and element_counts ends at 2.
    EXPECT_EQ(g2->level, 2) << "after the element";
    EXPECT_EQ(g1->element_counts, 2);
    // The period is the end of the child, 3000000. It is neither the child's length, 3000000 - 100
    // = 2999900, nor the 5000000 at which g1 itself ends.
    EXPECT_EQ(g1->repeat_period, 3000000);
    EXPECT_EQ(g2->start.load(), 100) << "not converted";
    EXPECT_EQ(apiSlideGroupAddGroup(p.ctx, g2, g4), 1);
    p.ExpectList({g1, g3});
    EXPECT_EQ(g2->children.load(), g4);

    SlideGroup stray{};
    // At this point g4 is a child of g2, and g2 a child of g1, while g3 stands alone. Putting g1
    // under g4 would therefore close a ring of three groups.
    const struct {
        const char *name;
        SlideGroup *parent, *child;
    } refused[] = {
        {"itself", g3, g3},
        {"an ancestor under its descendant", g4, g1},
        {"a group that is already a child", g3, g2},
        {"a parent outside the project", &stray, g3},
        {"a child outside the project", g3, &stray},
        {"null", g3, nullptr},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        // Reset for each case, or the code stored by the case before would satisfy the check of
        // this one.
        SlideSetLastError(0);
        EXPECT_EQ(Kind(apiSlideGroupAddGroup(p.ctx, r.parent, r.child)), SLIDE_ERR_BAD_ARGUMENT);
        EXPECT_EQ(LastKind(), SLIDE_ERR_BAD_ARGUMENT);
    }
    // The refusals must come before anything is relinked: g3 is still on the top level, and g2 is
    // still the one child of g1 with no sibling behind it.
    p.ExpectList({g1, g3});
    EXPECT_EQ(g1->children.load(), g2);
    EXPECT_EQ(g2->next.load(), nullptr);

    // Flags reach every descendant; show status only top-level groups.
    EXPECT_EQ(apiSetSlideGroupFlags(p.ctx, g1, 7), 1);
    EXPECT_EQ(g2->flags.load(), 7);
    EXPECT_EQ(g4->flags.load(), 7);
    EXPECT_EQ(apiSetSlideGroupShowStatus(p.ctx, g2, 1), 1);
    EXPECT_EQ(g2->show_status.load(), 0);
    EXPECT_EQ(apiSetSlideGroupShowStatus(p.ctx, g1, 1), 1);
    EXPECT_EQ(g1->show_status.load(), 1);
    EXPECT_EQ(Kind(apiSlideGroupRepeatPlay2(p.ctx, g2, 1)), SLIDE_ERR_BAD_ARGUMENT) << "a child group";
    EXPECT_EQ(apiSlideGroupRepeatPlay(p.ctx, g1), 1);
    EXPECT_EQ(g1->repeat.load(), 1);
}

// The frame walk draws a group's image source and its child groups inside it: a link
// that lets a group reach itself that way would recurse until the stack runs out.
TEST(Groups, NoGroupIsDrawnInsideItself) {
    Project p;
    SlideGroup *a = p.Group(0, 1000000), *b = p.Group(0, 1000000), *c = p.Group(0, 1000000);
    SlideGroup *parent = p.Group(0, 1000000), *child = p.Group(0, 1000000), *grandchild = p.Group(0, 1000000);
    SlideGroup *other = p.Group(0, 1000000);
    ASSERT_TRUE(a && b && c && parent && child && grandchild && other);
    ASSERT_EQ(apiSlideGroupAddGroup(p.ctx, parent, child), 1);
    ASSERT_EQ(apiSlideGroupAddGroup(p.ctx, child, grandchild), 1);
    // Allowed: a chain of sources, a parent that shows its own child.
    ASSERT_EQ(apiSetGroupSource(p.ctx, a, b, 1), 1);
    ASSERT_EQ(apiSetGroupSource(p.ctx, b, c, 1), 1);
    ASSERT_EQ(apiSetGroupSource(p.ctx, parent, child, 2), 1);
    // From here other shows a, a shows b and b shows c, beside the nested chain of parent, child
    // and grandchild. The cases below each try to close one of these two chains.
    ASSERT_EQ(apiSetGroupSource(p.ctx, other, a, 1), 1);

    const struct {
        const char *name;
        SlideGroup *group, *source;
    } cycles[] = {
        {"itself", c, c},
        {"each other's", b, a},
        {"the end of a chain shows its start", c, a},
        {"a child shows its parent", child, parent},
        {"a grandchild shows its grandparent", grandchild, parent},
    };
    for (const auto &r : cycles) {
        SCOPED_TRACE(r.name);
        // Not the same for all cases: b already shows c and must keep it, while the other groups
        // have no source yet and must stay without one.
        SlideGroup *before = r.group->image_source;
        SlideSetLastError(0);
        EXPECT_EQ(Kind(apiSetGroupSource(p.ctx, r.group, r.source, 1)), SLIDE_ERR_BAD_ARGUMENT);
        EXPECT_EQ(LastKind(), SLIDE_ERR_BAD_ARGUMENT);
        EXPECT_EQ(r.group->image_source, before) << "a refused source changes nothing";
    }
    // The same cycle made the other way round: a group becomes the child of one it shows.
    EXPECT_EQ(Kind(apiSlideGroupAddGroup(p.ctx, c, other)), SLIDE_ERR_BAD_ARGUMENT);
    // As a child of c, other would be drawn inside it, and other shows a, then b, then c again.
    // The check has to follow sources and child groups together, and before the parent link is
    // set.
    EXPECT_EQ(other->parent, nullptr);
}

TEST(Groups, ClearFreesTheGroupAndForgetsIt) {
    Project p;
    SlideGroup *g1 = p.Group(0, 2000000);
    SlideGroup *g2 = p.Group(2000000, 4000000);
    SlideGroup *child = p.Group(0, 1000000);
    ASSERT_TRUE(g1 && g2 && child);
    ASSERT_EQ(apiSlideGroupAddGroup(p.ctx, g1, child), 1);
    // Three kinds of use: one media shown just by g1, one shown by g1 and g2, and one shown just
    // by the child of g1. Clearing g1 has to treat each of them differently.
    SlideMedia *own = p.Media("Main_Video");
    SlideMedia *shared = p.Media("Main_Picture");
    SlideMedia *child_media = p.Media("Group_Video");
    ASSERT_NE(p.Element(g1, own), nullptr);
    ASSERT_NE(p.Element(g1, shared), nullptr);
    ASSERT_NE(p.Element(g2, shared), nullptr);
    ASSERT_NE(p.Element(child, child_media), nullptr);
    EXPECT_EQ(apiSetGroupSource(p.ctx, g2, child, 1), 1);
    // The source keeps a link back to the group that shows it. When the child is freed together
    // with g1, the image_source of g2 must not be left pointing at it.
    EXPECT_EQ(child->referencing_group, g2);
    // Each other's source would be walked for ever: refused, nothing changed.
    EXPECT_EQ(Kind(apiSetGroupSource(p.ctx, child, g2, 2)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(child->image_source, nullptr);
    // A blend leaf made by hand and the last-added pointer are two more places that refer to the
    // child, so the test can see that the removal clears them as well.
    BlendNode *leaf = BlendNodeNew();
    leaf->own_group = child;
    p.ctx->blend_root_pending = leaf;
    p.ctx->pre_added_group = child;

    p.ctx->play_status.store(SLIDE_STATUS_PLAYING);
    SlideSetLastError(0);
    EXPECT_EQ(Kind(apiClearSlideGroup(p.ctx, g1, 1)), SLIDE_ERR_BAD_ARGUMENT);
    // Unlike the refused links and creations above, a refusal because of a playing preview is told
    // by the answer alone and leaves the stored word at 0. A paused preview does not prevent the
    // removal.
    EXPECT_EQ(apiSlideGetLastError(), 0);
    p.ExpectList({g1, g2});
    p.ctx->play_status.store(SLIDE_STATUS_PAUSED);

    // Set to 0 first, because building the project may already have raised it; the 1 below then
    // comes from this removal.
    p.ctx->structure_changed.store(0);
    EXPECT_EQ(apiClearSlideGroup(p.ctx, g1, 1), 1);
    p.ExpectList({g2});
    EXPECT_EQ(p.ctx->structure_changed.load(), 1);
    EXPECT_EQ(g2->image_source, nullptr) << "its source was the freed child";
    EXPECT_EQ(leaf->own_group, nullptr) << "the blend leaf forgets the freed group";
    EXPECT_EQ(apiGetPreAddedSlideGroup(p.ctx), nullptr);
    EXPECT_EQ(apiGetTimleLineTime(p.ctx), 4000000);
    // The media only the removed groups showed went with them; the shared one stays.
    EXPECT_EQ(SlideFindMedia(p.ctx, own), nullptr);
    EXPECT_EQ(SlideFindMedia(p.ctx, child_media), nullptr);
    ASSERT_EQ(SlideFindMedia(p.ctx, shared), shared);
    // The shared media had two users, one element in each top-level group. The element in g1 is
    // gone, so the count is 2 - 1 = 1.
    EXPECT_EQ(shared->use_count.load(), 1);

    SlideGroup stray{};
    EXPECT_EQ(apiClearSlideGroup(p.ctx, &stray, 1), 1) << "not on the list: nothing happens";
    EXPECT_EQ(apiClearSlideGroup(p.ctx, nullptr, 1), 1);
    EXPECT_EQ(apiClearSlideGroup(p.ctx, g2, 1), 1);
    p.ExpectList({});
    EXPECT_EQ(p.ctx->media_list.load(), nullptr);
    // The test made this leaf itself. It is unhooked before it is destroyed, otherwise the context
    // would still hold a pointer to a destroyed node when the project closes.
    p.ctx->blend_root_pending = nullptr;
    BlendTreeDestroyBlendNode(leaf, 1, 0);
}

// One call has to build the whole chain of media, group, element and layer; the test finds the
// result through the tail group, where a new group is put.
TEST(Groups, MixVideoFeedsTheBlendTrees) {
    Project p;
    const float rect[4] = {10, 20, 110, 220};
    EXPECT_EQ(apiAddMixVideo(p.ctx, "Main_Video", 3, 1000000, 0, rect), 1);
    SlideGroup *g = apiGetTrailorSlideGroup(p.ctx);
    ASSERT_NE(g, nullptr);
    SlideGroupElement *e = g->elements.load();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->media->mix.load(), 1);
    EXPECT_EQ(e->media_end, 0) << "an open media range";
    const FilterMoveParam &lp = e->layer_context->head->param;
    EXPECT_EQ(lp.move_type, FILTER_MOVE_KEY_POINTS);
    EXPECT_EQ(lp.alpha, 1);
    EXPECT_EQ(std::memcmp(lp.rt_show_end, rect, sizeof rect), 0);
    // The reserved field carries the bytes of a pointer to the blend type, not the number itself.
    // memcpy takes the pointer out without reading the field as another type; what it points at is
    // the 3 passed above.
    int32_t *blend_type = nullptr;
    std::memcpy(&blend_type, lp.reserved6, sizeof blend_type);
    ASSERT_NE(blend_type, nullptr);
    EXPECT_EQ(*blend_type, 3);

    EXPECT_EQ(apiAddMixVideo(p.ctx, "Main_Video", 1, 0, 4000000, nullptr), 1);
    EXPECT_EQ(apiGetTrailorSlideGroup(p.ctx)->elements.load()->media_end, 4000000);
    EXPECT_EQ(Kind(apiAddMixVideo(p.ctx, "", 1, 0, 0, rect)), SLIDE_ERR_BAD_ARGUMENT);
    SlideSetLastError(0);
    EXPECT_EQ(Kind(apiAddMixVideo(p.ctx, "/nonexistent.mp4", 1, 0, 0, rect)), SLIDE_ERR_MEDIA_OPEN);
}

// ------------------------------------------------------------------ element crops

int OnPreview(SlideFrame *, void *) { return 0; }

struct CropCase {
    const char *name;
    int type;
    // A crop arrives in pixels of the source size and is scaled to the loaded picture: 400 of 4000
    // becomes 400 * 1000 / 4000 = 100. The first creator scales by the display size, so 750 wide
    // gives 75; the second does not, and gives 100 for the same fields. A source size of 0 leaves
    // the crop as it is instead of dividing by it.
    int width, height, src_width, src_height, display_width, display_height, rotated_width, rotated_height;
    // The two angles add up: 180 and 90 are a turn of 270. Flip bit 0 mirrors left to right, so
    // 100 to 300 in a width of 1920 becomes 1620 to 1820; bit 1 mirrors top to bottom. At 90
    // degrees without callbacks, bit 0 alone mirrors both axes and both bits together change
    // nothing.
    int angle_self, angle_user, flip;
    // With the callback set, the crop is turned along with the picture. At 90 degrees the old y
    // range 200 to 400 becomes x, and the old x range 100 to 300 becomes y as 1920 - 300 = 1620 to
    // 1920 - 100 = 1820.
    bool host_turns;  // a preview video callback is set
    bool second_creator;
    // Two corners, not a corner and a size: left, top, right, bottom. Mirroring or turning
    // therefore also swaps which edge comes first, so that left stays below right.
    float in[4];
    float out[4];
};

TEST(Elements, CropConversion) {
    const CropCase cases[] = {
        {"picture loaded smaller: zoomed", SLIDE_MEDIA_PICTURE, 1000, 750, 4000, 3000, 1000, 750, 1000, 750, 0, 0,
         0, false, false, {400, 300, 2000, 1500}, {100, 75, 500, 375}},
        {"the whole picture stays whole", SLIDE_MEDIA_PICTURE, 1000, 750, 4000, 3000, 1000, 750, 1000, 750, 0, 0, 0,
         false, false, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"zoom by display size", SLIDE_MEDIA_PICTURE, 1000, 750, 4000, 3000, 750, 1000, 1000, 750, 0, 0, 0, false,
         false, {400, 300, 2000, 1500}, {75, 100, 375, 500}},
        {"zoom by output size (second creator)", SLIDE_MEDIA_PICTURE, 1000, 750, 4000, 3000, 750, 1000, 1000, 750,
         0, 0, 0, false, true, {400, 300, 2000, 1500}, {100, 75, 500, 375}},
        {"no source size: no zoom", SLIDE_MEDIA_PICTURE, 100, 80, 0, 0, 100, 80, 100, 80, 0, 0, 0, false, false,
         {10, 20, 30, 40}, {10, 20, 30, 40}},
        {"host turns 90", SLIDE_MEDIA_STREAM, 1080, 1920, 1080, 1920, 1920, 1080, 1920, 1080, 90, 0, 0, true, false,
         {100, 200, 300, 400}, {200, 1620, 400, 1820}},
        {"host turns 180", SLIDE_MEDIA_STREAM, 1920, 1080, 1920, 1080, 1920, 1080, 1920, 1080, 0, 180, 0, true,
         false, {100, 200, 300, 400}, {1620, 680, 1820, 880}},
        {"host turns 270", SLIDE_MEDIA_STREAM, 1920, 1080, 1920, 1080, 1920, 1080, 1920, 1080, 180, 90, 0, true,
         false, {100, 200, 300, 400}, {680, 100, 880, 300}},
        {"no host turn without callbacks", SLIDE_MEDIA_STREAM, 1920, 1080, 1920, 1080, 1920, 1080, 1920, 1080, 90,
         0, 0, false, false, {100, 200, 300, 400}, {100, 200, 300, 400}},
        {"mirror, bit 0", SLIDE_MEDIA_STREAM, 1920, 1080, 1920, 1080, 1920, 1080, 1920, 1080, 0, 0, 1, true, false,
         {100, 200, 300, 400}, {1620, 200, 1820, 400}},
        {"mirror, bit 1", SLIDE_MEDIA_STREAM, 1920, 1080, 1920, 1080, 1920, 1080, 1920, 1080, 0, 0, 2, true, false,
         {100, 200, 300, 400}, {100, 680, 300, 880}},
        {"turned form, bit 0", SLIDE_MEDIA_STREAM, 1920, 1080, 1920, 1080, 1920, 1080, 1920, 1080, 90, 0, 1, false,
         false, {100, 200, 300, 400}, {1620, 680, 1820, 880}},
        {"turned form, both bits", SLIDE_MEDIA_STREAM, 1920, 1080, 1920, 1080, 1920, 1080, 1920, 1080, 90, 0, 3,
         false, false, {100, 200, 300, 400}, {100, 200, 300, 400}},
        {"no flip unturned without callbacks", SLIDE_MEDIA_STREAM, 1920, 1080, 1920, 1080, 1920, 1080, 1920, 1080,
         0, 0, 1, false, false, {100, 200, 300, 400}, {100, 200, 300, 400}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh project for each case, so that a callback set for one case does not turn the
        // crop of the next.
        Project p;
        if (c.host_turns) apiSetPreviewCallback(p.ctx, OnPreview, nullptr, nullptr);
        SlideMedia *m = p.Media();
        // Written by hand in place of files of all these sizes and angles. It has to happen before
        // the element is added, since that is when the crop is converted.
        m->type = c.type;
        m->width = c.width;
        m->height = c.height;
        m->src_width = c.src_width;
        m->src_height = c.src_height;
        m->display_width = c.display_width;
        m->display_height = c.display_height;
        m->rotated_width = c.rotated_width;
        m->rotated_height = c.rotated_height;
        m->angleSelf = c.angle_self;
        m->angleUser = c.angle_user;
        m->flip = c.flip;
        // Shown through a visual alias: the conversion uses the source's fields.
        SlideMedia *shown = apiAddVisualMedia(p.ctx, m);
        SlideGroup *g = p.Group(0, 1000000);
        FilterMoveParam param = {};
        std::memcpy(param.rt_clip_start, c.in, sizeof c.in);
        std::memcpy(param.rt_clip_end, c.in, sizeof c.in);
        int r = c.second_creator ? apiAddSlideGroupElement2(p.ctx, g, shown, 0, 0, 0, 1000000, &param)
                                 : apiAddSlideGroupElement(p.ctx, g, shown, nullptr, &param);
        // The refused call must leave the crop alone, because the same record goes into the call
        // that follows. Converted twice, the 400 of the first case would become 100 and then 25.
        if (!c.second_creator) {
            EXPECT_EQ(Kind(r), SLIDE_ERR_BAD_ARGUMENT) << "a time record is needed";
            SlideElementTime t = {};
            t.timeline_end = 1000000;
            r = apiAddSlideGroupElement(p.ctx, g, shown, &t, &param);
        }
        ASSERT_EQ(r, 1);
        // The converted crop is also written back into the caller's record. A host that uses one
        // record for several elements has to set the crop again before each add.
        for (int i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(param.rt_clip_start[i], c.out[i]) << "start " << i;
            EXPECT_FLOAT_EQ(param.rt_clip_end[i], c.out[i]) << "end " << i;
        }
        const FilterNode *n = apiGetGroupPreAddElementHandle(p.ctx, g)->layer_context->head;
        EXPECT_EQ(std::memcmp(n->param.rt_clip_start, c.out, sizeof c.out), 0) << "the layer has the converted crop";
        EXPECT_EQ(n->media, shown) << "the layer shows the media passed in";
    }
}

// ------------------------------------------------------------------ the one-media flag

TEST(Elements, OneMediaBackToBack) {
    Project p;
    SlideMedia *m = p.Media();
    SlideMedia *other = p.Media("Main_Picture");
    SlideMedia *alias = apiAddVisualMedia(p.ctx, m);

    SlideGroup *same = p.Group(0, 1000000);
    p.Element(same, m, 0, 500000);
    p.Element(same, m, 500000, 1000000);
    EXPECT_EQ(same->nSameMedia, 1);

    SlideGroup *with_alias = p.Group(0, 1000000);
    p.Element(with_alias, m);
    // A single element already counts as one media back to back. Checking it before the alias is
    // added shows that the flag is withdrawn by the second element and was not simply never set.
    EXPECT_EQ(with_alias->nSameMedia, 1);
    p.Element(with_alias, alias);
    EXPECT_EQ(with_alias->nSameMedia, 0) << "the second element shows an alias";

    SlideGroup *mixed = p.Group(0, 1000000);
    p.Element(mixed, m);
    p.Element(mixed, other);
    EXPECT_EQ(mixed->nSameMedia, 0);

    SlideGroup *ranged = p.Group(0, 1000000);
    SlideElementTime t = {};
    t.media_start = 1000;
    t.timeline_end = 1000000;
    FilterMoveParam param = {};
    EXPECT_EQ(apiAddSlideGroupElement(p.ctx, ranged, m, &t, &param), 1);
    EXPECT_EQ(ranged->nSameMedia, 0) << "a media range is a cut list";
    // Two elements in the first group and one in each of the other three show this media: 2 + 1 +
    // 1 + 1 = 5. The element that shows the alias does not count towards it.
    EXPECT_EQ(m->use_count.load(), 5);
}

// ------------------------------------------------------------------ levels and deletion

std::vector<int> Levels(SlideGroup *g) {
    // Lists the levels in the order of the element list, which is not sorted by level. Child
    // groups do not appear, so the numbers may have gaps where one sits in between.
    std::vector<int> v;
    for (SlideGroupElement *e = g->elements.load(); e; e = e->next.load()) v.push_back(e->level);
    return v;
}

TEST(Elements, DeletionRenumbersAndKeepsChildGroupsDrawn) {
    Project p;
    SlideMedia *m = p.Media();
    SlideGroup *g = p.Group(0, 1000000);
    SlideGroupElement *e1 = p.Element(g, m), *e2 = p.Element(g, m), *e3 = p.Element(g, m);
    ASSERT_TRUE(e1 && e2 && e3);
    EXPECT_EQ(Levels(g), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(apiDeleteGroupElement(p.ctx, g, e2, 0), 1);
    // The third element moves down from 3 to 2 and closes the gap the deleted one left.
    EXPECT_EQ(Levels(g), (std::vector<int>{1, 2}));
    // Not the number of elements left but the highest level given out so far, and it does not fall
    // on deletion. The child group added next therefore gets 3 + 1 = 4.
    EXPECT_EQ(g->element_counts, 3);
    EXPECT_EQ(m->use_count.load(), 2);

    // A child group above the elements stays within the levels the walk visits.
    SlideGroup *child = p.Group(0, 500000);
    ASSERT_EQ(apiSlideGroupAddGroup(p.ctx, g, child), 1);
    EXPECT_EQ(child->level, 4);
    EXPECT_EQ(apiDeleteGroupElement(p.ctx, g, e1, 0), 1);
    EXPECT_EQ(Levels(g), (std::vector<int>{1}));
    // The child was put at level 4. A count lowered to the two items that are left could end a
    // walk by level before it reached the child, which would then not be drawn.
    EXPECT_EQ(g->element_counts, 4);

    SlideGroupElement stray{};
    SlideSetLastError(0);
    EXPECT_EQ(Kind(apiDeleteGroupElement(p.ctx, g, &stray, 0)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(LastKind(), SLIDE_ERR_BAD_ARGUMENT);
    p.ctx->play_status.store(SLIDE_STATUS_PLAYING);
    EXPECT_EQ(Kind(apiDeleteGroupElement(p.ctx, g, e3, 0)), SLIDE_ERR_BAD_ARGUMENT) << "not while playing";
    // Just the status word was changed and no preview runs, so it is put back before the close in
    // the destructor meets a project that claims to play.
    p.ctx->play_status.store(SLIDE_STATUS_IDLE);
}

TEST(Elements, ClearMediaOnlyWhenNothingElseShowsIt) {
    Project p;
    SlideMedia *m = p.Media();
    SlideGroup *g1 = p.Group(0, 1000000), *g2 = p.Group(1000000, 2000000);
    SlideGroupElement *a = p.Element(g1, m), *b = p.Element(g2, m);
    ASSERT_TRUE(a && b);
    // The last argument 1 asks for the media to go too, but that gives way to the use count: it
    // falls from 2 to 1 here, and the media leaves with the second deletion.
    EXPECT_EQ(apiDeleteGroupElement(p.ctx, g1, a, 1), 1);
    ASSERT_EQ(SlideFindMedia(p.ctx, m), m) << "the other group still shows it";
    EXPECT_EQ(m->use_count.load(), 1);
    EXPECT_EQ(b->media, m);
    EXPECT_EQ(apiDeleteGroupElement(p.ctx, g2, b, 1), 1);
    EXPECT_EQ(SlideFindMedia(p.ctx, m), nullptr) << "the last user cleared it";
}

// Moving an item shifts those in between by one. From 4 to 2, the fourth item takes 2 and the
// second and third become 3 and 4, hence {1, 3, 4, 2}; from 2 to 4, the others move down instead.
// The expected levels are listed by the item's first position, not by the new order.
TEST(Elements, LevelPermutation) {
    struct Case {
        const char *name;
        bool child_between;  // the item at level 2 is a child group
        int move_from, move_to;
        std::vector<int> after;  // levels of the items first at 1..4
    } cases[] = {
        {"4 to 2", false, 4, 2, {1, 3, 4, 2}},
        {"2 to 4", false, 2, 4, {1, 4, 2, 3}},
        {"4 to 2 over a child group", true, 4, 2, {1, 3, 4, 2}},
        {"2 to 4, moving the child group", true, 2, 4, {1, 4, 2, 3}},
        {"the same level", false, 3, 3, {1, 2, 3, 4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Project p;
        SlideMedia *m = p.Media();
        SlideGroup *g = p.Group(0, 1000000);
        // The level call takes an element or a child group through the same untyped pointer. The
        // addresses of the level fields are kept beside the items, so the results can be read
        // without knowing which kind each item is.
        std::vector<void *> items;
        std::vector<int *> levels;
        for (int l = 1; l <= 4; ++l) {
            if (l == 2 && c.child_between) {
                SlideGroup *child = p.Group(0, 1000);
                ASSERT_EQ(apiSlideGroupAddGroup(p.ctx, g, child), 1);
                items.push_back(child);
                levels.push_back(&child->level);
            } else {
                SlideGroupElement *e = p.Element(g, m);
                items.push_back(e);
                levels.push_back(&e->level);
            }
            ASSERT_EQ(*levels.back(), l);
        }
        EXPECT_EQ(apiUpdateElementLevel(p.ctx, g, items[c.move_from - 1], c.move_to), 1);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(*levels[i], c.after[i]) << "item " << i + 1;
        for (SlideGroupElement *e = g->elements.load(); e; e = e->next.load()) EXPECT_EQ(e->pending_level, 0);
    }

    Project p;
    SlideMedia *m = p.Media();
    SlideGroup *g = p.Group(0, 1000000), *other = p.Group(0, 1000000);
    SlideGroupElement *e = p.Element(g, m);
    SlideGroupElement *foreign = p.Element(other, m);
    // With this second element the levels of g are 1 and 2, so the 0 and 3 tried below lie just
    // outside the range on either side.
    p.Element(g, m);
    EXPECT_EQ(Kind(apiUpdateElementLevel(p.ctx, g, foreign, 1)), SLIDE_ERR_BAD_ARGUMENT) << "not an item of g";
    EXPECT_EQ(Kind(apiUpdateElementLevel(p.ctx, g, other, 1)), SLIDE_ERR_BAD_ARGUMENT) << "not a child of g";
    EXPECT_EQ(Kind(apiUpdateElementLevel(p.ctx, g, e, 0)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiUpdateElementLevel(p.ctx, g, e, 3)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(e->level, 1);
    EXPECT_EQ(foreign->level, 1);
    p.ctx->play_status.store(SLIDE_STATUS_PLAYING);
    EXPECT_EQ(Kind(apiUpdateElementLevel(p.ctx, g, e, 2)), SLIDE_ERR_BAD_ARGUMENT);
    p.ctx->play_status.store(SLIDE_STATUS_IDLE);
}

// ------------------------------------------------------------------ element edits

TEST(Elements, FindUpdateAndShow) {
    Project p;
    SlideMedia *m = p.Media(), *n = p.Media("Main_Picture");
    SlideGroup *g = p.Group(1000000, 3000000);
    SlideGroupElement *e = p.Element(g, m, 0, 1000000);
    SlideGroup *child = p.Group(0, 10);
    ASSERT_EQ(apiSlideGroupAddGroup(p.ctx, g, child), 1);
    EXPECT_EQ(apiGetElementHandle(p.ctx, g, 1), e);
    SlideSetLastError(0);
    EXPECT_EQ(apiGetElementHandle(p.ctx, g, 2), nullptr) << "child groups are not elements";
    EXPECT_EQ(LastKind(), SLIDE_ERR_BAD_ARGUMENT);

    // New media and times: the layer follows, and so does the use count.
    SlideElementTime t = {};
    t.timeline_start = 200000;
    t.timeline_end = 900000;
    // An edit that is not made answers a failure, never 1.
    EXPECT_EQ(Kind(apiUpdateElementMedia(p.ctx, g, e, nullptr, &t)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(e->media, m) << "null media: nothing changes";
    SlideMedia stray{};
    EXPECT_EQ(Kind(apiUpdateElementMedia(p.ctx, g, e, &stray, &t)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(e->media, m) << "a media of another project is not taken";
    EXPECT_EQ(e->timeline_start, 0) << "nor are its times";
    EXPECT_EQ(apiUpdateElementMedia(p.ctx, g, e, n, &t), 1);
    EXPECT_EQ(e->media, n);
    EXPECT_EQ(e->timeline_start, 200000);
    EXPECT_EQ(e->layer_context->head->media, n);
    // The times are taken as given, relative to the group; its start of 1000000 is not added to
    // the layer's.
    EXPECT_EQ(e->layer_context->head->start, 200000);
    EXPECT_EQ(e->layer_context->head->end, 900000);
    EXPECT_EQ(m->use_count.load(), 0);
    EXPECT_EQ(n->use_count.load(), 1);
    EXPECT_EQ(apiClearMedia(p.ctx, m), 1) << "no longer shown";
    EXPECT_EQ(Kind(apiClearMedia(p.ctx, n)), SLIDE_ERR_BAD_ARGUMENT);

    // A new layer in place of the old one.
    FilterMoveParam param = {};
    param.transparency = 40;
    FilterContext *old = e->layer_context;
    EXPECT_EQ(apiUpdateElementMoveParam(p.ctx, g, e, &param), 1);
    // The new layer is recognised by its content and not by its address: once the old one is
    // freed, the allocator may hand out the same address again.
    EXPECT_NE(e->layer_context, nullptr);
    EXPECT_EQ(e->layer_context->head->param.transparency, 40);
    // The parameters carry no start for the layer. It comes from the element, so the times set by
    // the earlier media change survive the new layer.
    EXPECT_EQ(e->layer_context->head->start, 200000);
    (void)old;
    SlideSetLastError(0);
    EXPECT_EQ(Kind(apiUpdateElementMoveParam(p.ctx, child, e, &param)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(LastKind(), SLIDE_ERR_BAD_ARGUMENT);

    EXPECT_EQ(Kind(apiSetSlideEelementShowStatus(p.ctx, g, e, 1)), SLIDE_ERR_BAD_ARGUMENT) << "no preview callback";
    apiSetPreviewCallback(p.ctx, OnPreview, nullptr, nullptr);
    EXPECT_EQ(apiSetSlideEelementShowStatus(p.ctx, g, e, 1), 1);
    EXPECT_EQ(e->show_status.load(), 1);
    EXPECT_EQ(apiEnableVideoCatchAudio(p.ctx, 1), 1);
    EXPECT_EQ(p.ctx->catch_audio.load(), 1);
}

TEST(Elements, PausedAddDecodesToTheFrameOnScreen) {
    Project p;
    SlideMedia *m = p.Media();
    m->cut_start = 300000;
    SlideGroup *g = p.Group(1000000, 3000000);
    // The frame on screen is at 1500000, which is 500000 into a group that starts at 1000000. The
    // three elements added below differ in whether their window holds that 500000 and in the
    // status at the time.
    p.ctx->dispatching_time.store(1500000);
    p.ctx->play_status.store(SLIDE_STATUS_PLAYING);
    // The window 0 to 1000000 does hold the frame, so the playing status alone is what keeps the
    // seek from being requested.
    p.Element(g, m, 0, 1000000);
    EXPECT_EQ(m->nDecodeToStartFrame, 0) << "not while playing";
    p.ctx->play_status.store(SLIDE_STATUS_PAUSED);
    p.Element(g, m, 2000000, 3000000);
    EXPECT_EQ(m->nDecodeToStartFrame, 0) << "outside the element's window";
    p.Element(g, m, 200000, 1000000);
    EXPECT_EQ(m->nDecodeToStartFrame, 1);
    // The frame is 500000 into the group and 300000 into the element; the media's cut adds another
    // 300000, so decoding has to reach 600000.
    EXPECT_EQ(m->pending_seek_time, 1500000 - 1000000 - 200000 + 300000);
    p.ctx->play_status.store(SLIDE_STATUS_IDLE);
}

// A project with every kind of content closes clean (LeakSanitizer watches).
TEST(Groups, AProjectWithContentClosesClean) {
    // Declared first and so destroyed last: the close in its destructor is the real subject of
    // this test, and it runs after the last expectation.
    Project p;
    apiSetLoadImageCallback(p.ctx, OnLoadImageSize, nullptr);
    FilterGrayPng gray = {};
    std::strcpy(gray.path, kwtest::Fixture("still.png").c_str());
    FilterApngParam apng = {};
    std::strcpy(apng.path, kwtest::Fixture("anim.png").c_str());
    SlideShowPoint points[2] = {};
    FilterMoveParam param = {};
    param.gray_png = &gray;
    param.apng = &apng;
    param.points = points;
    param.point_count = 2;
    // Two groups and three elements are made from this one record, whose mask, overlay and points
    // live on the stack. Each layer needs copies of its own, since freeing the caller's memory, or
    // one copy twice, would fail at the close.
    SlideGroup *g1 = apiCreateSlideGroup(p.ctx, 0, 2000000, &param);
    SlideGroup *g2 = apiCreateSlideGroup(p.ctx, 0, 1000000, &param);
    ASSERT_TRUE(g1 && g2);
    ASSERT_EQ(apiSlideGroupAddGroup(p.ctx, g1, g2), 1);
    SlideMedia *m = p.Media();
    SlideElementTime t = {};
    t.timeline_end = 1000000;
    EXPECT_EQ(apiAddSlideGroupElement(p.ctx, g1, m, &t, &param), 1);
    EXPECT_EQ(apiAddSlideGroupElement(p.ctx, g2, apiAddVisualMedia(p.ctx, m), &t, &param), 1);
    EXPECT_EQ(apiAddSlideGroupElement(p.ctx, g2, p.ctx->blank_media, &t, &param), 1);
    uint8_t px[16] = {};
    EXPECT_EQ(apiSetMediaClipList(p.ctx, m, 0, nullptr), 1);
    EXPECT_NE(apiAddMediaSource2(p.ctx, 2, 2, SLIDE_PIX_BGRA, 16, px), nullptr);
}

TEST(Elements, AFailedNewLayerKeepsTheOldOne) {
    Project p;
    SlideGroup *g = p.Group(0, 1000000);
    SlideGroupElement *e = p.Element(g, p.Media());
    ASSERT_NE(e, nullptr);
    FilterContext *old = e->layer_context;
    // An overlay path that does not fit the layer's field: the layer cannot be made.
    FilterApngParam apng = {};
    // Fills all but the last byte, which is still 0 from the initialiser, so the path is the
    // longest string the host's field can hold.
    std::memset(apng.path, 'a', sizeof apng.path - 1);
    FilterMoveParam param = {};
    param.apng = &apng;
    SlideSetLastError(0);
    EXPECT_EQ(Kind(apiUpdateElementMoveParam(p.ctx, g, e, &param)), SLIDE_ERR_FAILED);
    // Here the address does matter: the element must still have the very layer it had, so the new
    // one has to be complete before the old one is given up.
    EXPECT_EQ(e->layer_context, old);
    ASSERT_NE(e->layer_context->head, nullptr);
}

TEST(Groups, RemovalsJoinTheDecodeAheadThreadUnderTheGroupLock) {
    for (bool whole_group : {true, false}) {
        SCOPED_TRACE(whole_group ? "apiClearSlideGroup" : "apiDeleteGroupElement");
        Project p;
        SlideGroup *g = p.Group(0, 1000000);
        SlideGroupElement *e = p.Element(g, p.Media());
        slidetest::DecodeAhead d{p.ctx, &p.ctx->mutex_group_list};
        // Puts a thread of the test where the context keeps its decode-ahead thread, so the
        // removal finds a pass to join. The body sleeps for 20 ms before it tries the lock, which
        // gives the removal time to take the lock and wait in the join.
        ASSERT_EQ(pthread_create(&p.ctx->decode_group_pid, nullptr, slidetest::FakeDecodeAhead, &d), 0);
        EXPECT_EQ(whole_group ? apiClearSlideGroup(p.ctx, g, 1) : apiDeleteGroupElement(p.ctx, g, e, 1), 1);
        // A zeroed id means the thread was joined and will not be joined again by the close. The
        // record it writes to is a local of this loop, so the thread has to be over before the
        // iteration ends.
        EXPECT_EQ(p.ctx->decode_group_pid, pthread_t{});
        EXPECT_EQ(d.list_was_locked.load(), 1) << "a frame walk could start a new pass over what is freed";
    }
}

TEST(Groups, GroupVideoResourceIdIsTheIndexOfItsGroup) {
    Project p;
    SlideMedia *gv = p.Media("Group_Video");
    // g0 is there to take index 0, which is also the answer for a media no group shows. The
    // answers 1 and 2 below can then not be mistaken for that one.
    SlideGroup *g0 = p.Group(0, 1000), *g1 = p.Group(0, 1000), *g2 = p.Group(0, 1000);
    ASSERT_EQ(apiSlideGroupAddGroup(p.ctx, g1, g2), 1);
    EXPECT_EQ(apiGetMediaResourceId(p.ctx, gv), 0) << "no group shows it";
    p.Element(g1, gv);
    EXPECT_EQ(apiGetMediaResourceId(p.ctx, gv), 1);
    p.Element(g2, gv);
    // Now g1 and its child g2 both show the media, and the answer changes from 1 to 2 although g1
    // still shows it.
    EXPECT_EQ(apiGetMediaResourceId(p.ctx, gv), 2) << "child groups are searched first";
    (void)g0;
}

}  // namespace
