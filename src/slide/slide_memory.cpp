// Memory release of the timeline: per frame for what has passed, per seek for what is
// far from the target, and everything at the end of a run.
#include "slide/slide_memory.h"

#include "common/common.h"
#include "common/sync.h"
#include "compositor/compositor.h"
#include "media/media.h"
#include "slide/slide_decode_ahead.h"
#include "slide/slide_media_open.h"

namespace {

constexpr int64_t kInUseMargin = 100000;  // µs on both sides of an element's window

const SlideReleaseOps kRealOps = {SlideCloseMedia, apiFilterFreeMemory};
std::atomic<const SlideReleaseOps *> g_ops{&kRealOps};

const SlideReleaseOps &Ops() { return *g_ops.load(); }

// Media that a release never closes: host buffers, the main placeholders and aliases.
bool NeverClosed(const SlideMedia *m) {
    return m->type == SLIDE_MEDIA_HOST_BUFFER ||
           (m->type >= SLIDE_MEDIA_MAIN_PICTURE && m->type <= SLIDE_MEDIA_VISUAL_ALIAS);
}

// The element's layer caches, under the element mutex the frame walk evaluates it under.
void FreeElementLayer(SlideGroupElement *e) {
    if (!e->layer_context) return;
    if (e->mutex_made) {
        kw::ScopedLock lock(e->mutex);
        Ops().free_layer(e->layer_context);
    } else {
        Ops().free_layer(e->layer_context);
    }
}

void FreeGroupOwn(SlideGroup *g) {
    av_freep(&g->layer_buffer);
    if (g->layer_context) Ops().free_layer(g->layer_context);
    g->layer_drawn = 0;
}

bool Within(int64_t t, int64_t from, int64_t to) { return t >= from && t <= to; }

// The frame state of a media as a fresh open leaves it. Under the media's lock.
void ResetFrameState(SlideMedia *m) {
    m->nb_video_frame = 0;
    m->decode_skip = 0;
    m->falling_behind = 0;
    m->decoded_frame_counter = 0;
    m->pending_seek_time = -1;
    m->seek_done = 0;
    m->last_delivered_time = kSlideNoFrameTime;
}

// Start of a group on the timeline: its own start plus those of its ancestors.
int64_t TimelineStart(const SlideGroup *g) {
    int64_t s = 0;
    for (; g; g = g->parent) s += g->start.load();
    return s;
}

bool InUseIn(SlideContext *ctx, SlideGroup *g, SlideMedia *media) {
    for (SlideGroup *c = g->children.load(); c && !ctx->stop.load(); c = c->next.load())
        if (InUseIn(ctx, c, media)) return true;
    const int64_t now = ctx->dispatching_time.load();
    const int64_t group_start = TimelineStart(g);
    for (SlideGroupElement *e = g->elements.load(); e; e = e->next.load()) {
        if (!e->media || SlideMediaShown(e->media) != media) continue;
        const int64_t from = group_start + e->timeline_start - kInUseMargin;
        if (now < from) continue;
        if (e->timeline_end <= 0) return true;  // open to the group's end
        if (now <= group_start + e->timeline_end + kInUseMargin) return true;
    }
    return false;
}

// The media is still wanted: on screen elsewhere, or due for a later element so that
// the decode-ahead would open it again at once. The release keeps it (one window for
// both: a picture shown again soon is decoded once, not every frame until its next
// use). Still pictures and streams only: an animated picture keeps the old rule, a
// close and a fresh open.
bool KeptForLaterUse(SlideContext *ctx, SlideGroupElement *e) {
    SlideMedia *m = e->media;
    if (m->type != SLIDE_MEDIA_PICTURE && m->type < kSlideFirstStreamType) return false;
    // Asked also while nothing is held: the decode-ahead may be opening it right now.
    SlideMedia *shown = SlideMediaShown(m);
    const int64_t now = ctx->dispatching_time.load();
    if (SlideIsMediaInUse(ctx, ctx->group_list.load(), now, shown)) return true;
    if (!SlideMediaWantedAhead(ctx, shown, now)) return false;
    // Its next use starts where an open would leave a stream: at its cut start.
    kw::ScopedLock lock(*SlideMediaLock(m));
    if (MediaDecoder *dec = SlideMediaDecoder(m); dec && m->last_delivered_time != kSlideNoFrameTime) {
        MediaDecoderSeek(dec, m->cut_start);
        ResetFrameState(m);
        e->self_seeked = 0;
    }
    return true;
}

// Releases an element as a group release does: media in use around now (when asked)
// and media that are never closed only lose the layer caches.
void ReleaseElement(SlideContext *ctx, SlideGroupElement *e, bool test_use) {
    SlideMedia *m = e->media;
    if (!m) return;
    if (NeverClosed(m)) {
        FreeElementLayer(e);
        return;
    }
    if (test_use && m->use_count.load() > 1) {
        const int skip = SlideIsMediaInUse(ctx, ctx->group_list.load(), ctx->dispatching_time.load(), SlideMediaShown(m));
        KW_LOG(AV_LOG_VERBOSE, "SlideFreeGroupMemory line:%d skip:%d\n", __LINE__, skip);
        if (skip) {
            FreeElementLayer(e);
            return;
        }
    }
    if (test_use && KeptForLaterUse(ctx, e)) {
        FreeElementLayer(e);
        return;
    }
    SlideFreeGroupElementMemory(ctx, e, 1);
}

// A top-level group at a seek: everything below it, then its own elements and layer.
void ReleaseTopGroup(SlideContext *ctx, SlideGroup *g) {
    for (SlideGroup *c = g->children.load(); c; c = c->next.load()) SlideFreeGroupMemory(ctx, c, 1);
    if (!g->elements.load()) return;
    for (SlideGroupElement *e = g->elements.load(); e; e = e->next.load()) ReleaseElement(ctx, e, false);
    FreeGroupOwn(g);
}

bool SparedByLinks(const SlideGroup *g, int64_t t) {
    const bool own = Within(t, g->start.load(), g->end.load());
    if (const SlideGroup *src = g->image_source)
        if (own || Within(t, src->start.load(), src->end.load())) return true;
    if (const SlideGroup *ref = g->referencing_group)
        if (own || Within(t, ref->start.load(), ref->end.load())) return true;
    return false;
}

// A later element of the same group shows the same media record.
bool ShownLater(const SlideGroupElement *e) {
    for (const SlideGroupElement *n = e->next.load(); n; n = n->next.load())
        if (n->media == e->media) return true;
    return false;
}

// Ended elements of a running group: closed unless the media is still needed.
void ReleaseEndedElements(SlideContext *ctx, SlideGroup *g, int64_t t) {
    const int64_t d = t - g->start.load();
    for (SlideGroupElement *e = g->elements.load(); e; e = e->next.load()) {
        SlideMedia *m = e->media;
        if (!m || !m->ready.load() || e->timeline_end <= 0 || e->timeline_end > d) continue;
        if (m->repeat) continue;
        if (NeverClosed(m)) {
            FreeElementLayer(e);
            continue;
        }
        SlideGroupElement *next = e->next.load();
        if (next && next->media && next->media->type == SLIDE_MEDIA_VISUAL_ALIAS && next->media->alias_source == m) {
            // The alias shows this media's pictures: a stream's decoder goes, its buffers stay.
            if (m->type >= kSlideFirstStreamType) SlideFreeGroupElementMemory(ctx, e, 0);
            continue;
        }
        if (m->use_count.load() > 1 && ShownLater(e)) continue;
        if (KeptForLaterUse(ctx, e)) continue;
        SlideFreeGroupElementMemory(ctx, e, 1);
    }
}

bool OnlyStillsOrEmpty(const SlideGroup *g) {
    for (const SlideGroupElement *e = g->elements.load(); e; e = e->next.load())
        if (!e->media || e->media->type != SLIDE_MEDIA_PICTURE) return false;
    return true;
}

}  // namespace

