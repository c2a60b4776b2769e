// Blend trees: the node record, the project's root entries and the tree operations
// that the blend-node calls, the frame walk and project teardown share.
//
// Nodes are made and changed by the host's thread while no run is going on (the
// per-frame fields by the thread that produces the frame); apiDeleteNode destroys
// trees under mutex_render and mutex_group_list. Every node of a project is also on
// the project's node list (blend_nodes), so that teardown frees nodes that never
// became part of an attached tree.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct FilterEffect;
struct SlideContext;
struct SlideGroup;
struct SlideMedia;

// Bytes of a node name, terminator included (as a media path).
constexpr size_t kBlendNodeNameSize = 2048;
// Pixel code of inner nodes at creation (SLIDE_PIX_BGRA).
constexpr int kBlendInnerPixelCode = 1000;

struct BlendNode {
    BlendNode *left = nullptr;           // children: both on inner nodes, none on leaves
    BlendNode *right = nullptr;
    // Blend path by which frames find the node: "BlendChild<n>", "Group<index>", a media
    // path, "Dump<n>", "Main_Picture" or "father <n>".
    char name[kBlendNodeNameSize] = {};

    // The frame stored in the node for the current frame (frame thread).
    int width = 0, height = 0;
    int pixel_code = 0;                  // SlidePixelFormat
    int pitch = 0;
    int resource_id = 0;
    int frame_size = 0;
    uint8_t *frame_pixels = nullptr;     // a source's buffer; inner nodes: av_malloc'ed, freed with them

    int64_t timeline_start = 0;          // window of the node in frames (end below 1: open)
    int64_t timeline_end = 0;
    float clip_rect[4] = {};             // source crop
    float show_rect[4] = {};             // destination in the output frame
    int blend_type = 0;                  // host's; for path leaves >= 65536: name-only source
    std::atomic<int> flags{0};           // host value
    SlideMedia *media = nullptr;         // leaves over a path or a media (one reference held)
    FilterEffect *effect_list = nullptr; // owned copy (apiSetBlendNodeMediaFilter)
    int main_picture_no = 0;             // running number of a "Main_Picture" leaf
    std::atomic<int> show_status{0};     // non-zero on a root: left out of frames
    SlideGroup *existing_group = nullptr;  // the group a leaf of apiAddLeftNode2 stands for
    SlideGroup *own_group = nullptr;     // one-element group made for a path or media leaf

    // Tree bookkeeping: a node is part of one tree only.
    BlendNode *father = nullptr;
    int attached = 0;                    // the root of an entry of blend_root_list
    // The project's node list: next node, and the link that points at this node.
    BlendNode *project_next = nullptr;
    BlendNode **project_link = nullptr;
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

// A new zero-filled node on the project's node list; null when memory is short.
BlendNode *BlendNodeCreate(SlideContext *ctx);
// Takes a node off its project's node list (a node on none is left alone).
void BlendNodeUnlink(BlendNode *node);

// Frees the nodes `level` steps below `node` (1: the node itself): its effect list,
// an inner node's frame pixels, then the record. A whole tree is destroyed by calling
// it on the root for every level from its depth down to 1, so that children go before
// their parents. With `mark` above 0 the project lives on: a freed node's own group is
// marked discarded and its media reference let go. 1, or 0 for no node.
int BlendTreeDestroyBlendNode(BlendNode *node, int level, int mark);
// Destroys the whole tree below `root`, deepest level first (see above).
void BlendTreeDestroy(BlendNode *root, int mark);

// Sets the window of `node` and of every node below it, and the windows of their own
// (or else existing) groups through apiUpdateGroupTimeline. 1, also for a null node.
int BlendTreeUpdateTimeline(SlideContext *ctx, BlendNode *node, int64_t start, int64_t end);

// 1 when `group` or a child group at any depth holds an element whose media feeds
// the blend trees (mix flag).
int SlideGroupHasBlendMedia(const SlideGroup *group);

// Attaches blend_root_pending as a root when no root is attached yet, as a run does
// when it starts. 1 when a root was attached, 0 when there was nothing to do, or the
// code of apiAddRootNode.
int SlideAttachPendingBlendRoot(SlideContext *ctx);
