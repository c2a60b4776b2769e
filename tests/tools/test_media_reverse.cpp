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

struct ReverseClose {
    void operator()(MediaReverseContext *c) const { apiMediaReverseClose(c); }
};
using ReversePtr = std::unique_ptr<MediaReverseContext, ReverseClose>;

ReversePtr NewReverse(const std::string &in, const std::string &out) {
    ReversePtr r(apiMediaReverseCreate());
    if (!r) return r;
    if (apiMediaReverseSetInputFile(r.get(), in.c_str()) != 1) return nullptr;
    if (apiMediaReverseSetOutputPath(r.get(), out.c_str()) != 1) return nullptr;
    return r;
}

// ---- pictures

// The counter of a frame: eight bars across the top half of the picture (most
// significant bit on the left), read from a gray picture of w x h starting at row y0
// with the picture's own height ph.
int CounterOf(const uint8_t *gray, int w, int y0, int ph) {
    const int row = y0 + ph / 4;
    int v = 0;
    for (int b = 0; b < 8; ++b) {
        const int x = b * w / 8 + w / 16;
        v = v * 2 + (gray[size_t(row) * w + x] > 128 ? 1 : 0);
    }
    return v;
}

struct Frames {
    int width = 0, height = 0;
    std::vector<uint8_t> gray;
    size_t count() const { return width > 0 ? gray.size() / (size_t(width) * height) : 0; }
    const uint8_t *at(size_t i) const { return gray.data() + i * size_t(width) * height; }
};

Frames DecodeGray(const std::string &path) {
    Frames f;
    json probe = kwtest::Ffprobe(path);
    if (!probe.contains("streams")) return f;
    for (const json &s : probe["streams"])
        if (s.value("codec_type", "") == "video") {
            f.width = s.value("width", 0);
            f.height = s.value("height", 0);
        }
    f.gray = kwtest::FfmpegDecodeRaw(path, "gray");
    return f;
}

// ---- audio

std::vector<int16_t> DecodePcm(const std::string &path, const std::vector<std::string> &filters = {}) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-i", path};
    argv.insert(argv.end(), filters.begin(), filters.end());
    for (const char *a : {"-vn", "-f", "s16le", "-ac", "2", "-ar", "44100", "-"}) argv.push_back(a);
    kwtest::CommandResult r = kwtest::Run(argv);
    std::vector<int16_t> pcm(r.out.size() / 2);
    if (r.status == 0) std::memcpy(pcm.data(), r.out.data(), pcm.size() * 2);
    else pcm.clear();
    return pcm;
}

// RMS of one channel of interleaved stereo over [from, to) seconds.
double Rms(const std::vector<int16_t> &pcm, int channel, double from, double to) {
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
    ASSERT_GT(pcm.size() / 2, size_t(seconds * 0.8 * 44100));
    const double span = seconds / 5;
    const double left_first = Rms(pcm, 0, 0.05, span), left_last = Rms(pcm, 0, seconds - span, seconds - 0.05);
    const double right_first = Rms(pcm, 1, 0.05, span), right_last = Rms(pcm, 1, seconds - span, seconds - 0.05);
    EXPECT_GT(left_first, 3 * left_last) << "the left channel should fall";
    EXPECT_NEAR(right_first, right_last, level * right_first) << "the right channel should stay level";
    EXPECT_GT(right_first, 1000);
}

double StreamDuration(const std::string &path, const char *type) {
    json probe = kwtest::Ffprobe(path);
    if (!probe.contains("streams")) return -1;
    for (const json &s : probe["streams"])
        if (s.value("codec_type", "") == type && s.contains("duration")) return std::stod(s["duration"].get<std::string>());
    if (probe.contains("format") && probe["format"].contains("duration"))
        for (const json &s : probe["streams"])
            if (s.value("codec_type", "") == type) return std::stod(probe["format"]["duration"].get<std::string>());
    return -1;
}

// ------------------------------------------------------------------ the video path

