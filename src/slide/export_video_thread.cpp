// ThreadDispatchVideo: the export thread that composes every frame itself and hands it
// to the encoder, the GIF writer or the still writer; the seek step and closing
// sequence every video thread shares; ThreadEncoderStart.
#include "slide/export_threads.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/common.h"
#include "common/sync.h"
#include "compositor/compositor.h"
#include "media/media.h"
#include "platform/platform.h"
#include "platform/poll.h"
#include "platform/still_picture.h"
#include "slide/export_compose.h"
#include "slide/slide_media_list.h"
#include "slide/slide_memory.h"
#include "slide/slide_walk.h"
#include "slide/slide_run.h"

// Renders an export one frame at a time: the frame number gives a time, the timeline walk fills a
// render list for it, the list is composed into the project's frame buffer and the result goes to
// the outputs the project has set. Stop, pause and seek requests are atomic fields of the project,
// polled at the top of a frame. A failure is kept in the last-error word and raises stop; the
// closing sequence reads both to choose between aborting the encoder and finishing its file.
// Starting the encoder is a separate thread routine that answers through encoder_ready or stop.
std::atomic<int64_t> g_nTotalDecodeTime{0};
std::atomic<int64_t> g_nTotalDecodeNV12Time{0};
std::atomic<int64_t> g_nTotalEncodeTime{0};
std::atomic<int64_t> g_nTotalPollTime{0};
std::atomic<int64_t> g_nTotalProcessFrameTime{0};
std::atomic<int64_t> g_nTotalIdleEncodeFrame{0};

namespace {

std::atomic<ExportWalkFn> g_walk_for_test{nullptr};
std::atomic<ExportEncoderStartFn> g_encoder_start_for_test{nullptr};
std::atomic<ExportRunStartFn> g_run_start_for_test{nullptr};

void ReleaseFrame(SlideFrame *frame) { SlideWalkReleaseFrame(frame); }

}  // namespace

void ExportSetWalkForTest(ExportWalkFn fn) { g_walk_for_test.store(fn); }
void ExportSetEncoderStartForTest(ExportEncoderStartFn fn) { g_encoder_start_for_test.store(fn); }
void ExportSetRunStartForTest(ExportRunStartFn fn) { g_run_start_for_test.store(fn); }
void ExportRunStarts(SlideContext *ctx) {
    if (const ExportRunStartFn fn = g_run_start_for_test.load()) fn(ctx);
}

int ExportWalkFrame(SlideContext *ctx, SlideGroup *first, int64_t t, SlideFrame *frame) {
    const int64_t walk_start = kw::platform::MonotonicMs();
    SlideFreePassedGroupListMemory(ctx, ctx->group_list.load(), t);
    ctx->walk_seek_request.store(0);
    const ExportWalkFn fn = g_walk_for_test.load();
    const int r = fn ? fn(ctx, first, t, frame) : SlideWalkFrame(ctx, first, t, frame);
    g_nTotalProcessFrameTime.fetch_add(kw::platform::MonotonicMs() - walk_start);
    if (r >= 0) return 1;
    ExportStoreError(r);
    ctx->stop.store(1);
    return 0;
}

// Computed from the frame number each time rather than by adding a step, so rounding does not
// build up: at 30 fps frame 1 is 33333 and frame 3 is 100000. The fraction is cut off, and fps
// must be above 0.
int64_t ExportFrameTime(const SlideContext *ctx, int64_t n) {
    return static_cast<int64_t>(static_cast<double>(n) * 1000000.0 / ctx->fps);
}

int64_t ExportFrameAt(const SlideContext *ctx, int64_t t) {
    int64_t n = static_cast<int64_t>(std::floor(static_cast<double>(t) * ctx->fps / 1000000.0));
    if (n < 0) return 0;
    while (ExportFrameTime(ctx, n + 1) <= t) ++n;
    while (n > 0 && ExportFrameTime(ctx, n) > t) --n;
    return n;
}

int64_t ExportFirstFrameAt(const SlideContext *ctx, int64_t t) {
    int64_t n = static_cast<int64_t>(std::ceil(static_cast<double>(t) * ctx->fps / 1000000.0));
    if (n < 0) n = 0;
    while (n > 0 && ExportFrameTime(ctx, n - 1) >= t) --n;
    while (ExportFrameTime(ctx, n) < t) ++n;
    return n;
}

int64_t ExportFirstFrame(const SlideContext *ctx) {
    const int64_t start = ctx->limit_out_start;
    return start > 0 && start < ctx->totaltime.load() ? ExportFirstFrameAt(ctx, start) : 0;
}

