// Blend leaves over sources: a path (with its media, a dump alias or a name-only
// media), an existing group or a media of the project, each but the group leaf shown on
// a one-element group of its own; and the calls on a leaf's group.
#include <kerrow/blend.h>
#include <kerrow/group.h>
#include <kerrow/media_list.h>

#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "common/sync.h"
#include "slide/blend_node_internal.h"
#include "slide/slide_context.h"
#include "slide/slide_group_tree.h"
#include "slide/slide_media_list.h"

namespace {

// Turns a picture source into a tree leaf whose name is the blend path by which frames find it.
// Creators check their arguments, take a node from BlendNewLeaf and fill it; a path or media leaf
// then gets a media and a group through ShowOnOwnGroup, while a group leaf only points at the
// host's group. A failure after the node exists goes through BlendDropNode, because the node is
// already on the project's list. The node-before group and the dump status are project state read
// while a leaf is made, so they have to be set before the leaf is added.
constexpr int kBad = SLIDE_ERR_BAD_ARGUMENT;

void LogLeaf(const char *what, SlideContext *ctx, const BlendNode *n, const char *detail) {
    KW_LOG(AV_LOG_VERBOSE,
           "%s %p %lld-%lld %s blend_type:%d rtShow:%.1f %.1f %.1f %.1f rtClip:%.1f %.1f %.1f %.1f \n", what,
           static_cast<void *>(ctx), static_cast<long long>(n->timeline_start),
           static_cast<long long>(n->timeline_end), detail, n->blend_type, n->show_rect[0], n->show_rect[1],
           n->show_rect[2], n->show_rect[3], n->clip_rect[0], n->clip_rect[1], n->clip_rect[2], n->clip_rect[3]);
}

// Shows `media` from the node's window on a new group of its own, through one key-point
// layer at the node's show rectangle. 1 with the node's media and group set, else the
// failing code (stored unless a code is stored already).
int ShowOnOwnGroup(SlideContext *ctx, BlendNode *node, SlideMedia *media) {
    const int64_t start = node->timeline_start, end = node->timeline_end;
    FilterMoveParam group_layer;
    std::memset(&group_layer, 0, sizeof(group_layer));
    // With a node-before group set, the new group goes in front of it in the group order;
    // otherwise the ordinary creator decides the place.
    SlideGroup *before = ctx->blend_before_group;
    SlideGroup *g = before ? apiCreateSlideBeforeGroup(ctx, before, start, end, &group_layer)
                           : apiCreateSlideGroup(ctx, start, end, &group_layer);
    if (!g) {
        const int code = KW_ERR(kBad);
        BlendStoreError(code);
        return code;
    }
    g->tail.store(0);

    // Length of the window in frames: 100 to 250 gives 150. An open window (end 0 or less) passes
    // 0 instead of a negative length.
    const int64_t length = end > 0 ? end - start : 0;
    FilterMoveParam layer;
    std::memset(&layer, 0, sizeof(layer));
    layer.move_type = FILTER_MOVE_KEY_POINTS;
    std::memcpy(layer.rt_clip_start, node->clip_rect, sizeof(layer.rt_clip_start));
    // Start and end rectangle are the same, so the key-point layer holds its place instead of
    // moving over the window.
    std::memcpy(layer.rt_show_start, node->show_rect, sizeof(layer.rt_show_start));
    std::memcpy(layer.rt_show_end, node->show_rect, sizeof(layer.rt_show_end));
    // Copied as raw bytes, so the fields hold the bit pattern of 0.5f whatever their declared
    // type; a plain assignment to an integer field would store 0.
    const float half = 0.5f;
    std::memcpy(&layer.value_a, &half, sizeof(layer.value_a));
    std::memcpy(&layer.value_b, &half, sizeof(layer.value_b));
    layer.alpha = 1;
    int r = apiAddSlideGroupElement2(ctx, g, media, 0, length, 0, length, &layer);
    if (r < 1) {
        // 0 is a failure without a code of its own. It is replaced here because BlendStoreError(0)
        // would leave the host with no error to read.
        if (r == 0) r = KW_ERR(kBad);
        BlendStoreError(r);
        return r;
    }
    // Set only after the element was added, together with the reference: a media in the node means
    // one reference that BlendDropNode or the tree's destruction has to let go.
    node->media = media;
    SlideMediaAddRef(media);
    node->own_group = g;
    return 1;
}

// A media that only carries the name, for a source the host supplies.
SlideMedia *AddNameOnlyMedia(SlideContext *ctx, const char *path) {
    SlideMedia *m = SlideMediaNew();
    if (!m) {
        BlendStoreError(KW_ERR(SLIDE_ERR_NO_MEMORY));
        return nullptr;
    }
    m->type = SLIDE_MEDIA_NAME_ONLY;
    // The unbounded copies rely on AddPathLeaf, which refuses a path of kBlendNodeNameSize bytes
    // or more. The blend path equals the node name that AddPathLeaf stored, and this match brings
    // the host's pictures to the leaf.
    std::strcpy(m->path, path);
    std::strcpy(m->szBlendPath, path);
    m->last_delivered_time = kSlideNoFrameTime;
    m->ready.store(1);
    // Appended last, so that a walk over the media list meets the record with its type, names and
    // ready flag already set.
    SlideAppendMedia(ctx, m);
    return m;
}

// The media a leaf over `path` shows, named for the leaf where it needs a name of its
// own; null with a code stored.
SlideMedia *LeafMedia(SlideContext *ctx, BlendNode *node, const char *path) {
    // Name-only leaves are decided first: for them the path is just a name, so no source is opened
    // and no dump alias is looked for.
    if (node->blend_type >= BLEND_TYPE_NAME_ONLY) return AddNameOnlyMedia(ctx, path);

    // A second leaf over a path already in the project shares that source through an alias, but
    // only while the dump status is on. With it off, the path is added as a source again.
    SlideMedia *same = ctx->dump_status ? SlideFindMediaByPathNoCase(ctx, path) : nullptr;
    if (same) {
        SlideMedia *alias = apiDumpMediaSource(ctx, same);
        if (!alias) {
            BlendStoreError(KW_ERR(SLIDE_ERR_NO_MEMORY));
            return nullptr;
        }
        // The alias needs a name that differs from its source's, or frames for one leaf could land
        // in the other. Path, blend path and node name all become the same text, such as
        // "BlendChild3".
        std::snprintf(alias->path, sizeof(alias->path), "BlendChild%d", BlendNextChildNumber());
        std::strcpy(alias->szBlendPath, alias->path);
        std::strcpy(node->name, alias->path);
        KW_LOG(AV_LOG_VERBOSE, "apiAddLeftNode find same media. blend_node path:%s \n", node->name);
        alias->mix.store(1);
        alias->repeat = 1;
        KW_LOG(AV_LOG_VERBOSE, "apiAddLeftNode find same media. media path:%s \n", same->path);
        return alias;
    }

    SlideMedia *m = apiAddMediaSource(ctx, path, 0, 0);
    if (!m) {
        BlendStoreError(KW_ERR(kBad));
        return nullptr;
    }
    m->mix.store(1);
    m->repeat = 1;
    // Only the blend path is renamed here; the media's path still names the source. The node takes
    // the same "BlendChild" name, replacing the path stored by AddPathLeaf, so that the delivered
    // frames match it.
    std::snprintf(m->szBlendPath, sizeof(m->szBlendPath), "BlendChild%d", BlendNextChildNumber());
    std::strcpy(node->name, m->szBlendPath);
    KW_LOG(AV_LOG_VERBOSE, "apiAddLeftNode blend_node path:%s \n", node->name);
    return m;
}

// Runs in a fixed order: check, create the node, name it after the path, then let LeafMedia
// replace that name where the leaf needs its own. Null means a code is stored and no node is left
// behind.
BlendNode *AddPathLeaf(SlideContext *ctx, const char *path, int blend_type, int64_t start, int64_t end,
                       const float *show_rect, const float *clip_rect) {
    // A path that does not fit the name would name another source.
    if (BlendLeafArgsBad(ctx, start, end, show_rect, clip_rect) || !path || !*path ||
        strnlen(path, kBlendNodeNameSize) >= kBlendNodeNameSize) {
        BlendStoreError(KW_ERR(kBad));
        return nullptr;
    }
    BlendNode *node = BlendNewLeaf(ctx, "apiAddLeftNode", blend_type, start, end, show_rect, clip_rect);
    if (!node) return nullptr;
    // Room for "path:" (5 bytes), the longest accepted path (2047) and the terminator: 2053 of
    // 2056 bytes.
    char detail[kBlendNodeNameSize + 8];
    std::snprintf(detail, sizeof(detail), "path:%s", path);
    LogLeaf("apiAddLeftNode", ctx, node, detail);
    std::strcpy(node->name, path);
    // The comparison is exact, case included. Such a leaf returns before any media or group is
    // made, since its picture is the composed frame that the frame walk hands to it.
    if (std::strcmp(path, "Main_Picture") == 0) return BlendNewMainPictureLeaf(node);

    SlideMedia *media = LeafMedia(ctx, node, path);
    // Dropping the node takes it off the project's list as well. A media that LeafMedia had
    // already added stays in the project.
    if (!media || ShowOnOwnGroup(ctx, node, media) < 1) {
        BlendDropNode(node);
        return nullptr;
    }
    return node;
}

// Logs every top-level group as the group leaf sees the order.
void LogGroups(SlideContext *ctx, const char *format) {
    for (SlideGroup *g = ctx->group_list.load(); g; g = g->next.load())
        KW_LOG(AV_LOG_VERBOSE, format, g->index, g->show_status.load(), static_cast<long long>(g->start.load()),
               static_cast<long long>(g->end.load()));
}

// The top-level group before `g`, or null when it is the first.
SlideGroup *TopGroupBefore(SlideContext *ctx, const SlideGroup *g) {
    SlideGroup *prev = nullptr;
    for (SlideGroup *x = ctx->group_list.load(); x && x != g; x = x->next.load()) prev = x;
    return prev;
}

// Moves the top-level group `g` directly before the node-before group `b` unless it
// already comes before it. Both are on the top-level list.
void PlaceBeforeNodeGroup(SlideContext *ctx, SlideGroup *g, SlideGroup *b) {
    // Held over both the search and the relinking, so that the positions found still hold when the
    // links change.
    kw::ScopedLock lock(ctx->mutex_group_list);
    int pos_g = -1, pos_b = -1, pos = 0;
    for (SlideGroup *x = ctx->group_list.load(); x; x = x->next.load(), ++pos) {
        if (x == g) pos_g = pos;
        if (x == b) pos_b = pos;
    }
    // Equal positions mean that g is the node-before group itself, which must not be linked to
    // itself. Otherwise, in the order A, b, g the positions are 1 and 2, and the list becomes A,
    // g, b.
    if (pos_g <= pos_b) {
        LogGroups(ctx, "apiAddLeftNode2 group index:%d hide:%d timeline:%lld-%lld\n");
        return;
    }
    SlideGroup *prev = TopGroupBefore(ctx, g);
    if (prev) prev->next.store(g->next.load());
    else ctx->group_list.store(g->next.load());
    prev = TopGroupBefore(ctx, b);
    // g points at b before anything points at g, so a reader that reaches g through the list still
    // finds the rest of it.
    g->next.store(b);
    if (prev) prev->next.store(g);
    else ctx->group_list.store(g);
    // The last group may have changed: when g stood at the end, the trail has to move to the group
    // now last, or later appends would hang on the wrong one.
    ctx->group_list_trail.store(SlideLastTopGroup(ctx));
    LogGroups(ctx, "apiAddLeftNode2 resort group index:%d hide:%d timeline:%lld-%lld\n");
}

// The leaf makes no group and holds no media reference; it stands for a group that must already be
// in the project's tree. That check comes before the first use of the group, so a stale pointer is
// refused instead of read.
BlendNode *AddGroupLeaf(SlideContext *ctx, SlideGroup *group, int blend_type, int64_t start, int64_t end,
                        const float *show_rect, const float *clip_rect) {
    if (BlendLeafArgsBad(ctx, start, end, show_rect, clip_rect) || !SlideFindGroupInTree(ctx, group)) {
        BlendStoreError(KW_ERR(kBad));
        return nullptr;
    }
    BlendNode *node = BlendNewLeaf(ctx, "apiAddLeftNode2", blend_type, start, end, show_rect, clip_rect);
    if (!node) return nullptr;
    char detail[32];
    std::snprintf(detail, sizeof(detail), "hGroupIndex:%d", group->index);
    LogLeaf("apiAddLeftNode2", ctx, node, detail);
    node->existing_group = group;

    // The mix flag is what SlideGroupHasBlendMedia looks for. Only the group's direct elements are
    // marked here, and those without a media are passed over.
    for (SlideGroupElement *e = group->elements.load(); e; e = e->next.load()) {
        if (!e->media) continue;
        e->media->mix.store(1);
        e->media->repeat = 1;
    }
    group->bound_to_blend = 1;

    // Only a top-level group has a place in the top-level order.
    SlideGroup *b = SlideFindTopGroup(ctx, ctx->blend_before_group);
    // The node-before group was stored by an earlier call, so it is looked up again: it may have
    // left the top-level list since.
    if (b && SlideFindTopGroup(ctx, group)) PlaceBeforeNodeGroup(ctx, group, b);

    // A group with index 7 gives the leaf the name "Group7".
    std::snprintf(node->name, sizeof(node->name), "Group%d", group->index);
    return node;
}

// Walks the siblings while SlideGroupHasBlendMedia goes down into each one's children; together
// they search the whole tree and stop at the first hit.
bool HasBlendMediaIn(const SlideGroup *first) {
    for (const SlideGroup *g = first; g; g = g->next.load())
        if (SlideGroupHasBlendMedia(g)) return true;
    return false;
}

}  // namespace

