// Steps of the group walk that its files share.
#pragma once

#include "slide/slide_context.h"

namespace kw::slide {

// Starts the decode-ahead thread when a media of the top-level groups needed within 2 s
// of `time` is not ready (a finished thread is joined and replaced). Runs unlocked.
void TriggerDecodeAhead(SlideContext *ctx, int64_t time);
// Waits for the media of group g that its elements need at check time `check`; `time` is
// the time the walk was asked for (a walk for another time than dispatching_time does not
// wait). 1, or a negative code with stop set (kind 11 after kSlideMediaWaitLimitMs).
int WaitForGroupMedia(SlideContext *ctx, SlideGroup *g, int64_t check, int64_t time);

}  // namespace kw::slide
