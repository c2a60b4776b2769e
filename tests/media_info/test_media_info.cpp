// Media probing checked against what ffprobe and ffmpeg report for the same files.
#include "media/media_info.h"

#include "common/common.h"
#include "platform/platform.h"
#include "media/media.h"
#include "support/handles.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

using nlohmann::json;

// Negative marks that no probe gives as a real answer: an output that still holds one was not
// written. Zero would not do, because some calls write 0 on purpose, such as the size of an audio
// file.
constexpr int kUntouched = -12345;
constexpr int64_t kUntouched64 = -1234567;

// What ffprobe says about one file, in the terms of our records.
struct Probed {
    // Stays a null value when the file has no such stream; the tests ask is_null() to choose which
    // half of a record to check.
    json video;  // first video stream, or null
    json audio;  // first audio stream, or null
    json format;
};

// Keeps the first stream of each type, because is_null() is false from then on, so a second audio
// track or a later video stream does not change what is expected.
Probed ProbeWithFfprobe(const std::string &path) {
    Probed p;
    json j = kwtest::Ffprobe(path);
    p.format = j.value("format", json::object());
    for (const json &st : j.value("streams", json::array())) {
        const std::string type = st.value("codec_type", "");
        if (type == "video" && p.video.is_null()) p.video = st;
        if (type == "audio" && p.audio.is_null()) p.audio = st;
    }
    return p;
}

// ffprobe prints some figures as JSON numbers (width, channels) and others as strings
// (sample_rate, bit_rate), so both forms are read. A null stream or a missing key gives the
// fallback; that is why a bit rate ffprobe does not state is expected to be 0.
int64_t JsonInt(const json &obj, const char *key, int64_t fallback = 0) {
    if (obj.is_null() || !obj.contains(key)) return fallback;
    const json &v = obj[key];
    if (v.is_number()) return v.get<int64_t>();
    if (v.is_string()) return std::stoll(v.get<std::string>());
    return fallback;
}

// Clockwise turn for display, from ffprobe's display-matrix rotation (which is
// counter-clockwise).
int ExpectedRotation(const json &video) {
    for (const json &sd : video.value("side_data_list", json::array())) {
        if (sd.contains("rotation")) {
            // The sign is turned first and the remainder keeps it, so negative results need one
            // more full turn: -90 from ffprobe gives 90, while 90 gives -90 and then 270.
            int r = -static_cast<int>(std::lround(sd["rotation"].get<double>())) % 360;
            return r < 0 ? r + 360 : r;
        }
    }
    return 0;
}

// ExpectedRotation gives 0 both for a matrix that does not turn and for no matrix at all. This
// tells them apart, because apiGetMediaInfo leaves nRotation alone when there is no matrix.
bool HasDisplayMatrix(const json &video) {
    for (const json &sd : video.value("side_data_list", json::array()))
        if (sd.contains("rotation")) return true;
    return false;
}

// Reads "30000/1001" as about 29.97 and "2:1" as 2. A missing separator, or a zero on either side
// as in "0/0", gives 0, so callers can test for "not stated" without meeting a NaN or an infinity.
double Ratio(const std::string &text, char sep) {
    const size_t at = text.find(sep);
    if (at == std::string::npos) return 0;
    const double num = std::stod(text.substr(0, at)), den = std::stod(text.substr(at + 1));
    return num != 0 && den != 0 ? num / den : 0;
}

// Name of the FFmpeg decoder for ffprobe's codec name.
std::string DecoderName(const json &stream) {
    // The record names the decoder, not the codec, and the two can differ: for MP3 FFmpeg's
    // decoder is usually mp3float. The name is therefore looked up by codec id in the same FFmpeg
    // library; a codec without a decoder gives an empty name.
    const AVCodecDescriptor *desc = avcodec_descriptor_get_by_name(stream.value("codec_name", "").c_str());
    const AVCodec *codec = desc ? avcodec_find_decoder(desc->id) : nullptr;
    return codec ? codec->name : "";
}

// A profile not listed here comes back with a question mark in front, which can match no name the
// library gives, so a new fixture with such a profile fails and shows which one it has.
std::string ProfileName(const json &video) {
    const std::string p = video.value("profile", "");
    if (p == "High") return "high";
    if (p == "Main") return "main";
    if (p == "Constrained Baseline" || p == "Baseline") return "baseline";
    if (p == "Extended") return "extended";
    return "?" + p;
}

// The byte fill must come first: it covers the reserved words and the rest of the strings, and the
// named fields then get values that are easy to recognise. Strings start empty, so "" afterwards
// means that nothing was written.
void FillSentinels(MediaAudioInfo &a, MediaVideoInfo &v) {
    std::memset(&a, 0x5A, sizeof(a));
    std::memset(&v, 0x5A, sizeof(v));
    a.szCodecName[0] = v.szCodecName[0] = v.szProfile[0] = '\0';
    a.nChannels = a.nSampleRate = a.nBitrate = kUntouched;
    v.nWidth = v.nHeight = v.nBitrate = v.nRotation = kUntouched;
    v.dFrameRate = v.dDisplayAspect = -1.0;
}

// ------------------------------------------------------------------ apiGetMediaInfo

struct InfoCase {
    const char *file;
    // False where the codec states no sample aspect of its own (VP8 and VP9 carry
    // none in the bitstream; the 1:1 that ffprobe prints comes from the container's
    // display size), so no display aspect is written.
    bool codec_sar = true;
};
// GoogleTest finds this by argument-dependent lookup and prints the file name in its messages
// instead of the raw bytes of the case.
void PrintTo(const InfoCase &c, std::ostream *os) { *os << c.file; }

