/*
 * Exercises the packet queue through put, get and flush, checking return codes along with the
 * element count and byte total after each step. A put stores its own copy or reference, so
 * producers may reuse their buffers at once, and a get hands the stored pixels to the caller, who
 * frees them. The queue's kind decides which put is accepted and whether a timestamp travels with
 * the frame. The last test runs several producers against one consumer.
 */
#include "media/packet_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
}

namespace {

// Sets the kind after a successful init. The destructor flushes, so elements still queued are
// released even when a failed ASSERT leaves the test early.
struct Queue {
    PacketQueue q{};
    explicit Queue(int kind) {
        EXPECT_EQ(PacketQueueInit(&q), 1);
        q.kind = kind;
    }
    ~Queue() { PacketQueueFlush(&q); }
};

// The buffer borrows px. Its size is passed separately from the row bytes: width 10 gives 40,
// while some tests pass 100.
VideoFrameBuffer Frame(uint8_t *px, int size, int w = 10) {
    return VideoFrameBuffer{1000, w, 1, w * 4, px, size, 0};
}

TEST(PacketQueue, NeverInitialisedQueueTakesNothing) {
    PacketQueue q{};
    uint8_t px[100] = {};
    VideoFrameBuffer f = Frame(px, 100);
    // Put returns 0 here too, so only the count shows that nothing was stored.
    EXPECT_EQ(PacketQueuePut(&q, &f), 0);
    EXPECT_EQ(q.count.load(), 0);
    VideoFrameBuffer out{};
    EXPECT_EQ(PacketQueueGet(&q, &out), 0);
}

TEST(PacketQueue, BufferTotalsCountNodeOverhead) {
    Queue qq(kPacketQueueFrames);
    PacketQueue &q = qq.q;
    VideoFrameBuffer out{};
    EXPECT_EQ(PacketQueueGet(&q, &out), 0);
    EXPECT_EQ(q.count.load(), 0);
    EXPECT_EQ(q.byte_total.load(), 0);

    uint8_t a[100], b[100];
    memset(a, 0xA1, sizeof(a));
    memset(b, 0xB2, sizeof(b));
    VideoFrameBuffer fa = Frame(a, 100), fb = Frame(b, 100);
    ASSERT_EQ(PacketQueuePut(&q, &fa), 0);
    ASSERT_EQ(PacketQueuePut(&q, &fb), 0);
    memset(a, 0, sizeof(a));  // the queue holds its own copy
    EXPECT_EQ(q.count.load(), 2);
    // Each element counts 100 pixel bytes plus 80 for its node: 2 * 180 = 360, and one get takes
    // off 180.
    EXPECT_EQ(q.byte_total.load(), 360);

    ASSERT_EQ(PacketQueueGet(&q, &out), 1);
    EXPECT_EQ(q.count.load(), 1);
    EXPECT_EQ(q.byte_total.load(), 180);
    ASSERT_NE(out.pixels, nullptr);
    EXPECT_NE(out.pixels, a);
    EXPECT_EQ(out.size, 100);
    EXPECT_EQ(out.pixels[0], 0xA1);
    EXPECT_EQ(out.pixels[99], 0xA1);
    av_free(out.pixels);
}

TEST(PacketQueue, FlushEmptiesAndQueueStaysUsable) {
    Queue qq(kPacketQueueFrames);
    uint8_t px[16] = {1};
    VideoFrameBuffer f = Frame(px, 16, 4);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(PacketQueuePut(&qq.q, &f), 0);
    PacketQueueFlush(&qq.q);
    EXPECT_EQ(qq.q.count.load(), 0);
    EXPECT_EQ(qq.q.byte_total.load(), 0);
    VideoFrameBuffer out{};
    EXPECT_EQ(PacketQueueGet(&qq.q, &out), 0);
    // No second init is needed after a flush.
    ASSERT_EQ(PacketQueuePut(&qq.q, &f), 0);
    ASSERT_EQ(PacketQueueGet(&qq.q, &out), 1);
    EXPECT_EQ(out.pixels[0], 1);
    av_free(out.pixels);
}

TEST(PacketQueue, AbortMakesEveryGetFail) {
    Queue qq(kPacketQueueStampedFrames);
    uint8_t px[8] = {};
    VideoFrameBuffer f = Frame(px, 8, 2);
    ASSERT_EQ(PacketQueuePut(&qq.q, &f, 1234), 0);
    qq.q.abort_request.store(1);
    VideoFrameBuffer out{};
    int64_t ts = 0;
    EXPECT_EQ(PacketQueueGet(&qq.q, &out, &ts), -1);
    // The aborted get left the element queued, so clearing the flag makes it available again with
    // its timestamp.
    EXPECT_EQ(qq.q.count.load(), 1);
    qq.q.abort_request.store(0);
    ASSERT_EQ(PacketQueueGet(&qq.q, &out, &ts), 1);
    EXPECT_EQ(ts, 1234);
    av_free(out.pixels);
}

TEST(PacketQueue, PacketsAreReferencedCopies) {
    Queue qq(kPacketQueuePackets);
    AVPacket *p = av_packet_alloc();
    ASSERT_EQ(av_new_packet(p, 50), 0);
    memset(p->data, 7, 50);
    p->pts = 42;
    p->stream_index = 3;
    ASSERT_EQ(PacketQueuePut(&qq.q, p), 0);
    av_packet_unref(p);  // the producer's packet may go at once
    // A packet node adds 96 bytes, against 80 for a plain frame.
    EXPECT_EQ(qq.q.byte_total.load(), 50 + 96);

    // A frame put on a packet queue is ignored.
    uint8_t px[4] = {};
    VideoFrameBuffer f = Frame(px, 4, 1);
    EXPECT_EQ(PacketQueuePut(&qq.q, &f), 0);
    EXPECT_EQ(qq.q.count.load(), 1);

    ASSERT_EQ(PacketQueueGet(&qq.q, p), 1);
    EXPECT_EQ(p->pts, 42);
    EXPECT_EQ(p->stream_index, 3);
    ASSERT_EQ(p->size, 50);
    EXPECT_EQ(p->data[49], 7);
    EXPECT_EQ(qq.q.byte_total.load(), 0);
    av_packet_free(&p);
}

TEST(PacketQueue, ThreadedPutsAndGetsKeepOrderAndTotals) {
    Queue qq(kPacketQueueStampedFrames);
    constexpr int kProducers = 4, kPerProducer = 2000;
    std::atomic<int> received{0};
    std::atomic<bool> bad{false};
    // Only the consumer touches this. Starting at -1 lets sequence number 0 pass the order check.
    std::vector<int64_t> last(kProducers, -1);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            uint8_t px[32];
            for (int i = 0; i < kPerProducer; ++i) {
                memset(px, p, sizeof(px));
                VideoFrameBuffer f = Frame(px, 1 + i % 32, 8);
                // The stamp carries producer and sequence: p = 2, i = 5 gives 2000005, which the
                // consumer splits again. This needs kPerProducer to stay at or below 1000000.
                if (PacketQueuePut(&qq.q, &f, int64_t(p) * 1000000 + i) != 0) bad = true;
            }
        });
    }
    std::thread consumer([&] {
        VideoFrameBuffer out{};
        int64_t ts = 0;
        while (received.load() < kProducers * kPerProducer) {
            int r = PacketQueueGet(&qq.q, &out, &ts);
            // An empty queue returns without waiting, so the consumer yields and polls again.
            if (r != 1) {
                std::this_thread::yield();
                continue;
            }
            int p = int(ts / 1000000), i = int(ts % 1000000);
            // Each producer's elements come out in its own order, intact.
            if (p < 0 || p >= kProducers || i <= last[p] || out.size != 1 + i % 32 || out.pixels[0] != p) bad = true;
            last[p] = i;
            av_free(out.pixels);
            received.fetch_add(1);
        }
    });
    for (auto &t : threads) t.join();
    consumer.join();
    // Strictly rising numbers per producer and 8000 elements received together rule out losses and
    // duplicates.
    EXPECT_FALSE(bad.load());
    EXPECT_EQ(qq.q.count.load(), 0);
    EXPECT_EQ(qq.q.byte_total.load(), 0);
}

}  // namespace
