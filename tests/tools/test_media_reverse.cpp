// The reverse tool checked with ffprobe and ffmpeg: frame order read from the counter
// drawn into the pictures, letterbox rows, the audio envelope per channel, sample
// equality with ffmpeg's areverse, the fast path's packets, stops and failures.
#include <kerrow/media_reverse.h>

#include "tools/media_reverse.h"

#include "support/handles.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kwtest::Fixture;
using kwtest::Kind;
using nlohmann::json;

// Lets a unique_ptr own the C handle, so a test that leaves early through an ASSERT still closes
// it. unique_ptr skips the deleter when it holds null.
struct ReverseClose {
    void operator()(MediaReverseContext *c) const { apiMediaReverseClose(c); }
};
using ReversePtr = std::unique_ptr<MediaReverseContext, ReverseClose>;

// Creates a handle with both paths set, or returns null if any step is refused; the half-made
// handle is then closed by its owner. The files are not judged here: a broken input still gives a
// handle, and the error comes from the encode call. Callers check the pointer before using it.
ReversePtr NewReverse(const std::string &in, const std::string &out) {
    ReversePtr r(apiMediaReverseCreate());
    if (!r) return r;
    if (apiMediaReverseSetInputFile(r.get(), in.c_str()) != 1) return nullptr;
    if (apiMediaReverseSetOutputPath(r.get(), out.c_str()) != 1) return nullptr;
    return r;
}

// ---- pictures

using Frames = kwtest::GrayFrames;

Frames DecodeGray(const std::string &path) { return kwtest::DecodeGrayFrames(path); }

// `y0` is the first row of the picture inside the decoded frame and `ph` the picture's height, so
// letterboxed output can be read by passing the offset of the top bar.
int CounterOf(const uint8_t *gray, int w, int y0, int ph) { return kwtest::CounterIndex(gray, w, y0, ph); }

// ---- audio

std::vector<int16_t> DecodePcm(const std::string &path, const std::vector<std::string> &filters = {}) {
    // The filters go in after the input and before the output name, so ffmpeg applies them to the
    // output. The output is always forced to interleaved 16-bit stereo at 44100 Hz, which is why
    // the helpers below can turn seconds into indexes with a fixed 44100 and step by two values.
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-i", path};
    argv.insert(argv.end(), filters.begin(), filters.end());
    for (const char *a : {"-vn", "-f", "s16le", "-ac", "2", "-ar", "44100", "-"}) argv.push_back(a);
    kwtest::CommandResult r = kwtest::Run(argv);
    std::vector<int16_t> pcm(r.out.size() / 2);
    // A failed ffmpeg run yields an empty vector, not partial data, so the callers' size checks
    // stop the test. The bytes are copied as they are, which relies on a little-endian host.
    if (r.status == 0) std::memcpy(pcm.data(), r.out.data(), pcm.size() * 2);
    else pcm.clear();
    return pcm;
}

// RMS of one channel of interleaved stereo over [from, to) seconds.
double Rms(const std::vector<int16_t> &pcm, int channel, double from, double to) {
    // Only the end is clamped to the buffer. If `from` lies past the end, the loop does not run
    // and the result is 0, so callers must check the length first where silence would count as a
    // pass.
    const size_t a = size_t(from * 44100), b = std::min(size_t(to * 44100), pcm.size() / 2);
    double sum = 0;
    size_t n = 0;
    for (size_t i = a; i < b; ++i, ++n) sum += double(pcm[i * 2 + channel]) * pcm[i * 2 + channel];
    return n ? std::sqrt(sum / n) : 0;
}

// Left falls from loud to near silence over `seconds`, right stays level.
// `level` is how far the right channel may move: a short AAC fixture re-encoded as AAC
// varies by more than its own decode does.
void ExpectLeftFallsRightLevel(const std::vector<int16_t> &pcm, double seconds, double level = 0.15) {
    // The last window below starts at 0.8 of `seconds`, so this makes sure it holds samples. For 2
    // s the buffer must exceed 70560 sample frames. Without the check a truncated file would give
    // an RMS of 0 at the end and pass as a falling left channel.
    ASSERT_GT(pcm.size() / 2, size_t(seconds * 0.8 * 44100));
    const double span = seconds / 5;
    // Each window is a fifth of the length, less 0.05 s at the outer end to keep the codec's edges
    // out of the measure. For 2 s these are 0.05 to 0.4 s and 1.6 to 1.95 s.
    const double left_first = Rms(pcm, 0, 0.05, span), left_last = Rms(pcm, 0, seconds - span, seconds - 0.05);
    const double right_first = Rms(pcm, 1, 0.05, span), right_last = Rms(pcm, 1, seconds - span, seconds - 0.05);
    EXPECT_GT(left_first, 3 * left_last) << "the left channel should fall";
    EXPECT_NEAR(right_first, right_last, level * right_first) << "the right channel should stay level";
    // A silent right channel would pass the level check above, as 0 equals 0, so it must also be
    // audible.
    EXPECT_GT(right_first, 1000);
}

// ------------------------------------------------------------------ the video path

