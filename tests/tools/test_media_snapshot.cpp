// The single-file snapshot reader: frames read back from the index pattern drawn
// into the fixtures, pixels against ffmpeg's own decode, the frame cache, the end of
// the stream, pictures and WebP files, and the surface branch through a fake lookup.
#include <kerrow/image_cache.h>
#include <kerrow/media_snapshot.h>

#include "common/common.h"
#include "tools/media_snapshot.h"

#include "support/handles.h"
#include "support/support.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <gtest/gtest.h>

#include "platform/poll.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using kwtest::Fixture;

using kwtest::Kind;

struct CtxClose { void operator()(MediaCtx *c) const { MediaClose(c); } };
using CtxPtr = std::unique_ptr<MediaCtx, CtxClose>;

CtxPtr Open(const std::string &path) { return CtxPtr(MediaOpen(path.c_str())); }

constexpr uint8_t kGuard = 0xA5;

// A host buffer of `bytes` with guard bytes behind it.
struct Buffer {
    explicit Buffer(size_t bytes) : size(bytes), data(bytes + 64, kGuard) {}
    uint8_t *get() { return data.data(); }
    bool GuardIntact() const {
        for (size_t i = size; i < data.size(); ++i)
            if (data[i] != kGuard) return false;
        return true;
    }
    size_t size;
    std::vector<uint8_t> data;
};

// The index drawn into a counter frame, read on the green channel of BGRA (stride 4)
// or on the Y plane (stride 1).
int ReadIndex(const uint8_t *pixels, int w, int h, int step) {
    return kwtest::CounterIndex(pixels + (step == 4 ? 1 : 0), w, 0, h, step);
}

// Snapshot at `t` µs as BGRA of w x h; the index read from it, or -1 on failure.
int SnapIndex(MediaCtx *ctx, int64_t t, int accurate, int w = 160, int h = 120, int *result = nullptr) {
    Buffer b(static_cast<size_t>(w) * h * 4);
    const int r = MediaSnapshot(ctx, &t, w, h, b.get(), accurate);
    if (result) *result = r;
    if (r != 1 || !b.GuardIntact()) return -1;
    return ReadIndex(b.get(), w, h, 4);
}

std::vector<double> KeyFrameTimes(const std::string &path) {
    std::vector<double> keys;
    for (const kwtest::ProbedPacket &p : kwtest::FfprobeVideoPackets(path))
        if (p.key) keys.push_back(p.pts_time);
    return keys;
}

// Mean and largest difference of two byte pictures.
void ExpectClose(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, double mean_limit, int max_limit) {
    ASSERT_EQ(a.size(), b.size());
    int64_t sum = 0;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int d = std::abs(int(a[i]) - int(b[i]));
        sum += d;
        worst = std::max(worst, d);
    }
    EXPECT_LE(static_cast<double>(sum) / a.size(), mean_limit);
    EXPECT_LE(worst, max_limit);
}

