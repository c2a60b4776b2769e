// Decode-ahead: the media of groups about to start are opened on a worker thread of
// their own, so that the frame walk seldom waits.
#pragma once

#include "slide/slide_context.h"

// 1 when a media of the sibling list `first` (or below) that will be needed within 2 s
// of time t (relative to the list's parent) is not ready, else 0.
int SlideNeedDecodeGroup(SlideContext *ctx, SlideGroup *first, int64_t time);
// Opens the media of group g (children first) that are needed now or soon at time t
// (relative to g's parent). A negative code on failure (stop and the last error are
// set), else 0 or 1.
int FuncDecodeGroupList(SlideContext *ctx, SlideGroup *group, int64_t time);
// 1 when a decode-ahead pass at time t (on the timeline) would open `media` (an
// alias source, as the elements' media are resolved): one window for the pass and
// for the release, which keeps what the pass would open again at once.
int SlideMediaWantedAhead(SlideContext *ctx, SlideMedia *media, int64_t time);
// Thread start routine (argument: the project): one pass over the top-level groups
// at dispatching_time; announces its end through group_decoding_over.
void *ThreadDecodeGroup(void *ctx);

// The open the decode-ahead calls: SlideOpenMedia, or a test's recorder (null
// restores it).
using SlideOpenMediaFn = int (*)(SlideContext *ctx, SlideMedia *media, int force);
void SlideSetDecodeAheadOpenForTest(SlideOpenMediaFn fn);
