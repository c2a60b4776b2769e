// Conversion of an element layer's crop rectangles from the host's terms (source
// pixels of the file, unrotated, unflipped) to the pixels the frame walk hands to the
// layers: scaled for pictures loaded at another size, turned when the host turns the
// decoded picture, mirrored for flipped media.
#pragma once

#include <kerrow/layer.h>

struct SlideContext;
struct SlideMedia;

// Who converts; the rules differ in a few points.
enum class SlideCropCaller { AddElement, AddElement2, UpdateMoveParam };

// Rewrites param->rt_clip_start and rt_clip_end for an element that shows `media`.
void SlideConvertElementCrops(SlideContext *ctx, SlideMedia *media, FilterMoveParam *param, SlideCropCaller caller);
