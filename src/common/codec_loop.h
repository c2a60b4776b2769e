// The send / receive loop of an FFmpeg decoder, written once for every decoder of
// the engine (video, audio, still pictures, snapshots, reverse).
//
// Use:
//   kw::CodecLoop loop;                       // one per open codec
//   loop.Send(ctx, pkt);                      // a packet (null or empty: drain)
//   while (loop.Receive(ctx, frame) == 1) ... // frames, then 0 (wants more) or EOF
//   loop.Flush(ctx);                          // after a seek; loop.Clear() when the
//                                             // codec is freed
// A packet the codec refuses with EAGAIN (its output is pending) is kept, in order,
// and sent as soon as a frame has been taken, so nothing is lost. A drain request
// (null or empty packet) is sent only when asked for; a drained codec is flushed
// before it gets a real packet again, and the codec's end-of-stream answer to a
// real packet is an error, never success.
// For a single picture (PNG, JPEG, a still frame): kw::DecodeOnePicture.
#pragma once

#include <cstddef>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kw {

class CodecLoop {
public:
    CodecLoop() = default;
    ~CodecLoop() { Clear(); }
    CodecLoop(const CodecLoop &) = delete;
    CodecLoop &operator=(const CodecLoop &) = delete;

    // Sends `pkt` (null or size 0: a drain request), after the packets kept before.
    // 0 when sent or kept; a negative FFmpeg code when the codec (or memory) refused
    // it: AVERROR_EOF for a real packet refused by a drained codec.
    int Send(AVCodecContext *ctx, const AVPacket *pkt);
    // Takes one frame: 1 a frame (then kept packets go on), 0 none yet (the codec
    // wants more input), or a negative FFmpeg code (AVERROR_EOF: drained empty).
    int Receive(AVCodecContext *ctx, AVFrame *frame);
    // Send, then Receive.
    int Decode(AVCodecContext *ctx, const AVPacket *pkt, AVFrame *frame) {
        const int r = Send(ctx, pkt);
        return r < 0 ? r : Receive(ctx, frame);
    }
    // Drops the kept packets and resets the codec (avcodec_flush_buffers when given).
    void Flush(AVCodecContext *ctx);
    // Drops the kept packets and the drain state (for a codec being freed or replaced).
    void Clear();

    // A drain request has reached the codec.
    bool draining() const { return draining_; }
    // Packets (and drain requests) waiting to be sent.
    size_t kept() const { return kept_.size(); }

private:
    int SendNow(AVCodecContext *ctx, const AVPacket *pkt);
    int SendKept(AVCodecContext *ctx);
    int Keep(const AVPacket *pkt);

    std::vector<AVPacket *> kept_;  // null: a drain request
    bool draining_ = false;
};

// Decodes the picture of one packet with a freshly opened codec, draining it when it
// holds the picture back. 1 with the picture in `frame`, else a negative FFmpeg
// code (AVERROR_EOF: the codec gave no picture).
int DecodeOnePicture(AVCodecContext *ctx, const AVPacket *pkt, AVFrame *frame);

}  // namespace kw
