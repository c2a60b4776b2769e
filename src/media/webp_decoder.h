// WebP pictures through the sibling library libPondra.so, loaded at run time from the
// folder of the executable. The exports apiWebpGetInfo and apiWebpGetSingleFrameBuff
// are declared in <kerrow/png_reader.h>.
#pragma once

#include <kerrow/png_reader.h>

#include <cstdint>

// File name of the WebP library beside the executable.
inline constexpr const char *kWebpLibraryName = "libPondra.so";

// Entry points of the WebP library. Pixels are BGRA rows of width x 4 bytes without
// gaps, owned by the library and valid until the next call on the same handle.
extern "C" {
typedef void *(*WebpCreateDecoderFn)(const char16_t *path);
typedef int (*WebpGetWidthFn)(void *decoder);
typedef int (*WebpGetHeightFn)(void *decoder);
typedef int (*WebpGetTotalFramesFn)(void *decoder);
// Frame `index` (always 0 here) and its delay in milliseconds.
typedef const uint8_t *(*WebpGetFrameFn)(void *decoder, int index, int *delay_ms);
// The next frame in play order and its start time in microseconds; null at the end.
typedef const uint8_t *(*WebpReadFrameFn)(void *decoder, int64_t *time_us);
// Makes the next read return the frame shown at `time_us`.
typedef int (*WebpSeekTimeFn)(void *decoder, int64_t time_us);
// Duration in microseconds.
typedef int64_t (*WebpGetDurationFn)(void *decoder);
typedef void (*WebpCloseDecoderFn)(void *decoder);
}

// One open WebP file (plain allocator). Entry points in the library's order.
struct WebpDecoder {
    void *module;   // library handle (kw::platform::LoadSiblingLibrary)
    void *decoder;  // the library's decoder handle
    WebpCreateDecoderFn create;
    WebpGetWidthFn get_width;
    WebpGetHeightFn get_height;
    WebpGetTotalFramesFn get_total_frames;
    WebpGetFrameFn get_frame;
    WebpReadFrameFn read_frame;
    WebpSeekTimeFn seek_time;
    WebpGetDurationFn get_duration;  // optional, may be null
    WebpCloseDecoderFn close;
};

// Loads the library and opens `path` (UTF-16). Null for a null or empty path, a
// missing library or entry point (only the duration entry is optional), or a file
// the library cannot open.
WebpDecoder *WebpDecoderOpen(const char16_t *path);
// Closes the library's decoder, releases the library and frees the record (null is
// accepted).
void WebpDecoderClose(WebpDecoder *decoder);
