// Walking one frame of a project in a test, the way the preview thread drives it:
// the previous frame's items freed, the three frame locks, passed media released,
// then the walk with its blend trees.
#pragma once

#include <cstdint>

#include "common/sync.h"
#include "slide/slide_context.h"
#include "slide/slide_memory.h"
#include "slide/slide_walk.h"

namespace kwtest {

inline int WalkOneFrame(SlideContext *ctx, int64_t t, SlideFrame *frame) {
    SlideWalkReleaseFrame(frame);
    kw::ScopedLock render(ctx->mutex_render);
    kw::ScopedLock groups(ctx->mutex_group_list);
    kw::ScopedLock media(ctx->mutex_media_list);
    SlideFreePassedGroupListMemory(ctx, ctx->group_list.load(), t);
    ctx->dispatching_time.store(t);
    ctx->frame_complete.store(1);
    ctx->nSkipDecode.store(0);  // the dispatching threads clear it before every new frame
    return SlideWalkFrame(ctx, ctx->group_list.load(), t, frame);
}

}  // namespace kwtest
