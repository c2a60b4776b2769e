// Memory release of the timeline: media of elements and groups that have passed are
// closed every frame, those far from a seek target at every seek, all at the end of
// a run. The callers hold the locks their thread prescribes; none is taken here
// beyond the element mutex around a layer's cache release.
#pragma once

#include "slide/slide_context.h"

// 1 when an element of the sibling list `first` (or below) that shows `media` (alias
// sources resolved) is on screen within 100 ms around dispatching_time, else 0.
int SlideIsMediaInUse(SlideContext *ctx, SlideGroup *first, int64_t time, SlideMedia *media);

// Closes an element's media (SlideCloseMedia with nFreeMem), frees its layer caches and
// resets the media's frame state. 1.
int SlideFreeGroupElementMemory(SlideContext *ctx, SlideGroupElement *element, int nFreeMem);
// Releases a group's elements (media in use elsewhere only lose their layer caches
// when not recursive), its composed picture and layer caches; children first when
// recursive. 1.
int SlideFreeGroupMemory(SlideContext *ctx, SlideGroup *group, int recursive);
// Releases every top-level group whose window (or its image source's, or its
// referencing group's) misses the seek time. 1.
int SlideFreeGroupListMemoryBySeek(SlideContext *ctx, int64_t seek_time);
// Releases every top-level group. 1.
int SlideFreeAllGroupListMemory(SlideContext *ctx);
// Releases groups that have passed and ended elements of running groups at time t
// (relative to the list's parent). 1.
int SlideFreePassedGroupListMemory(SlideContext *ctx, SlideGroup *first, int64_t time);

// How the release reaches a media and a layer: the real calls, or a test's recorder.
struct SlideReleaseOps {
    int (*close_media)(SlideContext *ctx, SlideMedia *media, int nFreeMem);
    int (*free_layer)(FilterContext *layer);
};
// Null restores the real calls.
void SlideSetReleaseOpsForTest(const SlideReleaseOps *ops);
