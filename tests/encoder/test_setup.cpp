// Set-up of the encoder: codec names, hardware choice, options, containers, streams.
#include "encoder_util.h"

#include "platform/platform.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

using namespace enctest;

namespace {

std::string Opt(MediaEncoder *e, const char *key) {
    const AVDictionaryEntry *t = av_dict_get(e->codec_opts, key, nullptr, 0);
    return t ? t->value : "<none>";
}

// ------------------------------------------------------------------ codec names

TEST(EncoderCodecNames, VideoNamesMapToEncodersAndTags) {
    // Case does not matter, and a suffix as in "wmv1X" is accepted. "xvid" and "divx" share the
    // mpeg4 encoder and differ only in the tag, while plain "mpeg4" leaves the tag empty.
    struct Case {
        const char *in, *codec, *tag;
    } cases[] = {
        {"H264", "libx264", ""},        {"x264 main", "libx264", ""},   {"WMV2", "wmv2", ""},
        {"wmv1X", "wmv1", ""},          {"WMV2x", "wmv2", ""},          {"xvid", "mpeg4", "xvid"},
        {"XviD", "mpeg4", "xvid"},      {"divx", "mpeg4", "divx"},      {"DIVX", "mpeg4", "divx"},
        {"photo - jpeg", "mjpeg", ""},  {"hevc", "libx265", ""},        {"av1", "librav1e", ""},
        {"mpeg4", "mpeg4", ""},         {"libvpx", "libvpx", ""},
    };
    for (const Case &c : cases) {
        // A new encoder for each name keeps a tag from an earlier row, such as "divx", from
        // showing up in the "photo - jpeg" row after it.
        EncoderPtr enc(apiEncoderCreate());
        ASSERT_EQ(apiEncoderSetVideoCodec(enc.get(), c.in), 1) << c.in;
        EXPECT_STREQ(enc->video_codec, c.codec) << c.in;
        EXPECT_STREQ(enc->codec_tag, c.tag) << c.in;
    }
    EncoderPtr enc(apiEncoderCreate());
    EXPECT_EQ(Kind(apiEncoderSetVideoCodec(nullptr, "h264")), 17);
    EXPECT_EQ(Kind(apiEncoderSetVideoCodec(enc.get(), nullptr)), 17);
    EXPECT_EQ(Kind(apiEncoderSetVideoCodec(enc.get(), "")), 17);
    // A name that does not fit the field is refused, not cut.
    EXPECT_EQ(Kind(apiEncoderSetVideoCodec(enc.get(), std::string(40, 'q').c_str())), 17);
    // The same encoder was given the null, the empty and the 40-character name, so an empty field
    // here shows that a refusal stores nothing, not even the start of the name.
    EXPECT_STREQ(enc->video_codec, "");
}

TEST(EncoderCodecNames, AudioNamesMapToEncoders) {
    struct Case {
        const char *in, *codec;
    } cases[] = {
        {"wma7x", "wmav1"},     {"WMA8X", "wmav2"},    {"aac", "aac"},           {"faac", "aac"},
        {"mp3", "libmp3lame"},  {"amr_nb", "libamr_nb"}, {"amr_wb", "libamr_wb"}, {"vorbis", "libvorbis"},
        {"flac", "flac"},
    };
    for (const Case &c : cases) {
        EncoderPtr enc(apiEncoderCreate());
        ASSERT_EQ(apiEncoderSetAudioCodec(enc.get(), c.in), 1) << c.in;
        EXPECT_STREQ(enc->audio_codec, c.codec) << c.in;
    }
    EncoderPtr enc(apiEncoderCreate());
    // Unlike the video setter, a null encoder or an empty name gives a plain 0 here. Only the
    // oversized name gives an error of kind 17, so callers cannot test both setters in the same
    // way.
    EXPECT_EQ(apiEncoderSetAudioCodec(nullptr, "aac"), 0);
    EXPECT_EQ(apiEncoderSetAudioCodec(enc.get(), ""), 0);
    EXPECT_EQ(Kind(apiEncoderSetAudioCodec(enc.get(), std::string(33, 'z').c_str())), 17);
}

// ------------------------------------------------------------------ hardware choice

int g_nv = 0, g_amd = 0, g_intel = 0;
// Calls per probe, in the order Nv, Amd, Intel. The probes are plain functions without arguments,
// so their counts and answers have to live outside the fixture.
int g_calls[3];
int Nv() { ++g_calls[0]; return g_nv; }
int Amd() { ++g_calls[1]; return g_amd; }
int Intel() { ++g_calls[2]; return g_intel; }

// Gives each test its own configuration folder, so the stored hardware choice of one test cannot
// decide another. SetUp clears the call counts but not the answers g_nv, g_amd and g_intel, so a
// test must set those it depends on.
class HardwareChoice : public ::testing::Test {
protected:
    void SetUp() override {
        kw::platform::SetFolderOverride(kw::platform::Folder::Config, dir.path().c_str());
        memset(g_calls, 0, sizeof(g_calls));
        HwEncoderProbes p{Nv, Amd, Intel};
        MediaEncoderSetHwProbes(&p);
    }
    // Both overrides belong to the process and outlast the fixture. Left in place, later tests
    // would still use the counting probes and a configuration folder that belonged to this test.
    void TearDown() override {
        MediaEncoderSetHwProbes(nullptr);
        kw::platform::SetFolderOverride(kw::platform::Folder::Config, nullptr);
    }
    // The switch must be on before the name is set, because the hardware choice is made inside
    // apiEncoderSetVideoCodec and is read straight after it. EXPECT is used since ASSERT can only
    // stand in a function that returns void.
    std::string Choose() {
        EncoderPtr enc(apiEncoderCreate());
        enc->hw_encode_enabled = 1;
        EXPECT_EQ(apiEncoderSetVideoCodec(enc.get(), "h264"), 1);
        return enc->video_codec;
    }
    std::string Ini() const { return dir.file("kwsdk_hw.ini"); }
    kwtest::TempFolder dir;
};

TEST_F(HardwareChoice, FirstRunProbesWritesTheFileAndPicksNvenc) {
    // All three would answer yes, so the result shows the order of preference and not just what is
    // available.
    g_nv = 1, g_amd = 1, g_intel = 1;
    EXPECT_EQ(Choose(), "h264_nvenc");
    EXPECT_EQ(g_calls[0], 1);
    EXPECT_EQ(g_calls[1], 0);  // only asked when NVENC answers 0
    EXPECT_EQ(g_calls[2], 0);
    EXPECT_EQ(kw::platform::IniReadString(Ini(), "encoder", "h264_nvenc", ""), "1");
    // A stored 0 does not mean that the probe said no: AMF and QSV would both answer 1 here, but
    // they were not asked once NVENC was found.
    EXPECT_EQ(kw::platform::IniReadString(Ini(), "encoder", "h264_amf", ""), "0");
    EXPECT_EQ(kw::platform::IniReadString(Ini(), "encoder", "h264_qsv", ""), "0");
    // Later encoders reuse the file and do not probe.
    g_nv = 0;
    // The NVENC probe would now answer 0 and a new round of probing would pick h264_amf, so this
    // result can only come from the file.
    EXPECT_EQ(Choose(), "h264_nvenc");
    EXPECT_EQ(g_calls[0], 1);
}

TEST_F(HardwareChoice, ExistingFileDecides) {
    // A missing key counts as no, and so do "yes", "-" and an empty value. The last row shows that
    // a file without the section still counts as an existing choice: it gives libx264 and does not
    // start the probes.
    struct Case {
        const char *text, *expect;
    } cases[] = {
        {"[encoder]\nh264_nvenc=0\nh264_amf=1\nh264_qsv=1\n", "h264_amf"},
        {"[encoder]\nh264_qsv=1\n", "h264_qsv"},
        {"[encoder]\nh264_nvenc=yes\nh264_amf=-\nh264_qsv=\n", "libx264"},
        {"garbage without sections\n", "libx264"},
    };
    // With every probe ready to say yes, libx264 in the last two rows can only be the file's
    // decision.
    g_nv = g_amd = g_intel = 1;
    for (const Case &c : cases) {
        ASSERT_TRUE(kwtest::WriteFile(Ini(), c.text, strlen(c.text)));
        EXPECT_EQ(Choose(), c.expect) << c.text;
    }
    EXPECT_EQ(g_calls[0] + g_calls[1] + g_calls[2], 0);
}

TEST_F(HardwareChoice, NoHardwareKeepsLibx264) {
    g_nv = 0, g_amd = 0, g_intel = 1;
    EXPECT_EQ(Choose(), "h264_qsv");
    // The first choice stored h264_qsv=1. Without removing the file, the second Choose would read
    // that value and not probe at all. The folder is made again so that the new file has a place
    // to go.
    ASSERT_TRUE(kw::platform::RemoveTree(dir.path()));
    kw::platform::MakeDirs(dir.path());
    // The probe library beside the test binary finds no device on this machine.
    MediaEncoderSetHwProbes(nullptr);
    EXPECT_EQ(Choose(), "libx264");
    // The default of -1 differs from a stored 0, so these lines also prove that the keys were
    // written after a round of probing that found nothing.
    EXPECT_EQ(kw::platform::IniReadInt(Ini(), "encoder", "h264_nvenc", -1), 0);
    EXPECT_EQ(kw::platform::IniReadInt(Ini(), "encoder", "h264_amf", -1), 0);
    EXPECT_EQ(kw::platform::IniReadInt(Ini(), "encoder", "h264_qsv", -1), 0);
}

TEST(EncoderHardware, HardwareCodecsSetTheirPixelFormat) {
    struct Case {
        const char *codec;
        int fmt;
    } cases[] = {{"h264_nvenc", AV_PIX_FMT_YUV420P}, {"h264_amf", AV_PIX_FMT_NV12}, {"h264_qsv", AV_PIX_FMT_NV12}};
    kwtest::TempFolder dir;
    for (const Case &c : cases) {
        Settings s;
        s.audio = false;
        auto enc = Configure(dir.file("hw.mp4"), s);
        // Written straight into the field, so neither the probes nor a stored choice take part.
        // The test ends before OpenCodec, which keeps it to the settings and needs no hardware
        // encoder to be opened.
        strcpy(enc->video_codec, c.codec);
        ASSERT_EQ(InitEncodeContext(enc.get()), 1);
        EXPECT_EQ(enc->hw_codec_in_use, 1) << c.codec;
        EXPECT_EQ(enc->enc_pix_fmt, c.fmt) << c.codec;
    }
}

// ------------------------------------------------------------------ options

TEST(EncoderOptions, Libx264OptionSetsByPresetAndProfile) {
    // An unknown preset gives the same kind of set as an empty one. A profile changes the outcome
    // for the same preset: "fast" alone has subq 6 and coder 1, while "fast" with "main" has subq
    // 2 and no coder entry.
    struct Case {
        const char *preset, *profile;
        std::map<std::string, std::string> expect;
    } cases[] = {
        {"", "", {{"coder", "0"}, {"me_method", "dia"}, {"qmax", "69"}, {"aq-mode", "0"}, {"subq", "0"},
                  {"rc-lookahead", "<none>"}}},
        {"anything", "", {{"coder", "0"}, {"partitions", "-parti8x8-parti4x4-partp8x8-partb8x8"}}},
        {"veryfast", "", {{"rc-lookahead", "10"}, {"refs", "1"}, {"subq", "2"}, {"trellis", "0"},
                          {"weightp", "1"}, {"mixed-refs", "0"}, {"coder", "<none>"}}},
        {"superfast", "", {{"rc-lookahead", "10"}, {"subq", "2"}}},
        {"fast", "", {{"coder", "1"}, {"me_method", "hex"}, {"subq", "6"}, {"bf", "3"}, {"refs", "2"},
                      {"aq_mode", "30"}, {"rc-lookahead", "<none>"}}},
        {"fast", "main", {{"profile:v", "main"}, {"subq", "2"}, {"coder", "<none>"}, {"rc-lookahead", "<none>"}}},
    };
    kwtest::TempFolder dir;
    for (const Case &c : cases) {
        Settings s;
        s.audio = false;
        auto enc = Configure(dir.file("o.mp4"), s);  // no codec name: the mp4 default is H.264
        strcpy(enc->preset, c.preset);
        strcpy(enc->profile, c.profile);
        ASSERT_EQ(InitEncodeContext(enc.get()), 1);
        // Only the keys listed in a row are compared, so a further option in the set does not fail
        // the test.
        for (auto &kv : c.expect) EXPECT_EQ(Opt(enc.get(), kv.first.c_str()), kv.second) << c.preset << " " << kv.first;
        EXPECT_EQ(Opt(enc.get(), "preset"), "<none>");
        ASSERT_EQ(InitOutputContext(enc.get()), 1);
        ASSERT_EQ(OpenCodec(enc.get()), 1) << c.preset;  // libx264 takes every set
        // Read after OpenCodec on purpose: the options are still in codec_opts once the encoder is
        // open, although FFmpeg takes the entries it uses out of the dictionary it is handed.
        EXPECT_EQ(Opt(enc.get(), "g"), "25");
        EXPECT_EQ(Opt(enc.get(), "keyint_min"), "25");
    }
}

TEST(EncoderOptions, GopIsCappedAt30Frames) {
    // The key frame distance is interval times frame rate: 2.0 x 25 = 50 is cut to 30, and 0.5 x
    // 30 gives 15. 0.01 x 25 = 0.25 drops to 0, which libx264 gets as 1 and mpeg4 keeps as 0. An
    // interval of -1 gives 25 at 25 frames per second.
    struct Case {
        double interval, fps;
        const char *codec, *g, *threads;
    } cases[] = {
        {2.0, 25, "libx264", "30", "<none>"}, {0.01, 25, "libx264", "1", "<none>"},
        {0.01, 25, "mpeg4", "0", "3"},        {-1, 25, "libx264", "25", "<none>"},
        {1.0, 10, "mpeg4", "10", "3"},        {0.5, 30, "libvpx", "15", "<none>"},
    };
    kwtest::TempFolder dir;
    for (const Case &c : cases) {
        Settings s;
        s.audio = false;
        s.fps = c.fps;
        auto enc = Configure(dir.file("g.mkv"), s);
        strcpy(enc->video_codec, c.codec);
        enc->key_frame_interval = c.interval;
        // Set for every row, yet only the mpeg4 rows expect it as a "threads" option.
        enc->threads = 3;
        ASSERT_EQ(InitEncodeContext(enc.get()), 1);
        EXPECT_EQ(Opt(enc.get(), "g"), c.g) << c.codec << " " << c.interval;
        EXPECT_EQ(Opt(enc.get(), "keyint_min"), c.g);
        EXPECT_EQ(Opt(enc.get(), "threads"), c.threads);
    }
}

TEST(EncoderOptions, FaststartAndAv1Options) {
    kwtest::TempFolder dir;
    Settings s;
    s.audio = false;
    auto enc = Configure(dir.file("m.mp4"), s);
    enc->moov_size = 1200;
    strcpy(enc->video_codec, "librav1e");
    ASSERT_EQ(InitEncodeContext(enc.get()), 1);
    // A moov_size above zero has to reach both dictionaries. FaststartPutsTheIndexBeforeTheData
    // checks the effect on the written file.
    EXPECT_STREQ(av_dict_get(enc->muxer_opts, "movflags", nullptr, 0)->value, "faststart");
    EXPECT_STREQ(av_dict_get(enc->format_opts, "movflags", nullptr, 0)->value, "faststart");
    EXPECT_EQ(Opt(enc.get(), "tiles"), "16");
    EXPECT_EQ(Opt(enc.get(), "fast"), "10");
}

// Offset of the first top-level MP4 box of the given type, or -1.
int64_t BoxOffset(const std::vector<uint8_t> &file, const char *type) {
    // Steps from box to box by size, so a type name inside a box is not mistaken for a top-level
    // one. With a first box of 24 bytes, the next header is read at offset 24. The condition keeps
    // the 8 header bytes inside the file.
    for (size_t at = 0; at + 8 <= file.size();) {
        // The size is big-endian and counts the header. The top byte is widened first because
        // shifting it by 24 as an int could run into the sign bit.
        uint64_t size = (uint64_t(file[at]) << 24) | (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
        // The type is compared before the size is judged, so a last box with size 0, meaning "to
        // the end of the file", is still found.
        if (!memcmp(&file[at + 4], type, 4)) return int64_t(at);
        // A size of 1 says that the real size is in the 8 bytes after the type, as for very large
        // boxes.
        if (size == 1 && at + 16 <= file.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i) size = (size << 8) | file[at + 8 + i];
        }
        // Sizes below 8 cannot cover their own header. A size of 0 would also leave the offset
        // unchanged and the loop would not end.
        if (size < 8) return -1;
        at += size;
    }
    return -1;
}

TEST(EncoderOptions, FaststartPutsTheIndexBeforeTheData) {
    for (int moov : {0, 1200}) {
        kwtest::TempFolder dir;
        const std::string path = dir.file("net.mp4");
        Settings s;
        s.audio = false;
        auto enc = Configure(path, s);
        enc->moov_size = moov;
        ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
        auto px = GrayBgra(s.width, s.height, 90);
        for (int i = 0; i < 10; ++i) {
            VideoFrameBuffer f{SLIDE_PIX_BGRA, s.width, s.height, s.width * 4, px.data(), int32_t(px.size()), 0};
            ASSERT_EQ(apiEncoderPushVideo(enc.get(), &f, i * 40), 1);
        }
        // The order matters: the trailer ends the stream, the writers finish, and the encoder is
        // released before the file is read. Read earlier, the file could still lack its index.
        apiEncodePushVideoTrailer(enc.get());
        ASSERT_TRUE(WaitWriters(enc.get()));
        enc.reset();
        auto file = kwtest::ReadFile(path);
        const int64_t index = BoxOffset(file, "moov"), data = BoxOffset(file, "mdat");
        // Both boxes must be found before they are compared, since a missing index at -1 would
        // pass as lying before the data.
        ASSERT_GE(index, 0);
        ASSERT_GE(data, 0);
        if (moov > 0)
            EXPECT_LT(index, data);
        else
            EXPECT_GT(index, data);
    }
}

TEST(EncoderOptions, BitRatesReachTheirEncoders) {
    kwtest::TempFolder dir;
    Settings s;
    s.audio_bitrate = 96000;
    auto enc = Configure(dir.file("rate.mp4"), s);
    // The rates differ, so a video rate that ended up in the audio encoder would be noticed.
    enc->video_bitrate = 1500000;
    ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
    EXPECT_EQ(enc->video_ctx->bit_rate, 1500000);  // "b:v" reaches the video encoder only, as "b"
    EXPECT_EQ(enc->audio_ctx->bit_rate, 96000);
}

TEST(EncoderOptions, ThreadCountsBySizeAndCodec) {
    // For H.264 the request passes through, 0 included. For MPEG-4 a request of 0 depends on the
    // size: 2 threads at 1920 x 1080 and 1 at 2560 x 1440. VP8 gets 1 even when 4 are asked for.
    EXPECT_EQ(EncoderThreadCount(0, 1920, 1080, AV_CODEC_ID_H264), 0);  // x264's own count
    EXPECT_EQ(EncoderThreadCount(0, 3840, 2160, AV_CODEC_ID_H264), 0);
    EXPECT_EQ(EncoderThreadCount(3, 2560, 1440, AV_CODEC_ID_H264), 3);
    EXPECT_EQ(EncoderThreadCount(0, 1920, 1080, AV_CODEC_ID_MPEG4), 2);
    EXPECT_EQ(EncoderThreadCount(0, 2560, 1440, AV_CODEC_ID_MPEG4), 1);
    EXPECT_EQ(EncoderThreadCount(4, 320, 240, AV_CODEC_ID_VP8), 1);
    EXPECT_EQ(EncoderThreadCount(0, 320, 240, AV_CODEC_ID_VP9), 1);

    kwtest::TempFolder dir;
    Settings s;
    s.audio = false;
    s.width = 1920, s.height = 1080;
    auto enc = Configure(dir.file("t.mp4"), s);
    enc->threads = 0;  // none set (the test helper sets 1 under ThreadSanitizer)
    ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
    EXPECT_EQ(enc->video_ctx->thread_count, 0);  // libx264 chooses from the machine
}

// ------------------------------------------------------------------ paths and refusals

TEST(EncoderPaths, OversizedPathsAndExtensionsAreRefused) {
    EncoderPtr enc(apiEncoderCreate());
    // 1023 characters is the longest path taken and 1024 is refused.
    std::string longest(1023, 'a');
    EXPECT_EQ(MediaEncoderSetOutPath(enc.get(), longest.c_str()), 1);
    EXPECT_EQ(Kind(MediaEncoderSetOutPath(enc.get(), (longest + "b").c_str())), 17);
    EXPECT_EQ(strlen(enc->out_path), 1023u);  // the old path stays whole
    EXPECT_EQ(Kind(MediaEncoderSetOutPath(enc.get(), "")), 17);

    kwtest::TempFolder dir;
    Settings s;
    auto noext = Configure(dir.file("noextension"), s);
    EXPECT_EQ(Kind(apiEncoderEncode(noext.get())), 17);
    auto longext = Configure(dir.file("x." + std::string(63, 'e')), s);
    EXPECT_EQ(Kind(apiEncoderEncode(longext.get())), 17);
}

// A host path names exactly one file: a name that looks like a URL is a file of that
// name, and a numbered picture name is refused rather than written as a sequence.
TEST(EncoderPaths, APathIsThatFileAlone) {
    kwtest::TempFolder dir;
    const std::filesystem::path before = std::filesystem::current_path();
    // The name must be relative, because an absolute path starts with a folder and would not look
    // like a URL. That requires changing the working folder of the whole process.
    std::filesystem::current_path(dir.path());
    Settings s;
    s.audio = false;
    auto url = Configure("cache:out.mp4", s);
    const int started = apiEncoderEncode(url.get());
    // Results are kept and checked only after the old folder is back, since a failed ASSERT here
    // would return and leave later tests in a removed folder. If the start fails, its code is
    // carried into "written" and fails the check below.
    const int written = started == 1 ? PushAndClose(url, s, 5) : started;
    auto numbered = Configure("x%03d.png", s);
    const int pictures = apiEncoderEncode(numbered.get());
    numbered.reset();
    std::filesystem::current_path(before);
    EXPECT_EQ(written, 1);
    EXPECT_TRUE(kwtest::FileExists(dir.file("cache:out.mp4")));
    EXPECT_EQ(Kind(pictures), SLIDE_ERR_OUTPUT_OPEN);
    // x001.png is the first name FFmpeg's picture sequence writer would use, and the next line
    // rules out a file with the literal pattern as its name.
    EXPECT_FALSE(kwtest::FileExists(dir.file("x001.png")));
    EXPECT_FALSE(kwtest::FileExists(dir.file("x%03d.png")));
}

TEST(EncoderPaths, HostSurfaceSettingsAreNotSupported) {
    kwtest::TempFolder dir;
    Settings s;
    s.audio = false;
    auto enc = Configure(dir.file("s.mp4"), s);
    // The setter itself reports nothing and only shows in src_pix_fmt. The refusal comes when
    // encoding starts, and before an output file exists.
    apiEncoderSetSurfaceCallBack(enc.get(), 1234);
    EXPECT_EQ(enc->src_pix_fmt, 264);
    EXPECT_EQ(Kind(apiEncoderEncode(enc.get())), 20);
    EXPECT_FALSE(kwtest::FileExists(dir.file("s.mp4")));
}

// ------------------------------------------------------------------ containers

TEST(EncoderContainers, EachExtensionOpensItsStreamsAndWritesTheHeader) {
    // The extension picks the muxer and both default encoders, whatever its case, and ".swf" is
    // written as FLV. The rates differ between those two: asked for 22050, ".swf" is raised to
    // 44100 while ".flv" keeps it. ask_rate comes last so that rows can leave it out.
    struct Case {
        const char *ext, *muxer, *vcodec, *acodec;
        int fmt, rate, channels;
        int ask_rate = 44100;  // the output rate asked for
    } cases[] = {
        {".mp4", "mp4", "libx264", "aac", AV_PIX_FMT_YUV420P, 44100, 2},
        {".MP4", "mp4", "libx264", "aac", AV_PIX_FMT_YUV420P, 44100, 2},
        {".m4r", "mp4", "libx264", "aac", AV_PIX_FMT_YUV420P, 44100, 2},
        {".mov", "mov", "libx264", "aac", AV_PIX_FMT_YUV420P, 44100, 2},
        {".mkv", "matroska", "libx264", "libvorbis", AV_PIX_FMT_YUV420P, 44100, 2},
        {".webm", "webm", "libvpx", "libvorbis", AV_PIX_FMT_YUV420P, 44100, 2},
        {".avi", "avi", "mpeg4", "libmp3lame", AV_PIX_FMT_YUV420P, 44100, 2},
        {".flv", "flv", "flv", "libmp3lame", AV_PIX_FMT_YUV420P, 44100, 2},
        {".swf", "flv", "flv", "libmp3lame", AV_PIX_FMT_YUV420P, 44100, 2, 22050},
        {".flv", "flv", "flv", "libmp3lame", AV_PIX_FMT_YUV420P, 22050, 2, 22050},
        {".mpg", "mpeg", "mpeg1video", "mp2", AV_PIX_FMT_YUV420P, 44100, 2},
        {".ts", "mpegts", "mpeg2video", "mp2", AV_PIX_FMT_YUV420P, 44100, 2},
        {".wmv", "asf", "msmpeg4", "wmav2", AV_PIX_FMT_YUV420P, 44100, 2},
        {".ogv", "ogv", "libtheora", "libvorbis", AV_PIX_FMT_YUV420P, 44100, 2},
        {".mpeg", "mpeg", "mpeg1video", "mp2", AV_PIX_FMT_YUV420P, 44100, 2},
    };
    kwtest::TempFolder dir;
    for (const Case &c : cases) {
        Settings s;
        s.out_rate = c.ask_rate;
        auto enc = Configure(dir.file(std::string("c") + c.ext), s);
        ASSERT_EQ(apiEncoderEncode(enc.get()), 1) << c.ext;
        EXPECT_STREQ(enc->fmt_ctx->oformat->name, c.muxer) << c.ext;
        // Stops the test before the lines below would read through a missing codec context.
        ASSERT_TRUE(enc->video_ctx && enc->audio_ctx);
        EXPECT_TRUE(avcodec_is_open(enc->video_ctx) && avcodec_is_open(enc->audio_ctx));
        EXPECT_STREQ(enc->video_ctx->codec->name, c.vcodec) << c.ext;
        EXPECT_STREQ(enc->audio_ctx->codec->name, c.acodec) << c.ext;
        EXPECT_EQ(enc->video_ctx->pix_fmt, c.fmt) << c.ext;
        EXPECT_EQ(enc->audio_ctx->sample_rate, c.rate) << c.ext;
        EXPECT_EQ(enc->audio_ctx->ch_layout.nb_channels, c.channels) << c.ext;
        EXPECT_EQ(enc->header_written.load(), 1);
        EXPECT_EQ(enc->fmt_ctx->max_delay, 700000);
    }
}

TEST(EncoderContainers, MissingAmrEncoderIsReported) {
    kwtest::TempFolder dir;
    for (const char *ext : {".3gp", ".amr"}) {
        Settings s;
        s.video = std::string(ext) == ".3gp";
        auto enc = Configure(dir.file(std::string("a") + ext), s);
        // Expects an FFmpeg without this AMR encoder; linking one that has it would change the
        // result.
        EXPECT_EQ(Kind(apiEncoderEncode(enc.get())), 20) << ext;
        EXPECT_STREQ(enc->audio_codec, "libopencore_amrnb");
        // The fields are settled before the encoder is looked up, so they can be read even though
        // the start failed. AMR narrowband is mono at 8000 Hz, whatever was asked for.
        EXPECT_EQ(enc->out_channels, 1);
        EXPECT_EQ(enc->out_sample_rate, 8000);
        if (s.video) {
            EXPECT_STREQ(enc->video_codec, "libx264");
        }
    }
}

TEST(EncoderContainers, MpgFrameRatesAndAudioRules) {
    // 60 comes down to 30, 26 goes to 25, and 10 ends at 24000/1001, about 23.976. Audio bit rates
    // are raised to 32000 or cut to 256000, and 64000 stays as it is.
    struct Case {
        const char *ext;
        double fps_in, fps_out;
        int bitrate_in, bitrate_out;
    } cases[] = {
        {".mpg", 60, 30, 16000, 32000}, {".mpg", 10, 24000.0 / 1001, 512000, 256000}, {".mpg", 26, 25, 64000, 64000},
        {".mpeg", 25, 25, 16000, 32000},
    };
    kwtest::TempFolder dir;
    for (const Case &c : cases) {
        Settings s;
        s.fps = c.fps_in;
        s.audio_bitrate = c.bitrate_in;
        auto enc = Configure(dir.file(std::string("m") + c.ext), s);
        ASSERT_EQ(apiEncoderEncode(enc.get()), 1) << c.ext << c.fps_in;
        // 20 is not an MPEG-1 rate: the nearest listed one is taken, and it is also
        // the rate frames are numbered with.
        EXPECT_DOUBLE_EQ(enc->fps, c.fps_out) << c.ext << " " << c.fps_in;
        EXPECT_DOUBLE_EQ(av_q2d(enc->video_ctx->framerate), c.fps_out);
        EXPECT_EQ(enc->audio_bitrate, c.bitrate_out);
    }
}

TEST(EncoderContainers, ResamplerOnlyWhenThePushedFormatDiffers) {
    // A resampler is needed as soon as rate, channel count or sample format differs. The third row
    // pushes the same rate and channels as the first, yet needs one for the sample format alone.
    struct Case {
        const char *file, *codec;
        int push_rate, push_channels, out_rate;
        bool resampler;
        int rate;
    } cases[] = {
        {"r.wav", "", 44100, 2, 44100, false, 44100},
        {"r.wav", "", 48000, 2, 44100, true, 44100},
        {"r.mp4", "", 44100, 2, 44100, true, 44100},  // AAC takes planar float
        {"r.mp3", "", 44100, 2, 44000, true, 44100},  // closest rate the encoder lists
        {"r.mp4", "", 22050, 1, 44100, true, 44100},
    };
    kwtest::TempFolder dir;
    for (const Case &c : cases) {
        Settings s;
        s.video = false;
        s.push_rate = c.push_rate;
        s.push_channels = c.push_channels;
        s.out_rate = c.out_rate;
        auto enc = Configure(dir.file(c.file), s);
        ASSERT_EQ(apiEncoderEncode(enc.get()), 1) << c.file;
        EXPECT_EQ(enc->swr != nullptr, c.resampler) << c.file << " " << c.push_rate;
        EXPECT_EQ(enc->audio_ctx->sample_rate, c.rate);
        // The rate really used is written back: the row that asks for 44000 reads 44100 here, so
        // the encoder's field and its codec context agree.
        EXPECT_EQ(enc->out_sample_rate, c.rate);
    }
}

// ------------------------------------------------------------------ stream specifiers

TEST(EncoderStreams, SpecifiersAndPerStreamOptions) {
    kwtest::TempFolder dir;
    Settings s;
    auto enc = Configure(dir.file("specifier.mp4"), s);
    // Stops short of OpenCodec, so the streams exist and options can still be added and looked at
    // below.
    ASSERT_EQ(InitEncodeContext(enc.get()), 1);
    ASSERT_EQ(InitOutputContext(enc.get()), 1);
    AVFormatContext *oc = enc->fmt_ctx;
    AVStream *v = oc->streams[0], *a = oc->streams[1];
    struct Case {
        // 1 is a match, 0 is none, and -22 is FFmpeg's code for an invalid argument. An empty
        // specifier matches both streams. The number in "a:0" counts within the type, so "v:1" is
        // valid but finds no second video stream. "v:" and "p:" lack their number and are errors.
        const char *specifier;
        int video, audio;
    } cases[] = {
        {"", 1, 1},   {"0", 1, 0},   {"1", 0, 1},     {"v", 1, 0},   {"a", 0, 1},      {"a:0", 0, 1},
        {"v:1", 0, 0}, {"s", 0, 0},  {"p:1", 0, 0},   {"x", -22, -22}, {"v:", -22, -22}, {"p:", -22, -22},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(StreamSpecifierMatch(oc, v, c.specifier), c.video) << c.specifier;
        EXPECT_EQ(StreamSpecifierMatch(oc, a, c.specifier), c.audio) << c.specifier;
    }

    av_dict_set(&enc->codec_opts, "vstrict", "1", 0);
    av_dict_set(&enc->codec_opts, "not_an_option", "1", 0);
    // Each call builds a dictionary for one stream, which the caller has to free. Prefixes and
    // specifiers are resolved on the way, and options the encoder does not know are left out.
    AVDictionary *vo = MediaEncoderStreamOptions(enc.get(), v, enc->video_ctx->codec);
    AVDictionary *ao = MediaEncoderStreamOptions(enc.get(), a, enc->audio_ctx->codec);
    ASSERT_TRUE(av_dict_get(vo, "b", nullptr, 0));
    EXPECT_STREQ(av_dict_get(vo, "b", nullptr, 0)->value, "1000000");
    EXPECT_FALSE(av_dict_get(ao, "b", nullptr, 0));
    EXPECT_TRUE(av_dict_get(vo, "strict", nullptr, 0));  // "v" + a generic option
    EXPECT_FALSE(av_dict_get(ao, "strict", nullptr, 0));
    EXPECT_FALSE(av_dict_get(vo, "not_an_option", nullptr, 0));
    av_dict_free(&vo);
    av_dict_free(&ao);

    av_dict_set(&enc->codec_opts, "b:zz", "5", 0);  // invalid: the encoder gets no options at all
    vo = MediaEncoderStreamOptions(enc.get(), v, enc->video_ctx->codec);
    // av_dict_count gives 0 for a null dictionary as well, so either form of "no options" passes.
    // The earlier av_dict_free had already set vo to null.
    EXPECT_EQ(av_dict_count(vo), 0);
    av_dict_free(&vo);
}

}  // namespace
