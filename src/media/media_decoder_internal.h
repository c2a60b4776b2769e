// Helpers shared by the media decoder's source files.
#pragma once

#include "media/media_decoder.h"

#include <deque>

// Packets the codec refused with EAGAIN (output pending); null stands for a drain
// request. They are sent, in order, before anything newer.
struct MediaDecoderPacketQueue {
    std::deque<AVPacket *> packets;
};

namespace kw::decoder {

// Container start time in µs when it is above 0, else 0.
int64_t StartTime(const MediaDecoder *h);
// Time stamp rescaled to µs; AV_NOPTS_VALUE stays.
int64_t ToUs(int64_t ts, AVRational tb);
// Decoding time stamp, else presentation time stamp, in µs; `known` false (and 0)
// when the packet has neither.
int64_t PacketTimeUs(const AVPacket *pkt, AVRational tb, bool *known);

// Sends `pkt` (size 0: a drain request) to the video codec, keeping it for later when
// the codec answers EAGAIN. 0, or the codec's refusal (never EAGAIN or end of file).
int SendVideoPacket(MediaDecoder *h, const AVPacket *pkt);
// Receives one frame: 1 a frame, 0 none yet, negative FFmpeg code (end of file included).
int ReceiveVideoFrame(MediaDecoder *h, AVFrame *frame);
// One-call decoding of `pkt` into `frame`: 1 a picture, 0 none, negative on error.
int DecodeVideoPacket(MediaDecoder *h, const AVPacket *pkt, AVFrame *frame);
// Drops the packets kept for the codec.
void ClearSendQueue(MediaDecoder *h);

// Changes g_nDecodeThreadCount under its mutex.
void AddDecodeThreads(int n);

// Seeks the demuxer to `ts` (µs, AV_TIME_BASE) backward, then with the any-frame flag;
// the result of the last attempt.
int SeekFile(MediaDecoder *h, int64_t ts);

}  // namespace kw::decoder
