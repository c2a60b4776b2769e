// Media encoder: the video and audio writer threads.
#include "media/media_encoder_internal.h"

#include "common/common.h"
#include "common/sync.h"
#include "platform/platform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <libyuv.h>

using kw::enc::ExtIs;

namespace {

// Largest lead, in microseconds, that either writer's position may have over the other's before
// that thread pauses. With video at 1250000 and audio at 1000000 the lead is 250000, so video
// waits until audio reaches 1050000. The two threads test opposite differences, so this limit
// cannot hold both at once.
constexpr int64_t kInterleaveUs = 200000;

using kw::enc::CopyPlane;
using kw::enc::IsYuv420;

// Only peeks: a readable header counts as work and nothing is consumed. The lock is needed because
// the FIFO does no locking of its own.
bool HasPictureWork(MediaEncoder *enc) {
    kw::ScopedLock lock(enc->picture_lock);
    return av_fifo_can_read(enc->picture_queue) >= sizeof(PictureQueueEntry);
}

// Walks the slot list without a lock. The acquire load makes what was written to a slot before a
// releasing store of kSlotFilled visible here.
bool HasSlotWork(MediaEncoder *enc) {
    for (EncoderFrameSlot *s = enc->frame_slots; s; s = s->next)
        if (s->free_flag.load(std::memory_order_acquire) == kSlotFilled) return true;
    return false;
}

// Consecutive rows of up to three planes that a byte stream fills in order.
struct PlaneRows {
    uint8_t *plane[3] = {};
    int stride[3] = {}, width[3] = {}, rows[3] = {};
    int p = 0, row = 0, col = 0;
};

// av_fifo_read_to_cb's callback: copies the bytes handed over into the rows.
int FillRows(void *opaque, void *buf, size_t *nb) {
    auto *r = static_cast<PlaneRows *>(opaque);
    const uint8_t *src = static_cast<const uint8_t *>(buf);
    size_t left = *nb;
    while (left > 0 && r->p < 3) {
        if (r->row == r->rows[r->p]) {
            r->p++, r->row = 0, r->col = 0;
            continue;
        }
        const size_t n = std::min(left, size_t(r->width[r->p] - r->col));
        memcpy(r->plane[r->p] + int64_t(r->row) * r->stride[r->p] + r->col, src, n);
        src += n, left -= n, r->col += int(n);
        if (r->col == r->width[r->p]) r->col = 0, r->row++;
    }
    *nb -= left;
    return 0;
}

// An entry already in the encoder's 4:2:0 or NV12 layout at the output size (even
// sides): read straight from the queue into the encoder picture.
bool ReadsIntoPicture(const MediaEncoder *enc, const PictureQueueEntry &e, PlaneRows *rows) {
    const int W = enc->out_width, H = enc->out_height;
    AVFrame *d = enc->enc_picture;
    if ((W | H) & 1 || size_t(e.frame.size) != size_t(W) * H * 3 / 2) return false;
    if (e.frame.kind == SLIDE_PIX_YUV420P && IsYuv420(enc->enc_pix_fmt)) {
        *rows = PlaneRows{{d->data[0], d->data[1], d->data[2]},
                          {d->linesize[0], d->linesize[1], d->linesize[2]},
                          {W, W / 2, W / 2},
                          {H, H / 2, H / 2}};
        return true;
    }
    if (e.frame.kind == SLIDE_PIX_NV12 && enc->enc_pix_fmt == AV_PIX_FMT_NV12) {
        *rows = PlaneRows{{d->data[0], d->data[1], nullptr}, {d->linesize[0], d->linesize[1], 0}, {W, W, 0}, {H, H / 2, 0}};
        return true;
    }
    return false;
}

constexpr int kInPicture = 2;  // the entry went straight into the encoder picture

// Mode 1: takes one picture-queue entry under the picture lock and nothing more: one
// in the encoder's layout straight into the encoder picture (kInPicture), another
// into the writer's own buffer, converted after the lock is released (1). 0 when the
// queue holds none, or an error code.
int TakeQueuedEntry(MediaEncoder *enc, PictureQueueEntry *e) {
    const size_t most = size_t(enc->out_width) * enc->out_height * 4;
    kw::ScopedLock lock(enc->picture_lock);
    if (av_fifo_can_read(enc->picture_queue) < sizeof(*e)) return 0;
    av_fifo_read(enc->picture_queue, e, sizeof(*e));
    const size_t bytes = size_t(e->frame.size);
    if (e->frame.size < 0 || bytes > av_fifo_can_read(enc->picture_queue)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (bytes > most) {
        av_fifo_drain2(enc->picture_queue, bytes);
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    PlaneRows rows;
    if (ReadsIntoPicture(enc, *e, &rows)) {
        size_t n = bytes;
        return av_fifo_read_to_cb(enc->picture_queue, FillRows, &rows, &n) >= 0 && n == bytes
                   ? kInPicture
                   : KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    if (!enc->writer_buffer) enc->writer_buffer = static_cast<uint8_t *>(av_malloc(most));
    if (!enc->writer_buffer) {
        av_fifo_drain2(enc->picture_queue, bytes);
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    av_fifo_read(enc->picture_queue, enc->writer_buffer, bytes);
    return 1;
}

// Mode 1: the taken entry into the encoder picture: 1, or an error code (kind 17 for
// a kind the encoder format cannot take).
int ConvertQueuedEntry(MediaEncoder *enc, const PictureQueueEntry &e) {
    const int W = enc->out_width, H = enc->out_height;
    AVFrame *d = enc->enc_picture;
    const uint8_t *p = enc->writer_buffer;
    const size_t bytes = size_t(e.frame.size);
    // A full luma plane plus two quarter-size chroma planes: 1280 x 720 gives 921600 + 2 x 230400
    // = 1382400 bytes. NV12 has the same total, with both chroma planes interleaved in one.
    const size_t i420 = size_t(W) * H + 2 * (size_t(W) * H / 4);
    // The payload has no row padding, so source pitches follow from the width, while the encoder
    // picture may have wider lines. That is why planes are copied with separate pitches and not as
    // one block.
    if (e.frame.kind == SLIDE_PIX_YUV420P && IsYuv420(enc->enc_pix_fmt) && bytes == i420) {
        CopyPlane(d->data[0], d->linesize[0], p, W, W, H);
        CopyPlane(d->data[1], d->linesize[1], p + size_t(W) * H, W / 2, W / 2, H / 2);
        CopyPlane(d->data[2], d->linesize[2], p + size_t(W) * H + size_t(W) * H / 4, W / 2, W / 2, H / 2);
        return 1;
    }
    if (e.frame.kind == SLIDE_PIX_NV12 && enc->enc_pix_fmt == AV_PIX_FMT_NV12 && bytes == i420) {
        CopyPlane(d->data[0], d->linesize[0], p, W, W, H);
        CopyPlane(d->data[1], d->linesize[1], p + size_t(W) * H, W, W, H / 2);
        return 1;
    }
    if ((e.frame.kind == SLIDE_PIX_RGBA || e.frame.kind == SLIDE_PIX_HOST_BGRA) && bytes == size_t(W) * H * 4)
        return kw::enc::Convert32(enc, e.frame.kind, p, W * 4);
    // Also reached when the kind is known but the byte count does not match the output size; no
    // scaling is done here.
    return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
}

// Mode 1: one queued picture into the encoder picture. 1 with its time, 0 when the
// queue holds none, or an error code.
int TakeQueuedPicture(MediaEncoder *enc, int64_t *t) {
    PictureQueueEntry e;
    int r = TakeQueuedEntry(enc, &e);
    if (r <= 0) return r;
    *t = e.time_ms;
    return r == kInPicture ? 1 : ConvertQueuedEntry(enc, e);
}

// Mode 2: the oldest filled slot into the encoder picture, which frees the slot. 1
// with its time, 0 when none is filled, or an error code.
// Mode 2: the filled slot with the smallest time (the earlier one on equal times).
EncoderFrameSlot *OldestFilledSlot(MediaEncoder *enc) {
    EncoderFrameSlot *best = nullptr;
    for (EncoderFrameSlot *s = enc->frame_slots; s; s = s->next) {
        if (s->free_flag.load(std::memory_order_acquire) != kSlotFilled) continue;
        if (!best || s->time_ms < best->time_ms) best = s;
    }
    return best;
}

// Convert32 reads the slot's pixels in place, without a copy, so the slot must stay filled until
// the conversion has returned.
int TakeSlotPicture(MediaEncoder *enc, int64_t *t) {
    EncoderFrameSlot *slot = OldestFilledSlot(enc);
    if (!slot) return 0;
    *t = slot->time_ms;
    const int kind = slot->frame.kind;
    const bool known = kind == SLIDE_PIX_RGBA || kind == SLIDE_PIX_BGRA || kind == SLIDE_PIX_HOST_BGRA;
    int r = known ? kw::enc::Convert32(enc, kind, slot->frame.pixels, slot->frame.pitch)
                  : KW_ERR(SLIDE_ERR_VIDEO_ENCODE);
    // Producers that draw into a slot themselves draw RGBA.
    slot->frame.kind = SLIDE_PIX_RGBA;
    // Done for a failed conversion too, otherwise the same slot would be chosen again. The release
    // store comes last because a producer may reuse the slot from then on, and it must see the
    // kind that was reset above.
    slot->free_flag.store(kSlotFree, std::memory_order_release);
    return r;
}

// Stores the code before clearing started, so a thread that sees started at 0 can already read the
// reason. Both writer loops test started, so a failure in one ends the other too.
void Fail(MediaEncoder *enc, std::atomic<int32_t> &word, int code) {
    word.store(code);
    enc->started.store(0);
}

// Encodes the encoder picture as frame number n and writes its packets: 1, or an error.
int EncodePicture(MediaEncoder *enc, int64_t n) {
    AVCodecContext *c = enc->video_ctx;
    AVFrame *pic = enc->enc_picture;
    pic->quality = c->global_quality;
    // Leaves the choice of frame type to the encoder; a type left in the reused picture would be
    // taken as a request.
    pic->pict_type = AV_PICTURE_TYPE_NONE;
    pic->pts = n;
    int ret = avcodec_send_frame(c, pic);
    KW_LOG(AV_LOG_TRACE, "ThreadWriteVideo avcodec_send_frame ret:%d time:%lld\n", ret, static_cast<long long>(n));
    if (ret < 0) {
        Fail(enc, enc->encode_error, KW_ERR(SLIDE_ERR_VIDEO_ENCODE));
        return enc->encode_error.load();
    }
    ret = kw::enc::DrainVideoEncoder(enc, false);
    enc->frame_count.store(n + 1);
    return ret;
}

// Holds the video thread while it is too far ahead of the audio. The exit on audio_end matters:
// once the audio has ended its position stops moving, and the lead would never shrink.
void WaitForAudio(MediaEncoder *enc) {
    while (enc->audio_on && enc->video_pos_us.load() - enc->audio_pos_us.load() > kInterleaveUs) {
        if (enc->abort_request.load() || !enc->started.load() || enc->audio_end.load()) break;
        kw::platform::SleepMs(5);
    }
}

}  // namespace

void *ThreadWriteVideo(void *arg) {
    auto *enc = static_cast<MediaEncoder *>(arg);
    KW_LOG(AV_LOG_DEBUG, "ThreadWriteVideo IN \r\n");
    const bool copy = enc->video_source_stream != nullptr;
    if (!enc->video_stream || (!copy && !enc->video_ctx)) {
        Fail(enc, enc->first_error, KW_ERR(SLIDE_ERR_NOT_READY));
    } else {
        const int mode = copy ? 0 : enc->packet_mode;
        AVPacket *pkt = av_packet_alloc();
        if (!pkt) Fail(enc, enc->first_error, KW_ERR(SLIDE_ERR_NO_MEMORY));
        while (pkt && !enc->abort_request.load()) {
            if (!enc->started.load()) break;
            bool work = mode == 1 ? HasPictureWork(enc) : mode == 2 ? HasSlotWork(enc) : enc->video_pq.count.load() > 0;
            if (!work) {
                if (enc->video_end.load()) break;
                kw::platform::SleepMs(1);
                continue;
            }
            if (!enc->header_written.load()) {
                kw::platform::SleepMs(1);
                continue;
            }
            if (mode == 1 || mode == 2) {
                if (!kw::enc::WritablePicture(enc->enc_picture)) {
                    Fail(enc, enc->encode_error, KW_ERR(SLIDE_ERR_NO_MEMORY));
                    break;
                }
                int64_t t = 0;
                int r;
                if (mode == 1) {
                    r = TakeQueuedPicture(enc, &t);
                } else {
                    r = TakeSlotPicture(enc, &t);
                }
                if (r == 0) continue;
                if (r < 0) {
                    Fail(enc, enc->encode_error, r);
                    break;
                }
                const int64_t n = kw::enc::FrameNumber(enc, t);
                kw::enc::NoteVideoFrame(enc, n);  // also frames that producers drew into a slot
                if (n >= enc->frame_count.load()) {
                    if (EncodePicture(enc, n) <= 0) break;
                }
            } else {
                int r = PacketQueueGet(&enc->video_pq, pkt);
                if (r <= 0) continue;
                if (pkt->pts != AV_NOPTS_VALUE)
                    enc->video_pos_us.store(av_rescale_q(pkt->pts, enc->video_stream->time_base, AV_TIME_BASE_Q));
                if (kw::enc::WritePacket(enc, pkt) < 0) {
                    av_packet_unref(pkt);
                    Fail(enc, enc->first_error, KW_ERR(SLIDE_ERR_WRITE));
                    break;
                }
            }
            WaitForAudio(enc);
        }
        av_packet_free(&pkt);
    }
    enc->video_writer_finished.store(1);
    KW_LOG(AV_LOG_DEBUG, "ThreadWriteVideo OUT \r\n");
    return nullptr;
}

namespace {

// Takes one frame's samples into the read buffer (under the audio queue's lock).
// The sample count, or 0 when the queue holds less than a frame. With `last` (the
// audio has ended) what is left of a frame is taken too, and given as a whole frame
// of F samples, its end silent, when the encoder takes no shorter last frame: the
// audio then ends with the video instead of up to a frame before it.
int TakeSamples(MediaEncoder *enc, int F, int B, int channels, bool planar_queues, bool last, bool pad) {
    int samples = 0;
    pthread_mutex_lock(&enc->audio_pq.mutex);
    if (F < 2 && planar_queues) {
        // Any size: what every channel queue holds, up to the byte queue's size.
        size_t n = kEncoderAudioQueueBytes / (size_t(channels) * B);
        for (int c = 0; c < channels; ++c)
            n = std::min(n, enc->channel_queues[c] ? av_fifo_can_read(enc->channel_queues[c]) / B : 0);
        if (n > 0) {
            for (int c = 0; c < channels; ++c)
                av_fifo_read(enc->channel_queues[c], enc->audio_read_buffer + c * n * B, n * B);
            samples = int(n);
        }
    } else if (F < 2) {
        const size_t frame = size_t(channels) * B;
        size_t bytes = std::min<size_t>(av_fifo_can_read(enc->audio_queue), kEncoderAudioQueueBytes);
        bytes -= bytes % frame;
        if (bytes > 0) {
            av_fifo_read(enc->audio_queue, enc->audio_read_buffer, bytes);
            samples = int(bytes / frame);
        }
    } else if (planar_queues) {
        size_t have = size_t(F);
        for (int c = 0; c < channels; ++c)
            have = std::min(have, enc->channel_queues[c] ? av_fifo_can_read(enc->channel_queues[c]) / B : 0);
        if (have == size_t(F) || (last && have > 0)) {
            // Each channel's plane is as long as the frame that is sent.
            const size_t plane = (pad ? size_t(F) : have) * B;
            for (int c = 0; c < channels; ++c) {
                uint8_t *dst = enc->audio_read_buffer + c * plane;
                av_fifo_read(enc->channel_queues[c], dst, have * B);
                std::memset(dst + have * B, 0, plane - have * B);
            }
            samples = int(plane / B);
        }
    } else {
        const size_t frame = size_t(B) * channels;
        const size_t have = std::min(av_fifo_can_read(enc->audio_queue) / frame, size_t(F));
        if (have == size_t(F) || (last && have > 0)) {
            av_fifo_read(enc->audio_queue, enc->audio_read_buffer, have * frame);
            const size_t sent = pad ? size_t(F) : have;
            std::memset(enc->audio_read_buffer + have * frame, 0, (sent - have) * frame);
            samples = int(sent);
        }
    }
    pthread_mutex_unlock(&enc->audio_pq.mutex);
    return samples;
}

}  // namespace

namespace {

// The sample (at `rate`) at which the audio of a run that ended early stops: the end of
// the last video frame; -1 while there is none.
int64_t AudioLimit(MediaEncoder *enc, int rate) {
    if (!enc->audio_ends_with_video.load() || !enc->video_on || !enc->video_end.load()) return -1;
    return av_rescale(enc->video_pushed_end_us.load(), rate, 1000000);
}

}  // namespace

void *ThreadWriteAudio(void *arg) {
    auto *enc = static_cast<MediaEncoder *>(arg);
    KW_LOG(AV_LOG_DEBUG, "ThreadWriteAudio IN \r\n");
    AVCodecContext *c = enc->audio_ctx;
    AVStream *st = enc->audio_stream;
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    if (!c || !st || !frame || !pkt) {
        enc->started.store(0);
    } else {
        const int channels = c->ch_layout.nb_channels;
        const int B = av_get_bytes_per_sample(c->sample_fmt);
        const int F = c->frame_size;
        const bool planar = av_sample_fmt_is_planar(c->sample_fmt) != 0;
        const bool planar_queues = planar && enc->swr != nullptr;
        // A frame must fit the read buffer.
        if (F >= 2 && int64_t(F) * B * channels > kEncoderAudioReadBytes) enc->started.store(0);
        const bool pad = !(c->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
        bool done = false;
        while (!done && !enc->abort_request.load() && enc->started.load()) {
            if (!enc->header_written.load() ||
                (enc->video_on && enc->video_pos_us.load() <= 0 && !enc->video_end.load())) {
                kw::platform::SleepMs(10);
                continue;
            }
            const int64_t limit = AudioLimit(enc, c->sample_rate);
            if (limit >= 0 && enc->audio_samples_sent >= limit) break;
            int samples = TakeSamples(enc, F, B, channels, planar_queues, false, pad);
            bool silent = false;
            if (samples == 0) {
                // Seen before the queue is read again: nothing is pushed after it. The
                // audio is done once the video is too: a run ended early may still
                // ask for the audio to reach its last frame.
                if (!enc->audio_end.load() || (enc->video_on && !enc->video_end.load())) {
                    kw::platform::SleepMs(10);
                    continue;
                }
                samples = F >= 2 ? TakeSamples(enc, F, B, channels, planar_queues, true, pad) : 0;
                const int64_t short_by = AudioLimit(enc, c->sample_rate) - enc->audio_samples_sent;
                if (samples == 0 && short_by > 0) {
                    // The mix ended before the video it was stopped with: silence to there.
                    samples = int(F >= 2 ? F : std::min<int64_t>(short_by, kEncoderAudioReadBytes / (int64_t(B) * channels)));
                    silent = true;
                }
                if (samples == 0) break;
            }
            if (limit >= 0 && F < 2) samples = int(std::min<int64_t>(samples, limit - enc->audio_samples_sent));
            frame->nb_samples = samples;
            frame->format = c->sample_fmt;
            frame->sample_rate = c->sample_rate;
            av_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
            if (planar) {
                for (int ch = 0; ch < channels && ch < AV_NUM_DATA_POINTERS; ++ch)
                    frame->data[ch] = enc->audio_read_buffer + size_t(ch) * samples * B;
            } else {
                frame->data[0] = enc->audio_read_buffer;
            }
            frame->linesize[0] = planar ? samples * B : samples * B * channels;
            frame->extended_data = frame->data;
            if (silent) av_samples_set_silence(frame->data, 0, samples, channels, c->sample_fmt);
            // Every frame carries the running sample count, so encoder delay and
            // priming reach the container.
            frame->pts = enc->audio_samples_sent;
            enc->audio_samples_sent += samples;
            int ret = avcodec_send_frame(c, frame);
            KW_LOG(AV_LOG_TRACE, "audio avcodec_send_frame ret:%d\n", ret);
            av_channel_layout_uninit(&frame->ch_layout);
            if (ret < 0) {
                Fail(enc, enc->encode_error, KW_ERR(SLIDE_ERR_AUDIO_ENCODE));
                break;
            }
            for (;;) {
                ret = avcodec_receive_packet(c, pkt);
                KW_LOG(AV_LOG_TRACE, "audio avcodec_receive_packet ret:%d\n", ret);
                if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
                if (ret < 0) {
                    Fail(enc, enc->encode_error, KW_ERR(SLIDE_ERR_AUDIO_ENCODE));
                    done = true;
                    break;
                }
                if (pkt->pts != AV_NOPTS_VALUE) av_packet_rescale_ts(pkt, c->time_base, st->time_base);
                kw::enc::NoteAudioWritten(enc, pkt, F >= 1 ? F : samples);
                pkt->stream_index = st->index;
                KW_LOG(AV_LOG_TRACE, "Upload Audio  IN pts: % lld size:%d stream_index:%d\n",
                       static_cast<long long>(pkt->pts), pkt->size, pkt->stream_index);
                if (kw::enc::WritePacket(enc, pkt) < 0) {
                    av_packet_unref(pkt);
                    enc->started.store(0);
                    done = true;
                    break;
                }
                KW_LOG(AV_LOG_TRACE, "Upload Audio OUT pts:% lld dts:% lld audio_last:% lld video_last:% lld\n", 0LL, 0LL,
                       static_cast<long long>(enc->audio_pos_us.load()), static_cast<long long>(enc->video_pos_us.load()));
            }
            while (!done && enc->video_on && enc->audio_pos_us.load() - enc->video_pos_us.load() > kInterleaveUs) {
                if (enc->abort_request.load()) {
                    done = true;
                    break;
                }
                if (!enc->started.load() || enc->video_end.load()) break;
                kw::platform::SleepMs(5);
            }
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    enc->audio_writer_finished.store(1);
    KW_LOG(AV_LOG_DEBUG, "ThreadWriteAudio OUT \n");
    return nullptr;
}