// Looks at the group's own elements before its children. A null group counts as having none.
int SlideGroupHasBlendMedia(const SlideGroup *group) {
    if (!group) return 0;
    for (const SlideGroupElement *e = group->elements.load(); e; e = e->next.load())
        if (e->media && e->media->mix.load()) return 1;
    return HasBlendMediaIn(group->children.load()) ? 1 : 0;
}

// ------------------------------------------------------------------ creators

KW_API BlendNode *apiAddLeftNode(SlideContext *ctx, const char *path, int blend_type, int64_t start, int64_t end,
                                 const float *show_rect, const float *clip_rect) {
    // The side is not recorded: left and right creators do the same work, and apiCreateFatherNode
    // decides which child a leaf becomes.
    return AddPathLeaf(ctx, path, blend_type, start, end, show_rect, clip_rect);
}

KW_API BlendNode *apiAddRightNode(SlideContext *ctx, const char *path, int blend_type, int64_t start, int64_t end,
                                  const float *show_rect, const float *clip_rect) {
    return AddPathLeaf(ctx, path, blend_type, start, end, show_rect, clip_rect);
}

KW_API BlendNode *apiAddLeftNode2(SlideContext *ctx, SlideGroup *group, int blend_type, int64_t start, int64_t end,
                                  const float *show_rect, const float *clip_rect) {
    return AddGroupLeaf(ctx, group, blend_type, start, end, show_rect, clip_rect);
}

