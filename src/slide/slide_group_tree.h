// Internal operations on the group tree that the group and element calls share.
#pragma once

#include <cstdint>

#include "slide/slide_context.h"

struct FilterContext;
struct FilterMoveParam;

// The group when it is on the project's top-level list, else null.
SlideGroup *SlideFindTopGroup(SlideContext *ctx, const SlideGroup *group);
// The group when it is anywhere in the project's tree (top-level or a descendant).
SlideGroup *SlideFindGroupInTree(SlideContext *ctx, const SlideGroup *group);
// The last group of the top-level list (null for an empty list).
SlideGroup *SlideLastTopGroup(SlideContext *ctx);

// Whether walking `from` draws `to`: `from` is `to`, or `to` is reached through the
// image sources and child groups (at any depth) of the groups on the way.
bool SlideGroupReaches(const SlideGroup *from, const SlideGroup *to);
// Letting `group` draw `target` (as its image source or a child group) would close a
// cycle that the frame walk follows until its stack runs out.
inline bool SlideGroupSourceCycle(const SlideGroup *group, const SlideGroup *target) {
    return SlideGroupReaches(target, group);
}

// Points the mask record of `param` (when it has one) at the project media with the
// same path (letter case aside), adding the picture when there is none. 1, or the code
// of the failed add. `*mask` receives the media (null without a mask).
int SlideHookMaskMedia(SlideContext *ctx, FilterMoveParam *param, SlideMedia **mask);

// Makes a layer context owned by `owner` with one layer for `media` (null for a group
// layer) from `param`, timed `start` to `end`. 1 with `*out` set, else a code (the one a
// failing layer call stored, or kind 16); nothing is left allocated on failure.
int SlideMakeLayerContext(SlideContext *ctx, SlideGroup *owner, SlideMedia *media, FilterMoveParam *param,
                          int64_t start, int64_t end, FilterContext **out);

// Waits, while the project is paused, until the preview thread is parked, finished or
// stopping. `caller` names the export in the log lines.
void SlideWaitPreviewParked(SlideContext *ctx, const char *caller);

// Takes the top-level group `group` off the list and frees it with its child groups and
// elements (their media cleared with `clear_media` above 0 when nothing else shows
// them); nothing of the project keeps pointing into it, the timeline is measured again
// and a preview drops the frame in flight. The caller holds mutex_group_list (after
// mutex_render when it holds that too); the decode-ahead thread is joined inside.
void SlideRemoveTopGroupLocked(SlideContext *ctx, SlideGroup *group, int clear_media, const char *caller);

// Frees an element that is no longer linked: its layer (and the mask it referenced),
// its mutex, its hold on its media (which is cleared too with `clear_media` above 0 when
// nothing else uses it). The caller holds mutex_group_list.
void SlideReleaseElement(SlideContext *ctx, SlideGroupElement *element, int clear_media, const char *caller);
