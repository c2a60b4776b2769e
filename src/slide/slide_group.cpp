// Slide groups: creation (appended, after or before a group), child groups, removal,
// reordering and the one-element groups that feed the blend trees.
#include <kerrow/group.h>
#include <kerrow/media_list.h>

#include <cstring>

#include "common/common.h"
#include "common/sync.h"
#include "compositor/compositor.h"
#include "slide/slide_free.h"
#include "slide/slide_group_tree.h"
#include "slide/slide_media_list.h"
#include "slide/slide_run.h"

namespace {

constexpr int kBad = SLIDE_ERR_BAD_ARGUMENT;

// A creator's failure: the code goes to the last-error word only when that holds none.
void KeepOrStore(int code) {
    if (kw::GetLastError() == 0) kw::SetLastError(code);
}

// The group's layer runs from 0 to the group's length; a group without an end has a
// layer without one.
int64_t LayerEnd(const SlideGroup *g) {
    const int64_t end = g->end.load();
    return end > 0 ? end - g->start.load() : 0;
}

// A new unlinked group with its description, mask and layer; null with the code in
// `*code` on failure (nothing is left allocated, a mask media added stays on the list).
SlideGroup *MakeGroup(SlideContext *ctx, int64_t start, int64_t end, const FilterMoveParam *param, int *code) {
    SlideGroup *g = SlideGroupNew();
    if (!g) {
        *code = KW_ERR(SLIDE_ERR_NO_MEMORY);
        return nullptr;
    }
    g->start = start;
    g->end = end;
    g->layer = *param;
    SlideMedia *mask = nullptr;
    int r = SlideHookMaskMedia(ctx, &g->layer, &mask);
    if (r == 1) r = SlideMakeLayerContext(ctx, g, nullptr, &g->layer, 0, LayerEnd(g), &g->layer_context);
    if (r < 1) {
        SlideGroupDelete(g);
        *code = r;
        return nullptr;
    }
    g->mask_media = mask;
    SlideMediaAddRef(mask);
    return g;
}

// Bookkeeping after a group joined the top-level list.
void Adopted(SlideContext *ctx, SlideGroup *g) {
    g->index = ctx->group_count++;
    ctx->pre_added_group = g;
    ctx->totaltime.store(SlideGetTotalTime(ctx));
}

void LogMask(const char *caller, const FilterMoveParam *param) {
    if (param->gray_png) KW_LOG(AV_LOG_VERBOSE, "%s gray_png path:%s \n", caller, param->gray_png->path);
}

// Frees a group taken out of the tree: its child groups, elements, buffer and layer.
void FreeGroup(SlideContext *ctx, SlideGroup *g, int clear_media) {
    for (SlideGroup *c = g->children.exchange(nullptr); c;) {
        SlideGroup *next = c->next.load();
        FreeGroup(ctx, c, clear_media);
        c = next;
    }
    for (SlideGroupElement *e = g->elements.exchange(nullptr); e;) {
        SlideGroupElement *next = e->next.load();
        SlideReleaseElement(ctx, e, clear_media, "SlideCloseGroup");
        e = next;
    }
    av_freep(&g->layer_buffer);
    SlideCloseLayerContext(g->layer_context);
    SlideMediaRelease(g->mask_media);
    g->mask_media = nullptr;
    SlideGroupDelete(g);
}

// Whether `g` is `removed` or lies below it.
bool IsWithin(const SlideGroup *g, const SlideGroup *removed) {
    for (; g; g = g->parent)
        if (g == removed) return true;
    return false;
}

// Clears every pointer of the tree and of the blend trees into `removed` or below it.
void ForgetGroup(SlideGroup *first, const SlideGroup *removed) {
    for (SlideGroup *g = first; g; g = g->next.load()) {
        if (IsWithin(g->image_source, removed)) g->image_source = nullptr;
        if (IsWithin(g->referencing_group, removed)) g->referencing_group = nullptr;
        ForgetGroup(g->children.load(), removed);
    }
}

void ForgetGroupInBlendNode(BlendNode *node, const SlideGroup *removed) {
    if (IsWithin(node->own_group, removed)) node->own_group = nullptr;
    if (IsWithin(node->existing_group, removed)) node->existing_group = nullptr;
}

void ForgetGroupInBlendTree(BlendNode *node, const SlideGroup *removed) {
    if (!node) return;
    ForgetGroupInBlendNode(node, removed);
    ForgetGroupInBlendTree(node->left, removed);
    ForgetGroupInBlendTree(node->right, removed);
}

// Every blend node lets go of the removed groups (the one-element group a leaf owns
// and the group a leaf stands for): the pending and attached trees, and every node of
// the project's node list, attached or not.
void ForgetGroupInBlendNodes(SlideContext *ctx, const SlideGroup *removed) {
    ForgetGroupInBlendTree(ctx->blend_root_pending, removed);
    for (BlendRootEntry *r = ctx->blend_root_list.load(); r; r = r->next.load())
        ForgetGroupInBlendTree(r->root, removed);
    for (BlendNode *node = ctx->blend_nodes; node; node = node->project_next)
        ForgetGroupInBlendNode(node, removed);
}

}  // namespace

