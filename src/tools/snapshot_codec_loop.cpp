// The snapshot reader's send / receive loop.
#include "tools/snapshot_codec_loop.h"

namespace kw::tools {

// Keeps packets in order around FFmpeg's send and receive calls: what the codec refuses with
// EAGAIN waits in kept_, Send and Receive retry that queue ahead of newer packets, and draining_
// records that the codec has accepted a drain request.
int CodecLoop::SendNow(AVCodecContext *ctx, const AVPacket *pkt) {
    const bool drain = !pkt || pkt->size == 0;
    if (!drain && draining_) {  // a drained codec takes packets again after a flush
        avcodec_flush_buffers(ctx);
        draining_ = false;
    }
    if (drain && draining_) return 0;
    const int r = avcodec_send_packet(ctx, drain ? nullptr : pkt);
    if (r == 0 && drain) draining_ = true;
    return r;
}

int CodecLoop::SendKept(AVCodecContext *ctx) {
    while (!kept_.empty()) {
        AVPacket *p = kept_.front();
        const int r = SendNow(ctx, p);
        // The packet stays at the front, so order holds; a full codec is no error.
        if (r == AVERROR(EAGAIN)) return 0;
        kept_.erase(kept_.begin());
        av_packet_free(&p);
        if (r < 0) return r;
    }
    return 0;
}

int CodecLoop::Send(AVCodecContext *ctx, const AVPacket *pkt) {
    int r = SendKept(ctx);
    if (r < 0) return r;
    // SendKept also returns 0 with packets left, and a new one must not overtake them.
    if (kept_.empty()) {
        r = SendNow(ctx, pkt);
        if (r != AVERROR(EAGAIN)) return r;
    }
    AVPacket *copy = nullptr;
    if (pkt && pkt->size > 0) {
        // The caller keeps its own packet, so the queue needs a separate reference.
        copy = av_packet_clone(pkt);
        if (!copy) return AVERROR(ENOMEM);
    }
    try {
        kept_.push_back(copy);
    } catch (...) {
        av_packet_free(&copy);
        return AVERROR(ENOMEM);
    }
    return 0;
}

int CodecLoop::Receive(AVCodecContext *ctx, AVFrame *frame) {
    const int r = avcodec_receive_frame(ctx, frame);
    if (r == 0) {
        const int s = SendKept(ctx);
        return s < 0 ? s : 1;
    }
    if (r == AVERROR(EAGAIN)) {
        if (kept_.empty()) return 0;
        // The codec wants input, so kept packets go in before one more try.
        const int s = SendKept(ctx);
        if (s < 0) return s;
        return avcodec_receive_frame(ctx, frame) == 0 ? 1 : 0;
    }
    return r;
}

void CodecLoop::Flush(AVCodecContext *ctx) {
    Clear();
    if (ctx) avcodec_flush_buffers(ctx);
}

void CodecLoop::Clear() {
    for (AVPacket *p : kept_) av_packet_free(&p);
    kept_.clear();
    draining_ = false;
}

}  // namespace kw::tools