std::vector<uint8_t> FfmpegFrame(const std::string &path, double t, int w, int h, const char *fmt) {
    char ss[32];
    std::snprintf(ss, sizeof(ss), "%.3f", t);
    kwtest::CommandResult r = kwtest::Run({"ffmpeg", "-v", "error", "-ss", ss, "-i", path, "-frames:v", "1",
                                           "-sws_flags", "bicubic", "-s", std::to_string(w) + "x" + std::to_string(h),
                                           "-pix_fmt", fmt, "-f", "rawvideo", "-"});
    return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

// A stream copy of `in` whose video carries a display matrix of `degrees`
// (counter-clockwise, as FFmpeg states them).
bool RemuxWithRotation(const std::string &in, const std::string &out, double degrees) {
    AVFormatContext *ic = nullptr, *oc = nullptr;
    if (avformat_open_input(&ic, in.c_str(), nullptr, nullptr) < 0) return false;
    bool ok = avformat_find_stream_info(ic, nullptr) >= 0 &&
              avformat_alloc_output_context2(&oc, nullptr, nullptr, out.c_str()) >= 0;
    for (unsigned i = 0; ok && i < ic->nb_streams; ++i) {
        AVStream *st = avformat_new_stream(oc, nullptr);
        ok = st && avcodec_parameters_copy(st->codecpar, ic->streams[i]->codecpar) >= 0;
        if (ok) st->time_base = ic->streams[i]->time_base;
        if (ok && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            auto *m = reinterpret_cast<int32_t *>(av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 36));
            ok = m != nullptr;
            if (ok) av_display_rotation_set(m, degrees);
        }
    }
    ok = ok && avio_open(&oc->pb, out.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
    AVPacket *pkt = av_packet_alloc();
    while (ok && av_read_frame(ic, pkt) >= 0) {
        av_packet_rescale_ts(pkt, ic->streams[pkt->stream_index]->time_base, oc->streams[pkt->stream_index]->time_base);
        ok = av_interleaved_write_frame(oc, pkt) >= 0;
    }
    av_packet_free(&pkt);
    if (ok) ok = av_write_trailer(oc) >= 0;
    if (oc) {
        avio_closep(&oc->pb);
        avformat_free_context(oc);
    }
    avformat_close_input(&ic);
    return ok;
}

// ------------------------------------------------------------ video

TEST(MediaSnapshot, AccurateGivesTheFrameWhoseIntervalHoldsTheTime) {
    CtxPtr ctx = Open(Fixture("counter.mp4"));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(MediaGetDuration(ctx.get()), 10000000);
    // Forward, backward, across key frames, just before a frame, the first frame.
    const struct { int64_t t; int index; } cases[] = {
        {0, 0}, {1000000, 25}, {1010000, 25}, {3999000, 99}, {7560000, 189}, {2040000, 51},
        {40000, 1}, {9960000, 249}, {5000000, 125},
    };
    for (const auto &c : cases) EXPECT_EQ(SnapIndex(ctx.get(), c.t, 1), c.index) << c.t;
}

const AVCodec *FakeSurfaceLookup(const char *name);

// The surface decoder's current picture as the host would copy it out: the last frame
// decoded (`user` is the handle), its luma drawn into the BGRA buffer.
int CurrentPictureLoad(int64_t, int, int width, int height, void *buffer, void *user) {
    const AVFrame *f = static_cast<MediaCtx *>(user)->frame;
    auto *out = static_cast<uint8_t *>(buffer);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t v = f->data[0][size_t(y * f->height / height) * f->linesize[0] + x * f->width / width];
            uint8_t *px = out + (size_t(y) * width + x) * 4;
            px[0] = px[1] = px[2] = v;
            px[3] = 255;
        }
    return 1;
}

// Display times of a file's frames in µs from its start (the container's start time
// when above 0), sorted: ffprobe's reading.
std::vector<int64_t> FrameTimesUs(const std::string &path) {
    const nlohmann::json probe = kwtest::Ffprobe(path);
    double start = 0;
    if (probe.contains("format") && probe["format"].contains("start_time"))
        start = std::max(0.0, std::stod(probe["format"]["start_time"].get<std::string>()));
    std::vector<int64_t> out;
    for (const kwtest::ProbedPacket &p : kwtest::FfprobeVideoPackets(path))
        out.push_back(std::llround((p.pts_time - start) * 1000000));
    std::sort(out.begin(), out.end());
    return out;
}

// The frame whose display interval holds t (pts <= t < next pts) on every road: MP4, a
// transport stream and a frame shown longer than its stream's rate says; plain and
// cache mode; decoded pictures and pictures copied out of surfaces. Times on a frame,
// just after it, in its middle and just before the next, forward and then backward;
// the last frame holds every time up to its end. The answer is read from the counter
// drawn into the frames, the intervals from ffprobe.
TEST(MediaSnapshot, EveryRoadGivesTheFrameWhoseIntervalHoldsTheTime) {
    struct Road { const char *file; bool cache, surface; std::vector<int> frames; };
    const std::vector<int> frames = {0, 1, 24, 25, 99, 100, 137, 248, 249};
    const std::vector<int> gap = {0, 23, 24, 25, 49};  // frame 24 stays 0.24 s
    const Road roads[] = {
        {"counter.mp4", false, false, frames}, {"counter.mp4", true, false, frames},
        {"counter.ts", false, false, frames},  {"counter.ts", true, false, frames},
        {"counter.mp4", false, true, frames},  {"counter.mp4", true, true, frames},
        {"counter_gap.mkv", false, false, gap}, {"counter_gap.mkv", false, true, gap},
        {"counter_gap.mkv", true, false, gap},
    };
    kw::tools::SetSurfaceDecoderLookupForTest(FakeSurfaceLookup);
    for (const Road &road : roads) {
        SCOPED_TRACE(std::string(road.file) + (road.cache ? " cache" : "") + (road.surface ? " surface" : ""));
        const std::vector<int64_t> pts = FrameTimesUs(Fixture(road.file));
        ASSERT_GT(pts.size(), size_t(road.frames.back()));
        const int64_t end = pts.back() + 40000;
        std::vector<int64_t> times;
        for (int f : road.frames) {
            const int64_t next = size_t(f + 1) < pts.size() ? pts[f + 1] : end;
            for (int64_t t : {pts[f], pts[f] + 1, (pts[f] + next) / 2, next - 1}) times.push_back(t);
        }
        const size_t forward = times.size();
        for (size_t i = forward; i-- > 0;) times.push_back(times[i]);
        CtxPtr ctx = Open(Fixture(road.file));
        ASSERT_TRUE(ctx);
        if (road.cache) {
            ASSERT_EQ(MediaUseCacheMode(ctx.get()), 1);
        }
        if (road.surface) {
            ASSERT_EQ(MediaSetDecoderSurfaceCallback(ctx.get(), 7), 1);
            ASSERT_EQ(MediaSetLoadDataCallBack(ctx.get(), CurrentPictureLoad, ctx.get()), 1);
        }
        for (size_t i = 0; i < times.size(); ++i) {
            const int64_t t = times[i];
            const int want = int(std::upper_bound(pts.begin(), pts.end(), t) - pts.begin()) - 1;
            EXPECT_EQ(SnapIndex(ctx.get(), t, 1), want) << t << (i < forward ? " forward" : " backward");
            // Without the cache mode only the answer and the frame after it stay.
            int nodes = 0;
            for (const MediaFrameCacheNode *n = ctx->cache_head; n; n = n->next) ++nodes;
            if (!road.cache) {
                EXPECT_LE(nodes, 2) << t;
            }
        }
        EXPECT_EQ(MediaIsOpaqe(ctx.get()), road.surface ? 1 : 0);
    }
    kw::tools::SetSurfaceDecoderLookupForTest(nullptr);
}