KW_API SlideGroup *apiCreateSlideGroup(SlideContext *ctx, int64_t start, int64_t end, FilterMoveParam *param) {
    if (!ctx || !param) {
        kw::SetLastError(KW_ERR(kBad));
        return nullptr;
    }
    KW_LOG(AV_LOG_VERBOSE, "apiCreateSlideGroup timeline_start:%lld timeline_end:%lld\n",
           static_cast<long long>(start), static_cast<long long>(end));
    // No group joins the timeline under an export's walk.
    SlideEditHold edit(ctx);
    if (!edit) {
        kw::SetLastError(KW_ERR(kBad));
        return nullptr;
    }
    ctx->nSkipDecode.store(1);
    LogMask("apiCreateSlideGroup", param);
    int code = 0;
    SlideGroup *g = MakeGroup(ctx, start, end, param, &code);
    if (!g) {
        KeepOrStore(code);
        return nullptr;
    }
    SlideGroup *trail = ctx->group_list_trail.load();
    if (trail) trail->next.store(g);
    else ctx->group_list.store(g);
    ctx->group_list_trail.store(g);
    Adopted(ctx, g);
    KW_LOG(AV_LOG_VERBOSE, "apiCreateSlideGroup Out! index:%d handle:%p \n", g->index, static_cast<void *>(g));
    return g;
}

namespace {

// apiCreateSlideGroup2 (after) and apiCreateSlideBeforeGroup (before).
SlideGroup *CreateBeside(SlideContext *ctx, SlideGroup *neighbour, bool before, int64_t start, int64_t end,
                         FilterMoveParam *param) {
    const char *caller = before ? "apiCreateSlideBeforeGroup" : "apiCreateSlideGroup2";
    if (!ctx || !param) {
        kw::SetLastError(KW_ERR(kBad));
        return nullptr;
    }
    KW_LOG(AV_LOG_VERBOSE, "%s timeline_start:%lld timeline_end:%lld\n", caller, static_cast<long long>(start),
           static_cast<long long>(end));
    if (!neighbour) {
        FilterMoveParam copy = *param;
        return apiCreateSlideGroup(ctx, start, end, &copy);
    }
    SlideEditHold edit(ctx);
    if (!ctx->group_list.load() || !edit) {
        kw::SetLastError(KW_ERR(kBad));
        return nullptr;
    }
    ctx->nSkipDecode.store(1);
    kw::ScopedLock lock(ctx->mutex_group_list);
    // The neighbour first: a group that would go nowhere is not made.
    SlideGroup *prev = nullptr;  // the group the new one follows (null: it becomes the head)
    bool found = false;
    if (before) {
        for (SlideGroup *g = ctx->group_list.load(); g; prev = g, g = g->next.load())
            if (g == neighbour) {
                found = true;
                break;
            }
    } else {
        prev = SlideFindTopGroup(ctx, neighbour);
        found = prev != nullptr;
    }
    if (!found) {
        KeepOrStore(KW_ERR(kBad));
        return nullptr;
    }
    LogMask(caller, param);
    int code = 0;
    SlideGroup *g = MakeGroup(ctx, start, end, param, &code);
    if (!g) {
        KeepOrStore(code);
        return nullptr;
    }
    if (prev) {
        g->next.store(prev->next.load());
        prev->next.store(g);
        if (ctx->group_list_trail.load() == prev) ctx->group_list_trail.store(g);
    } else {
        g->next.store(ctx->group_list.load());
        ctx->group_list.store(g);
    }
    Adopted(ctx, g);
    KW_LOG(AV_LOG_VERBOSE, "%s Out! index:%d handle:%p \n", caller, g->index, static_cast<void *>(g));
    return g;
}

}  // namespace

