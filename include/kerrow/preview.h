/*
 * kerrow media engine: real-time preview control. The calls return at once (apiStopView
 * and apiPreviewLock wait in short polls for the preview threads); frames reach the host
 * through the preview video callback and play messages through the message callback.
 * None of them may be called from inside the preview video callback.
 */
#ifndef KERROW_PREVIEW_H
#define KERROW_PREVIEW_H

#include <kerrow/kw_types.h>
#include <kerrow/project.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares a run: 1; SLIDE_ERR_BAD_ARGUMENT for a null handle or a project with neither
 * groups nor audio tracks. */
KW_API int apiPreviewInit(SlideContext *ctx);
/* Starts playing (or resumes a paused run): 1; SLIDE_ERR_BAD_ARGUMENT when the project has
 * groups but no preview video callback; SLIDE_ERR_NO_MEMORY when a thread cannot start. */
KW_API int apiPreview(SlideContext *ctx);
/* Stops playing and waits until both preview threads finished: 1; 0 for a null handle. */
KW_API int apiStopView(SlideContext *ctx);
/* 1; 0 for a null handle. */
KW_API int apiPrewPause(SlideContext *ctx);
/* Resumes after a pause: 1; SLIDE_ERR_BAD_ARGUMENT for a null handle, for a project with
 * groups but no preview thread, or when a new preview thread cannot start. */
KW_API int apiPrewConintue(SlideContext *ctx);
/* Seeks to an output time (microseconds, divided by the preview speed): 1; 0 for a null handle. */
KW_API int apiPreviewSeek(SlideContext *ctx, int64_t time);
/* Seeks a paused preview (the frame at the time is shown, preview stays paused): 1; 0 for a
 * null handle. */
KW_API int apiPreviewSeek2(SlideContext *ctx, int64_t time, int mode);
/* Renders the current frame again once: 1; 0 for a null handle or when a refresh is pending. */
KW_API int apiPrewRefresh(SlideContext *ctx);
/* Non-zero: waits until the preview video thread stands still and keeps it there; 0 releases
 * it. 1; 0 for a null handle. */
KW_API int apiPreviewLock(SlideContext *ctx, int lock);
/* Output times (microseconds, the timeline times times the preview speed); 0 for a null handle. */
KW_API int64_t apiGetTotalPlaybackTime(SlideContext *ctx);
KW_API int64_t apiGetCurrentPlaybackTime(SlideContext *ctx);

#ifdef __cplusplus
}
#endif

#endif
