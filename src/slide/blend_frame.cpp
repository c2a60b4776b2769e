// Blend trees during a frame: clearing the frames stored in the nodes at the start of a
// frame, and storing each source's frame in the nodes that carry its blend path.
#include "slide/blend_frame.h"

#include <climits>
#include <cstring>

#include "common/common.h"
#include "slide/slide_context.h"

// ------------------------------------------------------------------ start of a frame

void BlendTreeClearNodeData(BlendNode *node) {
    // Along the chain of right children, into each left subtree.
    for (; node; node = node->right) {
        node->frame_pixels = nullptr;
        BlendTreeClearNodeData(node->left);
    }
}

void SlideClearBlendTreeFrames(SlideContext *ctx) {
    if (!ctx) return;
    for (BlendRootEntry *e = ctx->blend_root_list.load(); e; e = e->next.load()) {
        BlendNode *root = e->root;
        if (!root) continue;
        root->frame_pixels = nullptr;
        BlendTreeClearNodeData(root->left);
        BlendTreeClearNodeData(root->right);
    }
}

// ------------------------------------------------------------------ storing frames

namespace {

bool IsInner(const BlendNode *node) { return node->left || node->right; }

// Fills a rectangle's right and bottom when either is 0.
void FillOpenRect(float rect[4], int width, int height) {
    if (rect[2] == 0 || rect[3] == 0) {
        rect[2] = static_cast<float>(width);
        rect[3] = static_cast<float>(height);
    }
}

// Stores one frame in a node; false when its byte size does not fit an int.
bool Store(BlendNode *node, int pixel_code, uint8_t *pixels, int width, int height, int pitch, int resource_id,
           int frame_width, int frame_height, int clip_width, int clip_height) {
    int64_t size = node->frame_size;
    const int64_t area = static_cast<int64_t>(width) * height;
    if (pixel_code == SLIDE_PIX_NV12) size = area * 3 / 2;
    if (pixel_code == SLIDE_PIX_BGRA) size = area * 4;
    if (size > INT_MAX || size < INT_MIN) {
        KW_LOG(AV_LOG_WARNING, "BinaryTreeUpdataNodeImp frame too large: %s %dx%d\n", node->name, width, height);
        return false;
    }
    node->pitch = pitch;
    node->resource_id = resource_id;
    node->pixel_code = pixel_code;
    FillOpenRect(node->show_rect, frame_width, frame_height);
    FillOpenRect(node->clip_rect, clip_width, clip_height);
    node->width = width;
    node->height = height;
    node->frame_size = static_cast<int>(size);
    node->frame_pixels = pixels;
    return true;
}

}  // namespace

int BinaryTreeUpdataNodeImp(BlendNode *node, const char *path, int pixel_code, uint8_t *pixels, int width,
                            int height, int pitch, int resource_id, int frame_width, int frame_height) {
    if (!node || !path) return 0;
    // An inner node's pixels are its own (freed with it), never a source's buffer: only
    // leaves take frames, whatever a source's path is called.
    const bool named = !IsInner(node) && std::strcmp(node->name, path) == 0;
    if (std::strcmp(path, kBlendMainPicture) == 0) {
        if (named)
            Store(node, pixel_code, pixels, width, height, pitch, resource_id, frame_width, frame_height, frame_width,
                  frame_height);
        // Every "Main_Picture" leaf of the tree takes the composed picture.
        BinaryTreeUpdataNodeImp(node->left, path, pixel_code, pixels, width, height, pitch, resource_id, frame_width,
                                frame_height);
        BinaryTreeUpdataNodeImp(node->right, path, pixel_code, pixels, width, height, pitch, resource_id,
                                frame_width, frame_height);
        return 0;
    }
    if (named)
        return Store(node, pixel_code, pixels, width, height, pitch, resource_id, frame_width, frame_height, width,
                     height)
                   ? 1
                   : 0;
    BinaryTreeUpdataNodeImp(node->left, path, pixel_code, pixels, width, height, pitch, resource_id, frame_width,
                            frame_height);
    BinaryTreeUpdataNodeImp(node->right, path, pixel_code, pixels, width, height, pitch, resource_id, frame_width,
                            frame_height);
    return 0;
}

int BinaryTreeUpdataNode(BlendRootEntry *roots, const char *path, int pixel_code, uint8_t *pixels, int width,
                         int height, int pitch, int resource_id, int frame_width, int frame_height) {
    for (BlendRootEntry *e = roots; e; e = e->next.load()) {
        if (!e->root) continue;
        if (BinaryTreeUpdataNodeImp(e->root, path, pixel_code, pixels, width, height, pitch, resource_id,
                                    frame_width, frame_height) == 1)
            return 1;
    }
    return 0;
}
