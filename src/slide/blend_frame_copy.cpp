// The pruned copies of the active blend trees that a frame hands to the host on one
// extra RenderItem, and the freeing of a frame's items with the copies hanging on them.
#include <cstddef>
#include <cstring>

#include "common/common.h"
#include "common/ownership.h"
#include "compositor/compositor.h"
#include "slide/blend_frame.h"
#include "slide/slide_group.h"

// These checks pin the byte layout of the records handed to the host: a field added, resized or
// moved stops the build. The offsets assume 8-byte pointers (left at 0, right at 8), and path has
// the 2048 bytes from 16 up to 2064.
static_assert(sizeof(BlendPreviewNode) == 2264);
static_assert(offsetof(BlendPreviewNode, left) == 0);
static_assert(offsetof(BlendPreviewNode, right) == 8);
static_assert(offsetof(BlendPreviewNode, path) == 16);
static_assert(offsetof(BlendPreviewNode, main_picture_no) == 2064);
static_assert(offsetof(BlendPreviewNode, filter) == 2072);
static_assert(offsetof(BlendPreviewNode, value_a) == 2088);
static_assert(offsetof(BlendPreviewNode, value_b) == 2092);
static_assert(offsetof(BlendPreviewNode, w) == 2100);
static_assert(offsetof(BlendPreviewNode, h) == 2104);
static_assert(offsetof(BlendPreviewNode, pitch) == 2108);
static_assert(offsetof(BlendPreviewNode, fmt) == 2112);
static_assert(offsetof(BlendPreviewNode, buff) == 2120);
static_assert(offsetof(BlendPreviewNode, show) == 2136);
static_assert(offsetof(BlendPreviewNode, clip) == 2220);
static_assert(offsetof(BlendPreviewNode, resource_id) == 2236);
static_assert(offsetof(BlendPreviewNode, flags) == 2244);
static_assert(offsetof(BlendPreviewNode, blend_type) == 2256);
static_assert(sizeof(BlendPreviewEntry) == 16);
static_assert(offsetof(BlendPreviewEntry, root) == 0);
static_assert(offsetof(BlendPreviewEntry, next) == 8);

// ------------------------------------------------------------------ copies of one tree

namespace {

// The window is half-open: with start 1000 and end 2000 a node is active at 1999 but not at 2000.
// An end below 1 means no window at all, and the start is then ignored.
bool Active(const BlendNode *node, int64_t time) {
    return node->timeline_end < 1 || (node->timeline_start <= time && time < node->timeline_end);
}

void Fill(BlendPreviewNode *copy, const BlendNode *node) {
    static_assert(sizeof(copy->path) == sizeof(node->name));
    std::memcpy(copy->path, node->name, sizeof(copy->path));
    // Keeps the path terminated even when the name fills the whole array.
    copy->path[sizeof(copy->path) - 1] = '\0';
    copy->main_picture_no = node->main_picture_no;
    copy->blend_type = node->blend_type;
    copy->w = node->width;
    copy->h = node->height;
    copy->fmt = node->pixel_code;
    copy->pitch = node->pitch;
    // Only the pointer is copied: the pixels stay the source's, so the copy must not outlive them.
    copy->buff = node->frame_pixels;
    std::memcpy(copy->show, node->show_rect, sizeof(copy->show));
    std::memcpy(copy->clip, node->clip_rect, sizeof(copy->clip));
    copy->value_a = 0.5f;
    copy->value_b = 0.5f;
    copy->filter = node->effect_list;
    copy->flags = node->flags.load();
    copy->resource_id = node->resource_id;
    // Must follow the plain assignments, since it replaces the format and resource id taken from
    // the node; size, pitch and rectangles stay the node's.
    if (const SlideGroup *g = node->existing_group) {
        copy->fmt = SLIDE_PIX_GROUP_VIDEO;
        copy->resource_id = g->index;
    }
    // Inner nodes never hold a source's buffer; their copies start without one.
    if (node->left || node->right) copy->buff = nullptr;
}

}  // namespace

// A result of 1 does not mean that a copy exists: an inactive node also gives 1, with its slot
// untouched. On a failure the part built so far stays in *slot, for the caller to free.
int BlendTreeCreatePreviewListImp(int64_t time, const BlendNode *node, BlendPreviewNode **slot) {
    if (!node || !slot || !Active(node, time)) return 1;
    if (!*slot) {
        *slot = kw::NewRecord<BlendPreviewNode>();
        if (!*slot) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        Fill(*slot, node);
        KW_LOG(AV_LOG_DEBUG, "BlendTreeCreatePreviewListImp szPath:%s fmt:%d w:%d h:%d blendType:%d\n",
               (*slot)->path, (*slot)->fmt, (*slot)->w, (*slot)->h, (*slot)->blend_type);
    }
    // Children are followed only in pairs; a node with a single child is copied without it.
    if (node->left && node->right) {
        int r = BlendTreeCreatePreviewListImp(time, node->left, &(*slot)->left);
        if (r < 1) return r;
        r = BlendTreeCreatePreviewListImp(time, node->right, &(*slot)->right);
        if (r < 1) return r;
    }
    return 1;
}

// Tests the width rather than buff, because a "Main_Picture" leaf receives a size but no pixels.
int BlendTreeHasFrame(const BlendPreviewNode *node) {
    if (!node) return 0;
    return node->w > 0 || BlendTreeHasFrame(node->left) || BlendTreeHasFrame(node->right);
}

