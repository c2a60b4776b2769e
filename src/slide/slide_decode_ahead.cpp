// Decode-ahead: which media must be opened before the frame walk needs them, and the
// worker thread that opens them.
#include "slide/slide_decode_ahead.h"

#include "common/common.h"
#include "common/sync.h"
#include "slide/slide_media_open.h"
#include "slide/slide_run.h"
#include "slide/slide_walk.h"

namespace {

// Opens the media of groups near the current time before they are drawn. ThreadDecodeGroup takes
// dispatching_time once and hands the top-level groups close to it to FuncDecodeGroupList, which
// goes through child groups first, judges elements by their time windows and calls Open with a
// force level. SlideNeedDecodeGroup walks the same tree without changing it and only tells whether
// something is still to open. Times are relative to the parent, so going down a level subtracts
// the group's start. A stop or a seek elsewhere ends the pass early, and a failed open stops the
// whole project.
constexpr int64_t kLookAhead = 2000000;  // µs
constexpr int64_t kSoon = 1000000;       // µs: groups this close open completely

std::atomic<SlideOpenMediaFn> g_open_for_test{nullptr};

int Open(SlideContext *ctx, SlideMedia *media, int force) {
    // The pointer is loaded once into fn, so a reset between the test and the call cannot leave a
    // null call.
    if (SlideOpenMediaFn fn = g_open_for_test.load()) return fn(ctx, media, force);
    return SlideOpenMedia(ctx, media, force);
}

// A seek to somewhere else makes the pass useless.
bool Abandoned(SlideContext *ctx) {
    if (ctx->stop.load()) return true;
    if (!ctx->seek_video_req.load()) return false;
    // seek_time is a plain field guarded by mutex_seek. A seek to the time already being
    // dispatched does not abandon the pass.
    kw::ScopedLock lock(ctx->mutex_seek);
    return ctx->seek_time != ctx->dispatching_time.load();
}

bool Discarded(const SlideGroup *g) { return g->show_status.load() == 1; }

// An element on screen at group time u: begun and, with an end, not past it.
bool OnScreen(const SlideGroupElement *e, int64_t u) {
    // An end of 0 counts as not on screen, a negative end as open, and a positive end still
    // belongs to the window.
    return e->timeline_start <= u && e->timeline_end != 0 && (e->timeline_end < 0 || e->timeline_end >= u);
}

// A later sibling of g that is on screen at t has a media still to open: it goes first.
bool LaterSiblingWaiting(const SlideGroup *g, int64_t t) {
    // Siblings share one time base, so t can be compared with their start directly. Only their own
    // elements are looked at, not those of their child groups.
    for (const SlideGroup *s = g->next.load(); s; s = s->next.load()) {
        const int64_t end = s->end.load();
        if (s->start.load() > t || end == 0 || (end >= 0 && end < t)) continue;
        const int64_t u = t - s->start.load();
        for (const SlideGroupElement *e = s->elements.load(); e; e = e->next.load()) {
            if (!OnScreen(e, u)) continue;
            const SlideMedia *m = e->media ? SlideMediaShown(e->media) : nullptr;
            if (m && !m->ready.load()) return true;
        }
    }
    return false;
}

// A stream that ran out before element time d and shows the last frame it kept: a
// timeline seek closed it on purpose, and opening it again would change what the walk
// is showing.
bool ShowsItsLastFrame(const SlideGroupElement *e, SlideMedia *m, int64_t d) {
    if (d < 0 || m->type < kSlideFirstStreamType || m->repeat || !m->last_frame) return false;
    const int64_t play = SlideMediaPlayDuration(m);
    if (play <= 0) return false;
    const double s = m->speed > 0 ? m->speed : 1.0;
    return static_cast<double>(e->timeline_start) + static_cast<double>(play) / s < static_cast<double>(d);
}

// A group that a pass leaves alone: ended (end above 0 and before t) or discarded.
bool GroupPassed(const SlideGroup *g, int64_t t) {
    const int64_t end = g->end.load();
    return (end > 0 && end < t) || Discarded(g);
}

// A child group (time u relative to its parent) that a pass visits.
bool ChildVisited(const SlideGroup *c, int64_t u) {
    const int64_t end = c->end.load();
    return (end < 1 || u <= end) && !Discarded(c);
}

// Time into group g at t (relative to its parent), folded by its repeat period;
// negative while the group has not started.
int64_t GroupTime(const SlideGroup *g, int64_t t) {
    int64_t d = t - g->start.load();
    if (g->repeat.load() && g->repeat_period > 0 && d > g->repeat_period) d %= g->repeat_period;
    return d;
}

// Whether a pass wants an element's media open at group time d, and how hard.
struct Want {
    bool need = false;
    int force = SLIDE_OPEN_AHEAD;
};

Want ElementWant(SlideContext *ctx, const SlideGroupElement *e, int64_t d, bool preview) {
    Want w;
    if (d < 0) {
        w.need = e->timeline_start <= kLookAhead;
        if (-d < kSoon && preview && !ctx->seek_video_req.load()) w.force = SLIDE_OPEN_SOON;
    } else if (preview) {
        w.need = e->timeline_start <= d + kLookAhead && d <= e->timeline_end;
    } else {
        w.need = e->timeline_start <= d && d <= e->timeline_end;
    }
    if (d >= 0 && e->timeline_start == 0 && e->timeline_end == 0) w.need = true;
    if (e->timeline_start <= d && (e->timeline_end == 0 || d < e->timeline_end)) {
        w.need = true;
        w.force = SLIDE_OPEN_NOW;
    }
    return w;
}

// The group a pass at t works on for top-level group g, and the time it uses there:
// false when the pass leaves g alone (discarded, more than 2 s ahead, ended, or shown
// only at 0). An image group works on its source group at the source's first or last
// frame.
bool PassTarget(SlideGroup *g, int64_t t, SlideGroup **target, int64_t *at) {
    const int64_t start = g->start.load(), end = g->end.load();
    if (Discarded(g) || t < start - kLookAhead || (end > 0 && t >= end + g->tail.load()) ||
        (start == 0 && end == 0 && t > 0))
        return false;
    *target = g;
    *at = t;
    if (SlideGroup *src = g->image_source) {
        if (g->image_mode == 1) *at = src->start.load();
        else if (g->image_mode == 2) *at = src->end.load() - 1000;
        else return false;
        *target = src;
    }
    return true;
}

// A pass over g at t would open `media` for one of g's elements or its children's.
bool WantedIn(SlideContext *ctx, SlideGroup *g, int64_t t, const SlideMedia *media) {
    if (GroupPassed(g, t)) return false;
    const int64_t start = g->start.load();
    for (SlideGroup *c = g->children.load(); c; c = c->next.load())
        if (ChildVisited(c, t - start) && WantedIn(ctx, c, t - start, media)) return true;
    const bool preview = ctx->cb_video_frame_ui != nullptr;
    for (SlideGroupElement *e = g->elements.load(); e; e = e->next.load()) {
        if (!e->media || SlideMediaShown(e->media) != media) continue;
        const int64_t d = GroupTime(g, t);
        if (ElementWant(ctx, e, d, preview).need && !ShowsItsLastFrame(e, SlideMediaShown(e->media), d)) return true;
    }
    return false;
}

}  // namespace

