// Timeline snapshot requests, one at a time.
#include "slide/snapshot_exclusion.h"

SlideSnapshotLock::SlideSnapshotLock(SlideContext *ctx)
    : ctx_(ctx), held_(pthread_mutex_trylock(&ctx->mutex_snapshot) == 0) {}

SlideSnapshotLock::~SlideSnapshotLock() {
    if (held_) pthread_mutex_unlock(&ctx_->mutex_snapshot);
}