TEST(MediaReverse, VideoPathCountsDownLetterboxedWithAudioReversedPerChannel) {
    // Covers the whole encoding route with one clip: size change, picture order, repeated last
    // picture, bars and audio. The count is asserted before any counter is indexed, because the
    // loops below use fixed positions up to 52.
    kwtest::TempFolder tmp;
    const std::string out = tmp.file("out.mp4");
    ReversePtr r = NewReverse(Fixture("rev_counter.mp4"), out);
    ASSERT_TRUE(r);
    // 160 x 120 into 160 x 160: the picture keeps its width, 20 black rows above and below.
    ASSERT_EQ(apiMediaReverseSetOutputSize(r.get(), 160, 160), 1);
    ASSERT_EQ(apiMediaReverseEncode(r.get()), 1);
    EXPECT_GE(apiMediaReverseGetProgress(r.get()), 90.0);

    Frames f = DecodeGray(out);
    ASSERT_EQ(f.width, 160);
    ASSERT_EQ(f.height, 160);
    // 50 pictures from 1.96 s down to 0 and the last one three more times.
    ASSERT_EQ(f.count(), 53u);
    std::vector<int> counters;
    // Row 20 and height 120 select the picture between the bars; reading from row 0 would take the
    // bar for part of the counter.
    for (size_t i = 0; i < f.count(); ++i) counters.push_back(CounterOf(f.at(i), 160, 20, 120));
    EXPECT_EQ(counters.front(), 49);
    for (size_t i = 1; i < 50; ++i) EXPECT_EQ(counters[i], counters[i - 1] - 1) << "frame " << i;
    for (size_t i = 50; i < 53; ++i) EXPECT_EQ(counters[i], counters[49]) << "frame " << i;
    // A step of 13 samples pictures 0, 13, 26, 39 and 52, so the first one and the last repeated
    // one are both covered.
    for (size_t i = 0; i < f.count(); i += 13) {
        const uint8_t *p = f.at(i);
        int top_max = 0, bottom_max = 0, inside = 0;
        for (int x = 0; x < 160; ++x) {
            // The bars are rows 0 to 19 and 140 to 159. The two rows next to the picture are left
            // out on each side, since lossy compression can smear the edge into them.
            for (int y = 0; y < 18; ++y) top_max = std::max<int>(top_max, p[y * 160 + x]);
            for (int y = 142; y < 160; ++y) bottom_max = std::max<int>(bottom_max, p[y * 160 + x]);
            for (int y = 100; y < 138; ++y) inside = std::max<int>(inside, p[y * 160 + x]);
        }
        EXPECT_LE(top_max, 24) << "frame " << i;
        EXPECT_LE(bottom_max, 24) << "frame " << i;
        // Dark bars alone would also be found in an all-black frame, so something bright must
        // appear inside the picture.
        EXPECT_GT(inside, 100) << "frame " << i;
    }
    ExpectLeftFallsRightLevel(DecodePcm(out), 2.0);
}

// Where a file ends, in seconds from its start: the end of its last packet, as ffprobe
// reads the packets (the stated durations of a transport stream are estimates).
double FileEnd(const std::string &path) {
    // Returns -1 when ffprobe fails or its output cannot be read; the caller asserts a positive
    // value. No stream is selected, so the end is that of whichever stream runs longest.
    kwtest::CommandResult r = kwtest::Run({"ffprobe", "-v", "error", "-show_entries",
                                           "packet=pts_time,duration_time:format=start_time", "-of", "json", path});
    json j = json::parse(r.out, nullptr, false);
    if (r.status != 0 || j.is_discarded() || !j.contains("packets")) return -1;
    // The maximum is taken over all packets because stored order need not be time order, for
    // example with B-frames. Packets without a time or a duration are passed over.
    double end = 0;
    for (const json &p : j["packets"])
        if (p.contains("pts_time") && p.contains("duration_time"))
            end = std::max(end, std::stod(p["pts_time"].get<std::string>()) +
                                    std::stod(p["duration_time"].get<std::string>()));
    // Times before the start (an Opus stream's skipped samples) are not played.
    const json &format = j["format"];
    const double start = format.contains("start_time") ? std::stod(format["start_time"].get<std::string>()) : 0;
    // A file starting at 1.4 s whose last packet ends at 3.4 s gives 2.0. A negative start counts
    // as 0, so a start of -0.007 with an end at 2.008 gives 2.008.
    return end - std::max(start, 0.0);
}

// Mean absolute difference of two interleaved stereo buffers with `got` read `lag`
// sample frames later in `want`, over the middle 80 %.
double MeanDifference(const std::vector<int16_t> &got, const std::vector<int16_t> &want, int lag) {
    const int64_t n = int64_t(got.size() / 2), m = int64_t(want.size() / 2);
    double sum = 0;
    int64_t count = 0;
    // Leaving out a tenth at each end keeps edge effects, and most of the shift caused by `lag`,
    // away from the buffer limits. Positions that still fall outside `want` are skipped and not
    // counted.
    for (int64_t i = n / 10; i < n - n / 10; ++i) {
        const int64_t k = i + lag;
        if (k < 0 || k >= m) continue;
        // Both channels' differences are added without halving, so a result of 4.0 means an
        // average of 2 per channel.
        sum += std::abs(got[i * 2] - want[k * 2]) + std::abs(got[i * 2 + 1] - want[k * 2 + 1]);
        ++count;
    }
    // With no overlap there is nothing to compare, and the huge value makes the closeness check
    // fail rather than pass.
    return count ? sum / double(count) : 1e9;
}

// The reversed audio lies on the reference sample for sample: identical (PCM), or,
// through a lossy codec's decode, at no other offset than 0.
void ExpectSampleAligned(const std::vector<int16_t> &got, const std::vector<int16_t> &want, bool exact) {
    // Lengths must agree to the sample even for lossy input; only the values get a tolerance.
    ASSERT_EQ(got.size(), want.size());
    if (exact) {
        EXPECT_TRUE(got == want);
        return;
    }
    // The match at lag 0 must be close, and each other lag up to 300 sample frames either way must
    // be far worse: with 2.0 at zero, the others must exceed 120. Audio that repeats itself within
    // 300 samples could not pass this, so fixtures need a changing sound.
    const double at_zero = MeanDifference(got, want, 0);
    EXPECT_LT(at_zero, 4.0);
    // Stepping by 2 from -1 jumps over lag 0, which would otherwise be compared with itself.
    for (int lag = -300; lag <= 300; lag += lag == -1 ? 2 : 1)
        ASSERT_GT(MeanDifference(got, want, lag), at_zero * 10 + 100) << "lag " << lag;
}