// Every frame of a transport stream, in an order that seeks back and forth: its own
// seek lands on any packet, and its times start at 1.48 s.
TEST(MediaSnapshot, TransportStreamIsFrameExactAtEveryFrame) {
    CtxPtr ctx = Open(Fixture("counter.ts"));
    ASSERT_TRUE(ctx);
    for (int n = 0; n < 250; ++n) {
        const int i = n * 97 % 250;
        EXPECT_EQ(SnapIndex(ctx.get(), i * 40000, 1), i) << "frame " << i;
    }
}

// Files that state no duration (WebM recorded live into a pipe) or a wrong one (36
// hours claimed for 2 s): the duration is never a negative time, snapshots answer
// forward and backward, and the key-frame scan finds where the file really ends.
TEST(MediaSnapshot, FilesWithoutATrueDuration) {
    for (const char *file : {"live.webm", "long_claim.mkv"}) {
        SCOPED_TRACE(file);
        CtxPtr ctx = Open(Fixture(file));
        ASSERT_TRUE(ctx);
        EXPECT_GE(MediaGetDuration(ctx.get()), 0);
        // 50 frames of 40 ms (their times a little late, behind the audio's priming):
        // times in the middle of frames 25, 49 and 10.
        EXPECT_EQ(SnapIndex(ctx.get(), 1030000, 1), 25);
        EXPECT_EQ(SnapIndex(ctx.get(), 1990000, 1), 49);
        EXPECT_EQ(SnapIndex(ctx.get(), 430000, 1), 10);
        const int64_t end = MediaScanEnd(ctx.get(), nullptr);
        EXPECT_NEAR(ctx->scan_video_end.load(), 2000000, 30000);
        EXPECT_GE(end, ctx->scan_video_end.load());
    }
    EXPECT_EQ(MediaOpen(Fixture("tiny.webm").c_str()), nullptr);
}

int CountingInterrupt(void *opaque);

// Waits (bounded) until the handle's key-frame scan has published a key frame at or
// after `seconds`: which way a snapshot goes depends on the index it finds.
bool WaitForKeyFramesUpTo(MediaCtx *ctx, double seconds) {
    const auto reached = [&] {
        double last = -1;
        for (const KeyFrameTimeNode *n = ctx->keyframe_list.load(std::memory_order_acquire); n;
             n = std::atomic_ref<KeyFrameTimeNode *const>(n->next).load(std::memory_order_acquire))
            last = n->time;
        return last >= seconds;
    };
    return kw::platform::PollUntil(reached, 2, 30000) == kw::platform::PollResult::Met;
}

