// Helpers of the encoder tests: configured encoders, generated pictures and PCM,
// and a push loop that feeds both streams the way the export threads do.
#pragma once

#include "media/media_encoder.h"
#include "support/handles.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace enctest {

struct EncoderCloser {
    void operator()(MediaEncoder *e) const { apiEncoderClose(e); }
};
using EncoderPtr = std::unique_ptr<MediaEncoder, EncoderCloser>;

struct Settings {
    bool video = true;
    bool audio = true;
    int width = 320, height = 240;
    double fps = 25.0;
    int mode = 0;
    std::string vcodec;
    std::string acodec;
    std::string preset;
    double key_interval = -1.0;
    int push_channels = 2, push_rate = 44100;  // the PCM pushed
    int out_channels = 2, out_rate = 44100;    // the output asked for
    int audio_bitrate = 128000;
};

// A created, configured (not started) encoder for `path`.
EncoderPtr Configure(const std::string &path, const Settings &s);

// BGRA picture, uniformly gray at `level`, width x height.
std::vector<uint8_t> GrayBgra(int width, int height, uint8_t level);

// Interleaved 16-bit PCM: silence before `onset_s`, a 1 kHz tone after; samples
// [first, first + count) of the stream.
std::vector<int16_t> TonePcm(int channels, int rate, int64_t first, int count, double onset_s);

// Pushes `frames` video frames (dark before `step_s`, bright after) stamped i*1000/fps
// ms and the matching PCM, sets both end flags, waits for the writers and closes.
// Returns the first push result below 1 (then still closes), else 1.
int PushAndClose(EncoderPtr &enc, const Settings &s, int frames, double step_s = 1.0, double onset_s = 1.0);

// Waits (polling) until both writers have finished; false after `timeout_ms`.
bool WaitWriters(MediaEncoder *enc, int timeout_ms = 60000);

using kwtest::Kind;

}  // namespace enctest
