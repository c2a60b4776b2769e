// How the export threads reach the timeline walk, which lives in its own files: weak
// references, so a build without it still links and the export reports kind 20 where
// it would need it.
#pragma once

#include <kerrow/settings.h>

#include <cstdint>

#include "slide/slide_context.h"

int PreviewProcessGroupList(SlideContext *ctx, SlideGroup *first, int64_t time, SlideFrame *frame)
    __attribute__((weak));
int PreviewProSeekGroupList(SlideContext *ctx, SlideGroup *group, int64_t time) __attribute__((weak));
void SlideWalkReleaseFrame(SlideFrame *frame) __attribute__((weak));
