// Pushing, closing and the writers: stamps, outputs, stream copy and failures.
#include "encoder_util.h"
#include "media/media_encoder_internal.h"

#include "platform/platform.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <libyuv.h>
#include <thread>
#include <utility>
#include <unistd.h>

extern "C" {
#include <libavutil/display.h>
}

using namespace enctest;

namespace {

// Picks the first stream whose codec_type matches. With no match it gives back an empty object,
// not null: value() on an object falls back to its default, so a missing stream shows up as a
// plain mismatch such as "" against "aac", while value() on null would throw.
nlohmann::json StreamOf(const nlohmann::json &probe, const std::string &type) {
    for (auto &s : probe["streams"])
        if (s.value("codec_type", "") == type) return s;
    return nlohmann::json::object();
}

// Wraps the pixels without copying them: the frame points into px, so the vector must stay alive
// and keep its size while the frame is in use. The stride is w * 4, which fits 4-byte pixels, and
// kind is just a label, as no byte is rearranged for it.
VideoFrameBuffer Bgra(std::vector<uint8_t> &px, int w, int h, int kind = SLIDE_PIX_BGRA) {
    return VideoFrameBuffer{kind, w, h, w * 4, px.data(), int32_t(px.size()), 0};
}

// ffprobe lists packets in file order, which is decoding order. With B-frames that is not display
// order, so the stamps are sorted before a test compares them by index.
std::vector<double> SortedPts(const std::string &path) {
    std::vector<double> pts;
    for (auto &p : kwtest::FfprobeVideoPackets(path)) pts.push_back(p.pts_time);
    std::sort(pts.begin(), pts.end());
    return pts;
}

// Video-only mp4 from frames pushed at the given times (ms) in the given mode.
std::vector<double> StampsFor(int mode, const std::vector<int64_t> &times) {
    // The folder has to outlive the SortedPts call in the return statement, because the mp4 is
    // read from it there.
    kwtest::TempFolder dir;
    const std::string path = dir.file("s.mp4");
    Settings s;
    s.audio = false;
    s.mode = mode;
    auto enc = Configure(path, s);
    EXPECT_EQ(apiEncoderEncode(enc.get()), 1);
    auto px = GrayBgra(s.width, s.height, 90);
    // A push whose stamp repeats is expected to return 1 as well. For {0, 0, 40} all three pushes
    // succeed and two packets come out, so a dropped frame can be seen in the packet count and not
    // in the result of the push.
    for (int64_t t : times) {
        VideoFrameBuffer f = Bgra(px, s.width, s.height);
        EXPECT_EQ(apiEncoderPushVideo(enc.get(), &f, t), 1);
    }
    // The order matters: the trailer call ends the video input, WaitWriters lets the queued frames
    // get to the file, and the encoder is released before the file is probed.
    apiEncodePushVideoTrailer(enc.get());
    EXPECT_TRUE(WaitWriters(enc.get()));
    enc.reset();
    return SortedPts(path);
}

// Times are pushed in ms and come back in seconds, unshifted: a run whose first frame is at 40 ms
// starts at 0.04 and is not moved to 0. The same table runs in modes 0, 1 and 2, which must agree.
TEST(EncoderStamps, EveryModeStampsFrameNumbers) {
    struct Case {
        std::vector<int64_t> times;
        std::vector<double> pts;
    } cases[] = {
        {{0, 40, 80}, {0, 0.04, 0.08}},
        {{40, 200, 240}, {0.04, 0.2, 0.24}},  // a gap in the pushed times stays a gap
        {{0, 0, 40}, {0, 0.04}},              // the second frame at 0 ms is dropped
        {{0}, {0}},                            // one frame still makes a playable file
    };
    for (int mode : {0, 1, 2}) {
        for (const Case &c : cases) {
            auto pts = StampsFor(mode, c.times);
            // The count is asserted first because the loop below indexes c.pts by the number of
            // stamps found. The tolerance there is 1 ms against a spacing of 40 ms, so a stamp
            // that is off by one frame fails.
            ASSERT_EQ(pts.size(), c.pts.size()) << "mode " << mode << " first " << c.times[0];
            for (size_t i = 0; i < pts.size(); ++i) EXPECT_NEAR(pts[i], c.pts[i], 1e-3) << "mode " << mode;
        }
    }
}

TEST(EncoderStamps, FrameSlotsAreEncodedInTimeOrder) {
    kwtest::TempFolder dir;
    const std::string path = dir.file("slots.mp4");
    Settings s;
    s.audio = false;
    s.mode = 2;
    auto enc = Configure(path, s);
    ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
    // Hold the writer off while three slots are filled out of order.
    enc->header_written.store(0);
    // Brightness follows time, not fill order. Written in the order they were filled, the frames
    // would have levels 60, 20, 100, and the first comparison at the end would fail.
    const uint8_t levels[3] = {60, 20, 100};
    const int64_t times[3] = {80, 40, 120};
    for (int i = 0; i < 3; ++i) {
        // A slot goes through three steps: it is claimed here, its pixels are filled in place, and
        // submitting it with its time hands it to the writer. The pixels must not be touched after
        // the submit.
        EncoderFrameSlot *slot = MediaEncoderFreeSlot(enc.get());
        ASSERT_NE(slot, nullptr);
        // Blue, green and red get the same value, so the result is gray whatever the channel
        // order, and the decoded luma depends on the level alone.
        for (int k = 0; k < slot->frame.size; k += 4) {
            slot->frame.pixels[k] = slot->frame.pixels[k + 1] = slot->frame.pixels[k + 2] = levels[i];
            slot->frame.pixels[k + 3] = 255;
        }
        MediaEncoderSubmitSlot(slot, times[i]);
    }
    // The hold has to be lifted before the wait below, since a writer that is still held off could
    // not drain the three slots.
    enc->header_written.store(1);
    apiEncodePushVideoTrailer(enc.get());
    ASSERT_TRUE(WaitWriters(enc.get()));
    enc.reset();
    auto pts = SortedPts(path);
    ASSERT_EQ(pts.size(), 3u);
    EXPECT_NEAR(pts[0], 0.04, 1e-3);
    EXPECT_NEAR(pts[2], 0.12, 1e-3);
    // Frames come out darkest first: 40 ms (20), 80 ms (60), 120 ms (100).
    auto raw = kwtest::FfmpegDecodeRaw(path, "gray");
    // Gray output has one byte per pixel, so a frame is 320 * 240 = 76800 bytes and the indexes
    // used below are the first pixel of each of the three frames.
    ASSERT_EQ(raw.size(), size_t(3 * 320 * 240));
    EXPECT_LT(raw[0], raw[320 * 240]);
    EXPECT_LT(raw[320 * 240], raw[2 * 320 * 240]);
}

// ------------------------------------------------------------------ audio outputs

TEST(EncoderAudio, AudioOnlyOutputs) {
    // The file name decides the container and, but for the planar row, the codec, which the test
    // does not set itself. The three numbers are the pushed rate, the pushed channels and the
    // channels expected in the file.
    struct Case {
        const char *file, *format, *codec;
        int push_rate, push_channels, channels;
    } cases[] = {
        {"a.mp3", "mp3", "mp3", 44100, 2, 2},
        {"a.m4a", "mov,mp4,m4a,3gp,3g2,mj2", "aac", 44100, 2, 2},
        {"a.aac", "aac", "aac", 44100, 2, 2},
        {"a.wav", "wav", "pcm_s16le", 44100, 2, 2},
        {"a.m4r", "mov,mp4,m4a,3gp,3g2,mj2", "aac", 44100, 2, 2},
        {"a48.m4a", "mov,mp4,m4a,3gp,3g2,mj2", "aac", 48000, 2, 2},  // resampled to 44100
        {"six.m4a", "mov,mp4,m4a,3gp,3g2,mj2", "aac", 44100, 6, 6},
        {"mono.wav", "wav", "pcm_s16le", 22050, 1, 1},
        {"a.flac", "flac", "flac", 44100, 2, 2},
        {"a.ogg", "ogg", "vorbis", 44100, 2, 2},
        {"planar.nut", "nut", "pcm_s16le_planar", 48000, 2, 2},  // any frame size, planar
    };
    for (const Case &c : cases) {
        kwtest::TempFolder dir;
        const std::string path = dir.file(c.file);
        Settings s;
        s.video = false;
        s.push_rate = c.push_rate;
        s.push_channels = c.push_channels;
        s.out_channels = c.channels;
        // The output rate is fixed, so the rows pushed at 48000 and 22050 go through the resampler
        // while those at 44100 need no rate change.
        s.out_rate = 44100;
        // Just the planar row names its codec. The others leave the setting alone, so the codec
        // check below tests what was chosen for the file name.
        if (std::string(c.codec).find("planar") != std::string::npos) s.acodec = c.codec;
        auto enc = Configure(path, s);
        ASSERT_EQ(apiEncoderEncode(enc.get()), 1) << c.file;
        ASSERT_EQ(PushAndClose(enc, s, 50), 1) << c.file;  // 2 s
        auto probe = kwtest::Ffprobe(path);
        auto a = StreamOf(probe, "audio");
        EXPECT_EQ(probe["format"].value("format_name", ""), c.format) << c.file;
        EXPECT_EQ(a.value("codec_name", ""), c.codec) << c.file;
        EXPECT_EQ(a.value("sample_rate", ""), "44100") << c.file;
        EXPECT_EQ(a.value("channels", 0), c.channels) << c.file;
        // Duration from the decoded samples (ADTS headers carry none).
        auto dec = kwtest::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-ac", "1", "-ar", "44100",
                                "-f", "s16le", "-"});
        // A lossy codec works in whole frames and may pad the end. The 0.06 s allowed are 2646
        // samples, a little over two AAC frames of 1024.
        EXPECT_NEAR(double(dec.out.size()) / 2 / 44100, 2.0, 0.06) << c.file;
    }
}

