// ThreadDispatchVideoSurface: the video thread that lends each frame's layers to the
// host's encode callback, which renders them, then hands the result on as the internal
// export does (border, GIF, WebP, still picture, encoder); started without encoder or
// writer it is the snapshot-mode thread that renders one frame per snapshot request.
// ThreadHWEncode pushes the host's encoder surfaces.
#include "slide/export_threads.h"

#include <libyuv.h>

#include <cstring>

#include "common/common.h"
#include "common/sync.h"
#include "compositor/compositor.h"
#include "media/media.h"
#include "platform/platform.h"
#include "platform/poll.h"
#include "slide/export_compose.h"
#include "slide/slide_memory.h"
#include "slide/slide_walk.h"
#include "slide/slide_run.h"

namespace {

constexpr int kPollMs = 5;
constexpr int kEncoderPollMs = 1;

// The state of one run of the thread.
struct SurfaceRun {
    SlideContext *ctx = nullptr;
    SlideFrame frame{};
    SlideGroup *cursor = nullptr;  // the top-level group the walk starts from
    int64_t n = 0;                 // frame counter
    int64_t n0 = 0;                // the first frame of an export (its window's)
    int64_t last_end = 0;          // latest end of the top-level groups
    bool snapshot = false;         // no encoder, GIF, WebP or still output
    bool encoder_ready = false;    // the encoder-ready flag was seen
};

// The group the walk starts from after a seek to `target`: the first top-level group
// that starts at or after it or is still on screen there (end plus tail after it); the
// first group when none is.
SlideGroup *CursorAt(SlideContext *ctx, int64_t target) {
    SlideGroup *first = ctx->group_list.load();
    for (SlideGroup *g = first; g; g = g->next.load())
        if (g->start.load() >= target || g->end.load() + g->tail.load() > target) return g;
    return first;
}

int64_t SeekTarget(SlideContext *ctx) {
    kw::ScopedLock lock(ctx->mutex_seek);
    return ctx->seek_time;
}

// Answers the request in flight (a frame the walk asked for itself answers none).
void AnswerSnapshot(SlideContext *ctx, int status) {
    int requested = SLIDE_SNAPSHOT_REQUESTED;
    ctx->snapshot_status.compare_exchange_strong(requested, status);
}

void SetSnapshotDone(SlideContext *ctx) {
    KW_LOG(AV_LOG_DEBUG, "ThreadDispatchVideoSurface SNAPSHOT_STS_OVER\n");
    AnswerSnapshot(ctx, SLIDE_SNAPSHOT_DONE);
}

bool FrameQueueMode(const SurfaceRun &run) {
    return run.ctx->encoder && run.ctx->video_encode_use_cache == 2;
}

// Waits (1 ms steps) until the encoder runs; false when the run stops first. Only then
// are its packet mode and frame slots settled.
bool WaitEncoderReady(SurfaceRun &run) {
    SlideContext *ctx = run.ctx;
    if (!ctx->encoder || run.encoder_ready) return true;
    kw::platform::PollUntil([ctx] { return ctx->encoder_ready.load() || ctx->stop.load(); }, kEncoderPollMs);
    run.encoder_ready = ctx->encoder_ready.load() && !ctx->stop.load();
    return run.encoder_ready;
}

// A free frame slot of the encoder, waited for in 1 ms steps; null when the run stops
// or the encoder has failed (its code stored then).
EncoderFrameSlot *TakeSlot(SlideContext *ctx) {
    MediaEncoder *enc = ctx->encoder;
    const int64_t start = kw::platform::MonotonicMs();
    EncoderFrameSlot *slot = nullptr;
    kw::platform::PollUntil(
        [&] {
            slot = MediaEncoderFreeSlot(enc);
            return slot || ctx->stop.load() || !enc->started.load();
        },
        kEncoderPollMs);
    g_nTotalIdleEncodeFrame.fetch_add(kw::platform::MonotonicMs() - start);
    if (!slot && !ctx->stop.load()) {
        const int first = enc->first_error.load(), encode = enc->encode_error.load();
        ExportStoreError(first < 0 ? first : encode < 0 ? encode : KW_ERR(SLIDE_ERR_VIDEO_ENCODE));
        ctx->stop.store(1);
    }
    return slot;
}

// Hands a drawn slot of the run's current frame to the encoder.
void SubmitSlot(const SurfaceRun &run, EncoderFrameSlot *slot) {
    slot->frame.kind = SLIDE_PIX_RGBA;
    MediaEncoderSubmitSlot(slot, ExportFrameStampMs(run.ctx, run.n, run.n0));
}

// The host renders the frame's layers. Kind 1006 when the host encodes into its own
// surface, else kind 1004 into the frame buffer or, in frame-queue mode, straight into
// an encoder frame slot (*slot). 1, or 0 when the run ends (stop set).
int RenderByHost(SurfaceRun &run, int64_t t, EncoderFrameSlot **slot) {
    SlideContext *ctx = run.ctx;
    run.frame.dispatching_time = t;
    const bool surface = ctx->encoder && ctx->encoder_surface;
    void *buffer = ctx->frame_buffer;
    if (!surface && FrameQueueMode(run)) {
        *slot = TakeSlot(ctx);
        if (!*slot) return 0;
        // The host draws on black, as it does on the frame buffer.
        memset((*slot)->frame.pixels, 0, static_cast<size_t>((*slot)->frame.size));
        buffer = (*slot)->frame.pixels;
    }
    KW_LOG(AV_LOG_DEBUG, "%s(%p) cb_video_encode_frame in \n", "ThreadDispatchVideoSurface", static_cast<void *>(ctx));
    const int64_t start = kw::platform::MonotonicMs();
    const int status = ctx->cb_video_encode_frame(&run.frame, surface ? SLIDE_PIX_HOST_SURFACE : SLIDE_PIX_RGBA,
                                                  ctx->frame_width, ctx->frame_height, buffer, ctx->encode_user_data);
    const int64_t spent = kw::platform::MonotonicMs() - start;
    g_nTotalPollTime.fetch_add(spent);
    KW_LOG(AV_LOG_DEBUG, "%s(%p) cb_video_encode_frame out status:%d clock_abs:%lld\n", "ThreadDispatchVideoSurface",
           static_cast<void *>(ctx), status, static_cast<long long>(spent));
    if (status >= 0) return 1;
    if (*slot) {
        (*slot)->free_flag.store(kSlotFree);
        *slot = nullptr;
    }
    ctx->stop.store(1);
    kw::SetLastError(status);
    if (run.snapshot) AnswerSnapshot(ctx, SLIDE_SNAPSHOT_FAILED);
    return 0;
}

// Swaps red and blue in place: the host renders red first, the writers and the encoder
// path of the internal export take blue first.
void ToBlueFirst(uint8_t *pixels, int width, int height) {
    libyuv::ABGRToARGB(pixels, width * 4, pixels, width * 4, width, height);
}

// The run's finished frame (`drawn`: the host rendered it; else it is black) to the
// encoder or the writers. 1 to go on, 0 when the run ends.
int Deliver(SurfaceRun &run, bool drawn, EncoderFrameSlot *slot) {
    SlideContext *ctx = run.ctx;
    if (slot) {
        SubmitSlot(run, slot);
        return 1;
    }
    if (!drawn && FrameQueueMode(run) && !ctx->encoder_surface) {
        // A black frame has no slot of its own: it takes one like a drawn frame.
        slot = TakeSlot(ctx);
        if (!slot) return 0;
        memset(slot->frame.pixels, 0, static_cast<size_t>(slot->frame.size));
        SubmitSlot(run, slot);
        return 1;
    }
    uint8_t *out = ExportOutputFrame(ctx);
    // With a host surface the encoder never sees these pixels.
    if (drawn && !(ctx->encoder && ctx->encoder_surface)) ToBlueFirst(out, ctx->out_width, ctx->out_height);
    return ExportDeliverStampedFrame(ctx, out, ExportFrameStampMs(ctx, run.n, run.n0));
}

// One frame: 1 to go on, 0 when the run ends.
int Frame(SurfaceRun &run) {
    SlideContext *ctx = run.ctx;
    const int64_t frame_bytes = static_cast<int64_t>(ctx->frame_width) * ctx->frame_height * 4;
    if (!ctx->frame_buffer || frame_bytes > ctx->frame_buffer_size) {
        ExportStoreError(KW_ERR(SLIDE_ERR_NO_MEMORY));
        ctx->stop.store(1);
        return 0;
    }
    memset(ctx->frame_buffer, 0, static_cast<size_t>(frame_bytes));
    if (ctx->seek_video_req.load()) {
        const int64_t target = SeekTarget(ctx);
        run.cursor = CursorAt(ctx, target);
        run.n = std::max(ExportSeekStep(ctx, run.n), run.n0);
        KW_LOG(AV_LOG_VERBOSE, "ThreadDispatchVideoSurface Seeking:%lld timeline %lld-%lld lind:%d\n",
               static_cast<long long>(target), static_cast<long long>(run.cursor ? run.cursor->start.load() : 0),
               static_cast<long long>(run.cursor ? run.cursor->end.load() : 0), __LINE__);
    }
    if (ctx->stop.load()) return 0;
    const int64_t t = ExportRunFrameTime(ctx, run.n, run.n0);
    ctx->dispatching_time.store(t);
    ctx->edit_progress.store(ExportProgressAt(ctx, t));
    if (run.cursor && t > run.cursor->end.load() + run.cursor->tail.load()) run.cursor = run.cursor->next.load();
    const bool timeline_over = t >= ctx->totaltime.load() || !run.cursor;
    // A snapshot-mode thread outlives the timeline: a request beyond its groups gets
    // a frame without layers.
    if (timeline_over && !run.snapshot) return 0;
    if (!timeline_over) {
        if (!ExportWalkFrame(ctx, run.cursor, t, &run.frame) || ctx->stop.load()) return 0;
        // The walk asked for a seek to this frame's time: the seek builds it again.
        if (ctx->walk_seek_request.exchange(0)) return 1;
    }
    const bool drawn = run.frame.render_list != nullptr;
    if (!drawn && (run.snapshot || t >= run.last_end)) {
        // Nothing after the last group's end is encoded; a snapshot gets the black frame.
        if (run.snapshot) SetSnapshotDone(ctx);
        ctx->paced_frame_count++;
        run.n++;
        return 1;
    }
    if (!WaitEncoderReady(run)) return 0;
    EncoderFrameSlot *slot = nullptr;
    if (drawn && !RenderByHost(run, t, &slot)) return 0;
    if (run.snapshot) {
        SetSnapshotDone(ctx);
    } else if (!Deliver(run, drawn, slot)) {
        return 0;
    }
    ctx->paced_frame_count++;
    run.n++;
    return 1;
}

// The end of the run: the encoder and its surface thread, the decode-ahead thread, the
// media, and the reports to the requester and the host.
void EndRun(SurfaceRun &run) {
    SlideContext *ctx = run.ctx;
    SlideWalkReleaseFrame(&run.frame);
    if (ctx->encoder) {
        ctx->hw_encode_over.store(1);
        if (ctx->encoder_surface) SlideJoinThread(ctx->hw_encode_pid);
        // The encoder is closed only once the thread that starts it is done with it.
        SlideJoinThread(ctx->encoder_start_pid);
    }
    ExportCloseEncoder(ctx, kEncoderPollMs);
    KW_LOG(AV_LOG_VERBOSE, "%s obj:%p check decode_group_pid start\n", "ThreadDispatchVideoSurface",
           static_cast<void *>(ctx));
    ExportJoinDecodeAhead(ctx);
    KW_LOG(AV_LOG_VERBOSE, "%s obj:%p check decode_group_pid over\n", "ThreadDispatchVideoSurface",
           static_cast<void *>(ctx));
    if (run.snapshot) AnswerSnapshot(ctx, SLIDE_SNAPSHOT_FAILED);
    if (!ctx->use_agent_process) SlideFreeAllGroupListMemory(ctx);
    if (!run.snapshot && kw::GetLastError() < 0 && ctx->cb_video_frame_ui && !ctx->failure_reported.exchange(1))
        ctx->cb_video_frame_ui(nullptr, ctx->preview_user_data);
    ctx->video_dispatch_over.store(1);
    KW_LOG(AV_LOG_INFO, "%s obj:%p over! error:%ld\n", "ThreadDispatchVideoSurface", static_cast<void *>(ctx),
           static_cast<long>(kw::GetLastError()));
}

}  // namespace

