// Helpers shared by the media decoder's source files.
#pragma once

#include "media/media_decoder.h"

namespace kw::decoder {

// Container start time in µs when it is above 0, else 0.
int64_t StartTime(const MediaDecoder *h);
// Time stamp rescaled to µs; AV_NOPTS_VALUE stays.
int64_t ToUs(int64_t ts, AVRational tb);
// Decoding time stamp, else presentation time stamp, in µs; `known` false (and 0)
// when the packet has neither.
int64_t PacketTimeUs(const AVPacket *pkt, AVRational tb, bool *known);

// Changes g_nDecodeThreadCount under its mutex.
void AddDecodeThreads(int n);

// Seeks the demuxer to `ts` (µs, AV_TIME_BASE) backward, then with the any-frame flag;
// the result of the last attempt.
int SeekFile(MediaDecoder *h, int64_t ts);

}  // namespace kw::decoder
