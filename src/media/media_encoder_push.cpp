// Media encoder: picture conversion, the pushes, the end flags and closing.
#include "media/media_encoder.h"

#include "common/common.h"
#include "media/image_cache.h"
#include "platform/platform.h"

#include <cmath>
#include <cstring>
#include <libyuv.h>

extern "C" {
#include <libavutil/imgutils.h>
}

using kw::enc::Running;

namespace {

bool IsYuv420(int fmt) { return fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P; }

// Copies `rows` rows of `width` bytes between buffers of different strides.
void CopyRows(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int width, int rows) {
    if (dst_stride == width && src_stride == width) {
        memcpy(dst, src, size_t(width) * rows);
        return;
    }
    for (int y = 0; y < rows; ++y) memcpy(dst + int64_t(y) * dst_stride, src + int64_t(y) * src_stride, size_t(width));
}

// A 32-bit frame must hold `height` rows of `pitch` bytes (the last one at least width x 4).
bool Valid32(const VideoFrameBuffer *f) {
    if (!f->pixels || f->width <= 0 || f->height <= 0 || f->pitch < f->width * 4) return false;
    return int64_t(f->size) >= int64_t(f->pitch) * (f->height - 1) + int64_t(f->width) * 4;
}

int64_t I420Size(int w, int h) { return int64_t(w) * h + 2 * (int64_t(w) * h / 4); }

// Writes a packed I420 block (Y W x H, U and V (W/2) x (H/2)) into a picture.
void PackedI420ToPicture(const uint8_t *src, int w, int h, AVFrame *dst) {
    const int cw = w / 2, ch = h / 2;
    CopyRows(dst->data[0], dst->linesize[0], src, w, w, h);
    CopyRows(dst->data[1], dst->linesize[1], src + int64_t(w) * h, cw, cw, ch);
    CopyRows(dst->data[2], dst->linesize[2], src + int64_t(w) * h + int64_t(w) * h / 4, cw, cw, ch);
}

AVPixelFormat FfmpegFormatOf(int kind) {
    switch (kind) {
    case SLIDE_PIX_BGRA: return AV_PIX_FMT_BGRA;
    case SLIDE_PIX_NV21: return AV_PIX_FMT_NV21;
    case SLIDE_PIX_NV12: return AV_PIX_FMT_NV12;
    case SLIDE_PIX_YUV420P: return AV_PIX_FMT_YUV420P;
    case SLIDE_PIX_RGBA: return AV_PIX_FMT_RGBA;
    default: return AV_PIX_FMT_NONE;  // 1005 has none; 1006 never reaches FFmpeg
    }
}

}  // namespace

// ------------------------------------------------------------------ conversion

