// The evaluation of a context's layers for one frame into render items.
#include <cstring>

#include "common/common.h"
#include "compositor/layer_eval.h"

namespace {

// Ids of the owner group: its own index and the effective one (the parent's, or the
// image source group's, which wins).
struct GroupIds {
    int own = 0;
    int effective = 0;
    int flags = 0;
};

// Without an owner all ids stay 0. The later assignment wins: own index 3, parent 7 and image
// source group 9 give own 3 and effective 9, while the flags still come from the owner itself.
GroupIds OwnerIds(const SlideGroup *owner) {
    GroupIds ids;
    if (!owner) return ids;
    FilterGroupView g = FilterDescribeGroup(owner);
    ids.own = ids.effective = g.index;
    ids.flags = g.flags;
    if (g.parent) ids.effective = FilterDescribeGroup(g.parent).index;
    if (g.image_source) ids.effective = FilterDescribeGroup(g.image_source).index;
    return ids;
}

// The frame's picture as the caller passed it, shared by all layers of one call. The pixels are
// borrowed, and items may point straight at them, so they must outlive the render list.
struct Source {
    int fmt, width, height, pitch, resource_id, caller_int;
    uint8_t *pixels;
    void *caller_data;
};

// Returns null when memory runs out. The zeroed allocation leaves next null, which ends the chain
// for FreeMasks. The pixels are only pointed to, not copied, and freeing the item does not free
// them.
FilterMaskItem *MakeMaskItem(const FilterNode *n, const FilterMaskValues &v, int group_id) {
    auto *m = static_cast<FilterMaskItem *>(av_mallocz(sizeof(FilterMaskItem)));
    if (!m) return nullptr;
    m->filter = n->media ? FilterDescribeMedia(n->media).video_filter : nullptr;
    m->width = v.width;
    m->height = v.height;
    m->stride = v.stride;
    m->fmt = SLIDE_PIX_BGRA;
    m->pixels = v.pixels;
    m->is_mask = 1;
    memcpy(m->show, v.show, sizeof m->show);
    memcpy(m->crop, v.crop, sizeof m->crop);
    m->mask_media_id = v.mask_media_id;
    m->group_id = group_id;
    m->threshold_low = v.threshold_low;
    m->threshold_high = v.threshold_high;
    return m;
}

void FreeMasks(FilterMaskItem *m) {
    while (m) {
        // The link is read before the item that holds it is freed.
        FilterMaskItem *next = m->next;
        av_free(m);
        m = next;
    }
}

// Fills a render item for the layer from its shape and the source.
void FillItem(RenderItem *it, const FilterNode *n, const FilterLayerShape &s, float p, const Source &src,
              uint8_t *pixels, int pitch, const GroupIds &ids) {
    const FilterMoveParam &m = n->param;
    // Key point layers take no value, filter, angle or drawing hook; those fields keep the zeros
    // of the fresh item.
    const bool key_path = (m.move_type == FILTER_MOVE_KEY_POINTS);
    it->w = src.width;
    it->h = src.height;
    it->pitch = pitch;
    it->fmt = src.fmt;
    it->buff = pixels;
    it->resourceId = src.resource_id;
    it->caller_int = src.caller_int;
    it->caller_data = src.caller_data;
    it->tag = m.tag;
    if (!key_path) {
        // The value moves in a straight line with progress: start 20, end 60 and p = 25 give 20 +
        // 40 * 25 / 100 = 30.
        if (m.value_start != 0 || m.value_end != 0)
            it->value = static_cast<float>(m.value_start) + static_cast<float>(m.value_end - m.value_start) * p / 100;
        it->value_a = m.value_a;
        it->value_b = m.value_b;
    }
    it->progress = s.progress;
    it->alpha = m.alpha;
    it->transparency = s.transparency;
    it->move_id = s.move_id;
    it->point_count = s.point.point_count;
    if (s.point.point_count > 0) memcpy(it->points, s.point.points, sizeof it->points);
    memcpy(it->show, s.show, sizeof it->show);
    memcpy(it->crop, s.crop, sizeof it->crop);
    it->group_flags = ids.flags;

    FilterMediaView own = n->media ? FilterDescribeMedia(n->media) : FilterMediaView{};
    // Layers without media, media of type 12 and key point layers report the effective group;
    // other layers report the owner's own index.
    it->groupId = (!n->media || own.type == 12 || key_path) ? ids.effective : ids.own;
    if (n->media && !key_path) {
        it->filter = own.video_filter;
        // These values are written into the media's own effect list, which the item points to and
        // does not copy. Evaluating another frame therefore changes what earlier items see.
        for (FilterEffect *e = own.video_filter; e; e = e->next) e->value_now = (e->value_to - e->value_from) * p / 100;
        // Angle and flip come from the alias source when there is one, but the filter and the
        // drawing hook stay with the media itself. Angles wrap at a full turn: 270 + 180 gives 90.
        FilterMediaView v = own.alias_source ? FilterDescribeMedia(own.alias_source) : own;
        it->angle = (v.angle_user + v.angle_self) % 360;
        it->angle_self = v.angle_self;
        it->flip = v.flip;
        it->user_draw = own.user_draw;
        it->user_draw_data = own.user_draw_data;
    }
}

// Adds at the tail, so the render list keeps the order of the layers. The item's next must be
// null, as the zeroed allocation leaves it.
void Append(SlideFrame *frame, RenderItem *it) {
    RenderItem **tail = &frame->render_list;
    while (*tail) tail = &(*tail)->next;
    *tail = it;
}

// One layer; 1 or a code.
int EvaluateLayer(FilterContext *ctx, FilterNode *n, int64_t t, SlideFrame *frame, const Source &src,
                  const GroupIds &ids) {
    FilterLayerTiming timing = FilterEvaluateTiming(n, t);
    // Skipped layers leave before the effects run, so they cost no pixel work and do not touch the
    // effect cache.
    if (timing.state == FILTER_LAYER_SKIPPED) return 1;
    float dw = 0, dh = 0;
    FilterDestinationSize(n, src.width, src.height, &dw, &dh);

    uint8_t *pixels = nullptr;
    int pitch = 0;
    int rc = FilterApplyLayerEffects(n, src.fmt, src.pixels, src.width, src.height, src.pitch, &pixels, &pitch);
    if (rc < 1) return rc;

    FilterMaskItem *mask = nullptr;
    // A layer carries one mask at most, and the overlay wins when both pictures are set. The
    // overlay follows the time, the gray mask the progress.
    if (n->param.apng || n->param.gray_png) {
        FilterMaskValues v;
        rc = n->param.apng ? FilterOverlayValues(ctx, n, t, dw, dh, &v)
                           : FilterMaskPictureValues(ctx, n, timing.progress, dw, dh, &v);
        if (rc < 1) return rc;
        mask = MakeMaskItem(n, v, ids.effective);
        if (!mask) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }

    FilterLayerShape shape =
        FilterEvaluateShape(n, t, timing.progress, timing.transparency, dw, dh, src.width, src.height);
    RenderItem *it = shape.emit ? static_cast<RenderItem *>(av_mallocz(sizeof(RenderItem))) : nullptr;
    if (!it) {
        FreeMasks(mask);  // no item to carry it
        // A layer without an item does not stop the frame; the layers after it are still
        // evaluated.
        return 1;
    }
    FillItem(it, n, shape, timing.progress, src, pixels, pitch, ids);
    Append(frame, it);
    // From here the item owns the mask, and FilterFreeRenderItems releases both.
    it->mask = mask;
    return 1;
}

}  // namespace

