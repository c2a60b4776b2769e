// The graphic equaliser on generated tones: band response, channel separation,
// identity at 0 dB, the curve and the band settings.
#include <gtest/gtest.h>

#include <memory>

#include <kerrow/kw_types.h>

#include "AudioFilter/audio_filter.h"
#include "AudioFilter/effect_equalization.h"
#include "audio_test_util.h"

using namespace audiotest;

namespace {

constexpr int kRate = 44100;
constexpr int kChunk = 441;  // frames of one 10 ms chunk

struct EqFree {
    void operator()(AudioEqContext *c) const { AudioEqContextFree(c); }
};
using EqPtr = std::unique_ptr<AudioEqContext, EqFree>;

EqPtr MakeEq(int channels, const std::vector<std::pair<int, float>> &bands) {
    int freq[31] = {};
    float gain[31] = {};
    for (size_t i = 0; i < bands.size(); ++i) {
        freq[i] = bands[i].first;
        gain[i] = bands[i].second;
    }
    if (bands.empty()) freq[0] = 1000;  // every gain 0 dB
    EqPtr eq(AudioEqContextCreate(kRate, channels));
    EXPECT_NE(eq, nullptr);
    if (eq) {
        EXPECT_EQ(AudioEqSetBands(eq.get(), freq, gain), 1);
    }
    return eq;
}

// Runs the signal through in place, chunk by chunk as the mixing thread does.
std::vector<int16_t> RunEq(AudioEqContext *eq, const std::vector<int16_t> &in, int channels, int chunk = kChunk) {
    std::vector<int16_t> out, buf;
    const size_t frames = in.size() / channels;
    for (size_t f = 0; f < frames; f += chunk) {
        const int n = static_cast<int>(std::min<size_t>(chunk, frames - f));
        buf.assign(in.begin() + f * channels, in.begin() + (f + n) * channels);
        const int got = AudioEqProcess(eq, buf.data(), n, buf.data(), n);
        EXPECT_GE(got, 0);
        if (got > 0) out.insert(out.end(), buf.begin(), buf.begin() + got * channels);
    }
    return out;
}

// Level change of a tone, measured over the middle of the output (its first frame
// is the first input frame: the filter's delay is dropped).
double GainDb(const std::vector<int16_t> &in, const std::vector<int16_t> &out, int c) {
    const auto a = Channel(in, 2, c, 20000, 60000);
    const auto b = Channel(out, 2, c, 20000, 60000);
    return Db(Rms(b) / Rms(a));
}

TEST(Equalizer, BandAt1000RaisesOnlyItsTone) {
    const auto tone1k = ReadS16("tone1000.s16");
    const auto tone100 = ReadS16("tone100.s16");
    auto eq = MakeEq(2, {{1000, 12.0f}});
    const auto out1k = RunEq(eq.get(), tone1k, 2);
    ASSERT_GT(out1k.size(), 120000u);
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(GainDb(tone1k, out1k, c), 9.0, 0.3) << c;
    eq = MakeEq(2, {{1000, 12.0f}});
    const auto out100 = RunEq(eq.get(), tone100, 2);
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(GainDb(tone100, out100, c), 0.0, 0.1) << c;
}

TEST(Equalizer, LeftOnlyToneLeavesRightSilent) {
    const auto in = ReadS16("left1000.s16");
    auto eq = MakeEq(2, {{1000, 12.0f}, {500, -6.0f}});
    const auto out = RunEq(eq.get(), in, 2);
    ASSERT_GT(out.size(), 120000u);
    for (size_t f = 0; f < out.size() / 2; ++f) ASSERT_EQ(out[2 * f + 1], 0) << f;
    EXPECT_NEAR(GainDb(in, out, 0), 9.0, 0.5);
}

// At 0 dB the filter is a delay of 4095 frames that is dropped: the output is the
// input, frame for frame and channel for channel, whatever the chunk size.
TEST(Equalizer, ZeroGainsReturnTheInput) {
    const auto in = ReadS16("mixed.s16");
    for (int chunk : {441, 1000, 37}) {
        SCOPED_TRACE(chunk);
        auto eq = MakeEq(2, {});
        const auto out = RunEq(eq.get(), in, 2, chunk);
        ASSERT_GT(out.size(), 100000u);
        int diff = 0;
        for (size_t i = 0; i < out.size(); ++i) diff = std::max(diff, std::abs(out[i] - in[i]));
        EXPECT_EQ(diff, 0);
    }
    // One channel and three channels work the same way.
    for (int ch : {1, 3}) {
        SCOPED_TRACE(ch);
        auto eq = MakeEq(ch, {});
        std::vector<int16_t> sig(in.begin(), in.begin() + (in.size() / 2 / ch) * ch);
        for (size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<int16_t>(sig[i] + (i % ch) * 1000);
        const auto out = RunEq(eq.get(), sig, ch);
        ASSERT_GT(out.size(), 20000u);
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], sig[i]) << i;
    }
}