TEST(EncoderAudio, AacKeepsItsPrimingAndStartsOnTime) {
    kwtest::TempFolder dir;
    const std::string path = dir.file("prime.m4a");
    Settings s;
    s.video = false;
    auto enc = Configure(path, s);
    ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
    // The last argument puts the start of the tone at 0.5 s. That gives the decoded sound an edge
    // whose position can be measured.
    ASSERT_EQ(PushAndClose(enc, s, 50, 0, 0.5), 1);
    auto r = kwtest::Run({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "packet=pts", "-of",
                          "csv=p=0", path});
    // The encoder's 1024 priming samples come first with a negative time.
    EXPECT_EQ(r.out.substr(0, r.out.find_first_of(",\n")), "-1024");
    // The decoder must drop the priming that was just found in the packets. If it were played, the
    // tone would start 1024 / 44100 = 23 ms late, far outside the 3 ms allowed at the end.
    auto dec = kwtest::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-ac", "1", "-f", "s16le", "-"});
    size_t onset = 0;
    // The bound i + 1 keeps a stray last byte from being read as half a sample. The limit of 3000
    // ignores faint codec noise ahead of the tone; if nothing is louder, onset stays 0 and the
    // check fails.
    for (size_t i = 0; i + 1 < dec.out.size(); i += 2) {
        int16_t v;
        // The output is a run of bytes, so each sample is copied out; reading it through an
        // int16_t pointer would break the alignment and aliasing rules.
        memcpy(&v, dec.out.data() + i, 2);
        if (std::abs(v) > 3000) {
            onset = i / 2;
            break;
        }
    }
    EXPECT_NEAR(double(onset) / 44100, 0.5, 0.003);
}

// The writers interleave by how far each stream is written: for audio, the end of what
// was written. A long PCM packet counted by its start left the video writer waiting for
// audio that had been written long before (a run that never ended).
TEST(EncoderAudio, TheTimeWrittenIsTheEndOfTheAudioWritten) {
    kwtest::TempFolder dir;
    Settings s;
    s.video = false;
    auto enc = Configure(dir.file("a.wav"), s);
    ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
    // One block holds the whole second: 44100 samples in 2 channels are 88200 values, or 176400
    // bytes. Pushed at once, it makes the gap between the start and the end of the written audio
    // as large as it can be.
    std::vector<int16_t> pcm = TonePcm(2, 44100, 0, 44100, 0.0);
    AudioSampleBuffer b{reinterpret_cast<uint8_t *>(pcm.data()), int(pcm.size() * 2), 0};
    ASSERT_EQ(apiEncoderPushAudio(enc.get(), &b), 1);
    apiEncodePushAudioTrailer(enc.get());
    ASSERT_TRUE(WaitWriters(enc.get()));
    // The end of one second of sound is 1000 ms. Counting by the start of the last packet would
    // give a smaller number whatever the packet size.
    EXPECT_EQ(apiEncoderGetTime(enc.get()), 1000);
}

