// Changing and removing elements: deletion with renumbering, finding by level, new
// media and times, a new layer, show status and the level permutation.
#include <kerrow/group.h>

#include "common/common.h"
#include "common/sync.h"
#include "compositor/compositor.h"
#include "slide/slide_element_crop.h"
#include "slide/slide_free.h"
#include "slide/slide_group_tree.h"
#include "slide/slide_media_list.h"
#include "slide/slide_run.h"

namespace {

// Changes or removes elements that are already in a group. Deleting and re-levelling alter the
// group's structure, so they refuse to run during play and wait for the preview to park; new
// media, times and layers are swapped under the element's own mutex instead. Levels form one
// numbering shared by elements and child groups: a deletion lowers the elements above the gap, and
// a level change shifts the items in between by one. Element handles from the host are looked up
// in the group's list before they are used.
constexpr int kBad = SLIDE_ERR_BAD_ARGUMENT;

bool HasElement(const SlideGroup *g, const SlideGroupElement *element) {
    // Compares addresses only, so a handle that is not in the list is refused without being read.
    for (SlideGroupElement *e = g->elements.load(); e; e = e->next.load())
        if (e == element) return true;
    return false;
}

// Locks an element's own mutex when it was made.
class ElementLock {
public:
    // e must not be null. When its mutex was not made, e_ stays null and both locking and
    // unlocking are skipped, so the pair always matches.
    explicit ElementLock(SlideGroupElement *e) : e_(e->mutex_made ? e : nullptr) {
        if (e_) pthread_mutex_lock(&e_->mutex);
    }
    ~ElementLock() {
        if (e_) pthread_mutex_unlock(&e_->mutex);
    }
    ElementLock(const ElementLock &) = delete;
    ElementLock &operator=(const ElementLock &) = delete;

private:
    SlideGroupElement *e_;
};

}  // namespace

KW_API int apiDeleteGroupElement(SlideContext *ctx, SlideGroup *group, SlideGroupElement *element,
                                 int clear_media) {
    KW_LOG(AV_LOG_VERBOSE, "apiDeleteGroupElement  delete_media:%d\r\n", clear_media);
    if (!ctx || !group) return kw::Fail(KW_ERR(kBad));
    if (!SlideFindTopGroup(ctx, group) || !element || !HasElement(group, element)) return kw::Fail(KW_ERR(kBad));
    if (ctx->play_status.load() == SLIDE_STATUS_PLAYING) return KW_ERR(kBad);
    SlideEditHold edit(ctx);
    if (!edit) return KW_ERR(kBad);
    SlideWaitPreviewParked(ctx, "apiDeleteGroupElement");

    ctx->nSkipDecode.store(1);
    // Locked from the join to the unlink: no new decode-ahead pass can open the media.
    kw::ScopedLock lock(ctx->mutex_group_list);
    {
        kw::ScopedLock join(ctx->mutex_decode_thread);
        SlideJoinDecodeAheadThread(ctx, "apiDeleteGroupElement");
    }
    SlideGroupElement *prev = nullptr;
    for (SlideGroupElement *e = group->elements.load(); e != element; e = e->next.load()) prev = e;
    if (prev) prev->next.store(element->next.load());
    else group->elements.store(element->next.load());
    const int removed_level = element->level;
    SlideReleaseElement(ctx, element, clear_media, "apiDeleteGroupElement");

    int highest = 0;
    for (SlideGroupElement *e = group->elements.load(); e; e = e->next.load()) {
        if (e->level > removed_level) e->level--;
        if (e->level > highest) highest = e->level;
    }
    if (group->elements.load()) {
        // The counter stays at least the highest child-group level, or those children
        // would never be drawn.
        int counts = highest + 1;
        for (SlideGroup *c = group->children.load(); c; c = c->next.load())
            if (c->level > counts) counts = c->level;
        group->element_counts = counts;
    }
    ctx->structure_changed.store(1);
    lock.unlock();
    KW_LOG(AV_LOG_VERBOSE, "apiDeleteGroupElement out \r\n");
    return 1;
}

KW_API SlideGroupElement *apiGetElementHandle(SlideContext *ctx, SlideGroup *group, int level) {
    if (!ctx || !group || !ctx->group_list.load()) {
        kw::SetLastError(KW_ERR(kBad));
        return nullptr;
    }
    // Only elements are searched. A level held by a child group gives null and sets the last
    // error, as an unused level does.
    for (SlideGroupElement *e = group->elements.load(); e; e = e->next.load())
        if (e->level == level) return e;
    kw::SetLastError(KW_ERR(kBad));
    return nullptr;
}