TEST(MediaReverse, VideoPathCountsDownLetterboxedWithAudioReversedPerChannel) {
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
    for (size_t i = 0; i < f.count(); ++i) counters.push_back(CounterOf(f.at(i), 160, 20, 120));
    EXPECT_EQ(counters.front(), 49);
    for (size_t i = 1; i < 50; ++i) EXPECT_EQ(counters[i], counters[i - 1] - 1) << "frame " << i;
    for (size_t i = 50; i < 53; ++i) EXPECT_EQ(counters[i], counters[49]) << "frame " << i;
    for (size_t i = 0; i < f.count(); i += 13) {
        const uint8_t *p = f.at(i);
        int top_max = 0, bottom_max = 0, inside = 0;
        for (int x = 0; x < 160; ++x) {
            for (int y = 0; y < 18; ++y) top_max = std::max<int>(top_max, p[y * 160 + x]);
            for (int y = 142; y < 160; ++y) bottom_max = std::max<int>(bottom_max, p[y * 160 + x]);
            for (int y = 100; y < 138; ++y) inside = std::max<int>(inside, p[y * 160 + x]);
        }
        EXPECT_LE(top_max, 24) << "frame " << i;
        EXPECT_LE(bottom_max, 24) << "frame " << i;
        EXPECT_GT(inside, 100) << "frame " << i;
    }
    ExpectLeftFallsRightLevel(DecodePcm(out), 2.0);
}

TEST(MediaReverse, ReversedAudioWindowsMatchAreverseSampleForSample) {
    kwtest::TempFolder tmp;
    const std::string in = Fixture("rev_counter_pcm.mov"), out = tmp.file("out.mov");
    ReversePtr r = NewReverse(in, out);
    ASSERT_TRUE(r);
    ASSERT_EQ(apiMediaReverseSetAudioEncoder(r.get(), "pcm_s16le"), 1);
    ASSERT_EQ(apiMediaReverseEncode(r.get()), 1);
    const std::vector<int16_t> got = DecodePcm(out);
    const std::vector<int16_t> want = DecodePcm(in, {"-af", "areverse"});
    ASSERT_EQ(want.size(), size_t(3 * 44100 * 2));
    // Windows of 2 s from the end: 1-3 s, then 0-1 s. The decoder lands on each window's
    // start to the sample, so the whole file is the reversed source sample for sample.
    ASSERT_EQ(got.size(), want.size());
    size_t first = 0;
    while (first * 2 < got.size() && got[first * 2] == want[first * 2] && got[first * 2 + 1] == want[first * 2 + 1])
        ++first;
    EXPECT_EQ(first, got.size() / 2) << "the first sample frame that differs";
    ExpectLeftFallsRightLevel(got, 3.0);
}

TEST(MediaReverse, ClipUnderOneSecondKeepsItsReversedAudio) {
    kwtest::TempFolder tmp;
    const std::string out = tmp.file("out.mp4");
    ReversePtr r = NewReverse(Fixture("rev_short.mp4"), out);
    ASSERT_TRUE(r);
    ASSERT_EQ(apiMediaReverseEncode(r.get()), 1);
    EXPECT_GT(StreamDuration(out, "audio"), 0.5);
    Frames f = DecodeGray(out);
    EXPECT_GE(f.count(), 15u);
    ExpectLeftFallsRightLevel(DecodePcm(out), 0.6, 0.25);
}

TEST(MediaReverse, StopMidwayLeavesAReadableFile) {
    kwtest::TempFolder tmp;
    const std::string out = tmp.file("out.mp4");
    ReversePtr r = NewReverse(Fixture("counter.mp4"), out);
    ASSERT_TRUE(r);
    std::atomic<int> result{0};
    std::thread run([&] { result = apiMediaReverseEncode(r.get()); });
    while (apiMediaReverseGetProgress(r.get()) < 10.0 && result.load() == 0) std::this_thread::yield();
    EXPECT_EQ(apiMediaReverseStop(r.get()), 1);
    run.join();
    EXPECT_EQ(result.load(), 1);
    Frames f = DecodeGray(out);
    EXPECT_GE(f.count(), 1u);
    EXPECT_LT(f.count(), 250u);
    EXPECT_EQ(CounterOf(f.at(0), 320, 0, 240), 249);
}

