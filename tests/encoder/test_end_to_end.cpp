// Whole files written through the encoder, checked with the ffmpeg tools only.
#include "encoder_util.h"

#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace enctest;

namespace {

// Time of the first decoded video frame whose mean luma passes mid-gray.
double VideoStepSeconds(const std::string &path, int w, int h, double fps) {
    auto raw = kwtest::FfmpegDecodeRaw(path, "gray");
    // A zero frame size skips the loop, which would otherwise never end and would divide by zero.
    // A partial frame at the end of the data is ignored, and -1 means that no frame was bright
    // enough.
    const size_t frame = size_t(w) * h;
    for (size_t i = 0; frame && (i + 1) * frame <= raw.size(); ++i) {
        uint64_t sum = 0;
        for (size_t k = 0; k < frame; ++k) sum += raw[i * frame + k];
        if (sum / frame > 128) return double(i) / fps;
    }
    return -1;
}

// Decoded mono PCM at `rate`, 16-bit.
std::vector<int16_t> DecodePcm(const std::string &path, int rate) {
    auto r = kwtest::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-vn", "-ac", "1", "-ar",
                          std::to_string(rate), "-f", "s16le", "-"});
    // An odd trailing byte is dropped by the division. Failed or silent decoding gives an empty
    // vector, for which the copy is skipped.
    std::vector<int16_t> pcm(r.out.size() / 2);
    if (!pcm.empty()) memcpy(pcm.data(), r.out.data(), pcm.size() * 2);
    return pcm;
}

// Finds the first sample louder than 3000, a quarter of the 12000 peak that TonePcm generates. A 1
// kHz tone gets there within about two samples at 44100 Hz, so the threshold adds almost no delay.
// Returns -1 if nothing is that loud.
double AudioOnsetSeconds(const std::string &path, int rate) {
    auto pcm = DecodePcm(path, rate);
    for (size_t i = 0; i < pcm.size(); ++i)
        if (std::abs(pcm[i]) > 3000) return double(i) / rate;
    return -1;
}

// Returns a copy of the first stream of the type, or an empty object, so that later value() calls
// yield their defaults and fail an expectation instead of throwing.
nlohmann::json StreamOf(const nlohmann::json &probe, const std::string &type) {
    for (auto &s : probe["streams"])
        if (s.value("codec_type", "") == type) return s;
    return nlohmann::json::object();
}

class PacketModes : public ::testing::TestWithParam<int> {};

TEST_P(PacketModes, Libx264AacMp4HasEveryFrameStampedAndInSync) {
    kwtest::TempFolder dir;
    const std::string path = dir.file("out.mp4");
    Settings s;
    s.mode = GetParam();
    s.vcodec = "H264";
    s.key_interval = 1.0;
    auto enc = Configure(path, s);
    ASSERT_TRUE(enc);
    ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
    constexpr int kFrames = 60;
    ASSERT_EQ(PushAndClose(enc, s, kFrames), 1);

    auto probe = kwtest::Ffprobe(path);
    auto v = StreamOf(probe, "video");
    auto a = StreamOf(probe, "audio");
    EXPECT_EQ(v.value("codec_name", ""), "h264");
    EXPECT_EQ(a.value("codec_name", ""), "aac");
    EXPECT_EQ(v.value("width", 0), 320);
    EXPECT_EQ(v.value("avg_frame_rate", ""), "25/1");

    auto packets = kwtest::FfprobeVideoPackets(path);
    ASSERT_EQ(int(packets.size()), kFrames);
    std::vector<double> pts;
    for (auto &p : packets) pts.push_back(p.pts_time);
    // Packets are listed in file order, which differs from display order when the codec reorders
    // frames.
    std::sort(pts.begin(), pts.end());
    for (int i = 0; i < kFrames; ++i) EXPECT_NEAR(pts[i], i / 25.0, 1e-3) << "frame " << i;
    for (auto &p : packets) {
        const int n = int(std::lround(p.pts_time * 25));
        // A key interval of 1 s at 25 fps puts key frames at 0, 25 and 50 of the 60 frames, and
        // nowhere else.
        EXPECT_EQ(p.key, n % 25 == 0) << "frame " << n;
    }

    const double step = VideoStepSeconds(path, 320, 240, 25);
    const double onset = AudioOnsetSeconds(path, 44100);
    EXPECT_NEAR(step, 1.0, 1e-6);
    // The sound may be off by one frame (0.04 s) plus 0.025 s, 0.065 s in all.
    EXPECT_NEAR(onset, step, 1.0 / 25 + 0.025);
}

INSTANTIATE_TEST_SUITE_P(Encoder, PacketModes, ::testing::Values(0, 1, 2));

// The audio ends with the video: the samples of a last part frame are written, as a
// short last frame where the encoder takes one, else padded with silence to a whole
// frame (never more than one frame beyond the video).
TEST(EncoderAudioEnd, TheLastPartFrameIsWritten) {
    struct Case {
        const char *file, *acodec;
        int frame_size;  // the encoder's
        bool exact;      // a short last frame keeps the length to the sample
    } cases[] = {{"out.mp4", "aac", 1024, true}, {"out.mpg", "mp2", 1152, false}};
    for (const Case &c : cases) {
        kwtest::TempFolder dir;
        const std::string path = dir.file(c.file);
        Settings s;
        s.vcodec = "mpeg4";
        s.acodec = c.acodec;
        s.width = 64;
        s.height = 48;
        auto enc = Configure(path, s);
        ASSERT_TRUE(enc) << c.acodec;
        ASSERT_EQ(apiEncoderEncode(enc.get()), 1) << c.acodec;
        // 47 frames: 1.88 s, 82908 samples, 988 beyond the last whole AAC frame.
        ASSERT_EQ(PushAndClose(enc, s, 47, 1.0, 0.0), 1) << c.acodec;
        const double video = 47 / 25.0;
        const double audio = double(DecodePcm(path, 44100).size()) / 44100;
        EXPECT_GE(audio, video - 0.001) << c.acodec;
        EXPECT_LE(audio, video + (c.exact ? 0.001 : double(c.frame_size) / 44100)) << c.acodec;
    }
}

}  // namespace