KW_API int apiUpdateElementMedia(SlideContext *ctx, SlideGroup *group, SlideGroupElement *element,
                                 SlideMedia *media, const SlideElementTime *time) {
    if (time) {
        KW_LOG(AV_LOG_VERBOSE,
               "apiUpdateElementMedia in hGroup:%p hElement:%p hMedia:%p timeline:%lld-%lld meida:%lld-%lld\n",
               static_cast<void *>(group), static_cast<void *>(element), static_cast<void *>(media),
               static_cast<long long>(time->timeline_start), static_cast<long long>(time->timeline_end),
               static_cast<long long>(time->media_start), static_cast<long long>(time->media_end));
    }
    // An edit that is not made is answered as a failure, never as done.
    if (!ctx || !group || !media || !time) return KW_ERR(kBad);
    if (!SlideFindTopGroup(ctx, group) || !element || !HasElement(group, element)) return kw::Fail(KW_ERR(kBad));
    // The element must keep its media alive: only a media of the project is taken.
    if (media != ctx->blank_media && !SlideFindMedia(ctx, media)) return kw::Fail(KW_ERR(kBad));
    SlideEditHold edit(ctx);
    if (!edit) return KW_ERR(kBad);
    ctx->nSkipDecode.store(1);
    {
        // The render and group-list locks keep the preview's walk, seek and delivery off
        // the element while its media and times change; the decode-ahead pass, which
        // reads them without the frame locks, is over first.
        kw::ScopedLock render(ctx->mutex_render);
        kw::ScopedLock groups(ctx->mutex_group_list);
        {
            kw::ScopedLock join(ctx->mutex_decode_thread);
            SlideJoinDecodeAheadThread(ctx, "apiUpdateElementMedia");
        }
        ElementLock lock(element);
        SlideMedia *old = element->media;
        element->media_start = time->media_start;
        element->media_end = time->media_end;
        element->media = media;
        element->timeline_start = time->timeline_start;
        element->timeline_end = time->timeline_end;
        // The count follows the element from the old media to the new one.
        if (old != media) {
            if (old && old->use_count.load() > 0) old->use_count.fetch_sub(1);
            media->use_count.fetch_add(1);
        }
        if (group->bound_to_blend) {
            media->mix.store(1);
            media->repeat = 1;
        }
        if (element->layer_context) {
            apiFilterUpdateMedia(element->layer_context, media);
            if (FilterNode *n = element->layer_context->head) {
                n->start = time->timeline_start;
                n->end = time->timeline_end;
            }
        }
    }
    ctx->nSkipDecode.store(0);
    KW_LOG(AV_LOG_VERBOSE, "apiUpdateElementMedia out \r\n");
    return 1;
}

KW_API int apiUpdateElementMoveParam(SlideContext *ctx, SlideGroup *group, SlideGroupElement *element,
                                     FilterMoveParam *param) {
    if (!ctx || !element) return KW_ERR(kBad);
    if (!SlideFindTopGroup(ctx, group) || !HasElement(group, element)) return kw::Fail(KW_ERR(kBad));
    if (!param) return KW_ERR(kBad);
    SlideEditHold edit(ctx);
    if (!edit) return KW_ERR(kBad);
    KW_LOG(AV_LOG_VERBOSE,
           "apiUpdateElementMoveParam hGroup:%p clip start: %.1f %.1f %.1f %.1f clip end: %.1f %.1f %.1f %.1f\n",
           static_cast<void *>(group), param->rt_clip_start[0], param->rt_clip_start[1], param->rt_clip_start[2],
           param->rt_clip_start[3], param->rt_clip_end[0], param->rt_clip_end[1], param->rt_clip_end[2],
           param->rt_clip_end[3]);
    ctx->nSkipDecode.store(1);
    // The old layer goes under the render and group-list locks: a frame that the preview
    // built from it and has not delivered yet is dropped (structure_changed), never handed
    // to the host with pointers into the freed layer.
    kw::ScopedLock render(ctx->mutex_render);
    kw::ScopedLock groups(ctx->mutex_group_list);
    ElementLock lock(element);
    SlideConvertElementCrops(ctx, element->media, param, SlideCropCaller::UpdateMoveParam);
    SlideMedia *mask = nullptr;
    if (SlideHookMaskMedia(ctx, param, &mask) < 1) return KW_ERR(SLIDE_ERR_FAILED);
    // The new layer is made first: a failure leaves the element with its old one.
    FilterMoveParam copy = *param;
    FilterContext *layer = nullptr;
    if (SlideMakeLayerContext(ctx, group, element->media, &copy, element->timeline_start, element->timeline_end,
                              &layer) < 1)
        return KW_ERR(SLIDE_ERR_FAILED);
    SlideCloseLayerContext(element->layer_context);
    element->layer_context = layer;
    ctx->structure_changed.store(1);
    SlideMediaRelease(element->mask_media);
    element->mask_media = mask;
    SlideMediaAddRef(mask);
    KW_LOG(AV_LOG_VERBOSE, "apiUpdateElementMoveParam out\n");
    return 1;
}

