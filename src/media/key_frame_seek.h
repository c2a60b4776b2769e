// Seeks that land on a key frame at or before a time, in every container: FFmpeg's
// backward seek promises that only where the container has an index (a transport
// stream lands on any packet, and decoding from there shows nothing until the next
// key frame).
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

// Where reading starts so that a video stream's packets reach one key frame.
struct KeyFrameLanding {
    int64_t seek_ts = AV_NOPTS_VALUE;  // for av_seek_frame on the stream, its time base
    int64_t key_pts = AV_NOPTS_VALUE;  // the key frame, stream time base
    int64_t key_dts = AV_NOPTS_VALUE;
};

// Finds the key frame of `stream` whose presentation time is the last at or before
// `target` (stream time base) and a seek position before it, and leaves `ic` sought
// there: the stream's packets read from now on pass that key frame (the caller drops
// the ones before it, IsLandingKey). `guess` is the position to try first (NOPTS: the
// target), `step` how far to step back from a landing past the key frame (doubled at
// every try; 0 or less: one second). 1 when found; 0 when the stream's first key frame
// lies after the target (*out is that one); a negative AVERROR when the stream cannot
// be read.
int FindKeyFrameLanding(AVFormatContext *ic, int stream, int64_t target, int64_t guess, int64_t step,
                        KeyFrameLanding *out);

// True when `pkt` is the landing's key frame, or a key frame after it (the landing's
// own is then missing): reading from a landing starts there.
bool IsLandingKey(const KeyFrameLanding &landing, const AVPacket *pkt);
