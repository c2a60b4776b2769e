// apiGetSnapShot: the picture of one element at a timeline time, decoded on the caller's
// thread through the frame walk's own seek and element steps (so that it shows the
// frame an export shows then), its crop fitted to the host's output and scaled into it.
#include <kerrow/timeline_snapshot.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "common/common.h"
#include "common/sync.h"
#include "compositor/compositor.h"
#include "media/media.h"
#include "slide/export_compose.h"
#include "slide/export_threads.h"
#include "slide/slide_media_open.h"
#include "slide/slide_memory.h"
#include "slide/slide_run.h"
#include "slide/slide_walk.h"
#include "slide/snapshot_exclusion.h"
#include "slide/timeline_snapshot.h"

namespace {

constexpr int kBad = SLIDE_ERR_BAD_ARGUMENT;
constexpr int kRetries = 3;             // earlier times tried when no frame came at all
constexpr int64_t kRetryStep = 1000000;  // µs
// The media time of a quick snapshot: every decoded frame is at or after it.
constexpr int64_t kFirstFrame = kSlideNoFrameTime + 1;

bool IsAlias(const SlideMedia *m) { return m->type == SLIDE_MEDIA_DUMP_ALIAS || m->type == SLIDE_MEDIA_VISUAL_ALIAS; }

// The element picture a snapshot draws, in blue-first 32-bit rows of width x 4 bytes.
struct SnapshotSource {
    const uint8_t *pixels = nullptr;
    int width = 0, height = 0;
    SlideGroupElement *element = nullptr;
    uint8_t *converted = nullptr;  // av_malloc'ed when the picture had to be converted
    bool cropped = false;          // the element's crop is already applied (and the picture turned)
    ~SnapshotSource() { av_free(converted); }
};

// The time of the export frame that is on screen at t (the frame whose interval holds it).
int64_t FrameTimeAt(SlideContext *ctx, int64_t t) {
    if (!(ctx->fps > 0)) return t;
    return std::min(t, ExportFrameTime(ctx, ExportFrameAt(ctx, t)));
}

// The top-level group on screen at t that is drawn on top: the walk draws the groups
// in list order, so where groups overlap (a cross-fade) the last of them.
SlideGroup *GroupAt(SlideContext *ctx, int64_t t) {
    SlideGroup *top = nullptr;
    for (SlideGroup *g = ctx->group_list.load(); g; g = g->next.load())
        if (SlideGroupInWindow(g, t)) top = g;
    return top;
}

// The first element, in list order, that is not an alias and has begun at t.
// Of those, the first still on screen at t (a cut list shows its piece of then), else
// the first that has begun.
SlideGroupElement *SourceElement(SlideGroup *g, int64_t t) {
    SlideGroupElement *begun = nullptr;
    for (SlideGroupElement *e = g->elements.load(); e; e = e->next.load()) {
        if (!e->media) continue;
        if (IsAlias(e->media)) {
            KW_LOG(AV_LOG_DEBUG, "apiGetSnapShot lind:%d \n", __LINE__);
            continue;
        }
        const int64_t at = t - g->start.load();
        if (e->timeline_start > at) continue;
        if (e->timeline_end <= 0 || at < e->timeline_end) return e;
        if (!begun) begun = e;
    }
    return begun;
}

// The walk's seek of group g to t, as a jump of the timeline: 1, or the code of a media
// that could not be opened.
int SeekGroup(SlideContext *ctx, SlideGroup *g, int64_t t) {
    ExportJoinDecodeAhead(ctx);
    SlideFreeGroupListMemoryBySeek(ctx, t);
    const int before = kw::GetLastError();
    kw::SetLastError(0);
    PreviewProSeekGroupList(ctx, g, t);
    const int code = kw::GetLastError();
    if (!ctx->stop.load()) {
        kw::SetLastError(before);
        return 1;
    }
    KW_LOG(AV_LOG_ERROR, "apiGetSnapShot SlideOpenMedia errorcode:%d lind:%d \n", code, __LINE__);
    return code < 0 ? code : KW_ERR(kBad);
}

// The crop of the element's first layer (left, top, right, bottom, within the
// picture); false when it has none.
bool LayerCrop(SlideGroupElement *e, const SnapshotSource &src, float crop[4]) {
    if (!e || !e->layer_context) return false;
    if (e->mutex_made) pthread_mutex_lock(&e->mutex);
    const FilterNode *layer = e->layer_context->head;
    if (layer) memcpy(crop, layer->param.rt_clip_start, sizeof(float) * 4);
    if (e->mutex_made) pthread_mutex_unlock(&e->mutex);
    if (!layer || !(crop[0] > 0 || crop[1] > 0 || crop[2] > 0 || crop[3] > 0)) return false;
    KW_LOG(AV_LOG_DEBUG, "apiGetSnapShot rcElementClip: %.1f %.1f %.1f %.1f\n", crop[0], crop[1], crop[2], crop[3]);
    crop[0] = std::clamp(crop[0], 0.f, static_cast<float>(src.width));
    crop[2] = std::clamp(crop[2], crop[0], static_cast<float>(src.width));
    crop[1] = std::clamp(crop[1], 0.f, static_cast<float>(src.height));
    crop[3] = std::clamp(crop[3], crop[1], static_cast<float>(src.height));
    return crop[2] - crop[0] >= 1 && crop[3] - crop[1] >= 1;
}

// The taken picture reaches the export's compositor unturned and unmirrored: a frame
// that its decoder left to a host that turns pictures, or a picture that no host hook
// turned at its open.
bool ReachesCompositorUnturned(const SlideContext *ctx, const SlideMedia *m) {
    if (m->type >= kSlideFirstStreamType) {
        const MediaDecoder *dec = SlideMediaDecoder(m);
        return dec && dec->host_rotates;
    }
    return ExportHostRotates(ctx) || ExportTurnsPictureMedia(m);
}

// Turns and mirrors the taken picture where the export's compositor does, as it draws
// it: the element's crop of the unturned picture (widened to whole pixels), scaled to
// its turned size, turned by the media's angle, mirrored by its flip. 1, or kind 16.
int TurnAsDrawn(SlideContext *ctx, SlideMedia *m, SnapshotSource *out) {
    if (!out->pixels || !ReachesCompositorUnturned(ctx, m)) return 1;
    const int angle = (((m->angleUser + m->angleSelf) % 360) + 360) % 360;
    const int flip = m->flip & 3;
    const bool turn = angle == 90 || angle == 180 || angle == 270;
    if (!turn && !flip) return 1;
    float crop[4];
    if (!LayerCrop(out->element, *out, crop)) {
        crop[0] = crop[1] = 0;
        crop[2] = static_cast<float>(out->width);
        crop[3] = static_cast<float>(out->height);
    }
    const int x = static_cast<int>(std::floor(crop[0])), y = static_cast<int>(std::floor(crop[1]));
    const int cw = std::min(static_cast<int>(std::ceil(crop[2])), out->width) - x;
    const int ch = std::min(static_cast<int>(std::ceil(crop[3])), out->height) - y;
    if (cw < 1 || ch < 1) return 1;
    // A picture that its open scaled to the turned size already has it; any other is
    // turned to its own size turned.
    const bool quarter = angle == 90 || angle == 270;
    const bool sized = m->type == SLIDE_MEDIA_PICTURE && m->sized_turned;
    const int w = quarter && !sized ? ch : cw, h = quarter && !sized ? cw : ch;
    const size_t bytes = static_cast<size_t>(w) * h * 4;
    auto *turned = static_cast<uint8_t *>(av_malloc(bytes));
    auto *scratch = turn ? static_cast<uint8_t *>(av_malloc(bytes)) : nullptr;
    if (!turned || (turn && !scratch)) {
        av_free(turned);
        av_free(scratch);
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    const uint8_t *origin = out->pixels + (static_cast<size_t>(y) * out->width + x) * 4;
    ExportTurnCrop(origin, out->width * 4, cw, ch, w, h, angle, flip, turned, scratch);
    av_free(scratch);
    av_free(out->converted);
    out->converted = turned;
    out->pixels = turned;
    out->width = w;
    out->height = h;
    out->cropped = true;
    return 1;
}

// The picture a walk step gave, as 32-bit rows. 1, 0 when it has none, or kind 16.
int TakePicture(const SlideWalkPicture &p, SnapshotSource *out) {
    if (!p.pixels || p.width < 1 || p.height < 1) return 0;
    if (p.kind == SLIDE_PIX_BGRA || p.kind == SLIDE_PIX_HOST_BGRA || p.kind == SLIDE_PIX_RGBA) {
        if (p.pitch != p.width * 4) return 0;
        out->pixels = p.pixels;
    } else {
        const int64_t bytes = static_cast<int64_t>(p.width) * p.height * 4;
        if (bytes > INT_MAX) return 0;
        out->converted = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(bytes)));
        if (!out->converted) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        const int stride = p.pitch > 0 ? p.pitch : p.width;
        if (!ExportYuvToRgb32(p.kind, p.pixels, p.width, p.height, stride, out->converted)) return 0;
        out->pixels = out->converted;
    }
    out->width = p.width;
    out->height = p.height;
    return 1;
}

