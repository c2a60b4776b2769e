// Every control, snapshot and edit call made while a preview plays, while it is paused,
// and while an export runs, with and without music: each call is refused with its
// kind and changes nothing, or does what it is for; no call hangs; and the run that was
// going on finishes with what it should (a preview goes on or has stopped, an export
// writes a whole file, or a readable shorter one when the call stopped it).
#include <gtest/gtest.h>

#include "runs_test_util.h"

namespace {

using namespace runtest;

enum class When { Playing, Paused, Exporting };
const char *Name(When w) { return w == When::Playing ? "playing" : w == When::Paused ? "paused" : "exporting"; }

// What a call answers.
enum class Answer { One, Zero, Kind17, OneOr17 };

// What becomes of the run that was going on.
enum class Effect {
    GoesOn,   // as before the call
    Pauses,   // a preview that played is paused (the status says so)
    Resumes,  // a paused preview plays again
    Stops,    // it stops: a preview has ended, an export wrote a readable shorter file
    Closes,   // the project is gone; a blocked export answered a failure
};

struct Outcome {
    Answer answer;
    Effect effect;
};

struct Row {
    const char *name;
    int (*call)(Project &p);
    Outcome playing, paused, exporting;
    bool needs_music = false;
};

FilterMoveParam WholeFrame() {
    FilterMoveParam layer = {};
    layer.rt_show_start[2] = layer.rt_show_end[2] = W;
    layer.rt_show_start[3] = layer.rt_show_end[3] = H;
    return layer;
}

int Export(Project &p) {
    kwtest::TempFolder dir;
    const std::string out = dir.file("second.mp4");
    if (apiSetOutPath(p.ctx, out.c_str()) != 1 && p.ctx->run_kind.load() != SLIDE_RUN_EXPORT) return 0;
    return apiEditMedia(p.ctx);
}
int Preview(Project &p) { return apiPreview(p.ctx); }
int Init(Project &p) { return apiPreviewInit(p.ctx); }
int Seek(Project &p) { return apiPreviewSeek(p.ctx, 300000); }
int Seek2(Project &p) { return apiPreviewSeek2(p.ctx, 300000, 0); }
int StopView(Project &p) { return apiStopView(p.ctx); }
int StopEdit(Project &p) { return apiStopEdit(p.ctx); }
int Pause(Project &p) { return apiPrewPause(p.ctx); }
int Continue(Project &p) { return apiPrewConintue(p.ctx); }
int Close(Project &p) { return apiCloseMediaEditor(p.ctx.release()); }
int Snapshot(Project &p) {
    std::vector<uint8_t> pixels(size_t(W) * H * 4);
    return apiGetMediaSnapshot(p.ctx, p.picture, W, H, pixels.data());
}
int MoveElement(Project &p) {
    FilterMoveParam layer = WholeFrame();
    layer.rt_show_start[0] = 8;
    return apiUpdateElementMoveParam(p.ctx, p.first, p.picture_element, &layer);
}
int ChangeMedia(Project &p) {
    SlideElementTime t = {};
    t.timeline_end = kHalf;
    return apiUpdateElementMedia(p.ctx, p.first, p.picture_element, p.clip, &t);
}
int TrackSetting(Project &p) { return apiSetAudioMediaVolFactor(p.ctx, p.ctx->audio_media_list.load(), 0.5); }
int RemoveGroup(Project &p) { return apiDeleteGroupElement(p.ctx, p.first, p.picture_element, 0); }
int CloseDecoders(Project &p) { return apiCloseAllHWDecoder(p.ctx); }

const Row kRows[] = {
    // name, call, playing, paused, exporting
    {"export", Export, {Answer::Kind17, Effect::GoesOn}, {Answer::Kind17, Effect::GoesOn}, {Answer::Kind17, Effect::GoesOn}},
    {"preview", Preview, {Answer::One, Effect::GoesOn}, {Answer::One, Effect::Resumes}, {Answer::Kind17, Effect::GoesOn}},
    {"init", Init, {Answer::Kind17, Effect::GoesOn}, {Answer::Kind17, Effect::GoesOn}, {Answer::Kind17, Effect::GoesOn}},
    {"seek", Seek, {Answer::One, Effect::GoesOn}, {Answer::One, Effect::GoesOn}, {Answer::Zero, Effect::GoesOn}},
    // The paused seek keeps a playing preview playing (it pauses only a run it starts).
    {"seek2", Seek2, {Answer::One, Effect::GoesOn}, {Answer::One, Effect::GoesOn}, {Answer::Zero, Effect::GoesOn}},
    {"stop view", StopView, {Answer::One, Effect::Stops}, {Answer::One, Effect::Stops}, {Answer::Zero, Effect::GoesOn}},
    {"stop edit", StopEdit, {Answer::One, Effect::Stops}, {Answer::One, Effect::Stops}, {Answer::One, Effect::Stops}},
    {"pause", Pause, {Answer::One, Effect::Pauses}, {Answer::One, Effect::GoesOn}, {Answer::One, Effect::GoesOn}},
    {"continue", Continue, {Answer::One, Effect::GoesOn}, {Answer::One, Effect::Resumes}, {Answer::Kind17, Effect::GoesOn}},
    {"close", Close, {Answer::One, Effect::Closes}, {Answer::One, Effect::Closes}, {Answer::One, Effect::Closes}},
    {"snapshot", Snapshot, {Answer::OneOr17, Effect::GoesOn}, {Answer::OneOr17, Effect::GoesOn},
     {Answer::OneOr17, Effect::GoesOn}},
    {"element move", MoveElement, {Answer::One, Effect::GoesOn}, {Answer::One, Effect::GoesOn},
     {Answer::Kind17, Effect::GoesOn}},
    {"media change", ChangeMedia, {Answer::One, Effect::GoesOn}, {Answer::One, Effect::GoesOn},
     {Answer::Kind17, Effect::GoesOn}},
    {"element removal", RemoveGroup, {Answer::Kind17, Effect::GoesOn}, {Answer::One, Effect::GoesOn},
     {Answer::Kind17, Effect::GoesOn}},
    // Only a preview rests for it: an export's walk never does, so nothing of it is closed.
    {"close decoders", CloseDecoders, {Answer::Kind17, Effect::GoesOn}, {Answer::One, Effect::GoesOn},
     {Answer::Kind17, Effect::GoesOn}},
    {"track setting", TrackSetting, {Answer::One, Effect::GoesOn}, {Answer::One, Effect::GoesOn},
     {Answer::One, Effect::GoesOn}, true},
};

void ExpectAnswer(Answer want, int got) {
    switch (want) {
    case Answer::One: EXPECT_EQ(got, 1); break;
    case Answer::Zero: EXPECT_EQ(got, 0); break;
    case Answer::Kind17: EXPECT_EQ(Kind(got), SLIDE_ERR_BAD_ARGUMENT) << got; break;
    case Answer::OneOr17: EXPECT_TRUE(got == 1 || Kind(got) == SLIDE_ERR_BAD_ARGUMENT) << got; break;
    }
}

// A preview that goes on still delivers frames (or, paused, stays paused), and the stop
// call ends it.
void CheckPreview(Project &p, When when, Effect effect) {
    SlideContext *ctx = p.ctx.get();
    if (effect == Effect::Closes) {
        EXPECT_EQ(ctx, nullptr);
        return;
    }
    const bool playing = effect == Effect::Resumes || (effect == Effect::GoesOn && when == When::Playing);
    if (effect == Effect::Stops) {
        EXPECT_TRUE(WaitFor([&] { return p.PreviewOver(); }));
        EXPECT_EQ(apiGetSlidePlayStatus(ctx), SLIDE_STATUS_STOPPED);
        return;
    }
    EXPECT_EQ(apiGetSlidePlayStatus(ctx), playing ? SLIDE_STATUS_PLAYING : SLIDE_STATUS_PAUSED);
    EXPECT_TRUE(SlidePreviewRunning(ctx));
    if (playing) {
        const int frames = p.host.frames.load();
        EXPECT_TRUE(WaitFor([&] { return p.host.frames.load() > frames; })) << "the preview no longer plays";
    }
    EXPECT_EQ(apiStopView(ctx), 1);
    EXPECT_TRUE(p.PreviewOver());
}

void CheckExport(PausedExport &run, Effect effect, bool music) {
    if (effect == Effect::Closes) {
        EXPECT_LT(run.Finish(false), 0) << "a closed project's export answers a failure";
        return;
    }
    const int r = run.Finish();
    if (effect == Effect::Stops) {
        // What was rendered before the stop is written; stopped before a stream had a
        // packet, the file is incomplete and the export says so.
        if (r == 1) {
            EXPECT_FALSE(kwtest::Ffprobe(run.path).empty()) << "a stopped export leaves a readable file";
        } else {
            EXPECT_EQ(Kind(r), SLIDE_ERR_WRITE) << r;
        }
    } else {
        EXPECT_EQ(r, 1);
        ExpectWholeExport(run.path, music);
    }
}

class CallPairs : public ::testing::TestWithParam<bool> {
protected:
    kwtest::FastClock clock{10};
    kwtest::TempFolder dir;
};

TEST_P(CallPairs, EachCallBesideEachRun) {
    const bool music = GetParam();
    int n = 0;
    for (const Row &row : kRows) {
        if (row.needs_music && !music) continue;
        for (When when : {When::Playing, When::Paused, When::Exporting}) {
            SCOPED_TRACE(std::string(row.name) + " while " + Name(when));
            const Outcome &want = when == When::Playing ? row.playing : when == When::Paused ? row.paused : row.exporting;
            Project p(music);
            if (when == When::Exporting) {
                PausedExport run(p.ctx.get(), dir.file("run" + std::to_string(n++) + ".mp4"));
                const int got = kwtest::Bounded(row.name, kLimitS, [&] { return row.call(p); });
                ExpectAnswer(want.answer, got);
                CheckExport(run, want.effect, music);
                continue;
            }
            ASSERT_TRUE(p.StartPreview());
            ASSERT_EQ(apiPreviewEnableRecycle(p.ctx, 1), 1);  // it goes on until stopped
            ASSERT_TRUE(WaitFor([&] { return p.host.frames.load() > 0; }));
            if (when == When::Paused) {
                ASSERT_EQ(apiPrewPause(p.ctx), 1);
                ASSERT_TRUE(WaitFor([&] { return p.ctx->video_parked.load() == 1; }));
            }
            const int got = kwtest::Bounded(row.name, kLimitS, [&] { return row.call(p); });
            ExpectAnswer(want.answer, got);
            CheckPreview(p, when, want.effect);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Music, CallPairs, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "WithMusic" : "WithoutMusic"; });

}  // namespace
