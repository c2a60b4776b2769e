// The export threads and what the export driver shares with them: the video dispatch
// thread that composes frames itself, the stream-copy thread, the encoder-start thread,
// the seek step and closing sequence every video thread runs, and the run's timing totals.
#pragma once

#include <kerrow/settings.h>

#include <atomic>
#include <cstdint>

#include "slide/slide_context.h"

// Process-wide timing totals of the last export (ms), printed by apiEditMedia.
extern std::atomic<int64_t> g_nTotalDecodeTime;
extern std::atomic<int64_t> g_nTotalDecodeNV12Time;
extern std::atomic<int64_t> g_nTotalEncodeTime;
extern std::atomic<int64_t> g_nTotalPollTime;
extern std::atomic<int64_t> g_nTotalProcessFrameTime;
extern std::atomic<int64_t> g_nTotalIdleEncodeFrame;

// Thread start routines (argument: the project). Results reach the driver through the
// last-error word, stop and video_dispatch_over.
void *ThreadDispatchVideo(void *project);
void *ThreadDispatchVideoQuick(void *project);
void *ThreadEncoderStart(void *project);
// The video thread that lends every frame's layers to the host's encode callback (and,
// started without encoder or writer, the snapshot-mode thread of timeline snapshots),
// and the thread that pushes the host's encoder surfaces.
void *ThreadDispatchVideoSurface(void *project);
void *ThreadHWEncode(void *project);

// Frame time of frame n (µs), as every video thread computes it.
int64_t ExportFrameTime(const SlideContext *ctx, int64_t n);
// The frame on screen at t: the last whose time is at or before t (0 before the first).
int64_t ExportFrameAt(const SlideContext *ctx, int64_t t);
// The first frame whose time is at or after t.
int64_t ExportFirstFrameAt(const SlideContext *ctx, int64_t t);
// The first frame of a run: 0, or the first frame of the export window.
int64_t ExportFirstFrame(const SlideContext *ctx);
// Time of frame n of a run whose first frame is n0: the frame grid; a window that
// starts after the last frame of the grid before the end shows its start.
int64_t ExportRunFrameTime(const SlideContext *ctx, int64_t n, int64_t n0);
// Time stamp (ms) of frame n of a run whose first frame is n0: one frame period per
// frame from 0.
int64_t ExportFrameStampMs(const SlideContext *ctx, int64_t n, int64_t n0);
// The latest end of the top-level groups (at least 0): frames without layers before it
// are black frames of the file, none are written after it.
int64_t ExportLastGroupEnd(const SlideContext *ctx);
// Progress per mille of frame time t within the export window; 1000 when the window is
// empty or inverted.
int ExportProgressAt(const SlideContext *ctx, int64_t t);
// The export seek step at the top of a frame when seek_video_req is set: the frame
// counter of the frame on screen at the target (an export's first frame, the first at
// or after its window start, is the larger of that and ExportFirstFrame), the
// decode-ahead join, the memory release and the seek of the groups on screen there.
// Returns the new frame counter.
int64_t ExportSeekStep(SlideContext *ctx, int64_t n);
// Joins a running decode-ahead thread (polling group_decoding_over in 5 ms steps).
void ExportJoinDecodeAhead(SlideContext *ctx);
// The closing sequence of a video thread: abort the encoder on a failure (a run the
// host stopped ends its audio with its last frame instead), end its video, wait for
// its writers (step_ms between tests), close it under mutex_encoder, release the group
// memory and set video_dispatch_over.
void ExportCloseSequence(SlideContext *ctx, int step_ms);
// Its encoder part alone: the abort, the video end, the wait and the close.
void ExportCloseEncoder(SlideContext *ctx, int step_ms);
// The step of the export's waits for its writers and threads at its end.
constexpr int kExportPollMs = 5;
// Stores `code` (0 as kind 1) in the last-error word unless a code is stored already.
void ExportStoreError(int code);
// The finished output frame (blue first), stamped `stamp_ms` (ExportFrameStampMs),
// into the GIF writer, the WebP writer, the encoder or the still writer. 1 to go on, 0
// when the run ends here (stop set; a failure stored).
int ExportDeliverStampedFrame(SlideContext *ctx, uint8_t *frame, int64_t stamp_ms);

// The walk of one frame by an export thread from group `first` at time t (SlideWalkFrame,
// unless a test put its own in place): the memory of the groups passed by then released,
// the walk's seek request cleared, its time counted. 1, or 0 when it failed (its code
// stored, stop set).
int ExportWalkFrame(SlideContext *ctx, SlideGroup *first, int64_t t, SlideFrame *frame);
// Test seam: the frame walk the video threads call (null: the engine's own).
using ExportWalkFn = int (*)(SlideContext *ctx, SlideGroup *first, int64_t time, SlideFrame *frame);
void ExportSetWalkForTest(ExportWalkFn fn);
// Test seam: the encoder start of ThreadEncoderStart (null: apiEncoderEncode).
using ExportEncoderStartFn = int (*)(MediaEncoder *encoder);
void ExportSetEncoderStartForTest(ExportEncoderStartFn fn);
// Test seam: called by apiEditMedia once the run is the project's and plays, before any
// of its threads starts (null: nothing).
using ExportRunStartFn = void (*)(SlideContext *ctx);
void ExportSetRunStartForTest(ExportRunStartFn fn);
void ExportRunStarts(SlideContext *ctx);