void SlideSetReleaseOpsForTest(const SlideReleaseOps *ops) { g_ops.store(ops ? ops : &kRealOps); }

int SlideIsMediaInUse(SlideContext *ctx, SlideGroup *first, int64_t /*time*/, SlideMedia *media) {
    if (!ctx || !media) return 0;
    for (SlideGroup *g = first; g && !ctx->stop.load(); g = g->next.load())
        if (InUseIn(ctx, g, media)) return 1;
    return 0;
}

int SlideFreeGroupElementMemory(SlideContext *ctx, SlideGroupElement *e, int nFreeMem) {
    if (!e || !e->media) return 1;
    SlideMedia *m = e->media;
    if (m->type == SLIDE_MEDIA_HOST_BUFFER || m->type == SLIDE_MEDIA_DUMP_ALIAS) return 1;
    {
        // The close and the reset of the frame state are one step against an open of
        // the same media on another thread.
        kw::ScopedLock lock(*SlideMediaLock(m));
        if (m->handle || m->picture_buffer)
            KW_LOG(AV_LOG_VERBOSE, "SlideFreeGroupElementMemory handle:%p szPath:%s \n", m->handle, m->path);
        Ops().close_media(ctx, m, nFreeMem);
        ResetFrameState(m);
    }
    FreeElementLayer(e);  // outside the media's lock: the element mutex is never taken inside it
    e->self_seeked = 0;
    return 1;
}

