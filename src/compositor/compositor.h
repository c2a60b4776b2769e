// The compositor's header for the other subsystems: layer contexts, the layer API and
// the evaluation of layers into the render items of a frame.
//
// The compositor sees no record of the slide subsystem. A layer holds its media
// (SlideMedia) and its context's owner (SlideGroup) as opaque pointers and reads what it
// needs of them through FilterSlideAccess, a table of functions the slide subsystem
// registers once with FilterSetSlideAccess before its first layer is added (project
// creation is the place). Until then every media and group reads as all zero.
#pragma once

#include <kerrow/apng.h>
#include <kerrow/layer.h>
#include <kerrow/settings.h>

#include <cstdint>

struct SlideMedia;
struct SlideGroup;

// ------------------------------------------------------------------ slide records, seen from here

// A crop key frame of a media's clip list, 32 bytes (the host's layout).
struct FilterClipKeyFrame {
    float rect[4];
    int64_t time;          // on the media's file timeline, microseconds
    int32_t interpolate;   // 0: hold the rectangle until the next key frame
    int32_t reserved;
};

// The fields of one SlideMedia that layers read. describe_media fills it for the record
// itself; where a layer needs "the media or its alias source", the compositor describes
// alias_source in turn.
struct FilterMediaView {
    int type = 0;                              // SlideMediaType
    int ready = 0;                             // picture or decoder available
    int width = 0, height = 0;                 // output size of the picture
    int source_width = 0, source_height = 0;   // size in the file, or as the picture was loaded
    int display_width = 0, display_height = 0; // size for clip-rectangle mapping
    int rotated_width = 0, rotated_height = 0; // width, height exchanged for a stream rotation of 90 or 270
    int angle_self = 0;                        // stream rotation, degrees
    int angle_user = 0;                        // user rotation, degrees
    int flip = 0;                              // bit 0 horizontal, bit 1 vertical
    float sws = 0;                             // fSws, the export's shrink factor (0: not set)
    int64_t cut_start = 0;                     // first media time shown
    int clip_count = 0;                        // crop key frames at clip_list
    const FilterClipKeyFrame *clip_list = nullptr;
    FilterEffect *video_filter = nullptr;      // the media's video-filter list
    void *user_draw = nullptr;                 // user-draw callback and its user value
    void *user_draw_data = nullptr;
    uint8_t *pixels = nullptr;                 // picture buffer (32-bit pictures)
    int picture_size = 0;                      // bytes at pixels
    SlideMedia *alias_source = nullptr;        // the media a dump or visual alias stands for; null otherwise
};

// The fields of one SlideGroup that layers read.
struct FilterGroupView {
    int index = 0;
    int flags = 0;                             // apiSetSlideGroupFlags
    SlideGroup *parent = nullptr;              // null for a top-level group
    SlideGroup *image_source = nullptr;        // apiSetGroupSource, or null
};

struct FilterSlideAccess {
    // Fills `view` with the fields of `media` (never null).
    void (*describe_media)(const SlideMedia *media, FilterMediaView *view);
    // Fills `view` with the fields of `group` (never null).
    void (*describe_group)(const SlideGroup *group, FilterGroupView *view);
    // Hands a mask picture that a layer loaded to its media, which owns `pixels` (FFmpeg's
    // allocator) from then on: source width and height become (width, height), and so do
    // width and height when `output_size_too` is set (the layers always set it, so that
    // the output size tells the buffer's size); picture buffer and size become `pixels`
    // and `size` (at least width x height x 4); then the media is marked ready. A media
    // that another open made ready meanwhile keeps its picture: false then, and the
    // caller keeps `pixels`.
    bool (*store_mask_picture)(SlideMedia *media, int width, int height, int output_size_too,
                               uint8_t *pixels, int size);
};

// Registers the table (copied; registering the same functions again writes nothing, so
// it is harmless while another project plays). Null goes back to all-zero records.
void FilterSetSlideAccess(const FilterSlideAccess *access);
// The view of a media through the registered table; all zero for null or without a table.
FilterMediaView FilterDescribeMedia(const SlideMedia *media);
// The media itself, or its alias source when it has one.
SlideMedia *FilterMediaOrSource(SlideMedia *media);
FilterGroupView FilterDescribeGroup(const SlideGroup *group);
// Through the registered table; false without one or when the media kept the picture
// it has (the caller keeps `pixels` then).
bool FilterStoreMaskPicture(SlideMedia *media, int width, int height, uint8_t *pixels, int size);

// ------------------------------------------------------------------ layer records

// Per-layer state of an animated overlay.
struct FilterApngState {
    int32_t width = 0, height = 0;             // canvas size, from the open reader
    char path[2048] = {};
    ApngContext *reader = nullptr;             // null while closed
    int64_t frame_time = 0;                    // start time of the frame in apng_frame (the length after the end marker)
    int64_t loops_played = 0;                  // length of the loops already played
    int64_t last_time = INT64_MIN;             // layer time of the last evaluation
    FilterApngState *next = nullptr;
};

