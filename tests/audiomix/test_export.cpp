// The audio thread pushing to the encoder: speed modes, effect stages, the end.
#include "mix_test_util.h"

#include "common/sync.h"

using namespace mixtest;

namespace {

TEST(ExportSpeed, DurationAndPitch) {
    const SpeedCurvePoint curve[3] = {{0, 2.0}, {2, 1.0}, {10, 1.0}};
    struct Case {
        const char *label;
        double speed;
        int keep_pitch;
        int filter;
        bool with_curve;
        double seconds, hz;
    } cases[] = {
        {"speed 1", 1.0, 0, 0, false, 4.0, 440},
        {"speed 2: SoundTouch's rate", 2.0, 0, 0, false, 2.0, 880},
        {"speed 2 keeping the pitch: SoX tempo", 2.0, 1, 0, false, 2.0, 440},
        {"speed 0.5", 0.5, 0, 0, false, 6.0, 220},  // 8 s of it, cut by the 6 s timeline
        {"a SoX chain beside SoundTouch's rate applies the speed once", 2.0, 0, AUDIO_FILTER_SOX, false, 2.0, 880},
        {"a speed curve: 2 s in 1 s, then 2 s", 1.0, 0, 0, true, 3.0, 440},
    };
    for (const Case &c : cases) {
        kwtest::TempFolder dir;
        Export e(dir.file("out.wav"));
        AudioMedia *t = e.Add("tone440.wav");
        ASSERT_TRUE(t);
        t->speed.store(c.speed);
        t->keep_pitch.store(c.keep_pitch);
        if (c.filter) apiSetAudioMediaFilter(e.project, t, c.filter);
        if (c.with_curve) {
            ASSERT_EQ(apiSetAudioMediaCurveRate(e.project, t, curve, 3), 1);
        }
        ASSERT_EQ(e.Run(6000000), 1) << c.label << " error " << Kind(kw::GetLastError());
        auto s = DecodeMono(e.path);
        EXPECT_NEAR(double(s.size()) / 44100, 6.0, 0.01) << c.label;  // the timeline, every chunk of it
        EXPECT_NEAR(AudibleSeconds(s), c.seconds, 0.06) << c.label;
        const size_t last = std::min<size_t>(size_t(c.seconds * 44100), s.size());
        const size_t from = c.with_curve ? size_t(1.2 * 44100) : size_t(0.2 * 44100);
        EXPECT_NEAR(Frequency(s, from, last - 4410), c.hz, c.hz * 0.01) << c.label;
        if (c.with_curve) {
            EXPECT_NEAR(Frequency(s, 4410, 40000), 880, 9) << c.label;  // the first second at speed 2
        }
    }
}

}  // namespace
