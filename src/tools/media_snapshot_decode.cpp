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

// Copies a WebP frame of `bytes` into `*slot` (made on first use): false on no memory.
bool KeepWebpFrame(uint8_t **slot, const uint8_t *frame, size_t bytes) {
    if (!*slot) *slot = static_cast<uint8_t *>(std::malloc(bytes));
    if (!*slot) return false;
    std::memcpy(*slot, frame, bytes);
    return true;
}

// WebP frames: the one whose display interval holds t (the last that starts at or
// before it; the first when t is before it), read forward from the previous request,
// or from the frame shown at t when t lies behind it. The frame read past t is held
// for the next request; a request for the next frame takes the next in play order.
// The last frame is delivered again when no newer one comes (a still picture, or past
// the last frame).
int SnapshotWebp(MediaCtx *ctx, int64_t *time, int w, int h, uint8_t *buffer) {
    const int sw = ctx->video_info.nWidth, sh = ctx->video_info.nHeight;
    if (sw < 1 || sh < 1 || !kw::platform::StillSizeAcceptable(sw, sh)) return KW_ERR(SLIDE_ERR_FRAME_FETCH);
    const size_t bytes = static_cast<size_t>(sw) * sh * 4;
    const int64_t t = *time;
    const bool next_frame = t == kNoTime;
    if (!next_frame && ctx->webp_have_last && t < ctx->webp_last_time &&
        ctx->webp->seek_time(ctx->webp->decoder, t) == 1) {
        ctx->webp_have_last = false;
        ctx->webp_have_next = false;
    }
    if (ctx->webp_have_next && (next_frame || ctx->webp_next_time <= t)) {
        std::swap(ctx->webp_last, ctx->webp_next);
        ctx->webp_last_time = ctx->webp_next_time;
        ctx->webp_have_last = true;
        ctx->webp_have_next = false;
        if (next_frame) {
            StretchRGB32(sw, sh, ctx->webp_last, 0, w, h, buffer, 0);
            *time = ctx->webp_last_time;
            return 1;
        }
    }
    while (!ctx->webp_have_next) {
        int64_t ft = 0;
        const uint8_t *frame = ctx->webp->read_frame(ctx->webp->decoder, &ft);
        if (!frame) break;
        if (ctx->webp_have_last && !next_frame && ft > t) {
            if (!KeepWebpFrame(&ctx->webp_next, frame, bytes)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
            ctx->webp_next_time = ft;
            ctx->webp_have_next = true;
            break;
        }
        if (!KeepWebpFrame(&ctx->webp_last, frame, bytes)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        ctx->webp_last_time = ft;
        ctx->webp_have_last = true;
        if (next_frame || ft >= t) break;
    }
    if (!ctx->webp_have_last) return KW_ERR(SLIDE_ERR_FRAME_FETCH);
    StretchRGB32(sw, sh, ctx->webp_last, 0, w, h, buffer, 0);
    if (next_frame) *time = ctx->webp_last_time;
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
    // A run backwards through the frames (cache mode) decodes whole groups of pictures:
    // one thread a processor. A single snapshot wants its frame soonest: one thread.
    c->thread_count = ctx->cache_mode ? GetProcessorCount() : 1;
    if (kw::tools::SnapshotDecodeThreadsForTest() > 0) c->thread_count = kw::tools::SnapshotDecodeThreadsForTest();
    if (g_nDecodeThreadCount.load() > 10 || static_cast<int64_t>(c->width) * c->height > 2073600 ||
        DecodesOnOneThread(id))
        c->thread_count = 1;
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

// A frame holds a decoded picture (its own planes, or a surface's buffer).
bool HasPicture(const AVFrame *f) { return f && (f->data[0] || f->buf[0]); }

AVPixelFormat FrameFormat(const AVFrame *f) {
    return f->format < 0 ? AV_PIX_FMT_YUV420P : static_cast<AVPixelFormat>(f->format);
}

// Scales `src` (of its own size and format) into the output frame of w x h, or, given
// `packed`, straight into the packed picture of the output pixel format (BGRA rows, or
// the three planes of YUV420P one after the other; even sizes only).
int ScaleToOutput(MediaCtx *ctx, const uint8_t *const *data, const int *linesize, int sw, int sh, AVPixelFormat sfmt,
                  int w, int h, uint8_t *packed = nullptr) {
    const AVPixelFormat ofmt = static_cast<AVPixelFormat>(ctx->output_pix_fmt);
    if (!packed && !EnsureFrame(&ctx->output_frame, w, h, ofmt, 32)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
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
    uint8_t *planes[4] = {};
    int strides[4] = {};
    if (packed && av_image_fill_arrays(planes, strides, packed, ofmt, w, h, 1) < 0) return KW_ERR(SLIDE_ERR_SCALE);
    uint8_t *const *out = packed ? planes : ctx->output_frame->data;
    const int *out_strides = packed ? strides : ctx->output_frame->linesize;
    if (sws_scale(ctx->output_sws, data, linesize, 0, sh, out, out_strides) <= 0) return KW_ERR(SLIDE_ERR_SCALE);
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
    // Packed as the scaler writes it: no copy through the output frame.
    const bool direct = !angle && (ctx->output_pix_fmt != AV_PIX_FMT_YUV420P || (w % 2 == 0 && h % 2 == 0));
    const int r = angle ? RotateToOutput(ctx, f, angle, w, h)
                        : ScaleToOutput(ctx, f->data, f->linesize, f->width, f->height, FrameFormat(f), w, h,
                                        direct ? dst : nullptr);
    if (r < 0) return r;
    if (!direct) CopyOut(ctx, ctx->output_frame, w, h, dst);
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

// A cached frame drawn at the size asked (a surface picture only at its own size): 1,
// else 0.
int DeliverNode(MediaCtx *ctx, const MediaFrameCacheNode *n, int w, int h, uint8_t *buffer) {
    if (n->frame) return RenderFrame(ctx, n->frame, w, h, buffer) == 1 ? 1 : 0;
    // A picture of another size is no answer for this buffer.
    if (n->width != w || n->height != h) return 0;
    std::memcpy(buffer, n->picture, static_cast<size_t>(PictureBytes(ctx, w, h)));
    return 1;
}

// True when the frame decoded after `n` is the last one decoded (the frame cached
// after it, or, not cached, the next one out of the decoder).
bool NextIsLastDecoded(const MediaCtx *ctx, const MediaFrameCacheNode *n) {
    if (n->next) return n->next == ctx->cache_tail && ctx->decoded_after_tail == 0;
    return n == ctx->cache_tail && ctx->decoded_after_tail == 1;
}

// The cached frame whose display interval holds k (pts <= k < next pts): known when a
// later frame is cached or was decoded after it, or when it is the stream's last; else
// null.
const MediaFrameCacheNode *CachedInterval(const MediaCtx *ctx, double k) {
    const MediaFrameCacheNode *holds = nullptr;
    for (const MediaFrameCacheNode *n = ctx->cache_head; n && n->time <= k; n = n->next) holds = n;
    if (!holds) return nullptr;
    if (holds->next) return holds;
    if (NextIsLastDecoded(ctx, holds)) return k < ctx->last_decoded_time ? holds : nullptr;
    const bool last = ctx->end_time > 0 && static_cast<int64_t>(holds->time * 1000000) == ctx->nMaxTime;
    return last && k * 1000000 < static_cast<double>(ctx->end_time) ? holds : nullptr;
}

// Serves t from the frame cache when a cached frame's display interval holds it. 1,
// else 0.
int FromFrameCache(MediaCtx *ctx, int64_t t, int w, int h, uint8_t *buffer) {
    if (!ctx->cache_head || t == kNoTime) return 0;
    const MediaFrameCacheNode *n = CachedInterval(ctx, t / 1000000.0);
    if (!n || !DeliverNode(ctx, n, w, h, buffer)) return 0;
    ctx->next_decoded = NextIsLastDecoded(ctx, n);
    return 1;
}

// Bytes held by a frame's buffers.
int64_t FrameBufferBytes(const AVFrame *f) {
    int64_t bytes = 0;
    for (const AVBufferRef *b : f->buf)
        if (b) bytes += static_cast<int64_t>(b->size);
    for (int i = 0; i < f->nb_extended_buf; ++i) bytes += static_cast<int64_t>(f->extended_buf[i]->size);
    return bytes;
}

// Appends a frame reference or a surface picture (one of them) decoded at `time`;
// the oldest nodes go first while the limit would be passed. False when memory is
// short (what was given is freed).
bool CacheAppend(MediaCtx *ctx, double time, int w, int h, AVFrame *frame, uint8_t *picture) {
    const int64_t bytes = frame ? FrameBufferBytes(frame) : static_cast<int64_t>(w) * h * 4;
    // The newest frame stays: it may still be the answer. Without the cache mode only
    // it stays beside the one appended, in cache mode what fits the limit.
    while (ctx->cache_head && ctx->cache_head != ctx->cache_tail &&
           (!ctx->cache_mode || (ctx->nMaxCacheSize > 0 && ctx->cached_bytes + bytes > ctx->nMaxCacheSize))) {
        MediaFrameCacheNode *old = ctx->cache_head;
        ctx->cache_head = old->next;
        ctx->cached_bytes -= old->bytes;
        MediaFrameCacheFreeNode(old);
    }
    auto *node = static_cast<MediaFrameCacheNode *>(av_mallocz(sizeof(MediaFrameCacheNode)));
    if (!node) {
        std::free(picture);
        av_frame_free(&frame);
        return false;
    }
    node->time = time;
    node->width = w;
    node->height = h;
    node->picture = picture;
    node->frame = frame;
    node->bytes = bytes;
    if (ctx->cache_tail) ctx->cache_tail->next = node;
    else ctx->cache_head = node;
    ctx->cache_tail = node;
    ctx->cached_bytes += bytes;
    ctx->decoded_after_tail = 0;
    return true;
}

// ------------------------------------------------------------ seeking

// The key frame after `n` in the index, which the scan may be appending to; null at its end.
const KeyFrameTimeNode *NextKeyFrame(const KeyFrameTimeNode *n) {
    return std::atomic_ref<KeyFrameTimeNode *const>(n->next).load(std::memory_order_acquire);
}

// Distance in seconds from k to the nearest key frame of the index.
double KeyFrameDistance(const MediaCtx *ctx, double k) {
    const KeyFrameTimeNode *n = ctx->keyframe_list.load(std::memory_order_acquire);
    if (!n || k < n->time) return 0;
    double before = n->time;
    for (; n; n = NextKeyFrame(n)) {
        if (n->time > k) return std::min(n->time - k, k - before);
        before = n->time;
    }
    return k - before;
}

// From the index: where to try first for the key frame before k (the last indexed
// key frame at or before it, a little earlier) and the largest gap between key
// frames, both in µs; the guess is AV_NOPTS_VALUE without one.
void IndexGuess(const MediaCtx *ctx, double k, int64_t *guess_us, int64_t *gap_us) {
    *guess_us = AV_NOPTS_VALUE;
    *gap_us = 0;
    double prev = 0;
    bool have_prev = false;
    for (const KeyFrameTimeNode *n = ctx->keyframe_list.load(std::memory_order_acquire); n; n = NextKeyFrame(n)) {
        if (have_prev) *gap_us = std::max(*gap_us, static_cast<int64_t>((n->time - prev) * 1000000));
        if (n->time <= k) *guess_us = static_cast<int64_t>(n->time * 1000000) - 100000;
        prev = n->time;
        have_prev = true;
    }
}

// Accurate: seeks so that decoding starts at the key frame at or before t, whatever
// the container (a transport stream's own seek lands on any packet). 1, or < 0.
int SeekToKeyFrame(MediaCtx *ctx, int64_t t) {
    const AVStream *st = ctx->input->streams[ctx->video_stream_index];
    int64_t guess_us = AV_NOPTS_VALUE, gap_us = 0;
    IndexGuess(ctx, t / 1000000.0, &guess_us, &gap_us);
    // Rounded down: a time just before a key frame is not taken for the key frame's.
    const int64_t target = av_rescale_q_rnd(t + ctx->start_time, AV_TIME_BASE_Q, st->time_base, AV_ROUND_DOWN);
    const int64_t guess = guess_us == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                                     : av_rescale_q_rnd(guess_us + ctx->start_time, AV_TIME_BASE_Q,
                                                                        st->time_base, AV_ROUND_DOWN);
    const int64_t step = av_rescale_q(gap_us, AV_TIME_BASE_Q, st->time_base);
    const int r = FindKeyFrameLanding(ctx->input, ctx->video_stream_index, target, guess, step, &ctx->landing);
    if (r < 0) return r;
    ctx->skip_to_key = true;
    return 1;
}

int Seek(MediaCtx *ctx, int64_t t, int accurate) {
    const double k = t / 1000000.0;
    const double n = ctx->last_decoded_time;
    if (accurate && n <= k && HasPicture(ctx->frame) &&
        ctx->keyframe_list.load(std::memory_order_acquire) && k - n <= KeyFrameDistance(ctx, k))
        return 2;  // decoding on from the last frame is nearer than a key frame
    ctx->codec_loop.Flush(ctx->codec);
    av_frame_unref(ctx->frame);
    ctx->skip_to_key = false;
    // The demuxer's clock starts at the container's start time.
    const int64_t ts = t + ctx->start_time;
    int r;
    if (accurate) {
        r = SeekToKeyFrame(ctx, t);
        if (r < 0) r = av_seek_frame(ctx->input, -1, ts, AVSEEK_FLAG_BACKWARD);
        if (r < 0) r = av_seek_frame(ctx->input, -1, ts, AVSEEK_FLAG_ANY);
    } else if (ctx->codec_is_vpx) {
        r = av_seek_frame(ctx->input, -1, ts, AVSEEK_FLAG_BACKWARD);
    } else {
        r = av_seek_frame(ctx->input, -1, ts, 0);
        if (r < 0) r = av_seek_frame(ctx->input, -1, ts, AVSEEK_FLAG_BACKWARD);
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
    int64_t ts = AV_NOPTS_VALUE;
    if (ctx->opaque.load() > 0 && f->pts != AV_NOPTS_VALUE) ts = f->pts;
    else if (f->best_effort_timestamp != AV_NOPTS_VALUE) ts = f->best_effort_timestamp;
    else if (f->pkt_dts != AV_NOPTS_VALUE) ts = f->pkt_dts;
    else ts = f->pts;
    double t;
    if (ts != AV_NOPTS_VALUE) {
        // Whole microseconds from the file's start, as the requests count them: a
        // frame at 0.96 s is not taken for one a hair before it.
        t = (av_rescale_q(ts, st->time_base, AV_TIME_BASE_Q) - ctx->start_time) / 1000000.0;
    } else {
        const AVRational fr = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        t = ctx->running_time + (fr.num > 0 && fr.den > 0 ? av_q2d(av_inv_q(fr)) : 0.04);
    }
    ctx->running_time = t;
    return t;
}

enum class Step { More, Done, Delivered, Missed };

// How long a decoded frame is shown, in µs: its stated duration, else one frame of the
// stream's rate.
int64_t FrameDurationUs(const MediaCtx *ctx, const AVFrame *f) {
    const AVStream *st = ctx->input->streams[ctx->video_stream_index];
    if (f->pkt_duration > 0) return av_rescale_q(f->pkt_duration, st->time_base, AV_TIME_BASE_Q);
    const AVRational fr = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    return fr.num > 0 && fr.den > 0 ? av_rescale(1000000, fr.den, fr.num) : 40000;
}

// Keeps the last decoded frame in the cache: a reference to it, or the host's copy of
// a surface picture at w x h. 1, or a negative code.
int CacheLastFrame(MediaCtx *ctx, double l, int w, int h) {
    uint8_t *picture = nullptr;
    AVFrame *frame = nullptr;
    if (ctx->opaque.load() > 0) {
        picture = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(w) * h * 4));
        if (!picture) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        const int r = DeliverFrame(ctx, ctx->frame, w, h, picture);
        if (r < 0) {
            std::free(picture);
            return r;
        }
    } else if (!(frame = av_frame_clone(ctx->frame))) {
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    return CacheAppend(ctx, l, w, h, frame, picture) ? 1 : KW_ERR(SLIDE_ERR_NO_MEMORY);
}

// One pass of decoding towards the frame whose display interval holds k.
struct IntervalPass {
    double k = 0;
    double newest = -INFINITY;  // the newest frame decoded at or before k (seconds)
    bool copy_all = false;      // surface pictures: every frame before k is copied out
};

// Whether the frame at l is kept in the cache on the way to k. Cache mode keeps every
// frame for the requests that step back. Otherwise decoded frames are kept as
// references (no copy), so a later request between two of them is answered too;
// surface pictures are copied out only for a frame that may be the answer: before k
// and, by its duration, still shown at k (every such frame in a second pass, when a
// duration misled the first).
bool KeepOnTheWay(const MediaCtx *ctx, const IntervalPass &pass, double l) {
    if (ctx->cache_mode || ctx->opaque.load() <= 0) return true;
    if (l >= pass.k) return false;
    return pass.copy_all ||
           std::llround(l * 1000000) + FrameDurationUs(ctx, ctx->frame) > std::llround(pass.k * 1000000);
}

// A decoded frame at l: a frame on k is the answer; one past k makes the newest frame
// before it the answer (from the cache), or itself when decoding began after k; one
// before k may be the answer once the next comes. *step: More, Delivered, or Missed
// (the answer was not kept: a surface picture whose duration said it was not shown).
int IntervalStep(MediaCtx *ctx, IntervalPass &pass, double l, int w, int h, uint8_t *buffer, Step *step) {
    const MediaFrameCacheNode *before =
        ctx->cache_tail && ctx->cache_tail->time <= pass.k ? ctx->cache_tail : nullptr;
    *step = Step::More;
    if (KeepOnTheWay(ctx, pass, l)) {
        const int r = CacheLastFrame(ctx, l, w, h);
        if (r < 0) return r;
    }
    if (l < pass.k) {
        pass.newest = l;
        return 1;
    }
    if (l > pass.k && pass.newest > -INFINITY) {
        if (!before || before->time != pass.newest) {
            *step = Step::Missed;
            return 1;
        }
        if (!DeliverNode(ctx, before, w, h, buffer)) return KW_ERR(SLIDE_ERR_FRAME_FETCH);
        ctx->next_decoded = true;
    } else {
        const int r = DeliverFrame(ctx, ctx->frame, w, h, buffer);
        if (r < 0) return r;
    }
    KW_LOG(AV_LOG_VERBOSE, "MediaSnapshot time:%lld dPtsCheck:%.3f\n", LL(std::llround(pass.k * 1000000)), l);
    *step = Step::Delivered;
    return 1;
}

// Decodes forward to the frame whose display interval holds t (accurate), or to the
// first frame (not accurate, or t the no-time value). 1 with *step Done (deliver the
// last decoded frame) or Delivered (already in the buffer), or a negative code.
int DecodeLoop(MediaCtx *ctx, int64_t t, int w, int h, uint8_t *buffer, int accurate, IntervalPass &pass,
               Step *step) {
    kw::PacketPtr pkt = kw::MakePacket();
    kw::FramePtr got = kw::MakeFrame();
    if (!pkt || !got) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    double l = ctx->last_decoded_time;
    *step = Step::Done;
    for (;;) {
        if (ctx->interrupt && ctx->interrupt(ctx->interrupt_opaque)) return 1;
        const int r = ctx->codec_loop.Receive(ctx->codec, got.get());
        if (r == 1) {
            l = FrameTime(ctx, got.get());
            ctx->last_decoded_time = l;
            ++ctx->decoded_after_tail;
            av_frame_unref(ctx->frame);
            av_frame_move_ref(ctx->frame, got.get());
            if (!accurate || t == kNoTime) return 1;
            const int c = IntervalStep(ctx, pass, l, w, h, buffer, step);
            if (c < 0 || *step != Step::More) return c;
            continue;
        }
        if (r == AVERROR_EOF) {
            // Every frame is out, the last ones of the drain included.
            if (ctx->nMaxTime == 0 && HasPicture(ctx->frame)) {
                ctx->nMaxTime = static_cast<int64_t>(l * 1000000);
                ctx->end_time = ctx->nMaxTime + FrameDurationUs(ctx, ctx->frame);
                KW_LOG(AV_LOG_VERBOSE, "MediaSnapshot nMaxTime:%lld \n", LL(ctx->nMaxTime));
            }
            // The last frame holds every time up to its end.
            const bool held = t != kNoTime && HasPicture(ctx->frame) && (ctx->end_time == 0 || t < ctx->end_time);
            if (ctx->trailer_status > 0 && !held) return KW_ERR(SLIDE_ERR_BEYOND_END);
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
        if (pkt->stream_index == ctx->video_stream_index) {
            // After a seek, decoding starts at the key frame it found.
            if (ctx->skip_to_key && IsLandingKey(ctx->landing, pkt.get())) ctx->skip_to_key = false;
            if (!ctx->skip_to_key) ctx->codec_loop.Send(ctx->codec, pkt.get());
        }
        av_packet_unref(pkt.get());
    }
}

bool UsableSize(int w, int h) {
    return w >= 1 && h >= 1 && static_cast<int64_t>(w) * h * 4 <= INT_MAX;
}

// Where to seek for t: a time at or past the duration the container states is sought
// a frame before that end (its last frame is still the one asked).
int64_t SeekTarget(const MediaCtx *ctx, int64_t t) {
    const AVStream *st = ctx->input->streams[ctx->video_stream_index];
    // Only a duration the container states: an estimate (a transport stream's) can
    // end before the last frames.
    if (st->duration == AV_NOPTS_VALUE || st->duration <= 0 || t == kNoTime ||
        ctx->input->duration_estimation_method != AVFMT_DURATION_FROM_STREAM)
        return t;
    const int64_t d = av_rescale_q(st->duration, st->time_base, AVRational{1, 1000}) * 1000;
    KW_LOG(AV_LOG_VERBOSE, "MediaSnapshot vst nDurationVideo:%lld \n", LL(d));
    if (t < d) return t;
    KW_LOG(AV_LOG_VERBOSE, "MediaSnapshot time:%lld more than nDurationVideo:%lld \n", LL(t), LL(d));
    return d - 25000;
}

// The picture of a video at t: the frame whose display interval holds t (accurate),
// the first frame decoded after a seek to a key frame (not accurate), or the next
// frame (t the no-time value, its time written back).
int SnapshotVideo(MediaCtx *ctx, int64_t *time, int w, int h, uint8_t *buffer, int accurate) {
    KW_LOG(AV_LOG_VERBOSE, "%p MediaSnapshot IN time:%lld \n", static_cast<void *>(ctx), LL(*time));
    if (!ctx->input || ctx->video_stream_index < 0) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const int64_t t = *time;
    // Past the end of the last frame's display interval, once it is known.
    if (t != kNoTime && ctx->end_time > 0 && t >= ctx->end_time) return KW_ERR(SLIDE_ERR_BEYOND_END);
    if (t == kNoTime && ctx->next_decoded && HasPicture(ctx->frame)) {
        // The frame after the one delivered is already decoded.
        ctx->next_decoded = false;
        const int d = DeliverFrame(ctx, ctx->frame, w, h, buffer);
        if (d < 0) return d;
        *time = static_cast<int64_t>(ctx->last_decoded_time * 1000000);
        return 1;
    }
    // Without the cache mode the cache holds only what an accurate request decoded
    // last: a key-frame request still seeks.
    if ((accurate || ctx->cache_mode) && FromFrameCache(ctx, t, w, h, buffer)) return 1;
    if (!ctx->codec) {
        const int r = OpenCodec(ctx);
        if (r < 0) return r;
    }
    IntervalPass pass;
    pass.k = t / 1000000.0;
    Step step = Step::Done;
    for (;;) {
        ctx->next_decoded = false;
        int sought = 1;
        if (t != kNoTime && (sought = Seek(ctx, SeekTarget(ctx, t), accurate)) < 0) return sought;
        MediaFrameCacheClear(ctx);
        pass.newest = -INFINITY;
        // Decoding on from the last frame: it may still be the answer.
        if (accurate && sought == 2) {
            const int r = CacheLastFrame(ctx, ctx->last_decoded_time, w, h);
            if (r < 0) return r;
            pass.newest = ctx->last_decoded_time;
        }
        const int r = DecodeLoop(ctx, t, w, h, buffer, accurate, pass, &step);
        if (r < 0) return r;
        if (step != Step::Missed || pass.copy_all) break;
        pass.copy_all = true;  // the frames once more, each one before t copied out
    }
    if (step == Step::Delivered) return 1;
    if (!HasPicture(ctx->frame) && ctx->opaque.load() <= 0) return KW_ERR(SLIDE_ERR_FRAME_FETCH);  // nothing decoded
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