int SwscalePicture(MediaEncoder *enc, const VideoFrameBuffer *f) {
    if (!enc || !f || !enc->enc_picture) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const int W = enc->out_width, H = enc->out_height;
    const bool queued = enc->packet_mode == 1 || enc->packet_mode == 2;
    AVFrame *dst = enc->enc_picture;
    if (!queued && !kw::enc::WritablePicture(dst)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    const int64_t t0 = kw::enc::NowMs();
    // Destination planes: the encoder picture, or the packed picture buffer of the packet modes.
    uint8_t *py = queued ? enc->picture_buffer : dst->data[0];
    uint8_t *pu = queued ? enc->picture_buffer + int64_t(W) * H : dst->data[1];
    uint8_t *pv = queued ? enc->picture_buffer + int64_t(W) * H + int64_t(W) * H / 4 : dst->data[2];
    const int sy = queued ? W : dst->linesize[0];
    const int su = queued ? W / 2 : dst->linesize[1];
    const int sv = queued ? W / 2 : dst->linesize[2];
    if (queued && !enc->picture_buffer) return KW_ERR(SLIDE_ERR_NOT_READY);

    if (f->width == W && f->height == H) {
        const bool argb = f->kind == SLIDE_PIX_BGRA || f->kind == SLIDE_PIX_HOST_BGRA;
        if (argb && IsYuv420(enc->enc_pix_fmt) && Valid32(f)) {
            if (libyuv::ARGBToI420(f->pixels, f->pitch, py, sy, pu, su, pv, sv, W, H) == 0) return 1;
        }
        if (f->kind == SLIDE_PIX_RGBA && IsYuv420(enc->enc_pix_fmt) && Valid32(f)) {
            int r = libyuv::ABGRToI420(f->pixels, f->pitch, py, sy, pu, su, pv, sv, W, H);
            KW_LOG(AV_LOG_DEBUG, "SwscalePicture use ARGBToI420 :%d clock_abs:%lld\n", r,
                   static_cast<long long>(kw::enc::NowMs() - t0));
            if (r == 0) return 1;
        }
        if (f->kind == SLIDE_PIX_HOST_BGRA && enc->enc_pix_fmt == AV_PIX_FMT_NV12 && Valid32(f)) {
            uint8_t *uv = queued ? enc->picture_buffer + int64_t(W) * H : dst->data[1];
            const int suv = queued ? W : dst->linesize[1];
            int r = libyuv::ARGBToNV12(f->pixels, f->pitch, py, sy, uv, suv, W, H);
            KW_LOG(AV_LOG_DEBUG, "SwscalePicture use ARGBToNV12 :%d clock_abs:%lld\n", r,
                   static_cast<long long>(kw::enc::NowMs() - t0));
            if (r == 0) return 1;
        }
        if (f->kind == SLIDE_PIX_YUV420P && IsYuv420(enc->enc_pix_fmt)) {
            if (!f->pixels || int64_t(f->size) != I420Size(W, H)) {
                KW_LOG(AV_LOG_ERROR, "SwscalePicture sizeNeed: %d  buffer_size:%d \n", int(I420Size(W, H)), f->size);
                return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
            }
            if (queued)
                memcpy(enc->picture_buffer, f->pixels, size_t(f->size));
            else
                PackedI420ToPicture(f->pixels, W, H, dst);
            return 1;
        }
    }
    if (queued) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);

    const AVPixelFormat ff = FfmpegFormatOf(f->kind);
    if (ff == AV_PIX_FMT_NONE || f->width <= 0 || f->height <= 0 || f->width > 16384 || f->height > 16384) {
        KW_LOG(AV_LOG_ERROR, "SwscalePicture pix_fmt: %d \r\n", f->kind);
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    if (f->width != enc->src_width || f->height != enc->src_height || ff != enc->src_pix_fmt || !enc->src_picture) {
        KW_LOG(AV_LOG_DEBUG, "SwscalePicture swscale widthSrc: %d  heightSrc:%d pixFmtSrc:%d \r\n", enc->src_width,
               enc->src_height, enc->src_pix_fmt);
        KW_LOG(AV_LOG_DEBUG, "SwscalePicture swscale frame->width: %d  frame->height:%d ffmpegPixFMT:%d \r\n",
               f->width, f->height, ff);
        KW_LOG(AV_LOG_DEBUG, "SwscalePicture swscale width: %d  height:%d pixFmt:%d \r\n", W, H, enc->enc_pix_fmt);
        sws_freeContext(enc->sws);
        enc->sws = sws_getContext(f->width, f->height, ff, W, H, AVPixelFormat(enc->enc_pix_fmt), SWS_FAST_BILINEAR,
                                  nullptr, nullptr, nullptr);
        if (!enc->sws) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        av_frame_free(&enc->src_picture);
        enc->src_picture = MediaEncoderMakePicture(ff, f->width, f->height);
        if (!enc->src_picture) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        enc->src_width = f->width;
        enc->src_height = f->height;
        enc->src_pix_fmt = ff;
    }
    AVFrame *src = enc->src_picture;
    if (!kw::enc::WritablePicture(src)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    const int w = f->width, h = f->height;
    switch (f->kind) {
    case SLIDE_PIX_BGRA:
    case SLIDE_PIX_RGBA:
        if (!Valid32(f)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        CopyRows(src->data[0], src->linesize[0], f->pixels, f->pitch, w * 4, h);
        break;
    case SLIDE_PIX_NV21:
    case SLIDE_PIX_NV12: {
        if (!f->pixels || int64_t(f->size) != int64_t(w) * h * 3 / 2 || (w & 1) || (h & 1))
            return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        const uint8_t *uv = f->pixels + int64_t(w) * h;
        if (w == W && h == H && IsYuv420(enc->enc_pix_fmt)) {
            KW_LOG(AV_LOG_DEBUG, "SwscalePicture same format pix_fmt: %d width:%d height:%d\r\n", f->kind, w, h);
            CopyRows(dst->data[0], dst->linesize[0], f->pixels, w, w, h);
            const bool u_first = f->kind == SLIDE_PIX_NV12;
            for (int y = 0; y < h / 2; ++y) {
                const uint8_t *row = uv + int64_t(y) * w;
                uint8_t *u = dst->data[1] + int64_t(y) * dst->linesize[1];
                uint8_t *v = dst->data[2] + int64_t(y) * dst->linesize[2];
                for (int x = 0; x < w / 2; ++x) {
                    u[x] = row[2 * x + (u_first ? 0 : 1)];
                    v[x] = row[2 * x + (u_first ? 1 : 0)];
                }
            }
            return 1;
        }
        CopyRows(src->data[0], src->linesize[0], f->pixels, w, w, h);
        CopyRows(src->data[1], src->linesize[1], uv, w, w, h / 2);
        break;
    }
    case SLIDE_PIX_YUV420P:
        if (!f->pixels || int64_t(f->size) != I420Size(w, h) || (w & 1) || (h & 1)) {
            KW_LOG(AV_LOG_ERROR, "SwscalePicture sizeNeed: %d  buffer_size:%d line:%d\n", int(I420Size(w, h)), f->size,
                   __LINE__);
            return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        }
        PackedI420ToPicture(f->pixels, w, h, src);
        break;
    default:
        KW_LOG(AV_LOG_ERROR, "SwscalePicture pix_fmt: %d \r\n", f->kind);
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    if (!enc->sws) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    int r = sws_scale(enc->sws, src->data, src->linesize, 0, h, dst->data, dst->linesize);
    KW_LOG(AV_LOG_DEBUG, "SwscalePicture sws_scale: %lld \r\n", static_cast<long long>(kw::enc::NowMs() - t0));
    if (r < 0) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    return 1;
}

// ------------------------------------------------------------------ shared helpers

int kw::enc::WritePacket(MediaEncoder *enc, AVPacket *pkt) {
    const bool lock = enc->audio_on && enc->write_lock_made;
    if (lock) pthread_mutex_lock(&enc->write_lock);
    const bool video = enc->video_stream && pkt->stream_index == enc->video_stream->index;
    int ret = av_interleaved_write_frame(enc->fmt_ctx, pkt);
    if (ret >= 0) (video ? enc->video_packets_written : enc->audio_packets_written).fetch_add(1);
    if (lock) pthread_mutex_unlock(&enc->write_lock);
    return ret;
}

int kw::enc::DrainVideoEncoder(MediaEncoder *enc, bool to_queue) {
    AVCodecContext *c = enc->video_ctx;
    AVStream *st = enc->video_stream;
    AVPacket *pkt = av_packet_alloc();
    if (!pkt) {
        enc->encode_error.store(KW_ERR(SLIDE_ERR_VIDEO_ENCODE));
        enc->started.store(0);
        return KW_ERR(SLIDE_ERR_VIDEO_ENCODE);
    }
    int result = 1;
    for (;;) {
        int ret = avcodec_receive_packet(c, pkt);
        KW_LOG(AV_LOG_TRACE, "apiEncoderPushVideo avcodec_receive_packet OUT ret:%d \n", ret);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
        if (ret < 0) {
            result = KW_ERR(SLIDE_ERR_VIDEO_ENCODE);
            enc->encode_error.store(result);
            enc->started.store(0);
            break;
        }
        if (pkt->pts == AV_NOPTS_VALUE && !(c->codec->capabilities & AV_CODEC_CAP_DELAY))
            pkt->pts = enc->enc_picture ? enc->enc_picture->pts : 0;
        av_packet_rescale_ts(pkt, c->time_base, st->time_base);
        pkt->stream_index = st->index;
        if (!(pkt->flags & AV_PKT_FLAG_KEY)) enc->all_key_frames.store(0);
        KW_LOG(AV_LOG_TRACE, "apiEncoderPushVideo size:%d flag:%d pts:% lld dts:% lld data:%p side_data_elems:%d side_data:%p\n",
               pkt->size, pkt->flags, static_cast<long long>(pkt->pts), static_cast<long long>(pkt->dts),
               static_cast<void *>(pkt->data), pkt->side_data_elems, static_cast<void *>(pkt->side_data));
        if (to_queue) {
            if (PacketQueuePut(&enc->video_pq, pkt) < 0) {
                result = KW_ERR(SLIDE_ERR_VIDEO_ENCODE);
                enc->encode_error.store(result);
                enc->started.store(0);
                break;
            }
            av_packet_unref(pkt);
        } else {
            if (pkt->pts != AV_NOPTS_VALUE) enc->video_pos_us.store(av_rescale_q(pkt->pts, st->time_base, AV_TIME_BASE_Q));
            if (WritePacket(enc, pkt) < 0) {
                av_packet_unref(pkt);
                result = KW_ERR(SLIDE_ERR_WRITE);
                enc->first_error.store(result);
                enc->started.store(0);
                break;
            }
        }
    }
    av_packet_free(&pkt);
    return result;
}

namespace {

// The first error, or kind 13 (stored) when none is recorded yet.
int StoppedResult(MediaEncoder *enc) {
    int e = enc->first_error.load();
    if (e < 0) return e;
    int code = KW_ERR(SLIDE_ERR_WRITE);
    enc->first_error.compare_exchange_strong(e, code);
    return enc->first_error.load();
}

// Waits in 1 ms steps for room in the picture queue and writes one entry; 1, or on
// a stop (abort: 1, else the first error) the picture is dropped.
int QueuePicture(MediaEncoder *enc, const VideoFrameBuffer &f, int64_t t) {
    const size_t need = sizeof(PictureQueueEntry) + size_t(f.size);
    for (;;) {
        pthread_mutex_lock(&enc->picture_lock);
        size_t room = av_fifo_can_write(enc->picture_queue);
        if (room >= need) {
            PictureQueueEntry e{f, t};
            e.frame.pixels = nullptr;
            av_fifo_write(enc->picture_queue, &e, sizeof(e));
            av_fifo_write(enc->picture_queue, f.pixels, size_t(f.size));
            pthread_mutex_unlock(&enc->picture_lock);
            return 1;
        }
        pthread_mutex_unlock(&enc->picture_lock);
        if (enc->abort_request.load()) return 1;
        if (!enc->started.load()) return StoppedResult(enc);
        kw::platform::SleepMs(1);
    }
}

// Bytes that the audio writer reads next (under the audio queue's lock).
size_t AudioQueueLevel(MediaEncoder *enc) {
    pthread_mutex_lock(&enc->audio_pq.mutex);
    AVFifo *f = (enc->swr && av_sample_fmt_is_planar(AVSampleFormat(enc->out_sample_fmt))) ? enc->channel_queues[0]
                                                                                         : enc->audio_queue;
    size_t n = f ? av_fifo_can_read(f) : 0;
    pthread_mutex_unlock(&enc->audio_pq.mutex);
    return n;
}

// Push pacing: wait while the video queue holds more than fps x 5 packets.
int PaceVideo(MediaEncoder *enc) {
    while (!enc->abort_request.load() && enc->video_pq.count.load() > enc->fps * 5) {
        if (!enc->started.load()) return StoppedResult(enc);
        if (enc->audio_on &&
            AudioQueueLevel(enc) < size_t(enc->out_sample_rate) * enc->out_channels * 4)
            break;
        kw::platform::SleepMs(20);
    }
    return 1;
}

int PushToSlot(MediaEncoder *enc, const VideoFrameBuffer *f, int64_t t) {
    const int W = enc->out_width, H = enc->out_height;
    const bool bgra = f->kind == SLIDE_PIX_BGRA || f->kind == SLIDE_PIX_HOST_BGRA;
    if ((!bgra && f->kind != SLIDE_PIX_RGBA) || f->width != W || f->height != H || !Valid32(f))
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    for (;;) {
        EncoderFrameSlot *slot = MediaEncoderFreeSlot(enc);
        if (slot) {
            if (bgra)
                libyuv::ARGBToABGR(f->pixels, f->pitch, slot->frame.pixels, slot->frame.pitch, W, H);
            else
                CopyRows(slot->frame.pixels, slot->frame.pitch, f->pixels, f->pitch, W * 4, H);
            MediaEncoderSubmitSlot(slot, t);
            return 1;
        }
        if (enc->abort_request.load()) return 1;
        if (!enc->started.load()) return StoppedResult(enc);
        kw::platform::SleepMs(1);
    }
}

}  // namespace

EncoderFrameSlot *MediaEncoderFreeSlot(MediaEncoder *enc) {
    if (!enc) return nullptr;
    for (EncoderFrameSlot *s = enc->frame_slots; s; s = s->next)
        if (s->free_flag.load(std::memory_order_acquire) == 1) return s;
    return nullptr;
}

void MediaEncoderSubmitSlot(EncoderFrameSlot *slot, int64_t time_ms) {
    if (!slot) return;
    slot->time_ms = time_ms;
    slot->free_flag.store(0, std::memory_order_release);
}

// ------------------------------------------------------------------ video push

int apiEncoderPushVideo(MediaEncoder *enc, const VideoFrameBuffer *frame, int64_t t) {
    if (!enc || !frame) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!enc->started.load()) {
        KW_LOG(AV_LOG_DEBUG, "%s line \r\n", __func__);
        return StoppedResult(enc);
    }
    if (!enc->src_picture || !enc->enc_picture) return KW_ERR(SLIDE_ERR_NOT_READY);
    if (enc->abort_request.load() && enc->frame_count.load() > 30) {
        KW_LOG(AV_LOG_DEBUG, "apiEncoderPushVideo abort_request video_sync_opts:%lld \n",
               static_cast<long long>(enc->frame_count.load()));
        return 1;
    }
    if (!enc->video_stream || !enc->video_ctx) return KW_ERR(SLIDE_ERR_NOT_READY);
    const int W = enc->out_width, H = enc->out_height;

    if (enc->packet_mode == 2) return PushToSlot(enc, frame, t);

    if (enc->packet_mode == 1 && enc->hw_codec_in_use &&
        (frame->kind == SLIDE_PIX_RGBA || frame->kind == SLIDE_PIX_HOST_BGRA)) {
        if (frame->width != W || frame->height != H || frame->pitch != W * 4 || !Valid32(frame))
            return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        VideoFrameBuffer f = *frame;
        f.size = W * H * 4;
        if (!enc->abort_request.load()) {
            int r = QueuePicture(enc, f, t);
            if (r <= 0) return r;
        }
        return PaceVideo(enc);
    }

    int64_t n = 0;
    if (enc->packet_mode == 0) {
        n = static_cast<int64_t>(std::floor(double(t) * enc->fps / 1000.0 + 0.5));
        KW_LOG(AV_LOG_TRACE, "pix_fmt: %d microtime: %lld nCount:%lld nFrames:%d \r\n", frame->kind,
               static_cast<long long>(t), static_cast<long long>(n), int(n - enc->frame_count.load()));
        if (n < enc->frame_count.load()) return 1;  // this frame number is taken
    }
    if (frame->kind == SLIDE_PIX_HOST_SURFACE) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const int64_t t0 = kw::enc::NowMs();
    int ret = SwscalePicture(enc, frame);
    if (ret <= 0) {
        KW_LOG(AV_LOG_ERROR, "%s line ret:%d \n", __func__, ret);
        return ret;
    }
    KW_LOG(AV_LOG_TRACE, "apiEncoderPushVideo SwscalePicture_MediaEncoder clock_abs: %lld \r\n",
           static_cast<long long>(kw::enc::NowMs() - t0));

    if (!(enc->abort_request.load() && enc->frame_count.load() > 30)) {
        if (enc->packet_mode == 1) {
            VideoFrameBuffer f{SLIDE_PIX_YUV420P, W, H, 0, enc->picture_buffer, int32_t(I420Size(W, H)), 0};
            int r = QueuePicture(enc, f, t);
            if (r <= 0) return r;
        } else {
            AVCodecContext *c = enc->video_ctx;
            AVFrame *pic = enc->enc_picture;
            pic->quality = c->global_quality;
            pic->pict_type = AV_PICTURE_TYPE_NONE;
            pic->pts = n;
            ret = avcodec_send_frame(c, pic);
            KW_LOG(AV_LOG_TRACE, "apiEncoderPushVideo avcodec_send_frame ret:%d clock_abs: % lld \r\n", ret,
                   static_cast<long long>(kw::enc::NowMs() - t0));
            if (ret < 0) {
                enc->encode_error.store(ret);
                return ret;
            }
            ret = kw::enc::DrainVideoEncoder(enc, true);
            if (ret <= 0) return ret;
            enc->frame_count.store(n + 1);
        }
    }
    return PaceVideo(enc);
}

// ------------------------------------------------------------------ audio push

namespace {

// Makes room for `bytes` more in a byte queue.
bool Grow(AVFifo *f, size_t bytes) {
    size_t room = av_fifo_can_write(f);
    return room >= bytes || av_fifo_grow2(f, bytes - room) >= 0;
}

// Appends converted samples (under the audio queue's lock): 1, 0 when the byte
// queue cannot grow, or kind 16 when a channel queue cannot be had.
int AppendConverted(MediaEncoder *enc, int samples) {
    const AVSampleFormat fmt = AVSampleFormat(enc->out_sample_fmt);
    const int bps = av_get_bytes_per_sample(fmt);
    int result = 1;
    pthread_mutex_lock(&enc->audio_pq.mutex);
    if (!av_sample_fmt_is_planar(fmt)) {
        const size_t bytes = size_t(samples) * enc->out_channels * bps;
        if (!Grow(enc->audio_queue, bytes))
            result = 0;
        else
            av_fifo_write(enc->audio_queue, enc->resample_buffer[0], bytes);
    } else {
        const size_t bytes = size_t(samples) * bps;
        for (int c = 0; c < enc->out_channels && result == 1; ++c) {
            AVFifo *&q = enc->channel_queues[c];
            while (!q && !(q = av_fifo_alloc2(1024, 1, 0))) {
                int64_t cached = KwImageCacheTotalBytes();
                if (cached <= 0) break;
                KwImageCacheFree(static_cast<int>(std::min<int64_t>(cached / 2, INT32_MAX)));
                kw::platform::SleepMs(1);
            }
            if (!q) {
                result = KW_ERR(SLIDE_ERR_NO_MEMORY);
                break;
            }
            if (!Grow(q, bytes)) {
                KwImageCacheFree(INT32_MAX);
                if (!Grow(q, bytes)) {
                    result = KW_ERR(SLIDE_ERR_NO_MEMORY);
                    break;
                }
            }
            av_fifo_write(q, enc->resample_buffer[c], bytes);
        }
    }
    pthread_mutex_unlock(&enc->audio_pq.mutex);
    return result;
}

}  // namespace

int apiEncoderPushAudio(MediaEncoder *enc, const AudioSampleBuffer *samples) {
    if (!enc) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (enc->abort_request.load() || !enc->audio_on) return 1;
    if (!samples || samples->size < 0 || (samples->size > 0 && !samples->data)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!enc->started.load()) return StoppedResult(enc);
    if (!enc->audio_stream || !enc->audio_ctx || !enc->audio_queue) return KW_ERR(SLIDE_ERR_NOT_READY);
    const int frame_bytes = enc->src_channels * 2;

    if (enc->swr) {
        if (!enc->resample_buffer || enc->resample_samples < 1) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        const int total = samples->size / frame_bytes;
        int done = 0;
        int produced = 0;
        // At most one second per conversion, so the output always fits the buffer.
        do {
            const int chunk = std::min(total - done, enc->src_sample_rate);
            const uint8_t *in = samples->data + int64_t(done) * frame_bytes;
            int got = swr_convert(enc->swr, enc->resample_buffer, enc->resample_samples, &in, chunk);
            if (got < 0) return KW_ERR(SLIDE_ERR_NO_SAMPLES);
            if (got > 0) {
                int r = AppendConverted(enc, got);
                if (r <= 0) return r;
            }
            produced += got;
            done += chunk;
        } while (done < total);
        if (produced < 1) return KW_ERR(SLIDE_ERR_NO_SAMPLES);
    } else {
        const size_t bytes = size_t(samples->size / frame_bytes) * frame_bytes;
        pthread_mutex_lock(&enc->audio_pq.mutex);
        bool ok = Grow(enc->audio_queue, bytes);
        if (ok) av_fifo_write(enc->audio_queue, samples->data, bytes);
        pthread_mutex_unlock(&enc->audio_pq.mutex);
        if (!ok) return 0;
    }

    const size_t second = size_t(enc->out_channels) * enc->out_sample_rate * 2;
    while (!enc->abort_request.load() && AudioQueueLevel(enc) >= second) {
        if (!enc->started.load()) return StoppedResult(enc);
        if (enc->audio_follow_video.load() && enc->video_on && enc->video_pq.count.load() <= enc->fps) break;
        kw::platform::SleepMs(20);
    }
    return 1;
}

// ------------------------------------------------------------------ packet push

int apiEncoderPushVideoPacket(MediaEncoder *enc, const AVPacket *in) {
    if (!enc || !in || !enc->started.load() || !enc->fmt_ctx || enc->fmt_ctx->nb_streams < 1) return 0;
    AVStream *out = enc->fmt_ctx->streams[0];
    const AVRational from = enc->video_source_stream ? enc->video_source_stream->time_base : out->time_base;
    AVPacket *pkt = av_packet_alloc();
    if (!pkt) return 0;
    if (av_packet_ref(pkt, in) < 0) {
        av_packet_free(&pkt);
        return 0;
    }
    av_packet_free_side_data(pkt);
    av_packet_rescale_ts(pkt, from, out->time_base);
    pkt->stream_index = 0;
    pkt->pos = 0;
    while (enc->video_pq.count.load() > 10) {
        if (enc->abort_request.load() || !enc->started.load()) {
            av_packet_free(&pkt);
            return enc->abort_request.load() ? 1 : 0;
        }
        kw::platform::SleepMs(10);
    }
    int r = PacketQueuePut(&enc->video_pq, pkt);
    av_packet_free(&pkt);
    if (r < 0) return 0;
    enc->frame_count.fetch_add(1);
    return 1;
}

// ------------------------------------------------------------------ control

int64_t apiEncoderGetTime(MediaEncoder *enc) {
    if (!enc) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return (enc->video_on ? enc->video_pos_us.load() : enc->audio_pos_us.load()) / 1000;
}

void apiEncoderStop(MediaEncoder *enc) {
    if (!enc) return;
    enc->abort_request.store(1);
    KW_LOG(AV_LOG_DEBUG, "apiEncoderStop\n");
}

void apiEncodePushVideoTrailer(MediaEncoder *enc) {
    if (!enc) return;
    enc->video_end.store(1);
    KW_LOG(AV_LOG_DEBUG, "apiEncodePushVideoTrailer\n");
}

void apiEncodePushAudioTrailer(MediaEncoder *enc) {
    if (!enc) return;
    enc->audio_end.store(1);
    KW_LOG(AV_LOG_DEBUG, "apiEncodePushAudioTrailer\n");
}

// ------------------------------------------------------------------ close

namespace {

void DrainAudioEncoder(MediaEncoder *enc) {
    AVCodecContext *c = enc->audio_ctx;
    AVStream *st = enc->audio_stream;
    if (avcodec_send_frame(c, nullptr) < 0) return;
    AVPacket *pkt = av_packet_alloc();
    if (!pkt) return;
    for (;;) {
        int ret = avcodec_receive_packet(c, pkt);
        KW_LOG(AV_LOG_TRACE, "audio avcodec_receive_packet ret:%d\n", ret);
        if (ret < 0) break;
        if (pkt->pts != AV_NOPTS_VALUE) {
            av_packet_rescale_ts(pkt, c->time_base, st->time_base);
            enc->audio_pos_us.store(av_rescale_q(pkt->pts, st->time_base, AV_TIME_BASE_Q));
        }
        pkt->stream_index = st->index;
        if (kw::enc::WritePacket(enc, pkt) < 0) {
            av_packet_unref(pkt);
            break;
        }
    }
    av_packet_free(&pkt);
}

}  // namespace

int apiEncoderClose(MediaEncoder *enc) {
    if (!enc) return 0;
    KW_LOG(AV_LOG_DEBUG, "apiEncoderClose in \r\n");
    const bool was_aborted = enc->abort_request.exchange(1) != 0;

    if (enc->video_thread_started) {
        pthread_join(enc->video_thread, nullptr);
        enc->video_thread_started = false;
    }
    PacketQueueFlush(&enc->video_pq);
    KW_LOG(AV_LOG_DEBUG, "apiEncoderClose line:%d \n", __LINE__);
    if (enc->audio_thread_started) {
        pthread_join(enc->audio_thread, nullptr);
        enc->audio_thread_started = false;
    }
    PacketQueueFlush(&enc->audio_pq);
    KW_LOG(AV_LOG_DEBUG, "apiEncoderClose line:%d \n", __LINE__);

    AVFormatContext *oc = enc->fmt_ctx;
    const bool file_ready = oc && ((oc->oformat->flags & AVFMT_NOFILE) || oc->pb);
    if (file_ready && enc->header_written.load()) {
        if (enc->video_on && !was_aborted && enc->video_ctx && avcodec_is_open(enc->video_ctx) &&
            avcodec_send_frame(enc->video_ctx, nullptr) >= 0)
            kw::enc::DrainVideoEncoder(enc, false);
        if (enc->audio_on && !was_aborted && enc->audio_ctx && avcodec_is_open(enc->audio_ctx))
            DrainAudioEncoder(enc);
        // A file is complete once every stream it declares holds a packet.
        const bool video_ok = !enc->video_on || enc->video_packets_written.load() > 0;
        const bool audio_ok = !enc->audio_on || enc->audio_packets_written.load() > 0;
        if (video_ok && audio_ok) {
            KW_LOG(AV_LOG_DEBUG, "apiEncoderClose av_write_trailer in \n");
            av_write_trailer(oc);
            KW_LOG(AV_LOG_DEBUG, "apiEncoderClose av_write_trailer out \n");
        }
    }

    if (!enc->agent_mode) avcodec_free_context(&enc->video_ctx);
    avcodec_free_context(&enc->audio_ctx);
    if (oc && !(oc->oformat->flags & AVFMT_NOFILE) && oc->pb) {
        KW_LOG(AV_LOG_DEBUG, "apiEncoderClose avio_closep in \n");
        avio_closep(&oc->pb);
        KW_LOG(AV_LOG_DEBUG, "apiEncoderClose avio_closep out \n");
    }
    if (!enc->agent_mode && oc) {
        KW_LOG(AV_LOG_DEBUG, "apiEncoderClose avformat_free_context in \n");
        avformat_free_context(oc);
        enc->fmt_ctx = nullptr;
        KW_LOG(AV_LOG_DEBUG, "apiEncoderClose avformat_free_context out \n");
    }

    av_frame_free(&enc->enc_picture);
    av_frame_free(&enc->src_picture);
    sws_freeContext(enc->sws);
    av_free(enc->audio_read_buffer);
    av_fifo_freep2(&enc->audio_queue);
    av_dict_free(&enc->codec_opts);
    av_dict_free(&enc->format_opts);
    av_dict_free(&enc->muxer_opts);
    av_free(enc->description);
    if (enc->resample_buffer) {
        av_freep(&enc->resample_buffer[0]);
        av_freep(&enc->resample_buffer);
    }
    swr_free(&enc->swr);
    for (AVFifo *&q : enc->channel_queues) av_fifo_freep2(&q);
    av_fifo_freep2(&enc->picture_queue);
    av_free(enc->picture_buffer);
    av_free(enc->scratch);
    av_free(enc->writer_buffer);
    for (EncoderFrameSlot *s = enc->frame_slots; s;) {
        EncoderFrameSlot *next = s->next;
        av_free(s->frame.pixels);
        s->~EncoderFrameSlot();
        av_free(s);
        s = next;
    }
    if (enc->write_lock_made) pthread_mutex_destroy(&enc->write_lock);
    pthread_mutex_destroy(&enc->picture_lock);
    KW_LOG(AV_LOG_DEBUG, "apiEncoderClose out \r\n");
    enc->~MediaEncoder();
    av_free(enc);
    return 1;
}
