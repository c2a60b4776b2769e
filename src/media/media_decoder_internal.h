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

// Decodes the current packet into `frame` through the codec loop: 1 a frame, 0 none
// yet, negative FFmpeg code. An empty packet (released, or none read) is a drain
// request only at the end of the file; before it, only a frame the codec already
// holds is taken, so the codec is never drained in mid-stream.
int DecodeCurrentPacket(MediaDecoder *h, AVFrame *frame);
// Sends the current packet under the same rule: 0 when sent, kept or nothing was due.
int SendCurrentPacket(MediaDecoder *h);

// Forgets everything tied to the read position (frame times, the end of the file,
// held packets and frames; the filter graph is built again): after every
// repositioning of the file.
void ForgetPosition(MediaDecoder *h);
// Puts the file back at the cut start (after a codec reopen) and forgets the
// position; the seek's result.
int RewindToCutStart(MediaDecoder *h);

// A function the key-frame scan calls for each packet it reads (null: none), so a
// test can hold a scan while it is really running.
using ScanPacketHook = void (*)(MediaDecoder *h);
void SetScanPacketHookForTest(ScanPacketHook hook);

// Changes g_nDecodeThreadCount under its mutex.
void AddDecodeThreads(int n);

// Seeks the demuxer to `ts` (µs, AV_TIME_BASE) backward, then with the any-frame flag;
// the result of the last attempt.
int SeekFile(MediaDecoder *h, int64_t ts);

}  // namespace kw::decoder
