// Joining a filter graph's source and sink through a filter description.
#pragma once

#include <cstdint>

extern "C" {
#include <libavfilter/avfilter.h>
}

namespace kw {

// Links `src` to `sink` through `description` (straight when it is null), then moves
// the filters that parsing added ahead of the source and the sink in the graph's
// list, so that they are configured first, and configures the graph.
// 0, or a negative FFmpeg code.
int LinkFilterGraph(AVFilterGraph *graph, AVFilterContext *src, AVFilterContext *sink, const char *description);

}  // namespace kw
