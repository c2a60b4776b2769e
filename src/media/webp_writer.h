// Animated WebP writer: frames of an export encoded lossy by libwebp's animation
// encoder, each shown from its own time until the next one's, written to the file
// when the writer closes.
#pragma once

#include <cstdint>

struct WebpWriter;

// Largest side of a WebP picture.
constexpr int kWebpMaxSide = 16383;

// Opens `path` (UTF-8) for an animation of width x height; the last frame lasts one
// frame at `frame_rate`; `quality` 1 to 100 (other values: libwebp's default, 75). The
// animation loops for ever. 1 with *writer set; kind 17 for a null or empty path, a
// side of 0 or below or above kWebpMaxSide, a frame rate that is not above 0, or a file
// that cannot be created; kind 16 when memory runs out. On failure *writer stays null
// and nothing is left open.
int WebpWriterOpen(WebpWriter **writer, const char *path, int width, int height, double frame_rate, int quality);
// Encodes one frame of blue-first 32-bit pixels (width x 4 bytes per row; alpha is
// ignored: frames are opaque) shown from `time_ms` on. A frame whose time is not after
// the previous frame's is dropped (1). 1; kind 17 for a size other than the writer's,
// a null picture or a negative time; kind 9 when libwebp cannot encode it.
int WebpWriterAddFrame(WebpWriter *writer, const uint8_t *bgra, int width, int height, int64_t time_ms);
// Ends the animation, writes the file, closes it and frees the writer (null: kind 17).
// 1; kind 9 when the animation cannot be assembled (also when no frame was added);
// kind 13 when the file cannot be written.
int WebpWriterClose(WebpWriter *writer);