// A target just after the last frame decoded is reached by decoding on, without a seek
// back to the key frame: a few polls of the decode loop instead of a whole group.
TEST(MediaSnapshot, NearTargetsDecodeOnWithoutSeeking) {
    CtxPtr ctx = Open(Fixture("counter.mp4"));
    ASSERT_TRUE(ctx);
    std::atomic<int> polls{0};
    ASSERT_EQ(MediaSetInterrupt(ctx.get(), CountingInterrupt, &polls), 1);
    ASSERT_TRUE(WaitForKeyFramesUpTo(ctx.get(), 7.0));  // the key frame near 8 s
    EXPECT_EQ(SnapIndex(ctx.get(), 5600000, 1), 140);
    int before = polls.load();
    EXPECT_EQ(SnapIndex(ctx.get(), 5680000, 1), 142);
    EXPECT_LT(polls.load() - before, 10);
    // Far from the last frame, nearer to a key frame: a seek, which decodes its group.
    before = polls.load();
    EXPECT_EQ(SnapIndex(ctx.get(), 8400000, 1), 210);
    EXPECT_GT(polls.load() - before, 10);
}

TEST(MediaSnapshot, FastModeGivesAKeyFrame) {
    CtxPtr ctx = Open(Fixture("counter.mp4"));
    ASSERT_TRUE(ctx);
    const std::vector<double> keys = KeyFrameTimes(Fixture("counter.mp4"));
    ASSERT_GE(keys.size(), 5u);
    for (int64_t t : {0LL, 1500000LL, 2000000LL, 4100000LL, 7900000LL}) {
        const int index = SnapIndex(ctx.get(), t, 0);
        ASSERT_GE(index, 0) << t;
        EXPECT_EQ(index % 50, 0) << t;  // a key frame every 50 frames
        // After an accurate request near it, too.
        ASSERT_GE(SnapIndex(ctx.get(), t + 41000, 1), 0);
        EXPECT_EQ(SnapIndex(ctx.get(), t + 20000, 0) % 50, 0) << t;
    }
}

TEST(MediaSnapshot, PixelsMatchFfmpegsDecode) {
    const std::string path = Fixture("counter.mp4");
    struct Case { const char *file; double t; int w, h; bool yuv; };
    const Case cases[] = {
        {"counter.mp4", 3.0, 160, 120, false},
        {"counter.mp4", 6.52, 320, 240, false},
        {"counter.mp4", 4.4, 200, 150, true},
        {"counter_rot90.mp4", 2.2, 240, 320, false},  // ffmpeg turns it too
        {"counter_rot90.mp4", 2.2, 120, 160, false},
        {"counter_vp8.webm", 1.2, 160, 120, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.t));
        CtxPtr ctx = Open(Fixture(c.file));
        ASSERT_TRUE(ctx);
        if (c.yuv) {
            ASSERT_EQ(MediaUserYUV420P(ctx.get()), 1);
        }
        const size_t bytes = c.yuv ? size_t(c.w) * c.h * 3 / 2 : size_t(c.w) * c.h * 4;
        Buffer b(bytes);
        int64_t t = static_cast<int64_t>(c.t * 1000000);
        ASSERT_EQ(MediaSnapshot(ctx.get(), &t, c.w, c.h, b.get(), 1), 1);
        EXPECT_TRUE(b.GuardIntact());
        const std::vector<uint8_t> ours(b.data.begin(), b.data.begin() + bytes);
        const std::vector<uint8_t> ref = FfmpegFrame(Fixture(c.file), c.t, c.w, c.h, c.yuv ? "yuv420p" : "bgra");
        ExpectClose(ours, ref, 1.5, 40);
        if (!c.yuv && c.w == 160 && std::string(c.file) == "counter.mp4") {
            EXPECT_EQ(ReadIndex(ours.data(), c.w, c.h, 4), 75);
        }
        if (c.yuv) {
            EXPECT_EQ(ReadIndex(ours.data(), c.w, c.h, 1), 110);
        }
    }
}

// Only quarter and half turns turn the picture; another angle leaves it as it is.
TEST(MediaSnapshot, OtherAnglesAreNotTurned) {
    kwtest::TempFolder tmp;
    const std::string path = tmp.file("rot45.mp4");
    ASSERT_TRUE(RemuxWithRotation(Fixture("counter.mp4"), path, -45));
    CtxPtr ctx = Open(path);
    ASSERT_TRUE(ctx);
    EXPECT_NE(ctx->rotation % 90, 0);
    EXPECT_EQ(SnapIndex(ctx.get(), 2400000, 1), 60);
}

