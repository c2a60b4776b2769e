// Blend nodes: the process-wide name counters, main-picture leaves, father nodes, the
// root list and the plain node settings.
#include <kerrow/blend.h>

#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "slide/blend_node_internal.h"
#include "slide/slide_context.h"
#include "slide/slide_free.h"
#include "slide/slide_media_list.h"
#include "slide/slide_run.h"

namespace {

constexpr int kBad = SLIDE_ERR_BAD_ARGUMENT;

// Names of new nodes, shared by every project of the process; each is raised before
// use, so the first names end in 1.
std::atomic<int> g_nBlendChildCounter{0};   // "BlendChild%d" and "Dump%d"
std::atomic<int> g_nBlendFatherCounter{0};  // "father %d"
// Running numbers of "Main_Picture" leaves; the first is 1.
std::atomic<int> g_nMainPictureCounter{1};

}  // namespace

// fetch_add returns the value before the addition, hence the + 1. Both name kinds draw on this
// counter, so "BlendChild1" may be followed by "Dump2", and calls from several threads get
// different numbers.
int BlendNextChildNumber() { return g_nBlendChildCounter.fetch_add(1) + 1; }

// Keeps the first error: a more exact code stored deeper in the call survives the general one
// passed here.
void BlendStoreError(int code) {
    if (kw::GetLastError() == 0) kw::SetLastError(code);
}

// Both rectangles must point to four floats. The name, media and groups are still empty on return,
// for the caller to fill in.
BlendNode *BlendNewLeaf(SlideContext *ctx, const char *caller, int blend_type, int64_t start, int64_t end,
                        const float *show_rect, const float *clip_rect) {
    BlendNode *node = BlendNodeCreate(ctx);
    if (!node) {
        BlendStoreError(KW_ERR(SLIDE_ERR_NO_MEMORY));
        KW_LOG(AV_LOG_ERROR, "%s no memory for the node\n", caller);
        return nullptr;
    }
    node->blend_type = blend_type;
    node->timeline_start = start;
    node->timeline_end = end;
    std::memcpy(node->show_rect, show_rect, sizeof(node->show_rect));
    std::memcpy(node->clip_rect, clip_rect, sizeof(node->clip_rect));
    return node;
}

// Unlinking must come before the delete, or the project's node list would keep a pointer to a
// freed record that teardown then follows.
void BlendDropNode(BlendNode *node) {
    if (!node) return;
    SlideMediaRelease(node->media);
    BlendNodeUnlink(node);
    BlendNodeDeleteRecord(node);
}

// An end of 0 or below means an open window and passes with any start. With start 100, end 40 is
// refused, while end 100 and end 0 are accepted.
bool BlendLeafArgsBad(SlideContext *ctx, int64_t start, int64_t end, const float *show_rect, const float *clip_rect) {
    return !ctx || !show_rect || !clip_rect || (end > 0 && end < start);
}

// `node` must not be null. The name has to match the path of the composed picture exactly, since
// frames find their leaves by it; the number only tells such leaves apart.
BlendNode *BlendNewMainPictureLeaf(BlendNode *node) {
    std::strcpy(node->name, "Main_Picture");
    node->main_picture_no = g_nMainPictureCounter.fetch_add(1);
    KW_LOG(AV_LOG_VERBOSE, "apiAddLeftNode MAIN_PICTURE%d %p\n", node->main_picture_no, static_cast<void *>(node));
    return node;
}

// ------------------------------------------------------------------ father nodes and roots

namespace {

// A node that may become part of a tree: not in one already.
bool IsFree(const BlendNode *node) { return node && !node->father && !node->attached; }

}  // namespace

KW_API BlendNode *apiCreateFatherNode(SlideContext *ctx, BlendNode *left, BlendNode *right, int blend_type) {
    // A node in two places would be freed twice.
    if (!ctx || !IsFree(left) || !IsFree(right) || left == right) {
        BlendStoreError(KW_ERR(kBad));
        return nullptr;
    }
    BlendNode *node = BlendNodeCreate(ctx);
    if (!node) {
        kw::SetLastError(KW_ERR(SLIDE_ERR_NO_MEMORY));
        return nullptr;
    }
    // The window is left at 0 to 0, which counts as open, so the father itself sets no time limit.
    std::snprintf(node->name, sizeof(node->name), "father %d", g_nBlendFatherCounter.fetch_add(1) + 1);
    node->left = left;
    node->right = right;
    node->blend_type = blend_type;
    node->pixel_code = kBlendInnerPixelCode;
    // From here on IsFree refuses both children, which keeps each node in one tree.
    left->father = node;
    right->father = node;
    KW_LOG(AV_LOG_VERBOSE, "apiCreateFatherNode left:%p right:%p father:%p\n", static_cast<void *>(left),
           static_cast<void *>(right), static_cast<void *>(node));
    // The newest father replaces the one before. In a tree built from the bottom up, father A over
    // two leaves and then father B over A and another leaf, B is left pending, which is the top.
    ctx->blend_root_pending = node;
    return node;
}