// Dropped samples are not an error: with audio switched off, or after a stop, the push returns 1
// so that a producer can carry on without a special case. A null encoder is a caller's mistake and
// gives kind 17.
TEST(EncoderAudio, AudioOffOrAbortDropsSamples) {
    kwtest::TempFolder dir;
    Settings s;
    s.audio = false;
    auto enc = Configure(dir.file("v.mp4"), s);
    ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
    int16_t pcm[64] = {};
    AudioSampleBuffer b{reinterpret_cast<uint8_t *>(pcm), sizeof(pcm), 0};
    EXPECT_EQ(apiEncoderPushAudio(enc.get(), &b), 1);

    Settings sa;
    sa.video = false;
    auto a = Configure(dir.file("a.wav"), sa);
    ASSERT_EQ(apiEncoderEncode(a.get()), 1);
    apiEncoderStop(a.get());
    EXPECT_EQ(apiEncoderPushAudio(a.get(), &b), 1);
    EXPECT_EQ(Kind(apiEncoderPushAudio(nullptr, &b)), 17);
}

// ------------------------------------------------------------------ stream copy

TEST(EncoderCopy, StreamCopyKeepsPacketsCodecSizeAndRotation) {
    const std::string src = kwtest::Fixture("rotated.mp4");
    AVFormatContext *in = nullptr;
    ASSERT_EQ(avformat_open_input(&in, src.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
    int vi = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(vi, 0);

    kwtest::TempFolder dir;
    const std::string path = dir.file("copy.mp4");
    EncoderPtr enc(apiEncoderCreate());
    ASSERT_EQ(MediaEncoderSetOutPath(enc.get(), path.c_str()), 1);
    // With a source stream set, the encoder takes ready packets and encodes nothing. The pointer
    // belongs to the input context, which therefore stays open until the encoder has been
    // released.
    enc->video_source_stream = in->streams[vi];
    enc->video_on = 1;
    ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
    AVPacket *pkt = av_packet_alloc();
    int pushed = 0;
    while (av_read_frame(in, pkt) >= 0) {
        // The reader returns packets of all the file's streams in turn. Those of other streams are
        // skipped, so pushed counts video packets alone and can be compared with the packets in
        // the copy.
        if (pkt->stream_index == vi) {
            ASSERT_EQ(apiEncoderPushVideoPacket(enc.get(), pkt), 1);
            ++pushed;
        }
        // av_read_frame puts a new reference into the packet on each successful call, so the old
        // one is dropped first, also for packets that were skipped. Without this their buffers
        // would leak.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    apiEncodePushVideoTrailer(enc.get());
    ASSERT_TRUE(WaitWriters(enc.get()));
    // The time written has to move on for copied packets too, although no frame was encoded.
    EXPECT_GT(apiEncoderGetTime(enc.get()), 1800);
    // The encoder goes first and the input second: the encoder still holds a pointer to a stream
    // that avformat_close_input frees.
    enc.reset();
    avformat_close_input(&in);

    auto srcp = StreamOf(kwtest::Ffprobe(src), "video");
    auto outp = StreamOf(kwtest::Ffprobe(path), "video");
    EXPECT_EQ(int(kwtest::FfprobeVideoPackets(path).size()), pushed);
    EXPECT_EQ(pushed, 50);
    EXPECT_EQ(outp.value("codec_name", ""), "h264");
    EXPECT_EQ(outp.value("width", 0), 320);
    EXPECT_EQ(outp.value("height", 0), 240);
    // ffprobe reports the display matrix as an entry with a rotation in the stream's side data
    // list. A stream with no such entry counts as 0, that is, not rotated.
    auto rotation = [](const nlohmann::json &st) {
        if (st.contains("side_data_list"))
            for (auto &sd : st["side_data_list"])
                if (sd.contains("rotation")) return sd["rotation"].get<int>();
        return 0;
    };
    // The source must really be rotated. Otherwise the next check would hold with 0 on both sides
    // and prove nothing about the copy.
    EXPECT_NE(rotation(srcp), 0);
    EXPECT_EQ(rotation(outp), rotation(srcp));
}

// ------------------------------------------------------------------ failures

TEST(EncoderErrors, PushesBeforeTheStartFailWithKind13) {
    kwtest::TempFolder dir;
    Settings s;
    auto enc = Configure(dir.file("early.mp4"), s);
    int16_t pcm[64] = {};
    AudioSampleBuffer b{reinterpret_cast<uint8_t *>(pcm), sizeof(pcm), 0};
    auto px = GrayBgra(s.width, s.height, 10);
    VideoFrameBuffer f = Bgra(px, s.width, s.height);
    // The audio push is made twice to show that the error stays the same and that the first
    // failure does not start anything.
    EXPECT_EQ(Kind(apiEncoderPushAudio(enc.get(), &b)), 13);
    EXPECT_EQ(Kind(apiEncoderPushAudio(enc.get(), &b)), 13);
    EXPECT_EQ(Kind(apiEncoderPushVideo(enc.get(), &f, 0)), 13);
    // The packet push answers a null packet with a plain 0, not with an error that carries a kind.
    EXPECT_EQ(apiEncoderPushVideoPacket(enc.get(), nullptr), 0);
}

TEST(EncoderErrors, BadFramesAreRefusedWithKind17) {
    kwtest::TempFolder dir;
    for (int mode : {0, 1, 2}) {
        Settings s;
        s.audio = false;
        s.mode = mode;
        auto enc = Configure(dir.file("bad.mp4"), s);
        ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
        // The picture is 160x120 against an output of 320x240. A host BGRA picture of another size
        // is refused in the three modes, whereas mode 0 scales a plain BGRA picture, as
        // OtherInputFormatsAreConvertedInModeZero shows.
        auto small = GrayBgra(160, 120, 10);
        VideoFrameBuffer f = Bgra(small, 160, 120, SLIDE_PIX_HOST_BGRA);
        EXPECT_EQ(Kind(apiEncoderPushVideo(enc.get(), &f, 0)), 17) << mode;
        // A full 4:2:0 picture of this size takes 320 * 240 * 3 / 2 = 115200 bytes. The buffer has
        // 115198, so a missing size check would mean reading past its end.
        std::vector<uint8_t> yuv(320 * 240 * 3 / 2 - 2);
        VideoFrameBuffer y{SLIDE_PIX_YUV420P, 320, 240, 0, yuv.data(), int32_t(yuv.size()), 0};
        EXPECT_EQ(Kind(apiEncoderPushVideo(enc.get(), &y, 0)), 17) << mode;
        auto full = GrayBgra(320, 240, 10);
        VideoFrameBuffer shortbuf = Bgra(full, 320, 240);
        shortbuf.size -= 4;  // one pixel short of the rows it claims
        EXPECT_EQ(Kind(apiEncoderPushVideo(enc.get(), &shortbuf, 0)), 17) << mode;
        // A surface frame carries no pixels, just a null pointer and size 0, so the push has to
        // turn it down by its kind or its missing data before reading anything.
        VideoFrameBuffer surface{SLIDE_PIX_HOST_SURFACE, 320, 240, 0, nullptr, 0, 0};
        EXPECT_EQ(Kind(apiEncoderPushVideo(enc.get(), &surface, 0)), 17) << mode;
        EXPECT_EQ(Kind(apiEncoderPushVideo(enc.get(), nullptr, 0)), 17);
        // The encoder keeps working after a refused frame.
        VideoFrameBuffer good = Bgra(full, 320, 240);
        EXPECT_EQ(apiEncoderPushVideo(enc.get(), &good, 40), 1) << mode;
    }
}

TEST(EncoderErrors, OtherInputFormatsAreConvertedInModeZero) {
    kwtest::TempFolder dir;
    const std::string path = dir.file("fmt.mp4");
    Settings s;
    s.audio = false;
    auto enc = Configure(path, s);
    ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
    // Orange: U below and V above the middle, so a swap of the two turns it blue.
    const uint8_t Y = 140, U = 70, V = 200;
    // Builds the three 4:2:0 layouts: w * h luma bytes, then a quarter as many of U and of V. For
    // 320x240 that is 76800 luma bytes and 19200 of each chroma. YUV420P stores the two as
    // separate planes; NV12 and NV21 store pairs, U first in NV12 and V first in NV21.
    auto yuv = [&](int w, int h, int kind) {
        std::vector<uint8_t> px(size_t(w) * h * 3 / 2);
        memset(px.data(), Y, size_t(w) * h);
        uint8_t *c = px.data() + size_t(w) * h;
        const size_t q = size_t(w) * h / 4;
        for (size_t i = 0; i < q; ++i) {
            if (kind == SLIDE_PIX_YUV420P) {
                c[i] = U, c[q + i] = V;
            } else {
                c[2 * i] = kind == SLIDE_PIX_NV12 ? U : V;
                c[2 * i + 1] = kind == SLIDE_PIX_NV12 ? V : U;
            }
        }
        return px;
    };
    auto bgra = [](int w, int h) {
        std::vector<uint8_t> px(size_t(w) * h * 4);
        for (size_t i = 0; i < px.size(); i += 4) px[i] = 40, px[i + 1] = 140, px[i + 2] = 240, px[i + 3] = 255;
        return px;
    };
    auto nv12 = yuv(320, 240, SLIDE_PIX_NV12), nv21 = yuv(320, 240, SLIDE_PIX_NV21),
         i420 = yuv(320, 240, SLIDE_PIX_YUV420P), small_nv12 = yuv(160, 120, SLIDE_PIX_NV12);
    auto rgba = bgra(320, 240);
    // Swapping bytes 0 and 2 of each pixel turns BGRA into RGBA without changing the picture, so
    // this frame must decode to the same orange as the others.
    for (size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
    auto big = bgra(640, 480);
    // The last two frames differ from the 320x240 output, one larger and one smaller, so they need
    // scaling as well as conversion. The YUV kinds pass stride 0, the 4-byte kinds width * 4.
    VideoFrameBuffer frames[] = {
        {SLIDE_PIX_NV12, 320, 240, 0, nv12.data(), int32_t(nv12.size()), 0},
        {SLIDE_PIX_NV21, 320, 240, 0, nv21.data(), int32_t(nv21.size()), 0},
        {SLIDE_PIX_YUV420P, 320, 240, 0, i420.data(), int32_t(i420.size()), 0},
        {SLIDE_PIX_RGBA, 320, 240, 1280, rgba.data(), int32_t(rgba.size()), 0},
        {SLIDE_PIX_BGRA, 640, 480, 2560, big.data(), int32_t(big.size()), 0},
        {SLIDE_PIX_NV12, 160, 120, 0, small_nv12.data(), int32_t(small_nv12.size()), 0},
    };
    int64_t t = 0;
    for (auto &f : frames) {
        EXPECT_EQ(apiEncoderPushVideo(enc.get(), &f, t), 1) << f.kind << " " << f.width;
        // The stamp moves on by 40 ms per frame. A repeated stamp would get a frame dropped, and
        // the size check below counts on all six.
        t += 40;
    }
    apiEncodePushVideoTrailer(enc.get());
    ASSERT_TRUE(WaitWriters(enc.get()));
    enc.reset();
    auto rgb = kwtest::FfmpegDecodeRaw(path, "rgb24");
    ASSERT_EQ(rgb.size(), size_t(6 * 320 * 240 * 3));
    for (int i = 0; i < 6; ++i) {
        // Looks at the middle pixel, row 120 and column 160, away from any scaling effects at the
        // edges. If U and V or red and blue were swapped, red would be low and blue high, and both
        // checks would fail.
        const uint8_t *p = rgb.data() + size_t(i) * 320 * 240 * 3 + (120 * 320 + 160) * 3;
        EXPECT_GT(p[0], 200) << "frame " << i;  // red high, blue low
        EXPECT_LT(p[2], 90) << "frame " << i;
    }
}

TEST(EncoderErrors, WriteFailureEndsWithKind13WithoutHanging) {
    kwtest::TempFolder dir;
    // MPEG-TS keeps its header in the write buffer, so the start succeeds and the
    // failure comes from the writers.
    const std::string path = dir.file("full.ts");
    // Writing to /dev/full fails with "no space left", while opening it works. The link gives it a
    // name ending in .ts, from which the container is chosen.
    ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
    for (int mode : {0, 1}) {
        Settings s;
        s.mode = mode;
        auto enc = Configure(path, s);
        ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
        auto px = GrayBgra(s.width, s.height, 10);
        int result = 1;
        int64_t samples = 0;
        // Noise does not compress, so the muxer's buffer fills quickly.
        for (int i = 0; i < 3000 && result == 1; ++i) {
            // The pattern depends on i too, so each picture also differs from the one before it
            // and prediction between frames saves little.
            for (size_t k = 0; k < px.size(); ++k) px[k] = uint8_t((k * 2654435761u + i * 40503u) >> 13);
            VideoFrameBuffer f = Bgra(px, s.width, s.height);
            result = apiEncoderPushVideo(enc.get(), &f, i * 40);
            if (result != 1) break;
            // Both streams are on and the writers interleave them, so audio has to keep pace with
            // video: 1764 samples at 44100 are 40 ms, the length of one frame.
            auto pcm = TonePcm(2, 44100, samples, 1764, 0);
            samples += 1764;
            AudioSampleBuffer b{reinterpret_cast<uint8_t *>(pcm.data()), int32_t(pcm.size() * 2), 0};
            result = apiEncoderPushAudio(enc.get(), &b);
        }
        // The writers fail on their own threads, some time after the push that caused it, so the
        // error comes back from a later push. The loop runs until then; if none failed in 3000
        // rounds, result would still be 1 and this check would fail.
        EXPECT_EQ(Kind(result), 13) << "mode " << mode;
        EXPECT_EQ(enc->started.load(), 0);
        // Every later push gives the same first error.
        VideoFrameBuffer f = Bgra(px, s.width, s.height);
        EXPECT_EQ(apiEncoderPushVideo(enc.get(), &f, 999999), enc->first_error.load());
        // Ending the input after a failure must still work, and the writers must finish within the
        // limit instead of waiting for data or for each other.
        apiEncodePushVideoTrailer(enc.get());
        apiEncodePushAudioTrailer(enc.get());
        EXPECT_TRUE(WaitWriters(enc.get(), 20000));
    }
}

// A run that ends early ends its audio with its last video frame, within one AAC
// frame, however much audio was pushed; without the request all of it is written.
TEST(EncoderAudio, AudioOfARunEndedEarlyEndsWithItsVideo) {
    for (bool with_video : {true, false}) {
        kwtest::TempFolder dir;
        const std::string path = dir.file("early.mp4");
        Settings s;
        auto enc = Configure(path, s);
        enc->audio_follow_video.store(0);  // as the export sets it
        ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
        auto px = GrayBgra(s.width, s.height, 100);
        for (int i = 0; i < 25; ++i) {  // 1 s
            VideoFrameBuffer f = Bgra(px, s.width, s.height);
            ASSERT_EQ(apiEncoderPushVideo(enc.get(), &f, i * 40), 1);
        }
        // The request comes after the last frame has been pushed and before the video input is
        // closed. No audio has been pushed yet, so the cut at 1 s has to be applied to samples
        // that arrive later.
        if (with_video) MediaEncoderEndAudioWithVideo(enc.get());
        apiEncodePushVideoTrailer(enc.get());
        // Thirty blocks of 100 ms. Since they do not fit in the queue together, the writer has to
        // keep taking them while they are pushed, including those after the cut that never get to
        // the file, and the pushes still return 1.
        for (int64_t done = 0; done < 3 * 44100; done += 4410) {  // 3 s, more than the queue holds
            auto pcm = TonePcm(2, 44100, done, 4410, 0);
            AudioSampleBuffer b{reinterpret_cast<uint8_t *>(pcm.data()), int32_t(pcm.size() * 2), 0};
            ASSERT_EQ(apiEncoderPushAudio(enc.get(), &b), 1);
        }
        apiEncodePushAudioTrailer(enc.get());
        ASSERT_TRUE(WaitWriters(enc.get()));
        enc.reset();
        auto probe = kwtest::Ffprobe(path);
        // ffprobe gives durations as text. The default "0" lets std::stod parse something when a
        // stream is missing, so the comparison fails and nothing is thrown.
        const double video = std::stod(StreamOf(probe, "video").value("duration", "0"));
        const double audio = std::stod(StreamOf(probe, "audio").value("duration", "0"));
        EXPECT_NEAR(video, 1.0, 0.001);
        if (with_video) {
            // One AAC frame is 1024 / 44100 = 23.2 ms, and the cut can land inside one, so the
            // audio may miss the video's end by that much plus 1 ms of rounding.
            EXPECT_NEAR(audio, video, 1024.0 / 44100 + 0.001) << "the audio ends with the video";
        } else {
            EXPECT_NEAR(audio, 3.0, 1024.0 / 44100 + 0.001) << "all the audio pushed";
        }
    }
}

TEST(EncoderErrors, StopStillLeavesAReadableFile) {
    kwtest::TempFolder dir;
    const std::string path = dir.file("stopped.mp4");
    Settings s;
    auto enc = Configure(path, s);
    // The description is set before the start and read back from the container's tags once the
    // file is closed.
    apiEncoderSetDescription(enc.get(), "made by the encoder test");
    ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
    auto px = GrayBgra(s.width, s.height, 100);
    int64_t samples = 0;
    for (int i = 0; i < 40; ++i) {
        VideoFrameBuffer f = Bgra(px, s.width, s.height);
        ASSERT_EQ(apiEncoderPushVideo(enc.get(), &f, i * 40), 1);
        auto pcm = TonePcm(2, 44100, samples, 1764, 0);
        samples += 1764;
        AudioSampleBuffer b{reinterpret_cast<uint8_t *>(pcm.data()), int32_t(pcm.size() * 2), 0};
        ASSERT_EQ(apiEncoderPushAudio(enc.get(), &b), 1);
    }
    // Wait until both writers have put something into the file, then abort.
    const int64_t end = kw::platform::MonotonicMs() + 20000;
    // A stop before both streams have a packet could leave one track out of the file, and the
    // codec checks below need both. The deadline of 20 s keeps a stuck writer from hanging the
    // test.
    while ((enc->video_packets_written.load() == 0 || enc->audio_packets_written.load() == 0) &&
           kw::platform::MonotonicMs() < end)
        kw::platform::SleepMs(2);
    apiEncoderStop(enc.get());
    VideoFrameBuffer f = Bgra(px, s.width, s.height);
    // The count is taken after the stop and compared after one more push: the push reports 1, yet
    // the counter must not move.
    const int64_t count = enc->frame_count.load();
    ASSERT_GT(count, 30);
    EXPECT_EQ(apiEncoderPushVideo(enc.get(), &f, 4000), 1);  // ignored after the abort
    EXPECT_EQ(enc->frame_count.load(), count);                 // not encoded
    ASSERT_TRUE(WaitWriters(enc.get()));
    enc.reset();
    auto probe = kwtest::Ffprobe(path);
    EXPECT_EQ(StreamOf(probe, "video").value("codec_name", ""), "h264");
    EXPECT_EQ(StreamOf(probe, "audio").value("codec_name", ""), "aac");
    EXPECT_EQ(probe["format"]["tags"].value("description", ""), "made by the encoder test");
    EXPECT_GT(kwtest::FfprobeVideoPackets(path).size(), 0u);
}

TEST(EncoderErrors, EmptyAudioOutputIsWrittenAndReported) {
    kwtest::TempFolder dir;
    const std::string path = dir.file("silent.m4a");
    Settings s;
    s.video = false;
    auto enc = Configure(path, s);
    ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
    apiEncodePushAudioTrailer(enc.get());
    ASSERT_TRUE(WaitWriters(enc.get()));
    // No packet was written, so the time written is still 0 and not an error value.
    EXPECT_EQ(enc->audio_packets_written.load(), 0);
    EXPECT_EQ(apiEncoderGetTime(enc.get()), 0);
    // The file is finished (its index written) and the missing stream is reported.
    EXPECT_EQ(Kind(apiEncoderClose(enc.release())), 13);
    // An mp4 without its index cannot be opened; an empty track is left out of it.
    auto probe = kwtest::Ffprobe(path);
    ASSERT_TRUE(probe.contains("format"));
    EXPECT_NE(probe["format"].value("format_name", "").find("mp4"), std::string::npos);
    // Called without an encoder, the time getter returns an error code in place of a time, hence
    // the cast for Kind. Closing nothing returns a plain 0.
    EXPECT_EQ(Kind(int(apiEncoderGetTime(nullptr))), 17);
    EXPECT_EQ(apiEncoderClose(nullptr), 0);
}

// Pushes `frames` gray frames (and, when `audio_blocks` is set, that many 40 ms PCM blocks).
void PushFrames(MediaEncoder *enc, const Settings &s, int frames, int audio_blocks = 0) {
    // The ASSERT macros return from this helper alone, so the calling test goes on after a failed
    // push, and they require the helper to return void.
    auto px = GrayBgra(s.width, s.height, 100);
    int64_t samples = 0;
    for (int i = 0; i < frames; ++i) {
        VideoFrameBuffer f = Bgra(px, s.width, s.height);
        ASSERT_EQ(apiEncoderPushVideo(enc, &f, i * 40), 1) << i;
        // Audio goes in alongside the first frames, so no more than `frames` blocks are ever
        // pushed. With 50 frames and 5 blocks there are 2 s of video and 0.2 s of sound.
        if (i < audio_blocks) {
            auto pcm = TonePcm(2, 44100, samples, 1764, 0);
            samples += 1764;
            AudioSampleBuffer b{reinterpret_cast<uint8_t *>(pcm.data()), int32_t(pcm.size() * 2), 0};
            ASSERT_EQ(apiEncoderPushAudio(enc, &b), 1);
        }
    }
}

TEST(EncoderClose, AFileThatCannotBeWrittenIsReportedWithKind13) {
    kwtest::TempFolder dir;
    // MPEG-TS keeps ten small frames in its write buffer: only the trailer and the
    // close reach the file.
    const std::string path = dir.file("full.ts");
    ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
    Settings s;
    s.audio = false;
    auto enc = Configure(path, s);
    ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
    // Plain gray frames compress to very little, unlike the noise in the write failure test above,
    // so these pushes succeed and the error is left for the close to report.
    PushFrames(enc.get(), s, 10);
    apiEncodePushVideoTrailer(enc.get());
    ASSERT_TRUE(WaitWriters(enc.get()));
    // release() gives up ownership before the explicit close, because the smart pointer would
    // otherwise destroy the same encoder a second time. The explicit call is needed to see the
    // result, which enc.reset() does not return.
    EXPECT_EQ(Kind(apiEncoderClose(enc.release())), 13);
}

TEST(EncoderClose, VideoIsKeptWhenTheAudioStreamHasNoPacket) {
    // Audio on but never pushed: the trailer is still written, the close reports it.
    kwtest::TempFolder dir;
    const std::string path = dir.file("mute.mp4");
    Settings s;
    auto enc = Configure(path, s);
    ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
    PushFrames(enc.get(), s, 50);
    apiEncodePushVideoTrailer(enc.get());
    // The audio input is closed although nothing was pushed to it. This tells the encoder that no
    // samples will follow, so the video need not wait for them.
    apiEncodePushAudioTrailer(enc.get());
    ASSERT_TRUE(WaitWriters(enc.get()));
    EXPECT_EQ(Kind(apiEncoderClose(enc.release())), 13);
    EXPECT_EQ(kwtest::FfprobeVideoPackets(path).size(), 50u);
}

TEST(EncoderClose, AnEarlyStopStillFinishesTheFile) {
    kwtest::TempFolder dir;
    const std::string path = dir.file("early.mp4");
    Settings s;
    auto enc = Configure(path, s);
    ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
    PushFrames(enc.get(), s, 50, 5);
    apiEncoderStop(enc.get());
    ASSERT_TRUE(WaitWriters(enc.get()));
    // The counters are read before the close, which ends the life of the encoder. How far the
    // writers got before the stop depends on timing, so both outcomes are allowed: 1 if each
    // stream has a packet, kind 13 if one is empty.
    const bool both = enc->video_packets_written.load() > 0 && enc->audio_packets_written.load() > 0;
    const int result = apiEncoderClose(enc.release());
    if (both)
        EXPECT_EQ(result, 1);
    else
        EXPECT_EQ(Kind(result), 13);
    auto probe = kwtest::Ffprobe(path);
    EXPECT_EQ(StreamOf(probe, "video").value("codec_name", ""), "h264");
}

TEST(EncoderStart, ASecondStartIsRefused) {
    kwtest::TempFolder dir;
    const std::string path = dir.file("twice.mp4");
    Settings s;
    auto enc = Configure(path, s);
    ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
    EXPECT_EQ(Kind(apiEncoderEncode(enc.get())), 17);
    // The refused call must leave the first run as it was: still started, with 25 frames and 25
    // audio blocks going through to a close that returns 1.
    EXPECT_EQ(enc->started.load(), 1);
    PushFrames(enc.get(), s, 25, 25);
    apiEncodePushVideoTrailer(enc.get());
    apiEncodePushAudioTrailer(enc.get());
    ASSERT_TRUE(WaitWriters(enc.get()));
    EXPECT_EQ(apiEncoderClose(enc.release()), 1);
    EXPECT_EQ(kwtest::FfprobeVideoPackets(path).size(), 25u);
}

TEST(EncoderSlots, EachProducerClaimsItsOwnSlot) {
    kwtest::TempFolder dir;
    const std::string path = dir.file("slots.mp4");
    Settings s;
    s.audio = false;
    s.mode = 2;
    auto enc = Configure(path, s);
    ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
    // A slot handed out is claimed: the next producer gets another one.
    EncoderFrameSlot *first = MediaEncoderFreeSlot(enc.get());
    EncoderFrameSlot *second = MediaEncoderFreeSlot(enc.get());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    MediaEncoderSubmitSlot(first, 0);
    MediaEncoderSubmitSlot(second, 40);
    // Two producers at once (ThreadSanitizer watches the hand-over).
    constexpr int kEach = 30;
    // The stamps interleave without meeting. Parity 0 pushes 80, 160, up to 2400 ms and parity 1
    // pushes 120, 200, up to 2440 ms, while 0 and 40 went to the two slots above, so no frame is
    // dropped for a repeated stamp.
    auto producer = [&](int parity, uint8_t level) {
        auto px = GrayBgra(s.width, s.height, level);
        for (int i = 1; i <= kEach; ++i) {
            VideoFrameBuffer f = Bgra(px, s.width, s.height);
            EXPECT_EQ(apiEncoderPushVideo(enc.get(), &f, (2 * i + parity) * 40), 1);
        }
    };
    std::thread a(producer, 0, 40), b(producer, 1, 200);
    // Both producers are joined before the trailer, so that no push can arrive after the input has
    // been closed.
    a.join();
    b.join();
    apiEncodePushVideoTrailer(enc.get());
    ASSERT_TRUE(WaitWriters(enc.get()));
    EXPECT_EQ(enc->encode_error.load(), 0);
    enc.reset();
    // Every frame is one producer's picture, never a mix of two.
    auto raw = kwtest::FfmpegDecodeRaw(path, "gray");
    const size_t frame = size_t(s.width) * s.height;
    ASSERT_GE(raw.size(), frame * 2);
    // Compares a pixel 8 rows and 8 columns in from the top left with one near the bottom right.
    // The producers draw at levels 40 and 200, so a frame begun by one and finished by the other
    // would differ by about 160, far above the 8 allowed.
    for (size_t k = 0; k + frame <= raw.size(); k += frame)
        EXPECT_NEAR(raw[k + 8 * s.width + 8], raw[k + frame - 8 * s.width - 8], 8) << "frame " << k / frame;
}

}  // namespace

namespace {

// A solid red picture in the layout of `kind` (BGRA kinds blue first, 1004 red first).
std::vector<uint8_t> Red(int w, int h, int kind) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    // Just SLIDE_PIX_RGBA puts red in byte 0; the other kinds passed in here are written blue
    // first.
    const bool red_first = kind == SLIDE_PIX_RGBA;
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = red_first ? 230 : 20;
        px[i + 1] = 20;
        px[i + 2] = red_first ? 20 : 230;
        px[i + 3] = 255;
    }
    return px;
}

TEST(EncoderColours, EveryModeAndKindKeepsRedRed) {
    struct Case {
        int mode, fmt, hw, kind;
    } cases[] = {
        {0, AV_PIX_FMT_YUV420P, 0, SLIDE_PIX_BGRA},   {0, AV_PIX_FMT_YUV420P, 0, SLIDE_PIX_RGBA},
        {0, AV_PIX_FMT_YUV420P, 0, SLIDE_PIX_HOST_BGRA}, {0, AV_PIX_FMT_NV12, 0, SLIDE_PIX_HOST_BGRA},
        {0, AV_PIX_FMT_NV12, 0, SLIDE_PIX_RGBA},      {1, AV_PIX_FMT_YUV420P, 0, SLIDE_PIX_BGRA},
        {1, AV_PIX_FMT_YUV420P, 0, SLIDE_PIX_RGBA},   {1, AV_PIX_FMT_YUV420P, 1, SLIDE_PIX_RGBA},
        {1, AV_PIX_FMT_YUV420P, 1, SLIDE_PIX_HOST_BGRA}, {1, AV_PIX_FMT_NV12, 1, SLIDE_PIX_RGBA},
        {1, AV_PIX_FMT_NV12, 1, SLIDE_PIX_HOST_BGRA}, {2, AV_PIX_FMT_YUV420P, 0, SLIDE_PIX_BGRA},
        {2, AV_PIX_FMT_YUV420P, 0, SLIDE_PIX_RGBA},   {2, AV_PIX_FMT_NV12, 0, SLIDE_PIX_HOST_BGRA},
        {1, AV_PIX_FMT_NV12, 0, SLIDE_PIX_HOST_BGRA}, {2, AV_PIX_FMT_NV12, 0, SLIDE_PIX_RGBA},
    };
    for (const Case &c : cases) {
        kwtest::TempFolder dir;
        const std::string path = dir.file("red.mp4");
        Settings s;
        s.audio = false;
        s.mode = c.mode;
        auto enc = Configure(path, s);
        // libx264 takes NV12 as well, standing in for the hardware encoders' format.
        enc->enc_pix_fmt = c.fmt;
        // The pixel format and this flag are set between Configure and the start, as the start
        // opens the codec with them. The flag sends frames down the hardware path while the
        // encoder is still a software one.
        enc->hw_codec_in_use = c.hw;
        ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
        auto px = Red(s.width, s.height, c.kind);
        for (int i = 0; i < 3; ++i) {
            VideoFrameBuffer f{c.kind, s.width, s.height, s.width * 4, px.data(), int32_t(px.size()), 0};
            ASSERT_EQ(apiEncoderPushVideo(enc.get(), &f, i * 40), 1) << c.mode << " " << c.kind;
        }
        apiEncodePushVideoTrailer(enc.get());
        ASSERT_TRUE(WaitWriters(enc.get()));
        EXPECT_EQ(enc->encode_error.load(), 0);
        // A converted picture is read from the queue once, straight into the encoder picture.
        if (c.mode == 1 && !c.hw) {
            EXPECT_EQ(enc->writer_buffer, nullptr) << "fmt " << c.fmt << " kind " << c.kind;
        }
        enc.reset();
        auto rgb = kwtest::FfmpegDecodeRaw(path, "rgb24");
        ASSERT_EQ(rgb.size(), size_t(3 * 320 * 240 * 3)) << c.mode << " " << c.kind;
        // Byte offset of the middle pixel in the first decoded frame: (120 * 320 + 160) * 3 =
        // 115680. The picture has red 230 and blue 20, so a swap of the two at any step fails both
        // limits.
        const size_t mid = (size_t(120) * 320 + 160) * 3;
        EXPECT_GT(rgb[mid], 180) << "mode " << c.mode << " fmt " << c.fmt << " kind " << c.kind;
        EXPECT_LT(rgb[mid + 2], 70) << "mode " << c.mode << " fmt " << c.fmt << " kind " << c.kind;
    }
}

// A picture large enough to be converted in row bands (an odd height leaves a short
// last band) gives the planes of libyuv's one-piece conversion.
TEST(EncoderColours, SplitConversionMatchesTheWholeOne) {
    for (int fmt : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
        // With 1080 rows the chroma has 540. With 723 it has (723 + 1) / 2 = 362, and the last
        // chroma row comes from a single luma row, which a split into bands must handle just as
        // libyuv does for the whole picture.
        for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1280, 723}}) {
            kwtest::TempFolder dir;
            Settings s;
            s.audio = false;
            s.width = w, s.height = h;
            auto enc = Configure(dir.file("split.mp4"), s);
            enc->enc_pix_fmt = fmt;
            // Sets up the codec context and its picture without starting a run, so Convert32 can
            // be called directly and its planes looked at before any encoding.
            ASSERT_EQ(InitEncodeContext(enc.get()), 1);
            std::vector<uint8_t> px(size_t(w) * h * 4);
            // The shifted term makes rows differ. i * 31 alone repeats every 256 bytes, and a row
            // of 1920 * 4 = 7680 bytes is exactly 30 such periods, so all rows would be equal and
            // a band written to the wrong place would go unnoticed.
            for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 31 + (i >> 11));
            ASSERT_EQ(kw::enc::Convert32(enc.get(), SLIDE_PIX_BGRA, px.data(), w * 4), 1);
            const AVFrame *f = enc->enc_picture;
            const int cw = (w + 1) / 2, ch = (h + 1) / 2;
            // u is twice the size of a chroma plane so that it can hold either U alone or the
            // interleaved UV plane of NV12. In the NV12 case v is not used.
            std::vector<uint8_t> y(size_t(w) * h), u(size_t(cw) * ch * 2), v(size_t(cw) * ch);
            if (fmt == AV_PIX_FMT_YUV420P)
                libyuv::ARGBToI420(px.data(), w * 4, y.data(), w, u.data(), cw, v.data(), cw, w, h);
            else
                libyuv::ARGBToNV12(px.data(), w * 4, y.data(), w, u.data(), cw * 2, w, h);
            // Rows are compared one at a time because the frame's linesize may be larger than the
            // width, while the expected planes are tightly packed. Padding bytes are left out of
            // the comparison.
            for (int r = 0; r < h; ++r)
                ASSERT_EQ(memcmp(f->data[0] + size_t(r) * f->linesize[0], &y[size_t(r) * w], w), 0) << "luma row " << r;
            // A chroma row of NV12 holds U and V together: 1920 bytes for a width of 1920, against
            // 960 in each plane of YUV420P.
            const int chroma_width = fmt == AV_PIX_FMT_NV12 ? cw * 2 : cw;
            for (int r = 0; r < ch; ++r) {
                ASSERT_EQ(memcmp(f->data[1] + size_t(r) * f->linesize[1], &u[size_t(r) * chroma_width], chroma_width),
                          0) << "chroma row " << r;
                if (fmt == AV_PIX_FMT_YUV420P) {
                    ASSERT_EQ(memcmp(f->data[2] + size_t(r) * f->linesize[2], &v[size_t(r) * cw], cw), 0) << r;
                }
            }
        }
    }
}

