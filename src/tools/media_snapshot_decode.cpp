// Snapshot decoding: the picture of a snapshot handle at a time, from the image cache,
// a picture file, a WebP file, the frame cache or the video decoded by FFmpeg.
#include "tools/media_snapshot.h"

#include "common/common.h"
#include "common/guard.h"
#include "common/ownership.h"
#include "common/picture_limit.h"
#include "common/sync.h"
#include "platform/still_picture.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
}

namespace {

constexpr int64_t kNoTime = AV_NOPTS_VALUE;  // INT64_MIN: the next frame, no seek

long long LL(int64_t v) { return static_cast<long long>(v); }

// Bytes of one delivered picture in the output pixel format.
int64_t PictureBytes(const MediaCtx *ctx, int w, int h) {
    return ctx->output_pix_fmt == AV_PIX_FMT_YUV420P
               ? static_cast<int64_t>(w) * h + 2 * static_cast<int64_t>(w / 2) * (h / 2)
               : static_cast<int64_t>(w) * h * 4;
}

// Only quarter and half turns turn the picture.
int TurnAngle(const MediaCtx *ctx) {
    return ctx->rotation == 90 || ctx->rotation == 180 || ctx->rotation == 270 ? ctx->rotation : 0;
}

// ------------------------------------------------------------ pictures and WebP

// A picture file read at its stored size and stretched into the buffer; false when the
// still-picture layer cannot read it.
bool SnapshotPicture(const MediaCtx *ctx, int w, int h, uint8_t *buffer) {
    int pw = 0, ph = 0;
    if (!GDIPlusReadImageAttr(ctx->path, &pw, &ph)) return false;
    int sw = 0, sh = 0;
    SnapshotFitPicture(pw, ph, &sw, &sh);
    if (!kw::platform::StillSizeAcceptable(sw, sh)) return false;
    uint8_t *pixels = GDIPlusReadImageScaled(ctx->path, sw, sh);
    if (!pixels) return false;
    StretchRGB32(sw, sh, pixels, 0, w, h, buffer, 0);
    std::free(pixels);
    return true;
}

// WebP frames read forward to the first at or after t; the last frame read is kept and
// delivered again when no newer one comes (a still picture, or past the last frame).
int SnapshotWebp(MediaCtx *ctx, int64_t *time, int w, int h, uint8_t *buffer) {
    const int sw = ctx->video_info.nWidth, sh = ctx->video_info.nHeight;
    if (sw < 1 || sh < 1 || !kw::platform::StillSizeAcceptable(sw, sh)) return KW_ERR(SLIDE_ERR_FRAME_FETCH);
    const size_t bytes = static_cast<size_t>(sw) * sh * 4;
    for (;;) {
        int64_t t = 0;
        const uint8_t *frame = ctx->webp->read_frame(ctx->webp->decoder, &t);
        if (!frame) break;
        if (!ctx->webp_last) ctx->webp_last = static_cast<uint8_t *>(std::malloc(bytes));
        if (!ctx->webp_last) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        std::memcpy(ctx->webp_last, frame, bytes);
        ctx->webp_last_time = t;
        if (t >= *time) break;
    }
    if (!ctx->webp_last) return KW_ERR(SLIDE_ERR_FRAME_FETCH);
    StretchRGB32(sw, sh, ctx->webp_last, 0, w, h, buffer, 0);
    if (*time == kNoTime) *time = ctx->webp_last_time;
    return 1;
}

// ------------------------------------------------------------ the codec

int OpenSurfaceCodec(MediaCtx *ctx, const AVStream *st) {
    const AVCodecID id = st->codecpar->codec_id;
    const char *name = id == AV_CODEC_ID_H264 ? "x264vorn" : "mpeg4vorn";
    const AVCodec *dec = kw::tools::FindSurfaceDecoder(name);
    if (!dec) {
        KW_LOG(AV_LOG_ERROR, "avcodec_find_decoder_by_name failed! codec_id:%d\n", static_cast<int>(id));
        return 0;
    }
    ctx->surface_id = static_cast<int32_t>(reinterpret_cast<uintptr_t>(ctx) & 0xFFFFFFFFu);
    KW_LOG(AV_LOG_VERBOSE, "MediaSnapshot surfaceid:%lld \n", LL(ctx->surface_id));
    kw::CodecContextPtr c(avcodec_alloc_context3(dec));
    if (!c || avcodec_parameters_to_context(c.get(), st->codecpar) < 0) return 0;
    c->pkt_timebase = st->time_base;
    kw::LimitPictureDecoder(c.get());
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "pix_output", "1006", 0);
    av_dict_set_int(&opts, "surfaceId", ctx->surface_id, 0);
    av_dict_set_int(&opts, "SurfaceDecodeCallBack", ctx->surface_value, 0);
    av_dict_set_int(&opts, "maxInputBufferSize", ctx->max_input_buffer_size, 0);
    av_dict_set_int(&opts, "timebase_den", st->time_base.den, 0);
    av_dict_set_int(&opts, "timebase_num", st->time_base.num, 0);
    KW_LOG(AV_LOG_VERBOSE, "%s g_mutex_decode line:%d\n", "MediaSnapshot", __LINE__);
    int r;
    {
        kw::ScopedLock lock(g_mutex_decode);
        r = avcodec_open2(c.get(), dec, &opts);
        if (r >= 0) ++g_nHwCodecOpened;
    }
    KW_LOG(AV_LOG_VERBOSE, "%s g_mutex_decode line:%d\n", "MediaSnapshot", __LINE__);
    av_dict_free(&opts);
    if (r < 0) return 0;
    ctx->codec = c.release();
    ctx->opaque = 1;
    return 1;
}

