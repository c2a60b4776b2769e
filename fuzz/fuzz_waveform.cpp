// Waveform and level analysis on a file a host hands in: points from a start time
// chosen by the input, at an interval and count chosen by it, into buffers of
// exactly the size the call is given.
#include <cstdint>
#include <string>
#include <vector>

#include <kerrow/audio_analysis.h>

#include "fuzz_input.h"

namespace {

const char *const kOtherNames[] = {".mp3", ".aac", ".wav", ".m4a", ".ogg", ".mp4", ".mkv"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kwfuzz::Prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = kwfuzz::HostNamedFile(data, size, kOtherNames);
    const int count = 1 + int(size % 64);
    const int64_t interval = 1001 + int64_t(size % 7) * 20000;
    const int64_t start = size % 3 == 0 ? 250000 : 0;
    std::vector<int32_t> points(static_cast<size_t>(count) * 4);
    apiCreateAudioWavePoint(path.c_str(), start, interval, count, points.data());
    std::vector<float> levels(static_cast<size_t>(count));
    apiCreateAudioDBPoint(path.c_str(), start, interval, count, levels.data());
    return 0;
}
