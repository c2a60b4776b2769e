// Adding elements to groups: the media and its times, the one-media flag, the
// paused-picture decode, the converted crops, the level, the mask and the layer.
#include <kerrow/group.h>

#include <cstring>

#include "common/common.h"
#include "common/sync.h"
#include "compositor/compositor.h"
#include "slide/slide_element_crop.h"
#include "slide/slide_free.h"
#include "slide/slide_group_tree.h"
#include "slide/slide_run.h"

namespace {

constexpr int kBad = SLIDE_ERR_BAD_ARGUMENT;

// Null counts as no alias, so callers need no test of their own.
bool IsAlias(const SlideMedia *m) {
    return m && (m->type == SLIDE_MEDIA_DUMP_ALIAS || m->type == SLIDE_MEDIA_VISUAL_ALIAS);
}

// A media of the project's list, or its built-in black picture.
bool IsProjectMedia(SlideContext *ctx, SlideMedia *media) {
    return media == ctx->blank_media || SlideFindMedia(ctx, media);
}

// Whether a group may still show one media back to back once an element of `media`
// with this window joins it.
void UpdateSameMedia(SlideGroup *g, const SlideMedia *media, int64_t media_start, int64_t media_end) {
    // Only the first element of a group sets the flag, so this must run before AddElement raises
    // element_counts. Later elements can only clear it. SlideNeedDecodeGroup stops after one
    // element while the flag is above 0, so a flag wrongly left at 1 would hide unopened media.
    if (g->element_counts == 0) g->nSameMedia = 1;
    if (g->nSameMedia <= 0) return;
    if (media_start > 0 || media_end > 0) {
        g->nSameMedia = 0;
        return;
    }
    // Compared by the media actually shown, so an alias and the media it stands for count as equal
    // here.
    const SlideMedia *shown = SlideMediaShown(const_cast<SlideMedia *>(media));
    for (SlideGroupElement *e = g->elements.load(); e; e = e->next.load()) {
        if (e->media_start > 0 || e->media_end > 0 || SlideMediaShown(e->media) != shown) {
            g->nSameMedia = 0;
            return;
        }
    }
}

// What the two creators differ in.
struct AddArgs {
    // Picks the crop rules and also tells AddElement which creator is calling.
    SlideCropCaller caller;
    int64_t media_start, media_end, timeline_start, timeline_end;
    int time_kind;
};

// The common body of both creators, under mutex_group_list.
int AddElement(SlideContext *ctx, SlideGroup *g, SlideMedia *media, const AddArgs &a, FilterMoveParam *param) {
    const bool first_form = a.caller == SlideCropCaller::AddElement;
    SlideGroupElement *e = SlideGroupElementNew();
    if (!e) return KW_ERR(SLIDE_ERR_NO_MEMORY);

    // Paused inside the element's window: the paused picture shows the new element at
    // once, decoded from the cut start up to the frame on screen.
    const int64_t t = ctx->dispatching_time.load();
    // The first form takes the window as relative to the group and shifts it by the group's start;
    // the second compares it with dispatching_time as it stands.
    const int64_t shift = first_form ? g->start.load() : 0;
    if (ctx->play_status.load() == SLIDE_STATUS_PAUSED && t >= shift + a.timeline_start &&
        t < shift + a.timeline_end) {
        // First form, group start 5000000, window 0 to 2000000, paused at 6000000: the seek goes
        // to 1000000 plus cut_start. The window's end is exclusive, so a pause at 7000000 sets
        // nothing.
        media->pending_seek_time = t - shift - a.timeline_start + media->cut_start;
        if (first_form) {
            media->nDecodeToStartFrame = 1;
            KW_LOG(AV_LOG_VERBOSE, "apiAddSlideGroupElement nDecodeToStartFrame seek_time:%lld\n",
                   static_cast<long long>(media->pending_seek_time));
        }
    }

    e->media = media;
    e->media_start = a.media_start;
    e->media_end = a.media_end;
    e->timeline_start = a.timeline_start;
    e->timeline_end = a.timeline_end;
    e->time_kind = a.time_kind;
    // The period grows to the latest element end and never shrinks here. With ends 3000000 and
    // 5000000 it is 5000000, and GroupTime folds 6000000 in a repeating group to 1000000.
    if (a.timeline_end > g->repeat_period) g->repeat_period = a.timeline_end;

    // Rewrites the caller's rectangles in place, so it has to come before the copy from which the
    // layer is made.
    SlideConvertElementCrops(ctx, media, param, a.caller);
    // Levels start at 1, and the new element takes the highest one.
    e->level = ++g->element_counts;

    SlideMedia *mask = nullptr;
    int r = SlideHookMaskMedia(ctx, param, &mask);
    FilterMoveParam copy = *param;
    if (r == 1) r = SlideMakeLayerContext(ctx, g, media, &copy, a.timeline_start, a.timeline_end, &e->layer_context);
    // The element is not linked yet and neither the mask reference nor use_count has been taken,
    // so deleting it is enough.
    if (r < 1) {
        SlideGroupElementDelete(e);
        return r;
    }
    e->mask_media = mask;
    SlideMediaAddRef(mask);

    // Appends at the tail; count ends as the list's length with the new element. Linking comes
    // after all fields are set, because the decode-ahead pass follows these pointers without
    // taking mutex_group_list itself.
    SlideGroupElement *last = g->elements.load();
    int count = 1;
    while (last && last->next.load()) {
        last = last->next.load();
        ++count;
    }
    if (last) {
        last->next.store(e);
        ++count;
    } else {
        g->elements.store(e);
    }
    // One count per element; apiUpdateElementMedia moves it when the element changes media.
    media->use_count.fetch_add(1);

    // UpdateSameMedia lets a media followed by its own alias pass as the same; this clears the
    // flag for such a pair.
    if (first_form && g->nSameMedia > 0 && count == 2) {
        SlideGroupElement *first = g->elements.load();
        if (IsAlias(first->media) || IsAlias(e->media)) g->nSameMedia = 0;
    }
    return 1;
}

}  // namespace