void SlideSetDecodeAheadOpenForTest(SlideOpenMediaFn fn) { g_open_for_test.store(fn); }

int SlideNeedDecodeGroup(SlideContext *ctx, SlideGroup *first, int64_t t) {
    if (!ctx) return 0;
    for (SlideGroup *g = first; g && !ctx->stop.load(); g = g->next.load()) {
        const int64_t start = g->start.load(), end = g->end.load();
        if (g->children.load() && SlideNeedDecodeGroup(ctx, g->children.load(), t - start) > 0) return 1;
        // The group counts from 2 s before its start until its end plus tail; an end below 1 is
        // open. With start 5000000, t = 3000000 passes and t = 2999999 does not.
        if (t < start - kLookAhead || !(end < 1 || t <= end + g->tail.load())) continue;
        for (SlideGroupElement *e = g->elements.load(); e; e = e->next.load()) {
            SlideMedia *m = e->media ? SlideMediaShown(e->media) : nullptr;
            if (m && !m->ready.load()) return 1;
            if (g->nSameMedia > 0) break;
        }
    }
    return 0;
}

int FuncDecodeGroupList(SlideContext *ctx, SlideGroup *g, int64_t t) {
    if (!ctx || !g) return 0;
    if (GroupPassed(g, t)) return 1;
    const int64_t start = g->start.load();
    for (SlideGroup *c = g->children.load(); c; c = c->next.load()) {
        if (ChildVisited(c, t - start)) {
            const int r = FuncDecodeGroupList(ctx, c, t - start);
            if (r < 0) return r;
        }
    }
    const bool preview = ctx->cb_video_frame_ui != nullptr;
    int result = 0;
    for (SlideGroupElement *e = g->elements.load(); e; e = e->next.load()) {
        const int64_t d = GroupTime(g, t);
        if (Abandoned(ctx)) return result;
        if (!e->media) {
            KW_LOG(AV_LOG_WARNING, "SlideOpenMedia failed! hMedia NULL! time:%lld-%lld \n",
                   (long long)e->timeline_start, (long long)e->timeline_end);
            continue;
        }
        if (d < 0)
            KW_LOG(AV_LOG_DEBUG,
                   "ThreadDecodeGroup disp_time:%lld nElementTime:%lld Group: %lld-%lld Element: %lld-%lld status:%d\n",
                   (long long)t, (long long)d, (long long)start, (long long)g->end.load(),
                   (long long)e->timeline_start, (long long)e->timeline_end, ctx->play_status.load());
        Want w = ElementWant(ctx, e, d, preview);
        if (w.force != SLIDE_OPEN_NOW && LaterSiblingWaiting(g, t)) w.need = false;
        // An alias is shown through the media it stands for: that one is opened.
        SlideMedia *m = SlideMediaShown(e->media);
        if (m->ready.load() || !w.need || ShowsItsLastFrame(e, m, d)) continue;
        result = Open(ctx, m, w.force);
        if (result < 0) {
            KW_LOG(AV_LOG_ERROR, "SlideOpenMedia failed! ret:%d szPath:%s\n", result, m->path);
            ctx->stop.store(1);
            if (kw::GetLastError() == 0) kw::SetLastError(result);
            return result;
        }
    }
    return result;
}

