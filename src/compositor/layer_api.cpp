// The layer API: contexts and their layers, timing, speed, crop sync and release.
#include "compositor/compositor.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "common/ownership.h"

namespace {

// A crop of four zeros, or one with no positive value, counts as not given, so
// apiFilterSyncClipRect leaves it as it is.
bool AnyAboveZero(const float r[4]) { return r[0] > 0 || r[1] > 0 || r[2] > 0 || r[3] > 0; }

// Frees a layer and everything it owns.
void FreeNode(FilterNode *node) {
    // Also takes a half-built layer: apiFilterAddFilter calls it when CopyOwnedParts fails, so by
    // then the pointers freed below must be null or the layer's own copies. The media is not freed
    // here, because the layer only points at it.
    if (!node) return;
    av_freep(&node->apng_frame);
    av_freep(&node->effect_cache);
    FilterApngState *s = node->apng_states;
    while (s) {
        // Read before DeleteRecord, since the link goes with the record.
        FilterApngState *next = s->next;
        if (s->reader) apiApngClose(s->reader);
        kw::DeleteRecord(s);
        s = next;
    }
    av_free(node->param.apng);
    av_free(node->param.gray_png);
    av_free(node->param.points);
    av_free(node->param.wipe_dir);
    av_free(node->param.shake);
    av_free(node->param.push_dir);
    kw::DeleteRecord(node);
}

// rt_clip_start and rt_clip_end divided by (dx, dy), into the normalised pair.
void Normalise(FilterMoveParam *p, double dx, double dy) {
    // The rectangles run left, top, right, bottom, so even indexes are divided by the width and
    // odd ones by the height. Neither divisor may be zero; apiFilterAddFilter sees to that by
    // checking both sizes first.
    for (int i = 0; i < 4; ++i) {
        double d = (i % 2 == 0) ? dx : dy;
        p->rt_clip_start_norm[i] = static_cast<float>(p->rt_clip_start[i] / d);
        p->rt_clip_end_norm[i] = static_cast<float>(p->rt_clip_end[i] / d);
    }
}

// Writes the normalised crops for a media of (w, h), the rotated size. A crop of a
// media turned by 90 or 270 degrees that lies outside it was given unturned and is
// normalised by the exchanged size.
void NormaliseCrops(FilterMoveParam *p, int w, int h, int angle_self) {
    Normalise(p, w, h);
    // Example: a 1920x1080 picture turned by 90 has w 1080 and h 1920. A crop with right 1920 and
    // bottom 1080 first gives 1.78 and 0.56; 1.78 is over 1.1, so both crops are divided again, by
    // (1920, 1080), and the edges become 1 and 1. An overshoot of up to a tenth keeps the first
    // result. The start crop alone decides for both.
    if ((angle_self == 90 || angle_self == 270) &&
        (p->rt_clip_start_norm[2] > 1.1f || p->rt_clip_start_norm[3] > 1.1f)) {
        const float *c = p->rt_clip_start;
        // Points into p, so the last print shows the values after the second division.
        const float *n = p->rt_clip_start_norm;
        printf("rt_clip_start(%.1f %.1f %.1f %.1f) base %d %d\n", c[0], c[1], c[2], c[3], w, h);
        printf("rt_clip_start2(%.1f %.1f %.1f %.1f)\n", n[0], n[1], n[2], n[3]);
        Normalise(p, h, w);
        printf("rt_clip_start2(%.1f %.1f %.1f %.1f)\n", n[0], n[1], n[2], n[3]);
        fflush(stdout);
    }
}

// A layer's own copy of one record the host's description points at (null stays null).
template <typename T>
bool CopyRecord(const T *host, T **own) {
    *own = nullptr;
    // Returning true here lets the caller tell an absent record from a failed allocation.
    if (!host) return true;
    *own = static_cast<T *>(av_malloc(sizeof(T)));
    if (!*own) return false;
    memcpy(*own, host, sizeof(T));
    return true;
}

// The layer's own copies of the host's overlay, mask, key points and movement
// parameters (the host may free its records once the call returns); 1 or a code.
int CopyOwnedParts(FilterNode *node, const FilterMoveParam *host) {
    FilterMoveParam &p = node->param;
    // The caller has just copied the host's struct, so these fields still hold the host's
    // pointers. They are all cleared before the first allocation; otherwise a failure further down
    // would make FreeNode free the host's records.
    p.apng = nullptr;
    p.gray_png = nullptr;
    p.points = nullptr;
    p.wipe_dir = nullptr;
    p.shake = nullptr;
    p.push_dir = nullptr;
    if (!CopyRecord(host->wipe_dir, &p.wipe_dir) || !CopyRecord(host->shake, &p.shake) ||
        !CopyRecord(host->push_dir, &p.push_dir))
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    if (host->apng) {
        // strnlen stops at the size of the state's path, so a text with no terminator within that
        // span is refused and the strcpy below stays inside its destination.
        if (strnlen(host->apng->path, sizeof(FilterApngState::path)) >= sizeof(FilterApngState::path))
            return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        auto *copy = static_cast<FilterApngParam *>(av_malloc(sizeof(FilterApngParam)));
        if (!copy) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        memcpy(copy, host->apng, sizeof(FilterApngParam));
        // A layer keeps one overlay; the copied link would still point at a record of the host's.
        copy->next = nullptr;
        // Handed to the layer before the state is allocated, so that FreeNode finds it if that
        // allocation fails.
        p.apng = copy;
        FilterApngState *state = kw::NewRecord<FilterApngState>();
        if (!state) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        strcpy(state->path, copy->path);
        node->apng_states = state;
    }
    if (host->gray_png) {
        if (strnlen(host->gray_png->path, sizeof(FilterGrayPng::path)) >= sizeof(FilterGrayPng::path))
            return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        auto *copy = static_cast<FilterGrayPng *>(av_malloc(sizeof(FilterGrayPng)));
        if (!copy) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        memcpy(copy, host->gray_png, sizeof(FilterGrayPng));
        p.gray_png = copy;
    }
    if (host->point_count > 0 && host->points) {
        size_t bytes = static_cast<size_t>(host->point_count) * sizeof(SlideShowPoint);
        auto *copy = static_cast<SlideShowPoint *>(av_malloc(bytes));
        if (!copy) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        memcpy(copy, host->points, bytes);
        p.points = copy;
    } else {
        // A count without an array, or a negative one, becomes zero, so a positive count in the
        // layer goes with an array.
        p.point_count = 0;
    }
    return 1;
}

// Effects are computed once for pictures that do not change (stills and host buffers)
// and again for every frame of anything else.
int EffectsEveryFrame(int media_type) { return (media_type == 3 || media_type == 4) ? 0 : 1; }

// value x old / new, truncated toward zero, kept inside int64.
int64_t Rescale(int64_t v, double old_speed, double new_speed) {
    double r = static_cast<double>(v) * old_speed / new_speed;
    // The negated comparison also catches NaN, which becomes 0. Both bounds lie just inside int64
    // (about 9.223e18), because casting a double beyond the range is undefined. In range, 1001
    // taken from speed 1 to 2 is 500.5 and gives 500.
    if (!(r < 9.2e18)) return r != r ? 0 : INT64_MAX;
    if (!(r > -9.2e18)) return INT64_MIN;
    return static_cast<int64_t>(r);
}

}  // namespace