int OpenSoftwareCodec(MediaCtx *ctx, const AVStream *st) {
    const AVCodecID id = st->codecpar->codec_id;
    const AVCodec *dec = nullptr;
    if (id == AV_CODEC_ID_VP9) dec = avcodec_find_decoder_by_name("libvpx-vp9");
    else if (id == AV_CODEC_ID_VP8) dec = avcodec_find_decoder_by_name("libvpx");
    if (!dec) dec = avcodec_find_decoder(id);
    if (!dec) return KW_ERR(SLIDE_ERR_NOT_SUPPORTED);
    kw::CodecContextPtr c(avcodec_alloc_context3(dec));
    if (!c) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    if (avcodec_parameters_to_context(c.get(), st->codecpar) < 0) return KW_ERR(SLIDE_ERR_VIDEO_DECODER);
    c->pkt_timebase = st->time_base;
    kw::LimitPictureDecoder(c.get());
    if (g_nDecodeThreadCount.load() > 10 || static_cast<int64_t>(c->width) * c->height > 2073600) c->thread_count = 1;
    KW_LOG(AV_LOG_VERBOSE, "%p %s g_mutex_decode line:%d\n", static_cast<void *>(ctx), "MediaSnapshot", __LINE__);
    int r;
    {
        kw::ScopedLock lock(g_mutex_decode);
        r = avcodec_open2(c.get(), dec, nullptr);
    }
    KW_LOG(AV_LOG_VERBOSE, "%p %s g_mutex_decode line:%d\n", static_cast<void *>(ctx), "MediaSnapshot", __LINE__);
    if (r < 0) return KW_ERR(SLIDE_ERR_VIDEO_DECODER);
    ctx->codec_is_vpx = id == AV_CODEC_ID_VP8 || id == AV_CODEC_ID_VP9;
    ctx->codec_threads_added = c->thread_count > 0 ? c->thread_count : 1;
    {
        kw::ScopedLock lock(g_mutex_decode_thread_count);
        g_nDecodeThreadCount += ctx->codec_threads_added;
    }
    ctx->codec = c.release();
    return 1;
}

int OpenCodec(MediaCtx *ctx) {
    const AVStream *st = ctx->input->streams[ctx->video_stream_index];
    if (!ctx->frame && !(ctx->frame = av_frame_alloc())) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    const AVCodecID id = st->codecpar->codec_id;
    if (ctx->surface_value != 0 && (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_MPEG4) && OpenSurfaceCodec(ctx, st))
        return 1;
    return OpenSoftwareCodec(ctx, st);
}

// ------------------------------------------------------------ pictures out

// Makes `*f` a frame of w x h in `fmt` (packed rows when align is 1); false on no memory.
bool EnsureFrame(AVFrame **f, int w, int h, AVPixelFormat fmt, int align) {
    if (*f && (*f)->width == w && (*f)->height == h && (*f)->format == fmt) return true;
    av_frame_free(f);
    *f = av_frame_alloc();
    if (!*f) return false;
    (*f)->width = w;
    (*f)->height = h;
    (*f)->format = fmt;
    if (av_frame_get_buffer(*f, align) < 0) {
        av_frame_free(f);
        return false;
    }
    return true;
}