void *ThreadDispatchVideoSurface(void *project) {
    auto *ctx = static_cast<SlideContext *>(project);
    SlideRunThread bind(ctx);
    KW_LOG(AV_LOG_INFO, "%s(%p) in \n", "ThreadDispatchVideoSurface", static_cast<void *>(ctx));
    SurfaceRun run;
    run.ctx = ctx;
    run.last_end = ExportLastGroupEnd(ctx);
    run.snapshot = !ctx->encoder && !ctx->gif_writer && !ctx->webp_writer && !ctx->still_output;
    // A snapshot renders the frame on screen at each request; an export starts at its
    // window's first frame.
    run.n0 = run.snapshot ? 0 : ExportFirstFrame(ctx);
    run.cursor = ctx->group_list.load();
    ctx->video_dispatch_over.store(0);
    ctx->pacing_clock.store(kw::platform::MonotonicMs());
    ctx->paced_frame_count.store(0);
    for (;;) {
        SlideWalkReleaseFrame(&run.frame);
        run.frame.flags = 1;
        if (ctx->stop.load() || (!run.cursor && !run.snapshot)) break;
        // Pausing is for an export; a paused snapshot thread would leave its requester waiting.
        while (!run.snapshot && ctx->play_status.load() == SLIDE_STATUS_PAUSED && !ctx->stop.load())
            kw::platform::SleepMs(kPollMs);
        if (run.snapshot) {
            kw::platform::PollUntil([ctx] { return ctx->seek_video_req.load() || ctx->stop.load(); }, kPollMs);
            if (ctx->stop.load()) break;
        }
        if (!Frame(run)) break;
    }
    if (!run.snapshot && !ctx->stop.load() && !ctx->still_output) ctx->edit_progress.store(1000);
    EndRun(run);
    return nullptr;
}

