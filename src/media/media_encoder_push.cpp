// Media encoder: picture conversion, the pushes, the end flags and closing.
#include "media/media_encoder_internal.h"

#include "common/common.h"
#include "media/image_cache.h"
#include "media/pixel_ops.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <libyuv.h>

extern "C" {
#include <libavutil/imgutils.h>
}

using kw::enc::Running;

namespace {

using kw::enc::CopyPlane;
using kw::enc::IsYuv420;

// A 32-bit frame must hold `height` rows of `pitch` bytes (the last one at least width x 4).
bool Valid32(const VideoFrameBuffer *f) {
    // A pitch below width x 4, including a negative one for a bottom-up picture, is refused,
    // because the row copies step forward through the buffer. The last row needs no padding: a 4 x
    // 2 picture with pitch 20 passes with 20 + 16 = 36 bytes, not 40.
    if (!f->pixels || f->width <= 0 || f->height <= 0 || f->pitch < f->width * 4) return false;
    return int64_t(f->size) >= int64_t(f->pitch) * (f->height - 1) + int64_t(f->width) * 4;
}

// The quarter is rounded down once per chroma plane, in the same way as the plane offsets in
// BufferOf and PackedI420To: 640 x 360 gives 230400 + 2 x 57600 = 345600 bytes.
int64_t I420Size(int w, int h) { return int64_t(w) * h + 2 * (int64_t(w) * h / 4); }

// Where a conversion writes: three planes (4:2:0) or two (NV12: the pairs in `u`).
struct Planes {
    // Borrowed pointers; nothing here owns the memory. The strides sy, su and sv are in bytes, and
    // v stays unused when the target is NV12.
    uint8_t *y, *u, *v;
    int sy, su, sv;
};

// Take this view after WritablePicture, not before: that call may give the frame new planes, and
// pointers read earlier would then lead to the old ones the encoder still holds.
Planes PictureOf(AVFrame *f) {
    return {f->data[0], f->data[1], f->data[2], f->linesize[0], f->linesize[1], f->linesize[2]};
}

// The packed picture buffer of the packet modes: Y (W x H), then U and V (W/2 x H/2)
// or, for NV12, the pairs (W x H/2).
Planes BufferOf(MediaEncoder *enc) {
    // For 640 x 360 in 4:2:0, U starts at 230400 and V at 288000, with strides 640, 320 and 320.
    // The planes touch without padding, which lets ConvertFast copy a packed I420 frame in with
    // one memcpy and lets QueuePicture queue the buffer as one run of bytes.
    const int W = enc->out_width, H = enc->out_height;
    uint8_t *p = enc->picture_buffer;
    if (enc->enc_pix_fmt == AV_PIX_FMT_NV12) return {p, p + int64_t(W) * H, nullptr, W, W, 0};
    return {p, p + int64_t(W) * H, p + int64_t(W) * H + int64_t(W) * H / 4, W, W / 2, W / 2};
}

// A 32-bit picture into 4:2:0 or NV12 in one libyuv pass (J420 for full-range
// encoders): 1, kind 17 for a kind or format it cannot take, kind 9 on failure.
int Rgb32ToYuv(const MediaEncoder *enc, int kind, const uint8_t *px, int pitch, const Planes &d) {
    const int W = enc->out_width, H = enc->out_height;
    // Both blue-first kinds have the same byte layout and differ just in their tag, so they share
    // the conversion functions.
    const bool blue_first = kind == SLIDE_PIX_BGRA || kind == SLIDE_PIX_HOST_BGRA;
    if (!blue_first && kind != SLIDE_PIX_RGBA) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const bool yuv420 = IsYuv420(enc->enc_pix_fmt);
    if (!yuv420 && enc->enc_pix_fmt != AV_PIX_FMT_NV12) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // libyuv names its formats after the little-endian 32-bit word, so ARGB is B, G, R, A in
    // memory and ABGR is R, G, B, A. That is why blue-first pictures take the ARGB functions and
    // RGBA pictures the ABGR ones.
    auto *to420 = enc->full_range ? (blue_first ? libyuv::ARGBToJ420 : libyuv::ABGRToJ420)
                                  : (blue_first ? libyuv::ARGBToI420 : libyuv::ABGRToI420);
    auto *to_nv12 = blue_first ? libyuv::ARGBToNV12 : libyuv::ABGRToNV12;
    // A large picture in bands of whole row pairs, each with its own chroma rows.
    std::atomic<int> failed{0};
    // Bands have to start on even rows because chroma is addressed by first / 2: a band from row
    // 64 writes chroma from row 32. With an odd start two neighbouring bands would write the same
    // chroma row. The flag is atomic so that bands may run in parallel, and one failed band fails
    // the whole picture.
    RunRowBands(H, 2, int64_t(W) * H, [&](int first, int rows) {
        const uint8_t *src = px + int64_t(first) * pitch;
        uint8_t *y = d.y + int64_t(first) * d.sy, *u = d.u + int64_t(first / 2) * d.su;
        const int r = yuv420 ? to420(src, pitch, y, d.sy, u, d.su, d.v + int64_t(first / 2) * d.sv, d.sv, W, rows)
                             : to_nv12(src, pitch, y, d.sy, u, d.su, W, rows);
        if (r != 0) failed.store(1);
    });
    return failed.load() ? KW_ERR(SLIDE_ERR_VIDEO_ENCODE) : 1;
}

// Writes a packed I420 block (Y W x H, U and V (W/2) x (H/2)) into planes, expanded
// to full range for full-range encoders.
void PackedI420To(const MediaEncoder *enc, const uint8_t *src, int w, int h, const Planes &d) {
    const int cw = w / 2, ch = h / 2;
    // A null table makes CopyPlane copy the bytes unchanged, so one set of calls serves both
    // ranges. Luma and chroma need separate tables because their limited ranges differ.
    const uint8_t *ly = enc->full_range ? kw::enc::FullRangeLuma() : nullptr;
    const uint8_t *lc = enc->full_range ? kw::enc::FullRangeChroma() : nullptr;
    CopyPlane(d.y, d.sy, src, w, w, h, ly);
    CopyPlane(d.u, d.su, src + int64_t(w) * h, cw, cw, ch, lc);
    CopyPlane(d.v, d.sv, src + int64_t(w) * h + int64_t(w) * h / 4, cw, cw, ch, lc);
}

// An answer of AV_PIX_FMT_NONE makes SwscalePicture refuse the frame before FollowSource runs, so
// an unusable kind does not cost the current scaler and source picture.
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

// Zero is free for this third answer because success is 1 and the error codes are negative.
constexpr int kNotTaken = 0;  // a fast path that does not apply

// The fast paths for frames of the output size: 1 converted, kNotTaken, or an error.
int ConvertFast(MediaEncoder *enc, const VideoFrameBuffer *f, const Planes &d, bool queued) {
    // Writes straight to the target without the source picture or the scaler. A frame that matches
    // no path, or whose libyuv pass fails, comes back as kNotTaken; SwscalePicture then tries the
    // scaler in direct mode and refuses the frame in packet modes 1 and 2.
    const int W = enc->out_width, H = enc->out_height;
    if (f->width != W || f->height != H) return kNotTaken;
    const int64_t t0 = kw::enc::NowMs();
    const bool yuv420 = IsYuv420(enc->enc_pix_fmt);
    const bool blue_first = f->kind == SLIDE_PIX_BGRA || f->kind == SLIDE_PIX_HOST_BGRA;
    if (yuv420 && (blue_first || f->kind == SLIDE_PIX_RGBA) && Valid32(f)) {
        int r = Rgb32ToYuv(enc, f->kind, f->pixels, f->pitch, d);
        if (f->kind == SLIDE_PIX_RGBA)
            KW_LOG(AV_LOG_DEBUG, "SwscalePicture use ARGBToI420 :%d clock_abs:%lld\n", r,
                   static_cast<long long>(kw::enc::NowMs() - t0));
        if (r == 1) return 1;
    }
    // For an NV12 encoder just the host's blue-first kind is converted here, as it has no FFmpeg
    // format and so could not use the scaler. BGRA and RGBA go on to the scaler in direct mode.
    if (f->kind == SLIDE_PIX_HOST_BGRA && enc->enc_pix_fmt == AV_PIX_FMT_NV12 && Valid32(f)) {
        int r = Rgb32ToYuv(enc, f->kind, f->pixels, f->pitch, d);
        KW_LOG(AV_LOG_DEBUG, "SwscalePicture use ARGBToNV12 :%d clock_abs:%lld\n", r,
               static_cast<long long>(kw::enc::NowMs() - t0));
        if (r == 1) return 1;
    }
    if (f->kind == SLIDE_PIX_YUV420P && yuv420) {
        // The size must match exactly, since the plane positions are worked out from W and H
        // alone. It also bounds the memcpy below, which takes its length from the frame.
        if (!f->pixels || int64_t(f->size) != I420Size(W, H)) {
            KW_LOG(AV_LOG_ERROR, "SwscalePicture sizeNeed: %d  buffer_size:%d \n", int(I420Size(W, H)), f->size);
            return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        }
        // The picture buffer has the same packed layout as the frame, so one copy is enough. An
        // AVFrame may have padded rows, and a full-range encoder needs each byte mapped, so those
        // cases go plane by plane.
        if (queued && !enc->full_range)
            memcpy(enc->picture_buffer, f->pixels, size_t(f->size));
        else
            PackedI420To(enc, f->pixels, W, H, d);
        return 1;
    }
    return kNotTaken;
}

// Replaces the scaler and the source picture when the frame's size or format differs
// from the recorded source: 1, or an error code.
int FollowSource(MediaEncoder *enc, const VideoFrameBuffer *f, AVPixelFormat ff) {
    // The common case: the source is unchanged and the scaler and source picture are kept. The
    // recorded size and format are updated last, after both replacements have succeeded, so that
    // they describe a source picture that exists.
    if (f->width == enc->src_width && f->height == enc->src_height && ff == enc->src_pix_fmt && enc->src_picture)
        return 1;
    KW_LOG(AV_LOG_DEBUG, "SwscalePicture swscale widthSrc: %d  heightSrc:%d pixFmtSrc:%d \r\n", enc->src_width,
           enc->src_height, enc->src_pix_fmt);
    KW_LOG(AV_LOG_DEBUG, "SwscalePicture swscale frame->width: %d  frame->height:%d ffmpegPixFMT:%d \r\n", f->width,
           f->height, ff);
    KW_LOG(AV_LOG_DEBUG, "SwscalePicture swscale width: %d  height:%d pixFmt:%d \r\n", enc->out_width,
           enc->out_height, enc->enc_pix_fmt);
    sws_freeContext(enc->sws);
    enc->sws = kw::enc::MakeScaler(enc, f->width, f->height, ff);
    if (!enc->sws) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    av_frame_free(&enc->src_picture);
    enc->src_picture = MediaEncoderMakePicture(ff, f->width, f->height);
    if (!enc->src_picture) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    enc->src_width = f->width;
    enc->src_height = f->height;
    enc->src_pix_fmt = ff;
    return 1;
}

// Splits NV12 or NV21 of the output size straight into a 4:2:0 encoder picture.
void SplitSemiPlanar(MediaEncoder *enc, const VideoFrameBuffer *f, AVFrame *dst) {
    // Needs even dimensions and a buffer of exactly w x h x 3 / 2 bytes; CopyToSource checks both
    // before calling. The scaler is skipped, so the range expansion has to happen here through the
    // tables.
    const int w = f->width, h = f->height;
    KW_LOG(AV_LOG_DEBUG, "SwscalePicture same format pix_fmt: %d width:%d height:%d\r\n", f->kind, w, h);
    const uint8_t *ly = enc->full_range ? kw::enc::FullRangeLuma() : nullptr;
    const uint8_t *lc = enc->full_range ? kw::enc::FullRangeChroma() : nullptr;
    CopyPlane(dst->data[0], dst->linesize[0], f->pixels, w, w, h, ly);
    const uint8_t *uv = f->pixels + int64_t(w) * h;
    // NV12 stores each pair as U, V and NV21 as V, U. For NV21 first_u is 1, so pixel pair x = 3
    // takes U from byte 7 and V from byte 6 of the row.
    const int first_u = f->kind == SLIDE_PIX_NV12 ? 0 : 1;
    for (int y = 0; y < h / 2; ++y) {
        const uint8_t *row = uv + int64_t(y) * w;
        uint8_t *u = dst->data[1] + int64_t(y) * dst->linesize[1];
        uint8_t *v = dst->data[2] + int64_t(y) * dst->linesize[2];
        for (int x = 0; x < w / 2; ++x) {
            const uint8_t cu = row[2 * x + first_u], cv = row[2 * x + 1 - first_u];
            u[x] = lc ? lc[cu] : cu;
            v[x] = lc ? lc[cv] : cv;
        }
    }
}

// Kept apart from 1 so that SwscalePicture knows to skip sws_scale, which would overwrite the
// finished picture from a source picture that was not filled. It is turned back into 1 there and
// does not reach the callers.
constexpr int kConverted = 2;  // CopyToSource finished the picture itself

// Copies the frame into the source picture for the scaler: 1, kConverted, or an error.
int CopyToSource(MediaEncoder *enc, const VideoFrameBuffer *f) {
    AVFrame *src = enc->src_picture;
    // Comes before any use of src->data, because it can replace the planes. FollowSource has
    // already given this picture the frame's size and format, so the plane copies below fit.
    if (!kw::enc::WritablePicture(src)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    const int w = f->width, h = f->height;
    switch (f->kind) {
    case SLIDE_PIX_BGRA:
    case SLIDE_PIX_RGBA:
        if (!Valid32(f)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        CopyPlane(src->data[0], src->linesize[0], f->pixels, f->pitch, w * 4, h);
        return 1;
    case SLIDE_PIX_NV21:
    case SLIDE_PIX_NV12:
        // Odd sizes are refused because the chroma planes are addressed by halves of the width and
        // height. At 640 x 360 the one accepted size is 345600 bytes.
        if (!f->pixels || int64_t(f->size) != int64_t(w) * h * 3 / 2 || (w & 1) || (h & 1))
            return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        if (w == enc->out_width && h == enc->out_height && IsYuv420(enc->enc_pix_fmt)) {
            SplitSemiPlanar(enc, f, enc->enc_picture);
            return kConverted;
        }
        // No range table here, even for a full-range encoder: the scaler built by MakeScaler reads
        // YUV sources as limited and expands them itself, so mapping the bytes now would expand
        // them twice.
        CopyPlane(src->data[0], src->linesize[0], f->pixels, w, w, h);
        CopyPlane(src->data[1], src->linesize[1], f->pixels + int64_t(w) * h, w, w, h / 2);
        return 1;
    case SLIDE_PIX_YUV420P:
        if (!f->pixels || int64_t(f->size) != I420Size(w, h) || (w & 1) || (h & 1)) {
            KW_LOG(AV_LOG_ERROR, "SwscalePicture sizeNeed: %d  buffer_size:%d line:%d\n", int(I420Size(w, h)), f->size,
                   __LINE__);
            return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        }
        CopyPlane(src->data[0], src->linesize[0], f->pixels, w, w, h);
        CopyPlane(src->data[1], src->linesize[1], f->pixels + int64_t(w) * h, w / 2, w / 2, h / 2);
        CopyPlane(src->data[2], src->linesize[2], f->pixels + int64_t(w) * h + int64_t(w) * h / 4, w / 2, w / 2,
                  h / 2);
        return 1;
    default:
        KW_LOG(AV_LOG_ERROR, "SwscalePicture pix_fmt: %d \r\n", f->kind);
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
}

}  // namespace

// ------------------------------------------------------------------ conversion

void kw::enc::CopyPlane(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int width, int rows,
                        const uint8_t *table) {
    // The single copy is limited to rows without padding on both sides. With a wider stride it
    // would also touch the padding after the last row, which a source need not have: Valid32
    // accepts a buffer that ends with the last pixel.
    if (!table && dst_stride == width && src_stride == width) {
        memcpy(dst, src, size_t(width) * rows);
        return;
    }
    for (int y = 0; y < rows; ++y) {
        uint8_t *d = dst + int64_t(y) * dst_stride;
        const uint8_t *s = src + int64_t(y) * src_stride;
        if (!table) {
            memcpy(d, s, size_t(width));
            continue;
        }
        for (int x = 0; x < width; ++x) d[x] = table[s[x]];
    }
}

namespace {
struct RangeTables {
    uint8_t luma[256], chroma[256];
    RangeTables() {
        for (int i = 0; i < 256; ++i) {
            // Luma 16 becomes 0, 126 becomes 128 and 235 becomes 255. Values outside the limited
            // range are clamped rather than wrapped: 10 would give -7 and ends as 0.
            luma[i] = uint8_t(std::clamp(int(std::lround((i - 16) * 255.0 / 219.0)), 0, 255));
            // Chroma is scaled around its neutral value, so 128 stays 128 and grey stays grey. The
            // clamp is needed inside the limited range too: 240 gives 127.5, rounded to 128, which
            // makes 256 and ends as 255.
            chroma[i] = uint8_t(std::clamp(int(std::lround((i - 128) * 255.0 / 224.0)) + 128, 0, 255));
        }
    }
};
const RangeTables &Ranges() {
    // Built on first use; C++ makes the initialisation of a local static run once even when
    // several threads arrive together. The table pointers handed out stay valid until the program
    // ends.
    static const RangeTables tables;
    return tables;
}
}  // namespace

const uint8_t *kw::enc::FullRangeLuma() { return Ranges().luma; }
const uint8_t *kw::enc::FullRangeChroma() { return Ranges().chroma; }

// Does not call WritablePicture, unlike SwscalePicture, so the caller must do so first when the
// encoder may still hold the planes.
int kw::enc::Convert32(MediaEncoder *enc, int kind, const uint8_t *px, int pitch) {
    return Rgb32ToYuv(enc, kind, px, pitch, PictureOf(enc->enc_picture));
}

// Tries ConvertFast first. What it leaves goes, in direct mode, through FollowSource (scaler and
// source picture fit the frame), CopyToSource (pixels into the source picture) and sws_scale
// (source picture into the encoder picture). That order matters: CopyToSource writes into planes
// whose size FollowSource has set.
int SwscalePicture(MediaEncoder *enc, const VideoFrameBuffer *f) {
    if (!enc || !f || !enc->enc_picture) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const bool queued = enc->packet_mode == 1 || enc->packet_mode == 2;
    if (queued && !enc->picture_buffer) return KW_ERR(SLIDE_ERR_NOT_READY);
    AVFrame *dst = enc->enc_picture;
    // avcodec_send_frame keeps a reference to the picture, so an encoder that looks ahead may
    // still be reading the planes of earlier frames. Writing into them would change pictures
    // already sent. The packet modes write to picture_buffer here and leave this frame alone.
    if (!queued && !kw::enc::WritablePicture(dst)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    const int64_t t0 = kw::enc::NowMs();
    int ret = ConvertFast(enc, f, queued ? BufferOf(enc) : PictureOf(dst), queued);
    if (ret != kNotTaken) return ret;
    if (queued) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);  // the packet modes convert nothing else

    const AVPixelFormat ff = FfmpegFormatOf(f->kind);
    // The size limits are checked before FollowSource, which allocates a whole picture from these
    // numbers.
    if (ff == AV_PIX_FMT_NONE || f->width <= 0 || f->height <= 0 || f->width > 16384 || f->height > 16384) {
        KW_LOG(AV_LOG_ERROR, "SwscalePicture pix_fmt: %d \r\n", f->kind);
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    ret = FollowSource(enc, f, ff);
    if (ret <= 0) return ret;
    ret = CopyToSource(enc, f);
    if (ret <= 0 || ret == kConverted) return ret <= 0 ? ret : 1;
    // FollowSource can fail after freeing the old scaler while the old source picture and recorded
    // size remain. A later frame of that old size then passes its first test, and this check stops
    // it from scaling with a null context.
    if (!enc->sws) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    AVFrame *src = enc->src_picture;
    int r = sws_scale(enc->sws, src->data, src->linesize, 0, f->height, dst->data, dst->linesize);
    KW_LOG(AV_LOG_DEBUG, "SwscalePicture sws_scale: %lld \r\n", static_cast<long long>(kw::enc::NowMs() - t0));
    if (r < 0) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    return 1;
}

// ------------------------------------------------------------------ shared helpers

int kw::enc::WritePacket(MediaEncoder *enc, AVPacket *pkt) {
    // Both writer threads write into the same container, so the lock is needed once audio is on;
    // without audio there is no second stream to write.
    const bool lock = enc->audio_on && enc->write_lock_made;
    if (lock) pthread_mutex_lock(&enc->write_lock);
    // The stream is looked up before the write, because av_interleaved_write_frame takes over the
    // packet's reference and leaves the packet blank, even on failure. Callers must read whatever
    // they need from the packet before calling this method.
    const bool video = enc->video_stream && pkt->stream_index == enc->video_stream->index;
    int ret = av_interleaved_write_frame(enc->fmt_ctx, pkt);
    // FinishFile uses these counts to find a declared stream that received nothing.
    if (ret >= 0) (video ? enc->video_packets_written : enc->audio_packets_written).fetch_add(1);
    if (lock) pthread_mutex_unlock(&enc->write_lock);
    return ret;
}

void kw::enc::NoteAudioWritten(MediaEncoder *enc, const AVPacket *pkt, int samples) {
    const AVStream *st = enc->audio_stream;
    const int rate = enc->audio_ctx ? enc->audio_ctx->sample_rate : 0;
    // Without a time stamp the position can just be moved on by the packet's length: 1024 samples
    // at 44100 Hz add 23219 microseconds. With one, the position is set from the packet itself, so
    // rounding does not add up.
    if (pkt->pts == AV_NOPTS_VALUE || !st) {
        if (rate > 0) enc->audio_pos_us.fetch_add(int64_t(samples) * 1000000 / rate);
        return;
    }
    int64_t end = pkt->pts;
    // The packet's own duration wins over the sample count. In a 1/44100 time base, pts 2048 and
    // duration 1024 end at 3072, which is stored as 69660 microseconds.
    if (pkt->duration > 0) {
        end += pkt->duration;
    } else if (rate > 0) {
        end += av_rescale_q(samples, AVRational{1, rate}, st->time_base);
    }
    enc->audio_pos_us.store(av_rescale_q(end, st->time_base, AV_TIME_BASE_Q));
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
        // Runs until the encoder has nothing ready, because one frame sent can yield no packet or
        // several. EAGAIN means it wants more input and EOF that a flush is complete; both end the
        // loop as success.
        int ret = avcodec_receive_packet(c, pkt);
        KW_LOG(AV_LOG_TRACE, "apiEncoderPushVideo avcodec_receive_packet OUT ret:%d \n", ret);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
        if (ret < 0) {
            result = KW_ERR(SLIDE_ERR_VIDEO_ENCODE);
            enc->encode_error.store(result);
            enc->started.store(0);
            break;
        }
        // An encoder without delay answers with the packet of the frame just sent, so that frame's
        // number can stand in for a missing pts. With a delaying encoder the packet may belong to
        // an earlier frame, so its pts is left unset.
        if (pkt->pts == AV_NOPTS_VALUE && !(c->codec->capabilities & AV_CODEC_CAP_DELAY))
            pkt->pts = enc->enc_picture ? enc->enc_picture->pts : 0;
        // From here on the times are in the stream's time base, which the position below and the
        // muxer rely on.
        av_packet_rescale_ts(pkt, c->time_base, st->time_base);
        pkt->stream_index = st->index;
        // The flag starts at 1, and one packet without the key mark clears it for the rest of the
        // run.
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
            // The position is taken before WritePacket, which leaves the packet blank.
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
    // The exchange stores kind 13 just when the value is still the one read above. If another
    // thread records its error in between, that error stays and the final load returns it, so the
    // pushes agree on one code.
    int e = enc->first_error.load();
    if (e < 0) return e;
    int code = KW_ERR(SLIDE_ERR_WRITE);
    enc->first_error.compare_exchange_strong(e, code);
    return enc->first_error.load();
}

// Waits in 1 ms steps for room in the picture queue and writes one entry; 1, or on
// a stop (abort: 1, else the first error) the picture is dropped.
int QueuePicture(MediaEncoder *enc, const VideoFrameBuffer &f, int64_t t) {
    // Header and pixels are written under one lock and after room for both has been found, so the
    // reader cannot meet a header without its pixels. The lock is released before each sleep, or
    // the writer could not make room.
    const size_t need = sizeof(PictureQueueEntry) + size_t(f.size);
    for (;;) {
        pthread_mutex_lock(&enc->picture_lock);
        size_t room = av_fifo_can_write(enc->picture_queue);
        if (room >= need) {
            PictureQueueEntry e{f, t};
            // The pixels follow as bytes in the queue. The caller's pointer would be stale by the
            // time the entry is read, so it is not passed on.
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
    // With planar output the samples sit in one queue per channel, and channel 0 stands for all of
    // them, so the result then counts the bytes of one channel. Otherwise it counts interleaved
    // bytes of all channels.
    AVFifo *f = (enc->swr && av_sample_fmt_is_planar(AVSampleFormat(enc->out_sample_fmt))) ? enc->channel_queues[0]
                                                                                         : enc->audio_queue;
    size_t n = f ? av_fifo_can_read(f) : 0;
    pthread_mutex_unlock(&enc->audio_pq.mutex);
    return n;
}

// How far the pushed audio may run ahead of the video that reached the encoder.
constexpr int64_t kAudioLeadUs = 500000;

// The audio push waits: while the video runs, when the audio pushed runs more than
// kAudioLeadUs ahead of the video that reached the encoder (so the audio queued
// follows the video, whatever the length of the timeline, and a run stopped at any
// frame has its audio up to there); otherwise while a second of audio waits.
bool AudioAhead(MediaEncoder *enc) {
    // 96000 sample frames at 48000 Hz are 2000000 microseconds, so the audio push waits while the
    // pushed video ends before 1500000. Once video_end is set the video no longer moves on, and
    // the rule below takes over; otherwise the audio could wait for good.
    if (enc->video_on && !enc->video_end.load() && enc->src_sample_rate > 0) {
        const int64_t audio_us = enc->audio_frames_pushed.load() * 1000000 / enc->src_sample_rate;
        return audio_us > enc->video_pushed_end_us.load() + kAudioLeadUs;
    }
    // For 44100 Hz stereo this is 176400 bytes, one second of interleaved 16-bit sound.
    return AudioQueueLevel(enc) >= size_t(enc->out_channels) * enc->out_sample_rate * 2;
}

// Push pacing: wait while the video queue holds more than fps x 5 packets.
int PaceVideo(MediaEncoder *enc) {
    // At 25 fps the wait begins above 125 queued packets and ends early on an abort.
    while (!enc->abort_request.load() && enc->video_pq.count.load() > enc->fps * 5) {
        if (!enc->started.load()) return StoppedResult(enc);
        // A push with little audio queued is let through. AudioAhead holds the audio back until
        // the video advances, so waiting here as well could leave the two producers waiting for
        // each other. At 44100 Hz stereo the limit is 352800 bytes.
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
    // This mode does no scaling here, so the picture must already have the output size and a
    // 32-bit kind.
    if ((!bgra && f->kind != SLIDE_PIX_RGBA) || f->width != W || f->height != H || !Valid32(f))
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    for (;;) {
        EncoderFrameSlot *slot = MediaEncoderFreeSlot(enc);
        if (slot) {
            // The picture goes in as it is; the writer converts it in one pass by its kind.
            CopyPlane(slot->frame.pixels, slot->frame.pitch, f->pixels, f->pitch, W * 4, H);
            // The kind is set for each picture because slots are reused and the previous one may
            // have had the other byte order. It must come before the submit, which hands the slot
            // to the writer.
            slot->frame.kind = f->kind;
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
    for (EncoderFrameSlot *s = enc->frame_slots; s; s = s->next) {
        // Reset for each slot, because a failed exchange overwrites expected with the value it
        // found; the next slot would then be compared with filled or claimed instead of free.
        int32_t expected = kSlotFree;
        if (s->free_flag.compare_exchange_strong(expected, kSlotClaimed, std::memory_order_acq_rel)) return s;
    }
    return nullptr;
}

void MediaEncoderSubmitSlot(EncoderFrameSlot *slot, int64_t time_ms) {
    if (!slot) return;
    // The time goes in before the release store. A writer that sees the slot filled through an
    // acquire load then also sees the time and the pixels drawn before it.
    slot->time_ms = time_ms;
    slot->free_flag.store(kSlotFilled, std::memory_order_release);
}

// ------------------------------------------------------------------ video push

int apiEncoderPushVideo(MediaEncoder *enc, const VideoFrameBuffer *frame, int64_t t) {
    if (!enc || !frame) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!enc->started.load()) {
        KW_LOG(AV_LOG_DEBUG, "%s line \r\n", __func__);
        return StoppedResult(enc);
    }
    if (!enc->src_picture || !enc->enc_picture) return KW_ERR(SLIDE_ERR_NOT_READY);
    // After an abort a push is answered with 1 and does nothing, but just once frame_count has
    // passed 30; below that the frame still goes on to the code for its mode. The same test is
    // repeated after the conversion, as an abort can arrive meanwhile.
    if (enc->abort_request.load() && enc->frame_count.load() > 30) {
        KW_LOG(AV_LOG_DEBUG, "apiEncoderPushVideo abort_request video_sync_opts:%lld \n",
               static_cast<long long>(enc->frame_count.load()));
        return 1;
    }
    if (!enc->video_stream || !enc->video_ctx) return KW_ERR(SLIDE_ERR_NOT_READY);
    const int W = enc->out_width, H = enc->out_height;
    // At 25 fps, 400 ms is frame 10. The frame is noted before it is queued, so AudioAhead already
    // counts it while this push waits for a slot or for queue room, and the audio producer can go
    // on.
    const int64_t frame_number = kw::enc::FrameNumber(enc, t);
    kw::enc::NoteVideoFrame(enc, frame_number);

    if (enc->packet_mode == 2) return PushToSlot(enc, frame, t);

    if (enc->packet_mode == 1 && enc->hw_codec_in_use &&
        (frame->kind == SLIDE_PIX_RGBA || frame->kind == SLIDE_PIX_HOST_BGRA)) {
        // The pixels are queued as one block of W x H x 4 bytes, so padded rows cannot be taken.
        // The size is then set to exactly that number, because the frame's buffer may be larger
        // and QueuePicture copies size bytes.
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
        n = frame_number;
        KW_LOG(AV_LOG_TRACE, "pix_fmt: %d microtime: %lld nCount:%lld nFrames:%d \r\n", frame->kind,
               static_cast<long long>(t), static_cast<long long>(n), int(n - enc->frame_count.load()));
        // At 25 fps, times 0 and 15 ms both round to frame 0; after the first, frame_count is 1
        // and the second is dropped. Gaps are allowed: with a count of 5, frame 8 is encoded with
        // pts 8 and the count becomes 9.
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
            // The picture buffer holds the picture in the encoder's format.
            const int kind = enc->enc_pix_fmt == AV_PIX_FMT_NV12 ? SLIDE_PIX_NV12 : SLIDE_PIX_YUV420P;
            VideoFrameBuffer f{kind, W, H, 0, enc->picture_buffer, int32_t(I420Size(W, H)), 0};
            int r = QueuePicture(enc, f, t);
            if (r <= 0) return r;
        } else {
            AVCodecContext *c = enc->video_ctx;
            AVFrame *pic = enc->enc_picture;
            pic->quality = c->global_quality;
            // MediaEncoderMakePicture marks the picture as intra, and an encoder may take that as
            // an order to make a key frame. Clearing the type leaves the choice to the encoder.
            pic->pict_type = AV_PICTURE_TYPE_NONE;
            pic->pts = n;
            ret = avcodec_send_frame(c, pic);
            KW_LOG(AV_LOG_TRACE, "apiEncoderPushVideo avcodec_send_frame ret:%d clock_abs: % lld \r\n", ret,
                   static_cast<long long>(kw::enc::NowMs() - t0));
            if (ret < 0) {
                enc->encode_error.store(ret);
                return ret;
            }
            // Emptying the encoder after each frame keeps it ready for the next one;
            // avcodec_send_frame refuses input while output is left waiting.
            ret = kw::enc::DrainVideoEncoder(enc, true);
            if (ret <= 0) return ret;
            // The count is the lowest frame number still accepted, not the number of frames
            // encoded.
            enc->frame_count.store(n + 1);
        }
    }
    return PaceVideo(enc);
}

// ------------------------------------------------------------------ audio push

namespace {

// Makes room for `bytes` more in a byte queue.
bool Grow(AVFifo *f, size_t bytes) {
    // av_fifo_grow2 takes the increase, not the new size: with room for 1000 bytes and 4096
    // wanted, the queue grows by 3096. Growing can move the storage, so callers hold the audio
    // queue's lock.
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
        // 1024 stereo 16-bit samples are 4096 bytes in the one interleaved queue. The planar
        // branch leaves out the channel factor, because each channel goes to its own queue.
        const size_t bytes = size_t(samples) * enc->out_channels * bps;
        if (!Grow(enc->audio_queue, bytes))
            result = kw::enc::kNotTaken;
        else
            av_fifo_write(enc->audio_queue, enc->resample_buffer[0], bytes);
    } else {
        const size_t bytes = size_t(samples) * bps;
        for (int c = 0; c < enc->out_channels && result == 1; ++c) {
            AVFifo *&q = enc->channel_queues[c];
            // Channel queues are made when first needed, and q refers to the encoder's own entry,
            // so the new queue is kept. When memory is short, half of the image cache is released
            // before each new try; an empty cache ends the attempts.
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
    // Checked before the buffer, so a producer can keep pushing without an error after a stop or
    // when the output has no sound.
    if (enc->abort_request.load() || !enc->audio_on) return 1;
    if (!samples || samples->size < 0 || (samples->size > 0 && !samples->data)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!enc->started.load()) return StoppedResult(enc);
    if (!enc->audio_stream || !enc->audio_ctx || !enc->audio_queue) return KW_ERR(SLIDE_ERR_NOT_READY);
    // The input is 16-bit, so a stereo sample frame has 4 bytes. A buffer of 4098 bytes counts as
    // 1024 frames and the 2 bytes left over are ignored.
    const int frame_bytes = enc->src_channels * 2;

    if (enc->swr) {
        if (!enc->resample_buffer || enc->resample_samples < 1) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        const int total = samples->size / frame_bytes;
        int done = 0;
        int produced = 0;
        // At most one second per conversion, so the output always fits the buffer.
        do {
            // With 48000 Hz input, 120000 frames are converted as 48000, 48000 and 24000. The lock
            // is taken for each chunk's append, not for the conversion.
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
        // A single chunk may give nothing while the resampler fills its own buffer; the error is
        // for a push that gave nothing in total.
        if (produced < 1) return KW_ERR(SLIDE_ERR_NO_SAMPLES);
    } else {
        const size_t bytes = size_t(samples->size / frame_bytes) * frame_bytes;
        pthread_mutex_lock(&enc->audio_pq.mutex);
        bool ok = Grow(enc->audio_queue, bytes);
        if (ok) av_fifo_write(enc->audio_queue, samples->data, bytes);
        pthread_mutex_unlock(&enc->audio_pq.mutex);
        if (!ok) return kw::enc::kNotTaken;
    }

    // Counted after the samples are queued, so a refused push does not move the audio position
    // that AudioAhead compares with the video.
    enc->audio_frames_pushed.fetch_add(samples->size / frame_bytes);
    // The samples are already queued here, so this loop is pacing alone and leaving it early loses
    // nothing.
    while (!enc->abort_request.load() && AudioAhead(enc)) {
        if (!enc->started.load()) return StoppedResult(enc);
        // With the writer gone nobody empties the queue, and waiting for its level to fall would
        // not end.
        if (enc->audio_writer_finished.load()) return 1;  // nothing more is written
        // While the video queue holds no more than fps packets, 25 at 25 fps, the audio is not
        // held back, as the video is the side that is short.
        if (enc->audio_follow_video.load() && enc->video_on && enc->video_pq.count.load() <= enc->fps) break;
        kw::platform::SleepMs(20);
    }
    return 1;
}

void MediaEncoderEndAudioWithVideo(MediaEncoder *enc) {
    if (enc) enc->audio_ends_with_video.store(1);
}

// ------------------------------------------------------------------ packet push

int apiEncoderPushVideoPacket(MediaEncoder *enc, const AVPacket *in) {
    using kw::enc::kNotTaken;
    if (!enc || !in || !enc->started.load() || !enc->fmt_ctx || enc->fmt_ctx->nb_streams < 1) return kNotTaken;
    AVStream *out = enc->fmt_ctx->streams[0];
    // Packets carry the time base of the stream they were read from. Without a recorded source
    // stream they are taken to be in the output's time base already, and the rescale changes
    // nothing.
    const AVRational from = enc->video_source_stream ? enc->video_source_stream->time_base : out->time_base;
    AVPacket *pkt = av_packet_alloc();
    if (!pkt) return kNotTaken;
    // A reference of its own, so the new times and stream index do not show in the caller's
    // packet, while the data is shared instead of copied.
    if (av_packet_ref(pkt, in) < 0) {
        av_packet_free(&pkt);
        return kNotTaken;
    }
    av_packet_free_side_data(pkt);
    av_packet_rescale_ts(pkt, from, out->time_base);
    pkt->stream_index = 0;
    pkt->pos = 0;
    // Holds the producer while more than 10 packets wait. An abort drops the packet and still
    // answers 1; an encoder stopped by an error answers kNotTaken.
    while (enc->video_pq.count.load() > 10) {
        if (enc->abort_request.load() || !enc->started.load()) {
            av_packet_free(&pkt);
            return enc->abort_request.load() ? 1 : kNotTaken;
        }
        kw::platform::SleepMs(10);
    }
    int r = PacketQueuePut(&enc->video_pq, pkt);
    av_packet_free(&pkt);
    if (r < 0) return kNotTaken;
    enc->frame_count.fetch_add(1);
    return 1;
}

// ------------------------------------------------------------------ control

int64_t apiEncoderGetTime(MediaEncoder *enc) {
    if (!enc) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Microseconds to whole milliseconds, rounded down: 69660 gives 69. A negative answer is the
    // error code for a null encoder.
    return (enc->video_on ? enc->video_pos_us.load() : enc->audio_pos_us.load()) / 1000;
}

void apiEncoderStop(MediaEncoder *enc) {
    if (!enc) return;
    // Sets the flag and returns at once; the waiting pushes notice it on their next turn. Joining
    // the threads and freeing are left to apiEncoderClose, which then skips the draining because
    // it finds the flag set.
    enc->abort_request.store(1);
    KW_LOG(AV_LOG_DEBUG, "apiEncoderStop\n");
}

void apiEncodePushVideoTrailer(MediaEncoder *enc) {
    if (!enc) return;
    // This also switches AudioAhead from following the video to the plain queue limit, so audio
    // longer than the video can still be pushed.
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
    // A null frame tells the encoder that no more input comes, so the loop below receives what it
    // still holds, up to AVERROR_EOF.
    if (avcodec_send_frame(c, nullptr) < 0) return;
    AVPacket *pkt = av_packet_alloc();
    if (!pkt) return;
    for (;;) {
        int ret = avcodec_receive_packet(c, pkt);
        KW_LOG(AV_LOG_TRACE, "audio avcodec_receive_packet ret:%d\n", ret);
        if (ret < 0) break;
        if (pkt->pts != AV_NOPTS_VALUE) av_packet_rescale_ts(pkt, c->time_base, st->time_base);
        // Noted before WritePacket, which blanks the packet, and after the rescale, because the
        // method reads the times in the stream's time base.
        kw::enc::NoteAudioWritten(enc, pkt, c->frame_size > 0 ? c->frame_size : 0);
        pkt->stream_index = st->index;
        if (kw::enc::WritePacket(enc, pkt) < 0) {
            av_packet_unref(pkt);
            break;
        }
    }
    av_packet_free(&pkt);
}

// Drains the encoders (not after an abort), writes the trailer whenever the header
// was written and closes the file: 1, or kind 13 when the file is not complete (a
// failed write, trailer or close, or a declared stream without a packet).
int FinishFile(MediaEncoder *enc, bool was_aborted) {
    AVFormatContext *oc = enc->fmt_ctx;
    if (!oc) return 1;
    const bool needs_file = !(oc->oformat->flags & AVFMT_NOFILE);
    int result = 1;
    // Keeps the first failure, so a later trailer or close error does not hide the cause. The
    // remaining steps still run.
    auto fail = [&result](int code) {
        if (result == 1) result = code;
    };
    // FFmpeg allows a trailer only after a successful header. Muxers with AVFMT_NOFILE do their
    // own output, so for them a missing pb is no obstacle.
    if (enc->header_written.load() && (!needs_file || oc->pb)) {
        if (enc->video_on && !was_aborted && enc->video_ctx && avcodec_is_open(enc->video_ctx) &&
            avcodec_send_frame(enc->video_ctx, nullptr) >= 0)
            kw::enc::DrainVideoEncoder(enc, false);
        if (enc->audio_on && !was_aborted && enc->audio_ctx && avcodec_is_open(enc->audio_ctx))
            DrainAudioEncoder(enc);
        // Read after the draining, so that a write failure while draining the video counts too.
        if (enc->first_error.load() < 0) fail(enc->first_error.load());
        KW_LOG(AV_LOG_DEBUG, "apiEncoderClose av_write_trailer in \n");
        if (av_write_trailer(oc) < 0) fail(KW_ERR(SLIDE_ERR_WRITE));
        KW_LOG(AV_LOG_DEBUG, "apiEncoderClose av_write_trailer out \n");
        const bool video_ok = !enc->video_on || enc->video_packets_written.load() > 0;
        const bool audio_ok = !enc->audio_on || enc->audio_packets_written.load() > 0;
        if (!video_ok || !audio_ok) {
            KW_LOGF(AV_LOG_ERROR, "a stream of %s got no packet (video %d, audio %d)\n", enc->out_path, video_ok,
                    audio_ok);
            fail(KW_ERR(SLIDE_ERR_WRITE));
        }
    }
    if (needs_file && oc->pb) {
        KW_LOG(AV_LOG_DEBUG, "apiEncoderClose avio_closep in \n");
        // avio_closep drops the error of its own last flush: flush first and look.
        avio_flush(oc->pb);
        if (oc->pb->error < 0) fail(KW_ERR(SLIDE_ERR_WRITE));
        if (avio_closep(&oc->pb) < 0) fail(KW_ERR(SLIDE_ERR_WRITE));
        KW_LOG(AV_LOG_DEBUG, "apiEncoderClose avio_closep out \n");
    }
    if (result != 1) KW_LOGF(AV_LOG_ERROR, "%s is not complete\n", enc->out_path);
    return result;
}

}  // namespace

int apiEncoderClose(MediaEncoder *enc) {
    if (!enc) return 0;
    KW_LOG(AV_LOG_DEBUG, "apiEncoderClose in \r\n");
    // The old value tells a stop asked for by the caller from the one raised here to end the
    // threads: after the former the encoders are not drained. Raising the flag also cuts off
    // writers that are still busy, which is why callers wait for the finished flags first.
    const bool was_aborted = enc->abort_request.exchange(1) != 0;

    if (enc->video_thread_started) {
        // Both joins must come before the flushes' queues, the contexts and the buffers go away,
        // since the writer threads use them until they return.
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
    // Has to run while the encoder contexts and the container still exist, because it drains the
    // former into the latter.
    const int result = FinishFile(enc, was_aborted);
    // In agent mode the video encoder context and the container are left allocated here, while the
    // audio encoder is freed in both cases.
    if (!enc->agent_mode) avcodec_free_context(&enc->video_ctx);
    avcodec_free_context(&enc->audio_ctx);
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
        // Entry 0 holds the sample data, and the pointer to it lives in the array freed next, so
        // the data must go first.
        av_freep(&enc->resample_buffer[0]);
        av_freep(&enc->resample_buffer);
    }
    swr_free(&enc->swr);
    for (AVFifo *&q : enc->channel_queues) av_fifo_freep2(&q);
    av_fifo_freep2(&enc->picture_queue);
    av_free(enc->picture_buffer);
    av_free(enc->writer_buffer);
    for (EncoderFrameSlot *s = enc->frame_slots; s;) {
        // The link is read before the slot's memory is released. Each slot owns its pixels, so
        // they are freed with it.
        EncoderFrameSlot *next = s->next;
        av_free(s->frame.pixels);
        s->~EncoderFrameSlot();
        av_free(s);
        s = next;
    }
    if (enc->write_lock_made) pthread_mutex_destroy(&enc->write_lock);
    pthread_mutex_destroy(&enc->picture_lock);
    KW_LOG(AV_LOG_DEBUG, "apiEncoderClose out \r\n");
    // The memory is released with av_free, not delete, so the destructor has to be called by hand.
    // The caller's pointer is invalid after this, whatever result is returned.
    enc->~MediaEncoder();
    av_free(enc);
    return result;
}
