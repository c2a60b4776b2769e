// What the export tests that build projects through the C interface share.
#pragma once

#include <kerrow/group.h>

#include <cstdint>

namespace exporttest {

// Adds a group from start to end with one element showing `media` over the whole
// width x height frame: true on success.
inline bool AddSlide(SlideContext *p, SlideMedia *media, int64_t start, int64_t end, int width, int height) {
    FilterMoveParam group{}, layer{};
    const float r[4] = {0, 0, float(width), float(height)};
    for (int i = 0; i < 4; i++) {
        group.rt_show_start[i] = group.rt_show_end[i] = r[i];
        layer.rt_show_start[i] = layer.rt_show_end[i] = r[i];
    }
    SlideGroup *g = apiCreateSlideGroup(p, start, end, &group);
    if (!g) return false;
    SlideElementTime t{};
    t.timeline_end = end - start;
    return apiAddSlideGroupElement(p, g, media, &t, &layer) == 1;
}

}  // namespace exporttest
