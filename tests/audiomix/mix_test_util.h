// Helpers of the mixing tests: a project whose audio thread pushes to an encoder
// (an audio-only ".wav"), and measurements of what ffmpeg decodes from the file.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "common/common.h"
#include "common/sync.h"
#include "media/media_encoder.h"
#include "platform/poll.h"
#include "slide/slide_context.h"
#include "support/handles.h"
#include "support/support.h"

namespace mixtest {

using kwtest::Kind;

// ffmpeg's decode of a file as mono 16-bit at 44100 Hz.
inline std::vector<int16_t> DecodeMono(const std::string &path) {
    auto r = kwtest::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-ac", "1", "-ar", "44100",
                          "-f", "s16le", "-c:a", "pcm_s16le", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<int16_t> s(r.out.size() / 2);
    std::memcpy(s.data(), r.out.data(), s.size() * 2);
    return s;
}

// Seconds from the first to the last sample above `level`.
inline double AudibleSeconds(const std::vector<int16_t> &s, int level = 1000) {
    size_t first = s.size(), last = 0;
    for (size_t i = 0; i < s.size(); ++i)
        if (std::abs(int(s[i])) > level) {
            if (first == s.size()) first = i;
            last = i;
        }
    return first == s.size() ? 0.0 : double(last - first + 1) / 44100;
}

// Seconds from the start to the last sample above `level`.
inline double AudibleUntil(const std::vector<int16_t> &s, int level = 1000) {
    for (size_t i = s.size(); i-- > 0;)
        if (std::abs(int(s[i])) > level) return double(i + 1) / 44100;
    return 0.0;
}

// Frequency from the rising zero crossings of s[from, to).
inline double Frequency(const std::vector<int16_t> &s, size_t from, size_t to) {
    int crossings = 0;
    size_t first = 0, last = 0;
    for (size_t i = from + 1; i < to && i < s.size(); ++i)
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    return crossings < 2 ? 0.0 : (crossings - 1) * 44100.0 / double(last - first);
}

inline double Rms(const std::vector<int16_t> &s, size_t from, size_t to) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = from; i < to && i < s.size(); ++i, ++n) sum += double(s[i]) * s[i];
    return n ? std::sqrt(sum / n) : 0.0;
}

// A project (44100 Hz stereo, no groups) and an audio-only ".wav" encoder on it.
struct Export {
    kwtest::ProjectHandle project = kwtest::NewProject();
    std::string path;

    explicit Export(const std::string &out) : path(out) {
        SlideContext *ctx = project.get();
        ctx->audio_channels = 2;
        ctx->audio_samples = 44100;
        ctx->audio_only_output = 1;
    }
    AudioMedia *Add(const std::string &fixture, int64_t ts = 0, int64_t te = 0, int type = AUDIO_TRACK_NORMAL) {
        AudioMedia *t = apiAddAudioMedia2(project.get(), kwtest::Fixture(fixture).c_str(), ts, te, type);
        EXPECT_NE(t, nullptr) << fixture;
        if (t) t->keep_pitch.store(0);
        return t;
    }
    // Runs the audio thread to the end of `total` µs into the file: 1, or what failed.
    int Run(int64_t total) {
        SlideContext *ctx = project.get();
        ctx->totaltime.store(total);
        MediaEncoder *enc = apiEncoderCreate();
        if (!enc) return -1;
        MediaEncoderSetOutPath(enc, path.c_str());
        apiEncoderSetAudioSrcContext(enc, 2, 44100);
        enc->out_channels = 2;
        enc->out_sample_rate = 44100;
        if (apiEncoderEncode(enc) != 1) {
            apiEncoderClose(enc);
            return -2;
        }
        ctx->encoder = enc;
        const int started = SlideStartAudioDispatch(ctx);
        if (started == 1)
            kw::platform::PollUntil([&] { return ctx->audio_dispatch_over.load() == 1; }, 5, 120000);
        SlideJoinThread(ctx->audio_dispatch_pid);
        // As the export does: the writers finish what was pushed before the close.
        kw::platform::PollUntil([&] { return enc->audio_writer_finished.load() != 0; }, 5, 60000);
        {
            kw::ScopedLock lock(ctx->mutex_encoder);
            ctx->encoder = nullptr;
        }
        const int closed = apiEncoderClose(enc);
        if (started != 1) return started;
        return closed == 1 ? 1 : closed;
    }
};

}  // namespace mixtest