int BinaryTreeDepth(const BlendPreviewNode *node) {
    if (!node) return 0;
    const int l = BinaryTreeDepth(node->left), r = BinaryTreeDepth(node->right);
    return 1 + (l > r ? l : r);
}

// Counts `level` down on the way to the wanted depth and frees only there; branches that end
// earlier are skipped through the null check.
void BinaryTreeFreeLevel(BlendPreviewNode *node, int level) {
    if (!node || level < 1) return;
    if (level > 1) {
        BinaryTreeFreeLevel(node->left, level - 1);
        BinaryTreeFreeLevel(node->right, level - 1);
        return;
    }
    // A copy with children stands for an inner node: a buffer on it is not a source's.
    // (Its children are freed already; their pointers are only compared.)
    if (node->left || node->right) av_free(node->buff);
    // A leaf's buff is left alone here, as it is lent by its source.
    kw::DeleteRecord(node);
}

void BlendPreviewTreeFree(BlendPreviewNode *root) {
    // The depth is taken once, before anything is freed, because measuring again would follow
    // pointers to freed children. A tree of depth 3 is freed at levels 3, 2, 1; a null root has
    // depth 0 and the loop does not run.
    for (int level = BinaryTreeDepth(root); level >= 1; --level) BinaryTreeFreeLevel(root, level);
}

void BlendPreviewListFree(BlendPreviewEntry *list) {
    while (list) {
        // Read before the entry is freed.
        BlendPreviewEntry *next = list->next;
        BlendPreviewTreeFree(list->root);
        kw::DeleteRecord(list);
        list = next;
    }
}

// ------------------------------------------------------------------ the frame's blend item

namespace {

// Copies one root's tree; *kept is the copy when a node in it received a frame.
int CopyTree(int64_t time, const BlendNode *root, BlendPreviewNode **kept) {
    *kept = nullptr;
    BlendPreviewNode *copy = nullptr;
    const int r = BlendTreeCreatePreviewListImp(time, root, &copy);
    // Covers three cases: a copy cut short by a failed allocation, a complete one without a frame,
    // and a null one from an inactive root. Returning r lets the caller tell a failure from a tree
    // that is merely left out.
    if (r < 1 || !BlendTreeHasFrame(copy)) {
        BlendPreviewTreeFree(copy);
        return r;
    }
    *kept = copy;
    return 1;
}

bool HasBlendItem(const SlideFrame *frame) {
    for (const RenderItem *it = frame->render_list; it; it = it->next)
        if (it->blend_list) return true;
    return false;
}

}  // namespace

int BlendTreeCreatePreviewList(int64_t time, BlendRootEntry *roots, SlideFrame *frame) {
    if (!frame) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    BlendPreviewEntry *list = nullptr;
    // Points at the link to fill next, so entries keep the order of the roots without walking the
    // list again.
    BlendPreviewEntry **tail = &list;
    for (BlendRootEntry *e = roots; e; e = e->next.load()) {
        const BlendNode *root = e->root;
        if (!root || root->show_status.load() != 0) continue;
        BlendPreviewNode *copy = nullptr;
        const int r = CopyTree(time, root, &copy);
        if (r < 1) {
            // One failed tree gives up the copies already collected; the frame has not been
            // touched yet.
            BlendPreviewListFree(list);
            return r;
        }
        if (!copy) continue;
        BlendPreviewEntry *entry = kw::NewRecord<BlendPreviewEntry>();
        if (!entry) {
            // A tree left out would read as a frame without it: the frame fails instead.
            BlendPreviewTreeFree(copy);
            // The copy was not linked into the list yet, which is why it needs its own free above.
            BlendPreviewListFree(list);
            return KW_ERR(SLIDE_ERR_NO_MEMORY);
        }
        entry->root = copy;
        *tail = entry;
        tail = &entry->next;
    }
    // With nothing to hang, the frame stays as it is and this counts as success, even when it
    // already carries a blend list.
    if (!list) return 1;

    // A frame carries at most one blend list. The test comes before the item is allocated and
    // linked, so a refusal only has the new list to free.
    if (HasBlendItem(frame)) {
        KW_LOG(AV_LOG_WARNING, "BlendTreeCreatePreviewList Existed blend list\n");
        BlendPreviewListFree(list);
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    RenderItem *item = kw::NewRecord<RenderItem>();
    if (!item) {
        BlendPreviewListFree(list);
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    item->fmt = SLIDE_PIX_BGRA;
    // From here the item owns the list, and SlideFreeFrameList frees both.
    item->blend_list = list;
    if (!frame->render_list) {
        KW_LOG(AV_LOG_DEBUG, "BlendTreeCreatePreviewList Append to first \n");
        frame->render_list = item;
        return 1;
    }
    // The blend item goes behind the items already in the frame, whose order is kept.
    RenderItem *last = frame->render_list;
    while (last->next) last = last->next;
    last->next = item;
    return 1;
}

// ------------------------------------------------------------------ freeing a frame

void SlideFreeFrameList(SlideFrame *frame) {
    if (!frame) return;
    // The blend lists go first, while the items that point to them still exist. Each pointer is
    // cleared so that the items are handed on without a link to freed memory.
    for (RenderItem *it = frame->render_list; it; it = it->next) {
        BlendPreviewListFree(static_cast<BlendPreviewEntry *>(it->blend_list));
        it->blend_list = nullptr;
    }
    FilterFreeRenderItems(frame->render_list);
    frame->render_list = nullptr;
}
