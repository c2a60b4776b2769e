// Timeline snapshots: where groups lie on the timeline and which times make good
// thumbnails, the rendered snapshot that the snapshot-mode dispatch thread makes
// (apiGetSnapShotEx) and its end (apiStopSnapshot).
#include <kerrow/timeline_snapshot.h>

#include <climits>
#include <cstring>

#include "common/common.h"
#include "common/sync.h"
#include "media/media.h"
#include "platform/platform.h"
#include "slide/export_threads.h"
#include "slide/slide_group_tree.h"
#include "slide/slide_run.h"
#include "slide/snapshot_exclusion.h"
#include "slide/timeline_snapshot.h"

namespace {

constexpr int kBad = SLIDE_ERR_BAD_ARGUMENT;
constexpr int kPollMs = 5;
constexpr int kQuickAfterRounds = 100;        // polls before the walk may stop decoding early
constexpr int64_t kSnapshotLead = 250000;     // µs into a group's last element

// The group's start (or end) plus the starts of all its ancestors.
int64_t OnTimeline(SlideContext *ctx, SlideGroup *group, bool end) {
    if (!ctx) return KW_ERR(kBad);
    kw::ScopedLock lock(ctx->mutex_group_list);
    SlideGroup *g = group ? SlideFindGroupInTree(ctx, group) : nullptr;
    if (!g) return KW_ERR(kBad);
    int64_t t = end ? g->end.load() : g->start.load();
    for (SlideGroup *p = g->parent; p; p = p->parent) t += p->start.load();
    return t;
}

// The snapshot time of top-level group g. The caller holds mutex_group_list.
int64_t GroupSnapshotTime(SlideGroup *g) {
    int64_t time = g->start.load() + kSnapshotLead;  // a group without elements: its start
    for (SlideGroup *s = g; s; s = s->next.load()) {
        if (s->index != g->index) continue;
        SlideGroupElement *last = nullptr;
        for (SlideGroupElement *e = s->elements.load(); e; e = e->next.load()) last = e;
        if (last) time = s->start.load() + last->timeline_start + kSnapshotLead;
    }
    return time;
}

// frame_buffer at the frame size for the snapshot thread. The caller holds
// mutex_snapshot, so no request uses it. 1, or kind 16 / 17.
int EnsureFrameBuffer(SlideContext *ctx) {
    const int64_t bytes = static_cast<int64_t>(ctx->frame_width) * ctx->frame_height * 4;
    if (ctx->frame_width < 1 || ctx->frame_height < 1 || bytes > INT_MAX) return KW_ERR(kBad);
    if (ctx->frame_buffer && ctx->frame_buffer_size == bytes) return 1;
    av_freep(&ctx->frame_buffer);
    ctx->frame_buffer_size = 0;
    ctx->frame_buffer = static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(bytes)));
    if (!ctx->frame_buffer) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    ctx->frame_buffer_size = bytes;
    return 1;
}

// Starts the snapshot-mode thread (the run's claim already made or made here). 1, or
// kind 16 / 17. The caller holds the run's hold.
int StartSnapshotThread(SlideContext *ctx, SlideRunHold &hold) {
    const int claim = hold.Claim(SLIDE_RUN_SNAPSHOT);
    if (claim < 1) return claim;
    ctx->video_dispatch_over.store(0);
    // A stop left by apiStopSnapshot or a failed request ended the old thread only.
    ctx->stop.store(0);
    pthread_t pid;
    if (pthread_create(&pid, nullptr, ThreadDispatchVideoSurface, ctx) != 0) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    ctx->dispatch_pid.store(pid);
    return 1;
}

