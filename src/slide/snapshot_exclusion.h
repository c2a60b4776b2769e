// How timeline snapshots keep apart from the project's other runs. A snapshot request
// and a whole export hold mutex_snapshot (taken without waiting: whoever finds it held
// is refused with kind 17); a snapshot is refused while a preview plays or is paused;
// an export or a preview that starts ends an idle snapshot-mode thread first.
#pragma once

#include "slide/slide_context.h"

// mutex_snapshot taken without waiting, released by the destructor.
class SlideSnapshotLock {
public:
    explicit SlideSnapshotLock(SlideContext *ctx);
    ~SlideSnapshotLock();
    SlideSnapshotLock(const SlideSnapshotLock &) = delete;
    SlideSnapshotLock &operator=(const SlideSnapshotLock &) = delete;
    // False when a snapshot request or an export holds the mutex.
    bool held() const { return held_; }

private:
    SlideContext *ctx_;
    bool held_;
};

// The three frame locks in the walk's order (render, group list, media list), when
// `take`: a snapshot walks a project that the host may edit between requests.
class SlideFrameLocks {
public:
    SlideFrameLocks(SlideContext *ctx, bool take);
    ~SlideFrameLocks();
    SlideFrameLocks(const SlideFrameLocks &) = delete;
    SlideFrameLocks &operator=(const SlideFrameLocks &) = delete;

private:
    SlideContext *ctx_;  // null when nothing was taken
};

// A preview of the project plays or is paused.
bool SlidePreviewRuns(SlideContext *ctx);

// Ends the snapshot-mode dispatch thread when one lives (stop, join). The caller holds
// mutex_snapshot, under which that thread's handle is written; outside an export the
// dispatch handle belongs to that thread alone.
void SlideEndSnapshotThread(SlideContext *ctx);

// For a run that is about to start (preview): 1 after an idle snapshot-mode thread was
// ended, 0 when a snapshot request or an export is under way.
int SlideClearSnapshotForRun(SlideContext *ctx);
