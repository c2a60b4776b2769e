/*
 * kerrow media engine: timeline snapshots of a project (pictures at timeline times, for
 * thumbnails) and where its groups lie on the timeline.
 *
 * A snapshot is refused (kind 17) while a preview plays or is paused, while an export
 * runs, while another snapshot request of the project is under way, and from inside a
 * host callback of a run. The thread of apiGetSnapShotEx is a run of the project: from
 * the first request until apiStopSnapshot (or the close) previews, exports and edits
 * are refused with kind 17.
 */
#ifndef KERROW_TIMELINE_SNAPSHOT_H
#define KERROW_TIMELINE_SNAPSHOT_H

#include <kerrow/kw_types.h>

typedef struct SlideContext SlideContext;
typedef struct SlideGroup SlideGroup;

/* Start and end of a group (top-level or a child) on the timeline: its own plus the
 * starts of all its ancestors, microseconds. Kind 17 for a null project or a group that
 * is not in the project. */
KW_API int64_t apiGetGroupTimeLineFrom(SlideContext *ctx, SlideGroup *group);
KW_API int64_t apiGetGroupTimeLineTo(SlideContext *ctx, SlideGroup *group);

/* A good thumbnail time of a top-level group (250 ms into its last element; the last
 * later group of the same index with elements decides). 1; kind 17 for null arguments
 * or a group that is not a top-level group of the project. */
KW_API int apiGetGroupSnapShotTime(SlideContext *ctx, SlideGroup *group, int64_t *time);
/* The thumbnail times of the top-level groups in list order. *count is the capacity of
 * `times` on entry: when every group fits, *count becomes the number written; otherwise
 * the first capacity - 1 groups and the last group are written and *count is left. 1;
 * kind 17 for null arguments or a project without groups. */
KW_API int apiGetSnapShotTime(SlideContext *ctx, int64_t *times, int *count);
/* Non-zero: apiGetSnapShot takes the first frame decoded after its seek instead of the
 * frame at the time. 1; kind 17 for a null project. */
KW_API int apiSetSnapshotQucik(SlideContext *ctx, int quick);

/*
 * The picture of one element at timeline time `time` (microseconds, at most the length
 * of the timeline), decoded on the caller's thread without any host callback: the
 * first element of the group on screen then that has begun, its layer crop (or the
 * whole picture) fitted to the aspect of width x height, scaled into `buffer` (width x
 * height 32-bit pixels, blue first). Layer animation is not applied. A media that gives
 * no picture here (camera, animated WebP, placeholders) leaves the buffer all zero.
 * 1, or a negative code: kind 17 bad arguments, a time beyond the timeline, no group at
 * that time, or a run under way; 16 memory; 11 no frame could be fetched; 21 the final
 * scaling failed; the codes of the media open and the decoder.
 */
KW_API int apiGetSnapShot(SlideContext *ctx, int64_t time, int width, int height, void *buffer);
/*
 * The whole frame at `time` as an export renders it: the project's encode callback
 * (apiSetEncodeCallback, required) draws the frame's layers (kind SLIDE_PIX_RGBA) on a
 * thread that stays alive between requests; the frame is then copied, or cropped to the
 * aspect of width x height and scaled, into `buffer` in the pixel order the callback
 * drew. 1, or a negative code: kind 17 bad arguments, no encode callback, a time beyond
 * the timeline, a request already under way or another run; 16 memory; 1 the callback
 * failed (returned a negative value); 21 the scaling failed.
 */
KW_API int apiGetSnapShotEx(SlideContext *ctx, int64_t time, int width, int height, void *buffer);
/* Ends the snapshot thread of apiGetSnapShotEx (the next request starts a new one) and,
 * when no request is under way, waits until it has ended, so that a preview, an export
 * or an edit may follow. A preview or an export is left running. 1, also for a null
 * project. */
KW_API int apiStopSnapshot(SlideContext *ctx);

#endif
