// What the layers of the compositor read of a media and of a group, and the hand-over
// of a mask picture that a layer loaded into its media.
#include "common/common.h"
#include "common/sync.h"
#include "compositor/compositor.h"
#include "slide/slide_context.h"
#include "slide/slide_layer_access.h"
#include "slide/slide_media_open.h"

#include <cstddef>

// Gives the compositor read access to media and groups, and a way to hand a loaded mask picture
// back, through a table of three functions. SlideRegisterLayerAccess passes the table over; the
// compositor then calls in with view structures to fill. Views carry plain values and borrowed
// pointers to the media's own lists and pixels, so they go stale once those are freed or replaced.
// These asserts back the cast of the clip key-frame list, which is not converted.
static_assert(sizeof(FilterClipKeyFrame) == sizeof(SlideClipKeyFrame));
static_assert(offsetof(FilterClipKeyFrame, time) == offsetof(SlideClipKeyFrame, time));
static_assert(offsetof(FilterClipKeyFrame, interpolate) == offsetof(SlideClipKeyFrame, interpolate));

namespace {

void DescribeMedia(const SlideMedia *m, FilterMediaView *v) {
    v->type = m->type;
    v->ready = m->ready.load();
    v->width = m->width;
    v->height = m->height;
    v->source_width = m->src_width;
    v->source_height = m->src_height;
    v->display_width = m->display_width;
    v->display_height = m->display_height;
    v->rotated_width = m->rotated_width;
    v->rotated_height = m->rotated_height;
    v->angle_self = m->angleSelf;
    v->angle_user = m->angleUser;
    v->flip = m->flip;
    v->sws = m->fSws;
    v->cut_start = m->cut_start;
    v->clip_count = m->clip_count;
    // Only the pointer is cast, so a field added to one key-frame type must be added to the other
    // at the same offset.
    v->clip_list = reinterpret_cast<const FilterClipKeyFrame *>(m->clip_list);
    v->video_filter = m->video_filter_list;
    v->user_draw = m->user_draw;
    v->user_draw_data = m->user_draw_data;
    v->pixels = m->picture_buffer;
    v->picture_size = m->picture_size;
    v->alias_source = m->alias_source;
}

void DescribeGroup(const SlideGroup *g, FilterGroupView *v) {
    v->index = g->index;
    v->flags = g->flags;
    v->parent = g->parent;
    v->image_source = g->image_source;
}

// Under the locks of every other picture open and release (the media's own lock, then
// the memory lock), and counted in the project's memory like them: the same picture can
// be an element's media that the decode-ahead thread opens meanwhile.
bool StoreMaskPicture(SlideMedia *m, int width, int height, int output_size_too, uint8_t *pixels, int size) {
    kw::ScopedLock open(*SlideMediaLock(m));
    SlideContext *ctx = m->project;
    if (!ctx) return false;
    kw::ScopedLock memory(ctx->mutex_media_memory);
    if (m->ready.load() && m->picture_buffer) return false;
    if (m->picture_buffer && m->picture_buffer != pixels) {
        av_free(m->picture_buffer);
        ctx->nMemMalloced.fetch_sub(m->picture_size);
    }
    m->src_width = width;
    m->src_height = height;
    if (output_size_too) {
        m->width = width;
        m->height = height;
    }
    m->picture_buffer = pixels;
    m->picture_size = size;
    ctx->nMemMalloced.fetch_add(size);
    m->ready.store(1);
    return true;
}

// Lives as long as the process: the compositor may keep the pointer.
const FilterSlideAccess kSlideAccess = {DescribeMedia, DescribeGroup, StoreMaskPicture};

}  // namespace

void SlideRegisterLayerAccess() {
    // A function-local static is initialised once, even with several threads calling, so repeated
    // calls register nothing twice.
    static const bool registered = (FilterSetSlideAccess(&kSlideAccess), true);
    (void)registered;
}
