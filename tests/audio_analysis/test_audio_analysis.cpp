// Waveform and level points against points computed here from ffmpeg's own 16-bit
// decode of the same files.
#include <gtest/gtest.h>

#include <kerrow/audio_analysis.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/handles.h"
#include "support/support.h"

namespace {

using kwtest::Kind;

// A run of interleaved 16-bit frames of one channel count.
struct Segment {
    std::vector<int16_t> samples;
    int channels = 0;
};

// ffmpeg's decode of `path` as packed 16-bit samples (at most two channels).
Segment Decode(const std::string &path, int channels) {
    Segment s;
    s.channels = channels;
    auto r = kwtest::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", path, "-ac",
                          std::to_string(channels), "-f", "s16le", "-c:a", "pcm_s16le", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    s.samples.resize(r.out.size() / 2);
    memcpy(s.samples.data(), r.out.data(), s.samples.size() * 2);
    return s;
}

using Wave = std::array<int32_t, 4>;

// Points of `frames_per_point` frames over the segments from frame `skip` on; a
// trailing part point is not a point.
std::vector<Wave> OraclePoints(const std::vector<Segment> &segs, int64_t frames_per_point, int64_t skip = 0) {
    std::vector<Wave> out;
    Wave cur{0, 0, 0, 0};
    int64_t n = 0;
    for (const Segment &s : segs) {
        const int64_t frames = static_cast<int64_t>(s.samples.size()) / s.channels;
        for (int64_t f = 0; f < frames; ++f) {
            if (skip > 0) {
                --skip;
                continue;
            }
            const int32_t a = s.samples[f * s.channels];
            cur[0] = std::max(cur[0], a);
            cur[1] = std::min(cur[1], a);
            if (s.channels > 1) {
                const int32_t b = s.samples[f * s.channels + 1];
                cur[2] = std::max(cur[2], b);
                cur[3] = std::min(cur[3], b);
            }
            if (++n == frames_per_point) {
                out.push_back(cur);
                cur = Wave{0, 0, 0, 0};
                n = 0;
            }
        }
    }
    return out;
}

constexpr int32_t kUntouched = 0x5A5A5A5A;
constexpr float kUntouchedLevel = -7.0f;

// Runs both calls with `count` points and checks them against `expect`: the points
// the file holds are written, the rest left as supplied.
void ExpectPoints(const std::string &path, int64_t start, int64_t interval, const std::vector<Wave> &expect) {
    const int count = static_cast<int>(expect.size()) + 3;
    std::vector<int32_t> wave(4 * count, kUntouched);
    std::vector<float> level(count, kUntouchedLevel);
    ASSERT_EQ(apiCreateAudioWavePoint(path.c_str(), start, interval, count, wave.data()), 1);
    ASSERT_EQ(apiCreateAudioDBPoint(path.c_str(), start, interval, count, level.data()), 1);
    for (size_t i = 0; i < expect.size(); ++i) {
        for (int k = 0; k < 4; ++k) ASSERT_EQ(wave[4 * i + k], expect[i][k]) << "point " << i << " value " << k;
        ASSERT_EQ(level[i], static_cast<float>(expect[i][0] * 128 / 32767)) << "level " << i;
    }
    for (int i = static_cast<int>(expect.size()); i < count; ++i) {
        for (int k = 0; k < 4; ++k) EXPECT_EQ(wave[4 * i + k], kUntouched) << "point " << i;
        EXPECT_EQ(level[i], kUntouchedLevel) << "level " << i;
    }
}

// A FLAC file whose channel count changes: the frames of `second` after those of `first`.
std::string JoinFlac(const kwtest::TempFolder &dir, const std::string &first, const std::string &second) {
    auto a = kwtest::ReadFile(kwtest::Fixture(first));
    auto b = kwtest::ReadFile(kwtest::Fixture(second));
    size_t i = 4;  // "fLaC", then metadata blocks; the last has its top bit set
    for (;;) {
        if (i + 4 > b.size()) return {};
        const bool last = b[i] & 0x80;
        i += 4 + ((size_t(b[i + 1]) << 16) | (size_t(b[i + 2]) << 8) | b[i + 3]);
        if (last) break;
    }
    a.insert(a.end(), b.begin() + static_cast<long>(i), b.end());
    const std::string out = dir.file("changes.flac");
    kwtest::WriteFile(out, a.data(), a.size());
    return out;
}

TEST(AudioAnalysis, ArgumentsAndFilesRefused) {
    const std::string wav = kwtest::Fixture("mono44.wav");
    int32_t wave[8] = {};
    float level[2] = {};
    struct Case {
        const char *name;
        const char *path;
        int64_t interval;
        int count;
        bool null_out;
        int kind;
    } cases[] = {
        {"no path", nullptr, 10000, 2, false, SLIDE_ERR_BAD_ARGUMENT},
        {"interval 1000", wav.c_str(), 1000, 2, false, SLIDE_ERR_BAD_ARGUMENT},
        {"interval 0", wav.c_str(), 0, 2, false, SLIDE_ERR_BAD_ARGUMENT},
        {"negative interval", wav.c_str(), -5000, 2, false, SLIDE_ERR_BAD_ARGUMENT},
        {"count 0", wav.c_str(), 10000, 0, false, SLIDE_ERR_BAD_ARGUMENT},
        {"no output", wav.c_str(), 10000, 2, true, SLIDE_ERR_BAD_ARGUMENT},
        {"missing file", "/nonexistent/tone.wav", 10000, 2, false, SLIDE_ERR_AUDIO_OPEN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int r = apiCreateAudioWavePoint(c.path, 0, c.interval, c.count, c.null_out ? nullptr : wave);
        EXPECT_LT(r, 0);
        EXPECT_EQ(Kind(r), c.kind);
        r = apiCreateAudioDBPoint(c.path, 0, c.interval, c.count, c.null_out ? nullptr : level);
        EXPECT_LT(r, 0);
        EXPECT_EQ(Kind(r), c.kind);
    }
    // No audio stream, and a path that names another protocol: the host's path is
    // opened as exactly that file, which does not exist.
    const std::string png = kwtest::Fixture("picture.png");
    const std::string concat = "concat:" + wav + "|" + wav;
    for (const std::string &p : {png, concat}) {
        SCOPED_TRACE(p);
        const int r = apiCreateAudioWavePoint(p.c_str(), 0, 10000, 2, wave);
        EXPECT_LT(r, 0);
        EXPECT_EQ(Kind(r), SLIDE_ERR_AUDIO_OPEN);
    }
    // 1001 µs is the shortest interval taken.
    EXPECT_EQ(apiCreateAudioWavePoint(wav.c_str(), 0, 1001, 2, wave), 1);
    EXPECT_EQ(apiCreateAudioDBPoint(wav.c_str(), 0, 1001, 2, level), 1);
}

// Points of generated files against ffmpeg's decode. Each row asks for three points
// more than the file holds, which must stay untouched.
TEST(AudioAnalysis, PointsMatchFfmpegDecode) {
    struct Case {
        const char *name;
        const char *file;
        int channels;  // of the 16-bit decode
        int rate;
        int64_t interval;
    } cases[] = {
        {"mono 10 ms: 441 frames", "mono44.wav", 1, 44100, 10000},
        {"stereo 10 ms", "stereo44.wav", 2, 44100, 10000},
        // 44.5 frames of stereo: every point must still begin on channel 0
        {"stereo 1010 us: 44 whole frames", "stereo44.wav", 2, 44100, 1010},
        // far more than one conversion buffer of bytes: the whole interval counts
        {"stereo 2.5 s", "stereo44.wav", 2, 44100, 2500000},
        {"converted from AAC", "stereo.m4a", 2, 44100, 20000},
        {"5.1 reduced to two channels", "surround48.wav", 2, 48000, 10000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = kwtest::Fixture(c.file);
        const int64_t fpp = c.rate * c.interval / 1000000;
        auto expect = OraclePoints({Decode(path, c.channels)}, fpp);
        ASSERT_FALSE(expect.empty());
        ExpectPoints(path, 0, c.interval, expect);
    }
}

// A file that turns from one channel to two, used as decoded (16-bit) and converted
// (24-bit): points span the change, the channel-1 values come from the second half.
TEST(AudioAnalysis, ChannelCountChangeMidFile) {
    kwtest::TempFolder dir;
    for (const char *bits : {"16", "24"}) {
        SCOPED_TRACE(bits);
        const std::string joined =
            JoinFlac(dir, std::string("part_mono") + bits + ".flac", std::string("part_stereo") + bits + ".flac");
        ASSERT_FALSE(joined.empty());
        auto probe = kwtest::Run({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "frame=channels",
                                  "-of", "csv=p=0", joined});
        ASSERT_NE(probe.out.find("1\n"), std::string::npos);
        ASSERT_NE(probe.out.find("2\n"), std::string::npos) << "the joined file does not change its channels";
        std::vector<Segment> segs = {Decode(kwtest::Fixture(std::string("part_mono") + bits + ".flac"), 1),
                                     Decode(kwtest::Fixture(std::string("part_stereo") + bits + ".flac"), 2)};
        const int64_t interval = 30000;  // 1323 frames: the change falls inside a point
        auto expect = OraclePoints(segs, 44100 * interval / 1000000);
        ASSERT_GT(expect.size(), 40u);
        ExpectPoints(joined, 0, interval, expect);
        EXPECT_EQ(expect[10][2], 0);
        EXPECT_NE(expect.back()[2], 0);
    }
}

// With a start time the points begin at the start's own sample: a FLAC seek lands on
// the frame before it (4608 samples long), whose audio before the start is left out.
TEST(AudioAnalysis, StartSkipsEarlierAudio) {
    const std::string path = kwtest::Fixture("stereo44.flac");
    auto expect = OraclePoints({Decode(path, 2)}, 441, 88200);
    ASSERT_GT(expect.size(), 100u);
    ExpectPoints(path, 2000000, 10000, expect);
}

// The points from a start are the points of the same span from the file's start, in
// every format: MP3 (its first frames after a seek decode to silence), FLAC, PCM, and
// AAC, whose floating-point decoder may round a sample one step apart after a seek.
TEST(AudioAnalysis, PointsFromAStartAreThoseFromTheFileStart) {
    const struct {
        const char *file;
        int tolerance;
    } files[] = {{"stereo44.mp3", 0}, {"stereo44_vbr.mp3", 0}, {"stereo44.flac", 0}, {"stereo44.wav", 0},
                 {"stereo.m4a", 1}};
    const auto near = [](int tolerance) {
        return [tolerance](double a, double b) { return std::abs(a - b) <= tolerance; };
    };
    for (const auto &f : files) {
        const char *file = f.file;
        SCOPED_TRACE(file);
        const std::string path = kwtest::Fixture(file);
        for (const int64_t start : {10000LL, 1000000LL, 1530000LL}) {
            SCOPED_TRACE(start);
            constexpr int64_t kInterval = 10000;
            constexpr int kCount = 40;
            const int before = int(start / kInterval);
            std::vector<int32_t> whole(4 * (before + kCount)), part(4 * kCount);
            std::vector<float> whole_level(before + kCount), part_level(kCount);
            ASSERT_EQ(apiCreateAudioWavePoint(path.c_str(), 0, kInterval, before + kCount, whole.data()), 1);
            ASSERT_EQ(apiCreateAudioWavePoint(path.c_str(), start, kInterval, kCount, part.data()), 1);
            ASSERT_EQ(apiCreateAudioDBPoint(path.c_str(), 0, kInterval, before + kCount, whole_level.data()), 1);
            ASSERT_EQ(apiCreateAudioDBPoint(path.c_str(), start, kInterval, kCount, part_level.data()), 1);
            EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + 4 * before, near(f.tolerance)));
            EXPECT_TRUE(
                std::equal(part_level.begin(), part_level.end(), whole_level.begin() + before, near(f.tolerance)));
            EXPECT_NE(part[0], 0);
        }
    }
}

// Hand-made 16-bit mono samples at 8000 Hz, 80 frames (10 ms) per point.
TEST(AudioAnalysis, LevelScaleAndSilence) {
    kwtest::TempFolder dir;
    std::vector<int16_t> pcm(80 * 5, 0);
    pcm[80 + 7] = 32767;             // point 1: full-scale positive
    pcm[160 + 3] = -32768;           // point 2: full-scale negative alone
    pcm[240 + 50] = 16384;           // point 3: half scale
    pcm[320 + 1] = 100;              // point 4: small swing both ways
    pcm[320 + 2] = -100;
    const std::string raw = dir.file("levels.raw"), wav = dir.file("levels.wav");
    ASSERT_TRUE(kwtest::WriteFile(raw, pcm.data(), pcm.size() * 2));
    ASSERT_TRUE(kwtest::Ffmpeg({"-f", "s16le", "-ar", "8000", "-ac", "1", "-i", raw, "-c:a", "pcm_s16le", wav}));
    std::vector<int32_t> wave(4 * 5, kUntouched);
    std::vector<float> level(5, kUntouchedLevel);
    ASSERT_EQ(apiCreateAudioWavePoint(wav.c_str(), 0, 10000, 5, wave.data()), 1);
    ASSERT_EQ(apiCreateAudioDBPoint(wav.c_str(), 0, 10000, 5, level.data()), 1);
    const std::vector<Wave> expect_wave = {
        {0, 0, 0, 0}, {32767, 0, 0, 0}, {0, -32768, 0, 0}, {16384, 0, 0, 0}, {100, -100, 0, 0}};
    const std::vector<float> expect_level = {0, 128, 0, 64, 0};
    for (int i = 0; i < 5; ++i) {
        for (int k = 0; k < 4; ++k) EXPECT_EQ(wave[4 * i + k], expect_wave[i][k]) << i << "/" << k;
        EXPECT_EQ(level[i], expect_level[i]) << i;
    }
    // A silent stereo file: zeros throughout.
    const std::string silence = kwtest::Fixture("silence.wav");
    std::vector<int32_t> sw(4 * 50, kUntouched);
    std::vector<float> sl(50, kUntouchedLevel);
    ASSERT_EQ(apiCreateAudioWavePoint(silence.c_str(), 0, 20000, 50, sw.data()), 1);
    ASSERT_EQ(apiCreateAudioDBPoint(silence.c_str(), 0, 20000, 50, sl.data()), 1);
    for (int32_t v : sw) EXPECT_EQ(v, 0);
    for (float v : sl) EXPECT_EQ(v, 0.0f);
}

}  // namespace
