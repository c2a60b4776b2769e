// Slide groups (scenes on the timeline, in a tree of top-level and child groups) and
// the elements that put a media into a group through one animated layer.
//
// Fields the host may change while a frame walk reads them are atomics; the element
// and child lists change under the project's group-list lock.
#pragma once

#include <kerrow/group.h>
#include <kerrow/layer.h>

#include <atomic>
#include <cstdint>
#include <pthread.h>

struct FilterContext;
struct SlideMedia;
struct SlideGroupElement;

struct SlideGroup {
    int index = 0;                        // from the project's group_count; apiGetGroupId
    int level = 0;                        // place of a child group among its parent's items (1-based)
    int pending_level = 0;                // scratch of apiUpdateElementLevel
    std::atomic<int> show_status{0};      // 0 shown, 1 discarded, 2 skip the next level and the own layer
    std::atomic<int64_t> start{0};        // microseconds; relative to the parent for child groups
    std::atomic<int64_t> end{0};          // 0 or less with a start above 0: no end
    std::atomic<int64_t> tail{0};         // time the group stays after its end
    FilterMoveParam layer = {};           // copy of the host's description of the group's layer
    FilterContext *layer_context = nullptr;  // the group's own layer
    uint8_t *layer_buffer = nullptr;      // composed picture of the group layer (av_malloc'ed)
    int layer_drawn = 0;                  // the group layer was drawn in this frame
    std::atomic<int> repeat{0};           // repeat the content over the repeat period
    int bound_to_blend = 0;               // the group carries a blend leaf
    int nSameMedia = 0;                   // every element shows one media back to back
    int64_t repeat_period = 0;            // largest timeline end of the elements and child groups
    int element_counts = 0;               // highest level handed out in this group
    std::atomic<int> flags{0};            // host flags, copied into the group's render items
    int64_t blend_cut_start = 0, blend_cut_end = 0;  // media window of a blend-bound group
    SlideGroup *image_source = nullptr;   // group whose picture this group shows
    SlideGroup *referencing_group = nullptr;  // the group that shows this group's picture
    int image_mode = 0;                   // 1 the source's first frame, 2 its last frame
    std::atomic<SlideGroupElement *> elements{nullptr};  // in creation order
    SlideGroup *parent = nullptr;         // null for top-level groups
    std::atomic<SlideGroup *> children{nullptr};
    std::atomic<SlideGroup *> next{nullptr};  // next sibling
    SlideMedia *mask_media = nullptr;     // mask picture of the layer, referenced while it lives
};

struct SlideGroupElement {
    int level = 0;                        // 1-based place among the group's items
    int pending_level = 0;                // scratch of apiUpdateElementLevel
    std::atomic<int> show_status{0};      // 0 shown, 1 discarded, 2 skip the item at the next level
    SlideMedia *media = nullptr;          // the media shown (an alias stays an alias)
    int self_seeked = 0;                  // seek state of the single-source cut-list mode
    int time_kind = 0;                    // kind of the SlideElementTime it was made with
    int64_t media_start = 0;              // own window inside the media (0: none)
    int64_t media_end = 0;
    int64_t timeline_start = 0;           // window in the group, microseconds
    int64_t timeline_end = 0;             // 0 open
    FilterContext *layer_context = nullptr;
    int mutex_made = 0;
    pthread_mutex_t mutex;                // guards the layer context against the frame walk
    std::atomic<SlideGroupElement *> next{nullptr};
    SlideMedia *mask_media = nullptr;     // mask picture of the layer, referenced while it lives
    int32_t blend_type = 0;               // of a blend-tree feed (apiAddMixVideo), pointed at by its layer
};

SlideGroup *SlideGroupNew();
void SlideGroupDelete(SlideGroup *group);
// A new element with its mutex made; null when memory or the mutex cannot be had.
SlideGroupElement *SlideGroupElementNew();
void SlideGroupElementDelete(SlideGroupElement *element);
