// Opening and closing of a media's decoder, readers and picture buffers, as the
// scheduler does it: SlideOpenMedia makes a media ready for the frame walk,
// SlideCloseMedia gives back what it holds, ThreadCloseMediaDecoder closes a
// host-surface decoder on a thread of its own.
#pragma once

#include "slide/slide_context.h"

// force of SlideOpenMedia.
enum SlideOpenForce : int {
    SLIDE_OPEN_AHEAD = 0,  // wanted ahead of time: may be deferred
    SLIDE_OPEN_NOW = 1,    // needed for the frame now: never deferred, failures are codes
    SLIDE_OPEN_SOON = 2,   // due within 1 s: like 0, and decodes up to the first frame
};

// Makes `media` ready (see SlideOpenForce). 1 when it is ready or the open was
// deferred or skipped (callers read the ready flag), 0 when a decoded picture does
// not fit its own size, or a negative code: kind 17 null media, 2 picture / APNG /
// WebP load failed, 3 the video cannot be loaded, 16 no memory, 18 host pixel buffer
// missing, 20 unsupported type, or the decoder's own codes. Takes the media's own
// lock, mutex_media_memory and g_mutex_decode inside whatever the caller holds.
int SlideOpenMedia(SlideContext *ctx, SlideMedia *media, int force);

// Closes whatever the media holds (image reader or decoder); with nFreeMem above 0
// also releases its buffers from the project's memory budget and tells the host that
// a host surface is free. 1.
int SlideCloseMedia(SlideContext *ctx, SlideMedia *media, int nFreeMem);

// Start routine of a media's decoder-closing thread (argument: the media).
void *ThreadCloseMediaDecoder(void *media);

// The lock that keeps one media's open and close apart (recursive, the media's own;
// taken after every project lock and before mutex_media_memory and g_mutex_decode; no
// element mutex and no other media's lock is taken inside it).
pthread_mutex_t *SlideMediaLock(const SlideMedia *media);

// Stand-ins for the codec open of host-surface decoding: this engine has no
// host-surface codec, so a decoder switched to host surfaces opens in software
// unless a test installs its own codec open (null restores the decoder's).
using SlideOpenCoderFn = int (*)(MediaDecoder *decoder);
void SlideSetOpenCoderForTest(SlideOpenCoderFn fn);
