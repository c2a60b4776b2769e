// Sending one packet to a codec and taking every frame it gives (EAGAIN on send
// means: take the output first, then send the same packet again).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kw::audio {

struct DecodeOutcome {
    int frames = 0;       // frames handed to the callback
    int codec_error = 0;  // FFmpeg's error of send or receive (EAGAIN and EOF are none)
    int stop_code = 0;    // negative code a callback stopped with
    bool dropped = false; // a callback dropped the rest of the packet
};

// Sends `pkt` (null drains the codec) and hands each frame to `on_frame`, which
// answers 1 to go on, 0 to drop the rest of the packet or a negative code to stop.
template <typename OnFrame>
DecodeOutcome SendReceive(AVCodecContext *codec, const AVPacket *pkt, AVFrame *frame, OnFrame &&on_frame) {
    DecodeOutcome out;
    bool sent = false;
    while (!sent) {
        int r = avcodec_send_packet(codec, pkt);
        if (r == AVERROR(EAGAIN)) {
            // fall through to receive, then send again
        } else if (r == AVERROR_EOF) {
            sent = true;  // already draining: nothing more goes in
        } else if (r < 0) {
            out.codec_error = r;
            return out;
        } else {
            sent = true;
        }
        for (;;) {
            r = avcodec_receive_frame(codec, frame);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
            if (r < 0) {
                out.codec_error = r;
                return out;
            }
            ++out.frames;
            const int a = on_frame(frame);
            if (a < 0) {
                out.stop_code = a;
                return out;
            }
            if (a == 0) {
                // The rest of this packet's output goes unused.
                out.dropped = true;
                while (avcodec_receive_frame(codec, frame) >= 0) av_frame_unref(frame);
                return out;
            }
        }
        if (!sent && r != AVERROR(EAGAIN)) {
            // The codec refused the packet yet has nothing to give: drop it.
            out.codec_error = AVERROR(EAGAIN);
            return out;
        }
    }
    return out;
}

}  // namespace kw::audio
