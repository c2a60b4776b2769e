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
// Progress per mille of frame time t within the export window; 1000 when the window is
// empty or inverted.
int ExportProgressAt(const SlideContext *ctx, int64_t t);
// The export seek step at the top of a frame when seek_video_req is set: the frame
// counter of the target, the decode-ahead join, the memory release and the seek of the
// groups on screen there. Returns the new frame counter.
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
// The finished output frame (blue first) of frame time t into the GIF writer, the
// WebP writer, the encoder or the still writer. 1 to go on, 0 when the run ends here (stop set; a failure stored).
int ExportDeliverFrame(SlideContext *ctx, uint8_t *frame, int64_t t);

// The frame walk of the export threads from group `first` at time t (SlideWalkFrame,
// unless a test put its own in place).
int ExportWalk(SlideContext *ctx, SlideGroup *first, int64_t t, SlideFrame *frame);
// Test seam: the frame walk the video threads call (null: the engine's own).
using ExportWalkFn = int (*)(SlideContext *ctx, SlideGroup *first, int64_t time, SlideFrame *frame);
void ExportSetWalkForTest(ExportWalkFn fn);
// Test seam: the encoder start of ThreadEncoderStart (null: apiEncoderEncode).
using ExportEncoderStartFn = int (*)(MediaEncoder *encoder);
void ExportSetEncoderStartForTest(ExportEncoderStartFn fn);
