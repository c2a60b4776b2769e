// Seeking: for every container, a table of targets is sought and decoded to, and
// the frame delivered must be the first frame at or after the target (its index is
// read back from the bars it draws). Also with a cut start, the no-op window, and the
// key-frame index against ffprobe.
#include "decoder_util.h"

#include <atomic>
#include <cmath>

#include "platform/poll.h"

using namespace dectest;

namespace {

struct Clip {
    const char *file;
    int fps;
    int frames;
};

std::ostream &operator<<(std::ostream &os, const Clip &c) { return os << c.file; }

class SeekTable : public testing::TestWithParam<Clip> {};

// Index of the first frame at or after t (µs); `frames` when there is none.
int Expected(const Clip &c, int64_t t) {
    const int64_t step = 1000000 / c.fps;
    int64_t idx = (t + step - 1) / step;
    return idx >= c.frames ? c.frames : static_cast<int>(idx);
}

// Seeks to `target` (file clock), decodes to it and returns the index of the frame
// delivered, or `frames` when the stream ended first.
int SeekAndRead(MediaDecoder *h, const Clip &c, int64_t target, int64_t cut) {
    const int r = MediaDecoderSeek(h, target);
    EXPECT_GE(r, 1);
    EXPECT_LE(r, 2);
    int64_t t = 0;
    if (!DecodeTo(h, target - cut, &t)) return c.frames;
    const int idx = FetchIndexNV12(h);
    // The delivered time belongs to the frame whose index it shows.
    EXPECT_NEAR(static_cast<double>(t + cut), idx * 1000000.0 / c.fps, 1000000.0 / c.fps / 2) << "target " << target;
    return idx;
}

TEST_P(SeekTable, DeliversFirstFrameAtOrAfterTarget) {
    const Clip c = GetParam();
    DecoderHandle h = OpenDecoder(kwtest::Fixture(c.file));
    ASSERT_NE(h, nullptr);
    const int64_t step = 1000000 / c.fps;
    const int64_t key = 1000000;  // the clips have a key frame every second
    const int64_t end = static_cast<int64_t>(c.frames) * step;
    const std::vector<int64_t> targets = {
        0,                  // start
        key - step,         // the frame before a key frame
        key,                // the key frame itself (a short step forward: no repositioning)
        key + key / 2 + 1,  // mid-GOP, between two frames
        end - end / 4,      // far ahead
        key / 2 + step / 2, // backward jump
        end / 2 + 3 * step, // forward again
        end - step,         // the last frame (needs draining)
        end + 1000000,      // past the end
        step * 5,           // backward after the end
    };
    for (int64_t t : targets) {
        SCOPED_TRACE(testing::Message() << c.file << " target " << t);
        EXPECT_EQ(SeekAndRead(h, c, t, 0), Expected(c, t));
    }
    CloseDecoder(h);
}

TEST_P(SeekTable, WithCutStart) {
    const Clip c = GetParam();
    const int64_t step = 1000000 / c.fps;
    const int64_t cut = 6 * step;
    OpenOptions o;
    o.cut_start = cut;
    DecoderHandle h = OpenDecoder(kwtest::Fixture(c.file), o);
    ASSERT_NE(h, nullptr);
    // The open positions the file at the cut start: media time 0 is that frame.
    int64_t t = -1;
    ASSERT_TRUE(DecodeTo(h, 0, &t));
    EXPECT_EQ(FetchIndexNV12(h), Expected(c, cut));
    const int64_t end = static_cast<int64_t>(c.frames) * step;
    // After a frame well past the cut, a backward target that is within 200 ms ahead
    // of that frame's time counted from the cut start must still reposition.
    const std::vector<int64_t> targets = {cut + 8 * step, cut + 4 * step, end / 2 + step, cut + step, end - step};
    for (int64_t target : targets) {
        SCOPED_TRACE(testing::Message() << c.file << " cut target " << target);
        EXPECT_EQ(SeekAndRead(h, c, target, cut), Expected(c, target));
    }
    CloseDecoder(h);
}

INSTANTIATE_TEST_SUITE_P(Containers, SeekTable,
                         testing::Values(Clip{"counter.mp4", 25, 100}, Clip{"counter.ts", 25, 100},
                                         Clip{"counter.mkv", 25, 100}, Clip{"counter_vp8.webm", 25, 100},
                                         Clip{"counter_vp9.webm", 25, 100}, Clip{"counter_opengop.mp4", 25, 100},
                                         Clip{"counter.gif", 10, 20}, Clip{"audio_first.mp4", 25, 100}),
                         [](const testing::TestParamInfo<Clip> &i) {
                             std::string n = i.param.file;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// Current frame 4.000 s, previous 3.960 s: targets up to 200 ms ahead, or between the
// two, need no repositioning.
TEST(SeekNoOp, WindowAroundTheCurrentFrame) {
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.mp4"));
    ASSERT_NE(h, nullptr);
    const struct {
        int64_t target;
        int expected;
    } cases[] = {{3980000, 2}, {4150000, 2}, {4000000, 2}, {4200000, 2}, {4250000, 1}, {3900000, 1}};
    for (const auto &tc : cases) {
        h->cur_frame_time = 4.0;
        h->prev_frame_time = 3.96;
        EXPECT_EQ(MediaDecoderSeek(h, tc.target), tc.expected) << tc.target;
    }
    // A repositioning seek forgets the frame times.
    EXPECT_EQ(h->cur_frame_time, kMediaDecoderNoFrameTime);
    CloseDecoder(h);
}

TEST(SeekErrors, MissingStreamOrHandle) {
    EXPECT_EQ(Kind(MediaDecoderSeek(nullptr, 0)), 17);
    DecoderHandle h(MediaDecoderLoad(kwtest::Fixture("counter.mp4").c_str()));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Kind(MediaDecoderSeek(h, 0)), 17);  // not opened: no video stream
    CloseDecoder(h);
}

// ---------------------------------------------------------------- key-frame index

void WaitIndex(MediaDecoder *h) {
    while (!h->index_done.load()) kw::platform::SleepMs(2);
}

std::vector<double> IndexTimes(MediaDecoder *h) {
    std::vector<double> out;
    pthread_mutex_lock(&h->list_mutex);
    for (const KeyFrameTimeNode *n = h->keyframe_list; n; n = n->next) out.push_back(n->time);
    pthread_mutex_unlock(&h->list_mutex);
    return out;
}

TEST(KeyFrameIndex, EqualsFfprobeKeyPackets) {
    for (const char *file : {"counter.mp4", "counter.ts", "counter_opengop.mp4"}) {
        SCOPED_TRACE(file);
        const std::string path = kwtest::Fixture(file);
        DecoderHandle h = OpenDecoder(path);
        ASSERT_NE(h, nullptr);
        WaitIndex(h);
        const std::vector<double> ours = IndexTimes(h);
        const double start = std::stod(kwtest::Ffprobe(path)["format"]["start_time"].get<std::string>());
        std::vector<double> keys;
        for (const auto &p : kwtest::FfprobeVideoPackets(path))
            if (p.key) keys.push_back(p.pts_time - start);
        ASSERT_EQ(ours.size(), keys.size());
        // The index keeps decoding times: at most the B-frame delay before the
        // presentation time.
        for (size_t i = 0; i < keys.size(); ++i) EXPECT_NEAR(ours[i], keys[i], 0.1) << i;
        pthread_mutex_lock(&h->list_mutex);
        EXPECT_NEAR(h->max_key_gap / 1e6, 1.0, 0.05);
        pthread_mutex_unlock(&h->list_mutex);
        CloseDecoder(h);
    }
}

TEST(KeyFrameIndex, OnlyH264AndHevc) {
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter_vp9.webm"));
    ASSERT_NE(h, nullptr);
    WaitIndex(h);
    EXPECT_TRUE(IndexTimes(h).empty());
    CloseDecoder(h);
}

TEST(KeyFrameIndex, AbortStopsTheScan) {
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.mp4"));
    ASSERT_NE(h, nullptr);
    WaitIndex(h);
    ASSERT_FALSE(IndexTimes(h).empty());
    AVFormatContext *ic = nullptr;
    ASSERT_EQ(avformat_open_input(&ic, kwtest::Fixture("counter.mp4").c_str(), nullptr, nullptr), 0);
    h->abort.store(1);
    MediaDecoderScanKeyFrames(h, ic);  // stops before the first packet: an empty list
    EXPECT_TRUE(IndexTimes(h).empty());
    avformat_close_input(&ic);
    CloseDecoder(h);
}

// The thread whose key-frame scans run; a scan on any other (a decoder's key-frame
// thread) is held on its first packet until its decoder is closed.
std::atomic<pthread_t> g_scanning_thread{};
void HoldOtherThreadsScans(MediaDecoder *h) {
    if (pthread_equal(pthread_self(), g_scanning_thread.load())) return;
    kw::platform::PollUntil([h] { return h->abort.load() != 0; }, 1, 20000);
}
struct ScanHook {
    explicit ScanHook(kw::decoder::ScanPacketHook hook) { kw::decoder::SetScanPacketHookForTest(hook); }
    ~ScanHook() { kw::decoder::SetScanPacketHookForTest(nullptr); }
};

// A transport stream opened with a cut start builds its index before seeking, and
// uses it to land before the target.
TEST(KeyFrameIndex, TransportStreamWithCutStartIndexesAtOpen) {
    // The index seen at the open is the open's own: the key-frame thread's scan, which
    // runs beside it, publishes nothing before the close.
    g_scanning_thread.store(pthread_self());
    const ScanHook hold(HoldOtherThreadsScans);
    const struct {
        const char *file;
        int64_t cut;
        bool indexed;
    } cases[] = {{"counter.ts", 2000000, true}, {"counter.ts", 400000000, false}, {"counter.mp4", 2000000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " cut " << c.cut);
        DecoderHandle h(MediaDecoderLoad(kwtest::Fixture(c.file).c_str()));
        ASSERT_NE(h, nullptr);
        h->cut_start = c.cut;
        ASSERT_EQ(MediaDecoderOpen(h), 1);
        EXPECT_EQ(IndexTimes(h).empty(), !c.indexed);
        EXPECT_EQ(h->index_time_limit, 0);
        EXPECT_EQ(h->ts_offset, -(c.cut + std::max<int64_t>(h->input->start_time, 0)));
        CloseDecoder(h);
    }
}

// The close is called with the decoder lock held while the key-frame thread runs: it
// must not wait for the thread forever.
TEST(KeyFrameIndex, CloseWithDecoderLockHeldDoesNotDeadlock) {
    for (int i = 0; i < 20; ++i) {
        DecoderHandle h;  // closed (after the lock is released) when an assertion fails
        DecodeLock lock;
        h.reset(MediaDecoderLoad(kwtest::Fixture("counter.ts").c_str()));
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(MediaDecoderOpen(h), 1);
        EXPECT_EQ(MediaDecoderClose(h.release()), 1);
    }
}

// ---------------------------------------------------------------- H.264 helpers

TEST(H264Helpers, AvccToAnnexB) {
    // avcC: version 1, profile, compat, level, 0xFF (4-byte lengths), one SPS, one PPS.
    const uint8_t avcc[] = {1, 0x64, 0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 1, 2, 3, 1, 0, 2, 0x68, 9};
    int total = 0, nal = 0;
    uint8_t *out = H264AvccToAnnexB(avcc, sizeof(avcc), &total, &nal);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(nal, 4);
    const uint8_t want[] = {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 9};
    ASSERT_EQ(total, static_cast<int>(sizeof(want)));
    EXPECT_EQ(memcmp(out, want, sizeof(want)), 0);
    av_free(out);

    // A unit longer than what remains, a record cut short, and no units at all.
    const uint8_t too_long[] = {1, 0x64, 0, 0x1E, 0xFF, 0xE1, 0, 40, 0x67, 1, 2, 3, 1, 0};
    EXPECT_EQ(H264AvccToAnnexB(too_long, sizeof(too_long), &total, &nal), nullptr);
    EXPECT_EQ(H264AvccToAnnexB(avcc, 9, &total, &nal), nullptr);
    const uint8_t none[] = {1, 0x64, 0, 0x1E, 0xFD, 0xE0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(H264AvccToAnnexB(none, sizeof(none), &total, &nal), nullptr);
    EXPECT_EQ(H264AvccToAnnexB(nullptr, 0, &total, &nal), nullptr);
}

TEST(H264Helpers, NextNalUnit) {
    const uint8_t buf[] = {9, 0, 0, 0, 1, 0x67, 5, 0, 0, 0, 1, 0x65, 7, 7, 0, 0, 1, 0, 0, 0, 1, 0x41};
    const int n = sizeof(buf);
    H264NalUnit u{};
    H264NextNalUnit(buf, n, 0, &u);
    EXPECT_EQ(u.pos, 1);
    EXPECT_EQ(u.type, 7);
    EXPECT_EQ(u.size, 6);
    H264NextNalUnit(buf, n, u.pos + u.size, &u);
    EXPECT_EQ(u.pos, 7);
    EXPECT_EQ(u.type, 5);
    EXPECT_EQ(u.size, 10);  // a three-byte 00 00 01 is not a start code here
    H264NextNalUnit(buf, n, u.pos + u.size, &u);
    EXPECT_EQ(u.pos, 17);
    EXPECT_EQ(u.type, 1);
    EXPECT_EQ(u.size, 5);
    H264NextNalUnit(buf, n, u.pos + u.size, &u);
    EXPECT_EQ(u.size, 0);
    const uint8_t cut[] = {0, 0, 0, 1};
    H264NextNalUnit(cut, 4, 0, &u);
    EXPECT_EQ(u.size, 4);  // a start code at the very end: a unit without a type byte
    EXPECT_EQ(u.type, 0);
}

}  // namespace

namespace {

// ---------------------------------------------------------------- repositioning

// A rewind to the cut start (the software reopen; the hardware fallback takes the
// same step) forgets the frame times: the next seek repositions instead of taking
// the target for the current frame and delivering the rewound file's first frame.
TEST(SeekAfterRewind, ReOpenSoftwareCoderForgetsThePosition) {
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.mp4"));
    ASSERT_NE(h, nullptr);
    int64_t t = 0;
    ASSERT_TRUE(DecodeTo(h, 2000000, &t));
    {
        DecodeLock lock;
        ASSERT_EQ(MediaDecoderReOpenSoftwareCoder(h), 1);
    }
    EXPECT_EQ(h->cur_frame_time, kMediaDecoderNoFrameTime);
    EXPECT_EQ(h->prev_frame_time, kMediaDecoderNoFrameTime);
    EXPECT_EQ(MediaDecoderSeek(h, 2000000), 1);
    ASSERT_TRUE(NextFrame(h, &t));
    int idx = FetchIndexNV12(h);
    EXPECT_GE(idx, 25) << "the first frame after the seek is near the target, not the file's start";
    while (t < 2000000) {
        ASSERT_TRUE(NextFrame(h, &t));
        idx = FetchIndexNV12(h);
    }
    EXPECT_EQ(idx, 50);
    CloseDecoder(h);
}

}  // namespace

namespace {

// An H.264 seek in a transport stream (Annex-B units) lands the index's lead before
// the key frame of the target's GOP; when that key frame is an IDR shown at or before
// the target, decoding starts there and does not step back one GOP more.
TEST(SeekLanding, AnnexBIdrBeforeTheTargetIsUsed) {
    DecoderHandle h = OpenDecoder(kwtest::Fixture("counter.ts"));
    ASSERT_NE(h, nullptr);
    WaitIndex(h);
    ASSERT_FALSE(IndexTimes(h).empty());
    const struct {
        int64_t target;
        int frame;    // delivered for the target
        int landing;  // first frame decoded after the seek, at least
    } cases[] = {{3200000, 80, 75}, {2040000, 51, 50}, {1480000, 37, 25}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "target " << c.target);
        ASSERT_EQ(MediaDecoderSeek(h, c.target), 1);
        int64_t t = 0;
        ASSERT_TRUE(NextFrame(h, &t));
        int idx = FetchIndexNV12(h);
        EXPECT_GE(idx, c.landing);
        while (t < c.target) {
            ASSERT_TRUE(NextFrame(h, &t));
            idx = FetchIndexNV12(h);
        }
        EXPECT_EQ(idx, c.frame);
    }
    CloseDecoder(h);
}

}  // namespace
