// The steps of the preview video thread that its files share.
#pragma once

#include <kerrow/settings.h>

#include <cstdint>

#include "common/sync.h"
#include "slide/preview_thread.h"
#include "slide/snapshot_exclusion.h"

namespace kw::slide {

constexpr int kPreviewPollMs = 5;

// SlideFrame flags.
constexpr int kPreviewFrameIncomplete = 1;   // paused, or a media was not ready
constexpr int kPreviewFrameLoopEnd = 2;      // the empty end-of-loop marker
constexpr int kPreviewFrameRerendered = 4;   // after a refresh, a rebuild or a seek to 0

// Thread-local state of one run.
struct PreviewRun {
    SlideContext *ctx = nullptr;
    SlideFrame frame = {};
    int64_t n = 0;                // frames since the last seek or the start
    int64_t frame_time = 0;       // timeline time of the frame being built, µs
    int last_msg = -1;            // none, SLIDE_MSG_PAUSED or SLIDE_MSG_PLAYING
    bool catch_pending = false;   // video catches audio at the next cycle
    int64_t catch_target = 0;
    bool end_reached = false;     // the last seek asked for the end or beyond
};

enum class Next { Go, Restart, End };

// Frees the frame's items and empties its list.
void ReleaseFrame(PreviewRun &run);
// Calls the preview video callback (when set) and gives its render-failed result.
int CallVideoCallback(SlideContext *ctx, SlideFrame *frame);
// Logs every item of the frame; `what` begins each line.
void LogItems(PreviewRun &run, const char *what);
// A walk failure: logged, kept in the last-error word unless one is there.
void WalkFailed(int code);
// Parks while the project is locked.
void LockStep(PreviewRun &run);
// Renders the last dispatched frame again while paused (refresh or rebuild).
// Negative when the walk failed.
int RenderPaused(PreviewRun &run);
// Carries out a seek request; End when the run ends.
Next SeekStep(PreviewRun &run);
// The end of a run: threads joined, memory released, the end marked.
void EndOfRun(PreviewRun &run);

}  // namespace kw::slide