int SlideFreeGroupMemory(SlideContext *ctx, SlideGroup *g, int recursive) {
    if (!ctx || !g) return 1;
    if (recursive)
        for (SlideGroup *c = g->children.load(); c; c = c->next.load()) SlideFreeGroupMemory(ctx, c, 1);
    if (!g->elements.load()) return 1;
    for (SlideGroupElement *e = g->elements.load(); e; e = e->next.load()) ReleaseElement(ctx, e, !recursive);
    FreeGroupOwn(g);
    return 1;
}

int SlideFreeGroupListMemoryBySeek(SlideContext *ctx, int64_t s) {
    if (!ctx) return 1;
    for (SlideGroup *g = ctx->group_list.load(); g; g = g->next.load()) {
        if (SparedByLinks(g, s)) continue;
        if (Within(s, g->start.load(), g->end.load() + g->tail.load())) continue;
        ReleaseTopGroup(ctx, g);
    }
    return 1;
}

int SlideFreeAllGroupListMemory(SlideContext *ctx) {
    if (!ctx) return 1;
    for (SlideGroup *g = ctx->group_list.load(); g; g = g->next.load()) ReleaseTopGroup(ctx, g);
    return 1;
}

int SlideFreePassedGroupListMemory(SlideContext *ctx, SlideGroup *first, int64_t t) {
    if (!ctx) return 1;
    SlideGroup *top = ctx->group_list.load();
    if (!top) return 1;
    if (ctx->recycle.load() && !top->next.load() && !top->children.load()) return 1;  // one looping group
    for (SlideGroup *g = first; g; g = g->next.load()) {
        if (!ctx->stop.load() && g->children.load())
            SlideFreePassedGroupListMemory(ctx, g->children.load(), t - g->start.load());
        const int64_t start = g->start.load(), end = g->end.load();
        if (!g->parent && start == 0 && OnlyStillsOrEmpty(g)) continue;
        if (SparedByLinks(g, t)) continue;
        // An open group (end 0) never passes.
        if (end > 0 && end + g->tail.load() < t) {
            if (!(t == start && t == end)) SlideFreeGroupMemory(ctx, g, 0);
        } else if (start <= t && !g->repeat.load() && g->nSameMedia <= 0) {
            ReleaseEndedElements(ctx, g, t);
        }
    }
    return 1;
}