// Hands the request to the snapshot-mode thread and waits for its answer, starting the
// thread again whenever it has ended. The status it ends with, or a negative code.
int AwaitSnapshot(SlideContext *ctx, int64_t time) {
    ctx->nSkipDecode.store(0);
    ctx->snapshot_status.store(SLIDE_SNAPSHOT_REQUESTED);
    {
        kw::ScopedLock lock(ctx->mutex_seek);
        ctx->seek_time = time;
    }
    ctx->seek2_mode.store(1);
    ctx->seek_video_req.store(1);
    for (int round = 0; ctx->snapshot_status.load() < SLIDE_SNAPSHOT_DONE; ++round) {
        if (ctx->video_dispatch_over.load()) {
            SlideRunHold hold(ctx);
            const int r = StartSnapshotThread(ctx, hold);
            if (r < 0) return r;
        }
        if (round == kQuickAfterRounds) ctx->seek2_mode.store(0);
        kw::platform::SleepMs(kPollMs);
    }
    KW_LOG(AV_LOG_DEBUG, "apiGetSnapShotEx SNAPSHOT_STS_OVER\n");
    return ctx->snapshot_status.load();
}

// Makes the snapshot-mode thread ready for a request: refused (kind 17) from a thread of
// a run, which may neither start nor join threads, and beside a preview or an export
// (the claim); a thread told to stop ends first (its end must not fail the request, nor
// its last frame meet a new buffer); the frame buffer takes the frame size; a thread is
// started when none lives.
int PrepareRequest(SlideContext *ctx) {
    SlideRunHold hold(ctx);
    if (hold.on_run_thread()) return KW_ERR(kBad);
    SlideRunKind active = hold.Active();
    if (active == SLIDE_RUN_SNAPSHOT && ctx->stop.load()) {
        SlideJoinThread(ctx->dispatch_pid);
        active = SLIDE_RUN_NONE;
    }
    const int r = EnsureFrameBuffer(ctx);
    if (r < 0) return r;
    return active == SLIDE_RUN_SNAPSHOT ? 1 : StartSnapshotThread(ctx, hold);
}

// A call that blocks inside the project: its close waits until it has returned.
class BlockingCall {
public:
    explicit BlockingCall(SlideContext *ctx) : ctx_(ctx) { ctx_->export_calls.fetch_add(1); }
    ~BlockingCall() { ctx_->export_calls.fetch_sub(1); }
    BlockingCall(const BlockingCall &) = delete;
    BlockingCall &operator=(const BlockingCall &) = delete;

private:
    SlideContext *ctx_;
};

// The rendered frame into the host's buffer: copied at the frame size, else its crop to
// the aspect of the output, scaled.
int CopyFrame(SlideContext *ctx, void *buffer, int width, int height) {
    const int fw = ctx->frame_width, fh = ctx->frame_height;
    if (width == fw && height == fh) {
        memcpy(buffer, ctx->frame_buffer, static_cast<size_t>(ctx->frame_buffer_size));
        return 1;
    }
    float crop[4];
    apiGetClipRect(fw, fh, width, height, crop);
    return SnapshotDrawCrop(ctx->frame_buffer, fw, fh, crop, buffer, width, height);
}

}  // namespace

bool SnapshotOutputUsable(int width, int height, const void *buffer) {
    return buffer && width >= 1 && height >= 1 && static_cast<int64_t>(width) * height * 4 <= INT_MAX;
}

int SnapshotDrawCrop(const uint8_t *source, int source_width, int source_height, const float crop[4], void *out,
                     int width, int height) {
    memset(out, 0, static_cast<size_t>(width) * height * 4);
    const float sw = static_cast<float>(static_cast<int>(crop[2] - crop[0]));
    const float sh = static_cast<float>(static_cast<int>(crop[3] - crop[1]));
    const int r = StretchAndOverlayRGB32Ex(width, height, out, 0, 0, static_cast<float>(width),
                                           static_cast<float>(height), source_width, source_height, source, crop[0],
                                           crop[1], sw, sh);
    return r < 1 ? KW_ERR(SLIDE_ERR_SCALE) : 1;
}

KW_API int64_t apiGetGroupTimeLineFrom(SlideContext *ctx, SlideGroup *group) { return OnTimeline(ctx, group, false); }

KW_API int64_t apiGetGroupTimeLineTo(SlideContext *ctx, SlideGroup *group) { return OnTimeline(ctx, group, true); }

