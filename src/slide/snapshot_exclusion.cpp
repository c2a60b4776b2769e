// Timeline snapshot requests, one at a time.
#include "slide/snapshot_exclusion.h"

SlideSnapshotLock::SlideSnapshotLock(SlideContext *ctx)
    : ctx_(ctx), held_(pthread_mutex_trylock(&ctx->mutex_snapshot) == 0) {}

SlideSnapshotLock::~SlideSnapshotLock() {
    if (held_) pthread_mutex_unlock(&ctx_->mutex_snapshot);
}

SlideFrameLocks::SlideFrameLocks(SlideContext *ctx) : ctx_(ctx) {
    pthread_mutex_lock(&ctx_->mutex_render);
    pthread_mutex_lock(&ctx_->mutex_group_list);
    pthread_mutex_lock(&ctx_->mutex_media_list);
}

SlideFrameLocks::~SlideFrameLocks() {
    pthread_mutex_unlock(&ctx_->mutex_media_list);
    pthread_mutex_unlock(&ctx_->mutex_group_list);
    pthread_mutex_unlock(&ctx_->mutex_render);
}
