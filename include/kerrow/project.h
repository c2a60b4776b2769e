/*
 * kerrow media engine: project lifecycle, last error and the exchange allocator.
 */
#ifndef KERROW_PROJECT_H
#define KERROW_PROJECT_H

#include <kerrow/kw_types.h>

/* A project: the handle that apiCreateSlide returns and every project call takes first. */
typedef struct SlideContext SlideContext;

/* A new empty project, or null when memory or a lock cannot be had (the last error is not written). */
KW_API SlideContext *apiCreateSlide(void);
/* Stops preview and export, frees everything the project owns and the project; 1.
 * Every handle that pointed into the project is invalid afterwards. */
KW_API int apiCloseMediaEditor(SlideContext *ctx);

/* Length of the timeline in microseconds. */
KW_API int64_t apiGetTimleLineTime(SlideContext *ctx);
/* The stored zoom factor (5 at creation). */
KW_API double apiGetZoomFactor(SlideContext *ctx);
/* Frame size of preview and export (640 x 360 at creation). */
KW_API int apiGetFrameWidth(SlideContext *ctx);
KW_API int apiGetFrameHeight(SlideContext *ctx);
/* 1 when every video of the last export was all key frames; 0 for a null handle. */
KW_API int apiSlideIsAllKeyFrameVideo(SlideContext *ctx);
/* Copies the path of the last media that could not be probed, with its terminator, into
 * `buffer` (1024 bytes); 1, also when either pointer is null (nothing is copied then). */
KW_API int apiGetLoadFailedFilePath(SlideContext *ctx, char *buffer);

/* Process-wide last error: the code of the last failure that stored one. */
KW_API int apiSlideGetLastError(void);
KW_API void SlideSetLastError(int code);

/* Zero-filled blocks for buffers that the host and the library hand each other. */
KW_API void *apiMallocMem(int size);
KW_API void apiFreeMem(void *p);
KW_API void *KwMemAlloc(int size);
KW_API void KwMemFree(void *p);

#endif