// Output comes once a block of 8194 frames is gathered; from then on the frames out
// keep up with the frames in.
TEST(Equalizer, OutputStartsAfterOneBlock) {
    auto eq = MakeEq(2, {});
    std::vector<int16_t> buf(kChunk * 2, 100);
    int first = -1, total = 0;
    for (int call = 1; call <= 60; ++call) {
        const int got = AudioEqProcess(eq.get(), buf.data(), kChunk, buf.data(), kChunk);
        ASSERT_GE(got, 0);
        ASSERT_LE(got, kChunk);
        if (got > 0 && first < 0) first = call;
        total += got;
    }
    EXPECT_EQ(first, 19);  // 19 x 441 >= 8194 > 18 x 441
    // Three blocks were filtered by call 60 (60 x 441 = 26460 >= 3 x 8194); a call
    // without input hands out the rest of them.
    std::vector<int16_t> rest(2 * 3 * 8194);
    total += AudioEqProcess(eq.get(), rest.data(), 0, rest.data(), 3 * 8194);
    EXPECT_EQ(total, 3 * 8194 - 4095);
}

TEST(Equalizer, CurveAndPreparation) {
    EffectEqualization eq;
    int freq[31] = {};
    float gain[31];
    for (float &g : gain) g = 6.0f;
    eq.SetBandGains(freq, gain);
    ASSERT_TRUE(eq.Prepare(44100));
    EXPECT_EQ(eq.BandsInUse(), 31);
    EXPECT_DOUBLE_EQ(eq.TopFrequency(), 22050.0);
    EXPECT_NEAR(eq.Curve().ValueAt(0.0), 5.25, 1e-9);
    // +6 dB from the second band to the second-to-last band.
    const double lo = std::log10(20.0), span = std::log10(22050.0) - lo;
    for (double f : {25.0, 100.0, 1000.0, 12500.0, 16000.0})
        EXPECT_NEAR(eq.Curve().ValueAt((std::log10(f) - lo) / span), 6.0, 1e-6) << f;

    struct Case { int rate; bool ok; int bands; };
    for (const Case &c : {Case{40, false, 31}, Case{45, false, 31}, Case{50, true, 2}, Case{8000, true, 24},
                          Case{22050, true, 28}, Case{32000, true, 30}, Case{40000, true, 31}}) {
        SCOPED_TRACE(c.rate);
        EffectEqualization e;
        e.SetBandGains(freq, gain);
        EXPECT_EQ(e.Prepare(c.rate), c.ok);
        EXPECT_EQ(e.BandsInUse(), c.bands);
        if (!c.ok) continue;
        // A band at the top frequency (40000 Hz) must not make the design undefined.
        for (int i = 0; i <= 8192; i += 512) ASSERT_TRUE(std::isfinite(e.ResponseReal()[i])) << i;
    }
    EXPECT_EQ(AudioEqContextCreate(44100, 0), nullptr);
    EXPECT_EQ(AudioEqContextCreate(0, 2), nullptr);
    auto bad = EqPtr(AudioEqContextCreate(45, 1));
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ((-AudioEqSetBands(bad.get(), freq, gain)) & 0xFFFF, SLIDE_ERR_BAD_ARGUMENT);
}

TEST(Equalizer, BandSettings) {
    struct Case {
        const char *name;
        std::vector<std::pair<int, float>> set;  // (frequency, gain) in call order
        std::vector<std::pair<int, double>> want;  // (band, gain); all others 0
    };
    std::vector<std::pair<int, float>> by_index;
    std::vector<std::pair<int, double>> by_index_want;
    for (int i = 0; i < 31; ++i) {
        by_index.push_back({0, i + 1.0f});
        by_index_want.push_back({i, i + 1.0});
    }
    const Case cases[] = {
        {"frequencies all 0: table order", by_index, by_index_want},
        {"1000 and 31 name their bands", {{1000, 3.0f}, {31, -4.0f}}, {{17, 3.0}, {2, -4.0}}},
        {"999 names nothing", {{999, 5.0f}}, {}},
        {"a band named twice keeps the later gain", {{100, 1.0f}, {100, 2.0f}}, {{7, 2.0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int freq[31] = {};
        float gain[31] = {};
        for (size_t i = 0; i < c.set.size(); ++i) {
            freq[i] = c.set[i].first;
            gain[i] = c.set[i].second;
        }
        EffectEqualization eq;
        EXPECT_TRUE(eq.SetBandGains(freq, gain));
        std::vector<double> want(31, 0.0);
        for (auto [band, g] : c.want) want[band] = g;
        for (int b = 0; b < 31; ++b) EXPECT_DOUBLE_EQ(eq.BandGain(b), want[b]) << b;
    }
}

TEST(Equalizer, LongCallPassesUnchanged) {
    auto eq = MakeEq(1, {{1000, 12.0f}});
    std::vector<int16_t> buf(5 * kRate + 1);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<int16_t>(i % 2000);
    const auto copy = buf;
    const int n = static_cast<int>(buf.size());
    EXPECT_EQ(AudioEqProcess(eq.get(), buf.data(), n, buf.data(), n), n);
    EXPECT_EQ(buf, copy);
}

}  // namespace