// Past the end: the last frame (the decoder drained), then kind 15 once the end is known;
// with the trailer status, kind 15 at once.
TEST(MediaSnapshot, EndOfStream) {
    {
        CtxPtr ctx = Open(Fixture("counter.mp4"));
        ASSERT_TRUE(ctx);
        EXPECT_EQ(SnapIndex(ctx.get(), 12000000, 1), 249);
        int r = 0;
        EXPECT_EQ(SnapIndex(ctx.get(), 12000000, 1, 160, 120, &r), -1);
        EXPECT_EQ(Kind(r), SLIDE_ERR_BEYOND_END);
        EXPECT_EQ(SnapIndex(ctx.get(), 9000000, 1), 225);  // earlier times still work
        // The last frame (at 9.96 s) holds every time up to its end.
        EXPECT_EQ(SnapIndex(ctx.get(), 9999999, 1), 249);
        EXPECT_EQ(SnapIndex(ctx.get(), 10000000, 1, 160, 120, &r), -1);
        EXPECT_EQ(Kind(r), SLIDE_ERR_BEYOND_END);
    }
    {
        CtxPtr ctx = Open(Fixture("counter.mp4"));
        ASSERT_TRUE(ctx);
        ASSERT_EQ(MediaSetMoreTrialerTimeNotifyStauts(ctx.get(), 1), 1);
        int r = 0;
        EXPECT_EQ(SnapIndex(ctx.get(), 12000000, 1, 160, 120, &r), -1);
        EXPECT_EQ(Kind(r), SLIDE_ERR_BEYOND_END);
    }
    {  // the next-frame requests walk every frame to the last one, from the frame
       // delivered for a time between two frames
        CtxPtr ctx = Open(Fixture("counter.mp4"));
        ASSERT_TRUE(ctx);
        int64_t t = 9010000;
        Buffer b(160 * 120 * 4);
        ASSERT_EQ(MediaSnapshot(ctx.get(), &t, 160, 120, b.get(), 1), 1);
        EXPECT_EQ(ReadIndex(b.get(), 160, 120, 4), 225);
        for (int want = 226; want <= 249; ++want) {
            t = INT64_MIN;
            ASSERT_EQ(MediaSnapshot(ctx.get(), &t, 160, 120, b.get(), 1), 1);
            EXPECT_EQ(ReadIndex(b.get(), 160, 120, 4), want);
            EXPECT_NEAR(t, want * 40000, 1000);
        }
    }
}

int CountingInterrupt(void *opaque) {
    ++*static_cast<std::atomic<int> *>(opaque);
    return 0;
}

// Stepping backwards in cache mode: one decode, then answers from the cache (no
// decoding: the interrupt callback is not polled), at any size: the cache keeps the
// decoded frames and draws them at the size asked.
TEST(MediaSnapshot, BackwardStepsComeFromTheFrameCache) {
    CtxPtr ctx = Open(Fixture("counter.mp4"));
    ASSERT_TRUE(ctx);
    std::atomic<int> polls{0};
    ASSERT_EQ(MediaUseCacheMode(ctx.get()), 1);
    ASSERT_EQ(MediaSetInterrupt(ctx.get(), CountingInterrupt, &polls), 1);
    EXPECT_EQ(SnapIndex(ctx.get(), 5000000, 1), 125);
    const int after_first = polls.load();
    EXPECT_GT(after_first, 0);
    EXPECT_EQ(SnapIndex(ctx.get(), 4950000, 1), 123);
    EXPECT_EQ(SnapIndex(ctx.get(), 4910000, 1), 122);
    EXPECT_EQ(polls.load(), after_first);
    Buffer cached(80 * 60 * 4), fresh(80 * 60 * 4);
    int64_t t = 4910000;
    ASSERT_EQ(MediaSnapshot(ctx.get(), &t, 80, 60, cached.get(), 1), 1);
    EXPECT_EQ(polls.load(), after_first);
    EXPECT_TRUE(cached.GuardIntact());
    EXPECT_EQ(ReadIndex(cached.get(), 80, 60, 4), 122);
    CtxPtr other = Open(Fixture("counter.mp4"));
    ASSERT_TRUE(other);
    t = 4910000;
    ASSERT_EQ(MediaSnapshot(other.get(), &t, 80, 60, fresh.get(), 1), 1);
    EXPECT_TRUE(cached.data == fresh.data);
}

// The frame cache keeps decoded frames within its limit (the default one included):
// a run backwards through a group of pictures decodes again when the frames it needs
// were let go, and every answer is still the right frame.
TEST(MediaSnapshot, TheFrameCacheStaysWithinItsLimit) {
    CtxPtr ctx = Open(Fixture("counter.mp4"));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->nMaxCacheSize, kDefaultFrameCacheBytes);
    ASSERT_EQ(MediaUseCacheMode(ctx.get()), 1);
    ASSERT_EQ(MediaSetMaxCacheSize(ctx.get(), 1), 1);  // a few frames of 320 x 240
    int64_t most = 0;
    for (int i = 249; i >= 180; --i) {
        ASSERT_EQ(SnapIndex(ctx.get(), i * 40000, 1), i);
        most = std::max(most, ctx->cached_bytes);
        ASSERT_LE(ctx->cached_bytes, int64_t(1) << 20);
    }
    EXPECT_GT(most, int64_t(1) << 19);
}

