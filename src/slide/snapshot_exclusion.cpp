// Timeline snapshots beside the project's preview and export runs.
#include "slide/snapshot_exclusion.h"

#include <kerrow/kw_types.h>

SlideSnapshotLock::SlideSnapshotLock(SlideContext *ctx)
    : ctx_(ctx), held_(pthread_mutex_trylock(&ctx->mutex_snapshot) == 0) {}

SlideSnapshotLock::~SlideSnapshotLock() {
    if (held_) pthread_mutex_unlock(&ctx_->mutex_snapshot);
}

SlideFrameLocks::SlideFrameLocks(SlideContext *ctx, bool take) : ctx_(take ? ctx : nullptr) {
    if (!ctx_) return;
    pthread_mutex_lock(&ctx_->mutex_render);
    pthread_mutex_lock(&ctx_->mutex_group_list);
    pthread_mutex_lock(&ctx_->mutex_media_list);
}

SlideFrameLocks::~SlideFrameLocks() {
    if (!ctx_) return;
    pthread_mutex_unlock(&ctx_->mutex_media_list);
    pthread_mutex_unlock(&ctx_->mutex_group_list);
    pthread_mutex_unlock(&ctx_->mutex_render);
}

bool SlidePreviewRuns(SlideContext *ctx) {
    const int status = ctx->play_status.load();
    if (status != SLIDE_STATUS_PLAYING && status != SLIDE_STATUS_PAUSED) return false;
    return ctx->preview_video_pid != 0 || ctx->audio_dispatch_pid != 0;
}

void SlideEndSnapshotThread(SlideContext *ctx) {
    if (ctx->dispatch_pid == 0) return;
    ctx->stop.store(1);
    SlideJoinThread(ctx->dispatch_pid);
}

int SlideClearSnapshotForRun(SlideContext *ctx) {
    SlideSnapshotLock lock(ctx);
    if (!lock.held()) return 0;
    SlideEndSnapshotThread(ctx);
    return 1;
}