// A uniform picture of `kind` at the given RGB level (black 0, white 255).
std::vector<uint8_t> Level(int w, int h, int kind, uint8_t level) {
    if (kind == SLIDE_PIX_YUV420P || kind == SLIDE_PIX_NV12) {
        // Limited range, as video pictures come: black Y 16, white Y 235.
        std::vector<uint8_t> px(size_t(w) * h * 3 / 2, 128);
        // In the YUV kinds level is just a switch, 0 for black and anything else for white, and
        // chroma stays at the neutral 128.
        memset(px.data(), level ? 235 : 16, size_t(w) * h);
        return px;
    }
    std::vector<uint8_t> px(size_t(w) * h * 4, level);
    // Alpha is the fourth byte of each pixel and is set back to opaque, because filling with level
    // 0 made it transparent.
    for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    return px;
}

TEST(EncoderColours, PhotoJpegWritesFullRangeMjpeg) {
    struct Case {
        int mode, kind;
    } cases[] = {
        {0, SLIDE_PIX_BGRA}, {0, SLIDE_PIX_RGBA}, {0, SLIDE_PIX_YUV420P}, {0, SLIDE_PIX_NV12},
        {1, SLIDE_PIX_BGRA}, {1, SLIDE_PIX_RGBA}, {1, SLIDE_PIX_YUV420P}, {2, SLIDE_PIX_BGRA},
        {2, SLIDE_PIX_RGBA},
    };
    for (const Case &c : cases) {
        kwtest::TempFolder dir;
        const std::string path = dir.file("photo.mov");
        Settings s;
        s.audio = false;
        s.mode = c.mode;
        s.vcodec = "photo - jpeg";
        auto enc = Configure(path, s);
        ASSERT_EQ(apiEncoderEncode(enc.get()), 1);
        for (int i = 0; i < 2; ++i) {
            // The first frame is black and the second white. The vector lives for one turn of the
            // loop, so the push must be done with the pixels by the time it returns.
            auto px = Level(s.width, s.height, c.kind, i ? 255 : 0);
            VideoFrameBuffer f{c.kind, s.width, s.height, s.width * 4, px.data(), int32_t(px.size()), 0};
            ASSERT_EQ(apiEncoderPushVideo(enc.get(), &f, i * 40), 1) << c.mode << " " << c.kind;
        }
        apiEncodePushVideoTrailer(enc.get());
        ASSERT_TRUE(WaitWriters(enc.get()));
        EXPECT_EQ(enc->all_key_frames.load(), 1);  // every JPEG picture is a key frame
        enc.reset();
        auto v = StreamOf(kwtest::Ffprobe(path), "video");
        EXPECT_EQ(v.value("codec_name", ""), "mjpeg");
        auto rgb = kwtest::FfmpegDecodeRaw(path, "rgb24");
        const size_t frame = size_t(s.width) * s.height * 3;
        ASSERT_EQ(rgb.size(), 2 * frame) << c.mode << " " << c.kind;
        const size_t mid = (size_t(120) * 320 + 160) * 3;
        // Black stays 0 and white 255 (a limited-range picture decodes as 16 and 235).
        EXPECT_LE(rgb[mid], 3) << "mode " << c.mode << " kind " << c.kind;
        // The white frame is the second one, hence the offset of one frame. For the YUV kinds this
        // needs a real range conversion, as their luma of 16 and 235 has to be stretched to 0 and
        // 255, while the RGB kinds start at the full range.
        EXPECT_GE(rgb[frame + mid], 252) << "mode " << c.mode << " kind " << c.kind;
    }
}

}  // namespace