// One row of the table below. `first` and `last` are zero-based and both included. They also give
// the expected pictures when `cut` is false, so they must then span the whole file.
struct ReverseCase {
    const char *input;
    double fps;
    int first, last;  // frames of the range
    bool cut;
    bool pcm;  // PCM audio: identical to ffmpeg's reverse
};

// One reverse into a .mov with PCM audio, checked frame by frame and sample by sample.
void CheckReverse(const ReverseCase &c, const kwtest::TempFolder &tmp) {
    const std::string in = Fixture(c.input), out = tmp.file("out.mov");
    ReversePtr r = NewReverse(in, out);
    ASSERT_TRUE(r);
    // PCM output adds no coding loss, so any difference from the reference comes from decoding a
    // lossy input or from wrong placement.
    ASSERT_EQ(apiMediaReverseSetAudioEncoder(r.get(), "pcm_s16le"), 1);
    // The cut is in microseconds and runs from the start of the first frame to the end of the
    // last, hence `last + 1`. Frames 10 to 39 at 24 fps become 416667 to 1666667. Without a cut
    // both stay 0 and the setter is not called.
    const int64_t start = c.cut ? std::llround(c.first * 1e6 / c.fps) : 0;
    const int64_t end = c.cut ? std::llround((c.last + 1) * 1e6 / c.fps) : 0;
    if (c.cut) {
        ASSERT_EQ(apiMediaReverseSetCutTime(r.get(), start, end), 1);
    }
    ASSERT_EQ(apiMediaReverseEncode(r.get()), 1);

    Frames f = DecodeGray(out);
    const int n = c.last - c.first + 1;
    // This does not end the test, so the loop below is bounded by the real count as well and a
    // short file is not read past its end.
    EXPECT_EQ(f.count(), size_t(n + 3));
    // For frames 10 to 39, picture 0 shows 39 and picture 29 shows 10. Pictures 30 to 32 would go
    // lower, and the maximum holds them at 10, which is the repeated first frame.
    for (int i = 0; i < std::min<int>(n + 3, int(f.count())); ++i)
        ASSERT_EQ(CounterOf(f.at(i), 160, 0, 120), std::max(c.last - i, c.first)) << "picture " << i;

    const double file_end = FileEnd(in);
    ASSERT_GT(file_end, 0);
    // The sample frames whose intervals hold the range's start and end.
    const int64_t a = start * 44100 / 1000000;
    // The 24 fps cut above gives 18375 to 73500, which is 55125 sample frames or 1.25 s, the
    // length of its 30 frames. Without a cut the range ends where the file's longest stream does,
    // not where its audio does.
    const int64_t b = c.cut ? end * 44100 / 1000000 : std::llround(file_end * 44100);
    // The order of the filters matters. Resampling comes first so that the trim counts at 44100
    // Hz. Padding comes before the reversal, so audio that ends early leaves its silence at the
    // start of the result: 1.5 s of audio in a 2 s file begins with 22050 silent sample frames.
    const std::string filter = "aresample=44100,atrim=start_sample=" + std::to_string(a) +
                               ":end_sample=" + std::to_string(b) + ",apad=whole_len=" + std::to_string(b - a) +
                               ",areverse";
    ExpectSampleAligned(DecodePcm(out), DecodePcm(in, {"-af", filter}), c.pcm);
}

// Every frame of the range once, last first (then the first frame three more times),
// at 24, 25, 30 and 29.97 fps, from MP4 and transport streams, with and without a cut;
// the audio reversed on its samples, silence where the file's audio ends early.
void PrintTo(const ReverseCase &c, std::ostream *os) { *os << c.input; }

class MediaReverseTable : public ::testing::TestWithParam<ReverseCase> {};

// Each row gets a folder of its own, so the fixed output name in the helper cannot collide between
// rows.
TEST_P(MediaReverseTable, EveryFrameOnceWithItsAudioUnderIt) {
    kwtest::TempFolder tmp;
    CheckReverse(GetParam(), tmp);
}

// GoogleTest takes only letters, digits and underscores in parameter names and requires them to be
// unique. The suffix tells apart two rows on the same file: "rev_24.mp4" becomes "rev_24_mp4" and
// "rev_24_mp4_cut".
std::string ReverseCaseName(const ::testing::TestParamInfo<ReverseCase> &info) {
    std::string name = info.param.input;
    for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name + (info.param.cut ? "_cut" : "");
}

// A file may appear at most once with a cut and once without, since the test name is built from
// those two values alone. The rate 29.97 is written as 30000/1001 because a rounded value would
// move the computed cut times.
INSTANTIATE_TEST_SUITE_P(Rates, MediaReverseTable,
                         ::testing::Values(ReverseCase{"rev_24.mp4", 24, 0, 47, false, false},
                                           ReverseCase{"rev_25.mp4", 25, 0, 49, false, false},
                                           ReverseCase{"rev_30.mp4", 30, 0, 59, false, false},
                                           ReverseCase{"rev_2997.mp4", 30000.0 / 1001, 0, 59, false, false},
                                           ReverseCase{"rev_25.ts", 25, 0, 49, false, false},
                                           ReverseCase{"rev_2997.ts", 30000.0 / 1001, 0, 59, false, false},
                                           ReverseCase{"rev_24.mp4", 24, 10, 39, true, false},
                                           ReverseCase{"rev_2997.mp4", 30000.0 / 1001, 10, 39, true, false},
                                           ReverseCase{"rev_30.mp4", 30, 7, 52, true, false},
                                           ReverseCase{"rev_short.mp4", 25, 0, 14, false, false},
                                           ReverseCase{"rev_counter_pcm.mov", 25, 0, 74, false, true},
                                           ReverseCase{"rev_counter_pcm.mov", 25, 10, 64, true, true},
                                           // audio 1.5 s of 2 s
                                           ReverseCase{"rev_short_audio.mov", 25, 0, 49, false, true}),
                         ReverseCaseName);

