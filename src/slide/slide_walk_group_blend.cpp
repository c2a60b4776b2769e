// Where the frame walk hands frames to the blend trees, and how a frame's items are
// freed. Stand-in until the per-frame blend trees exist: mix frames are only logged, no
// blend item is added, and a frame's items are layer items alone.
#include "slide/slide_walk.h"

#include "common/common.h"
#include "compositor/compositor.h"

int SlideWalkFeedBlendTree(SlideContext *ctx, SlideMedia *media, const SlideWalkPicture &picture) {
    (void)ctx;
    KW_LOG(AV_LOG_DEBUG, "SlideWalkFeedBlendTree szBlendPath:%s fmt:%d %dx%d (no blend trees yet)\n",
           media->szBlendPath, picture.kind, picture.width, picture.height);
    return 1;
}

int SlideWalkComposeBlendTrees(SlideContext *ctx, SlideGroup *group, int64_t time, SlideFrame *frame) {
    (void)ctx;
    (void)frame;
    KW_LOG(AV_LOG_DEBUG, "SlideWalkComposeBlendTrees group:%d time:%lld (no blend trees yet)\n", group->index,
           (long long)time);
    return 1;
}

void SlideWalkReleaseFrame(SlideFrame *frame) {
    if (!frame) return;
    FilterFreeRenderItems(frame->render_list);
    frame->render_list = nullptr;
}
