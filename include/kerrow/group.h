/*
 * kerrow media engine: slide groups and their elements.
 *
 * A group is one scene of the timeline with its own animated layer, under which its
 * elements (each one media through one animated layer) and its child groups are drawn.
 * Top-level groups form the project's group list; a child group's times count from its
 * parent's start, an element's times from its group's start. Elements and child groups
 * of one group share the levels 1..n in which they are drawn.
 *
 * The layer descriptions (FilterMoveParam) are read when a group or element is made and
 * copied; the engine writes into the host's record: the media of its mask (gray_png) and,
 * for elements, the crop rectangles converted for the media, so a description that is
 * reused must be filled again.
 *
 * Results: 1 on success, else -((site << 16) | kind). Calls that return a handle return
 * null on failure with the code in the last-error word. Times are microseconds.
 */
#ifndef KERROW_GROUP_H
#define KERROW_GROUP_H

#include <kerrow/kw_types.h>
#include <kerrow/layer.h>
#include <kerrow/project.h>
#include <kerrow/settings.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SlideGroup SlideGroup;
typedef struct SlideGroupElement SlideGroupElement;

/* The times of an element, 40 bytes. */
typedef struct SlideElementTime {
    int32_t kind;           /* kept with the element */
    int32_t reserved;
    int64_t media_start;    /* own window inside the media; 0: none */
    int64_t media_end;
    int64_t timeline_start; /* relative to the group */
    int64_t timeline_end;   /* relative to the group; 0 open */
} SlideElementTime;

/* ------------------------------------------------------------------ groups */

/* A new top-level group at the end of the list (no lock: not while a frame is drawn). */
KW_API SlideGroup *apiCreateSlideGroup(SlideContext *ctx, int64_t start, int64_t end, FilterMoveParam *param);
/* A new group after `after` (null: at the end). */
KW_API SlideGroup *apiCreateSlideGroup2(SlideContext *ctx, SlideGroup *after, int64_t start, int64_t end,
                                        FilterMoveParam *param);
/* A new group before `before` (null: at the end). */
KW_API SlideGroup *apiCreateSlideBeforeGroup(SlideContext *ctx, SlideGroup *before, int64_t start, int64_t end,
                                             FilterMoveParam *param);
KW_API SlideGroup *apiGetHeaderSlideGroup(SlideContext *ctx);
KW_API SlideGroup *apiGetTrailorSlideGroup(SlideContext *ctx);
/* the group created last */
KW_API SlideGroup *apiGetPreAddedSlideGroup(SlideContext *ctx);
/* Neighbours on the top-level list. Before the first group: null with kind
 * SLIDE_ERR_NO_PREVIOUS_GROUP stored; after the last: null, nothing stored. */
KW_API SlideGroup *apiGetPreSlideGroup(SlideContext *ctx, SlideGroup *group);
KW_API SlideGroup *apiGetNextSlideGroup(SlideContext *ctx, SlideGroup *group);
KW_API int apiGetGroupId(SlideContext *ctx, SlideGroup *group);
/* 0 shown, 1 left out, 2 the next level and the group's own layer are skipped */
KW_API int apiSetSlideGroupShowStatus(SlideContext *ctx, SlideGroup *group, int status);
/* flags of the group and all its descendants */
KW_API int apiSetSlideGroupFlags(SlideContext *ctx, SlideGroup *group, int flags);
KW_API int apiSlideGroupRepeatPlay(SlideContext *ctx, SlideGroup *group);
KW_API int apiSlideGroupRepeatPlay2(SlideContext *ctx, SlideGroup *group, int value);
/* Makes `child` a child group of `parent`; a group cannot become its own descendant. */
KW_API int apiSlideGroupAddGroup(SlideContext *ctx, SlideGroup *parent, SlideGroup *child);
/* Removes a top-level group with its elements and child groups; with clear_media above 0
 * also the media of its elements that nothing else uses. Not while playing. */
KW_API int apiClearSlideGroup(SlideContext *ctx, SlideGroup *group, int clear_media);
/* Writes the index the next group gets, after advancing it when increment is not 0. */
KW_API int apiUpdateGroupIndex(SlideContext *ctx, int *index, int increment);
/* The time the group before `group` stays after its end. */
KW_API int apiUpdateLastGroupBackgroundDuration(SlideContext *ctx, SlideGroup *group, int64_t tail);
KW_API int apiUpdateGroupTimeline(SlideContext *ctx, SlideGroup *group, int64_t start, int64_t end);
/* The group shows the picture of `source`: mode 1 its first frame, 2 its last. */
KW_API int apiSetGroupSource(SlideContext *ctx, SlideGroup *group, SlideGroup *source, int mode);
/* the element added last to the group, or null */
KW_API SlideGroupElement *apiGetGroupPreAddElementHandle(SlideContext *ctx, SlideGroup *group);
/* Moves a top-level group behind `target`; 1. */
KW_API int apiChangeGroupOrderAfterGroup(SlideContext *ctx, SlideGroup *group, SlideGroup *target);
/* Accepted without effect; 1. */
KW_API int apiChangeGroupOrderBeforeGroup(SlideContext *ctx, SlideGroup *group, SlideGroup *target);
/* A group of one element whose media feeds the blend trees; `rect` (left, top, right,
 * bottom) is where it is shown. */
KW_API int apiAddMixVideo(SlideContext *ctx, const char *path, int blend_type, int64_t start, int64_t end,
                          const float *rect);

/* ------------------------------------------------------------------ elements */

/* Adds a media of the project (or its built-in black picture) to a group. */
KW_API int apiAddSlideGroupElement(SlideContext *ctx, SlideGroup *group, SlideMedia *media,
                                   const SlideElementTime *time, FilterMoveParam *param);
KW_API int apiAddSlideGroupElement2(SlideContext *ctx, SlideGroup *group, SlideMedia *media, int64_t media_start,
                                    int64_t media_end, int64_t timeline_start, int64_t timeline_end,
                                    FilterMoveParam *param);
/* Removes an element; with clear_media above 0 also its media when nothing else uses it.
 * Not while playing. */
KW_API int apiDeleteGroupElement(SlideContext *ctx, SlideGroup *group, SlideGroupElement *element,
                                 int clear_media);
/* the group's first element at that level, or null */
KW_API SlideGroupElement *apiGetElementHandle(SlideContext *ctx, SlideGroup *group, int level);
/* Shows another media of the project in the element, with new times; 1. */
KW_API int apiUpdateElementMedia(SlideContext *ctx, SlideGroup *group, SlideGroupElement *element,
                                 SlideMedia *media, const SlideElementTime *time);
/* Replaces the element's layer by one made from `param`. */
KW_API int apiUpdateElementMoveParam(SlideContext *ctx, SlideGroup *group, SlideGroupElement *element,
                                     FilterMoveParam *param);
/* Needs a preview video callback. */
KW_API int apiSetSlideEelementShowStatus(SlideContext *ctx, SlideGroup *group, SlideGroupElement *element,
                                         int status);
/* Moves an element or a child group of `group` to `level` (1..items); the items between
 * shift by one. Not while playing. */
KW_API int apiUpdateElementLevel(SlideContext *ctx, SlideGroup *group, void *item, int level);
/* Preview re-seeks the video when the audio runs ahead. */
KW_API int apiEnableVideoCatchAudio(SlideContext *ctx, int flag);

#ifdef __cplusplus
}
#endif

#endif