// At an output rate other than the source's each picture is the frame a player shows at
// the middle of the picture's own interval: 25 fps reversed at 10 fps.
TEST(MediaReverse, AnotherOutputRateShowsTheFrameAtEachPicturesMiddle) {
    kwtest::TempFolder tmp;
    const std::string out = tmp.file("out.mp4");
    ReversePtr r = NewReverse(Fixture("rev_25.mp4"), out);
    ASSERT_TRUE(r);
    ASSERT_EQ(apiMediaReverseSetFps(r.get(), 10.0), 1);
    ASSERT_EQ(apiMediaReverseSetAudioMode(r.get(), 0), 1);
    ASSERT_EQ(apiMediaReverseEncode(r.get()), 1);
    Frames f = DecodeGray(out);
    // Two seconds at 10 fps are 20 pictures, plus the last one three more times.
    ASSERT_EQ(f.count(), 23u);
    for (int j = 0; j < 23; ++j) {
        // Picture 0 covers 2.0 to 1.9 s of the source, so its middle is 1.95 s, which at 25 fps is
        // 48.75 and so frame 48. Picture 19 has its middle at 0.05 s and shows frame 1, not 0. The
        // minimum keeps pictures 20 to 22 on that frame.
        const double middle = 2.0 - (std::min(j, 19) + 0.5) / 10;
        EXPECT_EQ(CounterOf(f.at(j), 160, 0, 120), int(std::floor(middle * 25))) << "picture " << j;
    }
}

// A file that states no duration (WebM recorded live into a pipe) or a wrong one (a
// bit flip makes 2 s claim 36 hours) is measured from its packets: every frame once,
// the audio as long as the file's. Three bytes of a header fail as an open does.
TEST(MediaReverse, FilesWithoutATrueDurationAreMeasured) {
    kwtest::TempFolder tmp;
    for (const ReverseCase &c : {ReverseCase{"live.webm", 25, 0, 49, false, false},
                                 ReverseCase{"long_claim.mkv", 25, 0, 49, false, false}}) {
        // Both inputs fail on the same lines of the shared helper, so the trace is what names the
        // file. An ASSERT inside the helper leaves only the helper, and the next input still runs.
        SCOPED_TRACE(c.input);
        CheckReverse(c, tmp);
    }
    ReversePtr r = NewReverse(Fixture("tiny.webm"), tmp.file("tiny.mp4"));
    ASSERT_TRUE(r);
    EXPECT_EQ(Kind(apiMediaReverseEncode(r.get())), SLIDE_ERR_MEDIA_OPEN);
}

// Into a transport stream: its MPEG audio layer II encoder takes only the bit rates of
// its table, so the nearest one is used (the source's 97 kb/s, a set 150 kb/s at two
// sample rates).
TEST(MediaReverse, TransportStreamOutputTakesTheNearestAudioBitRate) {
    // A zero in `set_kbps` or `rate` means the setter is not called and the source's value
    // applies. The table depends on the sample rate: at 44100 Hz the neighbours of 150 are 128 and
    // 160, so 160 is nearest; at 22050 Hz there is also 144, which is nearer.
    struct Case {
        float set_kbps;
        uint32_t rate;
        int64_t bit_rate;
    } cases[] = {{0, 0, 96000}, {150, 44100, 160000}, {150, 22050, 144000}};
    kwtest::TempFolder tmp;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.set_kbps) + " " + std::to_string(c.rate));
        const std::string out = tmp.file("out.ts");
        ReversePtr r = NewReverse(Fixture("rev_97k.mp4"), out);
        ASSERT_TRUE(r);
        if (c.set_kbps > 0) apiMediaReverseSetAudioBitrate(r.get(), c.set_kbps);
        if (c.rate > 0) apiMediaReverseSetAudioSamples(r.get(), c.rate);
        ASSERT_EQ(apiMediaReverseEncode(r.get()), 1);
        json probe = kwtest::Ffprobe(out);
        // The checks in the loop only run for an audio stream, so without this flag an output
        // lacking one would pass.
        bool audio = false;
        for (const json &st : probe.value("streams", json::array())) {
            if (st.value("codec_type", "") != "audio") continue;
            audio = true;
            EXPECT_EQ(st.value("codec_name", ""), "mp2");
            // ffprobe prints the bit rate as a string of digits, hence the conversion.
            EXPECT_EQ(std::stoll(st.value("bit_rate", "0")), c.bit_rate);
        }
        EXPECT_TRUE(audio);
        EXPECT_EQ(DecodeGray(out).count(), 28u);
    }
}

