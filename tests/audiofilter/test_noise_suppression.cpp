// Noise suppression: white noise under a tone loses its noise and keeps the tone;
// levels, restarts and the format the stage gives back.
#include <gtest/gtest.h>

#include <kerrow/kw_types.h>

#include <memory>

#include "AudioFilter/audio_filter.h"
#include "audio_test_util.h"

extern "C" {
#include <libavutil/fifo.h>
}

using namespace audiotest;

namespace {

constexpr int kRate = 44100;
constexpr int kChunkBytes = 441 * 4;  // 10 ms of stereo

struct NsFree {
    void operator()(NsStage *s) const { NsStageFree(s); }
};
using NsPtr = std::unique_ptr<NsStage, NsFree>;

// Runs a stereo signal through the stage chunk by chunk; the passes that need more
// input give nothing, as in the track step.
std::vector<int16_t> RunNs(NsStage *st, const std::vector<int16_t> &in, int level, int *passes_to_first = nullptr) {
    std::vector<int16_t> out, chunk(kChunkBytes / 2);
    bool restart = true;
    int passes = 0;
    for (size_t pos = 0; pos + chunk.size() <= in.size(); pos += chunk.size()) {
        std::copy(in.begin() + pos, in.begin() + pos + chunk.size(), chunk.begin());
        const int r = NsStageProcess(st, level, restart, reinterpret_cast<uint8_t *>(chunk.data()), kChunkBytes, kChunkBytes);
        restart = false;
        EXPECT_GE(r, 0);
        ++passes;
        if (r == kChunkBytes) {
            if (out.empty() && passes_to_first) *passes_to_first = passes;
            out.insert(out.end(), chunk.begin(), chunk.end());
        }
    }
    return out;
}

// The left channel while the tone is silent: from 0.3 s to 0.5 s of every half
// second in [from, to) seconds.
std::vector<double> Pauses(const std::vector<int16_t> &s, double from, double to) {
    std::vector<double> x;
    for (double t = from; t + 0.5 <= to + 1e-9; t += 0.5) {
        const auto part = Channel(s, 2, 0, static_cast<size_t>((t + 0.3) * kRate), static_cast<size_t>((t + 0.5) * kRate));
        x.insert(x.end(), part.begin(), part.end());
    }
    return x;
}

TEST(NoiseSuppression, NoiseGoesAndTheToneStays) {
    const auto in = ReadS16("noise_tone.s16");
    NsPtr st(NsStageCreate(kRate, 2));
    ASSERT_NE(st, nullptr);
    const auto out = RunNs(st.get(), in, 4);
    ASSERT_GT(out.size(), in.size() * 9 / 10);
    // After a second of adaptation. The tone sounds in bursts: a steady tone is
    // what this suppressor takes for noise (it lowers one by 6 to 21 dB).
    const auto a = Channel(in, 2, 0, 1 * kRate, 3 * kRate);
    const auto b = Channel(out, 2, 0, 1 * kRate, 3 * kRate);
    EXPECT_NEAR(Db(ToneAmplitude(b, 1000, kRate) / ToneAmplitude(a, 1000, kRate)), 0.0, 1.0);
    EXPECT_LT(Db(Rms(Pauses(out, 1, 3)) / Rms(Pauses(in, 1, 3))), -10.0);
}

TEST(NoiseSuppression, MildestPolicyStillLowersNoise) {
    const auto in = ReadS16("noise.s16");
    NsPtr mild(NsStageCreate(kRate, 2));
    NsPtr strong(NsStageCreate(kRate, 2));
    const auto a = Channel(in, 2, 0, 2 * kRate, 3 * kRate);
    const double m = Rms(Channel(RunNs(mild.get(), in, 1), 2, 0, 2 * kRate, 3 * kRate));
    const double s = Rms(Channel(RunNs(strong.get(), in, 4), 2, 0, 2 * kRate, 3 * kRate));
    EXPECT_LT(Db(m / Rms(a)), -3.0);
    EXPECT_LT(s, m);  // policy 3 removes more than policy 0
}

// Different left and right come out as one signal on both channels.
TEST(NoiseSuppression, ChannelsComeOutIdentical) {
    const auto in = ReadS16("mixed.s16");
    NsPtr st(NsStageCreate(kRate, 2));
    int first = 0;
    const auto out = RunNs(st.get(), in, 1, &first);
    ASSERT_GT(out.size(), 100000u);
    // One 441-frame chunk gives one 320-sample frame; the first chunk comes once
    // the converters have filled.
    EXPECT_GE(first, 2);
    EXPECT_LE(first, 4);
    for (size_t f = 0; f < out.size() / 2; ++f) ASSERT_EQ(out[2 * f], out[2 * f + 1]) << f;
}

TEST(NoiseSuppression, LevelsAndRestart) {
    std::vector<int16_t> chunk(kChunkBytes / 2, 100);
    for (int level : {0, 5, -1}) {
        SCOPED_TRACE(level);
        NsPtr st(NsStageCreate(kRate, 2));
        int r = 0;
        for (int i = 0; i < 4 && r == 0; ++i)
            r = NsStageProcess(st.get(), level, i == 0, reinterpret_cast<uint8_t *>(chunk.data()), kChunkBytes, kChunkBytes);
        EXPECT_EQ((-r) & 0xFFFF, SLIDE_ERR_BAD_ARGUMENT);
        EXPECT_EQ(st->groups[0].ns, nullptr);
    }
    // A restart drops what waits in the stage and makes a new suppressor.
    NsPtr st(NsStageCreate(kRate, 2));
    for (int i = 0; i < 3; ++i)
        NsStageProcess(st.get(), 2, false, reinterpret_cast<uint8_t *>(chunk.data()), kChunkBytes, kChunkBytes);
    ASSERT_NE(st->groups[0].ns, nullptr);
    ASSERT_GT(av_fifo_can_read(st->groups[0].fifo_in) + av_fifo_can_read(st->groups[0].fifo_out), 0u);
    EXPECT_EQ(NsStageProcess(st.get(), 3, true, reinterpret_cast<uint8_t *>(chunk.data()), 0, kChunkBytes), 0);
    EXPECT_EQ(st->groups[0].ns, nullptr);
    EXPECT_EQ(av_fifo_can_read(st->groups[0].fifo_in) + av_fifo_can_read(st->groups[0].fifo_out), 0u);
    EXPECT_EQ(NsStageCreate(kRate, 0), nullptr);
    EXPECT_EQ(NsStageCreate(0, 2), nullptr);
    EXPECT_EQ((-NsStageProcess(st.get(), 1, false, reinterpret_cast<uint8_t *>(chunk.data()), 3, kChunkBytes)) & 0xFFFF,
              SLIDE_ERR_BAD_ARGUMENT);
}

// A short last chunk (a few frames) is held by the converter, not an error.
TEST(NoiseSuppression, ShortChunkIsNoFailure) {
    NsPtr st(NsStageCreate(kRate, 2));
    std::vector<int16_t> chunk(kChunkBytes / 2, 0);
    EXPECT_EQ(NsStageProcess(st.get(), 1, true, reinterpret_cast<uint8_t *>(chunk.data()), 4, kChunkBytes), 0);
}

}  // namespace