KW_API SlideGroup *apiCreateSlideGroup2(SlideContext *ctx, SlideGroup *after, int64_t start, int64_t end,
                                        FilterMoveParam *param) {
    return CreateBeside(ctx, after, false, start, end, param);
}

KW_API SlideGroup *apiCreateSlideBeforeGroup(SlideContext *ctx, SlideGroup *before, int64_t start, int64_t end,
                                             FilterMoveParam *param) {
    return CreateBeside(ctx, before, true, start, end, param);
}

KW_API int apiSlideGroupAddGroup(SlideContext *ctx, SlideGroup *parent, SlideGroup *child) {
    KW_LOG(AV_LOG_VERBOSE, "apiSlideGroupAddGroup hGroup:%p hGroupChild:%p\n", static_cast<void *>(parent),
           static_cast<void *>(child));
    if (!ctx || !parent || !child) return kw::Fail(KW_ERR(kBad));
    // Only a top-level group can become a child, and only of a group of this project
    // that is not itself or below it: anything else would link a group twice or into a
    // cycle.
    if (child == parent || !SlideFindTopGroup(ctx, child) || !SlideFindGroupInTree(ctx, parent) ||
        IsWithin(parent, child))
        return kw::Fail(KW_ERR(kBad));
    // A child drawn inside a group it shows, or that shows the new parent, would be walked
    // for ever.
    if (SlideGroupSourceCycle(parent, child)) return kw::Fail(KW_ERR(kBad));
    SlideEditHold edit(ctx);
    if (!edit) return KW_ERR(kBad);
    kw::ScopedLock lock(ctx->mutex_group_list);

    SlideGroup *prev = nullptr;
    for (SlideGroup *g = ctx->group_list.load(); g != child; g = g->next.load()) prev = g;
    if (prev) prev->next.store(child->next.load());
    else ctx->group_list.store(child->next.load());

    child->next.store(nullptr);
    child->parent = parent;
    child->level = ++parent->element_counts;
    SlideGroup *last = parent->children.load();
    while (last && last->next.load()) last = last->next.load();
    if (last) last->next.store(child);
    else parent->children.store(child);
    if (child->end.load() > parent->repeat_period) parent->repeat_period = child->end.load();
    ctx->group_list_trail.store(SlideLastTopGroup(ctx));
    KW_LOG(AV_LOG_VERBOSE, "apiSlideGroupAddGroup out element_counts:%d\n", parent->element_counts);
    return 1;
}

KW_API int apiClearSlideGroup(SlideContext *ctx, SlideGroup *group, int clear_media) {
    KW_LOG(AV_LOG_VERBOSE, "apiClearSlideGroup  start clear_media:%d\r\n", clear_media);
    if (!ctx) return 1;
    if (!group) {
        KW_LOG(AV_LOG_WARNING, "Warnning: apiClearSlideGroup  hGroup NULL \n");
        return 1;
    }
    if (!SlideFindTopGroup(ctx, group)) {
        KW_LOG(AV_LOG_WARNING, "Warnning: apiClearSlideGroup group_list NULL \n");
        return 1;
    }
    if (ctx->play_status.load() == SLIDE_STATUS_PLAYING) return KW_ERR(kBad);
    SlideEditHold edit(ctx);
    if (!edit) return KW_ERR(kBad);
    ctx->nSkipDecode.store(1);

    // The group list stays locked from the join to the unlink, so that no frame walk
    // starts a new decode-ahead pass over the group being freed.
    kw::ScopedLock lock(ctx->mutex_group_list);
    SlideRemoveTopGroupLocked(ctx, group, clear_media, "apiClearSlideGroup");
    return 1;
}