TEST(MediaReverse, StopMidwayLeavesAReadableFile) {
    kwtest::TempFolder tmp;
    const std::string out = tmp.file("out.mp4");
    ReversePtr r = NewReverse(Fixture("counter.mp4"), out);
    ASSERT_TRUE(r);
    // Written by the encoding thread and polled here, so it has to be atomic. Zero means still
    // running; the loop below also watches it, so a run that fails before 10 % does not leave the
    // test waiting for progress.
    std::atomic<int> result{0};
    std::thread run([&] { result = apiMediaReverseEncode(r.get()); });
    while (apiMediaReverseGetProgress(r.get()) < 10.0 && result.load() == 0) std::this_thread::yield();
    EXPECT_EQ(apiMediaReverseStop(r.get()), 1);
    // The output file and the handle are used again below, so the run must have ended first.
    run.join();
    // A stopped run counts as a success and returns 1, just like a whole one.
    EXPECT_EQ(result.load(), 1);
    Frames f = DecodeGray(out);
    // The source has 250 frames, so the stop must leave at least one picture but not all of them.
    // The first one is the source's last, frame 249.
    ASSERT_GE(f.count(), 1u);
    EXPECT_LT(f.count(), 250u);
    EXPECT_EQ(CounterOf(f.at(0), 320, 0, 240), 249);
    // The stop was that run's: the next run on the handle is whole.
    const std::string again = tmp.file("again.mp4");
    ASSERT_EQ(apiMediaReverseSetOutputPath(r.get(), again.c_str()), 1);
    ASSERT_EQ(apiMediaReverseEncode(r.get()), 1);
    Frames g = DecodeGray(again);
    // 250 frames and the three repeats. A stop request left over from the first run would show up
    // here as a short file.
    ASSERT_EQ(g.count(), 253u);
    EXPECT_EQ(CounterOf(g.at(0), 320, 0, 240), 249);
    EXPECT_EQ(CounterOf(g.at(249), 320, 0, 240), 0);
}

TEST(MediaReverse, StopsFromAnotherThreadWhileTheRunEndsAreSafe) {
    kwtest::TempFolder tmp;
    for (const char *input : {"rev_short.mp4", "rev_tone.wav"}) {
        // Keeping the input's extension sends the MP4 through the video path and the WAV through
        // the audio-only path, so both kinds of setup and closing meet the stop calls.
        const std::string out = tmp.file(std::string("out") + kw::PathExtension(input));
        ReversePtr r = NewReverse(Fixture(input), out);
        ASSERT_TRUE(r);
        std::atomic<bool> done{false};
        // The stops race with the driver setting up and closing the encoder.
        std::thread stopper([&] {
            while (!done.load()) apiMediaReverseStop(r.get());
        });
        const int result = apiMediaReverseEncode(r.get());
        // The flag must be set and the thread joined before the handle goes out of scope at the
        // end of the loop body, because the thread keeps calling stop on it.
        done = true;
        stopper.join();
        // The stop may land at any moment, so only the return value is checked; how much was
        // written differs from run to run.
        EXPECT_EQ(result, 1) << input;
    }
}

// ------------------------------------------------------------------ the audio-only path

TEST(MediaReverse, WavToWavIsSampleExactAgainstAreverse) {
    kwtest::TempFolder tmp;
    const std::string in = Fixture("rev_tone.wav"), out = tmp.file("out.wav");
    ReversePtr r = NewReverse(in, out);
    ASSERT_TRUE(r);
    ASSERT_EQ(apiMediaReverseEncode(r.get()), 1);
    const std::vector<int16_t> got = DecodePcm(out);
    const std::vector<int16_t> want = DecodePcm(in, {"-af", "areverse"});
    // The reference is measured first, at 264600 values for 3 s of stereo. If both decodes failed,
    // two empty vectors would otherwise compare as equal.
    ASSERT_EQ(want.size(), size_t(3 * 44100 * 2));
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    ExpectLeftFallsRightLevel(got, 3.0);
}

TEST(MediaReverse, AudioOnlyCutInsideTheFileReversesThatRange) {
    struct Case {
        const char *input;
        int64_t start, end;
    } cases[] = {{"rev_tone.wav", 1000000, 2500000}, {"a.m4a", 300000, 800000}};
    kwtest::TempFolder tmp;
    for (const Case &c : cases) {
        const std::string out = tmp.file(std::string(c.input) + ".wav");
        ReversePtr r = NewReverse(Fixture(c.input), out);
        ASSERT_TRUE(r);
        ASSERT_EQ(apiMediaReverseSetCutTime(r.get(), c.start, c.end), 1);
        ASSERT_EQ(apiMediaReverseEncode(r.get()), 1) << c.input;
        const std::vector<int16_t> got = DecodePcm(out);
        const double seconds = (c.end - c.start) / 1e6;
        // The tolerance of 0.05 s, 2205 sample frames, leaves room for the compressed input as
        // well as the WAV.
        EXPECT_NEAR(got.size() / 2 / 44100.0, seconds, 0.05) << c.input;
        // Only the generated tone has a known envelope, so the other input is checked for length
        // alone.
        if (std::string(c.input) != "rev_tone.wav") continue;
        // The left envelope at 2.5 s is 0.8 x 2.5 / 3 of full scale, at 1 s 0.8 / 3.
        const double first = Rms(got, 0, 0.0, 0.1), last = Rms(got, 0, seconds - 0.15, seconds - 0.05);
        // The windows do not sit exactly on the ends: the first covers 2.5 to 2.4 s of the source
        // and the last 1.15 to 1.05 s. The ratio to expect is therefore about 2.45 / 1.1 = 2.23,
        // which is inside the tolerance around 2.5.
        EXPECT_NEAR(first / last, 2.5 / 1.0, 0.35);
    }
}

// ------------------------------------------------------------------ the fast path

struct HashedPacket {
    double pts = 0;
    std::string hash;
};