KW_API BlendNode *apiAddRightNode2(SlideContext *ctx, SlideGroup *group, int blend_type, int64_t start,
                                   int64_t end, const float *show_rect, const float *clip_rect) {
    return AddGroupLeaf(ctx, group, blend_type, start, end, show_rect, clip_rect);
}

// Takes a media already in the project. It is renamed and marked only after its group was made, so
// a failed call leaves its path, blend path and mix flag as they were.
KW_API BlendNode *apiAddNode3(SlideContext *ctx, SlideMedia *media, int blend_type, int64_t start, int64_t end,
                              const float *show_rect, const float *clip_rect) {
    if (BlendLeafArgsBad(ctx, start, end, show_rect, clip_rect) || !SlideFindMedia(ctx, media)) {
        BlendStoreError(KW_ERR(kBad));
        return nullptr;
    }
    BlendNode *node = BlendNewLeaf(ctx, "apiAddLeftNode3", blend_type, start, end, show_rect, clip_rect);
    if (!node) return nullptr;
    LogLeaf("apiAddLeftNode3", ctx, node, "");
    if (ShowOnOwnGroup(ctx, node, media) < 1) {
        BlendDropNode(node);
        return nullptr;
    }
    // A media without a path gets a numbered one, as an empty name could not tell its leaf from
    // others. The number comes from the counter shared with "BlendChild" names, so BlendChild4 may
    // be followed by Dump5.
    if (!media->path[0]) std::snprintf(media->path, sizeof(media->path), "Dump%d", BlendNextChildNumber());
    media->mix.store(1);
    std::strcpy(media->szBlendPath, media->path);
    std::strcpy(node->name, media->path);
    return node;
}

