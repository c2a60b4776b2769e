// Blend-tree operations on whole trees: the project's node list, destruction level by
// level, timeline updates, apiDeleteNode and the teardown of a project's trees.
#include <kerrow/blend.h>
#include <kerrow/group.h>

#include "common/common.h"
#include "common/sync.h"
#include "slide/slide_context.h"
#include "slide/slide_free.h"
#include "slide/slide_group_tree.h"
#include "slide/slide_run.h"

// ------------------------------------------------------------------ the project's node list

BlendNode *BlendNodeCreate(SlideContext *ctx) {
    BlendNode *node = BlendNodeNew();
    if (!node) return nullptr;
    node->project_next = ctx->blend_nodes;
    if (node->project_next) node->project_next->project_link = &node->project_next;
    node->project_link = &ctx->blend_nodes;
    ctx->blend_nodes = node;
    return node;
}

void BlendNodeUnlink(BlendNode *node) {
    if (!node || !node->project_link) return;
    *node->project_link = node->project_next;
    if (node->project_next) node->project_next->project_link = node->project_link;
    node->project_next = nullptr;
    node->project_link = nullptr;
}

// ------------------------------------------------------------------ destruction

namespace {

bool IsInner(const BlendNode *node) { return node->left || node->right; }

// Frees what one node holds and the node. With `mark` above 0 the project lives on:
// its own group is left out of frames and its media reference let go.
void FreeNode(BlendNode *node, int mark) {
    SlideFreeVideoFilterList(node->effect_list);
    if (IsInner(node)) av_freep(&node->frame_pixels);
    if (mark > 0) {
        if (SlideGroup *g = node->own_group) {
            g->show_status.store(1);
            KW_LOG(AV_LOG_VERBOSE, "BlendTreeDestroyBlendNode hConGroup index:%d %lld-%lld\n", g->index,
                   static_cast<long long>(g->start.load()), static_cast<long long>(g->end.load()));
        }
        SlideMediaRelease(node->media);
    }
    BlendNodeUnlink(node);
    BlendNodeDeleteRecord(node);
}

}  // namespace

int BlendTreeDestroyBlendNode(BlendNode *node, int level, int mark) {
    if (!node) return 0;
    if (level != 1) {
        // The node's own effect list goes with the node, once, at level 1.
        BlendTreeDestroyBlendNode(node->left, level - 1, mark);
        BlendTreeDestroyBlendNode(node->right, level - 1, mark);
        return 1;
    }
    FreeNode(node, mark);
    return 1;
}

void BlendTreeDestroy(BlendNode *root, int mark) {
    for (int level = BinaryTreeDepth(root); level >= 1; --level) BlendTreeDestroyBlendNode(root, level, mark);
}

void SlideFreeBlendTrees(SlideContext *ctx) {
    BlendRootEntry *e = ctx->blend_root_list.exchange(nullptr);
    while (e) {
        BlendRootEntry *next = e->next.load();
        if (e->root) BlendTreeDestroy(e->root, 0);
        e->root = nullptr;
        BlendRootEntryDelete(e);
        e = next;
    }
    ctx->blend_root_pending = nullptr;
    // What no attached tree held: the newest father node when it was never attached,
    // older father nodes it replaced, loose leaves.
    while (BlendNode *node = ctx->blend_nodes) FreeNode(node, 0);
}

// ------------------------------------------------------------------ timelines

int BlendTreeUpdateTimeline(SlideContext *ctx, BlendNode *node, int64_t start, int64_t end) {
    if (!node) return 1;
    SlideGroup *g = node->own_group ? node->own_group : node->existing_group;
    if (g) apiUpdateGroupTimeline(ctx, g, start, end);
    node->timeline_start = start;
    node->timeline_end = end;
    BlendTreeUpdateTimeline(ctx, node->left, start, end);
    BlendTreeUpdateTimeline(ctx, node->right, start, end);
    return 1;
}

KW_API int apiUpdateNodeTimeline(SlideContext *ctx, BlendNode *node, int64_t start, int64_t end) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return BlendTreeUpdateTimeline(ctx, node, start, end);
}

// ------------------------------------------------------------------ apiDeleteNode

namespace {

bool TreeHolds(const BlendNode *tree, const BlendNode *node) {
    if (!tree || !node) return false;
    return tree == node || TreeHolds(tree->left, node) || TreeHolds(tree->right, node);
}

// A group the host removed since the leaf was made is no longer the leaf's: the
// pointers are dropped so that nothing writes into a freed group.
void ForgetRemovedGroups(SlideContext *ctx, BlendNode *node) {
    if (!node) return;
    if (node->own_group && !SlideFindGroupInTree(ctx, node->own_group)) node->own_group = nullptr;
    if (node->existing_group && !SlideFindGroupInTree(ctx, node->existing_group)) node->existing_group = nullptr;
    ForgetRemovedGroups(ctx, node->left);
    ForgetRemovedGroups(ctx, node->right);
}

// The one-element groups that the tree's leaves made for themselves leave the timeline
// with the tree: it no longer lasts as long as they did, and their media can be cleared.
// A leaf group the host moved below another group stays there, discarded (the tree's
// destruction marks it).
void RemoveOwnGroups(SlideContext *ctx, BlendNode *node) {
    if (!node) return;
    RemoveOwnGroups(ctx, node->left);
    RemoveOwnGroups(ctx, node->right);
    if (node->own_group && SlideFindTopGroup(ctx, node->own_group))
        SlideRemoveTopGroupLocked(ctx, node->own_group, 0, "apiDeleteNode");
}

// Destroys one tree of a project that lives on. The pending root goes with it when it
// is part of the tree, so that no later run attaches freed nodes.
void DestroyProjectTree(SlideContext *ctx, BlendNode *root) {
    if (TreeHolds(root, ctx->blend_root_pending)) ctx->blend_root_pending = nullptr;
    ForgetRemovedGroups(ctx, root);
    RemoveOwnGroups(ctx, root);
    BlendTreeDestroy(root, 1);
}

}  // namespace

KW_API int apiDeleteNode(SlideContext *ctx, BlendNode *root, int delete_media) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    SlideEditHold edit(ctx);
    if (!edit) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->nSkipDecode.store(1);
    kw::ScopedLock render(ctx->mutex_render);
    kw::ScopedLock groups(ctx->mutex_group_list);
    ctx->audio_filter_changed.store(1);

    if (ctx->blend_root_list.load()) {
        ctx->structure_changed.store(1);
        std::atomic<BlendRootEntry *> *link = &ctx->blend_root_list;
        while (BlendRootEntry *e = link->load()) {
            if (root && e->root != root) {
                link = &e->next;
                continue;
            }
            link->store(e->next.load());
            if (e->root) DestroyProjectTree(ctx, e->root);
            BlendRootEntryDelete(e);
            if (root) break;
        }
        if (!root) ctx->blend_root_pending = nullptr;
        KW_LOG(AV_LOG_VERBOSE, "apiDeleteNode nDeleteMedia:%d\n", delete_media);
    } else {
        if (BlendNode *pending = ctx->blend_root_pending) DestroyProjectTree(ctx, pending);
        ctx->blend_root_pending = nullptr;
        KW_LOG(AV_LOG_VERBOSE, "apiDeleteNode node nDeleteMedia:%d\n", delete_media);
    }
    return 1;
}
