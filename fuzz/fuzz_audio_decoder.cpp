// The audio decoder on a file a host hands in: opened at a cut start (with a cut end
// for every other input), read to 16-bit PCM at a rate and channel count chosen by
// the input (through a filter graph for every third input), sought into the middle,
// read again, and read without the filter, up to a bounded amount.
#include <cstdint>
#include <string>
#include <vector>

#include "audio/audio_decoder.h"
#include "fuzz_input.h"

namespace {

const char *const kOtherNames[] = {".mp3", ".aac", ".wav", ".m4a", ".ogg", ".mp4", ".mkv", ".ogv"};
const int kRates[] = {44100, 48000, 22050, 8000};

// Reads up to `chunks` chunks; stops at the end of the decodable range or a failure.
void Read(AudioDecoder *dec, std::vector<uint8_t> &buf, int chunks) {
    for (int i = 0; i < chunks; ++i) {
        int bytes = int(buf.size());
        if (AudioGetData(dec, buf.data(), &bytes) != 1 || bytes < int(buf.size())) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kwfuzz::Prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = kwfuzz::HostNamedFile(data, size, kOtherNames);
    AudioDecoder *dec = AudioLoad2(path.c_str(), size % 5 == 0 ? 200000 : 0, size & 1 ? 1500000 : 0);
    if (!dec) return 0;
    const int channels = 1 + int(size % 2);
    AudioSetOutFormat(dec, channels, kRates[(size / 2) % 4]);
    if (size % 3 == 0) AudioSetFFmpegFilter(dec, "volume=0.5");
    std::vector<uint8_t> buf(4096);
    Read(dec, buf, 16);
    AudioSeek(dec, 500000);
    Read(dec, buf, 8);
    for (int i = 0; i < 8 && AudioGetDataNoFilter(dec) > 0; ++i) {
    }
    AudioClose(dec);
    return 0;
}
