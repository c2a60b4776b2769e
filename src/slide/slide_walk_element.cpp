// The element step of the frame walk: the element's window, its media time and frame
// index, the single-source cut list, and the hand-off of its picture to its layers.
#include "slide/slide_walk.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/common.h"
#include "common/sync.h"
#include "compositor/compositor.h"
#include "media/media.h"
#include "slide/slide_media_open.h"

namespace kw::slide {

// Any code that is not negative, 0 included, is replaced by the generic failure, so a caller can
// return this result directly and have it read as an error. HandOff depends on that when a layer
// reports 0.
int StopWith(SlideContext *ctx, int code) {
    if (code >= 0) code = KW_ERR(SLIDE_ERR_FAILED);
    ctx->stop.store(1);
    kw::SetLastError(code);
    return code;
}

}  // namespace kw::slide

namespace {

bool IsAlias(const SlideMedia *m) { return m->type == SLIDE_MEDIA_DUMP_ALIAS || m->type == SLIDE_MEDIA_VISUAL_ALIAS; }
bool HasCurve(const SlideMedia *m) { return m->curve_points && m->curve_count > 0; }

// Play duration in element time: divided by the speed when no curve drives it.
double ElementSpan(const SlideMedia *m, int64_t play_duration) {
    // With a curve the length stays undivided, because the constant speed is not applied to such
    // media. Otherwise 10 s of media at speed 2 span 5 s of element time; a speed of 0 or less
    // also leaves the length as it is.
    const double d = static_cast<double>(play_duration);
    return !HasCurve(m) && m->speed > 0 ? d / m->speed : d;
}

// Media time of a group whose elements show one media back to back: the lengths of the
// elements ended before group time u plus the time into the one containing it.
int64_t BackToBack(const SlideGroup *g, int64_t u) {
    int64_t sum = 0, last_end = 0;
    bool found = false;
    const SlideGroupElement *prev = nullptr;
    for (const SlideGroupElement *el = g->elements.load(); el; el = el->next.load()) {
        // Neighbouring elements with the same window are layers shown together, so their time is
        // counted once. Only the element directly before is compared.
        const bool twin = prev && el->timeline_start == prev->timeline_start && el->timeline_end == prev->timeline_end;
        prev = el;
        if (twin) continue;
        int64_t from = el->timeline_start;
        if (from < last_end) {
            KW_LOG(AV_LOG_DEBUG, "PreviewProcessGroupList timeline_start:%lld < element_end_time_last:%lld\n",
                   (long long)from, (long long)last_end);
            // An overlap counts once: with windows 0-3 s and 2-5 s, group time 4 s gives 3 + (4 -
            // 3) = 4 s.
            from = last_end;
        }
        // Gaps add nothing: with windows 0-2 s and 3-5 s, group time 4 s gives 2 + 1 = 3 s. An end
        // of 0 or less means open-ended, so such an element never counts as ended.
        if (el->timeline_end > 0 && el->timeline_end <= u) {
            sum += std::max<int64_t>(0, el->timeline_end - from);
            last_end = el->timeline_end;
        } else if (el->timeline_start <= u && (el->timeline_end <= 0 || u < el->timeline_end)) {
            sum += std::max<int64_t>(0, u - from);
            found = true;
            break;
        }
    }
    // When no element contains u, the partial sum is dropped and the group time is returned
    // unchanged.
    return found ? sum : u;
}

// The prepared curve, rebuilt from the media's points when they changed. Under
// mutex_curve_rate.
void PrepareCurve(SlideMedia *m) {
    // A curve without a prepared copy forces a rebuild. This also retries after a failed
    // allocation, since the flag is cleared below even then.
    if (HasCurve(m) && !m->prepared_curve) m->curve_changed.store(1);
    if (!m->curve_changed.load()) return;
    av_freep(&m->prepared_curve);
    m->prepared_count = 0;
    if (HasCurve(m)) {
        const size_t bytes = static_cast<size_t>(m->curve_count) * sizeof(SpeedCurvePoint);
        m->prepared_curve = av_malloc(bytes);
        if (m->prepared_curve) {
            memcpy(m->prepared_curve, m->curve_points, bytes);
            m->prepared_count = m->curve_count;
        }
    }
    m->curve_changed.store(0);
}

// The added half rounds to the nearest frame: 33333 µs at 30 fps is 0.99999 frames and must give
// 1, where plain truncation would give 0.
int64_t FrameIndex(double v, double fps) { return static_cast<int64_t>(v * fps / 1000000.0 + 0.5); }

}  // namespace

