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

// Frees an element that is no longer linked: its layer (and the mask it referenced),
// its mutex, its hold on its media (which is cleared too with `clear_media` above 0 when
// nothing else uses it). The caller holds mutex_group_list.
void SlideReleaseElement(SlideContext *ctx, SlideGroupElement *element, int clear_media, const char *caller);
