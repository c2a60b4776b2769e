// The media decoder: decoding through the shared codec loop, the filter-graph feed,
// and the NV12, YUV420P and BGRA frame outputs.
#include "media/media_decoder_internal.h"

#include "common/common.h"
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

std::atomic<int> g_nFilterOutputFrameCount{0};


namespace {

using kw::decoder::ToUs;

// The rotation the outputs apply: 90, 180 or 270, else 0.
int OutputRotation(const MediaDecoder *h) {
    if (h->host_rotates) return 0;
    const int r = h->rotation_out;
    return (r == 90 || r == 180 || r == 270) ? r : 0;
}

// Makes `*frame` a tightly packed picture (one buffer, planes back to back) of the
// given format and size, reusing it when it already is one.
bool EnsurePacked(AVFrame **frame, AVPixelFormat fmt, int w, int h) {
    if (*frame && (*frame)->format == fmt && (*frame)->width == w && (*frame)->height == h && (*frame)->buf[0])
        return true;
    if (!*frame) *frame = av_frame_alloc();
    if (!*frame) return false;
    av_frame_unref(*frame);
    const int size = av_image_get_buffer_size(fmt, w, h, 1);
    if (size <= 0) return false;
    AVBufferRef *buf = av_buffer_alloc(static_cast<size_t>(size));
    if (!buf) return false;
    AVFrame *f = *frame;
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
    h->conv_sws = sws_getCachedContext(h->conv_sws, w, hgt, fmt, tw, th, out_fmt, SWS_BICUBIC, nullptr, nullptr,
                                       nullptr);
    if (!h->conv_sws) return nullptr;
    AVFrame *c = h->conv_frame;
    if (!c || c->format != out_fmt || c->width != tw || c->height != th || !c->buf[0]) {
        if (!c) c = h->conv_frame = av_frame_alloc();
        if (!c) return nullptr;
        av_frame_unref(c);
        c->format = out_fmt;
        c->width = tw;
        c->height = th;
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
    if (rot == 90 || rot == 270) {
        *rw = h;
        *rh = w;
    } else {
        *rw = w;
        *rh = h;
    }
}

int64_t FrameTimeUs(const AVFrame *f, AVRational tb, bool *known) {
    int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    *known = ts != AV_NOPTS_VALUE;
    return *known ? ToUs(ts, tb) : 0;
}

void RebuildFilter(MediaDecoder *h, AVFrame *frame) {
    avfilter_graph_free(&h->filter_graph);
    h->buffersrc_ctx = nullptr;
    h->buffersink_ctx = nullptr;
    if (h->filter_desc && h->filter_desc[0]) {
        h->filter_graph = avfilter_graph_alloc();
        int r = h->filter_graph ? configure_video_filters(h->filter_graph, h, h->filter_desc, frame) : AVERROR(ENOMEM);
        KW_LOG(AV_LOG_VERBOSE, "%s configure_video_filters ret:%d\n", "MediaDecoderDecodeFrameInner", r);
        if (r < 0) {
            avfilter_graph_free(&h->filter_graph);
            h->buffersrc_ctx = nullptr;
            h->buffersink_ctx = nullptr;
        }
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
    h->rebuild_filter = 0;
}

int DecodeFrameInner(MediaDecoder *h, int64_t *media_time, int flags) {
    if (!h->coders_open || !h->video_codec || !h->packet || !h->video_stream) return KW_ERR(17);
    AVPacket *pkt = h->packet;
    if (h->is_gif && pkt->size <= 0) return KW_ERR(11);
    if (!h->decoded_frame) {
        h->decoded_frame = av_frame_alloc();
        if (!h->decoded_frame) {
            av_packet_unref(pkt);
            return KW_ERR(16);
        }
    }
    av_frame_unref(h->decoded_frame);
    h->frame_pending = 0;
    if (flags == 0) pkt->flags |= 0x20;
    const AVRational tb = h->video_stream->time_base;
    bool p_known = false;
    const int64_t p = kw::decoder::PacketTimeUs(pkt, tb, &p_known);
    const int64_t started = kw::platform::MonotonicUs();

    int r = h->video_loop.Send(h->video_codec, pkt);
    if (r < 0) {
        if (pkt->size <= 0) return 0;
        KW_LOG(AV_LOG_WARNING, "MediaDecoderDecodeFrame avcodec_send_packet:%p  ret:%d pts:%lld dts:%lld size:%d \n",
               static_cast<void *>(pkt), r, (long long)pkt->pts, (long long)pkt->dts, pkt->size);
        // Only a decoder that actually holds a hardware device falls back.
        if (!h->hw_device) {
            av_packet_unref(pkt);
            return r;
        }
        if (h->cuda_tried && h->dxva2_tried) {
            printf("hw failed! use soft\n");
            pthread_mutex_lock(&g_mutex_decode);
            h->enable_hw_decode = 0;
            MediaDecoderReOpenSoftwareCoder(h);
            pthread_mutex_unlock(&g_mutex_decode);
        } else {
            pthread_mutex_lock(&g_mutex_decode);
            MediaDecoderCloseCoder(h);
            MediaDecoderOpenCoder(h);
            const int64_t start = kw::decoder::StartTime(h);
            av_seek_frame(h->input, -1, h->cut_start + start, AVSEEK_FLAG_BACKWARD);
            pthread_mutex_unlock(&g_mutex_decode);
        }
        av_packet_unref(pkt);
        return -1;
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
    if (got && frame->best_effort_timestamp != AV_NOPTS_VALUE) {
        f = ToUs(frame->best_effort_timestamp, tb);
        f_known = true;
    }
    int64_t media = f;
    if (h->opaque && got && frame->pts != AV_NOPTS_VALUE) media = ToUs(frame->pts, tb);
    media += h->ts_offset;
    if (media_time) *media_time = media;
    KW_LOG(AV_LOG_DEBUG,
           "MediaDecoderDecodeFrame linesize:%d/%d/%d elapse:%lld pkt:%lld time:%lld pts:%lld offset:%lld "
           "best_effort:%lld\n",
           frame->linesize[0], frame->linesize[1], frame->linesize[2],
           (long long)(kw::platform::MonotonicUs() - started), (long long)p, (long long)media,
           (long long)frame->pts, (long long)h->ts_offset, (long long)frame->best_effort_timestamp);
    ++h->decoded_frame_count;
    if (!got) {
        av_packet_unref(pkt);
        return 0;
    }

    h->prev_frame_time = h->cur_frame_time;
    if (h->opaque && frame->pts != AV_NOPTS_VALUE)
        h->cur_frame_time = av_q2d(tb) * frame->pts + h->ts_offset / 1000000.0;
    else
        h->cur_frame_time = f_known ? f / 1000000.0 + h->ts_offset / 1000000.0 : kMediaDecoderNoFrameTime;
    h->frame_pending = 1;
    av_packet_unref(pkt);

    if (h->rebuild_filter) RebuildFilter(h, frame);
    if (h->filter_graph && h->buffersrc_ctx && !(flags & 0x40)) {
        // The graph gets its own reference: the decoded frame stays for the outputs.
        const int64_t saved = frame->pts;
        frame->pts = f;
        r = av_buffersrc_add_frame_flags(h->buffersrc_ctx, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
        frame->pts = saved;
        if (r < 0) KW_LOG(AV_LOG_VERBOSE, "av_buffersrc_add_frame failed! ret:%d\n", r);
        else KW_LOG(AV_LOG_VERBOSE, "av_buffersrc_add_frame ret:%d pkt_pts:%lld\n", r, (long long)f);
    }
    return 1;
}

bool VideoStreamReady(const MediaDecoder *h) {
    return h->input && h->video_stream && h->video_stream_index >= 0 &&
           h->video_stream_index < static_cast<int>(h->input->nb_streams) &&
           h->video_stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
}

// Copies `rows` rows of `bytes` bytes.
void CopyRows(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch, int bytes, int rows) {
    for (int r = 0; r < rows; ++r)
        memcpy(dst + static_cast<size_t>(r) * dst_pitch, src + static_cast<size_t>(r) * src_pitch,
               static_cast<size_t>(bytes));
}

}  // namespace

// ---------------------------------------------------------------- decode

int MediaDecoderDecodeFrame(MediaDecoder *h, int64_t *media_time, int flags) {
    if (!h) return KW_ERR(17);
    return DecodeFrameInner(h, media_time, flags);
}

// ---------------------------------------------------------------- NV12

int MediaDecoderGetVideoNV12FrameInner(MediaDecoder *h, int64_t *time_out, int *width, int *height, int *pitch,
                                       uint8_t *dst, int *dst_size) {
    if (!h || !dst || !pitch || !width || !height || !dst_size) return KW_ERR(17);
    if (!h->coders_open || !h->video_codec) return KW_ERR(17);
    if (!h->input) return KW_ERR(17);
    if (!VideoStreamReady(h)) return KW_ERR(17);
    AVCodecContext *ctx = h->video_codec;
    const AVRational tb = h->video_stream->time_base;
    const int64_t started = kw::platform::MonotonicUs();

    AVFrame *src = nullptr;
    bool from_graph = false;
    int64_t t = 0;
    bool t_known = false;
    if (h->filter_graph && h->buffersink_ctx) {
        if (h->decoded_frame && h->decoded_frame->pts != AV_NOPTS_VALUE) {
            t = ToUs(h->decoded_frame->pts, tb);
            t_known = true;
        }
        if (!h->filter_frame) h->filter_frame = av_frame_alloc();
        if (!h->filter_frame) return KW_ERR(16);
        if (!h->filter_frame_held) {
            // A frame refused for its size last time is delivered before a new one.
            av_frame_unref(h->filter_frame);
            const int r = av_buffersink_get_frame(h->buffersink_ctx, h->filter_frame);
            if (r == AVERROR(EAGAIN)) return 0;
            if (r < 0) return r;
        }
        h->filter_frame_held = 0;
        const int count = ++g_nFilterOutputFrameCount;
        const int64_t pts = h->filter_frame->pts;
        if (pts != AV_NOPTS_VALUE) {
            if (h->filter_desc && strstr(h->filter_desc, "minterpolate") && h->minterpolate_fps > 1) {
                t = static_cast<int64_t>(pts * 1000000.0 / h->minterpolate_fps);
            } else {
                const AVRational stb = av_buffersink_get_time_base(h->buffersink_ctx);
                t = (stb.num > 0 && stb.den > 0) ? ToUs(pts, stb) : ToUs(pts, tb);
            }
            t_known = true;
        }
        KW_LOG(AV_LOG_DEBUG, "%s av_buffersink_get_frame g_nFilterOutputFrameCount:%d ptsFilterOut:% lld  time_elapse:% lld\n",
               "MediaDecoderGetVideoNV12FrameInner", count, (long long)t,
               (long long)(kw::platform::MonotonicUs() - started));
        src = h->filter_frame;
        from_graph = true;
    } else if (!h->frame_pending) {
        if (!h->decoded_frame) h->decoded_frame = av_frame_alloc();
        if (!h->decoded_frame) return KW_ERR(16);
        av_frame_unref(h->decoded_frame);
        const int r = h->video_loop.Decode(h->video_codec, h->packet, h->decoded_frame);
        KW_LOG(AV_LOG_DEBUG, "%s avcodec_decode_video2 ret:%d got_output:%d time_elapse:%lld \n",
               "MediaDecoderGetVideoNV12FrameInner", r, r > 0 ? 1 : 0,
               (long long)(kw::platform::MonotonicUs() - started));
        if (r <= 0) {
            av_packet_unref(h->packet);
            h->frame_pending = 0;
            return 0;
        }
        src = h->decoded_frame;
        t = FrameTimeUs(src, tb, &t_known);
    } else {
        src = h->decoded_frame;
        t = FrameTimeUs(src, tb, &t_known);
    }
    if (!src) return KW_ERR(17);

    int w = src->width > 0 ? src->width : ctx->width;
    int hgt = src->height > 0 ? src->height : ctx->height;
    int fmt = src->format != AV_PIX_FMT_NONE ? src->format : ctx->pix_fmt;
    if (fmt == AV_PIX_FMT_NONE) return KW_ERR(11);

    AVFrame *temp = nullptr;  // a frame brought into memory, freed at the end
    bool gpu_reduced = false;
    if (h->hw_device && fmt == h->hw_pix_fmt) {
        int rw = 0, rh = 0;
        if (h->gpu_resize_width >= 1 && h->gpu_resize_height >= 1) {
            rw = h->gpu_resize_width;
            rh = h->gpu_resize_height;
        } else if (w > 1920 || hgt > 1920) {
            rw = w / 2;
            rh = hgt / 2;
        }
        if (fmt == AV_PIX_FMT_CUDA && rw > 0 && (rw < w || rh < hgt)) {
            if (MediaDecoderLoadGpuLibrary(h) == 1 && !h->device_nv12_buffer) {
                void *buf = nullptr;
                h->CudaMalloc(&buf, static_cast<size_t>(rw) * rh * 3 / 2);
                if (buf) {
                    h->device_nv12_buffer = buf;
                    h->resize_buffer_width = rw;
                    h->resize_buffer_height = rh;
                }
            }
            if (h->gpu_library && h->device_nv12_buffer) {
                const int bw = h->resize_buffer_width, bh = h->resize_buffer_height;
                h->CudaResizeNV12Batch(src->data[0], src->linesize[0], w, hgt, h->device_nv12_buffer, bw, bw, bh, 1);
                temp = nullptr;
                if (EnsurePacked(&temp, AV_PIX_FMT_NV12, bw, bh)) {
                    h->CudaMemcpy(temp->data[0], h->device_nv12_buffer, static_cast<size_t>(bw) * bh * 3 / 2, 2);
                    src = temp;
                    fmt = AV_PIX_FMT_NV12;
                    w = bw;
                    hgt = bh;
                    gpu_reduced = true;
                } else {
                    av_frame_free(&temp);
                }
            }
        }
        if (!gpu_reduced) {
            temp = av_frame_alloc();
            if (!temp) return KW_ERR(16);
            int r = av_hwframe_map(temp, src, AV_HWFRAME_MAP_READ);
            if (r < 0) {
                av_frame_unref(temp);
                r = av_hwframe_transfer_data(temp, src, 0);
            }
            if (r < 0) {
                av_frame_free(&temp);
                return KW_ERR(11);
            }
            src = temp;
            fmt = temp->format;
            w = temp->width;
            hgt = temp->height;
        }
    }

    const int rot = OutputRotation(h);
    const int pitch_in = *pitch;
    int W = w, H = hgt;
    int D = 0;  // destination pitch actually written
    // The picture to copy: either planar (y, u, v) or semi-planar (y, uv).
    const uint8_t *py = nullptr, *pu = nullptr, *pv = nullptr, *puv = nullptr;
    int ly = 0, lu = 0, lv = 0, luv = 0;
    bool planar = false, swap_uv = false;

    if (fmt == AV_PIX_FMT_YUV420P) {
        const AVFrame *img = src;
        if (rot) {
            RotatedSize(rot, w, hgt, &W, &H);
            if (!EnsurePacked(&h->rotate_frame, AV_PIX_FMT_YUV420P, W, H)) {
                av_frame_free(&temp);
                return KW_ERR(16);
            }
            RotateYUV420P(w, hgt, src, h->rotate_frame, rot);
            img = h->rotate_frame;
        }
        planar = true;
        py = img->data[0];
        pu = img->data[1];
        pv = img->data[2];
        ly = img->linesize[0];
        lu = img->linesize[1];
        lv = img->linesize[2];
        D = pitch_in <= 0 ? W : std::min(pitch_in, W);
        // Interleaved chroma rows take an even number of bytes: an odd pitch would
        // run each row into the next (and the last one past the end).
        if (D & 1) D += (pitch_in <= 0 || pitch_in > D) ? 1 : -1;
        if (D < 2) {
            av_frame_free(&temp);
            return KW_ERR(17);
        }
    } else if (fmt == AV_PIX_FMT_NV12 || fmt == AV_PIX_FMT_NV21) {
        swap_uv = fmt == AV_PIX_FMT_NV21;
        if (rot) {
            RotatedSize(rot, w, hgt, &W, &H);
            if (!EnsurePacked(&h->rotate_frame, AV_PIX_FMT_NV12, W, H)) {
                av_frame_free(&temp);
                return KW_ERR(16);
            }
            RotateNV12(w, hgt, src, h->rotate_frame, rot);
            py = h->rotate_frame->data[0];
            ly = W;
            puv = h->rotate_frame->data[0] + static_cast<size_t>(W) * H;
            luv = W;
        } else {
            py = src->data[0];
            ly = src->linesize[0];
            puv = src->data[1];
            luv = src->linesize[1];
        }
        D = gpu_reduced ? W : (pitch_in <= 0 ? ly : pitch_in);
    } else {
        int tw = w, th = hgt;
        const bool gpu_size = h->gpu_resize_width >= 1 && h->gpu_resize_height >= 1;
        if (rot) {
            AVFrame *c = Convert(h, src, w, hgt, static_cast<AVPixelFormat>(fmt), AV_PIX_FMT_NV12, w, hgt);
            RotatedSize(rot, w, hgt, &W, &H);
            if (!c || !EnsurePacked(&h->rotate_frame, AV_PIX_FMT_NV12, W, H)) {
                av_frame_free(&temp);
                return KW_ERR(16);
            }
            RotateNV12(w, hgt, c, h->rotate_frame, rot);
            py = h->rotate_frame->data[0];
            ly = W;
            puv = h->rotate_frame->data[0] + static_cast<size_t>(W) * H;
            luv = W;
        } else {
            if (gpu_size) {
                tw = h->gpu_resize_width;
                th = h->gpu_resize_height;
            }
            AVFrame *c = Convert(h, src, w, hgt, static_cast<AVPixelFormat>(fmt), AV_PIX_FMT_NV12, tw, th);
            if (!c) {
                av_frame_free(&temp);
                return KW_ERR(16);
            }
            W = tw;
            H = th;
            py = c->data[0];
            ly = c->linesize[0];
            puv = c->data[1];
            luv = c->linesize[1];
        }
        D = (pitch_in <= 0 || gpu_size) ? W : pitch_in;
    }

    // The size needed for what is written: H luma rows and (H + 1) / 2 chroma rows of D.
    const int64_t needed = static_cast<int64_t>(D) * H + static_cast<int64_t>(D) * ((H + 1) / 2);
    if (needed > INT32_MAX) {
        av_frame_free(&temp);
        return KW_ERR(17);
    }
    if (*dst_size < needed) {
        *dst_size = static_cast<int>(needed);
        *width = W;
        *height = H;
        av_frame_free(&temp);
        if (from_graph) h->filter_frame_held = 1;
        return KW_ERR(29);
    }

    uint8_t *dst_uv = dst + static_cast<size_t>(D) * H;
    if (planar) {
        libyuv::I420ToNV12(py, ly, pu, lu, pv, lv, dst, D, dst_uv, D, std::min(D, W), H);
        KW_LOG(AV_LOG_DEBUG, "%s time_elapse:%lld \n", "MediaDecoderGetVideoNV12FrameInner",
               (long long)(kw::platform::MonotonicUs() - started));
    } else {
        CopyRows(dst, D, py, ly, std::min(D, ly), H);
        const int crow = std::min(D, luv);
        CopyRows(dst_uv, D, puv, luv, crow, (H + 1) / 2);
        if (swap_uv) {
            for (int r = 0; r < (H + 1) / 2; ++r) {
                uint8_t *row = dst_uv + static_cast<size_t>(r) * D;
                for (int x = 0; x + 1 < crow; x += 2) std::swap(row[x], row[x + 1]);
            }
        }
    }
    *pitch = D;

    if (time_out) {
        int64_t out = t;
        if (!from_graph && !t_known) {
            bool known = false;
            out = kw::decoder::PacketTimeUs(h->packet, tb, &known);
        }
        if (h->ts_offset) out += h->ts_offset;
        *time_out = out;
    }
    *width = W;
    *height = H;
    av_packet_unref(h->packet);
    av_frame_free(&temp);
    h->frame_pending = 0;
    return 1;
}

// ---------------------------------------------------------------- YUV420P

int MediaDecoderGetVideoYUV420PFrame(MediaDecoder *h, int64_t *time_out, int pitch, uint8_t *dst) {
    if (!h) return KW_ERR(17);
    if (!VideoStreamReady(h) || !h->coders_open || !h->video_codec) return KW_ERR(17);
    if (!dst || pitch <= 0) return KW_ERR(17);
    AVCodecContext *ctx = h->video_codec;
    const AVRational tb = h->video_stream->time_base;
    if (!h->decoded_frame) h->decoded_frame = av_frame_alloc();
    if (!h->decoded_frame) return KW_ERR(16);
    AVFrame *src = h->decoded_frame;
    if (h->frame_pending) {
        h->frame_pending = 0;
    } else {
        av_frame_unref(src);
        const int r = h->video_loop.Decode(h->video_codec, h->packet, src);
        if (r <= 0) {
            av_packet_unref(h->packet);
            return 0;
        }
    }
    const int w = src->width > 0 ? src->width : ctx->width;
    const int hgt = src->height > 0 ? src->height : ctx->height;
    const int fmt = src->format != AV_PIX_FMT_NONE ? src->format : ctx->pix_fmt;
    if (fmt == AV_PIX_FMT_NONE) return KW_ERR(11);
    const int rot = OutputRotation(h);
    int W = w, H = hgt;
    RotatedSize(rot, w, hgt, &W, &H);
    // The destination holds P x H luma bytes and two chroma planes of P / 2 x H / 2.
    if (W > pitch || (W + 1) / 2 > pitch / 2) return KW_ERR(17);
    if (h->output_width > 0 && h->output_height > 0 && (W > h->output_width || H > h->output_height))
        return KW_ERR(17);

    const AVFrame *img = src;
    if (fmt != AV_PIX_FMT_YUV420P) {
        img = Convert(h, src, w, hgt, static_cast<AVPixelFormat>(fmt), AV_PIX_FMT_YUV420P, w, hgt);
        if (!img) return KW_ERR(16);
    }
    if (rot) {
        if (!EnsurePacked(&h->rotate_frame, AV_PIX_FMT_YUV420P, W, H)) return KW_ERR(16);
        RotateYUV420P(w, hgt, img, h->rotate_frame, rot);
        img = h->rotate_frame;
    }
    const int cp = pitch / 2;
    uint8_t *dy = dst;
    uint8_t *du = dst + static_cast<size_t>(pitch) * H;
    uint8_t *dv = du + static_cast<size_t>(cp) * ((H + 1) / 2);
    if (pitch == img->linesize[0] && img->linesize[1] == cp && img->linesize[2] == cp) {
        memcpy(dy, img->data[0], static_cast<size_t>(pitch) * H);
        memcpy(du, img->data[1], static_cast<size_t>(cp) * ((H + 1) / 2));
        memcpy(dv, img->data[2], static_cast<size_t>(cp) * ((H + 1) / 2));
    } else {
        libyuv::I420Scale(img->data[0], img->linesize[0], img->data[1], img->linesize[1], img->data[2],
                          img->linesize[2], W, H, dy, pitch, du, cp, dv, cp, W, H, libyuv::kFilterBox);
    }
    if (time_out) {
        bool known = false;
        int64_t t = FrameTimeUs(src, tb, &known);
        *time_out = t + h->ts_offset;
    }
    av_packet_unref(h->packet);
    return 1;
}

// ---------------------------------------------------------------- BGRA

int MediaDecoderInitRGBAOutput(MediaDecoder *h) {
    if (!h) return KW_ERR(17);
    if (h->direct_width <= 0 || h->direct_height <= 0) return KW_ERR(16);
    if (!EnsurePacked(&h->rgba_frame, AV_PIX_FMT_BGRA, h->direct_width, h->direct_height)) return KW_ERR(16);
    KW_LOG(AV_LOG_VERBOSE, "MediaDecoderGetVideoRGBAFrame video_output_frame ini\n");
    const int fmt = h->video_codec ? h->video_codec->pix_fmt : AV_PIX_FMT_NONE;
    if (!h->rgba_sws && fmt != AV_PIX_FMT_NONE) {
        h->rgba_sws = sws_getContext(h->direct_width, h->direct_height, static_cast<AVPixelFormat>(fmt),
                                     h->direct_width, h->direct_height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr,
                                     nullptr, nullptr);
        if (!h->rgba_sws) return KW_ERR(16);
        h->rgba_sws_format = fmt;
        h->rgba_sws_width = h->direct_width;
        h->rgba_sws_height = h->direct_height;
    }
    return 1;
}

int MediaDecoderGetVideoRGBAFrame(MediaDecoder *h, uint8_t *dst, int *dst_size) {
    if (!h || !h->decoded_frame || !h->decoded_frame->data[0] || !VideoStreamReady(h) || !dst || !dst_size)
        return KW_ERR(17);
    const AVFrame *src = h->decoded_frame;
    const int w = src->width > 0 ? src->width : (h->video_codec ? h->video_codec->width : 0);
    const int hgt = src->height > 0 ? src->height : (h->video_codec ? h->video_codec->height : 0);
    const int64_t needed = static_cast<int64_t>(w) * hgt * 4;
    if (w <= 0 || hgt <= 0 || *dst_size < needed) return KW_ERR(17);
    const int fmt = src->format != AV_PIX_FMT_NONE ? src->format
                                                   : (h->video_codec ? h->video_codec->pix_fmt : AV_PIX_FMT_NONE);
    if (fmt == AV_PIX_FMT_NONE) return KW_ERR(11);
    const int rot = OutputRotation(h);
    const int64_t started = kw::platform::MonotonicUs();

    if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
        uint8_t *out = dst;
        if (rot) {
            if (!EnsurePacked(&h->rgba_frame, AV_PIX_FMT_BGRA, w, hgt)) return KW_ERR(16);
            out = h->rgba_frame->data[0];
        }
        int r;
        if (fmt == AV_PIX_FMT_YUV420P) {
            r = libyuv::I420ToARGB(src->data[0], src->linesize[0], src->data[1], src->linesize[1], src->data[2],
                                   src->linesize[2], out, w * 4, w, hgt);
            KW_LOG(AV_LOG_DEBUG, "MediaDecoderGetVideoRGBAFrame I420ToARGB ret:%d time_elapse:%lld \n", r,
                   (long long)(kw::platform::MonotonicUs() - started));
        } else {
            r = libyuv::J420ToARGB(src->data[0], src->linesize[0], src->data[1], src->linesize[1], src->data[2],
                                   src->linesize[2], out, w * 4, w, hgt);
            KW_LOG(AV_LOG_DEBUG, "MediaDecoderGetVideoRGBAFrame J420ToARGB ret:%d time_elapse:%lld \n", r,
                   (long long)(kw::platform::MonotonicUs() - started));
        }
        if (rot) RotateRGB32(w, hgt, out, dst, rot);
        return 1;
    }

    // Other formats through the scaler, made again when the source changes.
    if (!h->rgba_sws || h->rgba_sws_format != fmt || h->rgba_sws_width != w || h->rgba_sws_height != hgt) {
        sws_freeContext(h->rgba_sws);
        h->rgba_sws = sws_getContext(w, hgt, static_cast<AVPixelFormat>(fmt), w, hgt, AV_PIX_FMT_BGRA, SWS_BICUBIC,
                                     nullptr, nullptr, nullptr);
        if (!h->rgba_sws) return KW_ERR(16);
        h->rgba_sws_format = fmt;
        h->rgba_sws_width = w;
        h->rgba_sws_height = hgt;
    }
    if (!h->rgba_frame || h->rgba_frame->width != w || h->rgba_frame->height != hgt) {
        if (!EnsurePacked(&h->rgba_frame, AV_PIX_FMT_BGRA, w, hgt)) return KW_ERR(16);
        KW_LOG(AV_LOG_VERBOSE, "MediaDecoderGetVideoRGBAFrame video_output_frame ini\n");
    }
    if (sws_scale(h->rgba_sws, src->data, src->linesize, 0, hgt, h->rgba_frame->data, h->rgba_frame->linesize) <= 0)
        return KW_ERR(17);
    KW_LOG(AV_LOG_DEBUG, "MediaDecoderGetVideoRGBAFrame sws_scale time_elapse:%lld \n",
           (long long)(kw::platform::MonotonicUs() - started));
    if (rot) RotateRGB32(w, hgt, h->rgba_frame->data[0], dst, rot);
    else memcpy(dst, h->rgba_frame->data[0], static_cast<size_t>(needed));
    return 1;
}

// ---------------------------------------------------------------- GPU library

int MediaDecoderLoadGpuLibrary(MediaDecoder *h) {
    if (!h) return KW_ERR(17);
    if (h->gpu_library) return 1;
    void *lib = kw::platform::LoadSiblingLibrary("libGellum.so");
    if (!lib) return KW_ERR(17);
    auto *nv12_to_color = reinterpret_cast<GellumCudaNv12ToColor32Fn>(kw::platform::FindSymbol(lib, "CudaNv12ToColor32"));
    if (!nv12_to_color) {
        kw::platform::CloseLibrary(lib);
        return KW_ERR(17);
    }
    auto *cuda_malloc = reinterpret_cast<GellumCudaMallocFn>(kw::platform::FindSymbol(lib, "CudaMalloc"));
    if (!cuda_malloc) {
        kw::platform::CloseLibrary(lib);
        return KW_ERR(17);
    }
    auto *cuda_free = reinterpret_cast<GellumCudaFreeFn>(kw::platform::FindSymbol(lib, "CudaFree"));
    if (!cuda_free) {
        kw::platform::CloseLibrary(lib);
        return KW_ERR(17);
    }
    auto *cuda_memcpy = reinterpret_cast<GellumCudaMemcpyFn>(kw::platform::FindSymbol(lib, "CudaMemcpy"));
    if (!cuda_memcpy) {
        kw::platform::CloseLibrary(lib);
        return KW_ERR(17);
    }
    auto *resize = reinterpret_cast<GellumCudaResizeNV12BatchFn>(kw::platform::FindSymbol(lib, "CudaResizeNV12Batch"));
    if (!resize) {
        kw::platform::CloseLibrary(lib);
        return KW_ERR(17);
    }
    h->gpu_library = lib;
    h->CudaNv12ToColor32 = nv12_to_color;
    h->CudaMalloc = cuda_malloc;
    h->CudaFree = cuda_free;
    h->CudaMemcpy = cuda_memcpy;
    h->CudaResizeNV12Batch = resize;
    return 1;
}
