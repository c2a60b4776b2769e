// Sample-format converters for the effect stages.
#include "AudioFilter/sample_converter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace kw {

// Builds a converter with the same rate and layout at both ends, so neither resampling nor mixing
// takes place. A failed swr_init frees the context and clears the pointer, which makes the result
// null.
SwrContext *MakeFormatConverter(int rate, int channels, AVSampleFormat in, AVSampleFormat out) {
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    SwrContext *swr = nullptr;
    const int rc = swr_alloc_set_opts2(&swr, &layout, out, rate, &layout, in, rate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    if (rc < 0 || !swr) return nullptr;
    if (swr_init(swr) < 0) swr_free(&swr);
    return swr;
}

}  // namespace kw