FilterContext *apiFilterCreate() { return kw::NewRecord<FilterContext>(); }

// apiFilterClose needs the context to reach the layers, so it has to run before this.
void FilterContextDelete(FilterContext *ctx) { kw::DeleteRecord(ctx); }

void apiFilterSetLoadImageCallback(FilterContext *ctx, SlideLoadImageCallback cb, void *user) {
    // A null callback is ignored; it does not clear the one already set.
    if (!ctx || !cb) return;
    ctx->load_image = cb;
    ctx->load_image_user = user;
    KW_LOG(AV_LOG_INFO, "apiFilterSetLoadImageCallback\n");
}

FilterNode *apiFilterAddFilter(FilterContext *ctx, SlideMedia *media, FilterMoveParam *param) {
    if (param) {
        KW_LOG(AV_LOG_DEBUG, "apiFilterAddFilter transparency_in:%d transparency_out:%d gray_png:0x%.8x\n",
               param->transparency_in, param->transparency_out,
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(param->gray_png)));
    }
    if (!ctx) return nullptr;
    if (!param) {
        kw::SetLastError(KW_ERR(SLIDE_ERR_BAD_ARGUMENT));
        return nullptr;
    }
    int w = 0, h = 0, type = 0;  // no media: a group layer, whose picture changes every frame
    if (media) {
        FilterMediaView view = FilterDescribeMedia(media);
        w = view.rotated_width;
        h = view.rotated_height;
        type = view.type;
        // This writes into the host's own record and must come before that record is copied into
        // the node, or the layer would miss the normalised crops. When the size is not known, the
        // normalised fields pass through as the host filled them.
        if (w > 0 && h > 0) NormaliseCrops(param, w, h, view.angle_self);
    }

    FilterNode *node = kw::NewRecord<FilterNode>();
    if (!node) {
        kw::SetLastError(KW_ERR(SLIDE_ERR_NO_MEMORY));
        return nullptr;
    }
    node->param = *param;
    node->media = media;
    int rc = CopyOwnedParts(node, param);
    if (rc < 1) {
        FreeNode(node);
        kw::SetLastError(rc);
        return nullptr;
    }
    if (media) {
        node->media_width = w;
        node->media_height = h;
    }
    node->effects_every_frame = EffectsEveryFrame(type);

    // Linked only once whole.
    if (!ctx->head) {
        ctx->head = node;
    } else {
        // New layers go to the tail, so the list keeps the order in which they were added.
        FilterNode *last = ctx->head;
        while (last->next) last = last->next;
        last->next = node;
    }
    return node;
}

