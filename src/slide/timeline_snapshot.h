// What the two timeline snapshot calls share: the checks of the host's output buffer
// and the drawing of a picture's crop over the whole of it.
#pragma once

#include <cstdint>

// The host's output: a buffer of width x height 32-bit pixels whose byte size fits an int.
bool SnapshotOutputUsable(int width, int height, const void *buffer);

// Draws the rectangle crop (left, top, right, bottom) of the source picture (rows of
// source_width x 4 bytes) over the whole output, which is cleared first. 1, or kind 21
// when the scaling fails.
int SnapshotDrawCrop(const uint8_t *source, int source_width, int source_height, const float crop[4], void *out,
                     int width, int height);
