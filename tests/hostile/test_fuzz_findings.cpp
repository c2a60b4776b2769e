// The inputs that made a fuzz target fail (fuzz/regressions), each run in a child
// process: the call must end on its own with a clear answer.
#include <gtest/gtest.h>

#include <kerrow/media_reverse.h>
#include <kerrow/media_snapshot.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "audio/audio_decoder.h"
#include "support/child_run.h"
#include "support/handles.h"
#include "support/support.h"

namespace {

std::string Regression(const char *name) { return std::string(KW_TEST_SOURCE_DIR) + "/fuzz/regressions/" + name; }

// An audio stream the decoder opens but cannot convert: the reverse tool's audio-only
// path reads nothing from it and must say so, not read for ever.
TEST(FuzzFindings, ReverseOfAudioThatCannotBeConvertedEnds) {
    const std::string in = Regression("reverse_unconvertible_audio.mpg");
    ASSERT_TRUE(kwtest::FileExists(in));
    kwtest::TempFolder dir;
    for (const char *out_name : {"out.m4a", "out.mp4"}) {
        SCOPED_TRACE(out_name);
        const std::string out = dir.file(out_name);
        const kwtest::ChildResult r = kwtest::RunInChild(
            [&] {
                MediaReverseContext *ctx = apiMediaReverseCreate();
                apiMediaReverseSetInputFile(ctx, in.c_str());
                apiMediaReverseSetOutputPath(ctx, out.c_str());
                const int code = apiMediaReverseEncode(ctx);
                apiMediaReverseClose(ctx);
                return code;
            },
            30);
        ASSERT_FALSE(r.timed_out) << "the reverse did not end";
        ASSERT_TRUE(r.finished) << "signal " << r.signal;
        EXPECT_LT(r.value, 0);
        EXPECT_GT(kwtest::Kind(r.value), 1);
    }
}

// Frames whose channels the resampler cannot mix down: every read refuses them (or
// ends), before a seek and after it; none is copied as if it were in the output format.
TEST(FuzzFindings, AudioFramesThatCannotBeConvertedAreNeverDelivered) {
    const std::string in = Regression("audio_unconvertible_channels.aac");
    AudioDecoder *dec = AudioLoad2(in.c_str(), 0, 0);
    ASSERT_NE(dec, nullptr);
    ASSERT_EQ(AudioSetOutFormat(dec, 1, 22050), 1);
    std::vector<uint8_t> buf(4096);
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 4; ++i) {
            int bytes = int(buf.size());
            const int r = AudioGetData(dec, buf.data(), &bytes);
            EXPECT_FALSE(r == 1 && bytes == int(buf.size())) << "pass " << pass << " read " << i;
            if (r != 1) break;
        }
        AudioSeek(dec, 0);
    }
    AudioClose(dec);
}

// A seek that lands inside a decoded frame narrows it in place, off the alignment of
// FFmpeg's buffers; a filter graph with SIMD code (volume) must still be given frames it
// can read, at every landing.
TEST(FuzzFindings, AFilterAfterASeekInsideAFrameReadsItsSamples) {
    const std::string in = kwtest::Fixture("tone.aac");
    const kwtest::ChildResult r = kwtest::RunInChild(
        [&] {
            AudioDecoder *dec = AudioLoad2(in.c_str(), 0, 0);
            if (!dec || AudioSetOutFormat(dec, 1, 44100) != 1) return 0;
            AudioSetFFmpegFilter(dec, "volume=0.5");
            std::vector<uint8_t> buf(4096);
            int ok = 1;
            for (int64_t at : {123457, 500001, 987653}) {
                AudioSeek(dec, at);
                int bytes = int(buf.size());
                if (AudioGetData(dec, buf.data(), &bytes) != 1 || bytes != int(buf.size())) ok = 0;
            }
            AudioClose(dec);
            return ok;
        },
        30);
    ASSERT_TRUE(r.finished) << "signal " << r.signal;
    EXPECT_EQ(r.value, 1);
}

// The fast path of the reverse tool on a clip whose first video packet carries no
// time (its PES header's time flags cleared): that packet cannot be placed and is left
// out; the others are written backwards with rising times, and nothing overflows.
TEST(FuzzFindings, FastReverseLeavesOutAPacketWithoutATime) {
    kwtest::TempFolder dir;
    const std::string src = dir.file("clip.ts"), in = dir.file("timeless.ts"), out = dir.file("out.ts");
    ASSERT_TRUE(kwtest::Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=48x32:r=10:d=1", "-c:v", "libx264", "-g", "1",
                                "-f", "mpegts", src}));
    std::vector<uint8_t> ts = kwtest::ReadFile(src);
    const uint8_t pes[4] = {0x00, 0x00, 0x01, 0xE0};
    const auto at = std::search(ts.begin(), ts.end(), pes, pes + 4);
    ASSERT_NE(at, ts.end());
    at[7] &= 0x3F;  // PTS_DTS_flags: none
    ASSERT_TRUE(kwtest::WriteFile(in, ts.data(), ts.size()));
    const size_t packets = kwtest::FfprobeVideoPackets(in).size();
    ASSERT_GT(packets, 2u);

    const kwtest::ChildResult r = kwtest::RunInChild(
        [&] {
            MediaReverseContext *ctx = apiMediaReverseCreate();
            apiMediaReverseSetInputFile(ctx, in.c_str());
            apiMediaReverseSetOutputPath(ctx, out.c_str());
            apiMediaReverseUseFast(ctx);
            const int code = apiMediaReverseEncode(ctx);
            apiMediaReverseClose(ctx);
            return code;
        },
        30);
    ASSERT_TRUE(r.finished) << "signal " << r.signal;
    EXPECT_EQ(r.value, 1);
    const std::vector<kwtest::ProbedPacket> written = kwtest::FfprobeVideoPackets(out);
    EXPECT_EQ(written.size(), packets - 1);
    for (size_t i = 1; i < written.size(); ++i) EXPECT_GT(written[i].pts_time, written[i - 1].pts_time);
}

// A damaged WebP frame that FFmpeg's WebP decoder gives no picture for: on frame
// threads (the snapshot reader's cache mode decodes on several) that decoder aborts
// the process; the reader must answer, on one thread, with its own code.
TEST(FuzzFindings, SnapshotsOfADamagedWebpFrameAnswer) {
    const std::string source = Regression("snapshot_webp_frame_threads.webp");
    ASSERT_TRUE(kwtest::FileExists(source));
    // Named as another container (as hosts misname files), FFmpeg's reader takes it.
    kwtest::TempFolder dir;
    const std::string in = dir.file("frame.mov");
    {
        std::ifstream from(source, std::ios::binary);
        std::ofstream to(in, std::ios::binary);
        to << from.rdbuf();
    }
    for (int cache : {0, 1}) {
        SCOPED_TRACE(cache ? "cache mode" : "plain");
        const kwtest::ChildResult r = kwtest::RunInChild(
            [&] {
                MediaCtx *ctx = MediaOpen(in.c_str());
                if (!ctx) return 0;
                if (cache) MediaUseCacheMode(ctx);
                std::vector<uint8_t> buf(48 * 32 * 4);
                int64_t at = 0;
                const int code = MediaSnapshot(ctx, &at, 48, 32, buf.data(), 1);
                MediaClose(ctx);
                return code;
            },
            30);
        ASSERT_FALSE(r.timed_out) << "the snapshot did not end";
        ASSERT_TRUE(r.finished) << "signal " << r.signal;
    }
}

}  // namespace
