// A sample-format converter for the effect stages: one rate and channel count in
// and out, only the sample format changes.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/samplefmt.h>
}

struct SwrContext;

namespace kw {

// A ready resampler from `in` to `out` for `channels` channels of the default
// layout at `rate`; null when it cannot be made. The caller frees it (swr_free).
SwrContext *MakeFormatConverter(int rate, int channels, AVSampleFormat in, AVSampleFormat out);

}  // namespace kw
