// A track at a constant speed (SoundTouch's rate: the pitch follows the speed) lands
// where its speed puts it, played on and after a seek, against the ffmpeg tool's own
// resampling of the source at that speed.
#include "audio_test_util.h"

#include "audio/audio_track_chain.h"

using namespace audtest;

namespace {

constexpr int kRate = 44100;
constexpr int kChunk = 441 * 4;

// The track's chunks for `frames` frames of timeline from `t0` (µs).
std::vector<int16_t> Play(SlideContext *ctx, AudioMedia *t, int64_t t0, int64_t frames) {
    std::vector<int16_t> out;
    for (int64_t f = 0; f < frames; f += 441) {
        const int n = SlideProcessAudioTrack(ctx, t, t0 + f * 1000000 / kRate, kChunk);
        EXPECT_EQ(n, kChunk);
        if (n != kChunk) break;
        const auto *s = reinterpret_cast<const int16_t *>(t->chunk_buffer);
        out.insert(out.end(), s, s + kChunk / 2);
    }
    return out;
}

TEST(TrackSpeed, SoundTouchRateLandsOnItsSampleAfterASeekAndAsItPlays) {
    for (double speed : {1.5, 1.234, 0.8}) {
        // Below 1 SoundTouch filters before it stretches: its filter's own delay of a
        // few frames comes on top.
        const int64_t within = speed < 1 ? 10 : 2;
        // The source at that speed: frame k of it is the source at k x speed.
        const auto fast = FfmpegPcm(
            "land.wav", {"-af", "asetrate=" + std::to_string(std::lround(kRate * speed)) + ",aresample=44100"});
        ProjectPtr p = NewProject();
        ASSERT_TRUE(p);
        AudioMedia *t = AddTrack(p.get(), kwtest::Fixture("land.wav"));
        ASSERT_TRUE(t);
        t->keep_pitch.store(0);
        ASSERT_EQ(apiSetAudioMediaPlaySpeed(p.get(), t, speed), 1);
        ASSERT_EQ(SlideOpenAudio(p.get(), t), 1);
        ASSERT_EQ(SlideSeekAudio(p.get(), t, 0), 1);
        // Played on: the speed is the one set, not its whole percent.
        const int64_t played = int64_t(2.2 / speed * kRate);
        const auto on = Play(p.get(), t, 0, played);
        const int64_t probe = played - 4096;
        const auto late = kwtest::FindLanding(on, probe, fast, probe, 2, 2000, 2048);
        EXPECT_GT(late.score, 0.7) << speed;
        EXPECT_LE(std::abs(late.lag), within) << speed << " played on";
        // After a seek: nothing of the old position, and the new one on its sample.
        const int64_t to = 1000000;
        ASSERT_EQ(SlideSeekAudio(p.get(), t, to), 1);
        const auto after = Play(p.get(), t, to, 8192);
        const auto land = kwtest::FindLanding(after, 256, fast, to * kRate / 1000000 + 256, 2, 2000, 2048);
        EXPECT_GT(land.score, 0.7) << speed;
        EXPECT_LE(std::abs(land.lag), within) << speed << " after the seek";
        const auto later = kwtest::FindLanding(after, 4096, fast, to * kRate / 1000000 + 4096, 2, 2000, 2048);
        EXPECT_LE(std::abs(later.lag), within) << speed << " after the seek, later";
        SlideCloseAudio(t);
    }
}

}  // namespace
