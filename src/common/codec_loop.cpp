// The shared send / receive / keep / drain loop of the engine's decoders.
#include "common/codec_loop.h"

#include <new>

namespace kw {

namespace {
bool IsDrain(const AVPacket *pkt) { return !pkt || pkt->size <= 0; }
}  // namespace

int CodecLoop::SendNow(AVCodecContext *ctx, const AVPacket *pkt) {
    if (IsDrain(pkt)) {
        if (draining_) return 0;  // already drained: nothing more to ask
        const int r = avcodec_send_packet(ctx, nullptr);
        if (r == 0 || r == AVERROR_EOF) {
            draining_ = true;
            return 0;
        }
        return r;
    }
    if (draining_) {
        // A drained codec takes no more packets until it is reset.
        avcodec_flush_buffers(ctx);
        draining_ = false;
    }
    return avcodec_send_packet(ctx, pkt);
}

int CodecLoop::SendKept(AVCodecContext *ctx) {
    size_t sent = 0;
    int r = 0;
    while (sent < kept_.size()) {
        AVPacket *p = kept_[sent];
        r = SendNow(ctx, p);
        if (r == AVERROR(EAGAIN)) break;
        av_packet_free(&p);
        ++sent;
        if (r < 0) break;  // that packet is dropped
    }
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(sent));
    return r;
}

int CodecLoop::Keep(const AVPacket *pkt) {
    AVPacket *copy = nullptr;
    if (!IsDrain(pkt)) {
        copy = av_packet_clone(pkt);
        if (!copy) return AVERROR(ENOMEM);
    }
    try {
        kept_.push_back(copy);
    } catch (const std::bad_alloc &) {
        av_packet_free(&copy);
        return AVERROR(ENOMEM);
    }
    return 0;
}

int CodecLoop::Send(AVCodecContext *ctx, const AVPacket *pkt) {
    if (!ctx) return AVERROR(EINVAL);
    int r = SendKept(ctx);
    if (r < 0 && r != AVERROR(EAGAIN)) return r;
    if (!kept_.empty()) return Keep(pkt);
    r = SendNow(ctx, pkt);
    if (r == AVERROR(EAGAIN)) return Keep(pkt);
    return r;
}

int CodecLoop::Receive(AVCodecContext *ctx, AVFrame *frame) {
    if (!ctx || !frame) return AVERROR(EINVAL);
    const int r = avcodec_receive_frame(ctx, frame);
    if (r == AVERROR(EAGAIN)) {
        // Nothing pending: packets kept behind an earlier frame can go now.
        if (kept_.empty()) return 0;
        const int s = SendKept(ctx);
        if (s < 0 && s != AVERROR(EAGAIN)) return s;
        const int again = avcodec_receive_frame(ctx, frame);
        if (again == AVERROR(EAGAIN)) return 0;
        return again < 0 ? again : 1;
    }
    if (r < 0) return r;
    // Room again: the kept packets go now, so that nothing waits behind this frame.
    const int s = SendKept(ctx);
    if (s < 0 && s != AVERROR(EAGAIN))
        av_log(nullptr, AV_LOG_WARNING, "CodecLoop::Receive kept packet refused ret:%d\n", s);
    return 1;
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

int DecodeOnePicture(AVCodecContext *ctx, const AVPacket *pkt, AVFrame *frame) {
    CodecLoop loop;
    int r = loop.Decode(ctx, pkt, frame);
    if (r == 0) r = loop.Decode(ctx, nullptr, frame);  // a codec holding the picture back
    if (r == 0) return AVERROR_EOF;
    return r;
}

}  // namespace kw
