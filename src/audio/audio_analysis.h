// Waveform and level points of an audio file (the analysis exports' shared core).
#pragma once

#include <cstdint>

namespace kw::audio {

// Decodes the first audio stream of `path` from `start` µs and writes `count` points of
// `interval` µs: waveform points into `wave` (4 per point) when it is given, else level
// points into `level`. 1 (also when the file ends first), or a negative code.
int CreateAudioPoints(const char *path, int64_t start, int64_t interval, int count, int32_t *wave, float *level);

}  // namespace kw::audio
