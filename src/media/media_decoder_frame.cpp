// The media decoder: decoding through the shared codec loop, the filter-graph feed,
// and the NV12, YUV420P and BGRA frame outputs.
#include "media/media_decoder_internal.h"

#include "common/common.h"
#include "common/ownership.h"
#include "common/sync.h"
#include "media/pixel_ops.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libyuv.h>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
}

// Turns the packet held in the handle into a picture and copies that picture out in the layout the
// caller wants. MediaDecoderDecodeFrame leaves the picture in decoded_frame, sets frame_pending
// and may also feed the filter graph. The NV12 output takes its picture from the graph when there
// is one. Otherwise it takes the pending frame, as the YUV420P output does, and both decode the
// current packet themselves when nothing is pending. The BGRA output just reads decoded_frame and
// consumes nothing. The conversion and rotation frames belong to the handle and are overwritten by
// later calls, so the plane pointers taken from them are short-lived.
std::atomic<int> g_nFilterOutputFrameCount{0};


namespace kw::decoder {

// An empty packet reaches the codec only at the end of the file, where it asks for the frames
// still inside. Anywhere else it means that nothing was read, and 0 is returned without touching
// the codec.
int SendCurrentPacket(MediaDecoder *h) {
    if (h->packet->size <= 0 && !h->at_end) return 0;
    return h->video_loop.Send(h->video_codec, h->packet);
}

// A send result of 0 or more still leads to a receive, because the codec may hold a finished frame
// from earlier packets. The result is negative for an error, 1 for a frame and 0 for none yet.
int DecodeCurrentPacket(MediaDecoder *h, AVFrame *frame) {
    const int r = SendCurrentPacket(h);
    return r < 0 ? r : h->video_loop.Receive(h->video_codec, frame);
}

}  // namespace kw::decoder