struct StopAfter {
    std::atomic<int> polls{0};
    int limit = 0;
};
int InterruptAfter(void *opaque) {
    auto *s = static_cast<StopAfter *>(opaque);
    return ++s->polls > s->limit ? 1 : 0;
}

TEST(MediaSnapshot, InterruptDeliversTheFrameDecodedSoFar) {
    CtxPtr ctx = Open(Fixture("counter.mp4"));
    ASSERT_TRUE(ctx);
    StopAfter stop;
    stop.limit = 30;
    ASSERT_EQ(MediaSetInterrupt(ctx.get(), InterruptAfter, &stop), 1);
    const int index = SnapIndex(ctx.get(), 7800000, 1);  // key frame at 6.0 s (150)
    EXPECT_GE(index, 150);
    EXPECT_LT(index, 195);
    // Interrupted before any frame: nothing to deliver.
    stop.polls = 0;
    stop.limit = 0;
    int r = 0;
    EXPECT_EQ(SnapIndex(ctx.get(), 2000000, 1, 160, 120, &r), -1);
    EXPECT_EQ(Kind(r), SLIDE_ERR_FRAME_FETCH);
}

// The picture size changes in the middle of the stream: every frame is still drawn
// whole (the scalers follow the frame, not the codec's first size).
TEST(MediaSnapshot, PictureSizeChangeMidStream) {
    CtxPtr ctx = Open(Fixture("size_change.ts"));
    ASSERT_TRUE(ctx);
    Buffer b(160 * 120 * 4);
    std::vector<int> seen;
    for (int i = 0; i < 50; ++i) {
        int64_t t = INT64_MIN;
        if (MediaSnapshot(ctx.get(), &t, 160, 120, b.get(), 1) != 1) break;
        ASSERT_TRUE(b.GuardIntact());
        seen.push_back(ReadIndex(b.get(), 160, 120, 4));
    }
    ASSERT_EQ(seen.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i % 25) << i;
}

