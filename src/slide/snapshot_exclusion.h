// How timeline snapshots keep apart from each other and from edits. A snapshot request
// holds mutex_snapshot, taken without waiting (whoever finds it held is refused with
// kind 17); the runs of the project (slide_run.h) keep snapshots apart from previews
// and exports.
#pragma once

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

// The three frame locks in the walk's order (render, group list, media list), held by a
// call that walks the project or closes its decoders on the caller's thread (a
// snapshot, apiCloseAllHWDecoder).
class SlideFrameLocks {
public:
    explicit SlideFrameLocks(SlideContext *ctx);
    ~SlideFrameLocks();
    SlideFrameLocks(const SlideFrameLocks &) = delete;
    SlideFrameLocks &operator=(const SlideFrameLocks &) = delete;

private:
    SlideContext *ctx_;
};