class MediaInfoTable : public ::testing::TestWithParam<InfoCase> {};

// The expected values are worked out from ffprobe at run time, so a fixture can be made again
// without editing figures here. The audio and the video half are checked separately, each either
// against its stream or against the sentinels.
TEST_P(MediaInfoTable, MatchesFfprobe) {
    const std::string path = kwtest::Fixture(GetParam().file);
    const Probed want = ProbeWithFfprobe(path);
    ASSERT_FALSE(want.format.is_null()) << "ffprobe cannot read " << path;

    MediaAudioInfo a;
    MediaVideoInfo v;
    FillSentinels(a, v);
    // Copied before the call; afterwards the record holds whatever the call left, and there would
    // be nothing to compare it with.
    const std::vector<uint8_t> reserved_a(reinterpret_cast<uint8_t *>(&a.nReserved),
                                          reinterpret_cast<uint8_t *>(&a.nReserved) + 4);
    const MediaVideoInfo before = v;
    int64_t duration = kUntouched64;
    ASSERT_EQ(apiGetMediaInfo(path.c_str(), &duration, &a, &v), 1);

    EXPECT_EQ(duration, kwtest::FfprobeLengthUs(path));
    // Reserved words are never written.
    EXPECT_EQ(std::memcmp(&a.nReserved, reserved_a.data(), 4), 0);
    EXPECT_EQ(v.nReserved1, before.nReserved1);
    EXPECT_EQ(v.nReserved2, before.nReserved2);

    if (!want.audio.is_null()) {
        EXPECT_EQ(a.nChannels, JsonInt(want.audio, "channels"));
        EXPECT_EQ(a.nSampleRate, JsonInt(want.audio, "sample_rate"));
        EXPECT_EQ(a.nBitrate, JsonInt(want.audio, "bit_rate"));
        EXPECT_EQ(std::string(a.szCodecName), DecoderName(want.audio));
    } else {
        // A file without sound must leave the audio record as the caller had it, not clear it to
        // zero.
        EXPECT_EQ(a.nChannels, kUntouched);
        EXPECT_EQ(a.nSampleRate, kUntouched);
        EXPECT_STREQ(a.szCodecName, "");
    }

    if (want.video.is_null()) {
        EXPECT_EQ(v.nWidth, kUntouched);
        EXPECT_EQ(v.nHeight, kUntouched);
        EXPECT_EQ(v.nRotation, kUntouched);
        return;
    }
    const int rotation = ExpectedRotation(want.video);
    // A quarter turn exchanges the sides: a stream stored as 160x120 with a rotation of 90 is
    // expected as 120x160. A half turn changes nothing here.
    const bool swap = rotation == 90 || rotation == 270;
    const int64_t w = JsonInt(want.video, "width"), h = JsonInt(want.video, "height");
    EXPECT_EQ(v.nWidth, swap ? h : w);
    EXPECT_EQ(v.nHeight, swap ? w : h);
    EXPECT_EQ(v.nRotation, HasDisplayMatrix(want.video) ? rotation : kUntouched);
    EXPECT_EQ(std::string(v.szCodecName), DecoderName(want.video));

    std::string rate = want.video.value("avg_frame_rate", "0/0");
    // An average rate of "0/0" counts as not stated, and the stream's base rate is used instead.
    // If that is not stated either, the expected rate is 0, and the check above it makes sure that
    // no 0/0 division reached the record.
    if (Ratio(rate, '/') == 0) rate = want.video.value("r_frame_rate", "0/0");
    EXPECT_FALSE(std::isnan(v.dFrameRate));
    EXPECT_DOUBLE_EQ(v.dFrameRate, Ratio(rate, '/'));

    const std::string dar = want.video.value("display_aspect_ratio", "N/A");
    if (dar != "N/A" && Ratio(dar, ':') > 0 && GetParam().codec_sar) {
        const double aspect = Ratio(dar, ':');
        // On a quarter turn the aspect is inverted along with the sides, so a stored 2:1 is
        // expected as 0.5.
        EXPECT_DOUBLE_EQ(v.dDisplayAspect, swap ? 1.0 / aspect : aspect);
    } else {
        EXPECT_EQ(v.dDisplayAspect, -1.0);
    }

    int64_t bit_rate = JsonInt(want.video, "bit_rate");
    // A stream that states no rate of its own gets what the container's total leaves after the
    // audio: 500000 in all with 128000 of audio gives 372000. An audio rate that is not stated
    // counts as 0, and a negative remainder becomes 0.
    if (bit_rate <= 0 && JsonInt(want.format, "bit_rate") > 0) {
        bit_rate = JsonInt(want.format, "bit_rate") - JsonInt(want.audio, "bit_rate");
        if (bit_rate < 0) bit_rate = 0;
    }
    EXPECT_EQ(v.nBitrate, bit_rate);

    // The profile is filled in for H.264 only; with other codecs the empty string set by
    // FillSentinels must still be there.
    if (want.video.value("codec_name", "") == "h264")
        EXPECT_EQ(std::string(v.szProfile), ProfileName(want.video));
    else
        EXPECT_STREQ(v.szProfile, "");
}

// A test name from the case's file name: anything but letters and digits becomes '_'.
struct FileParamName {
    // A template, so that one functor names the cases of both tables: InfoCase and DetectCase each
    // have a file member. GoogleTest wants test names unique within a suite, so two files that
    // differ only in punctuation, such as a.b and a_b, cannot stand in the same table.
    template <class Info>
    std::string operator()(const Info &info) const {
        std::string n = info.param.file;
        for (char &c : n)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    }
};