int apiFilterSetFilterTime(FilterContext *ctx, FilterNode *node, int64_t start, int64_t end) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // The handle is compared by address and not dereferenced until it is found in the list, so a
    // layer of another context gives a code.
    FilterNode *n = ctx->head;
    while (n && n != node) n = n->next;
    if (!n || !node) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    n->start = start;
    n->end = end;
    return 1;
}

void apiFilterUpdateMedia(FilterContext *ctx, SlideMedia *media) {
    KW_LOG(AV_LOG_INFO, "apiFilterUpdateMedia in \n");
    if (ctx && ctx->head) {
        // Only the first layer changes its media; the layers after it keep theirs.
        FilterNode *n = ctx->head;
        n->media = media;
        // Without media the type is 0, as for a group layer, so the effects are computed for every
        // frame.
        n->effects_every_frame = EffectsEveryFrame(media ? FilterDescribeMedia(media).type : 0);
        n->effects_applied = 0;
    }
    KW_LOG(AV_LOG_INFO, "apiFilterUpdateMedia out \n");
}

int apiFilterSyncClipRect(FilterContext *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    for (FilterNode *n = ctx->head; n; n = n->next) {
        if (!n->media) continue;
        // An alias takes the factor of the media it stands for.
        float f = FilterDescribeMedia(FilterMediaOrSource(n->media)).sws;
        // A factor of 0 would wipe out the crop, and 1 changes nothing. With 0.5, a right edge of
        // 640 becomes 320.
        if (f == 0.0f || f == 1.0f) continue;
        float *s = n->param.rt_clip_start;
        if (AnyAboveZero(s)) {
            KW_LOG(AV_LOG_INFO, "apiFilterSyncClipRect rt_clip_start start %.1f:%.1f:%.1f:%.1f", s[0], s[1], s[2],
                   s[3]);
            for (int i = 0; i < 4; ++i) s[i] *= f;
            KW_LOG(AV_LOG_INFO, "apiFilterSyncClipRect rt_clip_start end %.1f:%.1f:%.1f:%.1f", s[0], s[1], s[2],
                   s[3]);
        }
        float *e = n->param.rt_clip_end;
        if (AnyAboveZero(e)) {
            KW_LOG(AV_LOG_INFO, "apiFilterSyncClipRect rt_clip_end start %.1f:%.1f:%.1f:%.1f", e[0], e[1], e[2],
                   e[3]);
            for (int i = 0; i < 4; ++i) e[i] *= f;
            KW_LOG(AV_LOG_INFO, "apiFilterSyncClipRect rt_clip_end end %.1f:%.1f:%.1f:%.1f", e[0], e[1], e[2],
                   e[3]);
        }
    }
    return 1;
}

int apiFilterSetSpeed(FilterContext *ctx, double speed) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // The speed becomes a divisor in Rescale. The negated test refuses NaN along with zero and
    // negative values; an infinite speed would turn finite times into 0.
    if (!(speed > 0) || !std::isfinite(speed)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // The stored times already fit the speed in force, so they are converted from that one and not
    // from speed 1. A start of 4000 at speed 1 becomes 2000 at speed 2, then 1000 at speed 4 (2000
    // x 2 / 4).
    double old = ctx->preview_speed;
    for (FilterNode *n = ctx->head; n; n = n->next) {
        n->start = Rescale(n->start, old, speed);
        n->end = Rescale(n->end, old, speed);
        n->param.fade_in = Rescale(n->param.fade_in, old, speed);
        n->param.fade_out = Rescale(n->param.fade_out, old, speed);
    }
    ctx->preview_speed = speed;
    return 1;
}

int apiFilterFreeMemory(FilterContext *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    for (FilterNode *n = ctx->head; n; n = n->next) {
        // The layers stay in the list and can be used again: av_freep also nulls the pointer, and
        // FilterOverlayValues allocates a new canvas when it finds null.
        av_freep(&n->apng_frame);
        av_freep(&n->effect_cache);
        n->effect_cache_width = n->effect_cache_height = 0;
        for (FilterApngState *s = n->apng_states; s; s = s->next) {
            if (s->reader) apiApngClose(s->reader);
            // A null reader makes FilterOverlayValues open the file again at its first frame.
            // loops_played is kept, so a looping overlay resumes in the same round: with
            // loops_played 2000 and layer time 2300, it reads on until frame_time reaches 300.
            s->reader = nullptr;
            s->frame_time = 0;
        }
        n->effects_applied = 0;
    }
    return 1;
}

int apiFilterClose(FilterContext *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    FilterNode *n = ctx->head;
    // Emptied first, so the context does not point at freed layers. The context itself remains,
    // and a second close finds no layers and returns 1.
    ctx->head = nullptr;
    while (n) {
        FilterNode *next = n->next;
        FreeNode(n);
        n = next;
    }
    return 1;
}
