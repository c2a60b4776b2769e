// The per-frame cycle of the blend trees: clearing the frames stored in the nodes,
// storing a source's frame in the nodes that carry its blend path, building the pruned
// copies that a frame hands to the host, and freeing a frame's items with the copies.
//
// Everything here runs on the thread that produces the frame (preview or export), in
// preview under the frame locks; apiDeleteNode destroys trees under mutex_render and
// mutex_group_list, so it never meets a frame in progress.
//
// Ownership: a leaf's frame pixels are its source's buffer, lent for the frame. Inner
// nodes never take a source's buffer (their pixels are freed with them). The copies,
// their entries and the frame's blend item belong to the frame until SlideFreeFrameList.
#pragma once

#include <kerrow/blend.h>
#include <kerrow/layer.h>
#include <kerrow/settings.h>

#include <cstdint>

#include "slide/blend_node.h"

// Blend path of the composed main picture.
inline constexpr char kBlendMainPicture[] = "Main_Picture";

// ------------------------------------------------------------------ start of a frame

// Forgets the frame pixels of `node` and of every node below it (nothing is freed: leaf
// pixels belong to their sources).
void BlendTreeClearNodeData(BlendNode *node);
// For every attached root: its frame pixels, then BlendTreeClearNodeData on its children.
void SlideClearBlendTreeFrames(SlideContext *ctx);

// ------------------------------------------------------------------ storing frames

// Stores one source frame in every node of `node`'s tree named `path` (exact). For
// "Main_Picture" (the frame walk passes SLIDE_PIX_MAIN_PICTURE, no pixels, the project's
// frame size, pitch width x 4 and resource id 0) every "Main_Picture" leaf takes it and
// the result is 0; for another path 1 when `node` itself took it, else 0. A right or
// bottom of 0 in a node's show rect becomes the frame size, in its clip rect the source
// size (the frame size for the main picture). A frame of width x height x 4 bytes beyond
// the int range is refused.
int BinaryTreeUpdataNodeImp(BlendNode *node, const char *path, int pixel_code, uint8_t *pixels, int width,
                            int height, int pitch, int resource_id, int frame_width, int frame_height);
// The same over the attached roots in list order, up to the first root that took the
// frame itself. 1 when one did, else 0.
int BinaryTreeUpdataNode(BlendRootEntry *roots, const char *path, int pixel_code, uint8_t *pixels, int width,
                         int height, int pitch, int resource_id, int frame_width, int frame_height);

// ------------------------------------------------------------------ the frame's copies

// Copies the nodes of `node`'s tree that are active at `time` into *slot (allocated when
// empty). An inactive node leaves its slot (and so its subtree) empty. 1, or kind 16.
int BlendTreeCreatePreviewListImp(int64_t time, const BlendNode *node, BlendPreviewNode **slot);
// 1 when `node` or a node below it has a frame (w above 0).
int BlendTreeHasFrame(const BlendPreviewNode *node);
// Depth of a copied tree (a leaf is 1, null is 0).
int BinaryTreeDepth(const BlendPreviewNode *node);
// Frees the copies `level` steps below `node` (1: the node itself, with a buffer the
// host hung on it when it has children).
void BinaryTreeFreeLevel(BlendPreviewNode *node, int level);
// Frees a copied tree, deepest level first.
void BlendPreviewTreeFree(BlendPreviewNode *root);
// Frees a blend list: every entry with its copied tree.
void BlendPreviewListFree(BlendPreviewEntry *list);

// Copies every attached, shown tree whose window holds `time`, keeps the copies in which
// some node received a frame, and hangs them on one new RenderItem of the frame (its
// first item when it has none, else its last). 1 (also when no copy was kept); kind 16
// when memory is short; kind 17 for a null frame or when an item of the frame already
// carries a blend list. Nothing is added on a failure.
int BlendTreeCreatePreviewList(int64_t time, BlendRootEntry *roots, SlideFrame *frame);

// Frees every item of the frame, with their masks and blend lists; the list is empty
// afterwards. A null frame is left alone.
void SlideFreeFrameList(SlideFrame *frame);
