// Where the audio decoder lands: seeks, cut starts and cut ends on their sample in
// every format, and a decode from the start that is the ffmpeg tool's own, measured
// against the tool's decode of the same file.
#include "audio_test_util.h"

using namespace audtest;

namespace {

constexpr int kRate = 44100;
constexpr int kCh = 2;
constexpr int kFrame = 2 * kCh;
const char *const kFormats[] = {"land.wav", "land.flac", "land.ogg", "land.mp3", "land.m4a"};

// The frame whose interval holds the time.
int64_t FrameOf(int64_t us) { return us * kRate / 1000000; }

// Reads `frames` frames (fewer at the end) in chunks of 10 ms.
std::vector<int16_t> Read(AudioDecoder *d, int64_t frames) {
    auto s = ReadAll(d, 441 * kFrame, static_cast<size_t>(frames) * kFrame);
    if (s.size() > size_t(frames) * kCh) s.resize(size_t(frames) * kCh);
    return s;
}

}  // namespace

TEST(AudioLanding, SeeksAndCutStartsLandOnTheirSample) {
    // Whole milliseconds and odd microseconds, near the start, inside and near the end.
    const int64_t times[] = {1000, 40000, 123457, 1000000, 1500000, 2345679, 2900000};
    for (const char *name : kFormats) {
        const auto ref = FfmpegPcm(name);
        ASSERT_GT(ref.size(), size_t(2.9 * kRate * kCh)) << name;
        for (int64_t t : times) {
            for (bool by_seek : {true, false}) {
                DecoderPtr d = by_seek ? Open(name, kCh, kRate) : Open(name, kCh, kRate, t);
                ASSERT_TRUE(d);
                if (by_seek) {
                    // A first read places the demuxer elsewhere before the seek.
                    Read(d.get(), 3000);
                    ASSERT_EQ(AudioSeek(d.get(), t), 1);
                }
                const auto got = Read(d.get(), 2048);
                ASSERT_EQ(got.size(), size_t(2048 * kCh)) << name << " at " << t;
                const auto at = kwtest::FindLanding(got, 0, ref, FrameOf(t), kCh, 3000, 2048);
                EXPECT_GT(at.score, 0.99) << name << " at " << t << (by_seek ? " seek" : " cut");
                EXPECT_LE(std::abs(at.lag), 1) << name << " at " << t << (by_seek ? " seek" : " cut");
            }
        }
    }
}

TEST(AudioLanding, CutEndsEndOnTheirSample) {
    const struct {
        int64_t start, end;
    } cuts[] = {{0, 1000000}, {250000, 1234567}, {1500001, 2500000}};
    for (const char *name : kFormats) {
        const auto ref = FfmpegPcm(name);
        for (const auto &c : cuts) {
            DecoderPtr d = Open(name, kCh, kRate, c.start, c.end);
            ASSERT_TRUE(d);
            const auto got = Read(d.get(), 4 * kRate);
            const int64_t frames = int64_t(got.size()) / kCh;
            const int64_t want = FrameOf(c.end) - FrameOf(c.start);
            EXPECT_NEAR(double(frames), double(want), 1.0) << name << " cut " << c.start << "-" << c.end;
            // The last frames are the source's frames before the cut end.
            if (frames > 2048) {
                const auto at = kwtest::FindLanding(got, frames - 2048, ref, FrameOf(c.end) - 2048, kCh, 3000, 2048);
                EXPECT_GT(at.score, 0.99) << name;
                EXPECT_LE(std::abs(at.lag), 1) << name << " cut " << c.start << "-" << c.end;
            }
        }
    }
}

TEST(AudioLanding, DecodeFromTheStartIsTheToolsDecode) {
    // From the open and again after a seek to 0: no silence in front (the encoder
    // delay and priming are the tool's to skip, not holes), every frame in place.
    for (const char *name : kFormats) {
        const auto ref = FfmpegPcm(name);
        DecoderPtr d = Open(name, kCh, kRate);
        ASSERT_TRUE(d);
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1) {
                ASSERT_EQ(AudioSeek(d.get(), 0), 1);
            }
            const auto got = Read(d.get(), 4 * kRate);
            EXPECT_NEAR(double(got.size()), double(ref.size()), kCh * 1.0) << name << " pass " << pass;
            EXPECT_LT(kwtest::LongestSilentRun(got, kCh, 0, kRate), 8) << name << " pass " << pass;
            for (int64_t from : {int64_t(0), int64_t(kRate)}) {
                const auto at = kwtest::FindLanding(got, from, ref, from, kCh, 3000, 2048);
                EXPECT_GT(at.score, 0.99) << name << " pass " << pass << " from " << from;
                EXPECT_EQ(at.lag, 0) << name << " pass " << pass << " from " << from;
            }
        }
    }
}
