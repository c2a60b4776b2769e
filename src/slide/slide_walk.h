// The timeline seek and the per-frame walk over groups and elements: how a dispatching
// thread (preview, export, snapshot) turns the project at one time into the render items
// of one frame.
//
// Driving one frame (what the preview and export threads do):
//   1. Free the previous frame's items: SlideWalkReleaseFrame(&frame).
//   2. Take mutex_render, mutex_group_list, mutex_media_list in this order (preview; an
//      export thread that owns the project for the run may take them too, which costs
//      nothing).
//   3. SlideFreePassedGroupListMemory(ctx, ctx->group_list, t), then
//      ctx->dispatching_time = t and
//      SlideWalkFrame(ctx, ctx->group_list, t, &frame): PreviewProcessGroupList after the
//      frames stored in the blend trees were forgotten.
//   4. Release the locks in reverse order. frame.render_list now holds the items, bottom
//      layer first; they belong to the dispatching thread until step 1 of the next
//      frame (the host reads them only inside its callback).
// Before a jump of the timeline: join the decode-ahead thread (SlideJoinDecodeAheadThread
// under mutex_decode_thread), SlideFreeGroupListMemoryBySeek, then under mutex_group_list
// and mutex_media_list PreviewProSeekGroupList for every top-level group whose window
// contains the target (image groups: their source at its start or end minus 1000).
#pragma once

#include <kerrow/kw_types.h>
#include <kerrow/layer.h>
#include <kerrow/settings.h>

#include <cstdint>

#include "slide/slide_context.h"

// ------------------------------------------------------------------ timeline seek

// Prepares group g (time relative to its parent) and its child groups for a jump of the
// timeline: every stream media gets its pending seek time and is opened there; media that
// ran out before the target are decoded to their end and keep their last frame. 1 always;
// a failure sets stop and the last error. The caller holds mutex_group_list and
// mutex_media_list (preview) and has joined the decode-ahead thread.
int PreviewProSeekGroupList(SlideContext *ctx, SlideGroup *group, int64_t time);

// The single-source cut-list mode (same_media) of the project as it stands: one
// top-level group without child groups whose elements (at least two) all show one media,
// cut at several positions. 1 or 0. Every run decides it before it starts.
int SlideDetectSameMedia(SlideContext *ctx);

// Media time that a seek to element time x (group-relative, after the repeat fold)
// gives element e of group g. *seek_to_end is set when the element outlives its media at
// x (then the result is already play duration - 200000, or 0). Without cut start.
int64_t SlideSeekMediaTime(SlideContext *ctx, SlideGroup *g, SlideGroupElement *e, int64_t x, int *seek_to_end);

namespace kw::slide {
// Decodes a just-sought stream media in place: up to its first frame (alias-ahead), or to
// the end of its stream keeping a copy of the last frame (seek_to_end), and fetches that
// frame into the picture buffer. Failures store their code, replacing any, and set stop.
void SeekDecodeInPlace(SlideContext *ctx, SlideMedia *media, bool seek_to_end);
}  // namespace kw::slide

// ------------------------------------------------------------------ per-frame walk

// Builds one frame: appends, bottom layer first, one RenderItem per visible layer of
// every group and element of the sibling list `first` at `time` (relative to the list's
// parent; the timeline for the top-level list) to frame->render_list. 1 when the frame was
// built (also when stop cut it short), else a negative code with stop set. The caller
// holds mutex_render, mutex_group_list and mutex_media_list; mutex_decode_thread,
// mutex_curve_rate, the element mutexes, the media locks and g_mutex_decode are taken
// inside. A media that never becomes ready is waited for at most SlideMediaWaitLimitMs.
int PreviewProcessGroupList(SlideContext *ctx, SlideGroup *first, int64_t time, SlideFrame *frame);

// How long the frame walk waits for one media to become ready before it gives up with
// kind 11 and stop (milliseconds on the platform clock).
constexpr int64_t kSlideMediaWaitLimitMs = 30000;

