// Joining a filter graph's source and sink through a filter description.
#include "media/filter_graph.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace kw {

// A description is parsed between two labelled open ends, a null one becomes a direct pad link,
// and both paths share the reordering and configuration, which a negative result skips.
int LinkFilterGraph(AVFilterGraph *graph, AVFilterContext *src, AVFilterContext *sink, const char *description) {
    const unsigned before = graph->nb_filters;
    int r = 0;
    if (description) {
        AVFilterInOut *outputs = avfilter_inout_alloc();
        AVFilterInOut *inputs = avfilter_inout_alloc();
        if (!outputs || !inputs) {
            avfilter_inout_free(&outputs);
            avfilter_inout_free(&inputs);
            return AVERROR(ENOMEM);
        }
        // The labels are seen from the description: its "in" is fed by the source's output pad.
        // They are heap copies because avfilter_inout_free frees them.
        outputs->name = av_strdup("in");
        outputs->filter_ctx = src;
        outputs->pad_idx = 0;
        outputs->next = nullptr;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = sink;
        inputs->pad_idx = 0;
        inputs->next = nullptr;
        if (!outputs->name || !inputs->name) r = AVERROR(ENOMEM);
        if (r >= 0) r = avfilter_graph_parse_ptr(graph, description, &inputs, &outputs, nullptr);
        // Parsing leaves any unconnected ends in these pointers, so they are freed on success and
        // failure alike.
        avfilter_inout_free(&outputs);
        avfilter_inout_free(&inputs);
    } else {
        r = avfilter_link(src, 0, sink, 0);
    }
    if (r < 0) return r;
    const unsigned added = graph->nb_filters - before;
    // With before = 2 and three added, [src, sink, a, b, c] ends as [a, b, c, sink, src].
    for (unsigned i = 0; i < added; ++i) {
        AVFilterContext *t = graph->filters[i];
        graph->filters[i] = graph->filters[i + before];
        graph->filters[i + before] = t;
    }
    return avfilter_graph_config(graph, nullptr);
}

}  // namespace kw
