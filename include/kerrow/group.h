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

#ifdef __cplusplus
}
#endif

#endif