// ------------------------------------------------------------------ leaf groups

KW_API int apiSetNodeBeforeGroup(SlideContext *ctx, SlideGroup *group) {
    if (!ctx) return KW_ERR(kBad);
    if (!group) {
        ctx->blend_before_group = nullptr;
        KW_LOG(AV_LOG_VERBOSE, "apiSetNodeBeforeGroup NULL\n");
        return 1;
    }
    // Only top-level groups are accepted, because new groups and group leaves are placed in the
    // top-level order. Null, handled above, clears the setting.
    if (!SlideFindTopGroup(ctx, group)) return KW_ERR(kBad);
    ctx->blend_before_group = group;
    KW_LOG(AV_LOG_VERBOSE, "apiSetNodeBeforeGroup %p index:%d\n", static_cast<void *>(group), group->index);
    return 1;
}

// Returns the first top-level group, in list order, with blend media at any depth. A null project
// and a project without such a group both give null with the same code.
KW_API SlideGroup *apiGetNodeHeaderGroup(SlideContext *ctx) {
    if (ctx) {
        for (SlideGroup *g = ctx->group_list.load(); g; g = g->next.load())
            if (SlideGroupHasBlendMedia(g)) return g;
    }
    kw::SetLastError(KW_ERR(kBad));
    return nullptr;
}

KW_API int apiSetNodeRepeat(SlideContext *ctx, BlendNode *node) {
    if (!ctx || !node) return KW_ERR(kBad);
    // A leaf without a group of its own, such as a main-picture or group leaf, has nothing to
    // repeat, yet the call succeeds.
    if (node->own_group) apiSlideGroupRepeatPlay(ctx, node->own_group);
    return 1;
}

// Unlike a node window, the cut has to be closed and not empty: 0 to 100 is accepted, 100 to 100
// and 50 to 0 are refused.
KW_API int apiSetNodeMediaCutTime(SlideContext *ctx, BlendNode *node, int64_t start, int64_t end) {
    if (!ctx || !node || end <= 0 || start >= end) return KW_ERR(kBad);
    // The host may have removed the group since the leaf was made, so the pointer is looked up in
    // the tree before anything is written through it.
    SlideGroup *g = SlideFindGroupInTree(ctx, node->own_group);
    if (!g) return KW_ERR(kBad);
    g->blend_cut_start = start;
    g->blend_cut_end = end;
    return 1;
}
