// The mix as a pure function: chunk sizes, type gains, overflow rescaling, fades.
#include <gtest/gtest.h>

#include <kerrow/audio_track.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/audio_mix.h"

namespace {

TEST(MixChunk, SizesAndTimeSteps) {
    struct Case {
        int channels, rate, bytes;
        int64_t us;
    } cases[] = {
        {2, 44100, 1764, 10000},
        {1, 48000, 960, 10000},
        {2, 22050, 880, 9977},
        {6, 44100, 5292, 10000},
        {1, 50, 2, 20000},  // below 100 Hz: still one frame per chunk, the timeline moves
        {2, 8, 4, 125000},
    };
    for (const Case &c : cases) {
        const int bytes = AudioChunkBytes(c.channels, c.rate);
        EXPECT_EQ(bytes, c.bytes) << c.channels << "x" << c.rate;
        EXPECT_EQ(AudioFramesToUs(bytes / (2 * c.channels), c.rate), c.us) << c.channels << "x" << c.rate;
    }
    EXPECT_EQ(AudioChunkBytes(0, 44100), 0);
    EXPECT_EQ(AudioChunkBytes(2, 0), 0);
    // Times on the timeline are frames: 595 s at 22050 Hz is its frame, not a sum of
    // 9977-µs steps; a time between two frames is in the earlier one's interval.
    EXPECT_EQ(AudioUsToFrames(595000000, 22050), 595LL * 22050);
    EXPECT_EQ(AudioFramesToUs(595LL * 22050, 22050), 595000000);
    EXPECT_EQ(AudioUsToFrames(505000, 44100), 22270);
    EXPECT_EQ(AudioUsToFrames(505012, 44100), 22271);
}

// The track only points into the caller's vector, which must outlive it. A null vector gives a
// track that takes part in the list but is not mixing.
AudioMixTrack Track(int type, double factor, const std::vector<int16_t> *s, int64_t ts = 0, int64_t te = 0) {
    AudioMixTrack k;
    k.type = type;
    k.factor = factor;
    k.timeline_start = ts;
    k.timeline_end = te;
    k.samples = s ? s->data() : nullptr;
    k.bytes = s ? static_cast<int>(s->size() * 2) : 0;
    k.mixing = s != nullptr;
    return k;
}

TEST(MixGain, TypeRules) {
    std::vector<int16_t> x(8, 1000);
    // At 3 s the range 2 s .. 5 s is active and 0 .. 2 s is over.
    const int64_t t = 3000000;
    // A normal track's own factor is ignored: 0.3 alone still gives 1.0. Beside music it gets 1
    // minus the music's factor. In the rows where ducking meets music, the music's gain is the
    // mean of its factor and 1 minus the ducking factor: (0.8 + 0.1) / 2 = 0.45 and (1.0 + 0.5) /
    // 2 = 0.75.
    struct Case {
        const char *label;
        std::vector<AudioMixTrack> tracks;
        std::vector<double> gains;
    } cases[] = {
        {"normal alone", {Track(0, 0.3, &x)}, {1.0}},
        {"music 0.8 against a normal track", {Track(1, 0.8, &x), Track(0, 1.0, &x)}, {0.8, 0.2}},
        {"a ducking track at 0.9 plays",
         {Track(1, 0.8, &x), Track(0, 1.0, &x), Track(2, 0.9, &x, 2000000, 5000000)},
         {0.45, 0.1, 0.9}},
        {"the ducking track is over", {Track(1, 0.8, &x), Track(0, 1.0, &x), Track(2, 0.9, &x, 0, 2000000)},
         {0.8, 0.2, 0.9}},
        {"a ducking range 0 .. 0 always ducks", {Track(0, 1.0, &x), Track(2, 0.7, &x)}, {0.3, 0.7}},
        {"a ducking track from 1 s open-ended never ducks", {Track(0, 1.0, &x), Track(2, 0.7, &x, 1000000, 0)},
         {1.0, 0.7}},
        {"music at 1.0 silences the normal track", {Track(1, 1.0, &x), Track(0, 1.0, &x)}, {1.0, 0.0}},
        {"music at 1.0 silences it while ducking too",
         {Track(1, 1.0, &x), Track(0, 1.0, &x), Track(2, 0.5, &x)},
         {0.75, 0.0, 0.5}},
        {"the first music track counts, playing or not",
         {Track(0, 1.0, &x), Track(1, 0.6, nullptr), Track(1, 0.2, &x)},
         {0.4, 0.4, 0.4}},
        {"another type plays at its factor", {Track(5, 0.25, &x), Track(0, 1.0, &x)}, {0.25, 1.0}},
    };
    for (const Case &c : cases) {
        // Gains are looked up by track index, so a row needs one gain for each track, including
        // those without samples.
        for (size_t i = 0; i < c.tracks.size(); ++i)
            EXPECT_NEAR(AudioMixTypeGain(c.tracks.data(), int(c.tracks.size()), int(i), t), c.gains[i], 1e-12)
                << c.label << " track " << i;
    }
}

TEST(MixSamples, OverflowIsRescaledPerSample) {
    std::vector<int16_t> a = {30000, 30000, 100, -30000}, b = {30000, 30000, 200, -30000};
    AudioMixTrack t[2] = {Track(3, 1.0, &a), Track(3, 1.0, &b)};
    std::vector<int16_t> out(4);
    ASSERT_EQ(AudioMixTracks(t, 2, 0, 10000000, 44100, 2, 8, out.data()), 8);
    EXPECT_LT(out[0], 32500);
    EXPECT_GT(out[0], 32490);
    EXPECT_EQ(out[2], 300);  // the scale is for the overflowing sample alone
    EXPECT_GT(out[3], -32500);
    EXPECT_LT(out[3], -32490);
}

TEST(MixSamples, SizesAndCopies) {
    std::vector<int16_t> a = {1, 2, 3, 4, 5, 6};
    std::vector<int16_t> out(8, 77);
    // The first track alone: its size, copied unchanged at full factor.
    AudioMixTrack one[2] = {Track(0, 1.0, &a), Track(0, 1.0, nullptr)};
    one[0].bytes = 6;
    EXPECT_EQ(AudioMixTracks(one, 2, 0, 0, 44100, 2, 16, out.data()), 6);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 3);
    EXPECT_EQ(out[3], 77);
    // Another track alone gives a whole chunk.
    AudioMixTrack second[2] = {Track(0, 1.0, nullptr), Track(0, 0.5, &a)};
    second[1].type = 3;
    second[1].bytes = 6;
    std::fill(out.begin(), out.end(), 77);
    EXPECT_EQ(AudioMixTracks(second, 2, 0, 0, 44100, 2, 16, out.data()), 16);
    EXPECT_EQ(out[1], 1);  // 2 x 0.5
    EXPECT_EQ(out[4], 0);
    // Nobody produced: a chunk of silence.
    AudioMixTrack none[1] = {Track(0, 1.0, nullptr)};
    std::fill(out.begin(), out.end(), 77);
    EXPECT_EQ(AudioMixTracks(none, 1, 0, 0, 44100, 2, 16, out.data()), 16);
    EXPECT_EQ(out[7], 0);
}

