// The audio thread pushing to the encoder: speed modes, effect stages, the end.
#include "mix_test_util.h"

#include "common/sync.h"

#include <kerrow/export.h>
#include <kerrow/settings.h>

using namespace mixtest;

namespace {

TEST(ExportSpeed, DurationAndPitch) {
    const SpeedCurvePoint curve[3] = {{0, 2.0}, {2, 1.0}, {10, 1.0}};
    // Speed 20 for the first 0.1 s of output (2 s of media), then speed 1: the
    // resampler is held at speed 10 (a factor outside its range fails the run), so
    // about 1 s of media goes by in that 0.1 s and about 3 s follow.
    const SpeedCurvePoint fast[3] = {{0, 20.0}, {2, 1.0}, {10, 1.0}};
    struct Case {
        const char *label;
        double speed;
        int keep_pitch;
        int filter;
        const SpeedCurvePoint *curve;
        double seconds, hz;
    } cases[] = {
        {"speed 1", 1.0, 0, 0, nullptr, 4.0, 440},
        {"speed 2: SoundTouch's rate", 2.0, 0, 0, nullptr, 2.0, 880},
        {"speed 2 keeping the pitch: SoX tempo", 2.0, 1, 0, nullptr, 2.0, 440},
        {"speed 0.5", 0.5, 0, 0, nullptr, 6.0, 220},  // 8 s of it, cut by the 6 s timeline
        {"a SoX chain beside SoundTouch's rate applies the speed once", 2.0, 0, AUDIO_FILTER_SOX, nullptr, 2.0,
         880},
        {"a speed curve: 2 s in 1 s, then 2 s", 1.0, 0, 0, curve, 3.0, 440},
        {"a curve speed above 10 is held at 10", 1.0, 0, 0, fast, 3.05, 440},
    };
    for (const Case &c : cases) {
        kwtest::TempFolder dir;
        Export e(dir.file("out.wav"));
        AudioMedia *t = e.Add("tone440.wav");
        ASSERT_TRUE(t);
        t->speed.store(c.speed);
        t->keep_pitch.store(c.keep_pitch);
        if (c.filter) apiSetAudioMediaFilter(e.project, t, c.filter);
        if (c.curve) {
            ASSERT_EQ(apiSetAudioMediaCurveRate(e.project, t, c.curve, 3), 1);
        }
        ASSERT_EQ(e.Run(6000000), 1) << c.label << " error " << Kind(kw::GetLastError());
        auto s = DecodeMono(e.path);
        EXPECT_NEAR(double(s.size()) / 44100, 6.0, 0.002) << c.label;  // the timeline, every chunk of it
        EXPECT_NEAR(AudibleUntil(s), c.seconds, c.curve == fast ? 0.1 : 0.06) << c.label;
        EXPECT_LT(AudibleUntil(s) - AudibleSeconds(s), 0.15) << c.label;  // sound from the start
        const size_t last = std::min<size_t>(size_t(c.seconds * 44100), s.size());
        const size_t from = c.curve ? size_t(1.2 * 44100) : size_t(0.2 * 44100);
        EXPECT_NEAR(Frequency(s, from, last - 4410), c.hz, c.hz * 0.01) << c.label;
        if (c.curve == curve) {
            EXPECT_NEAR(Frequency(s, 4410, 40000), 880, 9) << c.label;  // the first second at speed 2
        }
    }
}

}  // namespace

namespace {

// Through the export itself: an audio-only ".wav" of a 4 s tone at speed 2.
TEST(ExportWav, SpeedTwoThroughTheExport) {
    struct Case {
        int keep_pitch;
        double hz;
    } cases[] = {{0, 880}, {1, 440}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keep_pitch ? "pitch kept" : "pitch follows");
        kwtest::TempFolder dir;
        kwtest::ProjectHandle p = kwtest::NewProject();
        AudioMedia *t = apiAddAudioMedia2(p, kwtest::Fixture("tone440.wav").c_str(), 0, 2000000, AUDIO_TRACK_NORMAL);
        ASSERT_TRUE(t);
        ASSERT_EQ(apiSetAudioMediaPlaySpeed(p, t, 2.0), 1);
        ASSERT_EQ(apiSetAudioSpeedPitchMode(p, t, c.keep_pitch), 1);
        const std::string path = dir.file("speed.wav");
        ASSERT_EQ(apiSetOutPath(p, path.c_str()), 1);
        ASSERT_EQ(apiEditMedia(p), 1) << Kind(kw::GetLastError());
        auto probe = kwtest::Ffprobe(path);
        ASSERT_EQ(probe["streams"].size(), 1u);
        EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 2.0, 0.02);
        auto s = DecodeMono(path);
        EXPECT_NEAR(AudibleUntil(s), 2.0, 0.06);
        EXPECT_NEAR(Frequency(s, 8820, 80000), c.hz, c.hz * 0.01);
    }
}

}  // namespace
