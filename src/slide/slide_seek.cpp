// Timeline seek of one group: the media time of every stream element at the seek time,
// the pending seeks, and the media that are decoded to their end to show a last frame.
#include "slide/slide_walk.h"

#include <algorithm>

#include "common/common.h"
#include "media/media.h"
#include "slide/slide_media_open.h"

namespace {

constexpr int64_t kSeekToEndLead = 200000;  // µs before the end of a media that ran out

// Stores the code of a failed open unless the word holds one, and stops the run.
void FailOpen(SlideContext *ctx, int code) {
    ctx->stop.store(1);
    if (kw::GetLastError() == 0) kw::SetLastError(code);
}

// The element outlives its media and x lies after the media ran out. A play duration
// of 0 or less has no end to seek to; a speed of 0 or less counts as 1. The media's
// length on the timeline is its play duration divided by its speed.
bool RunsOut(const SlideMedia *m, const SlideGroupElement *e, int64_t x) {
    if (m->repeat) return false;
    const int64_t d = m->play_duration;
    if (d <= 0) return false;
    const double s = m->speed > 0 ? m->speed : 1.0;
    const double shown = static_cast<double>(d) / s;
    return shown < static_cast<double>(e->timeline_end - e->timeline_start) &&
           static_cast<double>(e->timeline_start) + shown < static_cast<double>(x);
}

// Media time already played before x by a group whose elements show consecutive pieces
// of one media (the sum starts from -1); below 1 when nothing was played.
int64_t PlayedBefore(const SlideGroup *g, int64_t x) {
    int64_t sum = -1, covered = 0;
    const SlideGroupElement *prev = nullptr;
    for (const SlideGroupElement *el = g->elements.load(); el; el = el->next.load()) {
        const bool twin = prev && el->timeline_start == prev->timeline_start && el->timeline_end == prev->timeline_end;
        prev = el;
        if (twin) continue;
        if (el->timeline_end >= 1 && el->timeline_end < x) {
            sum += el->timeline_end - std::max(el->timeline_start, covered);
            covered = el->timeline_end;
        } else if (el->timeline_start <= x && x <= el->timeline_end) {
            sum += x - std::max(el->timeline_start, covered);
            break;
        }
    }
    return sum;
}

bool IsStream(const SlideMedia *m) { return m && m->type >= kSlideFirstStreamType; }

}  // namespace

int64_t SlideSeekMediaTime(SlideContext *ctx, SlideGroup *g, SlideGroupElement *e, int64_t x, int *seek_to_end) {
    SlideMedia *m = e->media;
    int end = RunsOut(m, e, x) ? 1 : 0;
    KW_LOG(AV_LOG_VERBOSE, "PreviewProSeekGroupList end:%d element_time:%lld element:%lld-%lld duration:%lld line:%d\n",
           end, (long long)x, (long long)e->timeline_start, (long long)e->timeline_end, (long long)m->play_duration,
           __LINE__);
    const int64_t d = m->play_duration;
    int64_t mt = 0;
    if (g->repeat.load() && x < e->timeline_start) {
        KW_LOG(AV_LOG_VERBOSE, "PreviewProSeekGroupList element_time:%lld timeline_start:%lld line:%d\n",
               (long long)x, (long long)e->timeline_start, __LINE__);
    } else if (g->nSameMedia <= 0 || g->element_counts < 2) {
        int64_t y = x - e->timeline_start;
        const double s = m->speed;
        if (s > 0) {
            const int64_t period = static_cast<int64_t>(static_cast<double>(d) / s);
            if (period > 0) y %= period;
            if (y < 0) {
                KW_LOG(AV_LOG_VERBOSE, "PreviewProSeekGroupList media_seek_time:%lld line:%d\n", (long long)y,
                       __LINE__);
            } else {
                mt = static_cast<int64_t>(static_cast<double>(y) * s);
                KW_LOG(AV_LOG_VERBOSE, "PreviewProSeekGroupList duration:%lld media_seek_time:%lld line:%d\n",
                       (long long)d, (long long)mt, __LINE__);
            }
        } else {
            // The built-in black media and other records without a speed: no division.
            mt = d > 0 ? y % d : y;
            if (mt < 0) mt = 0;
        }
    } else {
        mt = PlayedBefore(g, x);
        if (mt < 1) mt = x;
        MediaDecoder *dec = SlideMediaDecoder(m);
        const int64_t length = d > 0 ? d : m->duration > 0 ? m->duration : dec && dec->duration > 0 ? dec->duration : 0;
        if (length > 0 && mt >= length) {
            mt %= length;
            if (!m->repeat) end = 1;
        }
        KW_LOG(AV_LOG_VERBOSE, "PreviewProSeekGroupList media_seek_time:%lld line:%d\n", (long long)mt, __LINE__);
    }
    if (end) {
        mt = d - kSeekToEndLead;
        if (mt < 1) mt = 0;
    }
    (void)ctx;
    *seek_to_end = end;
    return mt;
}

