// The outputs between the decode steps: outputs that decode the current packet
// themselves, calls made out of step (after a decode that gave no frame, twice for
// one step, again after a too-small buffer), the odd-height YUV420P layout, the BGRA
// scaler on a size change and the filter graph after a seek. The frame-counter clip
// must come out whole and in order however a host interleaves the calls.
#include "decoder_util.h"

#include "common/ownership.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

using namespace dectest;

namespace {

// Calls the NV12 output once: the frame's index, -1 when no frame came, -2 on a
// failure code (kind 29 with `no_room` first: the call is made again with room).
int OutputIndex(MediaDecoder *h, bool no_room = false) {
    std::vector<uint8_t> buf(320 * 240 * 3 / 2);
    int w = 0, hh = 0, pitch = 0;
    if (no_room) {
        int size = 0;
        const int r = MediaDecoderGetVideoNV12FrameInner(h, nullptr, &w, &hh, &pitch, buf.data(), &size);
        if (r == 0) return -1;
        if (Kind(r) != SLIDE_ERR_BUFFER_TOO_SMALL || size != static_cast<int>(buf.size())) return -2;
        pitch = 0;
    }
    int size = static_cast<int>(buf.size());
    const int r = MediaDecoderGetVideoNV12FrameInner(h, nullptr, &w, &hh, &pitch, buf.data(), &size);
    if (r == 0) return -1;
    if (r != 1) return -2;
    return ReadIndex(buf.data(), pitch, w, hh);
}

int OutputIndexYUV(MediaDecoder *h) {
    std::vector<uint8_t> buf(320 * 240 * 3 / 2);
    const int r = MediaDecoderGetVideoYUV420PFrame(h, nullptr, 320, buf.data());
    if (r == 0) return -1;
    if (r != 1) return -2;
    return ReadIndex(buf.data(), 320, 320, 240);
}

enum class Host {
    OutputAfterEmptyDecode,  // an output call after MediaDecoderDecodeFrame gave no frame
    SecondOutputCall,        // two output calls for one step
    SelfDecodingNV12,        // CheckPacket and the NV12 output only
    SelfDecodingRetry,       // the same, every call first with no room (kind 29)
    SelfDecodingYUV420P,     // CheckPacket and the YUV420P output only
};

struct HostCase {
    const char *name;
    Host host;
};

// Every frame index delivered, in order, until the decoder reports the end.
std::vector<int> ReadAll(MediaDecoder *h, Host host) {
    std::vector<int> got;
    auto keep = [&got](int idx) {
        if (idx >= 0 || idx == -2) got.push_back(idx);
    };
    for (int guard = 0; guard < 1000; ++guard) {
        const bool at_end = MediaDecoderCheckPacket(h) < 0;
        if (host == Host::SelfDecodingNV12 || host == Host::SelfDecodingRetry || host == Host::SelfDecodingYUV420P) {
            // At the end the outputs drain the codec, one frame a call.
            int idx;
            do {
                idx = host == Host::SelfDecodingYUV420P ? OutputIndexYUV(h)
                                                        : OutputIndex(h, host == Host::SelfDecodingRetry);
                keep(idx);
            } while (at_end && idx >= 0);
            if (at_end) return got;
            continue;
        }
        int64_t t = 0;
        const int r = MediaDecoderDecodeFrame(h, &t, 1);
        if (r < 0) return got;  // drained at the end of the file
        if (r == 1) {
            keep(OutputIndex(h));
            if (host == Host::SecondOutputCall) keep(OutputIndex(h));
        } else if (host == Host::OutputAfterEmptyDecode) {
            keep(OutputIndex(h));
        }
    }
    ADD_FAILURE() << "no end of the file";
    return got;
}

void PrintTo(const HostCase &c, std::ostream *os) { *os << c.name; }

class OutputSteps : public testing::TestWithParam<HostCase> {};

TEST_P(OutputSteps, TheWholeClipInOrder) {
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.mp4"));
    ASSERT_NE(h, nullptr);
    const std::vector<int> got = ReadAll(h, GetParam().host);
    std::vector<int> want(100);
    for (int i = 0; i < 100; ++i) want[i] = i;
    EXPECT_EQ(got, want);
    CloseDecoder(h);
}

INSTANTIATE_TEST_SUITE_P(Hosts, OutputSteps,
                         testing::Values(HostCase{"OutputAfterEmptyDecode", Host::OutputAfterEmptyDecode},
                                         HostCase{"SecondOutputCall", Host::SecondOutputCall},
                                         HostCase{"SelfDecodingNV12", Host::SelfDecodingNV12},
                                         HostCase{"SelfDecodingRetry", Host::SelfDecodingRetry},
                                         HostCase{"SelfDecodingYUV420P", Host::SelfDecodingYUV420P}),
                         [](const testing::TestParamInfo<HostCase> &i) { return std::string(i.param.name); });

// A drained codec is reset before it takes packets again: the packet is decoded,
// not answered with the end of the stream and dropped.
TEST(CodecLoop, DrainedCodecTakesPacketsAgainAfterReset) {
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter_mjpeg.avi"));
    ASSERT_NE(h, nullptr);
    kw::FramePtr f = kw::MakeFrame();
    ASSERT_EQ(MediaDecoderCheckPacket(h), 0);
    kw::PacketPtr first(av_packet_clone(h->packet));
    ASSERT_NE(first, nullptr);
    kw::CodecLoop &loop = h->video_loop;
    ASSERT_EQ(loop.Decode(h->video_codec, first.get(), f.get()), 1);
    av_frame_unref(f.get());
    ASSERT_EQ(loop.Send(h->video_codec, nullptr), 0);  // drain
    EXPECT_TRUE(loop.draining());
    EXPECT_EQ(loop.Receive(h->video_codec, f.get()), AVERROR_EOF);
    // A packet after the drain is decoded, not swallowed.
    ASSERT_EQ(loop.Decode(h->video_codec, first.get(), f.get()), 1);
    EXPECT_FALSE(loop.draining());
    std::vector<uint8_t> y(320 * 240);
    av_image_copy_plane(y.data(), 320, f->data[0], f->linesize[0], 320, 240);
    EXPECT_EQ(ReadIndex(y.data(), 320, 320, 240), 0);
    CloseDecoder(h);
}

// ---------------------------------------------------------------- YUV420P layout

// An odd height: the output writes within the layout of its own table, pitch x H luma
// and two planes of pitch/2 x H/2, and what it writes is ffmpeg's picture.
TEST(OutputYUV420P, OddHeightStaysInItsLayout) {
    const std::vector<uint8_t> ref = kwtest::FfmpegDecodeRaw(kwtest::Fixture("odd.nut"), "yuv420p");
    const int w = 317, hh = 241, cw = (w + 1) / 2, ch = (hh + 1) / 2;
    ASSERT_GE(ref.size(), static_cast<size_t>(w) * hh + 2u * cw * ch);
    DecoderHandle h = OpenDecoder(kwtest::Fixture("odd.nut"));
    ASSERT_NE(h, nullptr);
    int64_t t;
    ASSERT_TRUE(NextFrame(h, &t));
    const int pitch = 320, cp = pitch / 2;
    const size_t layout = static_cast<size_t>(pitch) * hh + 2u * cp * (hh / 2);
    std::vector<uint8_t> buf(layout + 4096, 0xA5);
    ASSERT_EQ(MediaDecoderGetVideoYUV420PFrame(h, nullptr, pitch, buf.data()), 1);
    for (size_t i = layout; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << "written past the layout at " << i;
    const uint8_t *ru = ref.data() + static_cast<size_t>(w) * hh, *rv = ru + static_cast<size_t>(cw) * ch;
    const uint8_t *du = buf.data() + static_cast<size_t>(pitch) * hh, *dv = du + static_cast<size_t>(cp) * (hh / 2);
    for (int y = 0; y < hh; ++y) ASSERT_EQ(memcmp(&buf[static_cast<size_t>(y) * pitch], &ref[static_cast<size_t>(y) * w], w), 0) << y;
    for (int y = 0; y < hh / 2; ++y) {
        ASSERT_EQ(memcmp(du + static_cast<size_t>(y) * cp, ru + static_cast<size_t>(y) * cw, cw), 0) << "u " << y;
        ASSERT_EQ(memcmp(dv + static_cast<size_t>(y) * cp, rv + static_cast<size_t>(y) * cw, cw), 0) << "v " << y;
    }
    CloseDecoder(h);
}

// ---------------------------------------------------------------- BGRA scaler

// A frame of another size (or format) makes the BGRA scaler again: the picture of
// the new frame, converted as libswscale converts it alone.
TEST(OutputBGRA, ScalerFollowsASizeChange) {
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter_nv12.nut"));
    ASSERT_NE(h, nullptr);
    int64_t t;
    ASSERT_TRUE(NextFrame(h, &t));
    std::vector<uint8_t> bgra(320 * 240 * 4);
    int size = static_cast<int>(bgra.size());
    ASSERT_EQ(MediaDecoderGetVideoRGBAFrame(h, bgra.data(), &size), 1);

    // The next frame is smaller: a picture of 160x96, NV12, with a gradient.
    const int w = 160, hh = 96;
    AVFrame *f = h->decoded_frame;
    av_frame_unref(f);
    f->format = AV_PIX_FMT_NV12;
    f->width = w;
    f->height = hh;
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    for (int y = 0; y < hh; ++y)
        for (int x = 0; x < w; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(16 + x + y);
    for (int y = 0; y < hh / 2; ++y)
        for (int x = 0; x < w; ++x) f->data[1][y * f->linesize[1] + x] = static_cast<uint8_t>(x & 1 ? 90 + y : 160 - y);

    std::vector<uint8_t> want(static_cast<size_t>(w) * hh * 4);
    kw::SwsPtr sws(sws_getContext(w, hh, AV_PIX_FMT_NV12, w, hh, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr));
    ASSERT_NE(sws, nullptr);
    uint8_t *dst[4] = {want.data(), nullptr, nullptr, nullptr};
    int stride[4] = {w * 4, 0, 0, 0};
    ASSERT_EQ(sws_scale(sws.get(), f->data, f->linesize, 0, hh, dst, stride), hh);

    std::vector<uint8_t> got(want.size() + 64, 0);
    size = static_cast<int>(got.size());
    ASSERT_EQ(MediaDecoderGetVideoRGBAFrame(h, got.data(), &size), 1);
    EXPECT_EQ(h->rgba_sws_width, w);
    EXPECT_EQ(h->rgba_sws_height, hh);
    EXPECT_EQ(memcmp(got.data(), want.data(), want.size()), 0);
    CloseDecoder(h);
}

// ---------------------------------------------------------------- filter graph

// A filter graph that gives two frames for each one (fps=50 on a 25 fps clip) holds
// frames not yet taken; after a seek it is built again, so the first frame taken is
// the target's and not one left from before.
TEST(FilterGraph, BuiltAgainAfterASeek) {
    OpenOptions o;
    o.filter = "fps=50";
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.mp4"), o);
    ASSERT_NE(h, nullptr);
    int64_t t = 0;
    int taken = 0;  // at most one frame taken per decoded frame: the rest wait
    for (int guard = 0; guard < 50 && taken < 12; ++guard) {
        ASSERT_TRUE(NextFrame(h, &t));
        if (FetchIndexNV12(h) >= 0) ++taken;
    }
    ASSERT_EQ(taken, 12);
    ASSERT_NE(h->filter_graph, nullptr);
    ASSERT_EQ(MediaDecoderSeek(h, 2000000), 1);
    ASSERT_TRUE(NextFrame(h, &t));
    int idx = -1;
    for (int guard = 0; guard < 200 && idx < 0; ++guard) {
        idx = FetchIndexNV12(h);
        if (idx < 0) {
            ASSERT_TRUE(NextFrame(h, &t));
        }
    }
    // The seek lands on the key frame before the target at the latest (frame 25).
    EXPECT_GE(idx, 25);
    CloseDecoder(h);
}

}  // namespace
