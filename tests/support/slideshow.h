// Building small slideshow projects in tests: groups of one element whose layer covers
// the whole frame, without any animation.
#pragma once

#include <kerrow/group.h>
#include <kerrow/layer.h>

#include <cstdint>
#include <cstring>

namespace kwtest {

inline void FullFrameLayer(FilterMoveParam &p, int width, int height) {
    const float r[4] = {0, 0, static_cast<float>(width), static_cast<float>(height)};
    memcpy(p.rt_show_start, r, sizeof r);
    memcpy(p.rt_show_end, r, sizeof r);
}

// Adds a group from `start` to `end` (µs) showing `media` over the whole frame of
// width x height; the group, or null.
inline SlideGroup *AddSlide(SlideContext *p, SlideMedia *m, int64_t start, int64_t end, int width, int height) {
    FilterMoveParam group{}, layer{};
    FullFrameLayer(group, width, height);
    FullFrameLayer(layer, width, height);
    SlideGroup *g = apiCreateSlideGroup(p, start, end, &group);
    if (!g) return nullptr;
    SlideElementTime t{};
    t.timeline_end = end - start;
    return apiAddSlideGroupElement(p, g, m, &t, &layer) == 1 ? g : nullptr;
}

}  // namespace kwtest