namespace {

// Step 4 for one stream element: 1 to go on, 0 when the walk must end (stop is set).
int SeekElement(SlideContext *ctx, SlideGroup *g, SlideGroupElement *e, int64_t t, bool alias_ahead) {
    SlideMedia *m = e->media;
    int64_t x = t - g->start.load();
    KW_LOG(AV_LOG_VERBOSE, "PreviewProSeekGroupList element_time:%lld seek_time:%lld line:%d \n", (long long)x,
           (long long)t, __LINE__);
    if (g->repeat.load() && g->repeat_period != 0) {
        x %= g->repeat_period;
        KW_LOG(AV_LOG_VERBOSE, "PreviewProSeekGroupList element_time:%lld line:%d \n", (long long)x, __LINE__);
    }
    if (ctx->same_media)
        KW_LOG(AV_LOG_VERBOSE, "PreviewProSeekGroupList timeline:%lld-%lld nSeekedSelf:%d lind:%d\n",
               (long long)e->timeline_start, (long long)e->timeline_end, e->self_seeked, __LINE__);
    int seek_to_end = 0;
    const int64_t mt = SlideSeekMediaTime(ctx, g, e, x, &seek_to_end);
    const int64_t base = ctx->same_media ? e->media_start : m->cut_start;
    m->nb_video_frame = 0;
    m->decode_skip = 0;
    m->falling_behind = 0;
    m->decoded_frame_counter = 0;
    m->counter_start = 0;
    m->pending_seek_time = base + mt;
    const int r = SlideOpenMedia(ctx, m, SLIDE_OPEN_NOW);
    if (r < 1) {
        FailOpen(ctx, r < 0 ? r : KW_ERR(SLIDE_ERR_MEDIA_OPEN));
        return 0;
    }
    if (alias_ahead || seek_to_end) {
        kw::slide::SeekDecodeInPlace(ctx, m, seek_to_end != 0);
        SlideCloseMedia(ctx, m, 0);
    }
    KW_LOG(AV_LOG_VERBOSE, "PreviewProSeekGroupList hMedia:%p \n", static_cast<void *>(m));
    KW_LOG(AV_LOG_VERBOSE, "PreviewProSeekGroupList media_seek_time:%lld \n", (long long)(base + mt));
    KW_LOG(AV_LOG_VERBOSE, "PreviewProSeekGroupList seek_time:%lld timeline_start:%lld duration:%lld\n", (long long)t,
           (long long)e->timeline_start, (long long)m->play_duration);
    return ctx->stop.load() ? 0 : 1;
}

void SeekChildren(SlideContext *ctx, SlideGroup *g, int64_t t) {
    for (SlideGroup *c = g->children.load(); c && !ctx->stop.load(); c = c->next.load()) {
        int64_t d = t - g->start.load();
        if (d > c->end.load()) continue;  // an end of 0 is visited only at d <= 0
        if (d < c->start.load()) {
            d = c->start.load();
            KW_LOG(AV_LOG_VERBOSE, "PreviewProSeekGroupList seek_time:%lld nChildSeekTime:%lld line:%d \n",
                   (long long)t, (long long)d, __LINE__);
        }
        PreviewProSeekGroupList(ctx, c, d);
    }
}

bool AliasAhead(const SlideGroup *g, int64_t t) {
    for (const SlideGroupElement *e = g->elements.load(); e; e = e->next.load())
        if (e->media && e->media->type == SLIDE_MEDIA_VISUAL_ALIAS && e->timeline_start + g->start.load() <= t)
            return true;
    return false;
}

// Cut-list mode: the element the walk ended on is the one sought; later stream
// elements will seek themselves when their turn comes.
void MarkSelfSeeked(SlideGroupElement *handled) {
    handled->self_seeked = 1;
    KW_LOG(AV_LOG_VERBOSE, "PreviewProSeekGroupList timelind:%lld-%lld nSeekedSelf:%d line:%d\n",
           (long long)handled->timeline_start, (long long)handled->timeline_end, handled->self_seeked, __LINE__);
    for (SlideGroupElement *e = handled->next.load(); e; e = e->next.load()) {
        if (!IsStream(e->media)) continue;
        e->self_seeked = 0;
        KW_LOG(AV_LOG_VERBOSE, "PreviewProSeekGroupList timelind:%lld-%lld nSeekedSelf:%d line:%d\n",
               (long long)e->timeline_start, (long long)e->timeline_end, e->self_seeked, __LINE__);
    }
}

}  // namespace

