// Where the frame walk meets the blend trees: a mix media's frame goes to the leaf of its
// blend path, the composed main picture to every "Main_Picture" leaf, and the frame gets
// the copies of the active trees; a frame's items are freed with the copies on them.
#include "common/common.h"
#include "slide/blend_frame.h"
#include "slide/slide_walk.h"

int SlideWalkFeedBlendTree(SlideContext *ctx, SlideMedia *media, const SlideWalkPicture &picture) {
    // A dump alias carries a blend path of its own: the name of the leaf made over it.
    BinaryTreeUpdataNode(ctx->blend_root_list.load(), media->szBlendPath, picture.kind, picture.pixels, picture.width,
                         picture.height, picture.pitch, picture.resource_id, ctx->frame_width, ctx->frame_height);
    return 1;
}

int SlideWalkComposeBlendTrees(SlideContext *ctx, SlideGroup *group, int64_t time, SlideFrame *frame) {
    (void)group;
    const int fw = ctx->frame_width, fh = ctx->frame_height;
    BlendRootEntry *roots = ctx->blend_root_list.load();
    for (BlendRootEntry *e = roots; e; e = e->next.load()) {
        if (e->root && BinaryTreeUpdataNodeImp(e->root, kBlendMainPicture, SLIDE_PIX_MAIN_PICTURE, nullptr, fw, fh,
                                               fw * 4, 0, fw, fh) == 1)
            break;
    }
    const int r = BlendTreeCreatePreviewList(time, roots, frame);
    return r == 0 ? KW_ERR(SLIDE_ERR_FAILED) : r;
}

void SlideWalkReleaseFrame(SlideFrame *frame) { SlideFreeFrameList(frame); }

int SlideWalkFrame(SlideContext *ctx, SlideGroup *first, int64_t time, SlideFrame *frame) {
    SlideClearBlendTreeFrames(ctx);
    return PreviewProcessGroupList(ctx, first, time, frame);
}