KW_API int apiSetSlideEelementShowStatus(SlideContext *ctx, SlideGroup *group, SlideGroupElement *element,
                                         int status) {
    // Needs the preview video callback, so a project without one is refused. The status is stored
    // as given, with no range check.
    if (!ctx || !element || !ctx->cb_video_frame_ui) return KW_ERR(kBad);
    if (!SlideFindTopGroup(ctx, group) || !HasElement(group, element)) return kw::Fail(KW_ERR(kBad));
    element->show_status = status;
    return 1;
}

namespace {

// The item of the group at `level`: a child group first, else an element; the pending
// level of whichever it is.
int *PendingAt(SlideGroup *g, int level) {
    // Returns the address of the pending level so that the caller can write it, or null when no
    // item holds the level. If a child group and an element share a level, the child group is
    // found.
    for (SlideGroup *c = g->children.load(); c; c = c->next.load())
        if (c->level == level) return &c->pending_level;
    for (SlideGroupElement *e = g->elements.load(); e; e = e->next.load())
        if (e->level == level) return &e->pending_level;
    return nullptr;
}

void LogLevels(SlideGroup *g) {
    // Goes by level rather than by list order, so the log lists the items in ascending level;
    // levels that nobody holds are passed over.
    for (int l = 1; l <= g->element_counts; ++l) {
        bool found = false;
        for (SlideGroup *c = g->children.load(); c && !found; c = c->next.load()) {
            if (c->level != l) continue;
            found = true;
            KW_LOG(AV_LOG_VERBOSE, "apiUpdateElementLevel resort GROUP_CHILD level:%d %lld-%lld \n", l,
                   static_cast<long long>(c->start.load()), static_cast<long long>(c->end.load()));
        }
        for (SlideGroupElement *e = g->elements.load(); e && !found; e = e->next.load()) {
            if (e->level != l) continue;
            found = true;
            KW_LOG(AV_LOG_VERBOSE, "apiUpdateElementLevel resort level:%d %lld-%lld \n", l,
                   static_cast<long long>(e->timeline_start), static_cast<long long>(e->timeline_end));
        }
    }
}

}  // namespace

KW_API int apiUpdateElementLevel(SlideContext *ctx, SlideGroup *group, void *item, int level) {
    if (!ctx || !item || !group) return KW_ERR(kBad);
    if (ctx->play_status.load() == SLIDE_STATUS_PLAYING) return KW_ERR(kBad);
    SlideEditHold edit(ctx);
    if (!edit) return KW_ERR(kBad);
    SlideWaitPreviewParked(ctx, "apiUpdateElementLevel");

    // The item is an element or a child group of this group; anything else is refused.
    int *old_level = nullptr, *moved_pending = nullptr;
    for (SlideGroupElement *e = group->elements.load(); e && !old_level; e = e->next.load())
        if (e == item) {
            old_level = &e->level;
            moved_pending = &e->pending_level;
        }
    for (SlideGroup *c = group->children.load(); c && !old_level; c = c->next.load())
        if (c == item) {
            old_level = &c->level;
            moved_pending = &c->pending_level;
        }
    if (!old_level || level < 1 || level > group->element_counts) return KW_ERR(kBad);
    const int old = *old_level;
    KW_LOG(AV_LOG_VERBOSE, "apiUpdateElementLevel level:%d nOldLevel:%d\n", level, old);
    if (level == old) return 1;

    *moved_pending = level;
    if (level < old) {
        for (int l = level; l <= old - 1; ++l)
            if (int *p = PendingAt(group, l)) *p = l + 1;
    } else {
        for (int l = old + 1; l <= level; ++l)
            if (int *p = PendingAt(group, l)) *p = l - 1;
    }
    for (SlideGroup *c = group->children.load(); c; c = c->next.load())
        if (c->pending_level > 0) {
            c->level = c->pending_level;
            c->pending_level = 0;
        }
    for (SlideGroupElement *e = group->elements.load(); e; e = e->next.load())
        if (e->pending_level > 0) {
            e->level = e->pending_level;
            e->pending_level = 0;
        }
    LogLevels(group);
    return 1;
}