INSTANTIATE_TEST_SUITE_P(Fixtures, MediaInfoTable,
                         ::testing::Values(InfoCase{"h264_aac.mp4"}, InfoCase{"rot_tag270.mp4"},
                                           InfoCase{"rot_tag90.mp4"}, InfoCase{"video_only.mp4"},
                                           InfoCase{"clip.mov"}, InfoCase{"clip.mkv"}, InfoCase{"vp8.webm", false},
                                           InfoCase{"vp9.webm", false}, InfoCase{"live.webm", false},
                                           InfoCase{"live.mkv"}, InfoCase{"clip.ts"}, InfoCase{"tone.mp3"},
                                           InfoCase{"tone.aac"}, InfoCase{"tone.wav"}, InfoCase{"still.jpg"}, InfoCase{"still.png"},
                                           InfoCase{"anim.gif"}, InfoCase{"single.gif"}, InfoCase{"noext"}),
                         FileParamName());

TEST(MediaInfo, UnreadableFilesAnswerZeroAndLeaveOutputs) {
    kwtest::TempFolder tmp;
    const std::string junk = tmp.file("junk.mp4");
    const char bytes[] = "not a media file at all, just some text";
    ASSERT_TRUE(kwtest::WriteFile(junk, bytes, sizeof(bytes)));
    // Two different failures: a path with nothing behind it, and a file that is there but holds no
    // media under a media extension. Both must answer 0 and write nothing.
    for (const std::string &path : {tmp.file("missing.mp4"), junk}) {
        MediaAudioInfo a;
        MediaVideoInfo v;
        FillSentinels(a, v);
        int64_t duration = kUntouched64;
        EXPECT_EQ(apiGetMediaInfo(path.c_str(), &duration, &a, &v), 0) << path;
        EXPECT_EQ(duration, kUntouched64);
        EXPECT_EQ(a.nChannels, kUntouched);
        EXPECT_EQ(v.nWidth, kUntouched);
        int32_t size[2] = {kUntouched, kUntouched};
        EXPECT_EQ(apiGetImageSize(path.c_str(), size), 0);
        EXPECT_EQ(size[0], kUntouched);
        EXPECT_EQ(size[1], kUntouched);
    }
    // Answers are 1 or 0: a bad path is 0, never a negative code a host would read as true.
    EXPECT_EQ(apiGetMediaInfo(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(apiGetMediaInfo("", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(apiGetImageSize(nullptr, nullptr), 0);
    EXPECT_EQ(apiGetImageSize("", nullptr), 0);
}

// Pieces of a recording that states no duration: the length is read from what
// packets there are, and one that cannot be found is 0, never a negative time.
TEST(MediaInfo, CutLiveRecordingsNeverGiveANegativeDuration) {
    kwtest::TempFolder tmp;
    const std::vector<uint8_t> live = kwtest::ReadFile(kwtest::Fixture("live.webm"));
    ASSERT_GT(live.size(), 4096u);
    const uint8_t cluster[4] = {0x1F, 0x43, 0xB6, 0x75};
    const auto at = std::search(live.begin(), live.end(), cluster, cluster + 4);
    ASSERT_NE(at, live.end());
    // What precedes the first cluster is header only, so header.webm is a recording without a
    // single packet.
    const size_t header = size_t(at - live.begin());
    // From a file shorter than the four-byte ID that a WebM file starts with, through the header
    // alone and the header with 1000 bytes of packets, to half of the recording. The size asserted
    // above leaves room for these cuts.
    struct Cut {
        const char *name;
        size_t bytes;
    } cuts[] = {{"three.webm", 3}, {"header.webm", header}, {"cluster.webm", header + 1000},
                {"half.webm", live.size() / 2}};
    for (const Cut &c : cuts) {
        const std::string path = tmp.file(c.name);
        ASSERT_TRUE(kwtest::WriteFile(path, live.data(), c.bytes));
        int64_t duration = kUntouched64;
        const int r = apiGetMediaInfo(path.c_str(), &duration, nullptr, nullptr);
        // Either answer is accepted, since it depends on how much FFmpeg needs to open a cut. What
        // is fixed is what goes with it: a refusal leaves the duration alone, and a success gives
        // the length that ffprobe finds.
        if (r == 0) {
            EXPECT_EQ(duration, kUntouched64) << c.name;
            continue;
        }
        EXPECT_EQ(r, 1) << c.name;
        EXPECT_EQ(duration, kwtest::FfprobeLengthUs(path)) << c.name;
        int64_t detected = kUntouched64;
        DetectMediaTypeWithAttr(path.c_str(), &detected, nullptr, nullptr, nullptr);
        // This also fails if detection wrote no duration at all, because the sentinel is negative.
        EXPECT_GE(detected, 0) << c.name;
    }
}

TEST(MediaInfo, NullRecordsAreAllowed) {
    const std::string path = kwtest::Fixture("h264_aac.mp4");
    EXPECT_EQ(apiGetMediaInfo(path.c_str(), nullptr, nullptr, nullptr), 1);
    // Without an audio record the video bit rate of a stream that states one is its own.
    MediaVideoInfo v{};
    EXPECT_EQ(apiGetMediaInfo(path.c_str(), nullptr, nullptr, &v), 1);
    EXPECT_EQ(v.nBitrate, JsonInt(ProbeWithFfprobe(path).video, "bit_rate"));
}

// The record's rotation stays from an earlier file without a display matrix, but the
// swap and the aspect follow the file at hand.
TEST(MediaInfo, AspectFollowsThisFilesRotation) {
    // One record serves both calls and is deliberately not cleared between them.
    MediaVideoInfo v{};
    ASSERT_EQ(apiGetMediaInfo(kwtest::Fixture("rot_tag270.mp4").c_str(), nullptr, nullptr, &v), 1);
    // The 270 in the file's name and the 90 here are the same turn, counted in opposite
    // directions.
    ASSERT_EQ(v.nRotation, 90);
    EXPECT_EQ(v.nWidth, 120);
    EXPECT_DOUBLE_EQ(v.dDisplayAspect, 0.5);

    const std::string plain = kwtest::Fixture("video_only.mp4");
    const Probed want = ProbeWithFfprobe(plain);
    // The record still holds 90 from the first file. If the swap were taken from it and not from
    // this file's own matrix, width and height would come out exchanged and the aspect inverted.
    ASSERT_EQ(apiGetMediaInfo(plain.c_str(), nullptr, nullptr, &v), 1);
    EXPECT_EQ(v.nRotation, 90);  // left as it was
    EXPECT_EQ(v.nWidth, JsonInt(want.video, "width"));
    EXPECT_EQ(v.nHeight, JsonInt(want.video, "height"));
    EXPECT_DOUBLE_EQ(v.dDisplayAspect, Ratio(want.video.value("display_aspect_ratio", ""), ':'));
}

// Reading a file's information is a probe of its own: it takes no process-wide lock,
// so it never waits for another thread's decoder opens and closes.
TEST(MediaInfo, ReadsWhileAnotherThreadHoldsTheDecoderLock) {
    for (const char *file : {"h264_aac.mp4", "still.jpg"}) {
        SCOPED_TRACE(file);
        MediaVideoInfo v{};
        int64_t duration = 0;
        int r = 0;
        EXPECT_TRUE(kwtest::FinishesWhileDecoderLockIsHeld(
            [&] { r = apiGetMediaInfo(kwtest::Fixture(file).c_str(), &duration, nullptr, &v); }));
        // A call that gave up at once would also finish in time, so the answer and a real width
        // are checked as well.
        EXPECT_EQ(r, 1);
        EXPECT_GT(v.nWidth, 0);
    }
}

TEST(MediaInfo, GetMediaInfoHandsBackTheOpenContext) {
    const std::string path = kwtest::Fixture("h264_aac.mp4");
    int64_t duration = 0;
    // Unlike apiGetMediaInfo, which is shown above to work while another thread has the lock, this
    // inner function is called with the decoder lock held by the caller.
    pthread_mutex_lock(&g_mutex_decode);
    AVFormatContext *ic = GetMediaInfo(path.c_str(), &duration, nullptr, nullptr);
    pthread_mutex_unlock(&g_mutex_decode);
    ASSERT_NE(ic, nullptr);
    EXPECT_EQ(ic->nb_streams, 2u);
    // FFmpeg calls the interrupt callback during later reads on the context. One left in place
    // would still be called after GetMediaInfo had returned.
    EXPECT_EQ(ic->interrupt_callback.callback, nullptr);
    EXPECT_EQ(duration, ic->duration);
    // The context is usable as it stands: a packet can be read.
    AVPacket *pkt = av_packet_alloc();
    EXPECT_GE(av_read_frame(ic, pkt), 0);
    av_packet_free(&pkt);
    // The context now belongs to the caller, who has to close it; the packet read from it is freed
    // first.
    avformat_close_input(&ic);
}

TEST(MediaInfo, ImageSizeIsTheDisplayedSize) {
    struct Case {
        const char *file;
    } cases[] = {{"rot_tag270.mp4"}, {"rot_tag90.mp4"}, {"h264_aac.mp4"}, {"still.jpg"}};
    for (const Case &c : cases) {
        const std::string path = kwtest::Fixture(c.file);
        const Probed want = ProbeWithFfprobe(path);
        const int rotation = ExpectedRotation(want.video);
        const bool swap = rotation == 90 || rotation == 270;
        int32_t size[2] = {0, 0};
        ASSERT_EQ(apiGetImageSize(path.c_str(), size), 1) << c.file;
        EXPECT_EQ(size[0], JsonInt(want.video, swap ? "height" : "width")) << c.file;
        EXPECT_EQ(size[1], JsonInt(want.video, swap ? "width" : "height")) << c.file;
    }
    int32_t size[2] = {kUntouched, kUntouched};
    // A file with sound but no picture opens, so the answer is 1 and the size is written as 0 by
    // 0. A file that cannot be opened answers 0 and leaves the size alone. The size pointer itself
    // may be null.
    EXPECT_EQ(apiGetImageSize(kwtest::Fixture("tone.wav").c_str(), size), 1);
    EXPECT_EQ(size[0], 0);
    EXPECT_EQ(size[1], 0);
    EXPECT_EQ(apiGetImageSize(kwtest::Fixture("tone.wav").c_str(), nullptr), 1);
}

// ------------------------------------------------------------------ rotation sign

// Where ffmpeg's own player puts the top-left corner of the picture tells which way
// the display matrix turns it; our clockwise rotation must agree.
TEST(MediaInfo, RotationSignAgreesWithFfmpegPlayback) {
    for (const char *file : {"marker.mp4", "marker_tag90.mp4", "marker_tag270.mp4"}) {
        const std::string path = kwtest::Fixture(file);
        int w = 0, h = 0, rotation = -1;
        ASSERT_EQ(DetectMediaTypeWithAttr(path.c_str(), nullptr, &w, &h, &rotation), 15) << file;
        // ffmpeg applies the display matrix when it decodes, so this frame is already turned. It
        // holds one byte per pixel, so its length must be the displayed width times height.
        const std::vector<uint8_t> gray = kwtest::FfmpegDecodeRaw(path, "gray", {"-frames:v", "1"});
        ASSERT_EQ(gray.size(), static_cast<size_t>(w) * h) << file;  // displayed size, as ffmpeg shows it
        auto white = [&](int x, int y) { return gray[static_cast<size_t>(y) * w + x] > 128; };
        // Each corner is sampled six pixels in from both edges, so the white mark has to cover
        // that point.
        const int m = 6;
        int corner = -1;  // clockwise turns of the top-left corner
        if (white(m, m)) corner = 0;
        // A clockwise quarter turn carries the top-left corner to the top right, so white at (w -
        // 7, 6) means 90. The next two corners follow the same way round.
        if (white(w - 1 - m, m)) corner = 90;
        if (white(w - 1 - m, h - 1 - m)) corner = 180;
        if (white(m, h - 1 - m)) corner = 270;
        EXPECT_EQ(rotation, corner) << file;
        EXPECT_EQ(GetStreamRotation(nullptr), 0);
    }
}

// ------------------------------------------------------------------ detection

struct DetectCase {
    const char *file;
    // As the tables here have it: 0 not recognised, 3 a still picture or a WebP, 6 an animated
    // PNG, 9 sound alone, 15 video alone (GIF included), 16 video with sound.
    int type;
};
void PrintTo(const DetectCase &c, std::ostream *os) { *os << c.file << " -> " << c.type; }

class DetectTable : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectTable, TypeAndAttributes) {
    const std::string path = kwtest::Fixture(GetParam().file);
    int64_t duration = kUntouched64;
    int w = kUntouched, h = kUntouched, rotation = kUntouched;
    const int type = DetectMediaTypeWithAttr(path.c_str(), &duration, &w, &h, &rotation);
    ASSERT_EQ(type, GetParam().type);
    // A file that is not recognised leaves the outputs untouched, even if its content could be
    // read.
    if (type == 0) {
        EXPECT_EQ(duration, kUntouched64);
        EXPECT_EQ(w, kUntouched);
        return;
    }
    const Probed want = ProbeWithFfprobe(path);
    const std::string name = GetParam().file;
    if (name.ends_with(".gif")) {
        const std::vector<kwtest::ProbedPacket> packets = kwtest::FfprobeVideoPackets(path);
        ASSERT_FALSE(packets.empty());
        int64_t last = std::llround(packets.back().pts_time * 1e6);
        // For a GIF the duration is the time at which the last frame starts, not the end of the
        // clip: a last packet at 0.9 s gives 900000. A GIF with one frame would come to 0 that way
        // and gets 20000 instead.
        EXPECT_EQ(duration, last == 0 ? 20000 : last);
    } else {
        EXPECT_EQ(duration, kwtest::FfprobeLengthUs(path));
    }
    if (want.video.is_null()) {
        EXPECT_EQ(w, kUntouched);
        EXPECT_EQ(rotation, kUntouched);
        return;
    }
    const int rot = ExpectedRotation(want.video);
    const bool swap = rot == 90 || rot == 270;
    // Detection writes 0 when the video has no display matrix, whereas apiGetMediaInfo leaves its
    // rotation field alone.
    EXPECT_EQ(rotation, rot);
    EXPECT_EQ(w, JsonInt(want.video, swap ? "height" : "width"));
    EXPECT_EQ(h, JsonInt(want.video, swap ? "width" : "height"));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DetectTable,
    ::testing::Values(DetectCase{"h264_aac.mp4", 16}, DetectCase{"rot_tag270.mp4", 15},
                      DetectCase{"rot_tag90.mp4", 15}, DetectCase{"clip.mov", 16}, DetectCase{"clip.mkv", 16},
                      DetectCase{"vp8.webm", 16}, DetectCase{"vp9.webm", 16}, DetectCase{"live.webm", 16},
                      DetectCase{"live.mkv", 16}, DetectCase{"clip.ts", 16},
                      DetectCase{"tone.mp3", 9}, DetectCase{"tone.aac", 9}, DetectCase{"tone.wav", 9},
                      DetectCase{"still.png", 3}, DetectCase{"still.jpg", 3}, DetectCase{"anim.gif", 15},
                      DetectCase{"single.gif", 15}, DetectCase{"noext", 0}, DetectCase{"folder.d/clip", 0} /* a dotted folder is no extension */,
                      DetectCase{"missing.mp4", 0}),
    FileParamName());

// The extension decides between a still picture and a video once FFmpeg has found
// a lone video stream; the tests compare a fixed number of characters.
TEST(Detect, ExtensionTable) {
    kwtest::TempFolder tmp;
    // The same bytes are written under each name, so within a kind of content any difference in
    // the answer comes from the name alone.
    const std::vector<uint8_t> video = kwtest::ReadFile(kwtest::Fixture("video_only.mp4"));
    const std::vector<uint8_t> audio = kwtest::ReadFile(kwtest::Fixture("tone.wav"));
    ASSERT_FALSE(video.empty());
    struct Case {
        const char *name;
        bool audio;
        // a.pngx and a.tifx still count as pictures, because what follows the compared characters
        // is ignored, while a.jpe, a.jp and a.hei are too short to match and stay videos. Sound
        // under a picture's extension is still sound (9), and a name without an extension gives 0
        // whatever the file holds.
        int type;
    } cases[] = {
        {"a.png", false, 3},  {"a.PNG", false, 3},   {"a.jpg", false, 3},   {"a.JpG", false, 3},
        {"a.bmp", false, 3},  {"a.jpeg", false, 3},  {"a.heic", false, 3},  {"a.tif", false, 3},
        {"a.tiff", false, 3}, {"a.pngx", false, 3},  {"a.tifx", false, 3},  {"a.jpe", false, 15},
        {"a.mp4", false, 15}, {"a.jp", false, 15},   {"a.hei", false, 15},  {"a.mov", false, 15},
        {"a.gif", false, 15}, {"a.png", true, 9},    {"a.jpg", true, 9},    {"a", false, 0},
        {"b.d/a", false, 0},  // the folder's dot is not the file's extension
    };
    std::filesystem::create_directories(tmp.file("b.d"));
    for (const Case &c : cases) {
        const std::string path = tmp.file(c.name);
        const std::vector<uint8_t> &bytes = c.audio ? audio : video;
        ASSERT_TRUE(kwtest::WriteFile(path, bytes.data(), bytes.size())) << c.name;
        EXPECT_EQ(DetectMediaTypeWithAttr(path.c_str(), nullptr, nullptr, nullptr, nullptr), c.type) << c.name;
    }
}

TEST(Detect, NullPathAndNullOutputs) {
    EXPECT_EQ(DetectMediaTypeWithAttr(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    const std::string path = kwtest::Fixture("anim.gif");
    EXPECT_EQ(DetectMediaTypeWithAttr(path.c_str(), nullptr, nullptr, nullptr, nullptr), 15);
}

// Total play time of an animated PNG from ffprobe's packet durations.
int64_t PacketDurationTotalUs(const std::string &path) {
    // The durations are added up in seconds and rounded once at the end, so rounding errors of
    // single packets do not pile up: ten packets of 0.1 s give exactly 1000000. A packet without a
    // duration adds nothing.
    const json j = kwtest::Ffprobe(path, {"-show_packets"});
    double total = 0;
    for (const json &p : j.value("packets", json::array()))
        total += std::stod(p.value("duration_time", "0"));
    return std::llround(total * 1e6);
}

TEST(Detect, AnimatedPng) {
    kwtest::TempFolder tmp;
    const std::vector<uint8_t> apng = kwtest::ReadFile(kwtest::Fixture("anim.apng"));
    ASSERT_FALSE(apng.empty());
    const Probed want = ProbeWithFfprobe(kwtest::Fixture("anim.apng"));
    const int64_t total = PacketDurationTotalUs(kwtest::Fixture("anim.apng"));
    ASSERT_GT(total, 0);
    struct Case {
        const char *name;
        // The same animated PNG is written under each name. a.apngz is accepted because only the
        // leading characters are compared, and a.apn is one character short, so it is treated like
        // any lone video stream.
        int type;
    } cases[] = {{"a.apng", 6}, {"a.png", 6}, {"a.PNG", 6}, {"a.tqex", 6}, {"a.apngz", 6},
                 // not one of the animated-PNG extensions: FFmpeg finds a lone video stream
                 {"a.apn", 15}, {"a.mp4", 15}};
    for (const Case &c : cases) {
        const std::string path = tmp.file(c.name);
        ASSERT_TRUE(kwtest::WriteFile(path, apng.data(), apng.size()));
        int64_t duration = kUntouched64;
        int w = kUntouched, h = kUntouched, rotation = kUntouched;
        EXPECT_EQ(DetectMediaTypeWithAttr(path.c_str(), &duration, &w, &h, &rotation), c.type) << c.name;
        EXPECT_EQ(w, JsonInt(want.video, "width")) << c.name;
        EXPECT_EQ(h, JsonInt(want.video, "height")) << c.name;
        // The size is expected under every name, but only type 6 has its duration compared with
        // the sum of the frame times and its rotation left unwritten.
        if (c.type == 6) {
            EXPECT_EQ(duration, total) << c.name;
            EXPECT_EQ(rotation, kUntouched) << c.name;
        }
    }
    // GetMediaInfo takes the duration that the container does not state from here.
    int64_t duration = kUntouched64;
    MediaVideoInfo v{};
    ASSERT_EQ(apiGetMediaInfo(kwtest::Fixture("anim_apng.png").c_str(), &duration, nullptr, &v), 1);
    EXPECT_EQ(duration, total);
    EXPECT_EQ(v.nWidth, JsonInt(want.video, "width"));
}

// The library is looked for beside the running executable, so a build without it skips the WebP
// test instead of failing it.
bool WebpLibraryPresent() { return kwtest::FileExists(kw::platform::ExecutableDir() + "/libPondra.so"); }

TEST(Detect, WebpThroughTheWebpLibrary) {
    if (!WebpLibraryPresent()) GTEST_SKIP() << "libPondra.so is not built";
    struct Case {
        const char *file;
        int64_t duration;  // 10 frames of 100 ms made by fixtures.sh; one frame: 40 ms
    } cases[] = {{"anim.webp", 1000000}, {"still.webp", 40000}};
    for (const Case &c : cases) {
        int64_t duration = kUntouched64;
        int w = kUntouched, h = kUntouched, rotation = kUntouched;
        // An animated WebP is reported as 3 just like a still one, unlike a GIF, which is 15; only
        // the duration tells the two files apart. The rotation is not written for either.
        EXPECT_EQ(DetectMediaTypeWithAttr(kwtest::Fixture(c.file).c_str(), &duration, &w, &h, &rotation), 3)
            << c.file;
        EXPECT_EQ(duration, c.duration) << c.file;
        EXPECT_EQ(w, 80) << c.file;
        EXPECT_EQ(h, 60) << c.file;
        EXPECT_EQ(rotation, kUntouched) << c.file;
    }
    // FFmpeg 5.1 opens an animated WebP but finds no size in it: the information
    // comes from the library.
    int64_t duration = 0;
    MediaVideoInfo v{};
    ASSERT_EQ(apiGetMediaInfo(kwtest::Fixture("anim.webp").c_str(), &duration, nullptr, &v), 1);
    EXPECT_EQ(v.nWidth, 80);
    EXPECT_EQ(v.nHeight, 60);
    int32_t size[2] = {0, 0};
    ASSERT_EQ(apiGetImageSize(kwtest::Fixture("anim.webp").c_str(), size), 1);
    EXPECT_EQ(size[0], 80);
    EXPECT_EQ(size[1], 60);
}

// A path that does not fit the WebP library's field is refused (0), never cut.
TEST(MediaInfo, OverlongWebpPathIsRefused) {
    std::string path = "/nonexistent/";
    // 13 characters of folder, 2100 letters and 5 of extension make a path of 2118 characters.
    path += std::string(2100, 'a') + ".webp";
    MediaVideoInfo v{};
    EXPECT_EQ(apiGetMediaInfo(path.c_str(), nullptr, nullptr, &v), 0);
    int32_t size[2] = {kUntouched, kUntouched};
    EXPECT_EQ(apiGetImageSize(path.c_str(), size), 0);
    EXPECT_EQ(size[0], kUntouched);
    EXPECT_EQ(DetectMediaTypeWithAttr(path.c_str(), nullptr, nullptr, nullptr, nullptr), 0);
}

// ------------------------------------------------------------------ H.264 profiles

TEST(MediaInfo, H264ProfileTable) {
    // FFmpeg adds flags to the profile number, 512 for constrained and 2048 for intra-only, and
    // the name must come from what is left: 578 is 512 + 66, so baseline, and 2148 is 2048 + 100,
    // so high. Whatever has no name of its own falls back to main, such as 110, 2158 (2048 + 110),
    // a bare 512 or FFmpeg's "unknown" value of -99.
    struct Case {
        int profile;
        const char *name;
    } cases[] = {
        {0, "main"},     {-99, "main"},      {66, "baseline"},  {77, "main"},       {88, "extended"},
        {100, "high"},   {110, "main"},      {122, "main"},     {578, "baseline"},  {512 + 77, "main"},
        {2148, "high"},  {2158, "main"},     {2048 + 66, "baseline"}, {512, "main"}, {44, "main"},
    };
    for (const Case &c : cases) EXPECT_STREQ(H264ProfileName(c.profile), c.name) << c.profile;
}

// ------------------------------------------------------------------ description

TEST(MediaDescription, BufferEdges) {
    const std::string path = kwtest::Fixture("described.mp4");
    const json tags = kwtest::Ffprobe(path).value("format", json::object()).value("tags", json::object());
    const std::string text = tags.value("description", "");
    ASSERT_FALSE(text.empty());
    // The size includes the terminating zero, as the function counts it.
    const int32_t need = static_cast<int32_t>(text.size()) + 1;

    // The eight spare bytes keep their 'x' unless something is written past the stated capacity.
    std::vector<char> buf(need + 8, 'x');
    int32_t len = need;
    EXPECT_EQ(apiGetMediaMetadataDescription(path.c_str(), buf.data(), &len), 1);
    EXPECT_EQ(std::string(buf.data()), text);
    EXPECT_EQ(buf[need], 'x');  // nothing past the capacity

    std::fill(buf.begin(), buf.end(), 'x');
    // One byte short. The length goes in as the capacity and comes back as the size needed, so a
    // host can allocate that much and call again. The whole stated capacity, need - 1 bytes, is
    // zeroed, so no part of the text is left behind.
    len = need - 1;
    EXPECT_EQ(apiGetMediaMetadataDescription(path.c_str(), buf.data(), &len), 0);
    EXPECT_EQ(len, need);
    for (int i = 0; i < need - 1; ++i) EXPECT_EQ(buf[i], '\0') << i;  // zeroed, not copied
    EXPECT_EQ(buf[need - 1], 'x');

    // A null buffer asks for the size only, whatever capacity is stated with it; a capacity of 0
    // does the same even with a buffer.
    len = 1000;
    EXPECT_EQ(apiGetMediaMetadataDescription(path.c_str(), nullptr, &len), 0);
    EXPECT_EQ(len, need);
    len = 0;
    EXPECT_EQ(apiGetMediaMetadataDescription(path.c_str(), buf.data(), &len), 0);
    EXPECT_EQ(len, need);
}

TEST(MediaDescription, WithoutDescriptionAndBadArguments) {
    const std::string plain = kwtest::Fixture("tone.wav");
    char buf[16];
    std::memset(buf, 'x', sizeof(buf));
    int32_t len = sizeof(buf);
    // Having no description is a success with an empty text: all 16 bytes are zeroed and the
    // length stays 16. The null buffer below also answers 1 here, because there is nothing that
    // would need room.
    EXPECT_EQ(apiGetMediaMetadataDescription(plain.c_str(), buf, &len), 1);
    EXPECT_EQ(len, 16);
    for (char c : buf) EXPECT_EQ(c, '\0');
    EXPECT_EQ(apiGetMediaMetadataDescription(plain.c_str(), nullptr, &len), 1);

    // A negative capacity is refused before anything is written.
    char guarded[32];
    std::memset(guarded, 'g', sizeof(guarded));
    len = -5;
    // The pointer is set in the middle of the array, so a write on either side of it, for instance
    // at an offset of -5, would change a 'g'.
    int ret = apiGetMediaMetadataDescription(kwtest::Fixture("described.mp4").c_str(), guarded + 16, &len);
    EXPECT_EQ(SLIDE_ERROR_KIND(ret), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(len, -5);
    for (char c : guarded) EXPECT_EQ(c, 'g');

    len = 8;
    // Cleared first, so that the check at the end sees only what the calls in between might have
    // stored.
    kw::SetLastError(0);
    EXPECT_EQ(SLIDE_ERROR_KIND(apiGetMediaMetadataDescription(nullptr, buf, &len)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(SLIDE_ERROR_KIND(apiGetMediaMetadataDescription("", buf, &len)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(SLIDE_ERROR_KIND(apiGetMediaMetadataDescription(plain.c_str(), buf, nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    kwtest::TempFolder tmp;
    EXPECT_EQ(SLIDE_ERROR_KIND(apiGetMediaMetadataDescription(tmp.file("missing.mp4").c_str(), buf, &len)),
              SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kw::GetLastError(), 0);  // these codes are returned, not stored
}

}  // namespace

namespace {

// The WebP fallback failing (no WebP library beside the executable) after FFmpeg
// opened the file without a size: nothing of what FFmpeg saw reaches the caller.
TEST(MediaInfo, FailedWebpFallbackLeavesEveryOutput) {
    kwtest::TempFolder empty;
    // An empty folder stands in for the executable's, so the lookup of the WebP library finds
    // nothing even in a build that has it.
    kw::platform::SetFolderOverride(kw::platform::Folder::Executable, empty.path().c_str());
    MediaAudioInfo a;
    MediaVideoInfo v;
    FillSentinels(a, v);
    // Copies of the filled records let the whole of each be compared afterwards, reserved words
    // included, so a field that no other check mentions is covered too.
    const MediaAudioInfo a0 = a;
    const MediaVideoInfo v0 = v;
    int64_t duration = kUntouched64;
    const int r = apiGetMediaInfo(kwtest::Fixture("anim.webp").c_str(), &duration, &a, &v);
    int32_t size[2] = {kUntouched, kUntouched};
    const int rs = apiGetImageSize(kwtest::Fixture("anim.webp").c_str(), size);
    // Passing null takes the override away. It happens after both calls but before the checks, so
    // later tests find the real folder again.
    kw::platform::SetFolderOverride(kw::platform::Folder::Executable, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(duration, kUntouched64);
    EXPECT_EQ(memcmp(&a, &a0, sizeof(a)), 0);
    EXPECT_EQ(memcmp(&v, &v0, sizeof(v)), 0) << "codec name, size or rate written on a failure";
    EXPECT_EQ(rs, 0);
    EXPECT_EQ(size[0], kUntouched);
    EXPECT_EQ(size[1], kUntouched);
}

// Host paths are opened as exactly the file they name: "pic%d.png" is not the
// picture sequence that holds "pic1.png", for probing, the decoder and pngLoad.
TEST(HostPaths, PatternCharactersAreLiteral) {
    kwtest::TempFolder tmp;
    const std::vector<uint8_t> png = kwtest::ReadFile(kwtest::Fixture("still.png"));
    ASSERT_FALSE(png.empty());
    // Only pic1.png is written. FFmpeg's image reader takes %d as a counter and would find this
    // file, so an opener that passed the name on as a pattern would succeed where it must fail.
    ASSERT_TRUE(kwtest::WriteFile(tmp.file("pic1.png"), png.data(), png.size()));
    const std::string pattern = tmp.file("pic%d.png");
    const std::string real = tmp.file("pic1.png");

    const struct {
        const char *what;
        // std::function, because each lambda has a type of its own and the array needs a single
        // one.
        std::function<bool(const std::string &)> opens;
    } openers[] = {
        {"apiGetMediaInfo", [](const std::string &p) { return apiGetMediaInfo(p.c_str(), nullptr, nullptr, nullptr) == 1; }},
        {"apiGetImageSize", [](const std::string &p) {
             int32_t size[2] = {0, 0};
             return apiGetImageSize(p.c_str(), size) == 1;
         }},
        {"DetectMediaTypeWithAttr", [](const std::string &p) {
             return DetectMediaTypeWithAttr(p.c_str(), nullptr, nullptr, nullptr, nullptr) > 0;
         }},
        {"pngLoad", [](const std::string &p) {
             PngImage *img = pngLoad(p.c_str());
             // Runs for a failed load as well, so the test relies on pngClose accepting null.
             pngClose(img);
             return img != nullptr;
         }},
        {"pngLoadEx", [](const std::string &p) {
             PngImage *img = pngLoadEx(p.c_str(), AV_PIX_FMT_BGRA);
             pngClose(img);
             return img != nullptr;
         }},
        {"MediaDecoderOpen", [](const std::string &p) {
             kwtest::DecoderHandle h(MediaDecoderLoad(p.c_str()));
             if (!h) return false;
             // The open is made with the decoder lock held, and its result is kept and returned
             // only after the unlock, so no way out leaves the lock taken.
             pthread_mutex_lock(&g_mutex_decode);
             const int r = MediaDecoderOpen(h);
             pthread_mutex_unlock(&g_mutex_decode);
             return r == 1;
         }},
    };
    for (const auto &o : openers) {
        // The real name comes first: it shows that the opener works on this picture, without which
        // a refusal of the pattern would prove nothing.
        EXPECT_TRUE(o.opens(real)) << o.what << " reads the real file";
        EXPECT_FALSE(o.opens(pattern)) << o.what << " took the name for a pattern";
    }
}

}  // namespace
