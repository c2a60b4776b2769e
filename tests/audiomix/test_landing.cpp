// Where the mix puts a track's samples, through an audio-only export: cut starts and
// timeline starts on their sample in every format, loops of exactly the cut, tracks
// that give nothing, measured against the ffmpeg tool's decode of the sources.
#include "mix_test_util.h"

#include "support/pcm.h"
#include "support/test_clock.h"

using namespace mixtest;

namespace {

constexpr int kRate = 44100;
constexpr int kCh = 2;

// The frame whose interval holds the time.
int64_t FrameOf(int64_t us) { return us * kRate / 1000000; }

std::vector<int16_t> Pcm(const std::string &path) {
    std::vector<int16_t> s = kwtest::FfmpegPcm(path);
    EXPECT_FALSE(s.empty()) << path;
    return s;
}

// The frame of ramp.wav that frame f of `s` holds.
int64_t RampIndex(const std::vector<int16_t> &s, int64_t f) {
    return int64_t(s[2 * f + 1] + 10000) / 1000 * 30000 + s[2 * f] + 15000;
}

const char *const kFormats[] = {"land.wav", "land.flac", "land.ogg", "land.mp3", "land.m4a"};

TEST(ExportLanding, CutStartsAndTimelineStartsLandOnTheirSample) {
    // Tracks that the mixing thread opens itself start from the run's own clock,
    // whatever play time an earlier (sought and stopped) preview left behind.
    const int64_t stale_play_time = 3010000;
    for (const char *name : kFormats) {
        const auto ref = Pcm(kwtest::Fixture(name));
        for (int64_t cut : {int64_t(123457), int64_t(1000000), int64_t(2345679)}) {
            for (int64_t at : {int64_t(0), int64_t(505000)}) {
                kwtest::TempFolder dir;
                Export e(dir.file("out.wav"));
                AudioMedia *t = e.Add(name, at, 0);
                ASSERT_TRUE(t);
                ASSERT_EQ(apiSetAudioMediaCutTime(e.project, t, cut, 0), 1);
                e.project->play_time.store(stale_play_time);
                ASSERT_EQ(e.Run(at + 300000), 1) << name;
                const auto got = Pcm(e.path);
                const int64_t lead = FrameOf(at);
                ASSERT_GE(int64_t(got.size()) / kCh, lead + 4096) << name;
                // Silence up to the track's own frame, then the cut from its frame.
                EXPECT_EQ(kwtest::LongestSilentRun(got, kCh, 0, lead), lead) << name << " at " << at;
                EXPECT_NE(got[lead * kCh], 0) << name << " cut " << cut << " at " << at;
                const auto land = kwtest::FindLanding(got, lead, ref, FrameOf(cut), kCh, 3000, 2048);
                EXPECT_GT(land.score, 0.99) << name << " cut " << cut << " at " << at;
                EXPECT_LE(std::abs(land.lag), 1) << name << " cut " << cut << " at " << at;
            }
        }
    }
}

TEST(ExportLoops, EachLoopIsTheCutToTheSampleAlonePlayingOrBesideAnother) {
    const int64_t cut_start = 250000, cut_end = 853457;
    const int64_t a = FrameOf(cut_start), L = FrameOf(cut_end) - a;
    for (const char *name : {"ramp.wav", "land.mp3"}) {
        const auto ref = Pcm(kwtest::Fixture(name));
        for (bool second_track : {false, true}) {
            kwtest::TempFolder dir;
            Export e(dir.file("out.wav"));
            AudioMedia *t = e.Add(name);
            ASSERT_TRUE(t);
            ASSERT_EQ(apiSetAudioMediaCutTime(e.project, t, cut_start, cut_end), 1);
            ASSERT_EQ(apiSetAudioMediaRepeat(e.project, t, 1), 1);
            // A second track of silence: the mix then sums every sample.
            if (second_track) {
                ASSERT_TRUE(e.Add("silence.wav"));
            }
            ASSERT_EQ(e.Run(3000000), 1);
            const auto got = Pcm(e.path);
            EXPECT_EQ(int64_t(got.size()) / kCh, 3 * kRate) << name;  // the timeline, to its last frame
            const int64_t frames = std::min<int64_t>(int64_t(got.size()) / kCh, 3 * kRate);
            const std::string label = std::string(name) + (second_track ? " with a second track" : " alone");
            if (std::string(name) == "ramp.wav") {
                int64_t wrong = 0, first_wrong = -1;
                for (int64_t f = 0; f < frames; ++f)
                    if (RampIndex(got, f) != a + f % L && wrong++ == 0) first_wrong = f;
                EXPECT_EQ(wrong, 0) << label << ", first at frame " << first_wrong;
                continue;
            }
            EXPECT_LT(kwtest::LongestSilentRun(got, kCh), 8) << label;
            for (int64_t loop = 0; (loop + 1) * L <= frames; ++loop) {
                const auto head = kwtest::FindLanding(got, loop * L, ref, a, kCh, 3000, 2048);
                EXPECT_LE(std::abs(head.lag), 1) << label << " loop " << loop;
                EXPECT_GT(head.score, 0.99) << label << " loop " << loop;
                const auto tail = kwtest::FindLanding(got, (loop + 1) * L - 2048, ref, a + L - 2048, kCh, 3000, 2048);
                EXPECT_LE(std::abs(tail.lag), 1) << label << " loop " << loop;
            }
        }
    }
}

// A track whose cut starts at or after its file's end has nothing to play: it gives
// silence and the mix goes on, first or last in the list, in export and preview.
TEST(ExportLanding, ATrackWithNothingToPlayIsSilentAndTheMixGoesOn) {
    const auto ramp = Pcm(kwtest::Fixture("ramp.wav"));
    for (int64_t cut : {int64_t(3000000), int64_t(5000000)}) {
        for (bool empty_first : {true, false}) {
            const std::string label = "cut " + std::to_string(cut) + (empty_first ? ", first" : ", last");
            auto configure = [&](SlideContext *ctx) {
                const char *order[2] = {empty_first ? "land.wav" : "ramp.wav", empty_first ? "ramp.wav" : "land.wav"};
                for (const char *f : order) {
                    AudioMedia *t = apiAddAudioMedia2(ctx, kwtest::Fixture(f).c_str(), 0, 0, AUDIO_TRACK_NORMAL);
                    ASSERT_TRUE(t);
                    t->keep_pitch.store(0);
                    if (std::string(f) == "land.wav") {
                        ASSERT_EQ(apiSetAudioMediaCutTime(ctx, t, cut, 0), 1);
                    }
                }
            };
            {
                kwtest::TempFolder dir;
                Export e(dir.file("out.wav"));
                configure(e.project);
                ASSERT_EQ(e.Run(1000000), 1) << label << " error " << Kind(kw::GetLastError());
                const auto got = Pcm(e.path);
                ASSERT_EQ(int64_t(got.size()) / kCh, kRate) << label;
                EXPECT_EQ(std::vector<int16_t>(got.begin(), got.end()),
                          std::vector<int16_t>(ramp.begin(), ramp.begin() + kRate * kCh))
                    << label;
            }
            {
                kwtest::StepClock clock;
                Listener l;
                l.keep = true;
                auto p = PreviewProject(l, 1000000, {});
                configure(p);
                p->totaltime.store(1000000);
                ASSERT_EQ(SlideStartAudioDispatch(p), 1);
                ASSERT_TRUE(WaitOver(p));
                EXPECT_EQ(l.end_calls.load(), 1) << label;
                EXPECT_EQ(l.messages_2.load(), 1) << label;
                EXPECT_EQ(kw::GetLastError(), 0) << label;
                ASSERT_EQ(l.pcm.size(), size_t(kRate * kCh)) << label;
                EXPECT_TRUE(std::equal(l.pcm.begin(), l.pcm.end(), ramp.begin())) << label;
            }
        }
    }
}

// Background music that cannot be opened is no part of the mix: the normal track
// plays at its own level, whether the music comes first in the list or last.
TEST(ExportMix, MusicThatCannotBeOpenedIsAbsentFromTheGainRules) {
    const auto ramp = Pcm(kwtest::Fixture("ramp.wav"));
    for (bool music_first : {true, false}) {
        kwtest::TempFolder dir;
        Export e(dir.file("out.wav"));
        const std::string missing = dir.file("no such music.mp3");
        auto add_music = [&] { ASSERT_EQ(apiSetAudioBackgroundMuisc(e.project, missing.c_str(), 0, 0), 1); };
        if (music_first) add_music();
        ASSERT_TRUE(e.Add("ramp.wav"));
        if (!music_first) add_music();
        ASSERT_EQ(e.Run(1000000), 1);
        const auto got = Pcm(e.path);
        ASSERT_EQ(got.size(), size_t(kRate * kCh));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), ramp.begin())) << (music_first ? "music first" : "music last");
    }
}

}  // namespace