SlideElementMediaTime SlideWalkMediaTime(SlideContext *ctx, SlideGroup *g, SlideGroupElement *e, int64_t check) {
    SlideElementMediaTime out;
    SlideMedia *m = e->media;
    const int64_t gs = g->start.load();
    // Element time can be negative here, because the walk computes it before SkipMode rejects an
    // element that has not begun.
    int64_t et = check - gs - e->timeline_start;
    const int64_t play = SlideMediaPlayDuration(m);
    out.past_end = play >= 1 && !m->repeat && static_cast<double>(et) > ElementSpan(m, play);
    const bool curve = HasCurve(m);
    const double speed = m->speed;
    const bool stream = SlideMediaShown(m)->type >= kSlideFirstStreamType;

    // The cut window of a blend-bound group bypasses the rest: only the direct target is filled,
    // while media time and frame index stay 0. With a 4 s element, element time 5 s, speed 2 and a
    // cut start of 1 s, the fold leaves 1 s, speed makes it 2 s and the target is 3 s.
    if (g->bound_to_blend && (g->blend_cut_start > 0 || g->blend_cut_end > 0) && stream) {
        const int64_t len = e->timeline_end > e->timeline_start ? e->timeline_end - e->timeline_start
                                                                 : g->end.load() - gs;
        int64_t into = len > 0 ? et % len : et;
        double t = static_cast<double>(into);
        if (!curve && speed > 0) t *= speed;
        out.seek_direct = 1;
        out.direct_target = g->blend_cut_start + static_cast<int64_t>(t);
        return out;
    }
    double v;
    if (g->nSameMedia <= 0 || g->element_counts < 2) {
        const double d = ElementSpan(m, play);
        // A loop of length d restarts at d: element time d is the first frame of the next.
        if (m->repeat && d > 0 && d <= static_cast<double>(et)) et = static_cast<int64_t>(std::fmod(double(et), d));
        v = static_cast<double>(et);
        if (g->element_counts >= 2 && e->media_start > 0 && !IsAlias(m)) {
            // The shift is in media time, so it is divided by the speed here to survive the
            // multiplication below. At speed 2, element time 1 s and a shift of 4 s give v = 1 + 2
            // = 3 s, then 6 s, which is 1 * 2 + 4.
            double shift = static_cast<double>(e->media_start - m->cut_start);
            if (!curve && speed > 0) shift /= speed;
            v += shift;
        }
        // The index is rounded at the output rate first and scaled afterwards, with the fraction
        // cut off: output frame 3 at speed 1.5 becomes 4.
        double n = static_cast<double>(FrameIndex(v, ctx->fps));
        if (!curve && speed > 0) {
            n *= speed;
            v *= speed;
        }
        out.frame_index = static_cast<int64_t>(n);
    } else {
        const int64_t u = check - gs;
        const int64_t sum = BackToBack(g, u);
        KW_LOG(AV_LOG_DEBUG, "PreviewProcessGroupList media_check_time:%lld media_check_time_new:%lld duration:%lld\n",
               (long long)u, (long long)sum, (long long)play);
        v = static_cast<double>(sum);
        if (!curve && speed > 0) v *= speed;
    }
    // Time mapping replaces the frame index only; media_time keeps the value computed above. The
    // percentage uses the unfolded element time: 1 s into a 4 s element is 25, which for 8 s of
    // media at 25 fps gives frame 50 if the hook leaves it alone.
    if (m->time_mapping_mode > 0 && e->timeline_end > 0) {
        const int64_t len = e->timeline_end - e->timeline_start;
        float p = len > 0 ? static_cast<float>(double(check - gs - e->timeline_start) * 100.0 / double(len)) : 0.f;
        // The hook takes the percentage and the curve id; its type has no third argument.
        if (InterpolationCallback hook = kw::g_hooks.interpolation.load()) hook(&p, m->time_mapping_mode);
        out.frame_index = FrameIndex(double(play) * p / 100.0, ctx->fps);
    }
    {
        // The lock spans both the rebuild and the evaluation, since PrepareCurve frees the array
        // that is read here.
        kw::ScopedLock lock(ctx->mutex_curve_rate);
        PrepareCurve(m);
        if (m->prepared_curve) {
            // Seeded with the stored speed, because the curve function leaves it untouched beyond
            // the last point.
            double seg = m->segment_speed;
            v = CurveRateGetMediaTime(static_cast<const SpeedCurvePoint *>(m->prepared_curve), m->prepared_count,
                                      v / 1000000.0, &seg) *
                1000000.0;
            m->segment_speed = seg;
        }
    }
    out.media_time = static_cast<int64_t>(v);
    out.seek_every_frame = ctx->cb_video_frame_ui && (speed >= 5.0 || (curve && m->segment_speed >= 5.0));
    return out;
}