TEST(MixFades, TrackFadesAtTheirTimes) {
    const int rate = 44100;
    AudioMixTrack k = Track(0, 1.0, nullptr);
    k.fade_in = 1000000;
    EXPECT_NEAR(AudioMixFadeWeight(k, rate / 2, 0, rate), 0.5, 1e-9);
    EXPECT_NEAR(AudioMixFadeWeight(k, 0, 0, rate), 0.0, 1e-9);
    EXPECT_NEAR(AudioMixFadeWeight(k, rate, 0, rate), 1.0, 1e-9);
    EXPECT_NEAR(AudioMixFadeWeight(k, rate / 2 + 441, 0, rate), 0.5 + 441.0 / 44100, 1e-9);
    // An open-ended track's fade-out ends at the project total.
    AudioMixTrack o = Track(0, 1.0, nullptr);
    o.fade_out = 1000000;
    EXPECT_NEAR(AudioMixFadeWeight(o, 9 * rate + rate / 2, 10000000, rate), 0.5, 1e-9);
    EXPECT_NEAR(AudioMixFadeWeight(o, 8 * rate, 10000000, rate), 1.0, 1e-9);
    EXPECT_NEAR(AudioMixFadeWeight(o, 10 * rate, 10000000, rate), 0.0, 1e-9);
    o.timeline_end = 5000000;
    EXPECT_NEAR(AudioMixFadeWeight(o, 4 * rate + rate / 2, 10000000, rate), 0.5, 1e-9);
}

// Mixed chunk by chunk, a level signal with a track fade-in, a track fade-out and
// the mix fades follows straight ramps, one step per frame, on every channel, for
// 1, 2 and 6 channels.
TEST(MixFades, StraightRampsPerFrameForEveryChannelCount) {
    const int rate = 8000;
    const int64_t total = 3000000;
    for (int ch : {1, 2, 6}) {
        const int C = AudioChunkBytes(ch, rate);
        const int frames = C / (2 * ch);
        std::vector<int16_t> level(C / 2, 20000);
        AudioMixTrack k = Track(3, 1.0, &level, 500000, 2500000);
        k.fade_in = 1000000;
        k.fade_out = 250000;
        AudioMixTrack other = Track(3, 1.0, nullptr);  // a second track keeps the mix per sample
        AudioMixTrack tracks[2] = {k, other};
        std::vector<int16_t> out(C / 2);
        double worst = 0;
        for (int64_t first = 0; first < 3 * rate; first += frames) {
            ASSERT_EQ(AudioMixTracks(tracks, 2, first, total, rate, ch, C, out.data()), C);
            AudioMixFades(out.data(), C, first, total, rate, ch, 200000, 300000);
            for (int f = 0; f < frames; ++f) {
                const double x = double(first + f);
                auto ramp = [](double v) { return v < 0 ? 0.0 : (v > 1 ? 1.0 : v); };
                const double w = ramp((x - 0.5 * rate) / rate) * ramp((2.5 * rate - x) / (0.25 * rate)) *
                                 ramp(x / (0.2 * rate)) * ramp((3.0 * rate - x) / (0.3 * rate));
                for (int c = 0; c < ch; ++c) worst = std::max(worst, std::abs(out[f * ch + c] - 20000 * w));
            }
        }
        EXPECT_LE(worst, 2.0) << ch << " channels";
    }
}

}  // namespace
