// Owning handles for FFmpeg objects and zero-filled records, so that no early
// return leaks what a function holds.
#pragma once

#include <memory>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace kw {

struct FrameFree { void operator()(AVFrame *f) const { av_frame_free(&f); } };
struct PacketFree { void operator()(AVPacket *p) const { av_packet_free(&p); } };
struct CodecContextFree { void operator()(AVCodecContext *c) const { avcodec_free_context(&c); } };
struct InputFormatClose { void operator()(AVFormatContext *f) const { avformat_close_input(&f); } };
struct SwsFree { void operator()(SwsContext *s) const { sws_freeContext(s); } };
struct FilterGraphFree { void operator()(AVFilterGraph *g) const { avfilter_graph_free(&g); } };
struct AvFree { void operator()(void *p) const { av_free(p); } };

using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using InputFormatPtr = std::unique_ptr<AVFormatContext, InputFormatClose>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphFree>;
template <typename T = uint8_t>
using AvBufferPtr = std::unique_ptr<T, AvFree>;

inline FramePtr MakeFrame() { return FramePtr(av_frame_alloc()); }
inline PacketPtr MakePacket() { return PacketPtr(av_packet_alloc()); }

// A record zero-filled through FFmpeg's allocator, then constructed in place so
// that its atomics and defaults are set; null when memory is short.
template <typename T>
T *NewRecord() {
    void *p = av_mallocz(sizeof(T));
    if (!p) return nullptr;
    return new (p) T();
}

// Destroys a record of NewRecord (null is ignored).
template <typename T>
void DeleteRecord(T *p) {
    if (!p) return;
    p->~T();
    av_free(p);
}

}  // namespace kw
