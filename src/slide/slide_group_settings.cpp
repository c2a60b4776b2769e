// Finding groups and the settings of one group: neighbours, ids, show status, flags,
// repeat, window, tail, image source and the project's index counter.
#include <kerrow/group.h>

#include "common/common.h"
#include "common/sync.h"
#include "slide/slide_context.h"
#include "slide/slide_group_tree.h"
#include "slide/slide_run.h"

namespace {

// Exported getters and setters for the top-level group list of a project and for single groups.
// Calls that depend on a group's place walk the list by address, through SlideFindTopGroup or with
// a trailing pointer, so a child group does not count as found there. Setters answer 1 on success
// or an error code, while pointer getters answer null and store the code as the last error.
// Changes to timing or image source first take a SlideEditHold and give up when it is refused.
constexpr int kBad = SLIDE_ERR_BAD_ARGUMENT;

// Lets a getter that returns a pointer report a failure in one statement: the code goes into the
// last error, null to the caller.
SlideGroup *FailNull(int code) {
    kw::SetLastError(code);
    return nullptr;
}

// Covers `first`, its later siblings and everything below them, so a caller passes a child list.
// Passing a group itself would also change the groups after it.
void SetFlagsBelow(SlideGroup *first, int flags) {
    for (SlideGroup *g = first; g; g = g->next.load()) {
        SetFlagsBelow(g->children.load(), flags);
        g->flags = flags;
    }
}

}  // namespace

KW_API SlideGroup *apiGetHeaderSlideGroup(SlideContext *ctx) {
    if (!ctx) return FailNull(KW_ERR(kBad));
    return ctx->group_list.load();
}

KW_API SlideGroup *apiGetTrailorSlideGroup(SlideContext *ctx) {
    if (!ctx) return FailNull(KW_ERR(kBad));
    return ctx->group_list_trail.load();
}

KW_API SlideGroup *apiGetPreAddedSlideGroup(SlideContext *ctx) {
    if (!ctx) return FailNull(KW_ERR(kBad));
    return ctx->pre_added_group;
}

KW_API SlideGroup *apiGetPreSlideGroup(SlideContext *ctx, SlideGroup *group) {
    if (!ctx || !group) return FailNull(KW_ERR(kBad));
    SlideGroup *prev = nullptr;
    // `prev` trails one step behind `g`, as the links run forward only. In a list A, B, C, asking
    // for B returns A.
    for (SlideGroup *g = ctx->group_list.load(); g; prev = g, g = g->next.load()) {
        if (g != group) continue;
        // The first group is valid but has nothing before it, so it gets its own code, unlike a
        // group that is not listed.
        if (!prev) return FailNull(KW_ERR(SLIDE_ERR_NO_PREVIOUS_GROUP));
        return prev;
    }
    return FailNull(KW_ERR(kBad));
}

KW_API SlideGroup *apiGetNextSlideGroup(SlideContext *ctx, SlideGroup *group) {
    SlideGroup *g = SlideFindTopGroup(ctx, group);
    if (!g) return FailNull(KW_ERR(kBad));
    // Null for the last group too; no error is stored in that case.
    return g->next.load();
}

KW_API int apiGetGroupId(SlideContext *, SlideGroup *group) {
    if (!group) return KW_ERR(kBad);
    return group->index;
}

KW_API int apiSetSlideGroupShowStatus(SlideContext *ctx, SlideGroup *group, int status) {
    if (!ctx || !group) return kw::Fail(KW_ERR(kBad));
    if (SlideGroup *g = SlideFindTopGroup(ctx, group)) g->show_status = status;
    return 1;
}

KW_API int apiSetSlideGroupFlags(SlideContext *ctx, SlideGroup *group, int flags) {
    if (!ctx || !group) return KW_ERR(kBad);
    // Starting at the children keeps the siblings of `group` out of the change.
    SetFlagsBelow(group->children.load(), flags);
    group->flags = flags;
    return 1;
}

