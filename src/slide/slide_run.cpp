// The project's run state: claims, releases, the edit hold, the binding of a run's
// threads and the end of every run when the project closes.
#include "slide/slide_run.h"

#include "common/sync.h"
#include "media/media.h"
#include "platform/platform.h"
#include "platform/poll.h"

namespace {

constexpr int kPollMs = 5;

// The project whose run the calling thread works for.
thread_local SlideContext *t_run_project = nullptr;
// The project whose mutex_run the calling thread holds.
thread_local SlideContext *t_held = nullptr;

bool Finished(const std::atomic<pthread_t> &pid, const std::atomic<int> &over) {
    return pid.load() == 0 || over.load() != 0;
}

// ------------------------------------------------------------------ the kinds

void StopThreads(SlideContext *ctx) {
    ctx->stop.store(1);
    ctx->play_status.store(SLIDE_STATUS_STOPPED);
}

bool PreviewRunning(SlideContext *ctx) { return SlidePreviewRunning(ctx); }
void PreviewJoin(SlideContext *ctx) {
    SlideJoinThread(ctx->preview_video_pid);
    SlideJoinThread(ctx->audio_dispatch_pid);
}

// An export holds the project until apiEditMedia releases it.
bool ExportRunning(SlideContext *) { return true; }
// The project closes under the export: the encoder is aborted so that the run ends
// at once (apiEditMedia then answers a failure).
void ExportStop(SlideContext *ctx) {
    StopThreads(ctx);
    kw::ScopedLock lock(ctx->mutex_encoder);
    if (ctx->encoder) apiEncoderStop(ctx->encoder);
}
void ExportJoin(SlideContext *) {}

bool SnapshotRunning(SlideContext *ctx) { return !Finished(ctx->dispatch_pid, ctx->video_dispatch_over); }
void SnapshotJoin(SlideContext *ctx) { SlideJoinThread(ctx->dispatch_pid); }

struct KindOps {
    bool (*running)(SlideContext *ctx);  // a thread of the run has not finished (under mutex_run)
    void (*stop)(SlideContext *ctx);     // asks its threads to end; does not wait
    void (*join)(SlideContext *ctx);     // joins its finished threads and clears their handles
};

const KindOps kKinds[] = {
    /* SLIDE_RUN_NONE */ {nullptr, nullptr, nullptr},
    /* SLIDE_RUN_PREVIEW */ {PreviewRunning, StopThreads, PreviewJoin},
    /* SLIDE_RUN_EXPORT */ {ExportRunning, ExportStop, ExportJoin},
    /* SLIDE_RUN_SNAPSHOT */ {SnapshotRunning, StopThreads, SnapshotJoin},
};

const KindOps *OpsOf(int kind) {
    if (kind <= SLIDE_RUN_NONE || kind >= static_cast<int>(sizeof(kKinds) / sizeof(kKinds[0]))) return nullptr;
    return &kKinds[kind];
}

}  // namespace

bool SlidePreviewRunning(SlideContext *ctx) {
    return !Finished(ctx->preview_video_pid, ctx->video_dispatch_over) ||
           !Finished(ctx->audio_dispatch_pid, ctx->audio_dispatch_over);
}

// ------------------------------------------------------------------ SlideRunHold

SlideRunHold::SlideRunHold(SlideContext *ctx) : ctx_(ctx) {
    on_run_thread_ = t_run_project == ctx;
    if (on_run_thread_ || t_held == ctx) return;
    pthread_mutex_lock(&ctx->mutex_run);
    locked_ = true;
    previous_ = t_held;
    t_held = ctx;
}

SlideRunHold::~SlideRunHold() {
    if (!locked_) return;
    t_held = previous_;
    pthread_mutex_unlock(&ctx_->mutex_run);
}

SlideRunKind SlideRunHold::Active() const {
    const int kind = ctx_->run_kind.load();
    const KindOps *ops = OpsOf(kind);
    return ops && ops->running(ctx_) ? static_cast<SlideRunKind>(kind) : SLIDE_RUN_NONE;
}

int SlideRunHold::Claim(SlideRunKind kind) {
    if (on_run_thread_ || ctx_->closing.load()) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const int current = ctx_->run_kind.load();
    if (const KindOps *ops = OpsOf(current)) {
        if (ops->running(ctx_)) {
            if (current == kind && kind == SLIDE_RUN_PREVIEW) return 1;
            KW_LOG(AV_LOG_WARNING, "SlideRunClaim refused: a run of kind %d holds the project (asked %d)\n", current,
                   static_cast<int>(kind));
            return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        }
        if (current != kind || kind != SLIDE_RUN_PREVIEW) ops->join(ctx_);
    }
    ctx_->run_kind.store(kind);
    return 1;
}

void SlideRunHold::Release(SlideRunKind kind) {
    if (ctx_->run_kind.load() == kind) ctx_->run_kind.store(SLIDE_RUN_NONE);
}

// ------------------------------------------------------------------ SlideEditHold

SlideEditHold::SlideEditHold(SlideContext *ctx) : hold_(ctx) {
    const SlideRunKind active = hold_.Active();
    allowed_ = active != SLIDE_RUN_EXPORT && active != SLIDE_RUN_SNAPSHOT;
    if (!allowed_) KW_LOG(AV_LOG_WARNING, "SlideEditHold: refused while a run of kind %d walks the project\n", active);
}

// ------------------------------------------------------------------ SlideRunThread

SlideRunThread::SlideRunThread(SlideContext *ctx) : error_(&ctx->run_error), previous_(t_run_project) {
    t_run_project = ctx;
}

SlideRunThread::~SlideRunThread() { t_run_project = previous_; }

// ------------------------------------------------------------------ stopping

void SlideStopPreview(SlideContext *ctx, bool wait) {
    StopThreads(ctx);
    if (!wait) return;
    if (ctx->preview_video_pid.load() != 0) {
        kw::platform::PollUntil([ctx] { return ctx->video_dispatch_over.load() != 0; }, kPollMs);
        KW_LOG(AV_LOG_VERBOSE, "apiStopView video_dispatch_over \n");
    }
    if (ctx->audio_dispatch_pid.load() != 0) {
        kw::platform::PollUntil(
            [ctx] { return ctx->audio_dispatch_over.load() != 0 || ctx->audio_in_end_callback.load() != 0; },
            kPollMs);
        KW_LOG(AV_LOG_VERBOSE, "apiStopView audio_dispatch_over \n");
    }
}

void SlideRunEndForClose(SlideContext *ctx) {
    ctx->closing.store(1);
    {
        SlideRunHold hold(ctx);
        const SlideRunKind active = hold.Active();
        if (active == SLIDE_RUN_PREVIEW) {
            SlideStopPreview(ctx, !hold.on_run_thread());
        } else if (const KindOps *ops = OpsOf(active)) {
            ops->stop(ctx);
        }
    }
    // apiEditMedia joins its own threads and releases the project; after its last
    // touch of the project it is gone from the count.
    kw::platform::PollUntil([ctx] { return ctx->export_calls.load() == 0; }, kPollMs);
    SlideRunHold hold(ctx);
    SlideJoinAllThreads(ctx);
    ctx->run_kind.store(SLIDE_RUN_NONE);
}
