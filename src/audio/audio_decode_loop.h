// One packet through the engine's shared send / receive loop, with every frame it
// gives handed to a callback of the audio decoder.
#pragma once

#include "common/codec_loop.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kw::audio {

struct DecodeOutcome {
    int frames = 0;       // frames handed to the callback
    int codec_error = 0;  // FFmpeg's error of send or receive (none once drained)
    int stop_code = 0;    // negative code a callback stopped with
    bool dropped = false; // a callback dropped the rest of the packet
};

// Sends `pkt` (null drains the codec) and hands each frame to `on_frame`, which
// answers 1 to go on, 0 to drop the rest of the packet or a negative code to stop.
template <typename OnFrame>
DecodeOutcome SendReceive(CodecLoop &loop, AVCodecContext *codec, const AVPacket *pkt, AVFrame *frame,
                          OnFrame &&on_frame) {
    DecodeOutcome out;
    int r = loop.Send(codec, pkt);
    if (r < 0) {
        out.codec_error = r;
        return out;
    }
    while ((r = loop.Receive(codec, frame)) == 1) {
        ++out.frames;
        const int a = on_frame(frame);
        if (a < 0) {
            out.stop_code = a;
            return out;
        }
        if (a == 0) {
            // The rest of this packet's output goes unused.
            out.dropped = true;
            while (loop.Receive(codec, frame) == 1) av_frame_unref(frame);
            return out;
        }
    }
    if (r < 0 && r != AVERROR_EOF) out.codec_error = r;
    return out;
}

}  // namespace kw::audio
