// Allocation of the slide records: zero-filled through FFmpeg's allocator, then
// constructed in place so that their atomics and defaults are set.
#include <new>

#include "common/common.h"
#include "common/ownership.h"
#include "slide/blend_node.h"
#include "slide/slide_group.h"
#include "slide/slide_media.h"

using kw::NewRecord;
using kw::DeleteRecord;

SlideMedia *SlideMediaNew() { return NewRecord<SlideMedia>(); }
void SlideMediaDelete(SlideMedia *media) { DeleteRecord(media); }

SlideGroup *SlideGroupNew() { return NewRecord<SlideGroup>(); }
void SlideGroupDelete(SlideGroup *group) { DeleteRecord(group); }

// Returns null if either the record or its mutex cannot be made, so a non-null element always has
// a usable mutex.
SlideGroupElement *SlideGroupElementNew() {
    SlideGroupElement *e = NewRecord<SlideGroupElement>();
    if (!e) return nullptr;
    if (pthread_mutex_init(&e->mutex, nullptr) != 0) {
        // The mutex does not exist yet, so only the record is given back.
        DeleteRecord(e);
        return nullptr;
    }
    // Set only after a successful init: FreeElementLayer locks the mutex, and the delete below
    // destroys it, only when this is set.
    e->mutex_made = 1;
    return e;
}

void SlideGroupElementDelete(SlideGroupElement *element) {
    if (!element) return;
    // The mutex lives inside the record, so it goes first; no thread may still hold it, since
    // destroying a locked mutex is undefined.
    if (element->mutex_made) pthread_mutex_destroy(&element->mutex);
    element->mutex_made = 0;
    DeleteRecord(element);
}

BlendNode *BlendNodeNew() { return NewRecord<BlendNode>(); }
BlendRootEntry *BlendRootEntryNew() { return NewRecord<BlendRootEntry>(); }

// Depth counted in nodes along the longest path: null gives 0, a leaf 1, a root with one leaf
// child 1 + max(1, 0) = 2. The recursion goes as deep as the tree, which must have no cycles.
int BinaryTreeDepth(const BlendNode *node) {
    if (!node) return 0;
    int l = BinaryTreeDepth(node->left);
    int r = BinaryTreeDepth(node->right);
    return 1 + (l > r ? l : r);
}

// BlendNode is freed only by BlendTreeDestroyBlendNode (slide_free.cpp).
void BlendNodeDeleteRecord(BlendNode *node) { DeleteRecord(node); }
void BlendRootEntryDelete(BlendRootEntry *entry) { DeleteRecord(entry); }
