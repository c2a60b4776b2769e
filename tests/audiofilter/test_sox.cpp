// The SoX chain: rings, the stages of every preset, the chain against the sox
// tool on the same input, hand-over at close, stopping, and the mended faults.
#include <gtest/gtest.h>

#include <kerrow/kw_types.h>

#include <memory>
#include <thread>

#include "AudioFilter/audio_filter.h"
#include "AudioFilter/sox_effect.h"
#include "AudioFilter/sox_library.h"
#include "AudioFilter/sox_ring_buffer.h"
#include "audio_test_util.h"
#include "platform/poll.h"

extern "C" {
#include <libavutil/fifo.h>
}

using namespace audiotest;
using kw::platform::PollResult;
using kw::platform::PollUntil;

namespace {

// Runs 16-bit audio through SoX effect chains and checks the built chain, the sound and the
// shutdown. StartStage creates a stage and starts its worker thread, which builds the chain and
// moves 32-bit samples between an input and an output ring. SoxStageProcess then swaps each chunk
// in place for processed audio, or returns 0 while more input is needed. Because the worker runs
// on its own, tests poll for its state before they judge it. Stages share one libsox
// initialisation, which must last until the last of them is freed.
constexpr int kRate = 44100;

// Lets unique_ptr free the stage even when an ASSERT leaves the test early.
struct StageFree {
    void operator()(SoxStage *s) const { SoxStageFree(s); }
};
using StagePtr = std::unique_ptr<SoxStage, StageFree>;

// Uses EXPECT because ASSERT needs a void function. After a failed start the stage is still
// returned, so callers that depend on the effect must check it.
StagePtr StartStage(const SoxStageSettings &s, int rate = kRate, int channels = 2) {
    StagePtr st(SoxStageCreate());
    EXPECT_NE(st, nullptr);
    if (st) {
        EXPECT_EQ(SlideInitAudioFilterSox(st.get(), s, rate, channels), 1);
    }
    return st;
}

// The chain once the worker has built it (for the reverb chains: built twice).
std::vector<std::string> BuiltChain(SoxEffect *fx) {
    std::vector<std::string> chain;
    // A list ending in "output" could still be the first of two builds, so the worker must also be
    // waiting for input. On a timeout the last list read is returned and the caller's comparison
    // fails.
    PollUntil([&] {
        chain = fx->builtChain();
        return !chain.empty() && chain.back() == "output" && fx->inputWaiting();
    }, 1, 10000);
    return chain;
}

TEST(SoxRing, WritesAndReadsWrapAround) {
    SoxRingBuffer r;
    ASSERT_TRUE(r.Allocate(8));
    const int32_t six[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(r.write(six, 6), 6u);  // 6 held, write position 2 before the end
    const int32_t four[4] = {7, 8, 9, 10};
    // A short count is the normal answer of a full ring, and the caller keeps the samples that
    // were not taken.
    EXPECT_EQ(r.write(four, 4), 2u);  // room for 2: both at the end of the storage
    // The position rests at the end of the storage and wraps on the next write, not on this one.
    EXPECT_EQ(r.write_pos, r.end);
    EXPECT_EQ(r.begin[6], 7);
    EXPECT_EQ(r.begin[7], 8);
    int32_t out[10] = {};
    // Asking for more than is held gives what there is.
    EXPECT_EQ(r.read(out, 10), 8u);
    EXPECT_EQ(std::vector<int32_t>(out, out + 8), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(r.write(four, 4), 4u);  // wraps to the beginning
    EXPECT_EQ(r.read(out, 4), 4u);
    EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{7, 8, 9, 10}));
    r.Free();
}

TEST(SoxChain, RingsFollowTheProjectRate) {
    // With a rate the capacity is four times that rate, 4 * 44100 = 176400. Rate 0 would give an
    // empty ring, so a fixed size stands in.
    for (auto [rate, chunk] : {std::pair{44100, 176400}, std::pair{0, 88200}}) {
        SoxEffect fx;
        ASSERT_TRUE(fx.init(rate, 2, rate > 0 ? 4 * rate : 88200));
        EXPECT_EQ(fx.inputCapacity(), static_cast<uint32_t>(chunk));
    }
}

// The expected chain lists the two ends as well, with each effect's name and arguments joined by
// spaces.
struct ChainCase {
    const char *name;
    SoxStageSettings settings;
    std::vector<std::string> chain;
};

// Echo index 3 and pitch indexes 0 and 6 select no effect, so their chains hold just the two ends.
// A tempo, from the speed or by name, comes before the gain and reverb.
TEST(SoxChain, PresetChains) {
    SoxStageSettings echo1, echo3, chorus0, pitch3, pitch0, pitch6, compand1, named_tempo, tempo, unknown,
        unknown_reverb, reverb_named, split2, split_end, none;
    echo1.type = 1, echo1.index = 1;
    echo3.type = 1, echo3.index = 3;
    chorus0.type = 2;
    pitch3.type = 4, pitch3.index = 3;
    pitch0.type = 4;
    pitch6.type = 4, pitch6.index = 6;
    compand1.type = 5, compand1.index = 1;
    named_tempo.type = 3, named_tempo.index = 4, named_tempo.effect_name = "tempo", named_tempo.effect_args = "1.200";
    // Formatted with three decimals, so the chain shows "1.500".
    tempo.speed = 1.5;
    unknown.effect_name = "nosuchfx", unknown.effect_args = "1";
    unknown_reverb = unknown;
    // Non-zero values ask for a custom reverb, so the case shows that the unknown effect before it
    // stops the reverb from being added too.
    for (int i = 0; i < 6; ++i) unknown_reverb.reverb[i] = 10 * (i + 1);
    reverb_named.reverb[0] = 50, reverb_named.reverb[2] = 30;
    // "|" separates arguments, so this passes "-n" and "-3" as two.
    split2.effect_name = "gain", split2.effect_args = "-n|-3";
    split_end.effect_name = "vol", split_end.effect_args = "0.5|";
    none.type = 7;
    const ChainCase cases[] = {
        {"echo 1", echo1, {"input", "echo 0.9 0.8 150 0.2 300 0.1 450 0.02", "output"}},
        {"echo 3", echo3, {"input", "output"}},
        {"chorus 0", chorus0, {"input", "chorus 0.8 0.8 70 0.5 0.3 2 -t", "output"}},
        {"pitch 3", pitch3, {"input", "pitch 150", "rate 48000", "output"}},
        {"pitch 0", pitch0, {"input", "output"}},
        {"pitch 6", pitch6, {"input", "output"}},
        {"compand 1", compand1, {"input", "compand 0.3,1 6:-70,-60,-20 -5 -90 0.2", "output"}},
        {"reverb 4 after tempo", named_tempo, {"input", "tempo 1.200", "gain -1", "reverb 35 20 5 20 0 8", "output"}},
        {"speed 1.5", tempo, {"input", "tempo 1.500", "gain -1", "reverb 0 0 0 0 0 0", "output"}},
        {"unknown named effect", unknown, {"input", "output"}},
        {"unknown named effect ends a custom reverb", unknown_reverb, {"input", "output"}},
        {"custom reverb", reverb_named, {"input", "gain -1", "reverb 50 0 30 0 0 0", "output"}},
        {"two arguments", split2, {"input", "gain -n -3", "output"}},
        {"other types build nothing", none, {"input", "output"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The stage rate reaches the pitch chain, which ends in "rate 48000".
        auto st = StartStage(c.settings, 48000);
        ASSERT_TRUE(st && st->effect);
        EXPECT_EQ(BuiltChain(st->effect), c.chain);
    }
    // An argument string ending in "|" gives a last, empty argument, which vol refuses.
    auto st = StartStage(split_end, 48000);
    EXPECT_EQ(BuiltChain(st->effect), (std::vector<std::string>{"input", "output"}));
    // Type 100 without a custom list.
    SoxEffect fx;
    // Built by hand, without a stage: the type has to be set and the library held before the
    // worker starts, because the worker builds the chain from them.
    ASSERT_TRUE(fx.init(48000, 2, 192000));
    fx.setType(kSoxCustomReverb, 0);
    ASSERT_TRUE(fx.acquireLibrary());
    ASSERT_EQ(fx.startProcess(), 1);
    EXPECT_EQ(BuiltChain(&fx), (std::vector<std::string>{"input", "output"}));
}

TEST(SoxChain, NamedArgumentsAndBadInput) {
    SoxEffect fx;
    EXPECT_FALSE(fx.setCustomEffect("gain", "1"));  // not initialised
    ASSERT_TRUE(fx.init(44100, 2, 176400));
    EXPECT_FALSE(fx.setCustomEffect("", "1"));
    EXPECT_FALSE(fx.setCustomEffect("gain", ""));
    EXPECT_FALSE(fx.setCustomEffect(nullptr, "1"));
    EXPECT_FALSE(fx.setCustomEffect(std::string(1024, 'a').c_str(), "1"));
    // The longest name accepted is 1023 characters. The name is not looked up here: one that
    // libsox does not know is accepted and fails later, when the chain is built.
    EXPECT_TRUE(fx.setCustomEffect(std::string(1023, 'a').c_str(), "1"));
    StagePtr st(SoxStageCreate());
    // Errors come back negated with the code in the low 16 bits, hence the sign change and the
    // mask.
    EXPECT_EQ((-SlideInitAudioFilterSox(st.get(), {}, 44100, 0)) & 0xFFFF, SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ((-SlideInitAudioFilterSox(nullptr, {}, 44100, 2)) & 0xFFFF, SLIDE_ERR_BAD_ARGUMENT);
    // The refused start above leaves the stage usable, while a second start on a running stage is
    // refused.
    ASSERT_EQ(SlideInitAudioFilterSox(st.get(), {}, 44100, 2), 1);
    EXPECT_EQ((-SlideInitAudioFilterSox(st.get(), {}, 44100, 2)) & 0xFFFF, SLIDE_ERR_BAD_ARGUMENT);
    uint8_t odd[3] = {};
    // A stereo 16-bit frame is 4 bytes, so 3 cannot hold a whole one.
    EXPECT_EQ((-SoxStageProcess(st.get(), odd, 3, true, nullptr)) & 0xFFFF, SLIDE_ERR_BAD_ARGUMENT);
}

// Feeds the signal chunk by chunk as the track step does, then takes what the
// chain still gives until `want` frames came out (or 20 s passed).
std::vector<int16_t> RunChain(SoxStage *st, const std::vector<int16_t> &in, int channels, size_t want_frames,
                              bool tempo_mode = false) {
    // 10 ms at 44100 Hz, which is 1764 bytes in stereo.
    const int frames = 441, bytes = frames * 2 * channels;
    std::vector<int16_t> out, chunk(frames * channels);
    size_t pos = 0;
    while (pos + chunk.size() <= in.size()) {
        // A tempo chain gives back a different amount than it takes. When it wants no input, `pos`
        // stays where it is and a silent chunk only collects output, so no source sample is
        // skipped.
        const bool fresh = !tempo_mode || SoxStageWantsInput(st, bytes);
        if (fresh) {
            std::copy(in.begin() + pos, in.begin() + pos + chunk.size(), chunk.begin());
            pos += chunk.size();
        } else {
            std::fill(chunk.begin(), chunk.end(), 0);
        }
        const int r = SoxStageProcess(st, reinterpret_cast<uint8_t *>(chunk.data()), bytes, fresh, nullptr);
        EXPECT_GE(r, 0);
        // The chunk now holds output. A return of 0 means nothing was ready and the chunk must not
        // be kept.
        if (r == bytes) out.insert(out.end(), chunk.begin(), chunk.end());
    }
    // The rest: what waits on the stage, then straight from the output ring (no
    // pass count, no silent chunks).
    std::vector<int16_t> waiting(av_fifo_can_read(st->fifo) / 2);
    // Audio on the stage's fifo left the ring earlier, so it has to be appended before the ring is
    // read. The fifo counts bytes, hence the halving.
    av_fifo_read(st->fifo, waiting.data(), waiting.size() * 2);
    out.insert(out.end(), waiting.begin(), waiting.end());
    std::vector<int32_t> s32(8192);
    PollUntil([&] {
        const int n = st->effect->getBuffer(s32.data(), 8192);
        // SoX samples use the full 32 bits, and the top 16 are the 16-bit value.
        for (int i = 0; i < n; ++i) out.push_back(static_cast<int16_t>(s32[i] >> 16));
        return out.size() >= want_frames * channels;
    }, 1, 20000);
    return out;
}

// Output of the sox tool for the same input and effects, 16-bit without dither.
std::vector<int16_t> SoxTool(const std::string &wav, const std::vector<std::string> &effects) {
    // Must live until the output has been read back.
    kwtest::TempFolder tmp;
    const std::string out = tmp.file("out.raw");
    // -D turns dither off, as random noise would spoil a sample-by-sample comparison.
    std::vector<std::string> argv = {"sox", "-D", "-V1", wav, "-t", "raw", "-e", "signed", "-b", "16", out};
    argv.insert(argv.end(), effects.begin(), effects.end());
    const auto r = kwtest::Run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto bytes = kwtest::ReadFile(out);
    std::vector<int16_t> s(bytes.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return s;
}

// The largest difference over the first `n` samples.
int MaxDiff(const std::vector<int16_t> &a, const std::vector<int16_t> &b, size_t n) {
    // Stops at the shorter signal, so a missing tail is not seen here and callers must check the
    // lengths themselves.
    int d = 0;
    for (size_t i = 0; i < n && i < a.size() && i < b.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
    return d;
}

// Where the chain runs as one flow, it gives what the sox tool gives (up to the
// rounding of 32 to 16 bits).
TEST(SoxChain, MatchesTheSoxTool) {
    const auto in = ReadS16("mixed.s16");
    SoxStageSettings echo;
    echo.type = 1, echo.index = 1;
    auto st = StartStage(echo);
    // Input size is in samples, so half of it is frames. The 2000 frames left out are the 4000
    // samples allowed for below.
    const auto ours = RunChain(st.get(), in, 2, in.size() / 2 - 2000);
    const auto tool = SoxTool(kwtest::Fixture("mixed.wav"), {"echo", "0.9", "0.8", "150", "0.2", "300", "0.1", "450", "0.02"});
    ASSERT_GT(ours.size(), in.size() - 4000);
    EXPECT_LE(MaxDiff(ours, tool, ours.size()), 1);
}

TEST(SoxChain, TempoKeepsThePitchAndShortens) {
    const auto in = ReadS16("tone440.s16");
    SoxStageSettings s;
    s.speed = 1.5;
    auto st = StartStage(s);
    // Frames divided by 1.5. The test waits for nine tenths of them, since the chain may hold its
    // tail back until the input ends.
    const size_t expect_frames = in.size() / 2 * 2 / 3;
    const auto ours = RunChain(st.get(), in, 2, expect_frames * 9 / 10, true);
    const auto tool = SoxTool(kwtest::Fixture("tone440.wav"), {"tempo", "1.500", "gain", "-1", "reverb", "0", "0", "0", "0", "0", "0"});
    EXPECT_NEAR(static_cast<double>(tool.size()) / in.size(), 1 / 1.5, 0.01);
    EXPECT_GE(ours.size(), expect_frames * 2 * 9 / 10);
    EXPECT_LE(ours.size(), tool.size());
    const auto left = Channel(ours, 2, 0, 10000, 50000);
    // Playing the samples 1.5 times faster would have moved the tone to 660 Hz.
    EXPECT_NEAR(PeakFrequency(left, kRate, 420, 460), 440.0, 1.0);
}

TEST(SoxChain, PitchMovesTheToneAtTheSameLength) {
    const auto in = ReadS16("tone440.s16");
    SoxStageSettings s;
    s.type = 4, s.index = 3;  // +150 cents
    auto st = StartStage(s);
    const auto ours = RunChain(st.get(), in, 2, in.size() / 2 * 9 / 10);
    EXPECT_GE(ours.size(), in.size() * 9 / 10);
    EXPECT_LE(ours.size(), in.size());
    const auto left = Channel(ours, 2, 0, 10000, 60000);
    // 440 * 2^(150/1200) is about 479.8 Hz, inside the searched band.
    EXPECT_NEAR(PeakFrequency(left, kRate, 460, 500), 440.0 * std::pow(2.0, 150.0 / 1200), 1.0);
}

// Channel counts of 3, 5 and 6 keep their frames whole: a tone on the first
// channel stays there.
TEST(SoxChain, ManyChannelsKeepTheirOrder) {
    const auto mono = Channel(ReadS16("tone440.s16"), 2, 0, 0, 44100);
    for (int ch : {3, 5, 6}) {
        SCOPED_TRACE(ch);
        std::vector<int16_t> in(mono.size() * ch, 0);
        // The tone fills the first slot of each frame: with 3 channels, frame 2 starts at index 6.
        for (size_t f = 0; f < mono.size(); ++f) in[f * ch] = static_cast<int16_t>(mono[f]);
        SoxStageSettings echo;
        echo.type = 1, echo.index = 0;
        auto st = StartStage(echo, kRate, ch);
        const auto out = RunChain(st.get(), in, ch, mono.size() * 8 / 10);
        ASSERT_GE(out.size(), in.size() * 8 / 10);
        EXPECT_GT(Rms(Channel(out, ch, 0)), 1000.0);
        // Exactly zero, because a slip by a single sample would carry the tone into another
        // channel.
        for (int c = 1; c < ch; ++c) EXPECT_EQ(Rms(Channel(out, ch, c)), 0.0) << c;
    }
}

TEST(SoxChain, CloseHandsBackWhatWasLeft) {
    auto st = StartStage({});
    std::vector<int32_t> left(5000);
    // Shifted up so that the 16-bit value read back later is the index itself.
    for (int i = 0; i < 5000; ++i) left[i] = i << 16;
    // Goes straight to the output ring, so the count left at close does not depend on the worker.
    st->effect->writeOutputForTest(left.data(), 5000);
    std::vector<int32_t> got;
    EXPECT_EQ(apiSoxFilterClose(st.get(), &got), 5000);
    EXPECT_EQ(got, left);
    EXPECT_EQ(st->effect, nullptr);
    // A new chain can take them back ahead of its own output.
    ASSERT_EQ(SlideInitAudioFilterSox(st.get(), {}, kRate, 2), 1);
    ASSERT_EQ(SoxStagePutBack(st.get(), got), 1);
    std::vector<int16_t> chunk(2500);
    // 5000 bytes are 2500 samples, the first half of what was put back. The chunk is passed as not
    // fresh, so its zeros are not fed in.
    ASSERT_EQ(SoxStageProcess(st.get(), reinterpret_cast<uint8_t *>(chunk.data()), 5000, false, nullptr), 5000);
    for (int i = 0; i < 2500; ++i) ASSERT_EQ(chunk[i], i) << i;
    EXPECT_EQ(apiSoxFilterClose(nullptr, &got), 0);
}

TEST(SoxChain, StopReturnsWhileTheWorkerWaits) {
    // Waiting for input.
    auto st = StartStage({});
    // Stopping before this point would not test waking a worker that is blocked on input.
    ASSERT_EQ(PollUntil([&] { return st->effect->inputWaiting(); }, 1, 10000), PollResult::Met);
    st->effect->stopProcess();
    // Checked without polling: the worker must have ended by the time stopProcess returns.
    EXPECT_FALSE(st->effect->workerAlive());
    // Waiting for room: nobody takes the output.
    SoxStageSettings echo;
    echo.type = 1;
    auto full = StartStage(echo, 8000, 1);
    std::vector<int32_t> block(16000, 1 << 20);
    ASSERT_EQ(PollUntil([&] {
        // With nobody reading, the output ring fills, the worker blocks and the input ring fills
        // behind it. The callback lets the fill end at that point.
        full->effect->fillBuffer(block.data(), 16000, [&] { return full->effect->outputWaiting(); });
        return full->effect->outputWaiting();
    }, 1, 20000), PollResult::Met);
    full->effect->stopProcess();
    EXPECT_FALSE(full->effect->workerAlive());
}

// A worker that could not open its handles: the stage passes the audio by instead
// of waiting for it.
TEST(SoxChain, DeadWorkerPassesThrough) {
    // Set before the start because the worker opens its handles as it begins.
    SoxEffectFailOpenForTest(true);
    auto st = StartStage({});
    const auto ended = PollUntil([&] { return !st->effect->workerAlive(); }, 1, 10000);
    // Cleared before the assertion, so a failure here cannot leave the switch on for later tests.
    SoxEffectFailOpenForTest(false);
    ASSERT_EQ(ended, PollResult::Met);
    std::vector<int16_t> chunk(882);
    // A ramp shows silence, a shift or a partial copy, which a constant would hide in part.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<int16_t>(i);
    const auto copy = chunk;
    ASSERT_EQ(SoxStageProcess(st.get(), reinterpret_cast<uint8_t *>(chunk.data()), 1764, true, nullptr), 1764);
    EXPECT_EQ(chunk, copy);
}

// An effect that keeps all its output back: after a bounded number of passes the
// chunk comes back silent, and while that lasts each chunk takes one pass.
TEST(SoxChain, HeldOutputEndsInSilence) {
    SoxStageSettings trim;
    // Trimming 1000 seconds from the start discards everything this test feeds in.
    trim.effect_name = "trim";
    trim.effect_args = "1000";
    auto st = StartStage(trim);
    ASSERT_EQ(BuiltChain(st->effect), (std::vector<std::string>{"input", "trim 1000", "output"}));
    const int bytes = 1764, bound = SoxStageMaxPasses(st.get(), bytes);
    std::vector<int16_t> chunk(882);
    int passes = 0, r = 0;
    // One pass beyond the bound is allowed, so a late return shows up as bound + 1 instead of
    // ending the loop unseen.
    while (r == 0 && passes <= bound) {
        // Refilled on each pass, so silence at the end must come from the stage.
        std::fill(chunk.begin(), chunk.end(), 1000);
        r = SoxStageProcess(st.get(), reinterpret_cast<uint8_t *>(chunk.data()), bytes, true, nullptr);
        ++passes;
    }
    ASSERT_EQ(r, bytes);
    EXPECT_EQ(passes, bound);
    EXPECT_EQ(Rms(Channel(chunk, 2, 0)), 0.0);
    std::fill(chunk.begin(), chunk.end(), 1000);
    EXPECT_EQ(SoxStageProcess(st.get(), reinterpret_cast<uint8_t *>(chunk.data()), bytes, true, nullptr), bytes);
}

// Chains of several tracks start and end at once: libsox stays up until the last
// one goes, and the survivors keep working.
TEST(SoxChain, LibraryLivesUntilTheLastChain) {
    SoxStageSettings echo;
    echo.type = 1;
    auto a = StartStage(echo);
    auto b = StartStage(echo);
    EXPECT_TRUE(SoxLibraryInitialised());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 3; ++i) {
                SoxStageSettings s;
                s.type = 3, s.index = i;
                StagePtr st(SoxStageCreate());
                ASSERT_EQ(SlideInitAudioFilterSox(st.get(), s, kRate, 2), 1);
                std::vector<int16_t> chunk(882, 100);
                SoxStageProcess(st.get(), reinterpret_cast<uint8_t *>(chunk.data()), 1764, true, nullptr);
            }
        });
    // Dropped while the threads start and stop their own chains. `b` still holds the library, so
    // it must stay up.
    a.reset();
    for (auto &t : threads) t.join();
    EXPECT_TRUE(SoxLibraryInitialised());
    const auto in = ReadS16("tone440.s16");
    // 44100 samples are half a second of stereo, 22050 frames, of which 20000 are waited for.
    const auto out = RunChain(b.get(), std::vector<int16_t>(in.begin(), in.begin() + 44100), 2, 20000);
    EXPECT_GE(out.size(), 40000u);
    b.reset();
    // Holds because `b` was the last live chain: the threads freed theirs before the join.
    EXPECT_FALSE(SoxLibraryInitialised());
}

}  // namespace
