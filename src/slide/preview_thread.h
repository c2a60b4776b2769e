// The preview video thread and what preview control shares with it: the thread start
// routine, the frame locks, the play messages and the operations the thread drives
// (timeline seek, frame walk, frame release, audio start), which tests may replace.
#pragma once

#include <kerrow/settings.h>

#include <cstdint>

#include "slide/slide_context.h"

// Thread start routine of real-time preview (argument: the project). It paces frames
// by count against the platform clock, carries out the pause, seek, refresh, rebuild,
// lock and stop requests that preview control leaves in the project, loops at the end
// with `recycle`, and marks its end in video_dispatch_over. Its result is null.
void *ThreadPreviewVideo(void *project);

// Starts ThreadPreviewVideo into ctx->preview_video_pid: 1, or 0 when it cannot start.
int SlideStartPreviewVideo(SlideContext *ctx);

// Replaces the threads of a preview whose video thread has finished: both are joined
// (the audio thread stopped first when it still waits for the video), stop is cleared,
// the status becomes `status`, and a new ThreadPreviewVideo (with groups) and
// ThreadDispatchAudio start. 1, or 0 when a thread cannot start. The caller holds a
// SlideRunHold that claimed the preview.
int SlideRestartPreview(SlideContext *ctx, int status);

// Stores a seek request to output time `time` for both preview threads, as
// apiPreviewSeek does, without its thread replacement (the video thread loops with it).
void SlidePreviewSeekRequest(SlideContext *ctx, int64_t time);

// Sends a SlidePlayMessage through the project's message callback (when one is set).
void SlideSendPlayMessage(SlideContext *ctx, int code);

// What the preview thread and preview control call on the timeline and the audio
// thread. Every entry is required.
struct PreviewWalkOps {
    // Prepares a top-level group for a jump of the timeline to `time`; negative stops
    // the seek loop.
    int (*seek_group)(SlideContext *ctx, SlideGroup *group, int64_t time);
    // Builds the frame at `time` from the top-level list `first` (1, or a negative code).
    int (*walk)(SlideContext *ctx, SlideGroup *first, int64_t time, SlideFrame *frame);
    // Frees the frame's items (with what hangs on them) and empties its list.
    void (*release_frame)(SlideFrame *frame);
    // Starts the audio mixing thread into ctx->audio_dispatch_pid: 1, or a negative code.
    int (*start_audio)(SlideContext *ctx);
};
// The operations in use.
const PreviewWalkOps &PreviewGetWalkOps();
// Replaces them for a test (copied); null restores the engine's.
void PreviewSetWalkOpsForTest(const PreviewWalkOps *ops);
