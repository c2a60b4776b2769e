// The audio decoder's filter graph: abuffer, the caller's description, abuffersink
// restricted to the output format.
#include <cinttypes>
#include <cstdio>

#include "audio/audio_decoder.h"
#include "audio/audio_decoder_internal.h"
#include "common/common.h"
#include "media/filter_graph.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

namespace {

// Restricts the sink to packed s16 at the filter-sink layout and rate.
int RestrictSink(AudioDecoder *dec, AVFilterContext *sink) {
    // Each integer list handed to av_opt_set_int_list ends in -1, which is how the library finds
    // its length. The one remaining entry leaves packed s16 as the only sample format the sink
    // accepts.
    const int fmts[] = {AV_SAMPLE_FMT_S16, -1};
    int r = av_opt_set_int_list(sink, "sample_fmts", fmts, -1, AV_OPT_SEARCH_CHILDREN);
    if (r < 0) return r;
    r = av_opt_set_int(sink, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN);
    if (r < 0) return r;
    // This must end up off, or the sink would accept other channel counts and the layout list set
    // below would not be binding.
    r = av_opt_set_int(sink, "all_channel_counts", 0, AV_OPT_SEARCH_CHILDREN);
    if (r < 0) return r;
    AVChannelLayout layout;
    kw::audio::MakeLayout(&layout, dec->filter_sink_layout, dec->filter_sink_channels);
    char text[128] = {};
    r = av_channel_layout_describe(&layout, text, sizeof(text));
    // Released before r is checked, so a failed describe frees the layout too.
    av_channel_layout_uninit(&layout);
    if (r < 0) return r;
    r = av_opt_set(sink, "ch_layouts", text, AV_OPT_SEARCH_CHILDREN);
    if (r < 0) return r;
    const int rates[] = {dec->filter_sink_rate, -1};
    return av_opt_set_int_list(sink, "sample_rates", rates, -1, AV_OPT_SEARCH_CHILDREN);
}

}  // namespace

// The filter_src_* and filter_sink_* fields must be set before this call. The old graph goes
// first, and its source and sink pointers are cleared with it, so a failure leaves the decoder
// with no graph.
int configure_audio_filters(AudioDecoder *dec, const char *description) {
    avfilter_graph_free(&dec->agraph);
    dec->filter_src = nullptr;
    dec->filter_sink = nullptr;
    AVFilterGraph *graph = avfilter_graph_alloc();
    if (!graph) return AVERROR(ENOMEM);
    graph->nb_threads = 1;
    int r = av_opt_set(graph, "aresample_swr_opts", "", 0);

    char args[256];
    const char *fmt_name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(dec->filter_src_fmt));
    // The time base is one sample, so timestamps in the graph count samples. Stereo fltp at 48000
    // Hz gives "sample_rate=48000:sample_fmt=fltp:channels=2:time_base=1/48000", and mask 3 then
    // appends ":channel_layout=0x3".
    int n = snprintf(args, sizeof(args), "sample_rate=%d:sample_fmt=%s:channels=%d:time_base=%d/%d",
                     dec->filter_src_rate, fmt_name ? fmt_name : "none", dec->filter_src_channels, 1,
                     dec->filter_src_rate);
    // A zero mask means the layout is unknown, and the source then gets the channel count alone.
    if (n > 0 && dec->filter_src_layout && n < static_cast<int>(sizeof(args)))
        snprintf(args + n, sizeof(args) - n, ":channel_layout=0x%" PRIx64, dec->filter_src_layout);

    AVFilterContext *src = nullptr, *sink = nullptr;
    if (r >= 0)
        r = avfilter_graph_create_filter(&src, avfilter_get_by_name("abuffer"), "ffplay_abuffer", args, nullptr,
                                         graph);
    if (r >= 0)
        r = avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "ffplay_abuffersink", nullptr,
                                         nullptr, graph);
    if (r >= 0) r = RestrictSink(dec, sink);
    if (r >= 0) r = kw::LinkFilterGraph(graph, src, sink, description);
    if (r < 0) {
        // The source and sink belong to the graph and go with it.
        avfilter_graph_free(&graph);
        return r;
    }
    // Stored only once every step has succeeded, so the decoder never points into a half-built
    // graph.
    dec->filter_src = src;
    dec->filter_sink = sink;
    dec->agraph = graph;
    return r;
}