int64_t SlideMediaPlayDuration(SlideMedia *m) {
    // Reading without the lock relies on the duration being stored before ready is set.
    if (m->ready.load()) return m->play_duration;
    kw::ScopedLock lock(*SlideMediaLock(m));  // an open on another thread may be setting it
    return m->play_duration;
}

namespace {

// 0: shown; else the skip mode (1 not begun, 2 ended, 3 not ready, 4 not ready and past
// its media's end).
int SkipMode(SlideGroup *g, SlideGroupElement *e, int64_t check, int past_end) {
    const int64_t gs = g->start.load();
    if (check < gs + e->timeline_start) return 1;
    // The end is exclusive, so of two back-to-back elements only the later one shows at the shared
    // instant.
    if (e->timeline_end > 0 && check >= gs + e->timeline_end) return 2;
    SlideMedia *m = e->media;
    // Aliases pass whatever their own ready flag says, and a media past its end passes because its
    // last frame is what gets shown.
    if (IsAlias(m) || m->ready.load() || past_end) return 0;
    return past_end ? 4 : 3;
}

// Single-source cut list: the next cut is reached through a timeline seek. True when this
// frame's remaining levels are left out.
bool SeekToNextCut(SlideContext *ctx, SlideGroup *g, SlideGroupElement *e, int64_t check) {
    // The first element needs no seek, and self_seeked limits the others to one request; without
    // it each frame inside the cut would ask again.
    if (!ctx->same_media || e == g->elements.load() || e->self_seeked) return false;
    if (!e->media || e->media->type < kSlideFirstStreamType) return false;
    KW_LOG(AV_LOG_VERBOSE, "PreviewProcessGroupList call apiPreviewSeek type:%d\n", e->media->type);
    e->self_seeked = 1;
    int64_t to = check;
    // For media faster than normal, a running audio clock replaces the walk's time as the target.
    if (e->media->speed > 1.0 && ctx->audio_clock.load() >= 1) to = ctx->audio_clock.load();
    // The seek request the preview thread carries out (the same fields the preview
    // control's seek writes).
    {
        kw::ScopedLock lock(ctx->mutex_seek);
        // The target is written before the request flag is raised, both under mutex_seek, so
        // whoever takes the request under that lock finds the matching time.
        ctx->seek_time = to;
        ctx->seek_video_req.store(1);
    }
    ctx->walk_seek_request.store(1);
    return true;
}

int HandOff(SlideContext *ctx, SlideGroup *g, SlideGroupElement *e, int64_t check, SlideFrame *frame,
            const SlideWalkPicture &p) {
    SlideMedia *m = e->media;
    const SlideMedia *shown = SlideMediaShown(m);
    // Mix media goes to the blend trees instead of a layer, unless the group is itself bound to a
    // blend; then its picture continues to the layer below.
    if ((m->mix.load() || shown->mix.load()) && !g->bound_to_blend) {
        KW_LOG(AV_LOG_VERBOSE, IsAlias(m) ? "ThreadPreviewVideo dump mix media \n" : "ThreadPreviewVideo mix media \n");
        KW_LOG(AV_LOG_VERBOSE,
               "ThreadPreviewVideo BinaryTreeUpdataNode:%s szBlendPath:%s pix_fmt:%d width:%d height:%d pitch:%d\n",
               m->path, shown->szBlendPath, p.kind, p.width, p.height, p.pitch);
        return SlideWalkFeedBlendTree(ctx, m, p);
    }
    // A picture without pixels or size is passed over without an error, except for kinds above
    // SLIDE_PIX_HOST_BGRA, which may come without a pixel pointer.
    if (!((p.pixels && p.width > 0 && p.height > 0) || p.kind > SLIDE_PIX_HOST_BGRA)) return 1;
    if (!e->layer_context) return 1;
    int r;
    {
        // The mutex is locked only if it was created, as locking an uninitialised pthread mutex is
        // undefined.
        if (e->mutex_made) pthread_mutex_lock(&e->mutex);
        r = apiFilterProcessPreviewFrame(e->layer_context, check - g->start.load(), 1000, ctx->frame_buffer,
                                         ctx->frame_width, ctx->frame_height, ctx->frame_width * 4, frame, p.kind,
                                         p.pixels, p.width, p.height, p.pitch, p.resource_id, p.alpha, nullptr);
        if (e->mutex_made) pthread_mutex_unlock(&e->mutex);
    }
    kw::slide::WalkLastAlpha() = p.alpha;
    if (r < 1) return kw::slide::StopWith(ctx, r);
    return 1;
}

}  // namespace

