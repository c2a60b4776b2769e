/*
 * kerrow media engine: the process-wide cache of decoded pictures, and crop and
 * scale helpers for the host.
 */
#ifndef KERROW_IMAGE_CACHE_H
#define KERROW_IMAGE_CACHE_H

#include <kerrow/kw_types.h>

/* One decoded picture of the cache; 1072 bytes. The host fills one to push a picture;
 * a search returns the cache's own item. */
typedef struct ImageCacheItem {
    char path[1024];          /* the key, NUL-terminated within the field */
    int32_t source_width;     /* size of the picture in its file */
    int32_t source_height;
    int32_t stored_width;     /* size of the pixels held */
    int32_t stored_height;
    uint8_t *pixels;          /* stored_width x stored_height BGRA pixels, rows of stored_width x 4 */
    int32_t size;             /* byte size of the pixels, at least stored_width x stored_height x 4 */
    int32_t extra;            /* host value of KwImageCachePush2 (0 otherwise) */
    uint8_t reserved[8];
    struct ImageCacheItem *next; /* set by the cache in its own items; ignored when pushing */
} ImageCacheItem;

/* Appends a copy of the item (its pixels copied). 0 when the cache already holds
 * 524288000 bytes (500 MiB) or more, when the record is unusable (no terminator in the
 * path field, a byte size below stored_width x stored_height x 4, no pixels) or when
 * memory runs out; else 1. */
KW_API int KwImageCachePush(const ImageCacheItem *item);
/* Appends a copy of the item with `extra`, whatever the cache holds. A non-zero `copy`
 * copies the pixels; 0 hands the pixel buffer (from apiMallocMem) to the cache, which
 * then owns it (only on success: on 0 the caller keeps it). 1, or 0 as above. */
KW_API int KwImageCachePush2(const ImageCacheItem *item, int copy, int extra);
/* The oldest item whose path equals `path` ignoring ASCII case, or null. The item stays
 * valid until KwImageCacheFree or KwImageCacheClear removes it. */
KW_API ImageCacheItem *KwImageCacheSearch(const char *path);
/* Bytes held by the cache (at most INT32_MAX). */
KW_API int KwImageCacheGetCahcedSize(void);
/* Frees items oldest first until at least min(bytes, held bytes) are freed; at least
 * the oldest item when the cache is not empty. */
KW_API void KwImageCacheFree(int bytes);
/* Frees every item. */
KW_API void KwImageCacheClear(void);

/* The centred crop (left, top, right, bottom) of an input picture that has the aspect
 * of the output size; the whole input when less than 5 pixels would be cut. Writes
 * `rect` when it is not null. 1, or kind 17 for a size below 1. */
KW_API int apiGetClipRect(int in_width, int in_height, int out_width, int out_height, float *rect);
/* As apiGetClipRect with the target aspect (width / height) given; kind 17 for a size
 * below 1 or an aspect that is not a positive number. */
KW_API int apiGetClipRect2(int in_width, int in_height, double aspect, float *rect);
/* a x (b / c) and a / (b / c), truncated; kind 17 when the ratio or the result has no
 * integer value (c or b of 0). */
KW_API int apiGetSwscaleW(int a, int b, int c);
KW_API int apiGetSwscaleH(int a, int b, int c);

#endif