// Hashing the packet data shows whether packets were copied unchanged without decoding them. The
// result is empty on failure, so callers assert the source's count before indexing.
std::vector<HashedPacket> VideoPacketHashes(const std::string &path) {
    std::vector<HashedPacket> out;
    kwtest::CommandResult r = kwtest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_data_hash", "MD5",
                                           "-show_entries", "packet=pts_time,data_hash", "-of", "json", path});
    json j = json::parse(r.out, nullptr, false);
    if (r.status != 0 || j.is_discarded() || !j.contains("packets")) return out;
    for (const json &p : j["packets"])
        out.push_back({std::stod(p.value("pts_time", "0")), p.value("data_hash", "")});
    return out;
}

// Copying packets backwards gives playable video only if no picture depends on another, so the
// fixture must hold intra frames alone. The pictures are decoded at the end to confirm that the
// copied stream also plays in falling order.
TEST(MediaReverse, FastPathWritesThePacketsBackwardsWithRisingTimes) {
    kwtest::TempFolder tmp;
    const std::string in = Fixture("rev_intra.mp4"), out = tmp.file("out.mp4");
    ReversePtr r = NewReverse(in, out);
    ASSERT_TRUE(r);
    ASSERT_EQ(apiMediaReverseUseFast(r.get()), 1);
    ASSERT_EQ(apiMediaReverseEncode(r.get()), 1);
    EXPECT_EQ(apiMediaReverseGetProgress(r.get()), 100.0);
    const std::vector<HashedPacket> src = VideoPacketHashes(in), got = VideoPacketHashes(out);
    ASSERT_EQ(src.size(), 50u);
    // The fast path adds no repeats of the last picture, unlike the encoding path, so the counts
    // are equal.
    ASSERT_EQ(got.size(), src.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].hash, src[src.size() - 1 - i].hash) << "packet " << i;
        // The data runs backwards while the times still rise from 0 by one frame of 1/25 s, so
        // packet 10 is at 0.4 s.
        EXPECT_NEAR(got[i].pts, i * 0.04, 0.001) << "packet " << i;
    }
    Frames f = DecodeGray(out);
    ASSERT_EQ(f.count(), 50u);
    for (size_t i = 0; i < f.count(); ++i) EXPECT_EQ(CounterOf(f.at(i), 160, 0, 120), 49 - int(i));
}

TEST(MediaReverse, FastPathWithACutCopiesThatRangeBackwards) {
    kwtest::TempFolder tmp;
    const std::string in = Fixture("rev_intra.mp4"), out = tmp.file("out.mp4");
    ReversePtr r = NewReverse(in, out);
    ASSERT_TRUE(r);
    apiMediaReverseUseFast(r.get());
    // Both ends are included here: frame 30 starts exactly at 1.2 s and is copied, which makes 21
    // packets. The encoding path treats the end as the moment its last frame is over, so the same
    // cut gives it one frame fewer.
    ASSERT_EQ(apiMediaReverseSetCutTime(r.get(), 400000, 1200000), 1);
    ASSERT_EQ(apiMediaReverseEncode(r.get()), 1);
    const std::vector<HashedPacket> src = VideoPacketHashes(in), got = VideoPacketHashes(out);
    ASSERT_EQ(src.size(), 50u);
    // The packets from 0.4 s to 1.2 s (frames 10 to 30), last first.
    ASSERT_EQ(got.size(), 21u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].hash, src[30 - i].hash) << "packet " << i;
        EXPECT_NEAR(got[i].pts, i * 0.04, 0.001) << "packet " << i;
    }
}

TEST(MediaReverse, FastPathOnAFileWithoutVideoFailsAndEndsAt100) {
    kwtest::TempFolder tmp;
    ReversePtr r = NewReverse(Fixture("rev_tone.wav"), tmp.file("out.mp4"));
    ASSERT_TRUE(r);
    apiMediaReverseUseFast(r.get());
    EXPECT_EQ(Kind(apiMediaReverseEncode(r.get())), SLIDE_ERR_MEDIA_OPEN);
    // Progress reaches 100 even on failure, so a caller polling it sees the run end.
    EXPECT_EQ(apiMediaReverseGetProgress(r.get()), 100.0);
}

// ------------------------------------------------------------------ failures

std::atomic<int> g_starts_left{0};
// Stands in for pthread_create with the same signature. `fetch_sub` returns the value before the
// decrement, so a budget of 1 lets the first call through and the second sees 0 and gets EAGAIN.
// The counter then goes negative, so later calls fail too.
int FailAfter(pthread_t *t, const pthread_attr_t *a, void *(*fn)(void *), void *arg) {
    if (g_starts_left.fetch_sub(1) <= 0) return EAGAIN;
    return pthread_create(t, a, fn, arg);
}

// With one start allowed, the picture thread is already running when the encode thread fails. The
// call must still return, so the first thread may not be left blocking it.
TEST(MediaReverse, AThreadThatCannotStartEndsTheRunWithKind16) {
    struct Case {
        const char *input, *output;
        int starts_allowed;
    } cases[] = {
        {"rev_counter.mp4", "out.mp4", 0},  // picture thread
        {"rev_counter.mp4", "out.mp4", 1},  // encode thread
        {"rev_tone.wav", "out.wav", 0},     // audio-only thread
    };
    kwtest::TempFolder tmp;
    for (const Case &c : cases) {
        ReversePtr r = NewReverse(Fixture(c.input), tmp.file(c.output));
        ASSERT_TRUE(r);
        g_starts_left = c.starts_allowed;
        kw::tools::SetReverseThreadStartForTest(FailAfter);
        const int code = apiMediaReverseEncode(r.get());
        // The hook is set through a free function and not on the handle, so it would outlast this
        // case and make later tests fail to start threads. It is removed before the result is
        // checked.
        kw::tools::SetReverseThreadStartForTest(nullptr);
        EXPECT_EQ(Kind(code), SLIDE_ERR_NO_MEMORY) << c.input << " " << c.starts_allowed;
    }
}