// The time at which group g's elements are evaluated when it is walked at `time`
// (relative to its parent): the image-source and repeat folds.
int64_t SlideGroupCheckTime(SlideContext *ctx, SlideGroup *g, int64_t time);
// Whether a top-level group is on screen at `time` (start, end + tail, the 0/0 rule).
bool SlideGroupInWindow(const SlideGroup *g, int64_t time);

// The element step: element e of group g at the group's check time. 1, or a negative
// code after stop was set.
int SlideWalkElement(SlideContext *ctx, SlideGroup *g, SlideGroupElement *e, int64_t check_time, SlideFrame *frame);

// Media time of output time `seconds` on a speed curve, in seconds from the first point;
// the speed of the segment it falls in is written to *segment_speed (left alone beyond the
// last point). 0 with fewer than two points.
double CurveRateGetMediaTime(const SpeedCurvePoint *points, int count, double seconds, double *segment_speed);

// Media time (µs, from the cut start) and frame index of element e of group g at the
// group's check time, as the walk computes them (repeat fold, element media start, speed,
// back-to-back sums, time mapping, speed curve under mutex_curve_rate).
struct SlideElementMediaTime {
    int64_t media_time = 0;     // v
    int64_t frame_index = 0;    // n
    int past_end = 0;           // the element shows its media's last frame
    int seek_every_frame = 0;   // the decoder is sought to v + cut start before every frame
    int seek_direct = 0;        // a blend-bound group's cut window: seek to direct_target
    int64_t direct_target = 0;
};
// A media's play duration, read under its lock while it is not ready (an open on the
// decode-ahead thread may be setting it).
int64_t SlideMediaPlayDuration(SlideMedia *media);
SlideElementMediaTime SlideWalkMediaTime(SlideContext *ctx, SlideGroup *g, SlideGroupElement *e, int64_t check_time);

// One element picture as the walk hands it on.
struct SlideWalkPicture {
    int kind = 0;             // SlidePixelFormat
    uint8_t *pixels = nullptr;
    int width = 0, height = 0, pitch = 0;
    int resource_id = 0;
    int alpha = 0;
};
namespace kw::slide {
// Steps of the element walk that its files share. Each gives 1 with the picture filled,
// 0 when the element is passed in this frame, or a negative code after stop was set.
// The picture of a media by its type (everything but streams).
int PictureLikeFrame(SlideContext *ctx, SlideGroup *g, SlideGroupElement *e, const SlideElementMediaTime &mt,
                     SlideWalkPicture *picture);
// The frame of a stream media at the media time: the decode loop and the fetch.
int StreamFrame(SlideContext *ctx, SlideGroup *g, SlideGroupElement *e, SlideElementMediaTime &mt,
                SlideWalkPicture *picture);
// Notes the frame the media's decoder has just decoded, at time t, as not fetched yet:
// the walk fetches it when its time comes instead of decoding past it.
void NotePendingFrame(SlideMedia *media, const MediaDecoder *dec, int64_t t);
// The alpha flag of the element drawn last on this thread (the group layer's caller int).
int &WalkLastAlpha();
// Stores `code` in the last-error word (0 as kind 1), sets stop and gives the code.
int StopWith(SlideContext *ctx, int code);
}  // namespace kw::slide

// ------------------------------------------------------------------ hand-off to the blend trees
// (blend_frame_walk.cpp)

// A frame of a media routed into a blend tree (its blend path) instead of a layer. 1.
int SlideWalkFeedBlendTree(SlideContext *ctx, SlideMedia *media, const SlideWalkPicture &picture);
// End of a group whose first element shows a mix media: the composed main picture goes
// to the trees and the frame gets its blend item. 1, or a negative code.
int SlideWalkComposeBlendTrees(SlideContext *ctx, SlideGroup *group, int64_t time, SlideFrame *frame);
// Frees every item of the frame (with what hangs on them: masks, blend-tree copies) and
// empties its list (SlideFreeFrameList).
void SlideWalkReleaseFrame(SlideFrame *frame);
// One frame: forgets the frames stored in the blend trees (SlideClearBlendTreeFrames), then
// PreviewProcessGroupList over the top-level list. Called under the frame locks, like the
// walk, so that apiDeleteNode never meets it.
int SlideWalkFrame(SlideContext *ctx, SlideGroup *first, int64_t time, SlideFrame *frame);
