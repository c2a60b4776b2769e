// How timeline snapshots keep apart from each other and from edits. A snapshot request
// holds mutex_snapshot, taken without waiting (whoever finds it held is refused with
// kind 17); the runs of the project (slide_run.h) keep snapshots apart from previews
// and exports.
#pragma once

#include "common/sync.h"
#include "slide/slide_context.h"

// mutex_snapshot taken without waiting, released by the destructor.
class SlideSnapshotLock {
public:
    explicit SlideSnapshotLock(SlideContext *ctx);
    ~SlideSnapshotLock();
    SlideSnapshotLock(const SlideSnapshotLock &) = delete;
    SlideSnapshotLock &operator=(const SlideSnapshotLock &) = delete;
    // False when another snapshot request holds the mutex.
    bool held() const { return held_; }

private:
    SlideContext *ctx_;
    bool held_;
};

// The three frame locks in the walk's order (render, group list, media list), released
// in reverse, held by a walk of the project (the preview's frames, a snapshot) or a call
// that closes its decoders on the caller's thread (apiCloseAllHWDecoder).
class SlideFrameLocks {
public:
    explicit SlideFrameLocks(SlideContext *ctx)
        : render_(ctx->mutex_render), groups_(ctx->mutex_group_list), media_(ctx->mutex_media_list) {}

private:
    kw::ScopedLock render_;
    kw::ScopedLock groups_;
    kw::ScopedLock media_;
};
