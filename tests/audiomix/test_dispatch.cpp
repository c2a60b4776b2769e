// The audio thread in preview (paced on a test clock), its controls and its end,
// and the effect stages of a track through an export.
#include "mix_test_util.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "support/test_clock.h"

using namespace mixtest;

namespace {

// ---------------------------------------------------------------- effect stages

TEST(ExportStages, EachStageChangesTheOutput) {
    // Each row pairs a setup, run on the track before the export, with a check that gets the
    // decoded output first and the decoded source fixture second, both as mono samples at 44100
    // Hz.
    struct Case {
        const char *label;
        const char *fixture;
        std::function<void(SlideContext *, AudioMedia *)> setup;
        std::function<void(const std::vector<int16_t> &out, const std::vector<int16_t> &in)> check;
    } cases[] = {
        {"equaliser: -20 dB around 440 Hz", "tone440.wav",
         [](SlideContext *c, AudioMedia *t) {
             int32_t f[31] = {};
             float g[31] = {};
             g[13] = g[14] = -20.0f;  // the 400 and 500 Hz bands
             ASSERT_EQ(apiSetAudioEq(c, t, f, g), 1);
         },
         [](const std::vector<int16_t> &out, const std::vector<int16_t> &in) {
             // -20 dB is an amplitude factor of 0.1, so the limit of 0.2 leaves room for the
             // filter's slopes. The window runs from second 1 to second 3 and skips the filter's
             // start.
             EXPECT_LT(Rms(out, 44100, 3 * 44100), 0.2 * Rms(in, 44100, 3 * 44100));
         }},
        {"a nearly flat equaliser: every chunk is the filtered input, in place", "tone440.wav",
         [](SlideContext *c, AudioMedia *t) {
             int32_t f[31] = {};
             float g[31] = {};
             g[30] = 0.5f;  // 20 kHz only
             ASSERT_EQ(apiSetAudioEq(c, t, f, g), 1);
         },
         [](const std::vector<int16_t> &out, const std::vector<int16_t> &in) {
             // Samples are compared index by index, so a shifted or repeated chunk shows up here
             // even where its level would be right.
             int worst = 0;
             for (size_t i = 0; i < 3 * 44100 && i < out.size() && i < in.size(); ++i)
                 worst = std::max(worst, std::abs(int(out[i]) - int(in[i])));
             EXPECT_LT(worst, 400);  // stale input mixed into a chunk would differ by the tone's swing
         }},
        {"noise suppression lowers noise", "noise.wav",
         [](SlideContext *c, AudioMedia *t) { ASSERT_EQ(apiSetAudioMediaNsLevel(c, t, 3), 1); },
         [](const std::vector<int16_t> &out, const std::vector<int16_t> &in) {
             // The window ends 4410 samples, or 0.1 s, before the end of the output, so the tail
             // does not count.
             EXPECT_LT(Rms(out, 44100, 3 * 44100 - 4410), 0.5 * Rms(in, 44100, 3 * 44100 - 4410));
         }},
        {"the SoX chain's echo sounds after the burst", "burst.wav",
         [](SlideContext *c, AudioMedia *t) {
             ASSERT_EQ(apiSetAudioMediaSoxEffect(c, t, 1, 1), 1);
             ASSERT_EQ(apiSetAudioMediaFilter(c, t, AUDIO_FILTER_SOX), 1);
         },
         [](const std::vector<int16_t> &out, const std::vector<int16_t> &in) {
             // Sample 26460 is 0.6 s. The source has to be silent from there on, otherwise the
             // next line could measure the burst itself instead of its echo.
             EXPECT_LT(Rms(in, 26460, 2 * 44100), 1.0);
             EXPECT_GT(Rms(out, 26460, 2 * 44100), 100.0);
         }},
        {"type 18 keeps its SoX echo preset beside the sound filter", "burst.wav",
         [](SlideContext *c, AudioMedia *t) {
             ASSERT_EQ(apiSetAudioMediaSoxEffect(c, t, 1, 1), 1);
             ASSERT_EQ(apiSetAudioMediaFilter(c, t, AUDIO_FILTER_COMBINED), 1);
         },
         [](const std::vector<int16_t> &out, const std::vector<int16_t> &) {
             // The row before this one shows that the source is silent in this window, so a level
             // above 100 can only come from the echo.
             EXPECT_GT(Rms(out, 26460, 2 * 44100), 100.0);
         }},
        {"noise suppression beside a pitch-keeping speed leaves no gaps", "tone440.wav",
         [](SlideContext *c, AudioMedia *t) {
             ASSERT_EQ(apiSetAudioMediaNsLevel(c, t, 1), 1);
             // At speed 1.5 the 4 s tone lasts about 2.67 s, so it still sounds throughout the
             // range up to 2 s that the check scans.
             t->speed.store(1.5);
             t->keep_pitch.store(1);
         },
         [](const std::vector<int16_t> &out, const std::vector<int16_t> &) {
             // Every 10 ms of the tone keeps its level (a silent chunk let into the
             // suppressor would show as a hole).
             const double level = Rms(out, 22050, 66150);
             int holes = 0;
             // From 0.5 s to 2 s this makes 150 windows of 441 samples. Each holds about 4.4
             // periods of 440 Hz, enough for a steady RMS, so one dropped chunk pulls a window
             // below half the level.
             for (size_t w = 22050; w + 441 <= 2 * 44100; w += 441)
                 if (Rms(out, w, w + 441) < 0.5 * level) ++holes;
             EXPECT_EQ(holes, 0);
         }},
        {"a live filter of the sound-filter library muffles 5 kHz", "tone5k.wav",
         [](SlideContext *c, AudioMedia *t) { ASSERT_EQ(apiSetAudioMediaFilter(c, t, 2), 1); },
         [](const std::vector<int16_t> &out, const std::vector<int16_t> &in) {
             EXPECT_LT(Rms(out, 44100, 3 * 44100), 0.2 * Rms(in, 44100, 3 * 44100));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Folder and project are new for every row, so no effect carries over into the next one.
        kwtest::TempFolder dir;
        Export e(dir.file("out.wav"));
        AudioMedia *t = e.Add(c.fixture);
        ASSERT_TRUE(t);
        // A failed ASSERT inside setup returns from the lambda only. The test is then marked as
        // failed, but this row still runs its export.
        c.setup(e.project, t);
        ASSERT_EQ(e.Run(3000000), 1) << Kind(kw::GetLastError());
        auto out = DecodeMono(e.path);
        auto in = DecodeMono(kwtest::Fixture(c.fixture));
        // The checks index up to 3 s of output, so the length is settled first. The tolerance of
        // 0.01 s is one 10 ms chunk.
        ASSERT_NEAR(double(out.size()) / 44100, 3.0, 0.01);
        c.check(out, in);
    }
}

TEST(ExportMix, TwoTracksAndTheMixFilter) {
    kwtest::TempFolder dir;
    {
        // Background music at 0.8 and a normal track: 0.8 and 0.2 of the same tone.
        Export e(dir.file("duo.wav"));
        AudioMedia *music = e.Add("tone440.wav", 0, 0, AUDIO_TRACK_BACKGROUND);
        AudioMedia *voice = e.Add("tone440.wav");
        ASSERT_TRUE(music && voice);
        // The normal track gets the remainder, 1 - 0.8 = 0.2. Both tracks carry the same tone in
        // phase, so the sum is 0.8 + 0.2 = 1.0 times the tone and its RMS must match the fixture's
        // within 1 %.
        music->factor.store(0.8);
        ASSERT_EQ(e.Run(2000000), 1);
        auto solo = DecodeMono(kwtest::Fixture("tone440.wav"));
        auto out = DecodeMono(e.path);
        EXPECT_NEAR(Rms(out, 4410, 80000), Rms(solo, 4410, 80000), Rms(solo, 4410, 80000) * 0.01);
    }
    // The mix filter, on every run (not only the first after it was set).
    Export e(dir.file("first.wav"));
    AudioMedia *t = e.Add("tone5k.wav");
    ASSERT_TRUE(t);
    // The filter is set on the project and the track has none, so the drop at 5 kHz comes from the
    // mix stage.
    ASSERT_EQ(apiSetAudioFilter(e.project, 2), 1);
    ASSERT_EQ(e.Run(2000000), 1);
    auto in = DecodeMono(kwtest::Fixture("tone5k.wav"));
    EXPECT_LT(Rms(DecodeMono(e.path), 44100, 80000), 0.2 * Rms(in, 44100, 80000));
    // Only the path changes between the runs. The filter is not set again, so the second file
    // shows whether it outlives a run.
    e.path = dir.file("second.wav");
    ASSERT_EQ(e.Run(2000000), 1);
    EXPECT_LT(Rms(DecodeMono(e.path), 44100, 80000), 0.2 * Rms(in, 44100, 80000));
}

TEST(ExportEnd, AStopStillFinishesTheEncodersAudio) {
    kwtest::TempFolder dir;
    Export e(dir.file("stopped.wav"));
    ASSERT_TRUE(e.Add("tone440.wav"));
    SlideContext *ctx = e.project;
    // Run blocks until the export is over, so the stop has to come from another thread.
    std::thread stopper([ctx] {
        kw::platform::PollUntil([ctx] { return ctx->audio_clock.load() >= 500000; }, 1, 60000);
        // This is stored whether or not the poll reached its mark, so a stalled clock cannot leave
        // Run going through the ten minutes.
        ctx->stop.store(1);
    });
    const int rc = e.Run(600000000);  // ten minutes of timeline, stopped after half a second
    // Nothing between the thread's start and this join may return early: destroying a joinable
    // std::thread terminates the process. Hence the EXPECTs come after it.
    stopper.join();
    EXPECT_EQ(rc, 1);  // the writers finished: the audio was marked finished
    EXPECT_EQ(ctx->play_status.load(), SLIDE_STATUS_STOPPED);
    EXPECT_EQ(ctx->audio_media_list.load()->decoder.load(), nullptr);  // tracks closed
    EXPECT_GE(double(DecodeMono(e.path).size()) / 44100, 0.5);
}

// ---------------------------------------------------------------- preview

TEST(Preview, PacedAtMost100MsAheadToTheEnd) {
    kwtest::StepClock clock;
    Listener l;
    auto p = PreviewProject(l, 1000000);
    const int64_t start = kw::platform::MonotonicMs();
    ASSERT_EQ(SlideStartAudioDispatch(p), 1);
    ASSERT_TRUE(WaitOver(p));
    // 100 chunks of 1764 bytes, 10 ms each, make 176400 bytes.
    EXPECT_EQ(l.bytes.load(), 4 * 44100);  // one second, every chunk
    EXPECT_EQ(l.calls.load(), 100);
    EXPECT_LT(l.worst_ahead_ms.load(), 100);
    // The last chunk may go out almost 100 ms early, so a timeline of 1000 ms takes at least 900
    // ms of clock.
    EXPECT_GE(kw::platform::MonotonicMs() - start, 900);  // the clock had to move with the audio
    EXPECT_EQ(l.end_calls.load(), 1);
    EXPECT_EQ(l.messages_2.load(), 1);
    EXPECT_EQ(p->play_status.load(), SLIDE_STATUS_STOPPED);
    EXPECT_EQ(p->audio_clock.load(), 1000000);
    EXPECT_EQ(p->audio_media_list.load()->decoder.load(), nullptr);
}

TEST(Preview, PauseParksAndSeekMovesTheClock) {
    kwtest::StepClock clock;
    Listener l;
    auto p = PreviewProject(l, 3000000);
    SlideContext *ctx = p.get();
    std::atomic<int> paused_at{-1};
    l.on_chunk = [&](Listener &me) {
        if (me.calls.load() == 20) {
            paused_at.store(20);
            ctx->play_status.store(SLIDE_STATUS_PAUSED);
        }
    };
    ASSERT_EQ(SlideStartAudioDispatch(p), 1);
    ASSERT_TRUE(kwtest::WaitFor([&] { return ctx->audio_parked.load() == 1; }, kWaitLimitS));
    const int calls = l.calls.load();
    clock.Advance(5000000);  // paused: no audio for five seconds of clock
    EXPECT_EQ(l.calls.load(), calls);
    EXPECT_EQ(calls, 20);
    l.on_chunk = nullptr;
    {
        kw::ScopedLock lock(ctx->mutex_seek);
        ctx->seek_time = 2500000;
        ctx->seek_audio_req.store(1);
    }
    ctx->play_status.store(SLIDE_STATUS_PLAYING);
    ASSERT_TRUE(WaitOver(p));
    // From 2.5 s to the end at 3 s: 50 more chunks.
    EXPECT_EQ(l.calls.load(), 20 + 50);
    EXPECT_EQ(ctx->audio_clock.load(), 3000000);
    EXPECT_EQ(l.end_calls.load(), 1);
}

// A seek empties every stage that holds audio: after a seek away from a burst into
// silence, nothing of the burst comes out, whichever stage held it (the mix filter,
// a track's sound filter, SoX chain, noise suppression or speed stage), also for a track
// that the seek puts before its start and that plays again from there.
TEST(Preview, ASeekLeavesNothingOfTheOldPositionInAnyStage) {
    using Setup = std::function<int(SlideContext *, AudioMedia *)>;
    auto before_its_start = [](Setup more) {
        return [more](SlideContext *c, AudioMedia *t) {
            return apiUpdateAudioTimeline(c, t, 500000, 3500000) == 1 ? more(c, t) : 0;
        };
    };
    struct Case {
        const char *label;
        const char *fixture;  // burst.wav: a burst from 0 to 0.5 s; late_burst.wav: from 1 to 1.5 s
        Setup setup;
        double seek_from;     // s of audio out
        int64_t seek_to;      // µs of timeline
        double silent;        // s of silence that must follow the seek
    } cases[] = {
        {"mix filter: SoundTouch at tempo 1 with a pitch", "burst.wav",
         [](SlideContext *c, AudioMedia *) { return apiSetAudioSoundTouchParam(c, 1.0, 1.5, 1.0); }, 0.2, 2000000, 0.9},
        {"mix filter: an echo", "burst.wav", [](SlideContext *c, AudioMedia *) { return apiSetAudioFilter(c, 4); }, 0.2,
         2000000, 0.9},
        {"track's sound filter: an echo", "burst.wav",
         [](SlideContext *c, AudioMedia *t) { return apiSetAudioMediaFilter(c, t, 4); }, 0.2, 2000000, 0.9},
        {"track's sound filter: SoundTouch with a pitch", "burst.wav",
         [](SlideContext *c, AudioMedia *t) {
             return apiSetAudioMediaFilter(c, t, AUDIO_FILTER_SOUND_TOUCH) == 1
                        ? apiSetAudioMediaSoundTouchParam(c, t, 1.0, 1.5, 1.0)
                        : 0;
         },
         0.2, 2000000, 0.9},
        {"track's SoX chain: an echo", "burst.wav",
         [](SlideContext *c, AudioMedia *t) {
             return apiSetAudioMediaFilter(c, t, AUDIO_FILTER_SOX) == 1 ? apiSetAudioMediaSoxEffect(c, t, 1, 0) : 0;
         },
         0.2, 2000000, 0.9},
        {"track's noise suppression", "burst.wav",
         [](SlideContext *c, AudioMedia *t) { return apiSetAudioMediaNsLevel(c, t, 2); }, 0.2, 2000000, 0.9},
        // From 0.5 s its burst plays from 1.5 to 2.0 s of timeline, silent before.
        {"a track sought before its start: its sound filter", "late_burst.wav",
         before_its_start([](SlideContext *c, AudioMedia *t) { return apiSetAudioMediaFilter(c, t, 4); }), 1.7, 200000,
         1.2},
        // At speed 1.5 its burst plays from 1.17 to 1.5 s, silent before.
        {"a track sought before its start: its speed stage", "late_burst.wav",
         before_its_start([](SlideContext *c, AudioMedia *t) {
             t->keep_pitch.store(0);
             return apiSetAudioMediaPlaySpeed(c, t, 1.5);
         }),
         1.3, 200000, 0.9},
    };
    for (const Case &c : cases) {
        kwtest::StepClock clock;
        Listener l;
        l.keep = true;
        auto p = PreviewProject(l, 3000000, {c.fixture});
        SlideContext *ctx = p.get();
        ASSERT_EQ(c.setup(ctx, ctx->audio_media_list.load()), 1) << c.label;
        // From the audio thread itself: every sample after this point was made after
        // the seek.
        size_t seek_at = 0;
        l.on_chunk = [&](Listener &me) {
            if (seek_at > 0 || me.pcm.size() < size_t(2 * 44100 * c.seek_from)) return;
            seek_at = me.pcm.size();
            kw::ScopedLock lock(ctx->mutex_seek);
            ctx->seek_time = c.seek_to;
            ctx->seek_audio_req.store(1);
        };
        ASSERT_EQ(SlideStartAudioDispatch(p), 1);
        ASSERT_TRUE(WaitOver(p));
        ASSERT_GT(seek_at, 0u) << c.label;
        const size_t silent = size_t(2 * 44100 * c.silent);
        ASSERT_GE(l.pcm.size(), seek_at + silent) << c.label;
        // The burst played up to the seek.
        EXPECT_GT(Rms(l.pcm, seek_at - 2 * 4410, seek_at), 2000) << c.label;
        int loudest = 0;
        for (size_t i = seek_at; i < seek_at + silent; ++i) loudest = std::max(loudest, std::abs(int(l.pcm[i])));
        EXPECT_LE(loudest, 8) << c.label;
    }
}

TEST(Preview, LoopsWithoutGroupsUntilStopped) {
    kwtest::StepClock clock;
    Listener l;
    auto p = PreviewProject(l, 300000);
    SlideContext *ctx = p.get();
    ctx->recycle.store(1);
    std::atomic<int64_t> restarted_at{-1}, last_clock{0};
    l.on_chunk = [&](Listener &me) {
        const int64_t clock_now = ctx->audio_clock.load();
        // Keeps the number of the first call at which the clock went backwards; later restarts
        // leave it alone.
        if (restarted_at.load() < 0 && clock_now < last_clock.load()) restarted_at.store(me.calls.load());
        last_clock.store(clock_now);
        if (me.calls.load() == 75) ctx->stop.store(1);
    };
    ASSERT_EQ(SlideStartAudioDispatch(p), 1);
    ASSERT_TRUE(WaitOver(p));
    EXPECT_EQ(l.calls.load(), 75);  // two and a half timelines of 30 chunks
    // Calls 1 to 30 fill the first timeline of 300 ms, so call 31 is the first to see the smaller
    // clock.
    EXPECT_EQ(restarted_at.load(), 31);
    EXPECT_EQ(l.end_calls.load(), 0);
}

TEST(Preview, AStoppedRunSendsNoEnd) {
    kwtest::StepClock clock;
    Listener l;
    // Ten minutes of timeline, so the run can only end through the stop.
    auto p = PreviewProject(l, 600000000);
    SlideContext *ctx = p.get();
    l.on_chunk = [ctx](Listener &me) {
        if (me.calls.load() == 5) ctx->stop.store(1);
    };
    ASSERT_EQ(SlideStartAudioDispatch(p), 1);
    ASSERT_TRUE(WaitOver(p));
    EXPECT_EQ(l.calls.load(), 5);
    // A run that reaches its end sends one end call and one message with code 2; a stopped run
    // sends neither.
    EXPECT_EQ(l.end_calls.load(), 0);
    EXPECT_EQ(l.messages_2.load(), 0);
}

}  // namespace
