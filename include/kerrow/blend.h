/*
 * kerrow media engine: blend trees.
 *
 * A blend tree joins several sources into one picture by blend operations that the host
 * carries out. Its leaves stand for sources: a media shown on a one-element group of its
 * own (a leaf over a path or over a media), an existing group, or the composed main
 * picture ("Main_Picture"). Each inner ("father") node joins a left and a right subtree
 * with a host-defined blend type. During preview and export every active tree is handed
 * to the host with each frame, as a pruned copy carrying the frames of its sources.
 *
 * Nodes belong to the project: they live until apiDeleteNode destroys their tree or the
 * project is closed. A tree takes part in frames once its root is attached, by
 * apiAddRootNode or, for the newest father node, by the next preview or export when no
 * root is attached yet. A node is part of one tree only: a node that already has a father
 * or is an attached root cannot be given to another father or attached again.
 *
 * Rectangles are four floats: left, top, right, bottom, in pixels; a right or bottom of 0
 * takes the size of the first frame that arrives. Times are microseconds; an end below 1
 * leaves the window open.
 *
 * Results: 1 on success, else -((site << 16) | kind). The node creators return null on
 * failure with the code in the last-error word (stored only when the word is 0, so a code
 * an inner call stored first stands).
 */
#ifndef KERROW_BLEND_H
#define KERROW_BLEND_H

#include <kerrow/group.h>
#include <kerrow/kw_types.h>
#include <kerrow/layer.h>
#include <kerrow/project.h>
#include <kerrow/settings.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One node of a blend tree: the handle the host holds. */
typedef struct BlendNode BlendNode;

/* Blend types of a leaf over a path from this value on name a source that the host
 * supplies itself: a placeholder media that only carries the name. */
#define BLEND_TYPE_NAME_ONLY 65536

/* ------------------------------------------------------------------ per-frame copies */

/*
 * The copy of one node of an active blend tree, 2264 bytes, made for one frame. Every
 * active tree whose sources delivered a frame reaches the host as a pruned copy: nodes
 * outside their window at the frame's time are left out (their parent's left or right is
 * null). The copies hang on one extra RenderItem of the frame, the only item whose
 * blend_list is not null (fmt SLIDE_PIX_BGRA, every other field zero); blend_list points
 * at the first BlendPreviewEntry. They belong to the frame: the host reads them only
 * during the preview video callback or the encode callback, and the engine frees them
 * when the next frame starts. The engine leaves buff null on a copy that has children;
 * a buffer the host hangs there during the callback must come from apiMallocMem, and is
 * freed with the copy.
 */
typedef struct BlendPreviewNode {
    struct BlendPreviewNode *left;   /* copy of the left child, or null */
    struct BlendPreviewNode *right;  /* copy of the right child, or null */
    char path[2048];                 /* the node's name (its blend path), zero-terminated */
    int32_t main_picture_no;         /* number of a "Main_Picture" leaf, else 0 */
    int32_t reserved0;
    FilterEffect *filter;            /* the node's effect list (the node's own, not a copy) */
    uint8_t reserved1[8];
    float value_a;                   /* 0.5 */
    float value_b;                   /* 0.5 */
    int32_t reserved2;
    int32_t w;                       /* size of the node's frame; 0 when it received none */
    int32_t h;
    int32_t pitch;                   /* bytes per row of the node's frame */
    int32_t fmt;                     /* SlidePixelFormat of the frame (SLIDE_PIX_MAIN_PICTURE for the
                                        composed main picture); SLIDE_PIX_GROUP_VIDEO for a leaf
                                        that stands for a group */
    int32_t reserved3;
    uint8_t *buff;                   /* pixels of the node's frame, or null */
    uint8_t reserved4[8];
    float show[4];                   /* destination rectangle in the output frame */
    uint8_t reserved5[68];
    float clip[4];                   /* source crop */
    int32_t resource_id;             /* resource id of the frame; a group leaf: the group's index */
    int32_t reserved6;
    int32_t flags;                   /* the node's flags (apiSetNodeFlags) */
    uint8_t reserved7[8];
    int32_t blend_type;              /* the node's blend type */
    int32_t reserved8;
} BlendPreviewNode;

/* One copied tree of a frame's blend list, 16 bytes. */
typedef struct BlendPreviewEntry {
    BlendPreviewNode *root;
    struct BlendPreviewEntry *next;
} BlendPreviewEntry;

/* ------------------------------------------------------------------ leaves */

/*
 * A leaf over a media file (UTF-8 path of at most 2047 bytes), shown from `start` to `end`
 * on a one-element group of its own through a key-point layer at show_rect, cropped to
 * clip_rect. The path "Main_Picture" makes a leaf for the composed main picture (no media,
 * no group). With the dump status on (apiSetNodeMediaDumpStatus), a path the project
 * already has is shown through a dump alias of that media. Both rectangles are required.
 */