TEST(MediaReverse, StopsFromAnotherThreadWhileTheRunEndsAreSafe) {
    kwtest::TempFolder tmp;
    for (const char *input : {"rev_short.mp4", "rev_tone.wav"}) {
        const std::string out = tmp.file(std::string("out") + kw::PathExtension(input));
        ReversePtr r = NewReverse(Fixture(input), out);
        ASSERT_TRUE(r);
        std::atomic<bool> done{false};
        // The stops race with the driver setting up and closing the encoder.
        std::thread stopper([&] {
            while (!done.load()) apiMediaReverseStop(r.get());
        });
        const int result = apiMediaReverseEncode(r.get());
        done = true;
        stopper.join();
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
        EXPECT_NEAR(got.size() / 2 / 44100.0, seconds, 0.05) << c.input;
        if (std::string(c.input) != "rev_tone.wav") continue;
        // The left envelope at 2.5 s is 0.8 x 2.5 / 3 of full scale, at 1 s 0.8 / 3.
        const double first = Rms(got, 0, 0.0, 0.1), last = Rms(got, 0, seconds - 0.15, seconds - 0.05);
        EXPECT_NEAR(first / last, 2.5 / 1.0, 0.35);
    }
}

// ------------------------------------------------------------------ the fast path

struct HashedPacket {
    double pts = 0;
    std::string hash;
};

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
    ASSERT_EQ(got.size(), src.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].hash, src[src.size() - 1 - i].hash) << "packet " << i;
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
    EXPECT_EQ(apiMediaReverseGetProgress(r.get()), 100.0);
}

// ------------------------------------------------------------------ failures

std::atomic<int> g_starts_left{0};
int FailAfter(pthread_t *t, const pthread_attr_t *a, void *(*fn)(void *), void *arg) {
    if (g_starts_left.fetch_sub(1) <= 0) return EAGAIN;
    return pthread_create(t, a, fn, arg);
}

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
        apiMediaReverseSetOutputSize(r.get(), side == 1 ? 1 : 160, 1);
        EXPECT_EQ(Kind(apiMediaReverseEncode(r.get())), SLIDE_ERR_BAD_ARGUMENT) << side;
        EXPECT_FALSE(kwtest::FileExists(tmp.file("out.mp4")));
    }
    {
        // A cut range past the end of the clip has no picture to show.
        ReversePtr r = NewReverse(Fixture("rev_counter.mp4"), tmp.file("none.mp4"));
        apiMediaReverseSetAudioMode(r.get(), 0);
        apiMediaReverseSetCutTime(r.get(), 5000000, 6000000);
        EXPECT_EQ(Kind(apiMediaReverseEncode(r.get())), SLIDE_ERR_FRAME_FETCH);
    }
}

TEST(MediaReverse, SettersKeepTheirRangesAndRefuseWhatDoesNotFit) {
    ReversePtr r(apiMediaReverseCreate());
    ASSERT_TRUE(r);
    MediaReverseContext *c = r.get();
    EXPECT_EQ(c->audio_mode, 2);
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
    EXPECT_EQ(apiMediaReverseSetVideoEncoder(c, nullptr), 1);
    EXPECT_STREQ(c->video_codec, "libx264");

    struct FpsCase { double set, stored; } fps[] = {{5.0, 8.0}, {25.0, 25.0}, {60.0, 30.0}, {NAN, 8.0}};
    for (const FpsCase &f : fps) {
        EXPECT_EQ(apiMediaReverseSetFps(c, f.set), 1);
        EXPECT_EQ(c->fps, f.stored) << f.set;
    }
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
    EXPECT_EQ(apiMediaReverseGetProgress(nullptr), 0.0);
    EXPECT_EQ(MediaReverseInterruptCallback(nullptr), 0);
}

// ------------------------------------------------------------------ the run's settings

MediaVideoInfo Video(int w, int h, double fps, int bitrate) {
    MediaVideoInfo v{};
    v.nWidth = w;
    v.nHeight = h;
    v.dFrameRate = fps;
    v.nBitrate = bitrate;
    v.dDisplayAspect = h > 0 ? double(w) / h : 0;
    return v;
}

TEST(MediaReverse, PlanFollowsTheSettingsAndTheSource) {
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
    for (const Case &c : cases) {
        ReversePtr r(apiMediaReverseCreate());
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
    ASSERT_TRUE(MediaReverseLetterbox(1280, 720, 640, 640, &b));
    EXPECT_EQ(b.width, 640);
    EXPECT_EQ(b.height, 360);
    EXPECT_EQ(b.x, 0);
    EXPECT_EQ(b.y, 140);
    ASSERT_TRUE(MediaReverseLetterbox(160, 120, 320, 120, &b));
    EXPECT_EQ(b.width, 160);
    EXPECT_EQ(b.height, 120);
    EXPECT_EQ(b.x, 80);
    EXPECT_EQ(b.y, 0);
    EXPECT_FALSE(MediaReverseLetterbox(320, 180, 640, 360, &b));
}

}  // namespace
