// How the export threads reach the timeline walk and the audio mixing thread, which
// live in their own files: weak references, so a build without them still links and
// the export reports kind 20 where it would need them.
#pragma once

#include <kerrow/settings.h>

#include <cstdint>

#include "slide/slide_context.h"

int PreviewProcessGroupList(SlideContext *ctx, SlideGroup *first, int64_t time, SlideFrame *frame)
    __attribute__((weak));
int PreviewProSeekGroupList(SlideContext *ctx, SlideGroup *group, int64_t time) __attribute__((weak));
void SlideWalkReleaseFrame(SlideFrame *frame) __attribute__((weak));
void *ThreadDispatchAudio(void *project) __attribute__((weak));
