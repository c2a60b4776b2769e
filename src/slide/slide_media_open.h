// Opening and closing of a media's decoder, readers and picture buffers, as the
// scheduler does it. The media calls close what a media holds through these.
#pragma once

#include "slide/slide_context.h"

// Closes whatever the media holds (image reader or decoder); with nFreeMem above 0
// also releases its buffers from the project's memory budget. 1.
int SlideCloseMedia(SlideContext *ctx, SlideMedia *media, int nFreeMem);