namespace {

using kw::decoder::ToUs;

// The rotation the outputs apply: 90, 180 or 270, else 0.
int OutputRotation(const MediaDecoder *h) {
    // With host_rotates set the picture goes out as it was decoded. An angle such as 45 or -90 is
    // not one of the three handled turns and counts as 0.
    if (h->host_rotates) return 0;
    const int r = h->rotation_out;
    return (r == 90 || r == 180 || r == 270) ? r : 0;
}

// The mirroring the outputs apply after the rotation: bits 0 and 1, else 0.
int OutputFlip(const MediaDecoder *h) { return h->host_rotates ? 0 : (h->flip_out & 3); }

// Makes `*frame` a tightly packed picture (one buffer, planes back to back) of the
// given format and size, reusing it when it already is one.
bool EnsurePacked(AVFrame **frame, AVPixelFormat fmt, int w, int h) {
    // Format, size and a live buffer are the whole test for reuse, so a frame passed here must not
    // be filled with padded rows elsewhere. The old pixels are left in place.
    if (*frame && (*frame)->format == fmt && (*frame)->width == w && (*frame)->height == h && (*frame)->buf[0])
        return true;
    if (!*frame) *frame = av_frame_alloc();
    if (!*frame) return false;
    // The unref also resets format and size, so after a failure further down the frame no longer
    // passes the test above and the next call starts afresh.
    av_frame_unref(*frame);
    // Alignment 1 means rows without padding: NV12 at 1920 x 1080 takes 1920 * 1080 * 3 / 2 =
    // 3110400 bytes.
    const int size = av_image_get_buffer_size(fmt, w, h, 1);
    if (size <= 0) return false;
    AVBufferRef *buf = av_buffer_alloc(static_cast<size_t>(size));
    if (!buf) return false;
    AVFrame *f = *frame;
    // From here the frame owns the buffer, and unreferencing the frame is enough to free it.
    f->buf[0] = buf;
    if (av_image_fill_arrays(f->data, f->linesize, buf->data, fmt, w, h, 1) < 0) {
        av_frame_unref(f);
        return false;
    }
    f->format = fmt;
    f->width = w;
    f->height = h;
    return true;
}

// Converts `src` (w x h, format fmt) to `out_fmt` at tw x th into the conversion frame.
AVFrame *Convert(MediaDecoder *h, const AVFrame *src, int w, int hgt, AVPixelFormat fmt, AVPixelFormat out_fmt, int tw,
                 int th) {
    // The cached call returns the same context while the parameters match; otherwise it frees the
    // old one and makes another. The result must therefore always replace the stored pointer, even
    // when it is null.
    h->conv_sws = sws_getCachedContext(h->conv_sws, w, hgt, fmt, tw, th, out_fmt, SWS_BICUBIC, nullptr, nullptr,
                                       nullptr);
    if (!h->conv_sws) return nullptr;
    AVFrame *c = h->conv_frame;
    // One conversion frame serves all conversions of this decoder, so a returned picture is valid
    // until the next call. Its rows may be padded, unlike those of EnsurePacked, and readers must
    // go by linesize.
    if (!c || c->format != out_fmt || c->width != tw || c->height != th || !c->buf[0]) {
        if (!c) c = h->conv_frame = av_frame_alloc();
        if (!c) return nullptr;
        av_frame_unref(c);
        c->format = out_fmt;
        c->width = tw;
        c->height = th;
        // After a failure buf[0] is null, which makes the next call allocate again although format
        // and size already match.
        if (av_frame_get_buffer(c, 0) < 0) return nullptr;
    }
    h->conv_sws_format = fmt;
    h->conv_sws_src_width = w;
    h->conv_sws_src_height = hgt;
    h->conv_sws_width = tw;
    h->conv_sws_height = th;
    if (sws_scale(h->conv_sws, src->data, src->linesize, 0, hgt, c->data, c->linesize) <= 0) return nullptr;
    return c;
}

// Size after a rotation.
void RotatedSize(int rot, int w, int h, int *rw, int *rh) {
    // A quarter turn exchanges the sides, 1920 x 1080 becoming 1080 x 1920; 0 and 180 keep them.
    if (rot == 90 || rot == 270) {
        *rw = h;
        *rh = w;
    } else {
        *rw = w;
        *rh = h;
    }
}

// Prefers FFmpeg's best-effort time and falls back to pts. Without either the result is 0, which
// is also a valid time, so callers that care must look at `known`. The handle's ts_offset is not
// included.
int64_t FrameTimeUs(const AVFrame *f, AVRational tb, bool *known) {
    int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    *known = ts != AV_NOPTS_VALUE;
    return *known ? ToUs(ts, tb) : 0;
}

void RebuildFilter(MediaDecoder *h, AVFrame *frame) {
    // Freeing the graph frees its filters too, so both context pointers would dangle if they were
    // not cleared with it.
    avfilter_graph_free(&h->filter_graph);
    h->buffersrc_ctx = nullptr;
    h->buffersink_ctx = nullptr;
    if (h->filter_desc && h->filter_desc[0]) {
        h->filter_graph = avfilter_graph_alloc();
        // The decoded frame is handed over with the description, which is why the rebuild waits
        // until a frame exists.
        int r = h->filter_graph ? configure_video_filters(h->filter_graph, h, h->filter_desc, frame) : AVERROR(ENOMEM);
        KW_LOG(AV_LOG_VERBOSE, "%s configure_video_filters ret:%d\n", "MediaDecoderDecodeFrameInner", r);
        if (r < 0) {
            // Without a graph the NV12 output goes back to delivering the decoded frame, so a bad
            // description costs the filter effect but not the picture.
            avfilter_graph_free(&h->filter_graph);
            h->buffersrc_ctx = nullptr;
            h->buffersink_ctx = nullptr;
        }
        // Reads the number after the first "fps=" up to a colon: "minterpolate=fps=60:mi_mode=mci"
        // gives 60. TakeGraphFrame needs it to turn frame numbers into times.
        if (const char *p = strstr(h->filter_desc, "fps=")) {
            p += 4;
            char fps[1024];
            size_t n = 0;
            while (p[n] && p[n] != ':' && n < sizeof(fps) - 1) {
                fps[n] = p[n];
                ++n;
            }
            fps[n] = 0;
            h->minterpolate_fps = static_cast<float>(strtod(fps, nullptr));
            KW_LOG(AV_LOG_VERBOSE, "%s szFps:%s minterpolate_fps:%.3f\n", "MediaDecoderDecodeFrameInner", fps,
                   h->minterpolate_fps);
        }
    }
    // Cleared after a failure as well, so a description that does not work is not tried again on
    // every frame.
    h->rebuild_filter = 0;
}

int DecodeFrameInner(MediaDecoder *h, int64_t *media_time, int flags) {
    if (!h->coders_open || !h->video_codec || !h->packet || !h->video_stream) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    AVPacket *pkt = h->packet;
    // An empty packet is no drain request for a GIF; it is reported as a failed fetch.
    if (h->is_gif && pkt->size <= 0) return KW_ERR(SLIDE_ERR_FRAME_FETCH);
    if (!h->decoded_frame) {
        h->decoded_frame = av_frame_alloc();
        if (!h->decoded_frame) {
            av_packet_unref(pkt);
            return KW_ERR(SLIDE_ERR_NO_MEMORY);
        }
    }
    // Drops the previous picture even if no output has delivered it, so the output call has to
    // come before the next decode.
    av_frame_unref(h->decoded_frame);
    h->frame_pending = 0;
    if (flags == 0) pkt->flags |= 0x20;
    const AVRational tb = h->video_stream->time_base;
    bool p_known = false;
    // The packet's time is taken now because the packet is released before the end. It stands in
    // when the frame brings no time of its own.
    const int64_t p = kw::decoder::PacketTimeUs(pkt, tb, &p_known);
    const int64_t started = kw::platform::MonotonicUs();

    int r = kw::decoder::SendCurrentPacket(h);
    if (r < 0) {
        // A failed send of an empty packet is reported as "no frame" and not as an error.
        if (pkt->size <= 0) return 0;
        KW_LOG(AV_LOG_WARNING, "MediaDecoderDecodeFrame avcodec_send_packet:%p  ret:%d pts:%lld dts:%lld size:%d \n",
               static_cast<void *>(pkt), r, (long long)pkt->pts, (long long)pkt->dts, pkt->size);
        // Only a decoder that actually holds a hardware device falls back.
        if (!h->hw_device) {
            av_packet_unref(pkt);
            return r;
        }
        // Once both device kinds have been tried, hardware decoding is switched off and the codec
        // is reopened in software. Otherwise the codec is closed and opened again and
        // RewindToCutStart is called. Both branches take g_mutex_decode themselves, so the caller
        // must not be holding it.
        if (h->cuda_tried && h->dxva2_tried) {
            printf("hw failed! use soft\n");
            kw::ScopedLock lock(g_mutex_decode);
            h->enable_hw_decode = 0;
            MediaDecoderReOpenSoftwareCoder(h);
        } else {
            kw::ScopedLock lock(g_mutex_decode);
            MediaDecoderCloseCoder(h);
            MediaDecoderOpenCoder(h);
            kw::decoder::RewindToCutStart(h);
        }
        // The packet that failed is dropped and an error is returned even if the reopening worked;
        // a caller that goes on has to read another packet first.
        av_packet_unref(pkt);
        return KW_ERR(SLIDE_ERR_FAILED);
    }

    AVFrame *frame = h->decoded_frame;
    r = h->video_loop.Receive(h->video_codec, frame);
    if (r < 0) {
        KW_LOG(AV_LOG_VERBOSE, "MediaDecoderDecodeFrame handle:%p avcodec_receive_frame ret:%d \n",
               static_cast<void *>(h), r);
        av_packet_unref(pkt);
        return r;
    }
    const bool got = r == 1;
    bool f_known = p_known;
    int64_t f = p;
    // With a time base of 1/90000 a best-effort time of 180000 becomes 2000000 µs; a ts_offset of
    // 500000 then makes the reported time 2500000.
    if (got && frame->best_effort_timestamp != AV_NOPTS_VALUE) {
        f = ToUs(frame->best_effort_timestamp, tb);
        f_known = true;
    }
    int64_t media = f;
    // When decoding into host surfaces the frame's own pts is reported in place of the best-effort
    // time.
    if (h->opaque && got && frame->pts != AV_NOPTS_VALUE) media = ToUs(frame->pts, tb);
    media += h->ts_offset;
    // Written before the test for a picture, so a call that returns 0 still reports the packet's
    // time.
    if (media_time) *media_time = media;
    KW_LOG(AV_LOG_DEBUG,
           "MediaDecoderDecodeFrame linesize:%d/%d/%d elapse:%lld pkt:%lld time:%lld pts:%lld offset:%lld "
           "best_effort:%lld\n",
           frame->linesize[0], frame->linesize[1], frame->linesize[2],
           (long long)(kw::platform::MonotonicUs() - started), (long long)p, (long long)media,
           (long long)frame->pts, (long long)h->ts_offset, (long long)frame->best_effort_timestamp);
    // Counts the calls that got through send and receive, including those that gave no picture.
    ++h->decoded_frame_count;
    if (!got) {
        av_packet_unref(pkt);
        return 0;
    }

    // The two times move on only when a picture arrived, so they describe the last two pictures
    // and not the last two packets.
    h->prev_frame_time = h->cur_frame_time;
    // The same choice of time as for `media`, in seconds. A frame with no known time gets the
    // marker value, so that it is not mistaken for a frame at 0.
    if (h->opaque && frame->pts != AV_NOPTS_VALUE)
        h->cur_frame_time = av_q2d(tb) * frame->pts + h->ts_offset / 1000000.0;
    else
        h->cur_frame_time = f_known ? f / 1000000.0 + h->ts_offset / 1000000.0 : kMediaDecoderNoFrameTime;
    // Tells the NV12 and YUV420P outputs that a picture is waiting; without it they would try to
    // decode the packet, which is released on the next line.
    h->frame_pending = 1;
    av_packet_unref(pkt);

    if (h->rebuild_filter) RebuildFilter(h, frame);
    if (h->filter_graph && h->buffersrc_ctx && !(flags & 0x40)) {
        // The graph gets its own reference: the decoded frame stays for the outputs.
        const int64_t saved = frame->pts;
        // The graph is fed the time in µs and without ts_offset. The original pts, in stream
        // units, is put back afterwards because the outputs read it again with the stream's time
        // base.
        frame->pts = f;
        r = av_buffersrc_add_frame_flags(h->buffersrc_ctx, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
        frame->pts = saved;
        // A frame refused by the graph is only logged: the decoded picture exists and the call
        // still returns 1.
        if (r < 0) KW_LOG(AV_LOG_VERBOSE, "av_buffersrc_add_frame failed! ret:%d\n", r);
        else KW_LOG(AV_LOG_VERBOSE, "av_buffersrc_add_frame ret:%d pkt_pts:%lld\n", r, (long long)f);
    }
    return 1;
}

// The index is checked against the stream count as well as for -1, and the stream itself must be
// video.
bool VideoStreamReady(const MediaDecoder *h) {
    return h->input && h->video_stream && h->video_stream_index >= 0 &&
           h->video_stream_index < static_cast<int>(h->input->nb_streams) &&
           h->video_stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
}

// Copies `rows` rows of `bytes` bytes.
void CopyRows(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch, int bytes, int rows) {
    // The row number is widened before it is multiplied, so offsets into large pictures do not
    // overflow an int.
    for (int r = 0; r < rows; ++r)
        memcpy(dst + static_cast<size_t>(r) * dst_pitch, src + static_cast<size_t>(r) * src_pitch,
               static_cast<size_t>(bytes));
}

}  // namespace

// ---------------------------------------------------------------- decode

int MediaDecoderDecodeFrame(MediaDecoder *h, int64_t *media_time, int flags) {
    // Returns 1 with a picture pending, 0 when the codec needs more input, or a negative code.
    // Everything but the null handle is checked in DecodeFrameInner.
    if (!h) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return DecodeFrameInner(h, media_time, flags);
}

// A rate of 25 gives 40000 µs. Fractions are cut off, so 29.97 gives 33366.
int64_t MediaDecoderFrameDurationUs(const MediaDecoder *h) {
    constexpr int64_t kDefault = 40000;
    if (!h || !h->video_stream) return kDefault;
    const AVFrame *f = h->decoded_frame;
    if (f && f->pkt_duration > 0) {
        const int64_t d = ToUs(f->pkt_duration, h->video_stream->time_base);
        // A very short duration can come out as 0 µs after the conversion; the stream's rate is
        // used then.
        if (d > 0) return d;
    }
    if (h->frame_rate > 0) return static_cast<int64_t>(1000000.0 / h->frame_rate);
    return kDefault;
}

// ---------------------------------------------------------------- NV12

namespace {

// The frame an output delivers, with its time.
struct OutputFrame {
    // Borrowed from the handle: either filter_frame or decoded_frame, and overwritten when the
    // next frame is taken.
    AVFrame *frame = nullptr;
    // Decides how a refused frame is kept, and whether the packet's time may stand in for a
    // missing one.
    bool from_graph = false;
    int64_t time = 0;
    bool time_known = false;
};

// The next frame of the filter graph (a frame refused for its size last time comes
// first). 1, 0 when the graph has none yet, or a negative FFmpeg code.
int TakeGraphFrame(MediaDecoder *h, OutputFrame *out, int64_t started) {
    const AVRational tb = h->video_stream->time_base;
    // The decoded frame's time is only a fallback for a graph frame without a pts. A filter may
    // delay frames or add new ones, so the two need not match.
    if (h->decoded_frame && h->decoded_frame->pts != AV_NOPTS_VALUE) {
        out->time = ToUs(h->decoded_frame->pts, tb);
        out->time_known = true;
    }
    if (!h->filter_frame) h->filter_frame = av_frame_alloc();
    if (!h->filter_frame) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    // A held frame has already left the sink and could not be fetched again; pulling now would
    // overwrite it.
    if (!h->filter_frame_held) {
        av_frame_unref(h->filter_frame);
        const int r = av_buffersink_get_frame(h->buffersink_ctx, h->filter_frame);
        // The graph wants more input, which is normal. Other codes, the end of the stream among
        // them, go back to the caller as negative values.
        if (r == AVERROR(EAGAIN)) return 0;
        if (r < 0) return r;
    }
    // Cleared as soon as the frame is handed out; the NV12 output sets it again if the caller's
    // buffer is too small.
    h->filter_frame_held = 0;
    const int count = ++g_nFilterOutputFrameCount;
    const int64_t pts = h->filter_frame->pts;
    if (pts != AV_NOPTS_VALUE) {
        // For this filter the pts is taken as a count of output frames: at 60 frames per second a
        // pts of 90 is 1500000 µs.
        if (h->filter_desc && strstr(h->filter_desc, "minterpolate") && h->minterpolate_fps > 1) {
            out->time = static_cast<int64_t>(pts * 1000000.0 / h->minterpolate_fps);
        } else {
            const AVRational stb = av_buffersink_get_time_base(h->buffersink_ctx);
            // The sink's own time base applies, since filters can change it; the stream's is used
            // when the sink states none.
            out->time = (stb.num > 0 && stb.den > 0) ? ToUs(pts, stb) : ToUs(pts, tb);
        }
        out->time_known = true;
    }
    KW_LOG(AV_LOG_DEBUG, "%s av_buffersink_get_frame g_nFilterOutputFrameCount:%d ptsFilterOut:% lld  time_elapse:% lld\n",
           "MediaDecoderGetVideoNV12FrameInner", count, (long long)out->time,
           (long long)(kw::platform::MonotonicUs() - started));
    out->frame = h->filter_frame;
    out->from_graph = true;
    return 1;
}

// The decoded frame: the pending one, else one decoded from the current packet here
// (it stays pending until it is delivered). 1, or 0 when the codec gives none.
int TakeDecodedFrame(MediaDecoder *h, OutputFrame *out, int64_t started) {
    // After MediaDecoderDecodeFrame the picture is already waiting and nothing is decoded here.
    // The same holds for a repeated call after a refusal, which therefore gets the same picture.
    if (!h->frame_pending) {
        if (!h->decoded_frame) h->decoded_frame = av_frame_alloc();
        if (!h->decoded_frame) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        av_frame_unref(h->decoded_frame);
        const int r = kw::decoder::DecodeCurrentPacket(h, h->decoded_frame);
        KW_LOG(AV_LOG_DEBUG, "%s avcodec_decode_video2 ret:%d got_output:%d time_elapse:%lld \n",
               "MediaDecoderGetVideoNV12FrameInner", r, r > 0 ? 1 : 0,
               (long long)(kw::platform::MonotonicUs() - started));
        // A codec error also ends as 0 here, with its code in the log only. The packet is used up
        // in both cases.
        if (r <= 0) {
            av_packet_unref(h->packet);
            return 0;
        }
        h->frame_pending = 1;
    }
    out->frame = h->decoded_frame;
    out->time = FrameTimeUs(out->frame, h->video_stream->time_base, &out->time_known);
    return 1;
}

// A picture in memory: the source frame itself, or a hardware frame brought down
// (reduced on the GPU when it is large and the GPU library is there).
struct MemoryPicture {
    // Points either to the caller's source frame or into `owned`. The planes laid out later point
    // into the same memory, so this object must outlive the copy.
    const AVFrame *frame = nullptr;
    kw::FramePtr owned;  // the downloaded frame, when one was made
    int format = AV_PIX_FMT_NONE;
    int width = 0, height = 0;
    // Makes LayOutNv12 use the picture's width as the pitch, whatever the caller asked for.
    bool gpu_reduced = false;
};

// Reduces a large CUDA frame on the GPU into `pic`; false when it cannot.
bool ReduceOnGpu(MediaDecoder *h, const AVFrame *src, MemoryPicture *pic) {
    int rw = 0, rh = 0;
    // The caller's size wins. Without one, a picture over 1920 on either side is halved, 3840 x
    // 2160 becoming 1920 x 1080; for smaller ones rw stays 0 and the next test turns them away.
    if (h->gpu_resize_width >= 1 && h->gpu_resize_height >= 1) {
        rw = h->gpu_resize_width;
        rh = h->gpu_resize_height;
    } else if (pic->width > 1920 || pic->height > 1920) {
        rw = pic->width / 2;
        rh = pic->height / 2;
    }
    // Only real reductions are made: a target at least as large as the picture on both sides is
    // left to the plain download.
    if (pic->format != AV_PIX_FMT_CUDA || rw <= 0 || (rw >= pic->width && rh >= pic->height)) return false;
    if (MediaDecoderLoadGpuLibrary(h) == 1 && !h->device_nv12_buffer) {
        void *buf = nullptr;
        // NV12 takes one and a half bytes per pixel, 3110400 bytes for 1920 x 1080. The buffer
        // stays in the handle and is used again for later frames.
        h->CudaMalloc(&buf, static_cast<size_t>(rw) * rh * 3 / 2);
        if (buf) {
            h->device_nv12_buffer = buf;
            h->resize_buffer_width = rw;
            h->resize_buffer_height = rh;
        }
    }
    if (!h->gpu_library || !h->device_nv12_buffer) return false;
    // The size comes from the buffer and not from rw and rh, because an existing buffer may have
    // been made for an earlier choice.
    const int bw = h->resize_buffer_width, bh = h->resize_buffer_height;
    h->CudaResizeNV12Batch(src->data[0], src->linesize[0], pic->width, pic->height, h->device_nv12_buffer, bw, bw,
                           bh, 1);
    AVFrame *raw = nullptr;
    const bool ok = EnsurePacked(&raw, AV_PIX_FMT_NV12, bw, bh);
    // Ownership is taken before the result is tested, so a frame that was allocated but got no
    // buffer is freed too.
    kw::FramePtr reduced(raw);
    if (!ok) return false;
    // One copy brings both planes over, because the device buffer and the packed frame have the
    // same layout: bw * bh luma bytes followed directly by the chroma.
    h->CudaMemcpy(reduced->data[0], h->device_nv12_buffer, static_cast<size_t>(bw) * bh * 3 / 2, 2);
    pic->owned = std::move(reduced);
    pic->frame = pic->owned.get();
    pic->format = AV_PIX_FMT_NV12;
    pic->width = bw;
    pic->height = bh;
    pic->gpu_reduced = true;
    return true;
}

// Brings `src` into memory. 1, or a kind-16 / kind-11 code.
int ToMemory(MediaDecoder *h, const AVFrame *src, MemoryPicture *pic) {
    const AVCodecContext *ctx = h->video_codec;
    pic->frame = src;
    // The frame's own size and format come first; the codec context fills in what the frame leaves
    // unset.
    pic->width = src->width > 0 ? src->width : ctx->width;
    pic->height = src->height > 0 ? src->height : ctx->height;
    pic->format = src->format != AV_PIX_FMT_NONE ? src->format : ctx->pix_fmt;
    if (pic->format == AV_PIX_FMT_NONE) return KW_ERR(SLIDE_ERR_FRAME_FETCH);
    // Software frames, and frames not in the hardware format, are in memory already. They are used
    // in place, and `owned` stays empty.
    if (!h->hw_device || pic->format != h->hw_pix_fmt) return 1;
    if (ReduceOnGpu(h, src, pic)) return 1;
    kw::FramePtr temp = kw::MakeFrame();
    if (!temp) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    // Mapping can avoid a copy but is not supported by every device. The frame is emptied before
    // the transfer so that nothing from the failed attempt is left in it.
    int r = av_hwframe_map(temp.get(), src, AV_HWFRAME_MAP_READ);
    if (r < 0) {
        av_frame_unref(temp.get());
        r = av_hwframe_transfer_data(temp.get(), src, 0);
    }
    if (r < 0) return KW_ERR(SLIDE_ERR_FRAME_FETCH);
    // The format is known only after the download. A 10-bit surface can arrive as P010, for
    // example, which LayOutNv12 then sends through the scaler.
    pic->format = temp->format;
    pic->width = temp->width;
    pic->height = temp->height;
    pic->owned = std::move(temp);
    pic->frame = pic->owned.get();
    return 1;
}

// What is copied out: planar (y, u, v) or semi-planar (y, uv) rows, the size W x H
// after rotation, and the destination pitch D.
struct Nv12Planes {
    // None of these pointers is owned: they lead into the source picture, the conversion frame or
    // the rotation frame. Planar pictures use pu and pv, semi-planar ones puv.
    const uint8_t *py = nullptr, *pu = nullptr, *pv = nullptr, *puv = nullptr;
    int ly = 0, lu = 0, lv = 0, luv = 0;
    bool planar = false, swap_uv = false;
    int W = 0, H = 0, D = 0;
};

// Semi-planar rows of the rotation frame (NV12, packed).
void RotatedNv12Planes(const MediaDecoder *h, Nv12Planes *p) {
    p->py = h->rotate_frame->data[0];
    p->ly = p->W;
    // The chroma follows the luma without a gap: for 1080 x 1920 it starts at byte 2073600.
    p->puv = h->rotate_frame->data[0] + static_cast<size_t>(p->W) * p->H;
    p->luv = p->W;
}

// Lays out the planes of the picture for the output, rotating or converting as
// needed. 1, or a kind-16 / kind-17 code.
int LayOutNv12(MediaDecoder *h, const MemoryPicture &pic, int pitch_in, Nv12Planes *p) {
    const AVFrame *src = pic.frame;
    const int w = pic.width, hgt = pic.height, fmt = pic.format;
    const int rot = OutputRotation(h);
    p->W = w;
    p->H = hgt;
    if (fmt == AV_PIX_FMT_YUV420P) {
        const AVFrame *img = src;
        if (rot) {
            RotatedSize(rot, w, hgt, &p->W, &p->H);
            if (!EnsurePacked(&h->rotate_frame, AV_PIX_FMT_YUV420P, p->W, p->H)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
            RotateYUV420P(w, hgt, src, h->rotate_frame, rot);
            img = h->rotate_frame;
        }
        p->planar = true;
        p->py = img->data[0];
        p->pu = img->data[1];
        p->pv = img->data[2];
        p->ly = img->linesize[0];
        p->lu = img->linesize[1];
        p->lv = img->linesize[2];
        // For planar pictures a pitch wider than the picture is cut to its width: W = 1080 with a
        // requested 2048 gives D = 1080. The caller has to use the pitch it gets back.
        int D = pitch_in <= 0 ? p->W : std::min(pitch_in, p->W);
        // Interleaved chroma rows take an even number of bytes: an odd pitch would
        // run each row into the next (and the last one past the end).
        if (D & 1) D += (pitch_in <= 0 || pitch_in > D) ? 1 : -1;
        // The rounding goes up where the caller's pitch allows it: W = 1079 gives D = 1080 for a
        // pitch of 0 or 1080, but 1078 for a pitch of 1079, which loses the last column. A pitch
        // of 1 ends at 0 and is refused here.
        if (D < 2) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        p->D = D;
        return 1;
    }
    if (fmt == AV_PIX_FMT_NV12 || fmt == AV_PIX_FMT_NV21) {
        // The chroma order is only noted here; WriteNv12 exchanges the bytes after copying.
        p->swap_uv = fmt == AV_PIX_FMT_NV21;
        if (rot) {
            RotatedSize(rot, w, hgt, &p->W, &p->H);
            if (!EnsurePacked(&h->rotate_frame, AV_PIX_FMT_NV12, p->W, p->H)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
            RotateNV12(w, hgt, src, h->rotate_frame, rot);
            RotatedNv12Planes(h, p);
        } else {
            p->py = src->data[0];
            p->ly = src->linesize[0];
            p->puv = src->data[1];
            p->luv = src->linesize[1];
        }
        // Without a requested pitch the source's line size is kept, padding included: a 1080 wide
        // frame with 1088 byte rows is delivered with D = 1088.
        p->D = pic.gpu_reduced ? p->W : (pitch_in <= 0 ? p->ly : pitch_in);
        return 1;
    }
    // Any other format goes through the scaler to NV12 (at the GPU size when one is set).
    const bool gpu_size = h->gpu_resize_width >= 1 && h->gpu_resize_height >= 1;
    const AVPixelFormat in_fmt = static_cast<AVPixelFormat>(fmt);
    if (rot) {
        // RotateNV12 takes NV12, so the conversion comes first, at the source size, and the turn
        // second.
        AVFrame *c = Convert(h, src, w, hgt, in_fmt, AV_PIX_FMT_NV12, w, hgt);
        RotatedSize(rot, w, hgt, &p->W, &p->H);
        if (!c || !EnsurePacked(&h->rotate_frame, AV_PIX_FMT_NV12, p->W, p->H)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        RotateNV12(w, hgt, c, h->rotate_frame, rot);
        RotatedNv12Planes(h, p);
    } else {
        const int tw = gpu_size ? h->gpu_resize_width : w;
        const int th = gpu_size ? h->gpu_resize_height : hgt;
        AVFrame *c = Convert(h, src, w, hgt, in_fmt, AV_PIX_FMT_NV12, tw, th);
        if (!c) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        p->W = tw;
        p->H = th;
        p->py = c->data[0];
        p->ly = c->linesize[0];
        p->puv = c->data[1];
        p->luv = c->linesize[1];
    }
    p->D = (pitch_in <= 0 || gpu_size) ? p->W : pitch_in;
    return 1;
}

// Writes the laid-out planes as NV12 rows of pitch D: H luma rows, then (H + 1) / 2
// interleaved chroma rows.
void WriteNv12(const Nv12Planes &p, uint8_t *dst) {
    // The chroma offset follows from the pitch D and not from the width, so padded rows push it
    // further back.
    uint8_t *dst_uv = dst + static_cast<size_t>(p.D) * p.H;
    if (p.planar) {
        libyuv::I420ToNV12(p.py, p.ly, p.pu, p.lu, p.pv, p.lv, dst, p.D, dst_uv, p.D, std::min(p.D, p.W), p.H);
        return;
    }
    // Copies no more than a source row holds and a destination row can take. With a larger D the
    // bytes at the end of each row keep their old contents.
    CopyRows(dst, p.D, p.py, p.ly, std::min(p.D, p.ly), p.H);
    const int crow = std::min(p.D, p.luv);
    CopyRows(dst_uv, p.D, p.puv, p.luv, crow, (p.H + 1) / 2);
    if (p.swap_uv) {
        for (int r = 0; r < (p.H + 1) / 2; ++r) {
            uint8_t *row = dst_uv + static_cast<size_t>(r) * p.D;
            // NV21 stores V before U and NV12 the reverse. The x + 1 limit keeps the last exchange
            // inside a row of odd length.
            for (int x = 0; x + 1 < crow; x += 2) std::swap(row[x], row[x + 1]);
        }
    }
}

}  // namespace

// Returns 1 with the picture written, 0 when there is none yet, or a negative code. When the
// buffer is too small, dst_size, width and height receive what is needed and the same picture
// comes again on the next call; dst must not be null even when asking for the size. A graph may
// give several pictures for one input, and repeated calls fetch them until 0.
int MediaDecoderGetVideoNV12FrameInner(MediaDecoder *h, int64_t *time_out, int *width, int *height, int *pitch,
                                       uint8_t *dst, int *dst_size) {
    if (!h || !dst || !pitch || !width || !height || !dst_size) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!h->coders_open || !h->video_codec) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!h->input) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!VideoStreamReady(h)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const int64_t started = kw::platform::MonotonicUs();

    OutputFrame out;
    const int got = (h->filter_graph && h->buffersink_ctx) ? TakeGraphFrame(h, &out, started)
                                                           : TakeDecodedFrame(h, &out, started);
    if (got <= 0) return got;

    MemoryPicture pic;
    int r = ToMemory(h, out.frame, &pic);
    if (r < 0) return r;
    Nv12Planes planes;
    r = LayOutNv12(h, pic, *pitch, &planes);
    if (r < 0) return r;

    // The size needed for what is written: H luma rows and (H + 1) / 2 chroma rows of D.
    const int64_t needed =
        static_cast<int64_t>(planes.D) * planes.H + static_cast<int64_t>(planes.D) * ((planes.H + 1) / 2);
    // The size goes back through an int. As an example, D = 1920 and H = 1080 need 2073600 +
    // 1036800 = 3110400 bytes.
    if (needed > INT32_MAX) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (*dst_size < needed) {
        // The frame stays for the call again with a buffer of this size.
        *dst_size = static_cast<int>(needed);
        *width = planes.W;
        *height = planes.H;
        // A graph frame has left the sink and must be marked to be offered again. A decoded frame
        // needs no mark, since frame_pending is still set.
        if (out.from_graph) h->filter_frame_held = 1;
        return KW_ERR(SLIDE_ERR_BUFFER_TOO_SMALL);
    }
    WriteNv12(planes, dst);
    // Mirrors the copy in dst, so the decoded frame stays unchanged. The chroma is treated as
    // 2-byte pixels, which keeps every U with its V.
    if (const int flip = OutputFlip(h)) {
        FlipPlane(dst, planes.D, planes.W, planes.H, 1, flip);
        FlipPlane(dst + static_cast<size_t>(planes.D) * planes.H, planes.D, (planes.W + 1) / 2, (planes.H + 1) / 2, 2,
                  flip);
    }
    if (planes.planar)
        KW_LOG(AV_LOG_DEBUG, "%s time_elapse:%lld \n", "MediaDecoderGetVideoNV12FrameInner",
               (long long)(kw::platform::MonotonicUs() - started));
    *pitch = planes.D;

    if (time_out) {
        int64_t t = out.time;
        // The packet's time can stand in only while the packet is still held, which is why this
        // comes before the unref below.
        if (!out.from_graph && !out.time_known) {
            bool known = false;
            t = kw::decoder::PacketTimeUs(h->packet, h->video_stream->time_base, &known);
        }
        if (h->ts_offset) t += h->ts_offset;
        *time_out = t;
    }
    *width = planes.W;
    *height = planes.H;
    // Only a delivered picture uses up the packet and the pending state. With a graph this also
    // retires the decoded frame that was fed to it.
    av_packet_unref(h->packet);
    h->frame_pending = 0;
    return 1;
}

// ---------------------------------------------------------------- YUV420P

int MediaDecoderGetVideoYUV420PFrame(MediaDecoder *h, int64_t *time_out, int pitch, uint8_t *dst) {
    // Works on the decoded frame and does not look at the filter graph. No buffer size is passed
    // in, so dst must hold pitch * H bytes plus two planes of (pitch / 2) * (H / 2).
    if (!h) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!VideoStreamReady(h) || !h->coders_open || !h->video_codec) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!dst || pitch <= 0) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    AVCodecContext *ctx = h->video_codec;
    const AVRational tb = h->video_stream->time_base;
    if (!h->decoded_frame) h->decoded_frame = av_frame_alloc();
    if (!h->decoded_frame) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    AVFrame *src = h->decoded_frame;
    // The frame stays pending until it is delivered: a refused call loses nothing.
    if (!h->frame_pending) {
        av_frame_unref(src);
        const int r = kw::decoder::DecodeCurrentPacket(h, src);
        // Errors and "no frame yet" both come back as 0, and the packet is released.
        if (r <= 0) {
            av_packet_unref(h->packet);
            return 0;
        }
        h->frame_pending = 1;
    }
    const int w = src->width > 0 ? src->width : ctx->width;
    const int hgt = src->height > 0 ? src->height : ctx->height;
    const int fmt = src->format != AV_PIX_FMT_NONE ? src->format : ctx->pix_fmt;
    if (fmt == AV_PIX_FMT_NONE) return KW_ERR(SLIDE_ERR_FRAME_FETCH);
    const int rot = OutputRotation(h);
    int W = w, H = hgt;
    // The checks below need the size after the turn. An odd width needs room for its rounded-up
    // chroma: W = 1079 is refused at pitch 1079, since 540 > 539, and fits at pitch 1080.
    RotatedSize(rot, w, hgt, &W, &H);
    // The destination holds P x H luma bytes and two chroma planes of P / 2 x H / 2.
    if (W > pitch || (W + 1) / 2 > pitch / 2) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // The caller's output size, when both sides are set, is a further limit on what is written to
    // dst.
    if (h->output_width > 0 && h->output_height > 0 && (W > h->output_width || H > h->output_height))
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);

    const AVFrame *img = src;
    // Conversion comes before rotation because RotateYUV420P works on three planes. Full-range
    // YUVJ420P also takes this way.
    if (fmt != AV_PIX_FMT_YUV420P) {
        img = Convert(h, src, w, hgt, static_cast<AVPixelFormat>(fmt), AV_PIX_FMT_YUV420P, w, hgt);
        if (!img) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    if (rot) {
        if (!EnsurePacked(&h->rotate_frame, AV_PIX_FMT_YUV420P, W, H)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        RotateYUV420P(w, hgt, img, h->rotate_frame, rot);
        img = h->rotate_frame;
    }
    // Within that layout: H / 2 chroma rows each (an odd height's last chroma row
    // has no room in it).
    const int cp = pitch / 2;
    const int crows = H / 2;
    uint8_t *dy = dst;
    // With a pitch of 1920 and H = 1080, U starts at byte 2073600 and V at 2592000.
    uint8_t *du = dst + static_cast<size_t>(pitch) * H;
    uint8_t *dv = du + static_cast<size_t>(cp) * crows;
    // When all three line sizes match, each plane is one block. Otherwise the rows are copied
    // singly and the bytes past the picture's width are left alone.
    if (pitch == img->linesize[0] && img->linesize[1] == cp && img->linesize[2] == cp) {
        memcpy(dy, img->data[0], static_cast<size_t>(pitch) * H);
        memcpy(du, img->data[1], static_cast<size_t>(cp) * crows);
        memcpy(dv, img->data[2], static_cast<size_t>(cp) * crows);
    } else {
        libyuv::CopyPlane(img->data[0], img->linesize[0], dy, pitch, W, H);
        libyuv::CopyPlane(img->data[1], img->linesize[1], du, cp, (W + 1) / 2, crows);
        libyuv::CopyPlane(img->data[2], img->linesize[2], dv, cp, (W + 1) / 2, crows);
    }
    if (const int flip = OutputFlip(h)) {
        FlipPlane(dy, pitch, W, H, 1, flip);
        FlipPlane(du, cp, (W + 1) / 2, crows, 1, flip);
        FlipPlane(dv, cp, (W + 1) / 2, crows, 1, flip);
    }
    if (time_out) {
        bool known = false;
        // A frame without a time gives 0 plus the offset; the packet's time is not used here.
        int64_t t = FrameTimeUs(src, tb, &known);
        *time_out = t + h->ts_offset;
    }
    av_packet_unref(h->packet);
    h->frame_pending = 0;
    return 1;
}

// ---------------------------------------------------------------- BGRA

int MediaDecoderInitRGBAOutput(MediaDecoder *h) {
    if (!h) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // MediaDecoderInit has to have set the direct size before this call.
    if (h->direct_width <= 0 || h->direct_height <= 0) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    if (!EnsurePacked(&h->rgba_frame, AV_PIX_FMT_BGRA, h->direct_width, h->direct_height)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    KW_LOG(AV_LOG_VERBOSE, "MediaDecoderGetVideoRGBAFrame video_output_frame ini\n");
    const int fmt = h->video_codec ? h->video_codec->pix_fmt : AV_PIX_FMT_NONE;
    // The codec may not know its pixel format yet. The scaler is then left to
    // MediaDecoderGetVideoRGBAFrame, which also replaces this one if the real frame differs in
    // format or size.
    if (!h->rgba_sws && fmt != AV_PIX_FMT_NONE) {
        h->rgba_sws = sws_getContext(h->direct_width, h->direct_height, static_cast<AVPixelFormat>(fmt),
                                     h->direct_width, h->direct_height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr,
                                     nullptr, nullptr);
        if (!h->rgba_sws) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        h->rgba_sws_format = fmt;
        h->rgba_sws_width = h->direct_width;
        h->rgba_sws_height = h->direct_height;
    }
    return 1;
}

namespace {

// Mirrors a delivered 32-bit frame of w x hgt source pixels turned by `rot`.
void FlipRGBAOutput(const MediaDecoder *h, uint8_t *dst, int w, int hgt, int rot) {
    const int flip = OutputFlip(h);
    if (!flip) return;
    const bool quarter = rot == 90 || rot == 270;
    // The buffer already holds the turned picture: 1920 x 1080 turned by 90 is mirrored as 1080 x
    // 1920 with rows of 4320 bytes.
    const int W = quarter ? hgt : w, H = quarter ? w : hgt;
    FlipPlane(dst, W * 4, W, H, 4, flip);
}

}  // namespace

// Needs a picture decoded beforehand, since it does not decode one itself. It leaves the packet
// and frame_pending as they are, so the same picture can be fetched again or through another
// output. A buffer that is too small is refused without reporting the size needed.
int MediaDecoderGetVideoRGBAFrame(MediaDecoder *h, uint8_t *dst, int *dst_size) {
    if (!h || !h->decoded_frame || !h->decoded_frame->data[0] || !VideoStreamReady(h) || !dst || !dst_size)
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const AVFrame *src = h->decoded_frame;
    const int w = src->width > 0 ? src->width : (h->video_codec ? h->video_codec->width : 0);
    const int hgt = src->height > 0 ? src->height : (h->video_codec ? h->video_codec->height : 0);
    // A turn does not change the byte count: 1920 x 1080 needs 8294400 bytes either way. The
    // 64-bit product keeps large sizes from overflowing.
    const int64_t needed = static_cast<int64_t>(w) * hgt * 4;
    if (w <= 0 || hgt <= 0 || *dst_size < needed) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const int fmt = src->format != AV_PIX_FMT_NONE ? src->format
                                                   : (h->video_codec ? h->video_codec->pix_fmt : AV_PIX_FMT_NONE);
    if (fmt == AV_PIX_FMT_NONE) return KW_ERR(SLIDE_ERR_FRAME_FETCH);
    const int rot = OutputRotation(h);
    const int64_t started = kw::platform::MonotonicUs();

    if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
        uint8_t *out = dst;
        if (rot) {
            // A turn cannot be done in place, so the colours are converted into the work frame
            // first and turned into dst. Without one the conversion writes straight to dst.
            if (!EnsurePacked(&h->rgba_frame, AV_PIX_FMT_BGRA, w, hgt)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
            out = h->rgba_frame->data[0];
        }
        int r;
        if (fmt == AV_PIX_FMT_YUV420P) {
            // What libyuv calls ARGB lies in memory as B, G, R, A, the same order the scaler path
            // produces.
            r = libyuv::I420ToARGB(src->data[0], src->linesize[0], src->data[1], src->linesize[1], src->data[2],
                                   src->linesize[2], out, w * 4, w, hgt);
            KW_LOG(AV_LOG_DEBUG, "MediaDecoderGetVideoRGBAFrame I420ToARGB ret:%d time_elapse:%lld \n", r,
                   (long long)(kw::platform::MonotonicUs() - started));
        } else {
            // Full-range YUV needs its own conversion; the limited-range one would give wrong
            // black and white levels.
            r = libyuv::J420ToARGB(src->data[0], src->linesize[0], src->data[1], src->linesize[1], src->data[2],
                                   src->linesize[2], out, w * 4, w, hgt);
            KW_LOG(AV_LOG_DEBUG, "MediaDecoderGetVideoRGBAFrame J420ToARGB ret:%d time_elapse:%lld \n", r,
                   (long long)(kw::platform::MonotonicUs() - started));
        }
        if (rot) RotateRGB32(w, hgt, out, dst, rot);
        FlipRGBAOutput(h, dst, w, hgt, rot);
        return 1;
    }

    // Other formats through the scaler, made again when the source changes.
    if (!h->rgba_sws || h->rgba_sws_format != fmt || h->rgba_sws_width != w || h->rgba_sws_height != hgt) {
        // A null context, as on first use, is accepted here.
        sws_freeContext(h->rgba_sws);
        // Source and target size are equal, so this changes only the pixel format.
        h->rgba_sws = sws_getContext(w, hgt, static_cast<AVPixelFormat>(fmt), w, hgt, AV_PIX_FMT_BGRA, SWS_BICUBIC,
                                     nullptr, nullptr, nullptr);
        if (!h->rgba_sws) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        h->rgba_sws_format = fmt;
        h->rgba_sws_width = w;
        h->rgba_sws_height = hgt;
    }
    if (!h->rgba_frame || h->rgba_frame->width != w || h->rgba_frame->height != hgt) {
        if (!EnsurePacked(&h->rgba_frame, AV_PIX_FMT_BGRA, w, hgt)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        KW_LOG(AV_LOG_VERBOSE, "MediaDecoderGetVideoRGBAFrame video_output_frame ini\n");
    }
    if (sws_scale(h->rgba_sws, src->data, src->linesize, 0, hgt, h->rgba_frame->data, h->rgba_frame->linesize) <= 0)
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_DEBUG, "MediaDecoderGetVideoRGBAFrame sws_scale time_elapse:%lld \n",
           (long long)(kw::platform::MonotonicUs() - started));
    // A single memcpy is enough because the work frame has no padding between its rows.
    if (rot) RotateRGB32(w, hgt, h->rgba_frame->data[0], dst, rot);
    else memcpy(dst, h->rgba_frame->data[0], static_cast<size_t>(needed));
    FlipRGBAOutput(h, dst, w, hgt, rot);
    return 1;
}

// ---------------------------------------------------------------- GPU library

int MediaDecoderLoadGpuLibrary(MediaDecoder *h) {
    if (!h) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // A loaded library stays with the handle, so later calls cost nothing. After a failure the
    // pointer stays null and the next call tries again.
    if (h->gpu_library) return 1;
    kw::platform::LibraryPtr lib(kw::platform::LoadSiblingLibrary("libGellum.so"));
    // Not fatal for decoding: ReduceOnGpu then finds no library and the frame is downloaded at
    // full size.
    if (!lib) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    auto find = [&lib](const char *name) { return kw::platform::FindSymbol(lib.get(), name); };
    // The casts are not checked by the compiler, so the function types in the header must match
    // the library's real signatures.
    auto *nv12_to_color = reinterpret_cast<GellumCudaNv12ToColor32Fn>(find("CudaNv12ToColor32"));
    auto *cuda_malloc = reinterpret_cast<GellumCudaMallocFn>(find("CudaMalloc"));
    auto *cuda_free = reinterpret_cast<GellumCudaFreeFn>(find("CudaFree"));
    auto *cuda_memcpy = reinterpret_cast<GellumCudaMemcpyFn>(find("CudaMemcpy"));
    auto *resize = reinterpret_cast<GellumCudaResizeNV12BatchFn>(find("CudaResizeNV12Batch"));
    // Every entry point or none: a library missing one is closed again.
    if (!nv12_to_color || !cuda_malloc || !cuda_free || !cuda_memcpy || !resize)
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Ownership passes to the handle only after every symbol was found. A non-null gpu_library
    // therefore means that all five pointers can be called, which ReduceOnGpu relies on.
    h->gpu_library = lib.release();
    h->CudaNv12ToColor32 = nv12_to_color;
    h->CudaMalloc = cuda_malloc;
    h->CudaFree = cuda_free;
    h->CudaMemcpy = cuda_memcpy;
    h->CudaResizeNV12Batch = resize;
    return 1;
}
