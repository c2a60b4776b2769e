// Frame output: NV12 and YUV420P byte-exact against ffmpeg's own decode, BGRA within
// a small tolerance, rotation, the buffer-size protocol, draining, filter graphs.
#include "decoder_util.h"

#include <cstdlib>

extern "C" {
#include <libavutil/imgutils.h>
}

using namespace dectest;

namespace {

// The frames of a clip in `fmt` as ffmpeg decodes them (rotation applied by ffmpeg).
std::vector<uint8_t> Reference(const std::string &file, const char *fmt, const std::vector<std::string> &extra = {}) {
    // Frames come back end to end without row padding, so frame n starts at n times the frame
    // size. A caller that filters or turns the picture in the decoder passes the matching ffmpeg
    // options in `extra`, or the two sides differ.
    return kwtest::FfmpegDecodeRaw(kwtest::Fixture(file), fmt, extra);
}

// Compares every frame of `file` delivered as NV12 with ffmpeg's NV12.
// `rotation` above 0 makes the decoder rotate a stream that has no rotation of its own.
void ExpectNV12Exact(const std::string &file, const OpenOptions &o, const std::vector<std::string> &extra = {},
                     int rotation = 0) {
    // A failed ASSERT in this helper returns from the helper only, and the calling test goes on
    // with its next clip.
    const std::vector<uint8_t> ref = Reference(file, "nv12", extra);
    ASSERT_FALSE(ref.empty());
    DecoderHandle h = OpenDecoder(kwtest::Fixture(file), o);
    ASSERT_NE(h, nullptr);
    // The rotation is set after the open, so the recorded size has to be turned by hand: 320x240
    // becomes 240x320 for 90 and 270, while 180 keeps it. The buffer size and the expected pitch
    // below come from the turned size.
    if (rotation) {
        h->rotation_out = rotation;
        if (rotation != 180) std::swap(h->src_width, h->src_height);
    }
    const int w = h->src_width, hh = h->src_height;
    // NV12 holds a full luma plane and half as many chroma bytes, 320 * 240 * 3 / 2 = 115200 for
    // the counter clips. The remainder check stops a wrong size here, before it shows up as
    // shifted frames.
    const size_t frame_size = static_cast<size_t>(w) * hh * 3 / 2;
    ASSERT_EQ(ref.size() % frame_size, 0u);
    const size_t frames = ref.size() / frame_size;
    std::vector<uint8_t> buf(frame_size);
    size_t n = 0;
    int64_t t = 0;
    while (NextFrame(h, &t)) {
        int ow = 0, oh = 0, pitch = 0, size = static_cast<int>(buf.size());
        int r;
        // The call writes `size`, so it is set again before another frame is asked of a graph.
        // Without a graph one decoded frame gives one output, and the loop is left after it.
        while ((r = MediaDecoderGetVideoNV12FrameInner(h, &t, &ow, &oh, &pitch, buf.data(), &size)) == 1) {
            // This must come before the compare: a surplus frame would otherwise read past the end
            // of the reference.
            ASSERT_LT(n, frames);
            ASSERT_EQ(ow, w);
            ASSERT_EQ(oh, hh);
            ASSERT_EQ(pitch, w);
            EXPECT_EQ(memcmp(buf.data(), ref.data() + n * frame_size, frame_size), 0) << file << " frame " << n;
            ++n;
            if (!h->filter_graph) break;  // a graph may hold more than one frame
            size = static_cast<int>(buf.size());
        }
        // A graph that has nothing more to give ends the inner loop with a result other than 1,
        // which is fine as long as it is not an error code.
        ASSERT_GE(r, 0);
    }
    // Matching bytes alone would not reveal frames lost at the end of the stream; the count does.
    EXPECT_EQ(n, frames) << file;
    CloseDecoder(h);
}

TEST(OutputNV12, ByteExactAgainstFfmpeg) {
    for (const char *f : {"counter.mp4", "counter_vp9.webm", "counter_mjpeg.avi", "counter_nv12.nut", "counter_nv21.nut"}) {
        SCOPED_TRACE(f);
        ExpectNV12Exact(f, {});
    }
}

// Semi-planar and converted sources rotate as the planar ones do.
TEST(OutputNV12, RotatesEverySourceKind) {
    // Pairs each `rotation_out` value with the ffmpeg filter that gives the same picture: 90 is a
    // clockwise turn and 270 a counter-clockwise one. Swapping the two would still give the right
    // size but the wrong pixels.
    const struct {
        int rotation;
        const char *filter;
    } turns[] = {{90, "transpose=clock"}, {180, "hflip,vflip"}, {270, "transpose=cclock"}};
    for (const char *f : {"counter_nv12.nut", "counter_nv21.nut", "counter_mjpeg.avi"}) {
        for (const auto &t : turns) {
            SCOPED_TRACE(testing::Message() << f << " " << t.rotation);
            ExpectNV12Exact(f, {}, {"-vf", t.filter}, t.rotation);
        }
    }
}

// A pitch below the frame's line size copies each row cut to the pitch.
TEST(OutputNV12, SemiPlanarRowsCutToThePitch) {
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter_nv12.nut"));
    ASSERT_NE(h, nullptr);
    const std::vector<uint8_t> ref = Reference("counter_nv12.nut", "nv12");
    ASSERT_GE(ref.size(), 320u * 240 * 3 / 2);
    int64_t t;
    ASSERT_TRUE(NextFrame(h, &t));
    // 240 luma rows and 120 chroma rows of 256 bytes each make 256 * 360. The source rows are 320
    // bytes, so the last 64 bytes of each are dropped.
    std::vector<uint8_t> buf(256 * 360);
    int w = 0, hh = 0, pitch = 256, size = static_cast<int>(buf.size());
    ASSERT_EQ(MediaDecoderGetVideoNV12FrameInner(h, nullptr, &w, &hh, &pitch, buf.data(), &size), 1);
    EXPECT_EQ(pitch, 256);
    for (int y = 0; y < 240; ++y) ASSERT_EQ(memcmp(&buf[y * 256], &ref[y * 320], 256), 0) << y;
    // Chroma starts after 240 luma rows on both sides, but at different offsets, 256 * 240 in the
    // output and 320 * 240 in the reference. The 256 bytes compared are 128 whole chroma pairs.
    for (int y = 0; y < 120; ++y)
        ASSERT_EQ(memcmp(&buf[256 * 240 + y * 256], &ref[320 * 240 + y * 320], 256), 0) << y;
    CloseDecoder(h);
}

TEST(OutputNV12, RotatedClipsHaveTheRotatedSize) {
    for (const char *f : {"rotate90.mp4", "rotate180.mp4", "rotate270.mp4"}) {
        SCOPED_TRACE(f);
        DecoderHandle h = OpenDecoder(kwtest::Fixture(f));
        ASSERT_NE(h, nullptr);
        // These clips bring their own rotation, so the size recorded by the open is already the
        // turned one. That is why ExpectNV12Exact is called below without a rotation, which would
        // swap the size a second time.
        const int rot = h->rotation_out;
        EXPECT_TRUE(rot == 90 || rot == 180 || rot == 270) << rot;
        if (rot == 90 || rot == 270) {
            EXPECT_EQ(h->src_width, 720);
            EXPECT_EQ(h->src_height, 1280);
        }
        CloseDecoder(h);
        ExpectNV12Exact(f, {});
    }
}

TEST(OutputNV12, FilterGraphNegate) {
    OpenOptions o;
    // The same filter runs on both sides, in the decoder's graph and in ffmpeg, so the output can
    // still be compared byte for byte.
    o.filter = "negate";
    ExpectNV12Exact("counter.mp4", o, {"-vf", "negate"});
}

TEST(OutputNV12, MinterpolateDoublesTheFrames) {
    OpenOptions o;
    o.filter = "minterpolate='fps=50:mi_mode=blend'";
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.mp4"), o);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> buf(320 * 240 * 3 / 2);
    int out = 0;
    int64_t t = 0, last = -1;
    for (int in = 0; in < 50 && NextFrame(h, &t); ++in) {
        // One input frame can give no output, one or several, so the graph is emptied after each
        // input before the next is decoded.
        for (;;) {
            int w = 0, hh = 0, pitch = 0, size = static_cast<int>(buf.size());
            int64_t ft = 0;
            if (MediaDecoderGetVideoNV12FrameInner(h, &ft, &w, &hh, &pitch, buf.data(), &size) != 1) break;
            // Interpolated frames need times of their own: one that repeated its neighbour's time
            // would fail here. `last` starts at -1 so that a first frame at 0 passes.
            EXPECT_GT(ft, last);
            last = ft;
            ++out;
        }
    }
    EXPECT_NEAR(h->minterpolate_fps, 50.0, 1e-3);
    // The ideal count is 100. The lower bound leaves room for frames the interpolator still holds,
    // since it needs a later input to blend towards and is not drained here.
    EXPECT_GE(out, 95);  // 50 input frames at 25 fps come out at 50 fps
    EXPECT_LE(out, 101);
    CloseDecoder(h);
}

TEST(OutputNV12, SizeProtocolKeepsThePendingFrame) {
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.mp4"));
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(MediaDecoderSeek(h, 400000), 1);
    ASSERT_TRUE(DecodeTo(h, 400000, nullptr));
    const int needed = 320 * 240 * 3 / 2;
    std::vector<uint8_t> buf(needed);
    // One byte short is the tightest case. The refusal must report the size needed and the picture
    // size and leave the frame pending, so that the same call can be repeated without decoding
    // again.
    int w = 0, hh = 0, pitch = 0, size = needed - 1;
    int r = MediaDecoderGetVideoNV12FrameInner(h, nullptr, &w, &hh, &pitch, buf.data(), &size);
    EXPECT_EQ(Kind(r), 29);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(hh, 240);
    // The second call is to choose the pitch itself, whatever the refused call left in the
    // variable. `size` is passed on as the refusal set it.
    pitch = 0;
    r = MediaDecoderGetVideoNV12FrameInner(h, nullptr, &w, &hh, &pitch, buf.data(), &size);
    ASSERT_EQ(r, 1);
    // At 25 fps the frames are 40000 apart, so the seek to 400000 lands on frame 10, and the one
    // to 800000 below on frame 20.
    EXPECT_EQ(ReadIndex(buf.data(), pitch, w, hh), 10);

    // A planar source is written with at most its width as pitch, and the pitch out
    // says so.
    ASSERT_EQ(MediaDecoderSeek(h, 800000), 1);
    ASSERT_TRUE(DecodeTo(h, 800000, nullptr));
    pitch = 400;
    size = needed;
    r = MediaDecoderGetVideoNV12FrameInner(h, nullptr, &w, &hh, &pitch, buf.data(), &size);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(pitch, 320);
    EXPECT_EQ(ReadIndex(buf.data(), pitch, w, hh), 20);
    CloseDecoder(h);
}

// A frame taken from the filter graph and refused for its size is the next one delivered.
TEST(OutputNV12, SizeProtocolWithFilterGraph) {
    OpenOptions o;
    o.filter = "negate";
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.mp4"), o);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> buf(320 * 240 * 3 / 2);
    for (int i = 0; i < 3; ++i) {
        int64_t t;
        ASSERT_TRUE(NextFrame(h, &t));
        // A size of 100 is refused on each frame, after the graph has already handed its frame
        // over. If that frame were dropped, the retry below would find nothing or a later index.
        int w = 0, hh = 0, pitch = 0, size = 100;
        ASSERT_EQ(Kind(MediaDecoderGetVideoNV12FrameInner(h, nullptr, &w, &hh, &pitch, buf.data(), &size)), 29);
        ASSERT_EQ(size, static_cast<int>(buf.size()));
        int64_t ft = -1;
        ASSERT_EQ(MediaDecoderGetVideoNV12FrameInner(h, &ft, &w, &hh, &pitch, buf.data(), &size), 1);
        // Negation turns each bright bar dark and each dark bar bright, so all eight bits flip:
        // index 1 (00000001) reads as 254 (11111110).
        EXPECT_EQ(ReadIndex(buf.data(), pitch, w, hh), 255 - i);
        EXPECT_EQ(ft, t);
    }
    CloseDecoder(h);
}

TEST(OutputNV12, PitchZeroGivesTheFrameWidth) {
    DecoderHandle h = OpenDecoder(kwtest::Fixture("narrow.mp4"));
    ASSERT_NE(h, nullptr);
    int64_t t;
    ASSERT_TRUE(NextFrame(h, &t));
    // The buffer is larger than NV12 needs, so the size cannot be the reason for a refusal. A
    // width of 318 is not a multiple of 16, so a pitch copied from the codec's padded lines would
    // show.
    std::vector<uint8_t> buf(318 * 240 * 2);
    int w = 0, hh = 0, pitch = 0, size = static_cast<int>(buf.size());
    ASSERT_EQ(MediaDecoderGetVideoNV12FrameInner(h, nullptr, &w, &hh, &pitch, buf.data(), &size), 1);
    EXPECT_EQ(pitch, 318);
    EXPECT_EQ(w, 318);
    CloseDecoder(h);
}

// Odd sizes: the NV12 pitch is made even (chroma pairs never run into the next row
// or past the size asked for), a YUV420P pitch must hold the chroma width.
TEST(OutputNV12, OddSizesStayInsideTheBuffer) {
    const std::vector<uint8_t> gray = Reference("odd.nut", "yuv420p");  // its luma plane first
    ASSERT_GE(gray.size(), 317u * 241);
    DecoderHandle h = OpenDecoder(kwtest::Fixture("odd.nut"));
    ASSERT_NE(h, nullptr);
    int64_t t;
    ASSERT_TRUE(NextFrame(h, &t));
    // A size of 0 makes the first call a pure size query. It still gets a real one-byte buffer,
    // because a null one is refused as a bad argument with kind 17.
    int w = 0, hh = 0, pitch = 0, size = 0;
    std::vector<uint8_t> probe(1);
    ASSERT_EQ(Kind(MediaDecoderGetVideoNV12FrameInner(h, nullptr, &w, &hh, &pitch, probe.data(), &size)), 29);
    std::vector<uint8_t> buf(static_cast<size_t>(size));  // exactly the size asked for
    pitch = 0;
    ASSERT_EQ(MediaDecoderGetVideoNV12FrameInner(h, nullptr, &w, &hh, &pitch, buf.data(), &size), 1);
    EXPECT_EQ(w, 317);
    EXPECT_EQ(hh, 241);
    EXPECT_EQ(pitch, 318);
    // The width 317 is rounded up to a pitch of 318, and 241 rows need (241 + 1) / 2 = 121 chroma
    // rows, which gives 76638 + 38478 = 115116 bytes.
    EXPECT_EQ(buf.size(), 318u * 241 + 318u * 121);
    // The rows step by 318 in the output and by 317 in the reference. The extra byte at the end of
    // each output row is not compared.
    for (int y = 0; y < 241; ++y) ASSERT_EQ(memcmp(&buf[y * 318], &gray[y * 317], 317), 0) << y;

    ASSERT_TRUE(NextFrame(h, &t));
    // Each chroma plane is (317 + 1) / 2 = 159 bytes wide and 121 rows high. Half of a 317 pitch
    // is only 158 whole bytes, one too few, while half of 318 just fits.
    std::vector<uint8_t> yuv(318 * 241 + 2 * 159 * 121);
    EXPECT_EQ(Kind(MediaDecoderGetVideoYUV420PFrame(h, nullptr, 317, yuv.data())), 17);
    ASSERT_TRUE(NextFrame(h, &t));
    EXPECT_EQ(MediaDecoderGetVideoYUV420PFrame(h, nullptr, 318, yuv.data()), 1);
    CloseDecoder(h);
}

TEST(OutputNV12, BadArguments) {
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.mp4"));
    ASSERT_NE(h, nullptr);
    uint8_t b[16];
    // Each call below spoils one argument and keeps the others usable, so the refusal can be
    // pinned on that argument. The buffer holds only 16 bytes, so the calls have to be refused
    // before any pixel is written.
    int w, hh, p = 0, s = 16;
    EXPECT_EQ(Kind(MediaDecoderGetVideoNV12FrameInner(nullptr, nullptr, &w, &hh, &p, b, &s)), 17);
    EXPECT_EQ(Kind(MediaDecoderGetVideoNV12FrameInner(h, nullptr, &w, &hh, &p, nullptr, &s)), 17);
    EXPECT_EQ(Kind(MediaDecoderGetVideoNV12FrameInner(h, nullptr, nullptr, &hh, &p, b, &s)), 17);
    EXPECT_EQ(Kind(MediaDecoderGetVideoNV12FrameInner(h, nullptr, &w, &hh, &p, b, nullptr)), 17);
    // The packet's stream index is cleared once it is released; the output still
    // knows the video stream.
    int64_t t;
    ASSERT_TRUE(NextFrame(h, &t));
    EXPECT_EQ(h->packet->size, 0);
    EXPECT_EQ(FetchIndexNV12(h), 0);
    MediaDecoderCloseCoder(h);
    // All arguments are valid again here; what is gone is the codec, and that too is answered with
    // kind 17.
    EXPECT_EQ(Kind(MediaDecoderGetVideoNV12FrameInner(h, nullptr, &w, &hh, &p, b, &s)), 17);
    CloseDecoder(h);
}

// ---------------------------------------------------------------- YUV420P

void ExpectYUVExact(const std::string &file) {
    const std::vector<uint8_t> ref = Reference(file, "yuv420p");
    ASSERT_FALSE(ref.empty());
    DecoderHandle h = OpenDecoder(kwtest::Fixture(file));
    ASSERT_NE(h, nullptr);
    const int w = h->src_width, hh = h->src_height;
    const size_t frame_size = static_cast<size_t>(w) * hh * 3 / 2;
    std::vector<uint8_t> buf(frame_size);
    size_t n = 0;
    int64_t t = 0;
    while (NextFrame(h, &t)) {
        // Starting at -1 makes the time check fail if the call leaves the value unwritten, even
        // for the first frame at 0.
        int64_t ft = -1;
        ASSERT_EQ(MediaDecoderGetVideoYUV420PFrame(h, &ft, w, buf.data()), 1);
        EXPECT_EQ(ft, t);  // the frame's own time
        // Keeps the compare inside the reference when the decoder delivers more frames than ffmpeg
        // did.
        ASSERT_LE((n + 1) * frame_size, ref.size());
        EXPECT_EQ(memcmp(buf.data(), ref.data() + n * frame_size, frame_size), 0) << file << " frame " << n;
        ++n;
    }
    EXPECT_EQ(n * frame_size, ref.size());
    CloseDecoder(h);
}

TEST(OutputYUV420P, ByteExactAgainstFfmpeg) {
    for (const char *f : {"counter.mp4", "rotate90.mp4", "rotate180.mp4", "rotate270.mp4", "counter_mjpeg.avi"}) {
        SCOPED_TRACE(f);
        ExpectYUVExact(f);
    }
}

TEST(OutputYUV420P, RefusesBadHandleAndOversizedFrames) {
    uint8_t b[16];
    EXPECT_EQ(Kind(MediaDecoderGetVideoYUV420PFrame(nullptr, nullptr, 16, b)), 17);
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.mp4"));
    ASSERT_NE(h, nullptr);
    int64_t t;
    ASSERT_TRUE(NextFrame(h, &t));
    std::vector<uint8_t> buf(320 * 240 * 3 / 2);
    // OpenDecoder sets this size to the source's own, which is why the other tests need not call
    // it. A 320x240 frame must not be written to a destination declared as 160x120.
    MediaDecoderSetFrameSize(h, 160, 120);  // the destination was made for a smaller frame
    EXPECT_EQ(Kind(MediaDecoderGetVideoYUV420PFrame(h, nullptr, 320, buf.data())), 17);
    // The matching size is put back so that the next refusal can come from the pitch alone.
    MediaDecoderSetFrameSize(h, 320, 240);
    EXPECT_EQ(Kind(MediaDecoderGetVideoYUV420PFrame(h, nullptr, 160, buf.data())), 17);  // pitch below the width
    CloseDecoder(h);
}

// ---------------------------------------------------------------- BGRA

void ExpectBGRAClose(const std::string &file) {
    const std::vector<uint8_t> ref = Reference(file, "bgra");
    ASSERT_FALSE(ref.empty());
    DecoderHandle h = OpenDecoder(kwtest::Fixture(file));
    ASSERT_NE(h, nullptr);
    const int w = h->src_width, hh = h->src_height;
    const size_t frame_size = static_cast<size_t>(w) * hh * 4;
    std::vector<uint8_t> buf(frame_size);
    size_t n = 0;
    int64_t t = 0;
    while (NextFrame(h, &t)) {
        int size = static_cast<int>(buf.size());
        ASSERT_EQ(MediaDecoderGetVideoRGBAFrame(h, buf.data(), &size), 1);
        ASSERT_LE((n + 1) * frame_size, ref.size());
        const uint8_t *r = ref.data() + n * frame_size;
        // Two limits work together: `worst` allows a single byte to be off by up to 12, while the
        // mean must stay below 2, which catches a small shift of the whole picture that the first
        // limit would let through.
        int worst = 0;
        int64_t total = 0;
        for (size_t i = 0; i < frame_size; ++i) {
            const int d = std::abs(static_cast<int>(buf[i]) - r[i]);
            worst = std::max(worst, d);
            total += d;
        }
        EXPECT_LE(worst, 12) << file << " frame " << n;
        EXPECT_LT(static_cast<double>(total) / frame_size, 2.0) << file << " frame " << n;
        // Among the clips used here only those with this word in their names are read for bars;
        // the rotated ones are checked by colour difference alone.
        if (file.find("counter") != std::string::npos) {
            // Bars read back from the green channel.
            std::vector<uint8_t> g(static_cast<size_t>(w) * hh);
            // The bytes of a pixel are blue, green, red, alpha, so green is at offset 1 of every
            // four. The copy is tightly packed, hence the pitch of `w` in the next call.
            for (size_t i = 0; i < g.size(); ++i) g[i] = buf[i * 4 + 1];
            // Eight bars can show 0 to 255, so the expected index wraps there.
            EXPECT_EQ(ReadIndex(g.data(), w, w, hh), static_cast<int>(n) % 256);
        }
        ++n;
    }
    EXPECT_EQ(n * frame_size, ref.size());
    CloseDecoder(h);
}

TEST(OutputBGRA, CloseToFfmpeg) {
    for (const char *f : {"counter.mp4", "rotate90.mp4", "rotate270.mp4", "counter_mjpeg.avi", "counter.gif"}) {
        SCOPED_TRACE(f);
        ExpectBGRAClose(f);
    }
}

TEST(OutputBGRA, Errors) {
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.mp4"));
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> buf(320 * 240 * 4);
    int size = static_cast<int>(buf.size());
    EXPECT_EQ(Kind(MediaDecoderGetVideoRGBAFrame(nullptr, buf.data(), &size)), 17);
    EXPECT_EQ(Kind(MediaDecoderGetVideoRGBAFrame(h, buf.data(), &size)), 17);  // nothing decoded yet
    int64_t t;
    ASSERT_TRUE(NextFrame(h, &t));
    // One byte short again, but the BGRA call answers with kind 17, where the NV12 call gives 29
    // and the size needed.
    size = 320 * 240 * 4 - 1;
    EXPECT_EQ(Kind(MediaDecoderGetVideoRGBAFrame(h, buf.data(), &size)), 17);
    size = 320 * 240 * 4;
    EXPECT_EQ(MediaDecoderGetVideoRGBAFrame(h, buf.data(), &size), 1);
    EXPECT_EQ(h->frame_pending, 1);  // BGRA leaves the frame pending
    EXPECT_EQ(Kind(MediaDecoderInitRGBAOutput(h)), 16);  // no direct output size
    // The direct output takes its size from this call, so it has to come before
    // MediaDecoderInitRGBAOutput, which was refused just above without it.
    MediaDecoderInit(h, 320, 240);
    EXPECT_EQ(MediaDecoderInitRGBAOutput(h), 1);
    CloseDecoder(h);
}

// ---------------------------------------------------------------- decoding

TEST(Decode, DrainingDeliversTheLastFrames) {
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.mp4"));
    ASSERT_NE(h, nullptr);
    int frames = 0, last = -1;
    int64_t t = 0;
    int r;
    for (;;) {
        r = MediaDecoderCheckPacket(h);
        if (r < 0) break;
        // A packet does not have to give a frame at once, as the codec may hold some back. Only a
        // result of 1 is counted, and the frame is fetched before the next packet is read.
        if (MediaDecoderDecodeFrame(h, &t, 1) == 1) {
            last = FetchIndexNV12(h);
            ++frames;
        }
    }
    EXPECT_EQ(r, AVERROR_EOF);
    EXPECT_EQ(h->packet->size, 0);
    // After the end of the file every call drains one frame, then the end-of-file code.
    while ((r = MediaDecoderDecodeFrame(h, &t, 1)) == 1) {
        last = FetchIndexNV12(h);
        ++frames;
    }
    EXPECT_EQ(r, AVERROR_EOF);
    EXPECT_EQ(frames, 100);
    EXPECT_EQ(last, 99);
    // The last of 100 frames has index 99, and 99 * 40000 = 3960000. The final call, which returns
    // the end-of-file code, must leave the time of that frame in place.
    EXPECT_EQ(t, 3960000);
    CloseDecoder(h);
}

// A packet refused with EAGAIN is kept and sent once the pending output is taken:
// nothing is lost.
TEST(Decode, RefusedPacketIsKeptNotLost) {
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter_mjpeg.avi"));
    ASSERT_NE(h, nullptr);
    AVFrame *f = av_frame_alloc();
    for (int i = 0; i < 3; ++i) {  // three packets sent before any frame is taken
        ASSERT_EQ(MediaDecoderCheckPacket(h), 0);
        // Send answers 0 for a packet it had to keep as well as for one the codec took, so the
        // refusal is visible only in kept().
        EXPECT_EQ(h->video_loop.Send(h->video_codec, h->packet), 0);
    }
    EXPECT_GT(h->video_loop.kept(), 0u);
    int got = 0;
    std::vector<uint8_t> y(320 * 240);
    // Taking a frame makes room in the codec for a kept packet, so all three come out of this loop
    // without another Send. The index check also proves that they kept their order.
    while (h->video_loop.Receive(h->video_codec, f) == 1) {
        // The codec's lines may be longer than the picture, so the luma is copied to rows of
        // exactly 320 bytes, the pitch ReadIndex is given.
        av_image_copy_plane(y.data(), 320, f->data[0], f->linesize[0], 320, 240);
        EXPECT_EQ(ReadIndex(y.data(), 320, 320, 240), got);
        av_frame_unref(f);
        ++got;
    }
    EXPECT_EQ(got, 3);
    av_frame_free(&f);
    CloseDecoder(h);
}

TEST(Decode, AudioFirstFileDecodesItsVideo) {
    DecoderHandle h = OpenDecoder(kwtest::Fixture("audio_first.mp4"));
    ASSERT_NE(h, nullptr);
    // Stream 0 is not the video in this clip, so code that took the first stream for granted would
    // fail here.
    EXPECT_EQ(h->video_stream_index, 1);
    for (int i = 0; i < 5; ++i) {
        int64_t t;
        ASSERT_TRUE(NextFrame(h, &t));
        EXPECT_EQ(FetchIndexNV12(h), i);
    }
    CloseDecoder(h);
}

TEST(Decode, NoFilterFeedWithFlag64) {
    OpenOptions o;
    o.filter = "negate";
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.mp4"), o);
    ASSERT_NE(h, nullptr);
    int64_t t;
    ASSERT_TRUE(NextFrame(h, &t, 64));  // builds the graph but keeps the frame out of it
    ASSERT_NE(h->filter_graph, nullptr);
    // Once a graph exists, NV12 output comes from the graph and not from the decoded frame, even
    // though that frame was decoded successfully.
    EXPECT_EQ(FetchIndexNV12(h), -1);  // the graph has nothing to give
    CloseDecoder(h);
}

// The graph gets its own reference: the decoded frame is still there for the
// unfiltered BGRA output.
TEST(Decode, FilterFeedKeepsTheDecodedFrame) {
    OpenOptions o;
    o.filter = "negate";
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.mp4"), o);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> bgra(320 * 240 * 4);
    for (int i = 0; i < 3; ++i) {
        int64_t t;
        ASSERT_TRUE(NextFrame(h, &t));
        int size = static_cast<int>(bgra.size());
        // BGRA has to be fetched first because it leaves the frame pending for the NV12 call that
        // follows.
        ASSERT_EQ(MediaDecoderGetVideoRGBAFrame(h, bgra.data(), &size), 1);
        std::vector<uint8_t> g(320 * 240);
        for (size_t k = 0; k < g.size(); ++k) g[k] = bgra[k * 4 + 1];
        EXPECT_EQ(ReadIndex(g.data(), 320, 320, 240), i);
        // The filtered frame is the negative: a one reads as a zero.
        std::vector<uint8_t> nv12(320 * 240 * 3 / 2);
        int w = 0, hh = 0, pitch = 0;
        // `size` still belongs to the BGRA buffer of 307200 bytes; the NV12 buffer has 115200, and
        // the call must be told the smaller number or its size check would mean nothing.
        size = static_cast<int>(nv12.size());
        ASSERT_EQ(MediaDecoderGetVideoNV12FrameInner(h, nullptr, &w, &hh, &pitch, nv12.data(), &size), 1);
        EXPECT_EQ(ReadIndex(nv12.data(), pitch, w, hh), 255 - i);
    }
    CloseDecoder(h);
}

}  // namespace
