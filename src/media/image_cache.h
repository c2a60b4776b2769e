// The process-wide cache of decoded 32-bit pictures, the wall clock used for pacing
// and elapsed times, and the crop and scale helpers.
#pragma once

#include <kerrow/image_cache.h>

#include <cstdint>

// Cap tested by KwImageCachePush and by readers before they add a picture.
constexpr int64_t kImageCacheCap = 524288000;

// Milliseconds of a monotonic clock; only differences mean anything.
int64_t GetWallClockMs();

// Readers of the engine use these in place of KwImageCacheSearch: they work on the
// oldest item with the path (ASCII case ignored) while the cache lock is held, so a
// concurrent KwImageCacheFree cannot pull the pixels away.
//
// Sizes of the item: 1 when found (any pointer may be null), 0 when not.
int KwImageCacheLookupSize(const char *path, int *source_width, int *source_height, int *stored_width,
                           int *stored_height);
// Scales the item's pixels into `out` (out_width x out_height, rows out_stride bytes
// apart, 0: out_width x 4) with StretchRGB32. 1 when drawn, 0 when there is no such
// item or it holds no pixels, kind 17 for an unusable output.
int KwImageCacheStretchTo(const char *path, int out_width, int out_height, void *out, int out_stride);
// Copies the item's record into `out` (next cleared). With copy_pixels, out->pixels is
// a new apiMallocMem buffer of out->size bytes owned by the caller (kind 16 when it
// cannot be had); without, out->pixels is null. 1 found, 0 not found.
int KwImageCacheCopyItem(const char *path, ImageCacheItem *out, bool copy_pixels);
// Bytes held, unclamped.
int64_t KwImageCacheTotalBytes();
