// Projects of other channel counts through an audio-only export: noise suppression
// in 5.1 cleans the front pair as a stereo project does and leaves the
// low-frequency channel alone.
#include "mix_test_util.h"

#include "support/pcm.h"

using namespace mixtest;

namespace {

std::vector<int16_t> ChannelOf(const std::vector<int16_t> &s, int channels, int c) {
    std::vector<int16_t> out(s.size() / channels);
    for (size_t f = 0; f < out.size(); ++f) out[f] = s[f * channels + c];
    return out;
}

double Db(double ratio) { return 20 * std::log10(ratio); }

std::vector<int16_t> Suppressed(const char *fixture, int channels) {
    kwtest::TempFolder dir;
    Export e(dir.file("out.wav"), channels);
    AudioMedia *t = e.Add(fixture);
    EXPECT_TRUE(t);
    if (!t) return {};
    EXPECT_EQ(apiSetAudioMediaNsLevel(e.project, t, 2), 1);
    EXPECT_EQ(e.Run(3000000), 1);
    return kwtest::FfmpegPcm(e.path);
}

TEST(ExportChannels, NoiseSuppressionIn51IsTheStereoOneWithTheLowFrequenciesLeftAlone) {
    const auto stereo = Suppressed("ns_front.wav", 2);
    const auto surround = Suppressed("ns51.wav", 6);
    const auto source = kwtest::FfmpegPcm(kwtest::Fixture("ns51.wav"));
    ASSERT_EQ(stereo.size() / 2, size_t(3 * 44100));
    ASSERT_EQ(surround.size() / 6, size_t(3 * 44100));
    const size_t from = 44100, to = 3 * 44100 - 4410;  // after the suppressor has adapted
    for (int c = 0; c < 2; ++c) {
        const double level = Rms(ChannelOf(surround, 6, c), from, to) / Rms(ChannelOf(stereo, 2, c), from, to);
        EXPECT_NEAR(Db(level), 0.0, 1.0) << "front channel " << c;
    }
    // The low-frequency channel: its own tone at its own level, in place.
    const auto lfe_in = ChannelOf(source, 6, 3), lfe_out = ChannelOf(surround, 6, 3);
    EXPECT_NEAR(Db(Rms(lfe_out, from, to) / Rms(lfe_in, from, to)), 0.0, 0.5);
    const auto at = kwtest::FindLanding(lfe_out, int64_t(from), lfe_in, int64_t(from), 1, 200, 4096);
    EXPECT_GT(at.score, 0.99);
    EXPECT_LE(std::abs(at.lag), 2);
    // Centre and back stay silent.
    for (int c : {2, 4, 5}) EXPECT_LT(Rms(ChannelOf(surround, 6, c), from, to), 30.0) << "channel " << c;
}

}  // namespace