int SlideMediaWantedAhead(SlideContext *ctx, SlideMedia *media, int64_t t) {
    if (!ctx || !media) return 0;
    for (SlideGroup *g = ctx->group_list.load(); g; g = g->next.load()) {
        SlideGroup *target = nullptr;
        int64_t at = 0;
        if (PassTarget(g, t, &target, &at) && WantedIn(ctx, target, at, media)) return 1;
    }
    return 0;
}

void *ThreadDecodeGroup(void *arg) {
    auto *ctx = static_cast<SlideContext *>(arg);
    SlideRunThread bind(ctx);
    const int64_t t = ctx->dispatching_time.load();
    ctx->group_decoding_over.store(0);
    KW_LOG(AV_LOG_VERBOSE, "ThreadDecodeGroup IN dispatching_time:%lld\n", (long long)t);
    for (SlideGroup *g = ctx->group_list.load(); g; g = g->next.load()) {
        if (Abandoned(ctx)) break;
        SlideGroup *target = nullptr;
        int64_t at = 0;
        if (!PassTarget(g, t, &target, &at)) continue;
        const int r = FuncDecodeGroupList(ctx, target, at);
        if (r < 0) {
            KW_LOG(AV_LOG_ERROR, "ThreadDecodeGroup FuncDecodeGroupList failed! ret:%d\n", r);
            break;
        }
    }
    ctx->group_decoding_over.store(1);
    KW_LOG(AV_LOG_VERBOSE, "ThreadDecodeGroup OUT\n");
    return nullptr;
}
