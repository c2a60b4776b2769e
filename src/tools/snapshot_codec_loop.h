// The send / receive loop of the snapshot reader's codec: a packet the codec refuses
// with EAGAIN is kept and sent after the next frame, a drain request is sent once, and
// a drained codec is flushed before it takes real packets again.
#pragma once

#include <cstddef>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kw::tools {

class CodecLoop {
public:
    CodecLoop() = default;
    ~CodecLoop() { Clear(); }
    CodecLoop(const CodecLoop &) = delete;
    CodecLoop &operator=(const CodecLoop &) = delete;

    // Sends `pkt` (null or size 0: a drain request) after the packets kept before.
    // 0 when sent or kept, a negative FFmpeg code when the codec refused it.
    int Send(AVCodecContext *ctx, const AVPacket *pkt);
    // 1 a frame, 0 none yet (more input wanted), a negative code (AVERROR_EOF: drained).
    int Receive(AVCodecContext *ctx, AVFrame *frame);
    // Drops the kept packets and resets the codec.
    void Flush(AVCodecContext *ctx);
    // Drops the kept packets and the drain state.
    void Clear();
    bool draining() const { return draining_; }

private:
    int SendNow(AVCodecContext *ctx, const AVPacket *pkt);
    int SendKept(AVCodecContext *ctx);

    std::vector<AVPacket *> kept_;  // null: a drain request
    bool draining_ = false;
};

}  // namespace kw::tools
