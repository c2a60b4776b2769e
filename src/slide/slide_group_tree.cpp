// The group tree's shared steps: lookups, layer contexts with their masks, the wait
// for a parked preview and the release of one element.
#include "slide/slide_group_tree.h"

#include <kerrow/media_list.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/common.h"
#include "compositor/compositor.h"
#include "platform/poll.h"
#include "slide/slide_free.h"
#include "slide/slide_layer_access.h"
#include "slide/slide_media_list.h"

namespace {

// Shared helpers that search the group tree, build and release layer contexts, and wait for the
// preview. Lookups compare addresses and never read through the pointer they are asked about. The
// reachability search follows image sources as well as children, because both are drawn. An
// element's layer comes from SlideMakeLayerContext, with its mask media found by
// SlideHookMaskMedia, and SlideReleaseElement later gives back the layer, the mask reference and
// the media use.
bool InSubtree(const SlideGroup *first, const SlideGroup *group) {
    for (const SlideGroup *g = first; g; g = g->next.load()) {
        if (g == group) return true;
        if (InSubtree(g->children.load(), group)) return true;
    }
    return false;
}

}  // namespace

SlideGroup *SlideFindTopGroup(SlideContext *ctx, const SlideGroup *group) {
    if (!ctx || !group) return nullptr;
    for (SlideGroup *g = ctx->group_list.load(); g; g = g->next.load())
        if (g == group) return g;
    return nullptr;
}

SlideGroup *SlideFindGroupInTree(SlideContext *ctx, const SlideGroup *group) {
    if (!ctx || !group) return nullptr;
    // The cast only removes the const added by the parameter; the result is the caller's own
    // pointer.
    return InSubtree(ctx->group_list.load(), group) ? const_cast<SlideGroup *>(group) : nullptr;
}

// Walks the whole list from its head. `ctx` must not be null here, unlike in the two lookups
// above.
SlideGroup *SlideLastTopGroup(SlideContext *ctx) {
    SlideGroup *last = nullptr;
    for (SlideGroup *g = ctx->group_list.load(); g; g = g->next.load()) last = g;
    return last;
}

namespace {

// Depth-first over what walking `g` draws; `seen` keeps a group shared by several
// paths from being searched twice.
bool Reaches(const SlideGroup *g, const SlideGroup *to, std::vector<const SlideGroup *> &seen) {
    if (!g) return false;
    if (g == to) return true;
    if (std::find(seen.begin(), seen.end(), g) != seen.end()) return false;
    // Recorded before going deeper, so that a loop already present in the tree ends the search
    // instead of recursing without end.
    seen.push_back(g);
    // If A shows B as its source and B has child C, the search from A goes through B to C and
    // answers true for C.
    if (Reaches(g->image_source, to, seen)) return true;
    for (const SlideGroup *c = g->children.load(); c; c = c->next.load())
        if (Reaches(c, to, seen)) return true;
    return false;
}

}  // namespace

bool SlideGroupReaches(const SlideGroup *from, const SlideGroup *to) {
    try {
        std::vector<const SlideGroup *> seen;
        return Reaches(from, to, seen);
    } catch (...) {
        return true;  // no memory to tell: taken as a cycle, so that the link is refused
    }
}

// No reference is taken on the mask here, while SlideReleaseElement gives one back for
// `mask_media`. Code that stores the mask in an element therefore needs a matching
// SlideMediaAddRef.
int SlideHookMaskMedia(SlideContext *ctx, FilterMoveParam *param, SlideMedia **mask) {
    *mask = nullptr;
    FilterGrayPng *gray = param->gray_png;
    if (!gray) return 1;
    // A path that fills its whole field has no terminator: it would name another file.
    if (strnlen(gray->path, sizeof(gray->path)) >= sizeof(gray->path)) return kw::Fail(KW_ERR(SLIDE_ERR_BAD_ARGUMENT));
    // Reusing a listed media keeps several masks with the same picture on one record. A new one is
    // added with a cut of 0 to 0, which sets no end.
    SlideMedia *m = SlideFindMediaByPathNoCase(ctx, gray->path);
    if (!m) m = apiAddMediaSource(ctx, gray->path, 0, 0);
    if (!m) {
        int code = kw::GetLastError();
        // Only a negative stored value counts as an error code; anything else is reported as lack
        // of memory, so a failure cannot look like success.
        return code < 0 ? code : KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    gray->media = m;
    *mask = m;
    return 1;
}

int SlideMakeLayerContext(SlideContext *ctx, SlideGroup *owner, SlideMedia *media, FilterMoveParam *param,
                          int64_t start, int64_t end, FilterContext **out) {
    // Must come before the first layer is added, since layers read media and groups through the
    // registered functions.
    SlideRegisterLayerAccess();
    FilterContext *layer = apiFilterCreate();
    if (!layer) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    apiFilterSetLoadImageCallback(layer, ctx->pCBLoadImage, ctx->load_image_user_data);
    layer->owner = owner;
    FilterNode *node = apiFilterAddFilter(layer, media, param);
    if (!node) {
        FilterContextDelete(layer);
        int code = kw::GetLastError();
        return code < 0 ? code : KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    int r = apiFilterSetFilterTime(layer, node, start, end);
    if (r < 1) {
        // From here on the context holds a layer, so it is closed through SlideCloseLayerContext;
        // the earlier failure had only the bare context to delete.
        SlideCloseLayerContext(layer);
        return r;
    }
    *out = layer;
    return 1;
}

void SlideWaitPreviewParked(SlideContext *ctx, const char *caller) {
    if (ctx->play_status.load() != SLIDE_STATUS_PAUSED) return;
    KW_LOG(AV_LOG_VERBOSE, "%s Check start \r\n", caller);
    kw::platform::PollUntil(
        [ctx] {
            // Besides parking, a preview thread that does not exist, has finished dispatching or
            // is being stopped ends the wait, since such a thread may never report itself parked.
            return ctx->preview_video_pid == 0 || ctx->video_parked.load() == 1 ||
                   ctx->video_dispatch_over.load() > 0 || ctx->stop.load() != 0;
        },
        5);
    KW_LOG(AV_LOG_VERBOSE, "%s Check end \r\n", caller);
}

void SlideReleaseElement(SlideContext *ctx, SlideGroupElement *e, int clear_media, const char *caller) {
    SlideCloseLayerContext(e->layer_context);
    SlideMediaRelease(e->mask_media);
    e->mask_media = nullptr;
    SlideMedia *media = e->media;
    // The element's own use is dropped before the in-use test below, or it would keep the media
    // listed. With a use count of 1 and no references, the media can be cleared; with 2, one use
    // remains and it stays.
    if (media && media->use_count.load() > 0) media->use_count.fetch_sub(1);
    // A media that another element, alias, mask or blend leaf still shows stays.
    if (clear_media > 0 && media && SlideFindMedia(ctx, media) && !SlideMediaInUse(media)) {
        KW_LOG(AV_LOG_VERBOSE, "%s apiClearMedia start \n", caller);
        apiClearMedia(ctx, media);
        KW_LOG(AV_LOG_VERBOSE, "%s apiClearMedia end \n", caller);
    }
    // Comes last because the layer, mask and media are all reached through the element.
    SlideGroupElementDelete(e);
}