void SlideRemoveTopGroupLocked(SlideContext *ctx, SlideGroup *group, int clear_media, const char *caller) {
    {
        kw::ScopedLock join(ctx->mutex_decode_thread);
        SlideJoinDecodeAheadThread(ctx, caller);
    }
    SlideGroup *prev = nullptr;
    for (SlideGroup *g = ctx->group_list.load(); g != group; g = g->next.load()) prev = g;
    if (prev) prev->next.store(group->next.load());
    else ctx->group_list.store(group->next.load());
    ctx->group_list_trail.store(SlideLastTopGroup(ctx));

    // Nothing may keep pointing at the group or its children once they are freed.
    ForgetGroup(ctx->group_list.load(), group);
    ForgetGroupInBlendNodes(ctx, group);
    if (IsWithin(ctx->pre_added_group, group)) ctx->pre_added_group = nullptr;
    if (IsWithin(ctx->blend_before_group, group)) ctx->blend_before_group = nullptr;

    FreeGroup(ctx, group, clear_media);
    ctx->totaltime.store(SlideGetTotalTime(ctx));
    ctx->structure_changed.store(1);
}

KW_API int apiChangeGroupOrderAfterGroup(SlideContext *ctx, SlideGroup *group, SlideGroup *target) {
    if (!ctx || !group || !target || target == group || target->next.load() == group) return 1;
    // Both must be top-level groups, or the group would end up on no list.
    if (!SlideFindTopGroup(ctx, group) || !SlideFindTopGroup(ctx, target)) return 1;
    KW_LOG(AV_LOG_VERBOSE, "%s  IN\n", "apiChangeGroupOrderAfterGroup");
    SlideEditHold edit(ctx);
    if (!edit) return KW_ERR(kBad);
    ctx->nSkipDecode.store(1);
    kw::ScopedLock lock(ctx->mutex_group_list);
    SlideGroup *prev = nullptr;
    for (SlideGroup *g = ctx->group_list.load(); g != group; g = g->next.load()) prev = g;
    if (prev) prev->next.store(group->next.load());
    else ctx->group_list.store(group->next.load());
    group->next.store(target->next.load());
    target->next.store(group);
    ctx->group_list_trail.store(SlideLastTopGroup(ctx));
    lock.unlock();
    KW_LOG(AV_LOG_VERBOSE, "%s  OUT\n", "apiChangeGroupOrderAfterGroup");
    return 1;
}

KW_API int apiChangeGroupOrderBeforeGroup(SlideContext *, SlideGroup *, SlideGroup *) { return 1; }

KW_API int apiAddMixVideo(SlideContext *ctx, const char *path, int blend_type, int64_t start, int64_t end,
                          const float *rect) {
    if (!ctx || !path || !*path) return KW_ERR(kBad);
    SlideMedia *media = apiAddMediaSource(ctx, path, 0, 0);
    if (!media) {
        int code = kw::GetLastError();
        return code < 0 ? code : kw::Fail(KW_ERR(kBad));
    }
    media->mix.store(1);
    FilterMoveParam none = {};
    SlideGroup *g = apiCreateSlideGroup(ctx, start, end, &none);
    if (!g) {
        int code = kw::GetLastError();
        return kw::Fail(code < 0 ? code : KW_ERR(kBad));
    }
    FilterMoveParam param = {};
    param.move_type = FILTER_MOVE_KEY_POINTS;
    param.alpha = 1;
    if (rect) {
        std::memcpy(param.rt_show_start, rect, sizeof(param.rt_show_start));
        std::memcpy(param.rt_show_end, rect, sizeof(param.rt_show_end));
    }
    int r = apiAddSlideGroupElement2(ctx, g, media, 0, end != 0 ? end - start : 0, 0, 0, &param);
    if (r < 1) return r;
    // The blend type rides along in the layer's reserved pointer at offset 264; the
    // element holds the value for as long as its layer lives.
    SlideGroupElement *e = apiGetGroupPreAddElementHandle(ctx, g);
    if (e && e->layer_context && e->layer_context->head) {
        e->blend_type = blend_type;
        int32_t *where = &e->blend_type;
        std::memcpy(e->layer_context->head->param.reserved6, &where, sizeof(where));
    }
    return 1;
}
