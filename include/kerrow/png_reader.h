/*
 * kerrow media engine: still-picture readers (PNG and every single-picture format
 * FFmpeg knows) and WebP information.
 */
#ifndef KERROW_PNG_READER_H
#define KERROW_PNG_READER_H

#include <kerrow/kw_types.h>

#ifndef __cplusplus
#include <uchar.h>
#endif

/*
 * A decoded picture, 32 bytes. Made by pngLoad or pngLoadEx, freed with pngClose.
 */
typedef struct PngImage {
    int32_t width;     /* pixels */
    int32_t height;    /* pixels */
    int32_t pitch;     /* bytes per row */
    int32_t reserved1;
    uint8_t *data;     /* pitch x height bytes */
    int32_t error;     /* code of the last failure of the FFmpeg path (kind 2), 0 when none */
    int32_t reserved2;
} PngImage;

/* Decodes the first picture of a file into BGRA rows of width x 4 bytes. Files whose
 * extension begins with ".png" are premultiplied when their pixels are not already.
 * When FFmpeg cannot read the file, the built-in still-picture reader is tried (the
 * record's error then holds FFmpeg's failure). Null on failure or for a path without
 * any '.'. Every reader of pictures refuses one of more than 2^27 pixels (134 million,
 * above the largest camera pictures), whatever its header claims, before decoding it. */
KW_API PngImage *pngLoad(const char *path);
/* Decodes the first picture of a file into the FFmpeg pixel format `format` (the first
 * plane only, rows packed without gaps). Null on failure. */
KW_API PngImage *pngLoadEx(const char *path, int format);
/* The fields of a picture; -1 for null. */
KW_API int pngGetWidth(const PngImage *image);
KW_API int pngGetHeight(const PngImage *image);
KW_API int pngGetPitch(const PngImage *image);
/* The pixel rows; null for null. */
KW_API uint8_t *pngGetData(const PngImage *image);
/* Copies pitch x height bytes into buffer. *size holds the buffer's size on entry and
 * the bytes copied on success. 1 copied, 0 otherwise (*size then unchanged). */
KW_API int pngGetData2(const PngImage *image, void *buffer, int *size);
/* Frees a picture and its pixels; 1, 0 for null. */
KW_API int pngClose(PngImage *image);

/* Size, frame count and duration in milliseconds (frame count x the first frame's
 * delay) of a WebP file, read from its chunks without decoding a frame; each pointer
 * may be null. 1 or 0 (also for a canvas of more than 2^27 pixels). */
KW_API int apiWebpGetInfo(const char16_t *path, int *width, int *height, int *frames, int *duration);
/* Copies the first frame of a WebP file as BGRA rows of width x 4 bytes into buffer,
 * which must hold width x height x 4 bytes. 1 copied, 0 otherwise. */
KW_API int apiWebpGetSingleFrameBuff(const char16_t *path, int size, void *buffer);

#endif