// Copies a frame of w x h in the output pixel format into packed rows / planes.
void CopyOut(const MediaCtx *ctx, const AVFrame *f, int w, int h, uint8_t *dst) {
    if (ctx->output_pix_fmt != AV_PIX_FMT_YUV420P) {
        av_image_copy_plane(dst, w * 4, f->data[0], f->linesize[0], w * 4, h);
        return;
    }
    const int cw = w / 2, ch = h / 2;
    av_image_copy_plane(dst, w, f->data[0], f->linesize[0], w, h);
    uint8_t *u = dst + static_cast<size_t>(w) * h;
    av_image_copy_plane(u, cw, f->data[1], f->linesize[1], cw, ch);
    av_image_copy_plane(u + static_cast<size_t>(cw) * ch, cw, f->data[2], f->linesize[2], cw, ch);
}

AVPixelFormat FrameFormat(const AVFrame *f) {
    return f->format < 0 ? AV_PIX_FMT_YUV420P : static_cast<AVPixelFormat>(f->format);
}

// Scales `src` (of its own size and format) into the output frame of w x h.
int ScaleToOutput(MediaCtx *ctx, const uint8_t *const *data, const int *linesize, int sw, int sh, AVPixelFormat sfmt,
                  int w, int h) {
    const AVPixelFormat ofmt = static_cast<AVPixelFormat>(ctx->output_pix_fmt);
    if (!EnsureFrame(&ctx->output_frame, w, h, ofmt, 32)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    // Rebuilt whenever the source's own size or format changes, not only the output's.
    ctx->output_sws =
        sws_getCachedContext(ctx->output_sws, sw, sh, sfmt, w, h, ofmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!ctx->output_sws) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->output_sws_format = sfmt;
    ctx->output_sws_width = sw;
    ctx->output_sws_height = sh;
    ctx->output_width = w;
    ctx->output_height = h;
    KW_LOG(AV_LOG_DEBUG, "MediaSnapshot sws_scale: %lld \r\n", LL(ctx->frame ? ctx->frame->pts : 0));
    if (sws_scale(ctx->output_sws, data, linesize, 0, sh, ctx->output_frame->data, ctx->output_frame->linesize) <= 0)
        return KW_ERR(SLIDE_ERR_SCALE);
    return 1;
}

// Turns the frame through BGRA at its own size, then scales the turned picture.
int RotateToOutput(MediaCtx *ctx, const AVFrame *f, int angle, int w, int h) {
    const int fw = f->width, fh = f->height;
    const bool quarter = angle == 90 || angle == 270;
    const int rw = quarter ? fh : fw, rh = quarter ? fw : fh;
    if (!EnsureFrame(&ctx->bgra_frame, fw, fh, AV_PIX_FMT_BGRA, 1) ||
        !EnsureFrame(&ctx->rotated_frame, rw, rh, AV_PIX_FMT_BGRA, 1))
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    ctx->bgra_sws = sws_getCachedContext(ctx->bgra_sws, fw, fh, FrameFormat(f), fw, fh, AV_PIX_FMT_BGRA, SWS_BICUBIC,
                                         nullptr, nullptr, nullptr);
    if (!ctx->bgra_sws) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->bgra_sws_format = FrameFormat(f);
    ctx->bgra_sws_width = fw;
    ctx->bgra_sws_height = fh;
    if (sws_scale(ctx->bgra_sws, f->data, f->linesize, 0, fh, ctx->bgra_frame->data, ctx->bgra_frame->linesize) <= 0)
        return KW_ERR(SLIDE_ERR_SCALE);
    RotateRGB32(fw, fh, ctx->bgra_frame->data[0], ctx->rotated_frame->data[0], angle);
    return ScaleToOutput(ctx, ctx->rotated_frame->data, ctx->rotated_frame->linesize, rw, rh, AV_PIX_FMT_BGRA, w, h);
}

// The decoded frame `f` as a w x h picture in the output pixel format, packed into dst.
int RenderFrame(MediaCtx *ctx, const AVFrame *f, int w, int h, uint8_t *dst) {
    if (!f || !f->data[0] || f->width < 1 || f->height < 1) return KW_ERR(SLIDE_ERR_FRAME_FETCH);
    const int angle = TurnAngle(ctx);
    const int r = angle ? RotateToOutput(ctx, f, angle, w, h)
                        : ScaleToOutput(ctx, f->data, f->linesize, f->width, f->height, FrameFormat(f), w, h);
    if (r < 0) return r;
    CopyOut(ctx, ctx->output_frame, w, h, dst);
    const AVPixelFormat sf = FrameFormat(f);
    if (ctx->output_pix_fmt != AV_PIX_FMT_YUV420P && (sf == AV_PIX_FMT_RGBA || sf == AV_PIX_FMT_BGRA))
        PremultipliedBGRA(w, h, w * 4, dst);
    return 1;
}

// The picture of the last decoded frame: through the host for surfaces, else rendered.
int DeliverFrame(MediaCtx *ctx, const AVFrame *f, int w, int h, uint8_t *dst) {
    if (ctx->opaque.load() > 0) {
        if (!ctx->load_data) return KW_ERR(SLIDE_ERR_FRAME_FETCH);
        ctx->load_data(ctx->surface_id, ctx->rotation, w, h, dst, ctx->load_data_user);
        return 1;
    }
    return RenderFrame(ctx, f, w, h, dst);
}

// ------------------------------------------------------------ the frame cache

// Serves t from the frame cache when it lies within it at the same size: 1, else 0.
int FromFrameCache(MediaCtx *ctx, int64_t t, int w, int h, uint8_t *buffer) {
    const MediaFrameCacheNode *head = ctx->cache_head, *tail = ctx->cache_tail;
    if (!head || t == kNoTime) return 0;
    const double k = t / 1000000.0;
    if (!(head->time <= k && k <= tail->time)) return 0;
    for (const MediaFrameCacheNode *n = head; n; n = n->next) {
        if (n->time < k) continue;
        // A frame of another size is no answer for this buffer.
        if (n->width != w || n->height != h) return 0;
        std::memcpy(buffer, n->picture, static_cast<size_t>(PictureBytes(ctx, w, h)));
        return 1;
    }
    return 0;
}

// Appends a picture (w x h x 4 bytes) decoded at `time`; the oldest goes first once the
// byte limit has been crossed. False when memory is short (the picture is freed).
bool CacheAppend(MediaCtx *ctx, double time, int w, int h, uint8_t *picture) {
    const int64_t bytes = static_cast<int64_t>(w) * h * 4;
    if (ctx->nMaxCacheSize > 0 && ctx->cached_bytes + bytes > ctx->nMaxCacheSize && ctx->cache_head) {
        MediaFrameCacheNode *old = ctx->cache_head;
        ctx->cache_head = old->next;
        if (!ctx->cache_head) ctx->cache_tail = nullptr;
        std::free(old->picture);
        av_free(old);
    }
    auto *node = static_cast<MediaFrameCacheNode *>(av_mallocz(sizeof(MediaFrameCacheNode)));
    if (!node) {
        std::free(picture);
        return false;
    }
    node->time = time;
    node->width = w;
    node->height = h;
    node->picture = picture;
    if (ctx->cache_tail) ctx->cache_tail->next = node;
    else ctx->cache_head = node;
    ctx->cache_tail = node;
    ctx->cached_bytes += bytes;
    return true;
}

// ------------------------------------------------------------ seeking

// Distance in seconds from k to the nearest key frame of the index.
double KeyFrameDistance(const MediaCtx *ctx, double k) {
    const KeyFrameTimeNode *n = ctx->keyframe_list.load(std::memory_order_acquire);
    if (!n || k < n->time) return 0;
    double before = n->time;
    for (; n; n = std::atomic_ref<KeyFrameTimeNode *const>(n->next).load(std::memory_order_acquire)) {
        if (n->time > k) return std::min(n->time - k, k - before);
        before = n->time;
    }
    return k - before;
}

int Seek(MediaCtx *ctx, int64_t t, int accurate) {
    const double k = t / 1000000.0;
    const double n = ctx->last_decoded_time;
    if (accurate && n < k && ctx->frame && ctx->frame->data[0] &&
        ctx->keyframe_list.load(std::memory_order_acquire) && k - n <= KeyFrameDistance(ctx, k))
        return 1;  // decoding on from the last frame is nearer than a key frame
    ctx->codec_loop.Flush(ctx->codec);
    av_frame_unref(ctx->frame);
    int r;
    if (accurate) {
        r = av_seek_frame(ctx->input, -1, t, AVSEEK_FLAG_BACKWARD);
        if (r < 0) r = av_seek_frame(ctx->input, -1, t, AVSEEK_FLAG_ANY);
    } else if (ctx->codec_is_vpx) {
        r = av_seek_frame(ctx->input, -1, t, AVSEEK_FLAG_BACKWARD);
    } else {
        r = av_seek_frame(ctx->input, -1, t, 0);
        if (r < 0) r = av_seek_frame(ctx->input, -1, t, AVSEEK_FLAG_BACKWARD);
    }
    if (r < 0) {
        KW_LOG(AV_LOG_ERROR, "seek failed! time:%lld nMaxTime:%lld accurate:%d ret:%d", LL(t), LL(ctx->nMaxTime),
               accurate, r);
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    return 1;
}

// ------------------------------------------------------------ decoding

// Time in seconds of a frame just received.
double FrameTime(MediaCtx *ctx, const AVFrame *f) {
    const AVStream *st = ctx->input->streams[ctx->video_stream_index];
    const double tb = av_q2d(st->time_base);
    double t;
    if (ctx->opaque.load() > 0 && f->pts != AV_NOPTS_VALUE) t = f->pts * tb;
    else if (f->best_effort_timestamp != AV_NOPTS_VALUE) t = f->best_effort_timestamp * tb;
    else if (f->pkt_dts != AV_NOPTS_VALUE) t = f->pkt_dts * tb;
    else if (f->pts != AV_NOPTS_VALUE) t = f->pts * tb;
    else {
        const AVRational fr = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        t = ctx->running_time + (fr.num > 0 && fr.den > 0 ? av_q2d(av_inv_q(fr)) : 0.04);
    }
    ctx->running_time = t;
    return t;
}

enum class Step { More, Done, Delivered };

// Accurate cache mode: the frame as a picture, delivered when it reaches t, else cached.
int CacheModeFrame(MediaCtx *ctx, int64_t *time, double l, int w, int h, uint8_t *buffer, Step *step) {
    const int64_t bytes = static_cast<int64_t>(w) * h * 4;
    auto *picture = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(bytes)));
    if (!picture) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    const int r = DeliverFrame(ctx, ctx->frame, w, h, picture);
    if (r < 0) {
        std::free(picture);
        return r;
    }
    if (*time == kNoTime || l >= *time / 1000000.0) {
        std::memcpy(buffer, picture, static_cast<size_t>(PictureBytes(ctx, w, h)));
        std::free(picture);
        if (*time == kNoTime) *time = static_cast<int64_t>(l * 1000000);
        KW_LOG(AV_LOG_VERBOSE, "MediaSnapshot time:%lld dPtsCheck:%.3f\n", LL(*time), l);
        *step = Step::Delivered;
        return 1;
    }
    if (!CacheAppend(ctx, l, w, h, picture)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    *step = Step::More;
    return 1;
}

// Decodes forward to the frame the request wants. 1 with *step Done (deliver the last
// decoded frame) or Delivered (already in the buffer), or a negative code.
int DecodeLoop(MediaCtx *ctx, int64_t *time, int w, int h, uint8_t *buffer, int accurate, Step *step) {
    kw::PacketPtr pkt = kw::MakePacket();
    kw::FramePtr got = kw::MakeFrame();
    if (!pkt || !got) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    double l = ctx->last_decoded_time;
    const double k = *time == kNoTime ? -INFINITY : *time / 1000000.0;
    *step = Step::Done;
    for (;;) {
        if (ctx->interrupt && ctx->interrupt(ctx->interrupt_opaque)) return 1;
        const int r = ctx->codec_loop.Receive(ctx->codec, got.get());
        if (r == 1) {
            l = FrameTime(ctx, got.get());
            ctx->last_decoded_time = l;
            av_frame_unref(ctx->frame);
            av_frame_move_ref(ctx->frame, got.get());
            if (!accurate) return 1;
            if (ctx->cache_mode) {
                const int c = CacheModeFrame(ctx, time, l, w, h, buffer, step);
                if (c < 0 || *step == Step::Delivered) return c;
                continue;
            }
            if (l >= k) return 1;
            continue;
        }
        if (r == AVERROR_EOF) {
            // Every frame is out, the last ones of the drain included.
            if (ctx->nMaxTime == 0 && ctx->frame->data[0]) {
                ctx->nMaxTime = static_cast<int64_t>(l * 1000000);
                KW_LOG(AV_LOG_VERBOSE, "MediaSnapshot nMaxTime:%lld \n", LL(ctx->nMaxTime));
            }
            if (ctx->trailer_status > 0) return KW_ERR(SLIDE_ERR_BEYOND_END);
            return 1;
        }
        if (r < 0 && r != AVERROR(EAGAIN) && ctx->codec_loop.draining()) return 1;  // a broken drain
        const int rr = av_read_frame(ctx->input, pkt.get());
        if (rr < 0) {
            if (!ctx->codec_loop.draining())
                KW_LOG(AV_LOG_VERBOSE, "MediaSnapshot avcodec_decode_video2 flush start \n");
            if (ctx->codec_loop.Send(ctx->codec, nullptr) < 0 && !ctx->codec_loop.draining()) return 1;
            continue;
        }
        if (pkt->stream_index == ctx->video_stream_index) ctx->codec_loop.Send(ctx->codec, pkt.get());
        av_packet_unref(pkt.get());
    }
}

bool UsableSize(int w, int h) {
    return w >= 1 && h >= 1 && static_cast<int64_t>(w) * h * 4 <= INT_MAX;
}

int SnapshotVideo(MediaCtx *ctx, int64_t *time, int w, int h, uint8_t *buffer, int accurate) {
    KW_LOG(AV_LOG_VERBOSE, "%p MediaSnapshot IN time:%lld \n", static_cast<void *>(ctx), LL(*time));
    if (!ctx->input || ctx->video_stream_index < 0) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    int64_t t = *time;
    if (ctx->nMaxTime > 0 && t != kNoTime && ctx->nMaxTime < t) return KW_ERR(SLIDE_ERR_BEYOND_END);
    if (FromFrameCache(ctx, t, w, h, buffer)) return 1;
    const AVStream *st = ctx->input->streams[ctx->video_stream_index];
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && t != kNoTime) {
        const int64_t d = av_rescale_q(st->duration, st->time_base, AVRational{1, 1000}) * 1000;
        KW_LOG(AV_LOG_VERBOSE, "MediaSnapshot vst nDurationVideo:%lld \n", LL(d));
        if (t >= d) {
            KW_LOG(AV_LOG_VERBOSE, "MediaSnapshot time:%lld more than nDurationVideo:%lld \n", LL(t), LL(d));
            t = d - 25000;
        }
    }
    if (!ctx->codec) {
        const int r = OpenCodec(ctx);
        if (r < 0) return r;
    }
    if (t != kNoTime) {
        const int r = Seek(ctx, t, accurate);
        if (r < 0) return r;
    }
    MediaFrameCacheClear(ctx);
    int64_t want = t;
    Step step = Step::Done;
    const int r = DecodeLoop(ctx, &want, w, h, buffer, accurate, &step);
    if (r < 0) return r;
    if (step == Step::Delivered) {
        if (*time == kNoTime) *time = want;
        return 1;
    }
    if (!ctx->frame->data[0] && ctx->opaque.load() <= 0) return KW_ERR(SLIDE_ERR_FRAME_FETCH);  // nothing decoded
    const int d = DeliverFrame(ctx, ctx->frame, w, h, buffer);
    if (d < 0) return d;
    if (*time == kNoTime) *time = static_cast<int64_t>(ctx->last_decoded_time * 1000000);
    KW_LOG(AV_LOG_VERBOSE, "%p MediaSnapshot OUT time:%lld \n", static_cast<void *>(ctx), LL(*time));
    return 1;
}

}  // namespace

KW_API int MediaSnapshot(MediaCtx *ctx, int64_t *time, int width, int height, uint8_t *buffer, int accurate) {
    if (!ctx || !time || !buffer || !UsableSize(width, height)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return kw::Guarded(KW_ERR(SLIDE_ERR_NO_MEMORY), KW_ERR(SLIDE_ERR_FAILED), [&]() -> int {
        // Drawn while the cache lock is held, so a concurrent free cannot pull it away.
        if (KwImageCacheStretchTo(ctx->path, width, height, buffer, 0) == 1) return 1;
        const char *ext = kw::PathExtension(ctx->path);
        if (!ext) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        if (SnapshotIsPictureExtension(ext) && SnapshotPicture(ctx, width, height, buffer)) return 1;
        if (ctx->webp) return SnapshotWebp(ctx, time, width, height, buffer);
        return SnapshotVideo(ctx, time, width, height, buffer, accurate);
    });
}
