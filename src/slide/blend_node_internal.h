// Steps that the blend-node creators share (blend_node.cpp, blend_leaf.cpp).
#pragma once

#include <cstdint>

#include "slide/slide_context.h"

// The next value of the counter behind "BlendChild%d" and "Dump%d" names (first 1).
int BlendNextChildNumber();
// Stores `code` in the last-error word unless a code is stored already.
void BlendStoreError(int code);
// Arguments every leaf creator refuses: no project or rectangle, an end before the start.
bool BlendLeafArgsBad(SlideContext *ctx, int64_t start, int64_t end, const float *show_rect, const float *clip_rect);
// A new leaf on the project's node list with its blend type, window and rectangles;
// null with kind 16 stored when memory is short.
BlendNode *BlendNewLeaf(SlideContext *ctx, const char *caller, int blend_type, int64_t start, int64_t end,
                        const float *show_rect, const float *clip_rect);
// Makes `node` a "Main_Picture" leaf with the next running number; returns it.
BlendNode *BlendNewMainPictureLeaf(BlendNode *node);
// Frees a leaf whose creation failed (its media and group stay in the project).
void BlendDropNode(BlendNode *node);