int64_t ExportRunFrameTime(const SlideContext *ctx, int64_t n, int64_t n0) {
    const int64_t t = ExportFrameTime(ctx, n);
    const int64_t start = ctx->limit_out_start, total = ctx->totaltime.load();
    if (n == n0 && start > 0 && start < total && t >= total) return start;
    return t;
}

int64_t ExportFrameStampMs(const SlideContext *ctx, int64_t n, int64_t n0) {
    return ExportFrameTime(ctx, n - n0) / 1000;
}

int64_t ExportLastGroupEnd(const SlideContext *ctx) {
    int64_t end = 0;
    for (const SlideGroup *g = ctx->group_list.load(); g; g = g->next.load()) end = std::max(end, g->end.load());
    return end;
}

// With limit_out_start 2000000 and totaltime 10000000, t = 4000000 gives 2000000 * 1000 / 8000000
// = 250. Times outside the window are clamped to 0 or 1000.
int ExportProgressAt(const SlideContext *ctx, int64_t t) {
    const int64_t span = ctx->totaltime.load() - ctx->limit_out_start;
    if (span <= 0) return 1000;
    const int64_t p = (t - ctx->limit_out_start) * 1000 / span;
    return static_cast<int>(p < 0 ? 0 : (p > 1000 ? 1000 : p));
}

// The first failure wins, so errors that follow from it while the run closes do not hide the
// cause.
void ExportStoreError(int code) {
    if (kw::GetLastError() < 0) return;
    kw::SetLastError(code < 0 ? code : KW_ERR(SLIDE_ERR_FAILED));
}

void ExportJoinDecodeAhead(SlideContext *ctx) {
    kw::ScopedLock lock(ctx->mutex_decode_thread);
    if (ctx->decode_group_pid) SlideJoinDecodeAheadThread(ctx, "ThreadDispatchVideo");
}

int64_t ExportSeekStep(SlideContext *ctx, int64_t n) {
    ctx->seek_video_req.store(0);
    int64_t target;
    {
        kw::ScopedLock lock(ctx->mutex_seek);
        target = ctx->seek_time;
    }
    const int64_t total = ctx->totaltime.load();
    n = ExportFrameAt(ctx, target);
    if (target >= total) {
        target = total - 10000;
        n = static_cast<int64_t>(static_cast<double>(target) * ctx->fps / 1000000.0);
        if (ExportFrameTime(ctx, n) >= total) n -= 1;
    }
    ExportJoinDecodeAhead(ctx);
    SlideFreeGroupListMemoryBySeek(ctx, target);
    for (SlideGroup *g = ctx->group_list.load(); g && !ctx->stop.load(); g = g->next.load()) {
        if (g->start.load() <= target && target < g->end.load() + g->tail.load()) {
            if (PreviewProSeekGroupList(ctx, g, target) < 0) break;
        }
    }
    return n;
}

int ExportDeliverStampedFrame(SlideContext *ctx, uint8_t *frame, int64_t stamp_ms) {
    const int w = ctx->out_width, h = ctx->out_height;
    if (ctx->gif_writer) {
        // The GIF writer takes blue-first pixels, as composed.
        const int r = GifWriterAddFrame(ctx->gif_writer, frame, w, h);
        if (r < 1) {
            ExportStoreError(r);
            ctx->stop.store(1);
            return 0;
        }
    }
    if (ctx->webp_writer) {
        // Each frame lasts until the next one.
        const int r = WebpWriterAddFrame(ctx->webp_writer, frame, w, h, stamp_ms);
        if (r < 1) {
            ExportStoreError(r);
            ctx->stop.store(1);
            return 0;
        }
    }
    if (ctx->encoder && !ctx->encoder_surface) {
        VideoFrameBuffer vf{};
        vf.kind = SLIDE_PIX_BGRA;
        vf.width = w;
        vf.height = h;
        vf.pitch = w * 4;
        vf.pixels = frame;
        vf.size = w * h * 4;
        const int64_t start = kw::platform::MonotonicMs();
        const int r = apiEncoderPushVideo(ctx->encoder, &vf, stamp_ms);
        g_nTotalEncodeTime.fetch_add(kw::platform::MonotonicMs() - start);
        if (r < 1) {
            ctx->stop.store(1);
            ExportStoreError(r);
            return 0;
        }
    }
    if (ctx->still_output) {
        if (GDIPlusSaveImage(w, h, frame, ctx->out_path) != 1) ExportStoreError(KW_ERR(SLIDE_ERR_WRITE));
        ctx->stop.store(1);
        return 0;
    }
    return 1;
}

