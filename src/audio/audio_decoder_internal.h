// Helpers shared by the audio decoder's source files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/audio_decoder.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

namespace kw::audio {

// Largest channel count an output format may ask for.
constexpr int kMaxOutputChannels = 8;

// The sample frame at time `us` at `rate`: the one whose interval holds it.
inline int64_t SampleAt(int64_t us, int rate) { return av_rescale_rnd(us, rate, 1000000, AV_ROUND_DOWN); }

// Channel mask of `layout` when it is a native layout of `channels` channels, else
// the default layout's mask for that count (0 when there is none).
uint64_t LayoutMask(const AVChannelLayout &layout, int channels);
// The delivered layout: mono for 1, stereo for 2, 3.0 for 3, 5.1 for 6, else the
// default layout of the count.
uint64_t OutputLayoutMask(int channels);
// A layout from a mask that has `channels` channels, else the default of the count.
void MakeLayout(AVChannelLayout *out, uint64_t mask, int channels);
// Makes room for `bytes` more bytes in the FIFO: 0, or FFmpeg's error.
int GrowFifo(AVFifo *fifo, size_t bytes);
// Makes the conversion buffer hold at least `frames` sample frames of `channels`
// packed s16 channels (it never shrinks): 0, or FFmpeg's error.
int EnsureConvertBuffer(AudioDecoder *dec, int frames, int channels);

}  // namespace kw::audio