KW_API int apiGetGroupSnapShotTime(SlideContext *ctx, SlideGroup *group, int64_t *time) {
    if (!ctx || !group || !time) return KW_ERR(kBad);
    kw::ScopedLock lock(ctx->mutex_group_list);
    SlideGroup *g = SlideFindTopGroup(ctx, group);
    if (!g) return KW_ERR(kBad);
    *time = GroupSnapshotTime(g);
    return 1;
}

KW_API int apiGetSnapShotTime(SlideContext *ctx, int64_t *times, int *count) {
    if (!ctx || !times || !count) return KW_ERR(kBad);
    kw::ScopedLock lock(ctx->mutex_group_list);
    SlideGroup *first = ctx->group_list.load();
    if (!first) return KW_ERR(kBad);
    int n = 0;
    for (SlideGroup *g = first; g; g = g->next.load()) ++n;
    const int capacity = *count;
    if (capacity <= 0) return 1;
    int i = 0;
    for (SlideGroup *g = first; g && i < capacity; g = g->next.load(), ++i) {
        // Too small a table: its last slot gets the last group.
        if (capacity < n && i == capacity - 1) g = SlideLastTopGroup(ctx);
        times[i] = GroupSnapshotTime(g);
    }
    if (capacity >= n) *count = n;
    return 1;
}

KW_API int apiSetSnapshotQucik(SlideContext *ctx, int quick) {
    if (!ctx) return KW_ERR(kBad);
    ctx->snapshot_quick = quick;
    return 1;
}

KW_API int apiGetSnapShotEx(SlideContext *ctx, int64_t time, int width, int height, void *buffer) {
    if (!ctx) return KW_ERR(kBad);
    KW_LOG(AV_LOG_INFO, "apiGetSnapShotEx time:%lld total:%lld nSkipDecode:%d\n", static_cast<long long>(time),
           static_cast<long long>(ctx->totaltime.load()), ctx->nSkipDecode.load());
    if (time < 0 || time > ctx->totaltime.load()) return KW_ERR(kBad);
    if (!ctx->cb_video_encode_frame) return KW_ERR(kBad);
    if (!SnapshotOutputUsable(width, height, buffer)) return KW_ERR(kBad);
    // The project counts the call, which its close waits for (first in, last out); one
    // request at a time.
    BlockingCall call(ctx);
    SlideSnapshotLock lock(ctx);
    if (!lock.held() || ctx->snapshot_status.load() > SLIDE_SNAPSHOT_IDLE) return KW_ERR(kBad);
    int r = PrepareRequest(ctx);
    if (r < 0) return r;
    const int status = AwaitSnapshot(ctx, time);
    if (status < 0) {
        r = status;
    } else if (status == SLIDE_SNAPSHOT_FAILED) {
        KW_LOG(AV_LOG_INFO, "apiGetSnapShotEx failed out\n");
        r = KW_ERR(SLIDE_ERR_FAILED);
    } else {
        r = CopyFrame(ctx, buffer, width, height);
        KW_LOG(AV_LOG_INFO, "apiGetSnapShotEx out\n");
    }
    // Nothing of the request is left for the next run to find.
    ctx->seek_video_req.store(0);
    ctx->seek2_mode.store(0);
    ctx->snapshot_status.store(SLIDE_SNAPSHOT_IDLE);
    return r;
}

KW_API int apiStopSnapshot(SlideContext *ctx) {
    if (!ctx) return 1;
    SlideRunHold hold(ctx);
    // Only a snapshot run is stopped here, never a preview or an export.
    if (hold.Active() != SLIDE_RUN_SNAPSHOT) return 1;
    ctx->stop.store(1);
    ctx->play_status.store(SLIDE_STATUS_STOPPED);
    // An idle thread ends at once and is joined, so that a run may start next; one that
    // serves a request (or the caller's own) is left to end by itself.
    SlideSnapshotLock idle(ctx);
    if (idle.held() && !hold.on_run_thread()) SlideJoinThread(ctx->dispatch_pid);
    return 1;
}