void ExportCloseEncoder(SlideContext *ctx, int step_ms) {
    MediaEncoder *enc = ctx->encoder;
    if (enc) {
        // A run that failed aborts the encoder; one the host stopped keeps what it
        // rendered: the writers drain and the file is finished.
        if (ctx->stop.load() && kw::GetLastError() < 0) {
            KW_LOG(AV_LOG_VERBOSE, "apiEncoderStop\n");
            apiEncoderStop(enc);
        } else if (ctx->stop.load()) {
            MediaEncoderEndAudioWithVideo(enc);  // its audio ends with its last frame
        }
        KW_LOG(AV_LOG_VERBOSE, "apiEncodePushVideoTrailer\n");
        apiEncodePushVideoTrailer(enc);
        kw::platform::PollUntil([&] { return !(enc->audio_on && enc->started.load() && !enc->audio_writer_finished.load()); },
                                step_ms);
        if (enc->video_on)
            kw::platform::PollUntil(
                [&] { return !(enc->video_thread_started && enc->started.load() && !enc->video_writer_finished.load()); },
                step_ms);
        kw::ScopedLock lock(ctx->mutex_encoder);
        if (ctx->encoder) {
            ctx->all_key_frame_video.store(ctx->encoder->all_key_frames.load());
            if (ctx->use_agent_process) ctx->encoder->agent_mode = 1;
            const int r = apiEncoderClose(ctx->encoder);
            ctx->encoder = nullptr;
            if (r < 0) ExportStoreError(r);
        }
    }
}

void ExportCloseSequence(SlideContext *ctx, int step_ms) {
    ExportCloseEncoder(ctx, step_ms);
    ExportJoinDecodeAhead(ctx);
    SlideFreeAllGroupListMemory(ctx);
    ctx->video_dispatch_over.store(1);
}

void *ThreadDispatchVideo(void *project) {
    auto *ctx = static_cast<SlideContext *>(project);
    SlideRunThread bind(ctx);
    SlideFrame frame{};
    const bool host_rotates = ExportHostRotates(ctx);
    const int64_t frame_bytes = static_cast<int64_t>(ctx->frame_width) * ctx->frame_height * 4;
    const int64_t last_end = ExportLastGroupEnd(ctx);
    const int64_t n0 = ExportFirstFrame(ctx);
    int64_t n = 0;
    for (;;) {
        ReleaseFrame(&frame);
        if (ctx->stop.load()) break;
        while (ctx->play_status.load() == SLIDE_STATUS_PAUSED && !ctx->stop.load()) kw::platform::SleepMs(5);
        if (ctx->seek_video_req.load()) n = std::max(ExportSeekStep(ctx, n), n0);
        const int64_t t = ExportRunFrameTime(ctx, n, n0);
        const int64_t total = ctx->totaltime.load();
        ctx->dispatching_time.store(t);
        if (t >= total || ctx->limit_out_start >= total) {
            ctx->edit_progress.store(1000);
            break;
        }
        ctx->edit_progress.store(ExportProgressAt(ctx, t));
        frame.dispatching_time = t;
        if (!ExportWalkFrame(ctx, ctx->group_list.load(), t, &frame)) break;
        // The walk asked for a seek to this frame's time: the seek builds it again.
        if (ctx->walk_seek_request.exchange(0)) continue;
        // Instants without layers before the last group's end are black frames, so that
        // the file keeps its frame rate; a still is the first frame with layers.
        if (!frame.render_list && (ctx->still_output || t >= last_end)) {
            ctx->paced_frame_count++;
            n++;
            continue;
        }
        if (frame.render_list) ExportComposeItems(ctx, frame.render_list, host_rotates);
        else memset(ctx->frame_buffer, 0, static_cast<size_t>(frame_bytes));  // a black frame
        if (!ExportDeliverStampedFrame(ctx, ExportOutputFrame(ctx), ExportFrameStampMs(ctx, n, n0))) break;
        ctx->paced_frame_count++;
        n++;
    }
    ReleaseFrame(&frame);
    if (!ctx->stop.load() && !ctx->still_output) ctx->edit_progress.store(1000);
    ExportCloseSequence(ctx, kExportPollMs);
    KW_LOG(AV_LOG_INFO, "ThreadDispatchVideo over! error:%ld\n", static_cast<long>(kw::GetLastError()));
    return nullptr;
}

void *ThreadEncoderStart(void *project) {
    auto *ctx = static_cast<SlideContext *>(project);
    SlideRunThread bind(ctx);
    if (ctx->encoder) {
        const ExportEncoderStartFn start = g_encoder_start_for_test.load();
        const int r = start ? start(ctx->encoder) : apiEncoderEncode(ctx->encoder);
        if (r <= 0) {
            kw::SetLastError(r < 0 ? r : KW_ERR(SLIDE_ERR_FAILED));
            ctx->stop.store(1);
            return nullptr;
        }
    }
    ctx->video_encode_use_cache = ctx->encoder ? ctx->encoder->packet_mode : 0;
    ctx->encoder_ready.store(1);
    return nullptr;
}