// The picture a walk step gave, taken and turned as the compositor draws it: 1 (with a
// picture or none), or kind 16.
int TakeAsDrawn(SlideContext *ctx, SlideMedia *m, const SlideWalkPicture &p, SnapshotSource *out) {
    int r = TakePicture(p, out);
    if (r > 0) r = TurnAsDrawn(ctx, m, out);
    return r < 0 ? r : 1;
}

// A stream element's frame at the walk's media time. 1 with a picture (or none), 0 when
// the decoder gave no frame at all, or a negative code.
int StreamPicture(SlideContext *ctx, SlideGroup *g, SlideGroupElement *e, SlideElementMediaTime mt,
                  SnapshotSource *out) {
    SlideMedia *m = e->media;
    if (ctx->snapshot_quick) mt.media_time = kFirstFrame;
    SlideWalkPicture p;
    int r = kw::slide::StreamFrame(ctx, g, e, mt, &p);
    if (r <= 0) return r;
    const bool kept_last = mt.past_end && m->last_frame;
    KW_LOG(AV_LOG_DEBUG, "apiGetSnapShot video_trailer:%d \n", kept_last ? 1 : 0);
    // The walk's frame is the one whose display interval holds the time, the stream's
    // last when it ended before it.
    if (!kept_last && m->last_delivered_time == kSlideNoFrameTime) return 0;
    return TakeAsDrawn(ctx, m, p, out);
}

