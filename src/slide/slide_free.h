// The freeing steps of a project's teardown, one function per kind of record.
// Each frees what the record holds and then the record; the callers have joined
// every project thread before (SlideJoinAllThreads).
#pragma once

#include "slide/slide_context.h"

// Closes every audio track (its decoder and processing state) and frees it; the
// audio list is empty afterwards.
void SlideFreeAudioTracks(SlideContext *ctx);

// Frees a sibling list of groups: for each group its child groups first, then its
// elements (layer context, own mutex, record), then its composed picture and layer
// context, then the group itself.
void SlideFreeGroupTree(SlideGroup *first);

// Frees the project's built-in black picture with its pixel buffer.
void SlideFreeBlankMedia(SlideContext *ctx);

// Closes and frees every media of the project in list order (SlideFreeMedia).
void SlideFreeMediaList(SlideContext *ctx);
// Closes what one media holds (image reader or decoder) and frees its buffers and
// the record. A stream media's decoder-closing thread must have been joined.
void SlideFreeMedia(SlideContext *ctx, SlideMedia *media);

// Destroys every attached blend tree, deepest level first, and frees the entries; then
// every node that no attached tree held (a pending root that was never attached, loose
// leaves). Media and groups are not touched: they may be freed already.
void SlideFreeBlendTrees(SlideContext *ctx);

// Closes and frees a layer context of a group or element (null is ignored) and
// clears the pointer.
void SlideCloseLayerContext(FilterContext *&layer);
// Frees a copied effect list: every node and, for nodes whose flags have bit 0 set,
// its payload; clears the pointer.
void SlideFreeVideoFilterList(FilterEffect *&list);

