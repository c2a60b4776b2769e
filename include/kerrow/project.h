/*
 * kerrow media engine: project lifecycle, last error and the exchange allocator.
 */
#ifndef KERROW_PROJECT_H
#define KERROW_PROJECT_H

#include <kerrow/kw_types.h>

/* Process-wide last error: the code of the last failure that stored one. */
KW_API int apiSlideGetLastError(void);
KW_API void SlideSetLastError(int code);

/* Zero-filled blocks for buffers that the host and the library hand each other. */
KW_API void *apiMallocMem(int size);
KW_API void apiFreeMem(void *p);
KW_API void *KwMemAlloc(int size);
KW_API void KwMemFree(void *p);

#endif
