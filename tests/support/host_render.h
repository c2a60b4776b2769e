// What a host does in its encode callback, for the tests of the host-encoded export and
// of rendered snapshots: drawing a frame's layers into the engine's 32-bit buffer; and
// comparing such pictures.
#pragma once

#include <kerrow/layer.h>

#include <cstddef>
#include <cstdint>

namespace kwtest {

// Draws the layers of `list` bottom first into `rgba` (width x height pixels, red
// first, as the engine asks with SLIDE_PIX_RGBA): each item's crop of its source
// (32-bit, NV12, NV21 or YUV420P) scaled to its destination rectangle, mirrored by its
// flip bits, and copied there opaque, clipped to the frame. Items without pixels or with an empty destination are
// passed.
void RenderLayersRgba(const RenderItem *list, uint8_t *rgba, int width, int height);

// The mean difference of the colour channels (the first three of every four bytes) of
// two 32-bit pictures of `bytes` bytes, 0 to 255.
double MeanColourDifference(const uint8_t *a, const uint8_t *b, size_t bytes);

}  // namespace kwtest
