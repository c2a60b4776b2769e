// Composition of one frame's render items into the 32-bit output frame of an internal
// export (blue first throughout), and the black border around it.
#pragma once

#include <kerrow/layer.h>

#include <cstdint>

#include "slide/slide_context.h"

// Draws the items of `list` in order onto ctx->frame_buffer (frame_width x frame_height),
// which starts black:
// each item's crop (all zero: the whole source) is scaled to its destination rectangle
// with the box filter, turned by its angle when it arrives unturned (`host_rotates`: the
// media were opened for a host that turns pictures itself; or the pixels of a picture
// media, which its open only scaled because the host's stretch-and-rotate hook is not
// set; decoded frames arrive turned otherwise), and overlaid
// with its alpha flag and transparency. NV12 and YUV420P items are converted first.
// Items with a destination width or height of 0 or less, or without pixels, are passed.
// ctx->scale_buffer grows to the largest destination. 1; kind 16 (also stored in the
// last-error word, with stop set) when a buffer cannot be had: the remaining items are
// not drawn.
int ExportComposeItems(SlideContext *ctx, const RenderItem *list, bool host_rotates);

// The host turns and mirrors pictures itself (a preview or an encode callback is set):
// decoders deliver frames unturned, and the compositor turns every item.
bool ExportHostRotates(const SlideContext *ctx);
// A picture media (not a decoded stream) is turned and mirrored at its open only through
// the host's stretch-and-rotate hook: without the hook, the compositor turns it.
bool ExportTurnsPictureMedia(const SlideMedia *m);

// The crop (crop_width x crop_height at `origin`, rows of `pitch` bytes) of an unturned
// 32-bit picture as the compositor draws it at width x height: scaled, turned by `angle`
// (0, 90, 180, 270; without `scratch` it stays unturned), then mirrored by `flip` (bit 0
// rows, bit 1 columns) in the axes of the turned picture. `out` and `scratch` hold
// width x height x 4 bytes.
void ExportTurnCrop(const uint8_t *origin, int pitch, int crop_width, int crop_height, int width, int height,
                    int angle, int flip, uint8_t *out, uint8_t *scratch);

// Converts an NV12, NV21 or YUV420P picture of w x h (luma rows of `stride` bytes, the
// chroma after h of them) into 32-bit blue-first pixels in `out` (w x h, rows of
// out_pitch bytes; 0: w x 4). False for another format or a failed conversion.
bool ExportYuvToRgb32(int fmt, const uint8_t *pixels, int w, int h, int stride, uint8_t *out, int out_pitch = 0);

// The output frame of the export: with a border buffer, frame_buffer is copied into it
// at (black_left, black_top) and the border buffer is the result; else frame_buffer.
uint8_t *ExportOutputFrame(SlideContext *ctx);
