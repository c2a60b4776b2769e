/*
 * kerrow media engine: 32-bit picture helpers and the file test.
 *
 * Pictures are BGRA in memory (byte 0 blue, 1 green, 2 red, 3 alpha).
 */
#ifndef KERROW_PIXEL_H
#define KERROW_PIXEL_H

#include <kerrow/kw_types.h>

/* Premultiplies the alpha of a picture in place (rows `stride` bytes apart): blue, green
 * and red become value x alpha / 255. A picture that is opaque or already premultiplied
 * is left as it is, and so is one with a width, height or stride below 1 or no pixels.
 * The result carries no status (always 1). */
KW_API int apiPremultipliedBGRA(int width, int height, int stride, void *pixels);

/* Scales a picture with a box filter (a plain copy at equal sizes). A stride of 0 means
 * width x 4 bytes. 1. */
KW_API int apiStretchRGB32(int in_width, int in_height, const void *in_pixels, int in_stride,
                           int out_width, int out_height, void *out_pixels, int out_stride);

/* 1 when the file named by the UTF-8 path exists, else 0 (also for a null or empty path). */
KW_API int apiIsFileExist(const char *path);

#endif
