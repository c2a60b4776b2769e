// Blend trees: the node fields that project teardown needs. The blend-node calls
// add the rest of the record.
#pragma once

#include <atomic>
#include <cstdint>

struct FilterEffect;
struct SlideGroup;
struct SlideMedia;

struct BlendNode {
    BlendNode *left = nullptr;
    BlendNode *right = nullptr;
    uint8_t *frame_pixels = nullptr;   // inner nodes own a per-frame buffer (av_malloc'ed)
    FilterEffect *effect_list = nullptr;
    SlideMedia *media = nullptr;
    SlideGroup *own_group = nullptr;
};

struct BlendRootEntry {
    BlendNode *root = nullptr;
    std::atomic<BlendRootEntry *> next{nullptr};
};

BlendNode *BlendNodeNew();
BlendRootEntry *BlendRootEntryNew();
// Depth of the tree below `node` (a leaf is 1, null is 0).
int BinaryTreeDepth(const BlendNode *node);
// Frees the record only (BlendTreeDestroyBlendNode frees what a node holds).
void BlendNodeDeleteRecord(BlendNode *node);
void BlendRootEntryDelete(BlendRootEntry *entry);
