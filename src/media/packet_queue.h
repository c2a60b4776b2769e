// Thread-safe first-in, first-out queue between a producer and a consumer thread.
// One queue holds one kind of element: encoded packets, or copies of video frame
// buffers with or without a time stamp. The queue copies what is put into it and
// hands the copy over on the get, so the producer may reuse its buffers at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

extern "C" {
#include <libavcodec/packet.h>
}

// One picture handed to the encoder, a frame slot or a packet queue. The pixels
// stay the caller's.
struct VideoFrameBuffer {
    int32_t kind;    // SlidePixelFormat code
    int32_t width;
    int32_t height;
    int32_t pitch;   // bytes per row of 32-bit kinds
    uint8_t *pixels; // none for host surfaces (1006)
    int32_t size;    // bytes of the picture (planes one after the other for 1001 to 1003)
    int32_t reserved;
};

enum PacketQueueKind : int {
    kPacketQueuePackets = 0,
    kPacketQueueFrames = 1,
    kPacketQueueStampedFrames = 2,
};

// Bytes counted per queued element on top of its payload.
constexpr int kPacketQueuePacketOverhead = 96;
constexpr int kPacketQueueFrameOverhead = 80;

struct PacketQueueNode;

// Embedded in its owner's record; zero-filled it is not valid.
struct PacketQueue {
    int valid;
    int kind;  // PacketQueueKind; 0 after init, set by the owner before the first put
    PacketQueueNode *packet_head, *packet_tail;
    PacketQueueNode *buffer_head, *buffer_tail;
    std::atomic<int> count;       // read without the mutex by owners that throttle
    std::atomic<int> byte_total;  // payloads plus node overheads
    std::atomic<int> abort_request;
    pthread_mutex_t mutex;
    pthread_cond_t cond;  // created at init; nothing waits on it
};

// Resets the queue and makes it valid: 1, or 0 when the mutex or the condition
// variable cannot be created.
int PacketQueueInit(PacketQueue *q);
// Appends a copy: 0 on success (also when the queue is not valid or its kind does
// not take this element: nothing is queued), -1 when memory runs out.
int PacketQueuePut(PacketQueue *q, const AVPacket *pkt);
int PacketQueuePut(PacketQueue *q, const VideoFrameBuffer *frame, int64_t time_stamp = 0);
// Non-blocking: 1 with the head element moved out (the caller owns the packet data
// or the pixel copy, freed with av_packet_unref / av_free), 0 when empty or not
// valid, -1 when the abort flag is set.
int PacketQueueGet(PacketQueue *q, AVPacket *pkt);
int PacketQueueGet(PacketQueue *q, VideoFrameBuffer *frame, int64_t *time_stamp = nullptr);
// Frees every element; count and total become 0.
void PacketQueueFlush(PacketQueue *q);
