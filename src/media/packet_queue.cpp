/*
 * Keeps singly linked lists of nodes behind a mutex, one for packets and one for picture buffers,
 * with `kind` choosing which of the two a queue uses. A put builds its node completely outside the
 * lock and Link then appends it; a get takes the head with Unlink and hands the contents over
 * before freeing the node. The counters change inside the lock together with the list, yet are
 * atomic so that they can be read without it. Until PacketQueueInit has set `valid`, puts, gets
 * and flushes on a zero-filled queue do nothing.
 */
#include "media/packet_queue.h"

#include <cstring>

extern "C" {
#include <libavutil/mem.h>
}

struct PacketQueueNode {
    AVPacket *pkt;           // kind 0
    VideoFrameBuffer frame;  // kinds 1 and 2; the pixels are the queue's copy
    int64_t time_stamp;      // kind 2
    PacketQueueNode *next;
};

namespace {

// Must give the same number for a node in Link and in Unlink, or byte_total drifts. A packet of
// 1000 bytes counts as 1096.
int Payload(const PacketQueueNode *n, int kind) {
    return kind == kPacketQueuePackets ? n->pkt->size + kPacketQueuePacketOverhead
                                       : n->frame.size + kPacketQueueFrameOverhead;
}

// Also takes half-built nodes: they come zero-filled from av_mallocz, so a missing packet is
// skipped and null pixels are a no-op for av_free.
void FreeNode(PacketQueueNode *n) {
    if (!n) return;
    if (n->pkt) av_packet_free(&n->pkt);
    av_free(n->frame.pixels);
    av_free(n);
}

void Link(PacketQueue *q, PacketQueueNode *n, PacketQueueNode *&head, PacketQueueNode *&tail) {
    pthread_mutex_lock(&q->mutex);
    if (tail)
        tail->next = n;
    else
        head = n;
    tail = n;
    q->count.fetch_add(1);
    q->byte_total.fetch_add(Payload(n, q->kind));
    pthread_mutex_unlock(&q->mutex);
}

PacketQueueNode *Unlink(PacketQueue *q, PacketQueueNode *&head, PacketQueueNode *&tail) {
    pthread_mutex_lock(&q->mutex);
    PacketQueueNode *n = head;
    if (n) {
        head = n->next;
        if (!head) tail = nullptr;
        q->count.fetch_sub(1);
        // Counted before the getter empties the node; after av_packet_move_ref the packet's size
        // would be gone.
        q->byte_total.fetch_sub(Payload(n, q->kind));
    }
    pthread_mutex_unlock(&q->mutex);
    return n;
}

}  // namespace

int PacketQueueInit(PacketQueue *q) {
    if (!q) return 0;
    q->valid = 0;
    q->kind = kPacketQueuePackets;
    // The lists are dropped without freeing, so a queue that still holds elements needs
    // PacketQueueFlush first.
    q->packet_head = q->packet_tail = nullptr;
    q->buffer_head = q->buffer_tail = nullptr;
    q->count.store(0);
    q->byte_total.store(0);
    q->abort_request.store(0);
    if (pthread_mutex_init(&q->mutex, nullptr) != 0) return 0;
    if (pthread_cond_init(&q->cond, nullptr) != 0) {
        pthread_mutex_destroy(&q->mutex);
        return 0;
    }
    q->valid = 1;
    return 1;
}

int PacketQueuePut(PacketQueue *q, const AVPacket *pkt) {
    if (!q || !q->valid || q->kind != kPacketQueuePackets || !pkt) return 0;
    auto *n = static_cast<PacketQueueNode *>(av_mallocz(sizeof(PacketQueueNode)));
    if (!n) return -1;
    n->pkt = av_packet_alloc();
    if (!n->pkt || av_packet_ref(n->pkt, pkt) < 0) {
        FreeNode(n);
        return -1;
    }
    Link(q, n, q->packet_head, q->packet_tail);
    return 0;
}

int PacketQueuePut(PacketQueue *q, const VideoFrameBuffer *frame, int64_t time_stamp) {
    if (!q || !q->valid || !frame) return 0;
    if (q->kind != kPacketQueueFrames && q->kind != kPacketQueueStampedFrames) return 0;
    if (frame->size < 0 || (frame->size > 0 && !frame->pixels)) return -1;
    auto *n = static_cast<PacketQueueNode *>(av_mallocz(sizeof(PacketQueueNode)));
    if (!n) return -1;
    n->frame = *frame;
    // The struct copy brought the caller's pointer along; clearing it keeps the node from ever
    // owning or freeing foreign pixels.
    n->frame.pixels = nullptr;
    if (frame->size > 0) {
        n->frame.pixels = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(frame->size)));
        if (!n->frame.pixels) {
            av_free(n);
            return -1;
        }
        memcpy(n->frame.pixels, frame->pixels, static_cast<size_t>(frame->size));
    }
    n->time_stamp = q->kind == kPacketQueueStampedFrames ? time_stamp : 0;
    Link(q, n, q->buffer_head, q->buffer_tail);
    return 0;
}

int PacketQueueGet(PacketQueue *q, AVPacket *pkt) {
    if (!q || !q->valid) return 0;
    // An abort wins over waiting elements, which stay queued until a flush.
    if (q->abort_request.load()) return -1;
    if (q->kind != kPacketQueuePackets || !pkt) return 0;
    PacketQueueNode *n = Unlink(q, q->packet_head, q->packet_tail);
    if (!n) return 0;
    // av_packet_move_ref overwrites its target without releasing it, so whatever the caller's
    // packet still held is dropped first.
    av_packet_unref(pkt);
    av_packet_move_ref(pkt, n->pkt);
    FreeNode(n);
    return 1;
}

int PacketQueueGet(PacketQueue *q, VideoFrameBuffer *frame, int64_t *time_stamp) {
    if (!q || !q->valid) return 0;
    if (q->abort_request.load()) return -1;
    if ((q->kind != kPacketQueueFrames && q->kind != kPacketQueueStampedFrames) || !frame) return 0;
    PacketQueueNode *n = Unlink(q, q->buffer_head, q->buffer_tail);
    if (!n) return 0;
    *frame = n->frame;
    if (time_stamp) *time_stamp = n->time_stamp;
    n->frame.pixels = nullptr;  // now the caller's
    FreeNode(n);
    return 1;
}

void PacketQueueFlush(PacketQueue *q) {
    if (!q || !q->valid) return;
    pthread_mutex_lock(&q->mutex);
    for (PacketQueueNode *n = q->packet_head; n;) {
        PacketQueueNode *next = n->next;
        FreeNode(n);
        n = next;
    }
    for (PacketQueueNode *n = q->buffer_head; n;) {
        PacketQueueNode *next = n->next;
        FreeNode(n);
        n = next;
    }
    q->packet_head = q->packet_tail = nullptr;
    q->buffer_head = q->buffer_tail = nullptr;
    q->count.store(0);
    q->byte_total.store(0);
    pthread_mutex_unlock(&q->mutex);
}