// An animated PNG reads forward only: for a time before the frame it shows, it starts
// again from its first frame.
void RewindApng(SlideMedia *m, int64_t v) {
    if (m->play_duration > 0) v %= m->play_duration;
    if (!m->handle || m->last_delivered_time == kSlideNoFrameTime || m->last_delivered_time <= v) return;
    apiApngClose(static_cast<ApngContext *>(m->handle));
    m->handle = nullptr;
    m->last_delivered_time = kSlideNoFrameTime;
}

// The source picture at frame time t. 1 (with or without a picture), 0 when a stream
// gave no frame at all, or a negative code.
int TakeSource(SlideContext *ctx, int64_t t, SnapshotSource *out) {
    SlideGroup *g = GroupAt(ctx, t);
    if (!g) return KW_ERR(kBad);
    ctx->stop.store(0);
    ctx->nSkipDecode.store(0);  // edits ask a playing preview to show its frame again
    ctx->dispatching_time.store(t);
    int r = SeekGroup(ctx, g, t);
    if (r < 0) return r;
    SlideGroupElement *e = SourceElement(g, t);
    if (!e) return 1;
    out->element = e;
    SlideMedia *m = e->media;
    const SlideElementMediaTime mt = SlideWalkMediaTime(ctx, g, e, SlideGroupCheckTime(ctx, g, t));
    if (m->type >= kSlideFirstStreamType) return StreamPicture(ctx, g, e, mt, out);
    const bool animated = m->type == SLIDE_MEDIA_APNG || m->type == SLIDE_MEDIA_WEBP;
    if (!animated && m->type != SLIDE_MEDIA_PICTURE && m->type != SLIDE_MEDIA_HOST_BUFFER) return 1;
    r = SlideOpenMedia(ctx, m, SLIDE_OPEN_NOW);
    if (r < 1) {
        KW_LOG(AV_LOG_ERROR, "apiGetSnapShot SlideOpenMedia errorcode:%d lind:%d \n", r, __LINE__);
        return r < 0 ? r : KW_ERR(kBad);
    }
    if (!animated) {
        // Still pictures and host buffers give their picture as it stands.
        SlideWalkPicture p;
        p.kind = SLIDE_PIX_BGRA;
        p.pixels = m->picture_buffer;
        p.width = m->width;
        p.height = m->height;
        p.pitch = m->width * 4;
        return TakeAsDrawn(ctx, m, p, out);
    }
    // An animated WebP goes back to an earlier frame by itself.
    if (m->type == SLIDE_MEDIA_APNG) RewindApng(m, mt.media_time);
    SlideWalkPicture p;
    r = kw::slide::PictureLikeFrame(ctx, g, e, mt, &p);
    if (r < 0) return r;
    return TakeAsDrawn(ctx, m, p, out);
}

