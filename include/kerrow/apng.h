/*
 * kerrow media engine: the animated PNG reader.
 *
 * Frames are composed, by the frame control, blend and dispose rules of animated PNG,
 * on a full-size canvas of 8-bit BGRA pixels (rows of apiApngGetPitch bytes, no gaps),
 * and the whole canvas is handed out for every frame.
 */
#ifndef KERROW_APNG_H
#define KERROW_APNG_H

#include <kerrow/kw_types.h>

/* An open animated PNG file. */
typedef struct ApngContext ApngContext;

/* Opens an animated PNG (UTF-8 path). Null for a missing or malformed file, for a
 * PNG without animation control and for a canvas of more than 2^27 pixels; the last
 * error is not written. The canvas takes memory only where frames are drawn. */
KW_API ApngContext *apiApngLoad(const char *path);

/* Canvas width and height in pixels; 0 for null. */
KW_API int apiApngGetWidth(ApngContext *ctx);
KW_API int apiApngGetHeight(ApngContext *ctx);
/* Bytes per canvas row (width x 4); a kind-17 code for null. */
KW_API int apiApngGetPitch(ApngContext *ctx);
/* Number of frames of the animation; a kind-17 code for null. */
KW_API int apiApngGetFrames(ApngContext *ctx);
/* Total play time in microseconds, known once the end marker was read; 0 for null. */
KW_API int64_t apiApngGetDuration(ApngContext *ctx);
/* Start time in microseconds of the last frame handed out; 0 for null. */
KW_API int64_t apiApngGetDecodingTime(ApngContext *ctx);

/*
 * Composes the next frame and copies the canvas into `buffer`.
 * `size`: in, the buffer size (at least pitch x height); out, the bytes written.
 * `pts`: when not null, receives the frame's start time in microseconds.
 * `delay_hint_us` is only logged.
 * Gives 1 for each of the frames, then 1 once more for the end marker (the last canvas
 * again, with the total play time as its time), then 0 on every later call (time 0).
 * Bad arguments or a short buffer give a kind-17 code and read nothing; a frame that
 * cannot be decoded gives a kind-2 code, and so does every later read until a rewind.
 */
KW_API int apiApngReadNextFrame(ApngContext *ctx, uint8_t *buffer, int *size, int64_t *pts,
                                int64_t delay_hint_us);
/* Rewinds to the first frame at time 0; 1, a kind-17 code for null. */
KW_API int apiApngSeekFrame(ApngContext *ctx);
/* Closes the file and frees the context; 1, a kind-17 code for null. */
KW_API int apiApngClose(ApngContext *ctx);

/*
 * Probes a file without decoding its frames. Gives 1 when it is an animated PNG of at
 * least 2 frames and stores canvas width, height, frame count and total play time in
 * microseconds where the pointers are not null; else 0 (also for a file that cannot be
 * read or is malformed) and stores nothing.
 */
KW_API int apiApngGetMediaInfo(const char *path, int *width, int *height, int *frame_count,
                               int64_t *total_time_us);

#endif