// The checks run in order: no context gives 0, a context without layers gives 1 even when frame is
// null. If a layer fails, the items appended before it stay in the frame's list, so the caller
// still has to free them.
int apiFilterProcessPreviewFrame(FilterContext *ctx, int64_t time, int, uint8_t *, int, int, int, SlideFrame *frame,
                                 int src_fmt, uint8_t *src, int src_width, int src_height, int src_pitch,
                                 int resource_id, int caller_int, void *caller_data) {
    if (!ctx) return 0;
    if (!ctx->head) return 1;
    if (!frame) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const GroupIds ids = OwnerIds(ctx->owner);
    KW_LOG(AV_LOG_DEBUG, " apiFilterProcessPreviewFrame pts:%lld groupId:%d\n", static_cast<long long>(time),
           ids.effective);
    const Source s{src_fmt, src_width, src_height, src_pitch, resource_id, caller_int, src, caller_data};
    for (FilterNode *n = ctx->head; n; n = n->next) {
        int rc = EvaluateLayer(ctx, n, time, frame, s, ids);
        if (rc < 1) return rc;
    }
    return 1;
}

// Frees the items and their masks but not the pixels they point to. The head is passed by value,
// so the caller's own list pointer must be reset before it is used again.
void FilterFreeRenderItems(RenderItem *head) {
    while (head) {
        RenderItem *next = head->next;
        FreeMasks(head->mask);
        av_free(head);
        head = next;
    }
}