// One layer.
struct FilterNode {
    FilterMoveParam param = {};                // the layer's own copy; apng, gray_png and points point at its own copies
    SlideMedia *media = nullptr;               // null for a group layer
    int64_t start = 0, end = 0;                // on the owner's timeline; end 0 is open-ended
    int32_t effects_every_frame = 0;
    int32_t effects_applied = 0;
    uint8_t *apng_frame = nullptr;             // overlay canvas, width x height x 4
    uint8_t *effect_cache = nullptr;           // source after the effects, width x height x 4
    int32_t effect_cache_width = 0, effect_cache_height = 0;  // the size effect_cache was made for
    int32_t media_width = 0, media_height = 0; // rotated size of the media when the layer was added
    FilterApngState *apng_states = nullptr;
    FilterNode *next = nullptr;
};

// The layers of one group or element.
struct FilterContext {
    FilterNode *head = nullptr;
    SlideGroup *owner = nullptr;               // set by the creator
    double preview_speed = 1.0;
    SlideLoadImageCallback load_image = nullptr;
    void *load_image_user = nullptr;
};

// ------------------------------------------------------------------ layer API
// No call takes a lock: the caller serialises calls on one context with its evaluation.

// A new context without layers, or null when memory is short. Freed with
// apiFilterClose and then FilterContextDelete.
FilterContext *apiFilterCreate();
// Frees a context record (null is ignored); apiFilterClose it first.
void FilterContextDelete(FilterContext *ctx);
// Copies the project's load-image callback into the context when `cb` is not null.
void apiFilterSetLoadImageCallback(FilterContext *ctx, SlideLoadImageCallback cb, void *user);
// Appends a layer made from `param` for `media` (null for a group layer). Writes the
// normalised crops into `param` itself. Null on failure: kind 16 (memory) or 17 (bad
// argument, or a path that does not fit) in the last-error word; a null context stores
// nothing. Nothing of a failed layer stays in the context.
FilterNode *apiFilterAddFilter(FilterContext *ctx, SlideMedia *media, FilterMoveParam *param);
// Times a layer of the context; 1, or kind 17 for a null context or a foreign node.
int apiFilterSetFilterTime(FilterContext *ctx, FilterNode *node, int64_t start, int64_t end);
// Replaces the media of the first layer, when there is one, and decides again whether
// its effects follow every frame (the effect cache of the old media is dropped).
void apiFilterUpdateMedia(FilterContext *ctx, SlideMedia *media);
// Scales the crops of every layer by its media's fSws; 1, kind 17 for a null context.
int apiFilterSyncClipRect(FilterContext *ctx);
// Rescales the layers' times and fades for a new preview speed; 1, kind 17 for a null
// context or a speed that is not a finite number above 0 (nothing changes then).
int apiFilterSetSpeed(FilterContext *ctx, double speed);
// Releases the per-frame caches and closes the overlay readers; the layers stay. 1,
// kind 17 for null.
int apiFilterFreeMemory(FilterContext *ctx);
// Frees every layer with all it owns; 1, kind 17 for null.
int apiFilterClose(FilterContext *ctx);

// ------------------------------------------------------------------ evaluation

// Appends one RenderItem per active layer of `ctx` to frame->render_list, for the time
// `time` relative to the owner group's start. The source is the picture the layers
// show (for an element the media's frame, for a group layer the group's composed
// picture): its SlidePixelFormat, pixels, size and row size, and the resource id of its
// media. caller_int and caller_data are copied into every item. `unused`, the frame
// pixels, size and row size are not read.
// Result: 1 (also for a context without layers), 0 for a null context, kind 17 for a null
// frame, or a failing layer's code (kind 16 memory, kind 2 overlay or mask picture);
// the items appended before a failure stay in the frame. The last-error word is not written.
// Items and their masks are made with av_mallocz; FilterFreeRenderItems frees a list.
// Call it under the element's mutex for element contexts.
int apiFilterProcessPreviewFrame(FilterContext *ctx, int64_t time, int unused, uint8_t *frame_pixels,
                                 int frame_width, int frame_height, int frame_pitch, SlideFrame *frame,
                                 int src_fmt, uint8_t *src, int src_width, int src_height, int src_pitch,
                                 int resource_id, int caller_int, void *caller_data);
// Frees a frame's items and the mask chain of each (not blend_list, which its maker frees).
void FilterFreeRenderItems(RenderItem *head);

// Applies an effect list in order to a picture of width x height BGRA pixels, rows of
// width x 4 bytes; 1, or kind 16 when the blur's work buffer cannot be had.
int FilterDoEffectFrame(const FilterEffect *list, int width, int height, uint8_t *pixels);

// Rectangle helpers of the evaluation (rectangles are float[4]: left, top, right, bottom).
// From s to e by the progress p (0..100); (s.left, s.top, w, h) when neither has a
// component above 0. 1.
int FilterInterpolateRect(const float s[4], const float e[4], double p, int w, int h, float out[4]);
// Scales a rectangle in a still picture's file pixels to its display size, when the
// picture was loaded at another size.
void FilterScaleClipRect(SlideMedia *media, float rect[4]);
// The crop of the layer's media key frames at `time` (group-relative); 1 when a key frame
// applied, 0 otherwise (out untouched).
int FilterGetMediaClipRect(int64_t time, const FilterNode *node, float out[4]);
// The key point in force `rel` microseconds after the layer's start; out untouched when
// none is. 1.
int GetSlideShowPoint(int64_t rel, int count, const SlideShowPoint *points, SlideShowPoint *out);