TEST(MediaReverse, BadInputsAndSizesAreRefused) {
    kwtest::TempFolder tmp;
    {
        ReversePtr r(apiMediaReverseCreate());
        EXPECT_EQ(Kind(apiMediaReverseEncode(r.get())), SLIDE_ERR_BAD_ARGUMENT);  // no paths
    }
    {
        ReversePtr r = NewReverse(Fixture("junk.mp4"), tmp.file("out.mp4"));
        EXPECT_EQ(Kind(apiMediaReverseEncode(r.get())), SLIDE_ERR_MEDIA_OPEN);
    }
    for (int side : {1, -1}) {
        ReversePtr r = NewReverse(Fixture("rev_counter.mp4"), tmp.file("out.mp4"));
        // The two cases are 1 x 1 and 160 x 1, so a height too small is refused even when the
        // width is usable. No output file may be left behind by the refusal.
        apiMediaReverseSetOutputSize(r.get(), side == 1 ? 1 : 160, 1);
        EXPECT_EQ(Kind(apiMediaReverseEncode(r.get())), SLIDE_ERR_BAD_ARGUMENT) << side;
        EXPECT_FALSE(kwtest::FileExists(tmp.file("out.mp4")));
    }
    {
        // A cut range past the end of the clip has no picture to show.
        ReversePtr r = NewReverse(Fixture("rev_counter.mp4"), tmp.file("none.mp4"));
        apiMediaReverseSetAudioMode(r.get(), 0);
        apiMediaReverseSetCutTime(r.get(), 5000000, 6000000);
        // The setter's result is not checked; the error must come from the run itself, as only
        // there is it known that the clip has no frame in the range.
        EXPECT_EQ(Kind(apiMediaReverseEncode(r.get())), SLIDE_ERR_FRAME_FETCH);
    }
}

TEST(MediaReverse, SettersKeepTheirRangesAndRefuseWhatDoesNotFit) {
    ReversePtr r(apiMediaReverseCreate());
    ASSERT_TRUE(r);
    MediaReverseContext *c = r.get();
    EXPECT_EQ(c->audio_mode, 2);
    // The limit lies between 2047 characters, accepted below, and 2048, refused; 2047 with the
    // terminating zero make 2048 bytes. An overlong path is refused, not cut short, since a
    // shortened one would name another file.
    const std::string long_path(2048, 'a');
    EXPECT_EQ(Kind(apiMediaReverseSetInputFile(c, long_path.c_str())), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiMediaReverseSetOutputPath(c, long_path.c_str())), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiMediaReverseSetInputFile(c, "")), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiMediaReverseSetOutputPath(c, nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(apiMediaReverseSetInputFile(c, long_path.substr(0, 2047).c_str()), 1);
    EXPECT_EQ(Kind(apiMediaReverseSetVideoEncoder(c, std::string(36, 'v').c_str())), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiMediaReverseSetAudioEncoder(c, std::string(32, 'a').c_str())), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(apiMediaReverseSetVideoEncoder(c, ""), 1);
    EXPECT_EQ(apiMediaReverseSetVideoEncoder(c, "libx264"), 1);
    EXPECT_STREQ(c->video_codec, "libx264");
    // A null encoder name succeeds and leaves the earlier one in place, whereas a null output path
    // is an error.
    EXPECT_EQ(apiMediaReverseSetVideoEncoder(c, nullptr), 1);
    EXPECT_STREQ(c->video_codec, "libx264");

    // Rates are clamped to 8 to 30 instead of being refused. NaN compares false with every number,
    // so it can slip through a plain range check; here it must end at 8.
    struct FpsCase { double set, stored; } fps[] = {{5.0, 8.0}, {25.0, 25.0}, {60.0, 30.0}, {NAN, 8.0}};
    for (const FpsCase &f : fps) {
        EXPECT_EQ(apiMediaReverseSetFps(c, f.set), 1);
        EXPECT_EQ(c->fps, f.stored) << f.set;
    }
    // Channel counts and sample rates that are not supported are stored as 0 and not moved to the
    // nearest valid value. The same goes for a bit rate of 8 kb/s, whose setter still returns 1.
    // Fractions are dropped: 128.9 is stored as 128.
    apiMediaReverseSetAudioChannels(c, 7);
    EXPECT_EQ(c->audio_channels, 0);
    apiMediaReverseSetAudioChannels(c, 1);
    EXPECT_EQ(c->audio_channels, 1);
    apiMediaReverseSetAudioSamples(c, 96000);
    EXPECT_EQ(c->audio_sample_rate, 0);
    apiMediaReverseSetAudioSamples(c, 22050);
    EXPECT_EQ(c->audio_sample_rate, 22050);
    EXPECT_EQ(apiMediaReverseSetAudioBitrate(c, 8.0f), 1);
    EXPECT_EQ(c->audio_bitrate, 0);
    apiMediaReverseSetAudioBitrate(c, 128.9f);
    EXPECT_EQ(c->audio_bitrate, 128);
}

