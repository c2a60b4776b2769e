// Internal operations of the media list that the group, element and blend-node
// calls share.
#pragma once

#include <cstdint>

#include "slide/slide_context.h"

// Appends a complete record at the end of the project's media list.
void SlideAppendMedia(SlideContext *ctx, SlideMedia *media);

// The first media of the project whose path has the same length as `path` and
// equals it ignoring letter case; null when none.
SlideMedia *SlideFindMediaByPathNoCase(SlideContext *ctx, const char *path);

// Deep copy of a host effect list (payloads of nodes with flags bit 0 are copied);
// null for a null list or when memory runs out (nothing is left allocated then).
FilterEffect *SlideCopyVideoFilterList(const FilterEffect *list);

// Index of the first group of the sibling list (child groups searched before a
// group's own elements) that has an element showing `media`; 0 when none.
int SlideFindGroupIndexByMedia(SlideGroup *first, const SlideMedia *media);

// Waits for the decode-ahead thread of the project to finish its pass, joins it and
// clears its handle and flag. The caller holds mutex_decode_thread. `caller` names
// the export in the log lines.
void SlideJoinDecodeAheadThread(SlideContext *ctx, const char *caller);

// Removes a media of the list, as apiClearMedia does once the media was found and is
// no longer used; the caller holds mutex_media_list.
void SlideRemoveMediaLocked(SlideContext *ctx, SlideMedia *media);