int SlideDetectSameMedia(SlideContext *ctx) {
    SlideGroup *g = ctx->group_list.load();
    if (!g || g->next.load() || g->children.load()) return 0;
    SlideGroupElement *first = g->elements.load();
    if (!first) return 0;
    SlideMedia *shown = SlideMediaShown(first->media);
    if (!shown) return 0;
    int count = 0;
    bool cut_inside = false;
    for (SlideGroupElement *e = first; e; e = e->next.load()) {
        if (SlideMediaShown(e->media) != shown) return 0;
        ++count;
        if (e->next.load() && e->media_start > 0) cut_inside = true;
    }
    if (count < 2) return 0;
    SlideGroupElement *second = first->next.load();
    if (count == 2 && first->timeline_start == second->timeline_start && first->timeline_end == second->timeline_end)
        return 0;
    return cut_inside ? 1 : 0;
}

int PreviewProSeekGroupList(SlideContext *ctx, SlideGroup *g, int64_t t) {
    if (!ctx || !g) return 1;
    SeekChildren(ctx, g, t);
    if (!g->elements.load()) return 1;
    const bool alias_ahead = AliasAhead(g, t);
    const SlideMedia *last_stream = nullptr;
    SlideGroupElement *ended_on = nullptr;
    for (SlideGroupElement *e = g->elements.load(); e && !ctx->stop.load(); e = e->next.load()) {
        SlideMedia *m = e->media;
        if (!m || m->type == SLIDE_MEDIA_DUMP_ALIAS) continue;
        if (m->type == SLIDE_MEDIA_PICTURE) {
            const int r = SlideOpenMedia(ctx, m, SLIDE_OPEN_NOW);
            if (r < 1) {
                FailOpen(ctx, r < 0 ? r : KW_ERR(SLIDE_ERR_PICTURE_LOAD));
                break;
            }
        } else if (IsStream(m)) {
            if (!ctx->same_media && m == last_stream) continue;
            if (ctx->same_media) {
                int64_t x = t - g->start.load();
                if (g->repeat.load() && g->repeat_period != 0) x %= g->repeat_period;
                if (e->timeline_end <= x) continue;
            }
            last_stream = m;
            if (!SeekElement(ctx, g, e, t, alias_ahead)) break;
        }
        if (ctx->same_media) {
            ended_on = e;
            break;
        }
        if (IsStream(m) && g->nSameMedia > 0) break;
    }
    if (ctx->same_media && ended_on) MarkSelfSeeked(ended_on);
    return 1;
}
