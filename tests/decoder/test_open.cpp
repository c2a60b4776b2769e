// Load, open, codec open and close: argument kinds, the transport-stream test, the
// thread budget, hardware permission without a device, and decoders used in
// parallel threads.
#include "decoder_util.h"

#include "platform/platform.h"
#include "platform/poll.h"

#include <atomic>
#include <thread>

using namespace dectest;

namespace {

TEST(Load, ArgumentsAndTransportStreamNames) {
    kw::SetLastError(0);
    EXPECT_EQ(MediaDecoderLoad(nullptr), nullptr);
    EXPECT_EQ(Kind(kw::GetLastError()), 17);
    const std::string too_long(2048, 'a');
    EXPECT_EQ(MediaDecoderLoad(too_long.c_str()), nullptr);
    EXPECT_EQ(Kind(kw::GetLastError()), 17);

    const struct {
        const char *path;
        int ts;
    } names[] = {{"/x/a.ts", 1}, {"/x/a.TS", 1}, {"/x/a.t", 1}, {"/x/a.tsx", 0}, {"/x/a.mp4", 0}, {"/x/a", 0}};
    for (const auto &n : names) {
        DecoderHandle h(MediaDecoderLoad(n.path));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->is_ts, n.ts) << n.path;
        EXPECT_EQ(h->probe_size, 51200);
        EXPECT_EQ(h->video_stream_index, -1);
        CloseDecoder(h);
    }
}

TEST(Load, NullHandles) {
    EXPECT_EQ(Kind(MediaDecoderClose(nullptr)), 17);
    EXPECT_EQ(Kind(MediaDecoderSetFilter(nullptr, "negate")), 17);
    EXPECT_EQ(Kind(MediaDecoderDecodeFrame(nullptr, nullptr, 1)), 17);
    EXPECT_EQ(Kind(MediaDecoderCheckPacket(nullptr)), 17);
    EXPECT_EQ(Kind(MediaDecoderOpen(nullptr)), 17);
    EXPECT_EQ(Kind(MediaDecoderOpenCoder(nullptr)), 17);
    EXPECT_EQ(Kind(MediaDecoderLoadGpuLibrary(nullptr)), 17);
    EXPECT_EQ(MediaDecoderCloseCoder(nullptr), 1);
}

TEST(Open, Failures) {
    kwtest::TempFolder tmp;
    const std::string junk = tmp.file("junk.mp4");
    const char bytes[] = "this is not a media file at all, just some text bytes";
    ASSERT_TRUE(kwtest::WriteFile(junk, bytes, sizeof(bytes)));
    const struct {
        std::string path;
        int kind;
    } cases[] = {{tmp.file("missing.mp4"), 3}, {junk, 3}};
    for (const auto &c : cases) {
        DecoderHandle h(MediaDecoderLoad(c.path.c_str()));
        ASSERT_NE(h, nullptr);
        {
            DecodeLock lock;
            EXPECT_EQ(Kind(MediaDecoderOpen(h)), c.kind) << c.path;
            EXPECT_EQ(Kind(MediaDecoderOpenCoder(h)), 16) << c.path;  // no input
        }
        CloseDecoder(h);
    }
}