namespace {

// Appends at the tail, because list order decides which root is offered a frame first. A single
// leaf can be a root too.
int AddRoot(SlideContext *ctx, BlendNode *node) {
    if (!ctx || !IsFree(node)) return KW_ERR(kBad);
    BlendRootEntry *entry = BlendRootEntryNew();
    if (!entry) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    // The entry is filled before it is linked, so a reader of the atomic list never meets one
    // without its root.
    entry->root = node;
    node->attached = 1;
    BlendRootEntry *last = ctx->blend_root_list.load();
    while (last && last->next.load()) last = last->next.load();
    if (last) last->next.store(entry);
    else ctx->blend_root_list.store(entry);
    return 1;
}

}  // namespace

KW_API int apiAddRootNode(SlideContext *ctx, BlendNode *node) {
    if (!ctx) return KW_ERR(kBad);
    // A tree joins the frames of the next run, not those of an export under way.
    SlideEditHold edit(ctx);
    if (!edit) return KW_ERR(kBad);
    return AddRoot(ctx, node);
}

// The pending pointer stays set after attaching; the filled root list is what makes the next call
// return 0.
int SlideAttachPendingBlendRoot(SlideContext *ctx) {
    if (!ctx || ctx->blend_root_list.load() || !ctx->blend_root_pending) return 0;
    return AddRoot(ctx, ctx->blend_root_pending);
}

// ------------------------------------------------------------------ node settings

KW_API int apiSetBlendNodeMediaFilter(SlideContext *ctx, BlendNode *node, FilterEffect *list) {
    if (!ctx || !node) return KW_ERR(kBad);
    SlideFreeVideoFilterList(node->effect_list);
    if (!list) return 1;
    node->effect_list = SlideCopyVideoFilterList(list);
    if (!node->effect_list) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    KW_LOG(AV_LOG_VERBOSE, "apiSetBlendNodeMediaFilter hBlend:%p filter:%p\n", static_cast<void *>(node),
           static_cast<void *>(node->effect_list));
    return 1;
}

// The pointer is lent: no reference is added for the caller. Null also stands for a node without
// media, such as a father.
KW_API SlideMedia *apiGetBlendNodeMedia(SlideContext *ctx, BlendNode *node) {
    if (!ctx || !node) return nullptr;
    return node->media;
}

KW_API int apiSetNodeMediaOutputPixFmt(SlideContext *ctx, BlendNode *node, int code) {
    if (!ctx || !node) return KW_ERR(kBad);
    int format = 0;
    if (code == SLIDE_PIX_BGRA) format = kSlideDecodeBGRA;
    else if (code == SLIDE_PIX_NV12) format = kSlideDecodeNV12;
    else return KW_ERR(kBad);
    // The media is looked up by the node's name, not through node->media, so a node whose name
    // matches no media path is refused. The format belongs to the media and so affects every other
    // user of it.
    SlideMedia *m = SlideFindMediaByPathNoCase(ctx, node->name);
    if (!m) return KW_ERR(kBad);
    m->decoder_output_format = format;
    return 1;
}

KW_API int apiSetNodeFlags(SlideContext *ctx, BlendNode *node, int flags) {
    if (!ctx || !node) return KW_ERR(kBad);
    node->flags.store(flags);
    return 1;
}

KW_API int apiSetNodeShowStatus(SlideContext *ctx, BlendNode *node, int status) {
    if (!ctx || !node) return KW_ERR(kBad);
    node->show_status.store(status);
    return 1;
}

// Four floats are copied with no lock or atomic, so unlike the flags and show status this must not
// run while a frame is being produced.
KW_API int apiSetNodeShowRect(SlideContext *ctx, BlendNode *node, const float *rect) {
    if (!ctx || !node || !rect) return KW_ERR(kBad);
    std::memcpy(node->show_rect, rect, sizeof(node->show_rect));
    return 1;
}

KW_API int apiSetBlendNodeResourceId(SlideContext *ctx, BlendNode *node, int id) {
    if (!ctx || !node) return KW_ERR(kBad);
    // A node without media still gives 1 and nothing changes. The node's own resource_id is not
    // touched here; it is stored with each frame.
    if (node->media) node->media->resource_id = id;
    return 1;
}

// Applies to the whole project; no node is involved.
KW_API int apiSetNodeMediaDumpStatus(SlideContext *ctx, int status) {
    if (!ctx) return KW_ERR(kBad);
    ctx->dump_status = status;
    return 1;
}