KW_API int apiAddSlideGroupElement(SlideContext *ctx, SlideGroup *group, SlideMedia *media,
                                   const SlideElementTime *time, FilterMoveParam *param) {
    // An empty media list is refused even when the media is the built-in blank one.
    if (!ctx || !group || !media || !time || !param || !ctx->group_list.load() || !ctx->media_list.load())
        return KW_ERR(kBad);
    if (!IsProjectMedia(ctx, media)) return KW_ERR(kBad);
    // No element is added under an export's walk.
    SlideEditHold edit(ctx);
    if (!edit) return KW_ERR(kBad);
    UpdateSameMedia(group, media, time->media_start, time->media_end);

    // Stays at 1 on return, whereas apiUpdateElementMedia stores 0 again at its end.
    ctx->nSkipDecode.store(1);
    kw::ScopedLock lock(ctx->mutex_group_list);
    KW_LOG(AV_LOG_VERBOSE,
           "apiAddSlideGroupElement hGroup:%p hMedia:%p nSameMedia:%d\t\tclip start: %.1f %.1f %.1f %.1f clip end: "
           "%.1f %.1f %.1f %.1f\n",
           static_cast<void *>(group), static_cast<void *>(media), group->nSameMedia, param->rt_clip_start[0],
           param->rt_clip_start[1], param->rt_clip_start[2], param->rt_clip_start[3], param->rt_clip_end[0],
           param->rt_clip_end[1], param->rt_clip_end[2], param->rt_clip_end[3]);
    KW_LOG(AV_LOG_VERBOSE,
           "apiAddSlideGroupElement media_time_start:%lld media_time_end:%lld timeline_start:%lld timeline_end:%lld\n",
           static_cast<long long>(time->media_start), static_cast<long long>(time->media_end),
           static_cast<long long>(time->timeline_start), static_cast<long long>(time->timeline_end));
    const AddArgs a = {SlideCropCaller::AddElement, time->media_start, time->media_end, time->timeline_start,
                       time->timeline_end, time->kind};
    return AddElement(ctx, group, media, a, param);
}

KW_API int apiAddSlideGroupElement2(SlideContext *ctx, SlideGroup *group, SlideMedia *media, int64_t media_start,
                                    int64_t media_end, int64_t timeline_start, int64_t timeline_end,
                                    FilterMoveParam *param) {
    if (!ctx || !group || !media || !param || !ctx->media_list.load()) return KW_ERR(kBad);
    // This form accepts only top-level groups.
    if (!SlideFindTopGroup(ctx, group) || !IsProjectMedia(ctx, media)) return KW_ERR(kBad);
    SlideEditHold edit(ctx);
    if (!edit) return KW_ERR(kBad);
    ctx->nSkipDecode.store(1);
    kw::ScopedLock lock(ctx->mutex_group_list);
    // No time kind can be passed in this form, so it is 0; nSameMedia is not recomputed either.
    const AddArgs a = {SlideCropCaller::AddElement2, media_start, media_end, timeline_start, timeline_end, 0};
    return AddElement(ctx, group, media, a, param);
}