TEST(MediaSnapshot, BadArgumentsAndFilesWithoutVideo) {
    CtxPtr ctx = Open(Fixture("counter.mp4"));
    ASSERT_TRUE(ctx);
    Buffer b(64);
    int64_t t = 0;
    const struct { int w, h; } sizes[] = {{0, 10}, {10, 0}, {-4, 4}, {65536, 65536}, {46341, 46341}};
    for (const auto &s : sizes) EXPECT_EQ(Kind(MediaSnapshot(ctx.get(), &t, s.w, s.h, b.get(), 1)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(MediaSnapshot(ctx.get(), nullptr, 4, 4, b.get(), 1)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(MediaSnapshot(ctx.get(), &t, 4, 4, nullptr, 1)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(MediaSnapshot(nullptr, &t, 4, 4, b.get(), 1)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_TRUE(b.GuardIntact());

    CtxPtr audio = Open(Fixture("a.m4a"));
    ASSERT_TRUE(audio);
    EXPECT_EQ(MediaGetDuration(audio.get()), 1000000);
    EXPECT_EQ(Kind(MediaSnapshot(audio.get(), &t, 4, 4, b.get(), 1)), SLIDE_ERR_BAD_ARGUMENT);

    for (const std::string &p : {std::string(), std::string("noext"), Fixture("junk.mp4"), Fixture("none.mp4"),
                                 Fixture(std::string(1100, 'x') + ".mp4")})
        EXPECT_EQ(MediaOpen(p.c_str()), nullptr) << p.size();
    EXPECT_EQ(MediaOpen(nullptr), nullptr);

    // A file that the WebP library refuses is read by FFmpeg like any other.
    CtxPtr named = Open(Fixture("video_named.webp"));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->webp, nullptr);
    EXPECT_EQ(SnapIndex(named.get(), 2000000, 1), 50);
}

TEST(MediaSnapshot, SettersAndGettersOfANullHandle) {
    EXPECT_EQ(Kind(MediaGetInfo(nullptr, nullptr, nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(MediaGetDuration(nullptr), 0);
    EXPECT_EQ(MediaIsOpaqe(nullptr), 0);
    EXPECT_EQ(Kind(MediaSetInterrupt(nullptr, nullptr, nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(MediaSetMaxInputBufferSize(nullptr, 1)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(MediaSetDecoderSurfaceCallback(nullptr, 1)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(MediaSetLoadDataCallBack(nullptr, nullptr, nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(MediaUseCacheMode(nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(MediaUserYUV420P(nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(MediaSetMaxCacheSize(nullptr, 1)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(MediaSetMoreTrialerTimeNotifyStauts(nullptr, 1)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(MediaClose(nullptr)), SLIDE_ERR_BAD_ARGUMENT);

    CtxPtr ctx = Open(Fixture("counter.mp4"));
    ASSERT_TRUE(ctx);
    ASSERT_EQ(MediaSetMaxCacheSize(ctx.get(), 100), 1);
    EXPECT_EQ(ctx->nMaxCacheSize, 104857600);
    MediaVideoInfo v{};
    MediaAudioInfo a{};
    ASSERT_EQ(MediaGetInfo(ctx.get(), &a, &v), 1);
    EXPECT_EQ(v.nWidth, 320);
    EXPECT_EQ(v.nHeight, 240);
    EXPECT_STREQ(v.szCodecName, "h264");
    EXPECT_EQ(MediaIsOpaqe(ctx.get()), 0);
}

// A close while the key-frame scan is still reading ends it and frees everything.
TEST(MediaSnapshot, CloseDuringTheKeyFrameScan) {
    for (int i = 0; i < 5; ++i) {
        MediaCtx *ctx = MediaOpen(Fixture("keyframes.mp4").c_str());
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(MediaClose(ctx), 1);
    }
    // Left to finish, the scan indexes every key frame (one per frame here).
    CtxPtr ctx = Open(Fixture("keyframes.mp4"));
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(ctx->keyframe_thread_started);
    pthread_join(ctx->keyframe_thread, nullptr);
    ctx->keyframe_thread_started = false;
    int nodes = 0;
    for (const KeyFrameTimeNode *n = ctx->keyframe_list.load(); n; n = n->next) ++nodes;
    EXPECT_EQ(nodes, 3000);
}

// ------------------------------------------------------------ the surface branch

const AVCodec *FakeSurfaceLookup(const char *name) {
    return std::strcmp(name, "x264vorn") == 0 ? avcodec_find_decoder(AV_CODEC_ID_H264) : nullptr;
}

struct LoadCalls {
    int calls = 0;
    int64_t surface_id = 0;
    int rotation = -1, width = 0, height = 0;
};
int FakeLoadData(int64_t surface_id, int rotation, int width, int height, void *buffer, void *user) {
    auto *c = static_cast<LoadCalls *>(user);
    ++c->calls;
    c->surface_id = surface_id;
    c->rotation = rotation;
    c->width = width;
    c->height = height;
    std::memset(buffer, 0x42, static_cast<size_t>(width) * height * 4);
    return 1;
}

TEST(MediaSnapshot, SurfaceDecoderHandsPicturesToTheHost) {
    kw::tools::SetSurfaceDecoderLookupForTest(FakeSurfaceLookup);
    const int hw_before = g_nHwCodecOpened.load();
    {
        CtxPtr ctx = Open(Fixture("counter_rot90.mp4"));
        ASSERT_TRUE(ctx);
        LoadCalls calls;
        ASSERT_EQ(MediaSetDecoderSurfaceCallback(ctx.get(), 7), 1);
        ASSERT_EQ(MediaSetLoadDataCallBack(ctx.get(), FakeLoadData, &calls), 1);
        Buffer b(120 * 160 * 4);
        int64_t t = 1000000;
        ASSERT_EQ(MediaSnapshot(ctx.get(), &t, 120, 160, b.get(), 1), 1);
        EXPECT_EQ(MediaIsOpaqe(ctx.get()), 1);
        EXPECT_EQ(g_nHwCodecOpened.load(), hw_before + 1);
        EXPECT_EQ(calls.calls, 1);
        EXPECT_EQ(calls.surface_id, static_cast<int32_t>(reinterpret_cast<uintptr_t>(ctx.get()) & 0xFFFFFFFFu));
        EXPECT_EQ(calls.rotation, 270);
        EXPECT_EQ(calls.width, 120);
        EXPECT_EQ(calls.height, 160);
        EXPECT_EQ(b.data[0], 0x42);
        EXPECT_TRUE(b.GuardIntact());
        // Cache mode: the frames before the target are cached through the host too.
        ASSERT_EQ(MediaUseCacheMode(ctx.get()), 1);
        t = 3000000;
        ASSERT_EQ(MediaSnapshot(ctx.get(), &t, 120, 160, b.get(), 1), 1);
        EXPECT_GT(calls.calls, 2);
        EXPECT_NE(ctx->cache_head, nullptr);
    }
    EXPECT_EQ(g_nHwCodecOpened.load(), hw_before);
    kw::tools::SetSurfaceDecoderLookupForTest(nullptr);
    // Without the surface decoder the same request decodes in software.
    CtxPtr ctx = Open(Fixture("counter.mp4"));
    ASSERT_TRUE(ctx);
    ASSERT_EQ(MediaSetDecoderSurfaceCallback(ctx.get(), 7), 1);
    EXPECT_EQ(SnapIndex(ctx.get(), 1000000, 1), 25);
    EXPECT_EQ(MediaIsOpaqe(ctx.get()), 0);
}

// ------------------------------------------------------------ pictures and WebP

class MediaSnapshotPictures : public ::testing::Test {
protected:
    void SetUp() override { KwImageCacheClear(); }
    void TearDown() override { KwImageCacheClear(); }
};

TEST_F(MediaSnapshotPictures, PicturesAreStoredAtMost1920AndCachedOnce) {
    const struct { const char *file; int w, h, sw, sh; } cases[] = {
        {"big.jpg", 4000, 3000, 1920, 1440},
        {"wide1920.png", 1920, 1200, 1920, 1200},
        {"large2400.png", 2400, 1600, 1920, 1280},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        KwImageCacheClear();
        for (int round = 0; round < 2; ++round) {
            CtxPtr ctx = Open(Fixture(c.file));
            ASSERT_TRUE(ctx);
            MediaVideoInfo v{};
            ASSERT_EQ(MediaGetInfo(ctx.get(), nullptr, &v), 1);
            EXPECT_EQ(v.nWidth, c.w);
            EXPECT_EQ(v.nHeight, c.h);
            EXPECT_EQ(MediaGetDuration(ctx.get()), 0);
            EXPECT_EQ(ctx->input, nullptr);
            EXPECT_FALSE(ctx->keyframe_thread_started);
            int sw = 0, sh = 0;
            ASSERT_EQ(KwImageCacheLookupSize(Fixture(c.file).c_str(), nullptr, nullptr, &sw, &sh), 1);
            EXPECT_EQ(sw, c.sw);
            EXPECT_EQ(sh, c.sh);
            EXPECT_EQ(KwImageCacheTotalBytes(), int64_t(c.sw) * c.sh * 4);
        }
    }
    // A snapshot of a cached picture is drawn from the cache.
    CtxPtr ctx = Open(Fixture("large2400.png"));
    Buffer b(48 * 32 * 4);
    int64_t t = 0;
    ASSERT_EQ(MediaSnapshot(ctx.get(), &t, 48, 32, b.get(), 1), 1);
    EXPECT_TRUE(b.GuardIntact());
    EXPECT_NEAR(b.data[0], 0xcc, 5);  // blue
    EXPECT_NEAR(b.data[1], 0x66, 5);
    EXPECT_NEAR(b.data[2], 0x33, 5);
    // Taken out of the cache, the picture is read from its file again.
    KwImageCacheClear();
    std::fill(b.data.begin(), b.data.begin() + 48 * 32 * 4, 0);
    ASSERT_EQ(MediaSnapshot(ctx.get(), &t, 48, 32, b.get(), 1), 1);
    EXPECT_NEAR(b.data[1], 0x66, 5);
}

TEST_F(MediaSnapshotPictures, WebpFramesAndTheLastOneAgain) {
    {
        CtxPtr ctx = Open(Fixture("still.webp"));
        ASSERT_TRUE(ctx);
        ASSERT_NE(ctx->webp, nullptr);
        for (int round = 0; round < 3; ++round) {
            Buffer b(40 * 30 * 4);
            std::fill(b.data.begin(), b.data.begin() + 40 * 30 * 4, 0);
            int64_t t = 0;
            ASSERT_EQ(MediaSnapshot(ctx.get(), &t, 40, 30, b.get(), 1), 1) << round;
            EXPECT_NEAR(b.data[1], 0xa0, 3) << round;  // green of 0x20a040
            EXPECT_EQ(b.data[3], 255) << round;
        }
    }
    CtxPtr ctx = Open(Fixture("anim.webp"));
    ASSERT_TRUE(ctx);
    Buffer b(80 * 60 * 4);
    // Frames of 0.1 s: the one whose interval holds the time, forward and back.
    const struct { int64_t t; int index; } steps[] = {{0, 0},       {300000, 3}, {650000, 6}, {699999, 6},
                                                      {700000, 7},  {250000, 2}, {5000000, 9}, {6000000, 9},
                                                      {99999, 0}};
    for (const auto &s : steps) {
        int64_t t = s.t;
        ASSERT_EQ(MediaSnapshot(ctx.get(), &t, 80, 60, b.get(), 1), 1) << s.t;
        EXPECT_EQ(ReadIndex(b.get(), 80, 60, 4), s.index) << s.t;
    }
}

}  // namespace