void *ThreadHWEncode(void *project) {
    auto *ctx = static_cast<SlideContext *>(project);
    SlideRunThread bind(ctx);
    KW_LOG(AV_LOG_VERBOSE, "ThreadHWEncode LINE:%d\n", __LINE__);
    while (!ctx->stop.load()) {
        if (ctx->hw_encode_pending.load() <= 0) {
            if (ctx->hw_encode_over.load()) break;
            kw::platform::SleepMs(kPollMs);
            continue;
        }
        // Pushes wait for the encoder that ThreadEncoderStart starts beside this thread.
        if (!ctx->encoder_ready.load()) {
            kw::platform::SleepMs(kEncoderPollMs);
            continue;
        }
        VideoFrameBuffer vf{};
        vf.kind = SLIDE_PIX_HOST_SURFACE;
        vf.width = ctx->out_width;
        vf.height = ctx->out_height;
        const int r = apiEncoderPushVideo(ctx->encoder, &vf, ctx->dispatching_time.load() / 1000);
        if (r <= 0) {
            ctx->stop.store(1);
            ExportStoreError(r);
            break;
        }
        kw::ScopedLock lock(ctx->mutex_hw_encode);
        ctx->hw_encode_pending.fetch_sub(1);
    }
    KW_LOG(AV_LOG_VERBOSE, "ThreadHWEncode LINE:%d\n", __LINE__);
    return nullptr;
}
