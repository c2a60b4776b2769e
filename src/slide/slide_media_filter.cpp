// A media's own copy of the host's effect list (apiSetMediaVideoFilter) and the
// deep copy that blend leaves use too.
#include <kerrow/layer.h>
#include <kerrow/media_list.h>

#include <cstring>

#include "common/common.h"
#include "common/sync.h"
#include "slide/slide_context.h"
#include "slide/slide_free.h"
#include "slide/slide_media_list.h"
#include "slide/slide_run.h"

static_assert(sizeof(FilterEffect) == 64);

namespace {

// Payloads of nodes with flags bit 0 belong to the node: they are copied.
constexpr int kOwnedPayload = 1;

// A fresh node holding what a copy keeps of `src`; the reserved words at 40 and 44
// only when `keep_reserved`. Null when memory runs out.
FilterEffect *CopyNode(const FilterEffect *src, bool keep_reserved) {
    auto *n = static_cast<FilterEffect *>(av_mallocz(sizeof(FilterEffect)));
    if (!n) return nullptr;
    n->kind = src->kind;
    n->flags = src->flags;
    n->payload_size = src->payload_size;
    n->value_from = src->value_from;
    n->value_to = src->value_to;
    n->host_data = src->host_data;
    if (keep_reserved) std::memcpy(n->reserved1 + 4, src->reserved1 + 4, 8);
    if (src->payload_size > 0) {
        if (src->flags & kOwnedPayload) {
            n->payload = av_malloc(static_cast<size_t>(src->payload_size));
            if (!n->payload) {
                av_free(n);
                return nullptr;
            }
            if (src->payload) std::memcpy(n->payload, src->payload, static_cast<size_t>(src->payload_size));
            else std::memset(n->payload, 0, static_cast<size_t>(src->payload_size));
        } else {
            n->payload = src->payload;
        }
    }
    return n;
}

// Copies `list` node by node onto `*tail`; false when a node could not be had (the
// nodes copied so far stay linked).
bool CopyInto(const FilterEffect *list, FilterEffect **tail, bool keep_reserved) {
    for (const FilterEffect *e = list; e; e = e->next) {
        FilterEffect *n = CopyNode(e, keep_reserved);
        if (!n) return false;
        *tail = n;
        tail = &n->next;
    }
    return true;
}

}  // namespace

static_assert(offsetof(FilterEffect, reserved1) + 4 == 40, "the two words the media copy carries");

FilterEffect *SlideCopyVideoFilterList(const FilterEffect *list) {
    FilterEffect *head = nullptr;
    if (!CopyInto(list, &head, false)) {
        SlideFreeVideoFilterList(head);
        return nullptr;
    }
    return head;
}

KW_API int apiSetMediaVideoFilter(SlideContext *ctx, SlideMedia *media, FilterEffect *list) {
    SlideMedia *m = SlideFindMedia(ctx, media);
    if (!m) return kw::Fail(KW_ERR(SLIDE_ERR_BAD_ARGUMENT));
    KW_LOG(AV_LOG_VERBOSE, "apiSetMediaVideoFilter hMedia:%p \n", static_cast<void *>(m));
    SlideEditHold edit(ctx);
    if (!edit) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->nSkipDecode.store(1);
    kw::ScopedLock lock(ctx->mutex_render);
    SlideFreeVideoFilterList(m->video_filter_list);
    if (!list) {
        ctx->nRebuildVideoFilter.store(1);
        return 1;
    }
    // A copy that runs out of memory keeps the nodes copied so far.
    if (!CopyInto(list, &m->video_filter_list, true)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    ctx->nRebuildVideoFilter.store(1);
    ctx->nSkipDecode.store(0);
    return 1;
}
