// The host changes a track's effect settings and the mix settings over and over
// while the mixing thread runs: every setting is handed over whole (atomics, and the
// texts under the track's lock), the run ends and writes its file. Run it under
// ThreadSanitizer to see the hand-over race-free.
#include "mix_test_util.h"

using namespace mixtest;

namespace {

TEST(ExportSettings, AHostChangingSettingsDuringARunRacesWithNothing) {
    kwtest::TempFolder dir;
    Export e(dir.file("out.wav"));
    AudioMedia *t = e.Add("tone440.wav");
    ASSERT_TRUE(t);
    SlideContext *ctx = e.project;
    ASSERT_EQ(apiSetAudioMediaFilter(ctx, t, AUDIO_FILTER_SOX), 1);
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::thread host([&] {
        const char *names[2] = {"echo", "reverb"};
        const char *params[2] = {"0.8|0.88|60|0.4", "50|50|100"};
        int32_t freq[31] = {};
        float gain[31] = {};
        int64_t last = -1;
        for (int i = 0; !done.load(); ++i) {
            // A round for every chunk of audio the run has made. (Read relaxed: the
            // host's changes are then ordered with nothing the thread does, as a
            // real host's are.)
            const int64_t now = ctx->audio_clock.load(std::memory_order_relaxed);
            if (now == last) {
                std::this_thread::yield();
                --i;
                continue;
            }
            last = now;
            const int k = i % 2;
            apiSetAudioMediaSoxEffectByName(ctx, t, names[k], params[k]);
            apiSetAudioMediaSoxEffect(ctx, t, 1 + k, k);
            apiSetAudioMediaSoxReverbEffect(ctx, t, 50 + k, 50, 100, 0, 0, 0);
            apiSetAudioMediaSoundTouchParam(ctx, t, 1.0 + 0.1 * k, 1.0, 1.0);
            AudioEchoParam echo{};
            echo.values[1] = float(k);
            apiSetAudioMediaEchoParam(ctx, t, &echo);
            AudioReverbParam reverb{};
            apiSetAudioMediaReverbParam(ctx, t, &reverb);
            apiSetAudioMediaFFmpegFilter(ctx, t, k ? "volume=0.9" : "");
            gain[20] = float(k);
            apiSetAudioEq(ctx, t, freq, gain);
            apiSetAudioFadeTime(ctx, 100000 * k, 200000 * k);
            apiSetAudioSoundTouchParam(ctx, 1.0, 1.0 + 0.05 * k, 1.0);
            apiSetAudioFilter(ctx, k ? AUDIO_FILTER_SOUND_TOUCH : 0);
            rounds.fetch_add(1);
        }
    });
    const int rc = e.Run(3000000);
    done.store(true);
    host.join();
    EXPECT_EQ(rc, 1) << Kind(kw::GetLastError());
    EXPECT_GE(rounds.load(), 5);
    EXPECT_NEAR(double(DecodeMono(e.path).size()) / 44100, 3.0, 0.01);
}

}  // namespace