int SlideWalkElement(SlideContext *ctx, SlideGroup *g, SlideGroupElement *e, int64_t check, SlideFrame *frame) {
    SlideMedia *m = e->media;
    if (!m) return 1;
    // This runs before the window test because SkipMode needs past_end.
    SlideElementMediaTime mt = SlideWalkMediaTime(ctx, g, e, check);
    const int skip = SkipMode(g, e, check, mt.past_end);
    if (skip) {
        KW_LOG(AV_LOG_DEBUG,
               "PreviewProcessGroupList element level:%d  %lld-%lld duration:%lld repeat:%d skip_elelemt:%d "
               "skip_mode:%d last_video_frame:%d line:%d\n",
               e->level, (long long)e->timeline_start, (long long)e->timeline_end, (long long)SlideMediaPlayDuration(m),
               m->repeat, 1, skip, mt.past_end, __LINE__);
        // A stream that is inside its window but not ready leaves a hole in the picture, so the
        // frame is marked incomplete. Elements outside their window do not affect the mark.
        if (skip >= 3 && m->type >= kSlideFirstStreamType) ctx->frame_complete.store(0);
        return 1;
    }
    KW_LOG(AV_LOG_DEBUG,
           "PreviewProcessGroupList element level:%d  %lld-%lld duration:%lld repeat:%d last_video_frame:%d "
           "decoded:%d line:%d\n",
           e->level, (long long)e->timeline_start, (long long)e->timeline_end, (long long)SlideMediaPlayDuration(m), m->repeat,
           mt.past_end, m->ready.load(), __LINE__);
    // The value 2 tells the caller that a seek was requested and that this element gave no
    // picture; it is not an error.
    if (SeekToNextCut(ctx, g, e, check)) return 2;

    SlideWalkPicture picture;
    int r;
    if (m->type >= kSlideFirstStreamType) r = kw::slide::StreamFrame(ctx, g, e, mt, &picture);
    else r = kw::slide::PictureLikeFrame(ctx, g, e, mt, &picture);
    // A step result of 0 means no picture this time, which counts as success so the walk goes on;
    // negative codes pass through with stop already set.
    if (r <= 0) return r < 0 ? r : 1;
    return HandOff(ctx, g, e, check, frame, picture);
}