TEST(MediaReverse, EveryCallRefusesANullHandle) {
    EXPECT_EQ(Kind(apiMediaReverseUseFast(nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiMediaReverseSetInputFile(nullptr, "a.mp4")), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiMediaReverseSetCutTime(nullptr, 0, 0)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiMediaReverseSetFps(nullptr, 25)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiMediaReverseSetAudioBitrate(nullptr, 64)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiMediaReverseEncode(nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiMediaReverseStop(nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiMediaReverseClose(nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    // These two have no error code to return. Progress reads 0, and the callback's 0 is the value
    // with which an FFmpeg interrupt callback lets a blocking call go on.
    EXPECT_EQ(apiMediaReverseGetProgress(nullptr), 0.0);
    EXPECT_EQ(MediaReverseInterruptCallback(nullptr), 0);
}

// ------------------------------------------------------------------ the run's settings

MediaVideoInfo Video(int w, int h, double fps, int bitrate) {
    // Fields not set below start at zero. The aspect assumes square pixels, and the test on `h`
    // avoids a division by zero for the case without a picture.
    MediaVideoInfo v{};
    v.nWidth = w;
    v.nHeight = h;
    v.dFrameRate = fps;
    v.nBitrate = bitrate;
    v.dDisplayAspect = h > 0 ? double(w) / h : 0;
    return v;
}

TEST(MediaReverse, PlanFollowsTheSettingsAndTheSource) {
    // The first half holds the inputs, where 0 means not set, and from `audio_only` on come the
    // expected results. Rows with `audio_only` leave the picture results at 0 because they are not
    // compared.
    struct Case {
        const char *name;
        const char *in_ext, *out_ext;
        MediaVideoInfo video;
        int audio_bitrate_src;
        double set_fps;
        int set_w, set_h, set_vkbps;
        float set_akbps;
        bool audio_only;
        double fps;
        int w, h;
        int64_t vbps;
        int abps;
    } cases[] = {
        {"wav input to mp4", ".wav", ".mp4", Video(640, 360, 25, 1000000), 128000, 0, 0, 0, 0, 0, true, 0, 0, 0, 0, 128000},
        {"video to mp3", ".mp4", ".mp3", Video(640, 360, 25, 1000000), 128000, 0, 0, 0, 0, 0, true, 0, 0, 0, 0, 128000},
        {"no picture", ".m4a", ".mp4", Video(0, 0, 0, 0), 12000, 0, 0, 0, 0, 0, true, 0, 0, 0, 0, 16000},
        {"60 fps source", ".mp4", ".mp4", Video(1920, 1080, 60, 300000), 0, 0, 0, 0, 0, 0, false, 30, 1920, 1080, 500000, 16000},
        {"no frame rate", ".mp4", ".mp4", Video(640, 360, 0, 300000), 0, 0, 641, 361, 15, 0, false, 24, 640, 360, 200000, 16000},
        {"set fps, odd size", ".mp4", ".mp4", Video(640, 360, 25, 300000), 0, 12, 0, 0, 200000, 96, false, 12, 640, 360,
         100000000, 96000},
    };
    // The rows show the limits. A 60 fps source is held to 30 and an unknown rate becomes 24. An
    // odd 641 x 361 is lowered to 640 x 360. A source's 300000 b/s is raised to 500000, while a
    // set 15 kb/s is raised only to 200000 and a set 200000 kb/s is capped at 100000000. Audio
    // does not go below 16000.
    for (const Case &c : cases) {
        ReversePtr r(apiMediaReverseCreate());
        // A 0 must not reach this setter, which would clamp it to 8 and hide the source's own
        // rate. The size and video bit rate can be passed as 0.
        if (c.set_fps > 0) apiMediaReverseSetFps(r.get(), c.set_fps);
        apiMediaReverseSetOutputSize(r.get(), c.set_w, c.set_h);
        apiMediaReverseSetVideoBitrate(r.get(), c.set_vkbps);
        if (c.set_akbps > 0) apiMediaReverseSetAudioBitrate(r.get(), c.set_akbps);
        MediaAudioInfo a{};
        a.nChannels = 2;
        a.nSampleRate = 44100;
        a.nBitrate = c.audio_bitrate_src;
        MediaReversePlan p;
        ASSERT_EQ(MediaReverseMakePlan(r.get(), c.in_ext, c.out_ext, a, c.video, &p), 1) << c.name;
        EXPECT_EQ(p.audio_only, c.audio_only) << c.name;
        EXPECT_EQ(p.audio_bitrate, c.abps) << c.name;
        // Channels and sample rate were not set on the handle, so the plan has to take them from
        // the source's audio.
        EXPECT_EQ(p.audio_channels, 2) << c.name;
        EXPECT_EQ(p.audio_sample_rate, 44100) << c.name;
        if (c.audio_only) continue;
        EXPECT_EQ(p.fps, c.fps) << c.name;
        EXPECT_EQ(p.width, c.w) << c.name;
        EXPECT_EQ(p.height, c.h) << c.name;
        EXPECT_EQ(p.video_bitrate, c.vbps) << c.name;
    }
}

TEST(MediaReverse, LetterboxPlacesThePictureCentredOnBlack) {
    LetterboxBox b{};
    // 1280 x 720 is halved to 640 x 360 to fit the width, and the 280 rows left over are split
    // into 140 above and below.
    ASSERT_TRUE(MediaReverseLetterbox(1280, 720, 640, 640, &b));
    EXPECT_EQ(b.width, 640);
    EXPECT_EQ(b.height, 360);
    EXPECT_EQ(b.x, 0);
    EXPECT_EQ(b.y, 140);
    // Here the height already fits, so the picture keeps its size and the 160 spare columns become
    // 80 on each side.
    ASSERT_TRUE(MediaReverseLetterbox(160, 120, 320, 120, &b));
    EXPECT_EQ(b.width, 160);
    EXPECT_EQ(b.height, 120);
    EXPECT_EQ(b.x, 80);
    EXPECT_EQ(b.y, 0);
    // Source and output are both 16:9, so no bars are needed. False means exactly that, not an
    // error.
    EXPECT_FALSE(MediaReverseLetterbox(320, 180, 640, 360, &b));
}

}  // namespace
