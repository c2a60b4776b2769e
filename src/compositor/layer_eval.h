// The steps of a layer's evaluation, each a function of the layer, the time and what
// the media shows, so that tables can test them without pictures.
#pragma once

#include "compositor/compositor.h"

enum FilterLayerState { FILTER_LAYER_SKIPPED = 0, FILTER_LAYER_ACTIVE = 1, FILTER_LAYER_AFTER_END = 2 };

struct FilterLayerTiming {
    int state = FILTER_LAYER_SKIPPED;
    float progress = 0;      // 0..100, eased
    int transparency = 0;    // 0..100 from the fades (after the end: transparency_out as it is)
};
// Activity, progress (with the host's easing hook) and transparency at time t.
FilterLayerTiming FilterEvaluateTiming(const FilterNode *node, int64_t t);

// Destination size: of rt_show_start when its right and bottom are set, else the source's.
void FilterDestinationSize(const FilterNode *node, int src_width, int src_height, float *dw, float *dh);

struct FilterLayerShape {
    int emit = 0;            // 0: the move type gives no item
    float crop[4] = {};
    float show[4] = {};
    double progress = 0;     // the item's progress (the shake phase for move type 8)
    int transparency = 0;
    int move_id = -1;
    SlideShowPoint point = {};  // the key point in force, all zero when none
};
// Crop, destination, key point and transparency by move type. Types 4 and 5 write their
// zero transparency end into the layer, as the layer keeps it.
FilterLayerShape FilterEvaluateShape(FilterNode *node, int64_t t, float progress, int transparency, float dw,
                                     float dh, int src_width, int src_height);

// The pixels a layer hands out after its effects (the effect cache or the source) and
// their row size; 1 or a code (kind 16).
int FilterApplyLayerEffects(FilterNode *node, int src_fmt, uint8_t *src, int src_width, int src_height,
                            int src_pitch, uint8_t **out_pixels, int *out_pitch);

// A mask or overlay picture of a layer for one frame.
struct FilterMaskValues {
    uint8_t *pixels = nullptr;
    int width = 0, height = 0, stride = 0;
    float crop[4] = {};
    float show[4] = {};
    int threshold_low = 0, threshold_high = 0;
    int mask_media_id = 0;
};
// The APNG overlay of the layer at time t; 1 or a code (kind 2 picture, kind 16 memory).
int FilterOverlayValues(FilterContext *ctx, FilterNode *node, int64_t t, float dw, float dh,
                        FilterMaskValues *out);
// The gray_png mask of the layer at progress p; 1 or a code.
int FilterMaskPictureValues(FilterContext *ctx, FilterNode *node, float progress, float dw, float dh,
                            FilterMaskValues *out);

// The tone curve of effect 257 at value v.
uint8_t FilterToneCurve(int v);
