// Helpers of the audio tests: decoders opened and closed as the engine does,
// whole-file reads, and ffmpeg's own decode of a fixture as 16-bit PCM.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "common/common.h"
#include "slide/slide_context.h"
#include "support/handles.h"
#include "support/pcm.h"
#include "support/support.h"

namespace audtest {

using kwtest::Kind;

struct DecoderClose {
    void operator()(AudioDecoder *d) const { AudioClose(d); }
};
using DecoderPtr = std::unique_ptr<AudioDecoder, DecoderClose>;

// Opens a fixture and sets its output format; null (with a test failure) when either fails.
inline DecoderPtr Open(const std::string &name, int channels, int rate, int64_t cut_start = 0,
                       int64_t cut_end = 0) {
    DecoderPtr d(AudioLoad2(kwtest::Fixture(name).c_str(), cut_start, cut_end));
    EXPECT_TRUE(d) << name << " error " << Kind(kw::GetLastError());
    if (d) {
        EXPECT_EQ(AudioSetOutFormat(d.get(), channels, rate), 1);
    }
    return d;
}

// Samples of everything AudioGetData delivers in reads of `chunk` bytes (at most
// `limit` bytes).
inline std::vector<int16_t> ReadAll(AudioDecoder *d, int chunk, size_t limit = SIZE_MAX) {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> buf(static_cast<size_t>(chunk));
    while (bytes.size() < limit) {
        int n = chunk;
        const int r = AudioGetData(d, buf.data(), &n);
        EXPECT_EQ(r, 1);
        if (r != 1 || n <= 0) break;
        bytes.insert(bytes.end(), buf.begin(), buf.begin() + n);
        if (n < chunk) break;
    }
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// ffmpeg's own decode of a fixture as interleaved s16 (extra arguments go before
// the output).
inline std::vector<int16_t> FfmpegPcm(const std::string &name, const std::vector<std::string> &extra = {}) {
    std::vector<int16_t> s = kwtest::FfmpegPcm(kwtest::Fixture(name), extra);
    EXPECT_FALSE(s.empty()) << name;
    return s;
}

// Largest absolute difference of a and b over their common length from the offsets.
inline int MaxDiff(const std::vector<int16_t> &a, size_t a_off, const std::vector<int16_t> &b, size_t b_off,
                   size_t count) {
    int worst = 0;
    for (size_t i = 0; i < count && a_off + i < a.size() && b_off + i < b.size(); ++i) {
        const int d = std::abs(int(a[a_off + i]) - int(b[b_off + i]));
        if (d > worst) worst = d;
    }
    return worst;
}

// Longest run of zero samples.
inline size_t LongestZeroRun(const std::vector<int16_t> &s) {
    size_t best = 0, run = 0;
    for (int16_t v : s) {
        run = v == 0 ? run + 1 : 0;
        if (run > best) best = run;
    }
    return best;
}

struct ProjectClose {
    void operator()(SlideContext *c) const { apiCloseMediaEditor(c); }
};
// A project closed (its threads joined) whatever the test does.
using ProjectPtr = std::unique_ptr<SlideContext, ProjectClose>;
inline ProjectPtr NewProject() { return ProjectPtr(apiCreateSlide()); }

inline int TrackCount(SlideContext *ctx) {
    int n = 0;
    for (AudioMedia *t = ctx->audio_media_list.load(); t; t = t->next.load()) ++n;
    return n;
}

// A track on the project's list with `path` and a cut, at timeline 0, as the
// adding calls leave it (no probe).
inline AudioMedia *AddTrack(SlideContext *ctx, const std::string &path, int64_t cut_start = 0,
                            int64_t cut_end = 0) {
    AudioMedia *t = apiAddAudioMedia2(ctx, path.c_str(), 0, 0, AUDIO_TRACK_NORMAL);
    EXPECT_NE(t, nullptr) << path;
    if (t) {
        apiSetAudioMediaCutTime(ctx, t, cut_start, cut_end);
    }
    return t;
}

}  // namespace audtest