KW_API int apiSlideGroupRepeatPlay(SlideContext *ctx, SlideGroup *group) {
    if (!ctx || !group) return kw::Fail(KW_ERR(kBad));
    SlideGroup *g = SlideFindTopGroup(ctx, group);
    if (!g) {
        KW_LOG(AV_LOG_VERBOSE, "apiSlideGroupRepeatPlay failed!\n");
        return kw::GetLastError();
    }
    g->repeat = 1;
    KW_LOG(AV_LOG_VERBOSE, "apiSlideGroupRepeatPlay sucess!\n");
    return 1;
}

KW_API int apiSlideGroupRepeatPlay2(SlideContext *ctx, SlideGroup *group, int value) {
    SlideGroup *g = SlideFindTopGroup(ctx, group);
    // The lookup returns null for a null argument as well, so this one test covers null and
    // unlisted groups.
    if (!g) return KW_ERR(kBad);
    g->repeat = value;
    return 1;
}

KW_API int apiUpdateGroupIndex(SlideContext *ctx, int *index, int increment) {
    if (!ctx || !index) return kw::Fail(KW_ERR(kBad));
    // `increment` acts as a switch, not an amount: with a count of 4, passing 5 gives 5, and
    // passing 0 reads back 4.
    if (increment != 0) ctx->group_count++;
    *index = ctx->group_count;
    return 1;
}

KW_API int apiUpdateLastGroupBackgroundDuration(SlideContext *ctx, SlideGroup *group, int64_t tail) {
    if (!ctx || !group) return kw::Fail(KW_ERR(kBad));
    SlideEditHold edit(ctx);
    if (!edit) return KW_ERR(kBad);
    SlideGroup *prev = nullptr;
    for (SlideGroup *g = ctx->group_list.load(); g; prev = g, g = g->next.load()) {
        if (g != group) continue;
        // The tail belongs to the group before the given one: for A, B, C and B given, A's tail is
        // set. The first group has no predecessor, so nothing changes.
        if (prev) prev->tail = tail;
        break;
    }
    return 1;
}

KW_API int apiUpdateGroupTimeline(SlideContext *ctx, SlideGroup *group, int64_t start, int64_t end) {
    KW_LOG(AV_LOG_VERBOSE, "%s  IN\n", "apiUpdateGroupTimeline");
    SlideGroup *g = SlideFindTopGroup(ctx, group);
    if (!g) return KW_ERR(kBad);
    // The export's timeline and frame count are its own while it runs.
    SlideEditHold edit(ctx);
    if (!edit) return KW_ERR(kBad);
    g->start = start;
    g->end = end;
    ctx->nSkipDecode.store(1);
    // Measured after both times are written, so that the stored total is not taken from the old
    // ones.
    ctx->totaltime.store(SlideGetTotalTime(ctx));
    KW_LOG(AV_LOG_VERBOSE, "%s  OUT\n", "apiUpdateGroupTimeline");
    return 1;
}

KW_API int apiSetGroupSource(SlideContext *ctx, SlideGroup *group, SlideGroup *source, int mode) {
    if (!ctx || !group || !source) return KW_ERR(kBad);
    // A group that shows itself, through any chain of sources and child groups, would
    // be walked for ever.
    if (SlideGroupSourceCycle(group, source)) return kw::Fail(KW_ERR(kBad));
    SlideEditHold edit(ctx);
    if (!edit) return KW_ERR(kBad);
    // Held until return, so the mode, the source and the back pointer change together for others
    // that take this mutex.
    kw::ScopedLock lock(ctx->mutex_group_list);
    group->image_mode = mode;
    group->image_source = source;
    source->referencing_group = group;
    return 1;
}

KW_API SlideGroupElement *apiGetGroupPreAddElementHandle(SlideContext *ctx, SlideGroup *group) {
    if (!ctx || !group || !ctx->group_list.load()) {
        kw::SetLastError(KW_ERR(kBad));
        return nullptr;
    }
    // A group without elements gives null with no error stored, unlike the bad arguments above.
    SlideGroupElement *last = group->elements.load();
    while (last && last->next.load()) last = last->next.load();
    return last;
}

KW_API int apiEnableVideoCatchAudio(SlideContext *ctx, int flag) {
    if (!ctx) return KW_ERR(kBad);
    ctx->catch_audio = flag;
    return 1;
}