KW_API BlendNode *apiAddLeftNode(SlideContext *ctx, const char *path, int blend_type, int64_t start, int64_t end,
                                 const float *show_rect, const float *clip_rect);
/* The same as apiAddLeftNode. */
KW_API BlendNode *apiAddRightNode(SlideContext *ctx, const char *path, int blend_type, int64_t start, int64_t end,
                                  const float *show_rect, const float *clip_rect);
/*
 * A leaf over an existing group of the project: the group's media go to the tree. With a
 * node-before group set (apiSetNodeBeforeGroup), a top-level group that comes after it is
 * moved directly before it.
 */
KW_API BlendNode *apiAddLeftNode2(SlideContext *ctx, SlideGroup *group, int blend_type, int64_t start, int64_t end,
                                  const float *show_rect, const float *clip_rect);
/* The same as apiAddLeftNode2. */
KW_API BlendNode *apiAddRightNode2(SlideContext *ctx, SlideGroup *group, int blend_type, int64_t start,
                                   int64_t end, const float *show_rect, const float *clip_rect);
/* A leaf over a media of the project, shown on a one-element group of its own. A media
 * without a path is named "Dump<n>". */
KW_API BlendNode *apiAddNode3(SlideContext *ctx, SlideMedia *media, int blend_type, int64_t start, int64_t end,
                              const float *show_rect, const float *clip_rect);

/* ------------------------------------------------------------------ trees */

/* An inner node over two different nodes that have no father and are not attached; it
 * becomes the root that the next run attaches when none is attached. */
KW_API BlendNode *apiCreateFatherNode(SlideContext *ctx, BlendNode *left, BlendNode *right, int blend_type);
/* Attaches a tree by its root (a node without father, not attached yet). */
KW_API int apiAddRootNode(SlideContext *ctx, BlendNode *node);
/*
 * Destroys the tree of an attached root, or every attached tree when `root` is null; with
 * no tree attached, the tree of the newest father node. The own groups of the destroyed
 * leaves are left out of frames from then on; media stay on the media list (delete_media
 * is not used). Every handle into a destroyed tree is invalid afterwards.
 */
KW_API int apiDeleteNode(SlideContext *ctx, BlendNode *root, int delete_media);
/* The top-level group before which leaf groups are created (null: at the end). */
KW_API int apiSetNodeBeforeGroup(SlideContext *ctx, SlideGroup *group);
/* The first top-level group that holds, itself or in a child group, a media that feeds
 * the blend trees; null with kind 17 stored when there is none. */
KW_API SlideGroup *apiGetNodeHeaderGroup(SlideContext *ctx);
/* New window of a node and of every node below it, with their groups. */
KW_API int apiUpdateNodeTimeline(SlideContext *ctx, BlendNode *node, int64_t start, int64_t end);

/* ------------------------------------------------------------------ the media of a leaf */

/* The leaf's own group repeats its content; 1. */
KW_API int apiSetNodeRepeat(SlideContext *ctx, BlendNode *node);
/* Window of the media that the leaf's own group shows; start below end, end above 0. */
KW_API int apiSetNodeMediaCutTime(SlideContext *ctx, BlendNode *node, int64_t start, int64_t end);
/* Decoded frames of the project media whose path is the node's name come as SLIDE_PIX_BGRA
 * or SLIDE_PIX_NV12; kind 17 for another code or when there is no such media. */
KW_API int apiSetNodeMediaOutputPixFmt(SlideContext *ctx, BlendNode *node, int code);
/* The node keeps its own copy of the effect list, handed to the host with the node's
 * frames; null removes it. Kind 16 when no copy can be made. */
KW_API int apiSetBlendNodeMediaFilter(SlideContext *ctx, BlendNode *node, struct FilterEffect *list);
/* The leaf's media, or null. */
KW_API SlideMedia *apiGetBlendNodeMedia(SlideContext *ctx, BlendNode *node);

/* ------------------------------------------------------------------ plain settings (1) */

/* host value handed on with the node */
KW_API int apiSetNodeFlags(SlideContext *ctx, BlendNode *node, int flags);
/* non-zero on a root: the tree is left out of frames */
KW_API int apiSetNodeShowStatus(SlideContext *ctx, BlendNode *node, int status);
/* four floats, required */
KW_API int apiSetNodeShowRect(SlideContext *ctx, BlendNode *node, const float *rect);
/* resource id of the leaf's media (nothing for a node without media) */
KW_API int apiSetBlendNodeResourceId(SlideContext *ctx, BlendNode *node, int id);
/* 1 (at creation): a leaf over a path the project already has shows a dump alias of that
 * media; 0: every leaf adds its own media. */
KW_API int apiSetNodeMediaDumpStatus(SlideContext *ctx, int status);

#ifdef __cplusplus
}
#endif

#endif
