// The frame walk over the group tree: which groups are on screen, the time at which each
// is evaluated, child groups and elements drawn level by level, and the group's own layer.
#include "slide/slide_walk.h"
#include "slide/slide_walk_group_internal.h"

#include "common/common.h"
#include "compositor/compositor.h"
#include "slide/slide_group_tree.h"

namespace {

// One call of the walk: the time it was asked for (for the media wait) and whether only
// the first group of the list is walked (a child group or an image source).
struct Walk {
    int64_t asked_time;
    bool single;
};

int WalkGroups(SlideContext *ctx, SlideGroup *first, int64_t time, SlideFrame *frame, const Walk &w);

bool HasOwnLayer(const SlideGroup *g) { return g->layer.move_type != 0 || g->layer.apng || g->layer.gray_png; }

bool FirstShowsMix(const SlideGroup *g) {
    const SlideGroupElement *e = g->elements.load();
    // A dump alias made for a leaf carries the mix flag itself (as in the element hand-off).
    return e && e->media && (e->media->mix.load() || SlideMediaShown(e->media)->mix.load());
}

// Step 7: the composed buffer of a group with a layer of its own. False when memory is
// short (the last error and stop are set).
bool EnsureLayerBuffer(SlideContext *ctx, SlideGroup *g) {
    if (!HasOwnLayer(g) || g->layer_buffer) return true;
    const int64_t bytes = int64_t(ctx->frame_width) * ctx->frame_height * 4;
    KW_LOG(AV_LOG_VERBOSE, "group_list->buf line:%d\n", __LINE__);
    g->layer_buffer = bytes > 0 && bytes <= INT32_MAX ? static_cast<uint8_t *>(av_mallocz(size_t(bytes))) : nullptr;
    if (g->layer_buffer) return true;
    kw::slide::StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
    return false;
}

// Step 9: child groups and elements, level by level.
int DrawLevels(SlideContext *ctx, SlideGroup *g, int64_t check, SlideFrame *frame, const Walk &w) {
    const int64_t gs = g->start.load();
    for (int level = 1; level <= g->element_counts && !ctx->stop.load(); ++level) {
        SlideGroup *child = nullptr;
        for (SlideGroup *c = g->children.load(); c; c = c->next.load())
            if (c->level == level) {
                child = c;
                break;
            }
        if (child) {
            if (child->show_status.load() == 1) continue;
            KW_LOG(AV_LOG_DEBUG, "PreviewProcessGroupList child group:%d timeline:%lld-%lld dispatching_time_check:%lld\n",
                   child->index, (long long)child->start.load(), (long long)child->end.load(), (long long)check);
            const int64_t cend = child->end.load();
            if (check < gs + child->start.load() || (cend > 0 && check >= gs + cend)) continue;
            const Walk one{w.asked_time, true};
            int r = WalkGroups(ctx, child, check - gs, frame, one);
            KW_LOG(AV_LOG_DEBUG, "PreviewProcessGroupList child group:%d ret:%d\n", child->index, r);
            for (SlideGroup *n = child->next.load(); r >= 0 && n && n->level == level + 1; n = n->next.load()) {
                KW_LOG(AV_LOG_DEBUG, "PreviewProcessGroupList next child group:%d\n", n->index);
                ++level;
                r = WalkGroups(ctx, n, check - gs, frame, one);
            }
            if (r < 0) return r;
            continue;
        }
        SlideGroupElement *e = nullptr;
        for (SlideGroupElement *x = g->elements.load(); x; x = x->next.load())
            if (x->level == level) {
                e = x;
                break;
            }
        if (!e) {
            KW_LOG(AV_LOG_DEBUG, "PreviewProcessGroupList level:%d element_counts:%d\n", level, g->element_counts);
            continue;
        }
        if (e->show_status.load() == 1) {
            KW_LOG(AV_LOG_DEBUG, "PreviewProcessGroupList discard level:%d time:%lld-%lld\n", level,
                   (long long)e->timeline_start, (long long)e->timeline_end);
            continue;
        }
        const int r = SlideWalkElement(ctx, g, e, check, frame);
        if (r < 0) return r;
        if (r == 2) break;  // a cut-list seek: the rest of this frame is not drawn
        if (g->show_status.load() == 2 || e->show_status.load() == 2) ++level;
    }
    return 1;
}

// Step 10: the group's own layer over its composed picture.
int DrawGroupLayer(SlideContext *ctx, SlideGroup *g, int64_t check, SlideFrame *frame) {
    if (!HasOwnLayer(g)) return 1;
    if (!g->layer_context) {
        const int64_t end = g->end.load();
        KW_LOG(AV_LOG_VERBOSE, "apiFilterSetLoadImageCallback\n");
        const int r = SlideMakeLayerContext(ctx, g, nullptr, &g->layer, 0, end > 0 ? end - g->start.load() : 0,
                                            &g->layer_context);
        if (r < 1) return kw::slide::StopWith(ctx, r);
    }
    const int fw = ctx->frame_width, fh = ctx->frame_height;
    // The item's resource id: 0, which names no media.
    const int r = apiFilterProcessPreviewFrame(g->layer_context, check - g->start.load(), 1000, ctx->frame_buffer, fw,
                                               fh, fw * 4, frame, SLIDE_PIX_GROUP_VIDEO, g->layer_buffer, fw, fh,
                                               fw * 4, 0, kw::slide::WalkLastAlpha(), nullptr);
    if (r < 1) return kw::slide::StopWith(ctx, r);
    g->layer_drawn = 1;
    return 1;
}

// Step 11: a later top-level group on screen that also starts with a mix media composes
// the main picture; else this one does.
int ComposeMainPicture(SlideContext *ctx, SlideGroup *g, int64_t time, SlideFrame *frame) {
    if (!FirstShowsMix(g)) return 1;
    KW_LOG(AV_LOG_DEBUG, "PreviewProcessGroupList line:%d \n", __LINE__);
    for (SlideGroup *n = g->parent ? nullptr : g->next.load(); n; n = n->next.load()) {
        const int64_t s = n->start.load(), end = n->end.load();
        const bool on = s <= time && (end <= 0 || time < end + n->tail.load());
        if (on && FirstShowsMix(n)) return 1;
    }
    const int r = SlideWalkComposeBlendTrees(ctx, g, time, frame);
    if (r < 1) return kw::slide::StopWith(ctx, r);
    return 1;
}

bool PrePreviewPending(const SlideGroup *g) {
    const SlideGroupElement *e = g->elements.load();
    return !g->parent && e && e->media && e->media->pre_preview && !e->media->pre_preview_done.load();
}

// Steps 5 to 12 for one group on screen. 1 to go on with the next group, 0 to end the
// walk with 1, or a code.
int WalkOne(SlideContext *ctx, SlideGroup *g, int64_t time, SlideFrame *frame, const Walk &w) {
    if (SlideGroup *src = g->image_source) {
        ctx->image_group_pass = 1;
        const int r = WalkGroups(ctx, src, src->start.load(), frame, Walk{w.asked_time, true});
        ctx->image_group_pass = 0;
        if (r < 0) return r;
    }
    const int64_t check = SlideGroupCheckTime(ctx, g, time);
    KW_LOG(AV_LOG_DEBUG,
           "Group index:%d timeline:%lld-%lld dispatching_time:%lld repeat:%d elements_duration:%lld "
           "dispatching_time_check:%lld \n",
           g->index, (long long)g->start.load(), (long long)g->end.load(), (long long)time, g->repeat.load(),
           (long long)g->repeat_period, (long long)check);
    if (!EnsureLayerBuffer(ctx, g)) return 0;
    KW_LOG(AV_LOG_DEBUG, "PreviewProcessGroupList group:%d dispatching_time_check:%lld\n", g->index, (long long)check);
    int r = kw::slide::WaitForGroupMedia(ctx, g, check, w.asked_time);
    if (r < 0) return r;
    kw::slide::WalkLastAlpha() = 0;
    r = DrawLevels(ctx, g, check, frame, w);
    if (r < 0) return r;
    if (g->show_status.load() == 2) return 1;
    if ((r = DrawGroupLayer(ctx, g, check, frame)) < 0) return r;
    if ((r = ComposeMainPicture(ctx, g, time, frame)) < 0) return r;
    if (g->parent) {
        KW_LOG(AV_LOG_DEBUG, "PreviewProcessGroupList line:%d \n", __LINE__);
        return 0;
    }
    if (ctx->image_group_pass) {
        KW_LOG(AV_LOG_DEBUG, "PreviewProcessGroupList nRefGroupRendering break\n");
        return 0;
    }
    return PrePreviewPending(g) ? 0 : 1;
}

int WalkGroups(SlideContext *ctx, SlideGroup *first, int64_t time, SlideFrame *frame, const Walk &w) {
    if (first)
        KW_LOG(AV_LOG_DEBUG,
               "PreviewProcessGroupList IN totaltime:%lld Group index:%d timeline:%lld-%lld dispatching_time:%lld "
               "repeat:%d nSameMedia:%d elements_duration:%lld\n",
               (long long)ctx->totaltime.load(), first->index, (long long)first->start.load(),
               (long long)first->end.load(), (long long)time, first->repeat.load(), first->nSameMedia,
               (long long)first->repeat_period);
    for (SlideGroup *g = first; g; g = w.single ? nullptr : g->next.load()) {
        if (ctx->stop.load()) return 1;
        if (g->show_status.load() == 1) {
            KW_LOG(AV_LOG_DEBUG, "PreviewProcessGroupList discard index:%d group:%lld-%lld\n", g->index,
                   (long long)g->start.load(), (long long)g->end.load());
            continue;
        }
        if (!SlideGroupInWindow(g, time)) continue;
        if (!g->parent) kw::slide::TriggerDecodeAhead(ctx, time);
        const int r = WalkOne(ctx, g, time, frame, w);
        if (r < 0) return r;
        if (r == 0) return 1;
    }
    return 1;
}

}  // namespace

bool SlideGroupInWindow(const SlideGroup *g, int64_t time) {
    const int64_t start = g->start.load(), end = g->end.load();
    if (time < start) return false;
    if (end >= 1 && time >= end + g->tail.load()) return false;
    if (start == 0 && end == 0 && time > 0) return false;
    return true;
}

int64_t SlideGroupCheckTime(SlideContext *ctx, SlideGroup *g, int64_t time) {
    int64_t check = time;
    const int64_t start = g->start.load();
    if (const SlideGroup *ref = g->referencing_group) {
        const int64_t d = ctx->dispatching_time.load();
        if (ref->start.load() <= d && d <= ref->end.load()) {
            if (ref->image_mode == 1) check = start;
            else if (ref->image_mode == 2) check = g->end.load() - 1000;
        }
    }
    const int64_t period = g->repeat_period;
    // One period after the start the group begins its next round.
    if (g->repeat.load() && g->elements.load() && period > 0 && period <= time - start)
        check = start + (check - start) % period;
    return check;
}

int PreviewProcessGroupList(SlideContext *ctx, SlideGroup *first, int64_t time, SlideFrame *frame) {
    if (!ctx || !frame) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return WalkGroups(ctx, first, time, frame, Walk{time, first != ctx->group_list.load()});
}