// The source into the host's buffer: its crop (the layer's, or the whole picture)
// fitted to the aspect of the output, scaled over all of it.
int DrawSource(const SnapshotSource &src, void *buffer, int width, int height) {
    if (!src.pixels) {
        memset(buffer, 0, static_cast<size_t>(width) * height * 4);
        return 1;
    }
    float crop[4];
    if (!src.cropped && LayerCrop(src.element, src, crop)) {
        float fit[4];
        apiGetClipRect(static_cast<int>(crop[2] - crop[0]), static_cast<int>(crop[3] - crop[1]), width, height, fit);
        KW_LOG(AV_LOG_DEBUG, "apiGetSnapShot tmp rcClip: %.1f %.1f %.1f %.1f\n", fit[0], fit[1], fit[2], fit[3]);
        if (fit[0] != 0) {
            crop[0] += fit[0];
            crop[2] -= fit[0];
        } else {
            crop[1] += fit[1];
            crop[3] -= fit[1];
        }
        KW_LOG(AV_LOG_DEBUG, "apiGetSnapShot result rcClip: %.1f %.1f %.1f %.1f\n", crop[0], crop[1], crop[2], crop[3]);
    } else {
        apiGetClipRect(src.width, src.height, width, height, crop);
    }
    return SnapshotDrawCrop(src.pixels, src.width, src.height, crop, buffer, width, height);
}

int Snapshot(SlideContext *ctx, int64_t time, int width, int height, void *buffer) {
    SlideFrameLocks locks(ctx);
    SnapshotSource src;
    int64_t t = time;
    for (int tries = 0;; ++tries) {
        const int r = TakeSource(ctx, FrameTimeAt(ctx, t), &src);
        if (r < 0) return r;
        if (r > 0) break;
        if (tries == kRetries || t < kRetryStep) {
            KW_LOG(AV_LOG_WARNING, "apiGetSnapShot decoded failed. break nTryCount:%d\n", tries);
            break;
        }
        t -= kRetryStep;
    }
    return DrawSource(src, buffer, width, height);
}

}  // namespace

KW_API int apiGetSnapShot(SlideContext *ctx, int64_t time, int width, int height, void *buffer) {
    if (!ctx) return KW_ERR(kBad);
    const int64_t total = ctx->totaltime.load();
    KW_LOG(AV_LOG_INFO, "apiGetSnapShot time:%lld total:%lld\n", static_cast<long long>(time),
           static_cast<long long>(total));
    if (time < 0 || time > total || !SnapshotOutputUsable(width, height, buffer)) return KW_ERR(kBad);
    if (time == total) {
        time -= 1;
        KW_LOG(AV_LOG_DEBUG, "apiGetSnapShot trailer\n");
    }
    // The walk's media belong to one run at a time: refused beside a preview, an export
    // or a rendered snapshot request, and from a thread of a run. The run's hold keeps
    // the project's edits and runs waiting until the picture is taken.
    SlideRunHold hold(ctx);
    SlideSnapshotLock lock(ctx);
    if (hold.on_run_thread() || !lock.held()) return KW_ERR(kBad);
    const SlideRunKind active = hold.Active();
    if (active == SLIDE_RUN_PREVIEW || active == SLIDE_RUN_EXPORT) return KW_ERR(kBad);
    // A snapshot-mode thread told to stop may be releasing the media now: it ends first.
    if (active == SLIDE_RUN_SNAPSHOT && ctx->stop.load()) SlideJoinThread(ctx->dispatch_pid);
    return Snapshot(ctx, time, width, height, buffer);
}