TEST(Open, RecordsTheStream) {
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.ts"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->src_width, 320);
    EXPECT_EQ(h->src_height, 240);
    EXPECT_DOUBLE_EQ(h->frame_rate, 25.0);
    EXPECT_EQ(h->ts_offset, -h->input->start_time);  // no cut: the start time is taken off
    EXPECT_GT(h->duration, 3900000);
    EXPECT_EQ(h->coders_open, 1);
    EXPECT_EQ(h->is_gif, 0);
    CloseDecoder(h);

    h = OpenDecoder(kwtest::Fixture("counter.gif"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->is_gif, 1);
    CloseDecoder(h);

    h = OpenDecoder(kwtest::Fixture("counter_vp8.webm"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->video_codec->thread_count, 1);  // VP8 always decodes on one thread
    CloseDecoder(h);
}

// Closing the codecs keeps the position; the next packet read opens new ones.
// With hardware permission the reopen looks for the surface decoder first; there is
// none here, so "h264" decodes.
TEST(Open, CloseCoderThenReadReopens) {
    for (int hw = 0; hw < 2; ++hw) {
        OpenOptions o;
        o.enable_hw = hw;
        DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.mkv"), o);
        ASSERT_NE(h, nullptr);
        int64_t t;
        ASSERT_TRUE(DecodeTo(h, 1000000, &t));
        {
            DecodeLock lock;
            EXPECT_EQ(MediaDecoderCloseCoder(h), 1);
        }
        EXPECT_EQ(h->coders_open, 0);
        EXPECT_EQ(MediaDecoderSeek(h, 2000000), 1);
        ASSERT_TRUE(DecodeTo(h, 2000000, &t));
        EXPECT_EQ(h->coders_open, 1);
        EXPECT_STREQ(h->video_codec->codec->name, "h264");
        EXPECT_EQ(FetchIndexNV12(h), 50);
        CloseDecoder(h);
    }
}

TEST(Threads, CounterReturnsToZero) {
    const int before = g_nDecodeThreadCount.load();
    for (int i = 0; i < 30; ++i) {
        OpenOptions o;
        o.enable_hw = i % 2;  // permission alone, no device: software threads are counted
        o.thread_count = i % 3;
        DecoderHandle h = OpenDecoder(kwtest::Fixture(i % 4 == 0 ? "counter.ts" : "counter.mp4"), o);
        ASSERT_NE(h, nullptr);
        EXPECT_GT(g_nDecodeThreadCount.load(), before);
        if (i % 5 == 0) {
            DecodeLock lock;
            MediaDecoderCloseCoder(h);
            MediaDecoderOpenCoder(h);
        }
        if (i % 7 == 0) {
            DecodeLock lock;
            MediaDecoderReOpenSoftwareCoder(h);
        }
        CloseDecoder(h);
        EXPECT_EQ(g_nDecodeThreadCount.load(), before) << i;
    }
}

// Above 36 software decoder threads in the process a new decoder gets one.
TEST(Threads, BudgetExhaustedGivesOneThread) {
    kw::decoder::AddDecodeThreads(40);
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.mp4"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->thread_count, 1);
    EXPECT_EQ(h->video_threads_added, 1);
    CloseDecoder(h);
    kw::decoder::AddDecodeThreads(-40);
    EXPECT_EQ(g_nDecodeThreadCount.load(), 0);
}

// With permission but no device (no adapters, an NVIDIA adapter without CUDA), the
// codec opens in software, each device type is tried once, and a refused packet is
// reported as it is, without a hardware fallback.
TEST(Hardware, PermissionWithoutDeviceDecodesInSoftware) {
    const std::vector<std::vector<kw::platform::GraphicsAdapter>> machines = {
        {}, {{"NVIDIA GeForce", kw::platform::kVendorNvidia, 0x1234}}, {{"Intel UHD", kw::platform::kVendorIntel, 1}}};
    for (const auto &m : machines) {
        kw::platform::SetGraphicsAdaptersForTest(true, m);
        EXPECT_EQ(DetectNvidiaGpu(), !m.empty() && m[0].vendor_id == kw::platform::kVendorNvidia);
        OpenOptions o;
        o.enable_hw = 1;
        o.thread_count = 1;  // one thread: a broken packet is refused at once
        DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.mp4"), o);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->hw_device, nullptr);
        const bool nvidia = !m.empty() && m[0].vendor_id == kw::platform::kVendorNvidia;
        EXPECT_EQ(h->cuda_tried, 1);
        EXPECT_EQ(h->dxva2_tried, nvidia ? 0 : 1);  // CUDA first on an NVIDIA machine
        EXPECT_GT(h->video_threads_added, 0);
        for (int i = 0; i < 30; ++i) {
            int64_t t;
            ASSERT_TRUE(NextFrame(h, &t));
            ASSERT_EQ(FetchIndexNV12(h), i);
        }
        // A broken packet is the codec's error, not a rewind.
        ASSERT_EQ(MediaDecoderCheckPacket(h), 0);
        const int64_t pos = avio_tell(h->input->pb);
        av_packet_unref(h->packet);
        ASSERT_EQ(av_new_packet(h->packet, 64), 0);
        memset(h->packet->data, 0xFF, 64);
        h->packet->stream_index = h->video_stream_index;
        const int r = MediaDecoderDecodeFrame(h, nullptr, 1);
        EXPECT_LT(r, 0);
        EXPECT_NE(r, -1);
        EXPECT_EQ(avio_tell(h->input->pb), pos);
        CloseDecoder(h);
    }
    kw::platform::SetGraphicsAdaptersForTest(false);
}

// Each decoder's pixel-format hook answers its own hardware format.
TEST(Hardware, PixelFormatHookIsPerDecoder) {
    DecoderHandle a(MediaDecoderLoad(kwtest::Fixture("counter.mp4").c_str()));
    DecoderHandle b(MediaDecoderLoad(kwtest::Fixture("counter.mkv").c_str()));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a->hw_pix_fmt = AV_PIX_FMT_CUDA;
    b->hw_pix_fmt = AV_PIX_FMT_DXVA2_VLD;
    AVCodecContext *ca = avcodec_alloc_context3(nullptr);
    AVCodecContext *cb = avcodec_alloc_context3(nullptr);
    ca->opaque = a;
    cb->opaque = b;
    const AVPixelFormat offered[] = {AV_PIX_FMT_DXVA2_VLD, AV_PIX_FMT_CUDA, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
    EXPECT_EQ(MediaDecoderGetHwFormat(ca, offered), AV_PIX_FMT_CUDA);
    EXPECT_EQ(MediaDecoderGetHwFormat(cb, offered), AV_PIX_FMT_DXVA2_VLD);
    const AVPixelFormat software[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
    EXPECT_EQ(MediaDecoderGetHwFormat(ca, software), AV_PIX_FMT_NONE);
    avcodec_free_context(&ca);
    avcodec_free_context(&cb);
    CloseDecoder(a);
    CloseDecoder(b);
}

TEST(GpuLibrary, MissingLibraryIsKind17) {
    DecoderHandle h(MediaDecoderLoad(kwtest::Fixture("counter.mp4").c_str()));
    ASSERT_NE(h, nullptr);
    kwtest::TempFolder tmp;
    kw::platform::SetFolderOverride(kw::platform::Folder::Executable, tmp.path().c_str());
    EXPECT_EQ(Kind(MediaDecoderLoadGpuLibrary(h)), 17);
    kw::platform::SetFolderOverride(kw::platform::Folder::Executable, nullptr);
    EXPECT_EQ(h->gpu_library, nullptr);
    CloseDecoder(h);
}

// Several decoders opened, sought, decoded and closed at once, each on its own
// thread, with the key-frame threads running beside them.
TEST(Threads, ParallelDecoders) {
    const char *files[] = {"counter.mp4", "counter.ts", "counter.mkv", "counter_vp9.webm", "counter_opengop.mp4",
                           "counter.gif"};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 6; ++k) {
        threads.emplace_back([&, k] {
            for (int round = 0; round < 3; ++round) {
                const std::string file = files[(k + round) % 6];
                const bool gif = file == "counter.gif";
                DecoderHandle h = OpenDecoder(kwtest::Fixture(file));
                if (!h) {
                    ++failures;
                    continue;
                }
                const int64_t targets[] = {1200000, 400000, 1800000};
                for (int64_t t : targets) {
                    MediaDecoderSeek(h, t);
                    int64_t got = 0;
                    if (!DecodeTo(h, t, &got)) {
                        ++failures;
                        continue;
                    }
                    const int want = gif ? static_cast<int>(t / 100000) : static_cast<int>(t / 40000);
                    if (FetchIndexNV12(h) != want) ++failures;
                }
                if (round == 1) kw::platform::SleepMs(0);
                CloseDecoder(h);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace

namespace {

// ---------------------------------------------------------------- reopening

// A codec reopened lazily (by MediaDecoderCheckPacket after MediaDecoderCloseCoder)
// or by MediaDecoderReOpenSoftwareCoder runs on the record's thread count, and its
// threads are counted in the budget once.
TEST(Codecs, ReopenKeepsTheThreadCount) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "FFmpeg's frame threads are not checked under ThreadSanitizer";
#endif
    OpenOptions o;
    o.thread_count = 3;
    const int before = g_nDecodeThreadCount.load();
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.mp4"), o);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->video_codec->thread_count, 3);
    EXPECT_EQ(g_nDecodeThreadCount.load(), before + 3);
    EXPECT_EQ(MediaDecoderCloseCoder(h), 1);
    EXPECT_EQ(g_nDecodeThreadCount.load(), before);
    ASSERT_EQ(MediaDecoderCheckPacket(h), 0);  // opens the codec again
    ASSERT_NE(h->video_codec, nullptr);
    EXPECT_EQ(h->video_codec->thread_count, 3);
    EXPECT_EQ(g_nDecodeThreadCount.load(), before + 3);
    {
        DecodeLock lock;
        ASSERT_EQ(MediaDecoderReOpenSoftwareCoder(h), 1);
    }
    EXPECT_EQ(h->video_codec->thread_count, 3);
    EXPECT_EQ(g_nDecodeThreadCount.load(), before + 3);
    int64_t t = 0;
    ASSERT_TRUE(NextFrame(h, &t));
    EXPECT_EQ(FetchIndexNV12(h), 0);
    CloseDecoder(h);
    EXPECT_EQ(g_nDecodeThreadCount.load(), before);
}

// ---------------------------------------------------------------- close during a scan

std::atomic<int> g_scan_packets{0};
std::atomic<int> g_scan_saw_abort{0};

// Holds the scan on its first packet until the close asks it to stop (bounded, so a
// close that never asks fails the test instead of hanging it).
void HoldScan(MediaDecoder *h) {
    if (g_scan_packets.fetch_add(1) > 0) return;
    if (kw::platform::PollUntil([h] { return h->abort.load() != 0; }, 1, 20000) == kw::platform::PollResult::Met)
        g_scan_saw_abort.store(1);
}

// The close meets a key-frame scan that is really running (past its open, reading
// packets): it stops the scan at the packet it is on and joins the thread before the
// record goes.
TEST(KeyFrameScan, CloseStopsARunningScan) {
    g_scan_packets.store(0);
    g_scan_saw_abort.store(0);
    kw::decoder::SetScanPacketHookForTest(HoldScan);
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.ts"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kw::platform::PollUntil([] { return g_scan_packets.load() > 0; }, 1, 20000),
              kw::platform::PollResult::Met);
    EXPECT_EQ(h->index_done.load(), 0) << "the scan is still running";
    EXPECT_EQ(g_scan_saw_abort.load(), 0);
    {
        DecodeLock lock;  // as the engine closes
        EXPECT_EQ(MediaDecoderClose(h.release()), 1);
    }
    kw::decoder::SetScanPacketHookForTest(nullptr);
    EXPECT_EQ(g_scan_saw_abort.load(), 1) << "the close joined without asking the scan to stop";
    EXPECT_EQ(g_scan_packets.load(), 1) << "the scan read on after the close";
}

}  // namespace
