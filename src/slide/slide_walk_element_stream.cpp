// The frame of a stream element: decoding forward from the last position up to the
// media time, restarts of repeating media, the kept last frame of media that ran out,
// and the NV12 / YUV420P / BGRA fetch into the media's picture buffer.
#include "slide/slide_walk.h"

#include <cstring>

#include "common/common.h"
#include "common/sync.h"
#include "media/media.h"
#include "slide/slide_media_open.h"

namespace kw::slide {

void NotePendingFrame(SlideMedia *m, const MediaDecoder *dec, int64_t t) {
    m->pending_time = t;
    m->pending_duration = MediaDecoderFrameDurationUs(dec);
    m->pending_count = dec->decoded_frame_count;
}

namespace {

bool None(int64_t t) { return t == kSlideNoFrameTime; }

// The picture as it stands in the media's buffer, by the decoder's output format.
int Describe(SlideContext *ctx, SlideMedia *m, SlideWalkPicture *p) {
    MediaDecoder *dec = SlideMediaDecoder(m);
    p->resource_id = m->resource_id;
    if (ctx->decoder_surface_mode == 2 && dec && dec->opaque) {
        p->kind = SLIDE_PIX_HOST_SURFACE;
        p->width = m->width;
        p->height = m->height;
        return 1;
    }
    // Fetch may replace picture_buffer through GrowBuffer, so a pointer taken before decoding can
    // be stale; StreamFrame therefore describes the picture again after the loop.
    p->pixels = m->picture_buffer;
    p->height = m->height;
    switch (m->decoder_output_format) {
    case kSlideDecodeNV12:
        p->kind = SLIDE_PIX_NV12;
        p->width = m->width & ~3;
        p->pitch = m->nv12_pitch > 0 ? m->nv12_pitch : p->width;
        return 1;
    case kSlideDecodeBGRA:
        p->kind = SLIDE_PIX_BGRA;
        p->width = m->width;
        p->pitch = m->width * 4;
        p->alpha = 1;
        return 1;
    case kSlideDecodeYUV420P:
        p->kind = SLIDE_PIX_YUV420P;
        p->width = m->width;
        p->pitch = m->width;
        return 1;
    default:
        return StopWith(ctx, KW_ERR(SLIDE_ERR_BAD_ARGUMENT));
    }
}

// The new block is obtained before the old one is freed, so a failure leaves the media as it was.
// Old contents are not carried over, and the counter changes by the difference in size.
bool GrowBuffer(SlideContext *ctx, SlideMedia *m, int bytes) {
    auto *b = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(bytes)));
    if (!b) return false;
    kw::ScopedLock lock(ctx->mutex_media_memory);
    if (m->picture_buffer) {
        av_free(m->picture_buffer);
        ctx->nMemMalloced.fetch_sub(m->picture_size);
    }
    m->picture_buffer = b;
    m->picture_size = bytes;
    ctx->nMemMalloced.fetch_add(bytes);
    return true;
}

// Fetches the decoded frame: 1 with its time in *t, 0 when another packet is needed,
// or a code (stop set).
int Fetch(SlideContext *ctx, SlideMedia *m, MediaDecoder *dec, int64_t *t) {
    if (!m->picture_buffer) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
    int r;
    switch (m->decoder_output_format) {
    case kSlideDecodeNV12:
        // The first call may answer with a size larger than the buffer, which is then grown and
        // the call repeated once. A second failure goes to StopWith, so the loop cannot spin.
        for (int attempt = 0;; ++attempt) {
            int w = m->width & ~3, h = m->height, pitch = w, size = m->picture_size;
            int64_t ft = *t;
            r = MediaDecoderGetVideoNV12FrameInner(dec, &ft, &w, &h, &pitch, m->picture_buffer, &size);
            if (r > 0) {
                // The comparison uses the cut width: a media 1366 wide yields 1364, which is no
                // change, so the full width is kept.
                if (w != (m->width & ~3) || h != m->height) {
                    m->width = w;
                    m->height = h;
                }
                m->nv12_pitch = pitch;
                *t = ft;
                break;
            }
            if (r == 0) return 0;
            if (attempt == 0 && size > m->picture_size) {
                if (!GrowBuffer(ctx, m, size)) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
                continue;
            }
            return StopWith(ctx, r);
        }
        break;
    case kSlideDecodeYUV420P: {
        int64_t ft = *t;
        r = MediaDecoderGetVideoYUV420PFrame(dec, &ft, m->width, m->picture_buffer);
        if (r == 0) return 0;
        if (r < 0) return StopWith(ctx, r);
        *t = ft;
        break;
    }
    case kSlideDecodeBGRA: {
        int size = m->picture_size;
        r = MediaDecoderGetVideoRGBAFrame(dec, m->picture_buffer, &size);
        // For BGRA a result of 0 is a failure, while the other two formats use it to ask for
        // another packet. No time comes back, so *t stays the decode time.
        if (r <= 0) return StopWith(ctx, r < 0 ? r : KW_ERR(SLIDE_ERR_FRAME_FETCH));
        PremultipliedBGRA(m->width, m->height, m->width * 4, m->picture_buffer);
        break;
    }
    default:
        return StopWith(ctx, KW_ERR(SLIDE_ERR_BAD_ARGUMENT));
    }
    KW_LOG(AV_LOG_DEBUG, "timeline_pts:%lld media_check_time:%lld ret:%d\n", (long long)*t, 0LL, r);
    return 1;
}

// Keeps a copy of the picture on screen for the rest of the element. 1, or kind 9.
int KeepLastFrame(SlideContext *ctx, SlideMedia *m) {
    if (!m->picture_buffer) return 1;
    if (!m->last_frame || m->last_frame_size < m->picture_size) {
        av_freep(&m->last_frame);
        m->last_frame = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(m->picture_size)));
        if (!m->last_frame) return StopWith(ctx, KW_ERR(SLIDE_ERR_VIDEO_ENCODE));
    }
    memcpy(m->last_frame, m->picture_buffer, static_cast<size_t>(m->picture_size));
    // This records the bytes copied, not the capacity, so ShowLastFrame cannot pick up leftovers
    // of an earlier, larger picture.
    m->last_frame_size = m->picture_size;
    KW_LOG(AV_LOG_VERBOSE, "read frame over! use last frame\n");
    return 1;
}

// Copying back into picture_buffer lets Describe treat the kept frame like any other. The shorter
// size wins, since picture_buffer may have been replaced after the copy was made.
void ShowLastFrame(SlideMedia *m) {
    if (!m->last_frame || !m->picture_buffer) return;
    const int n = m->last_frame_size < m->picture_size ? m->last_frame_size : m->picture_size;
    memcpy(m->picture_buffer, m->last_frame, static_cast<size_t>(n));
}

// Decodes one packet into host surfaces (no frame of our own), with the fall-back to
// software. 1 with a frame, 0 without, or a code (stop set).
int DecodeSurface(SlideContext *ctx, SlideMedia *m, MediaDecoder *dec, int64_t *t) {
    if (m->filter_changed.load()) {
        MediaDecoderSetFilter(dec, m->ffmpeg_filter);
        m->filter_changed.store(0);
    }
    const int r = MediaDecoderDecodeFrame(dec, t, 0);
    // A frame with a negative time counts as no frame, so DecodeLoop goes on to the next packet.
    if (r > 0) return *t < 0 ? 0 : 1;
    if (r == 0) {
        ctx->frame_incomplete.store(1);
        KW_LOG(AV_LOG_DEBUG, "MediaDecoderDecodeFrame return 0. continue\n");
        return 0;
    }
    KW_LOG(AV_LOG_WARNING, "MediaDecoderDecodeFrame failed! ret:%ld\n", static_cast<long>(r));
    if (dec->decoded_frame_count > 1) return StopWith(ctx, KW_ERR(SLIDE_ERR_FRAME_FETCH));
    KW_LOG(AV_LOG_INFO, "try software decode\n");
    int rr;
    {
        kw::ScopedLock lock(g_mutex_decode);
        rr = MediaDecoderReOpenSoftwareCoder(dec);
    }
    if (rr < 0) return StopWith(ctx, KW_ERR(SLIDE_ERR_VIDEO_DECODER));
    if (m->hw_decoder_counted > 0) {
        g_nHwCodecOpened.fetch_sub(1);
        g_nSwCodecOpened.fetch_add(1);
        m->hw_decoder_counted = 0;
        m->sw_decoder_counted = 1;
    }
    return 0;
}

// The frame in the buffer counts as delivered.
bool Delivered(const SlideMedia *m) { return !None(m->last_delivered_time); }

// The buffer holds the frame shown at media time v: the frame whose display interval
// holds v.
bool Holds(const SlideMedia *m, int64_t v) { return Delivered(m) && m->shown_from <= v && v < m->shown_until; }

// The decoder still holds the frame noted as pending.
bool PendingValid(const SlideMedia *m, const MediaDecoder *dec) {
    return !None(m->pending_time) && dec->frame_pending && dec->decoded_frame_count == m->pending_count;
}

// The decoder was moved: no frame counts as delivered (the pixels stay).
void Forget(SlideMedia *m) {
    m->last_delivered_time = kSlideNoFrameTime;
    m->pending_time = kSlideNoFrameTime;
}

// The frame at time t, shown for `duration`, is now the buffer's for media time v (a
// frame after v, when nothing before it came, is shown from v on).
void Deliver(SlideMedia *m, int64_t t, int64_t duration, int64_t v) {
    m->last_delivered_time = t;
    m->shown_from = t < v ? t : v;
    m->shown_until = t + (duration > 0 ? duration : 1);
}

// State of one decode loop.
struct Loop {
    bool decoded = false;  // a frame was decoded in this loop
    bool reached = false;  // the buffer holds the frame for v
    bool sought = false;   // the loop sought the decoder back
};

// Seeks the decoder to media time v (once a loop): no frame counts as delivered until
// one is decoded there.
void SeekBack(SlideMedia *m, MediaDecoder *dec, int64_t v, Loop &l) {
    l.sought = true;
    MediaDecoderSeekAgain(dec, m->cut_start + v);
    Forget(m);
    m->seek_done = 1;
}

// Ends of the loop that come before reading: 1 to end, 0 to read on. May seek back.
int BeforeRead(SlideContext *ctx, SlideMedia *m, MediaDecoder *dec, const SlideElementMediaTime &mt, int64_t v,
               Loop &l) {
    if (ctx->nSkipDecode.load()) {
        if (Delivered(m)) return l.reached = true;
        KW_LOG(AV_LOG_DEBUG, "%s  break LINE:%d", "PreviewProcessGroupList", __LINE__);
    }
    if (mt.past_end && m->last_frame) {
        ShowLastFrame(m);
        return l.reached = true;
    }
    if (Holds(m, v)) return l.reached = true;
    // A seek comes: this frame is built again after it.
    if (l.decoded && ctx->seek_video_req.load()) return 1;
    if (Delivered(m) && v < m->shown_from && v >= 0 && !l.sought) {
        // The media's time went back (a new element or group, a loop, a cut list): the
        // frames for it were passed, whether or not the decoder stayed open.
        KW_LOG(AV_LOG_VERBOSE, "MediaDecoderSeek back media_time:%lld shown:%lld\n", (long long)v,
               (long long)m->last_delivered_time);
        SeekBack(m, dec, v, l);
        return 0;
    }
    if (m->nb_video_frame > 0 && m->speed <= 1.0) {
        --m->nb_video_frame;
        KW_LOG(AV_LOG_DEBUG, "ThreadPreviewVideo  nb_video_frame:%d", m->nb_video_frame);
        return l.reached = true;
    }
    return 0;
}

// Fetches the pending frame into the buffer as the frame for v. 1, 0 when the fetch
// needs another packet, or a code.
int TakePending(SlideContext *ctx, SlideMedia *m, MediaDecoder *dec, int64_t v) {
    int64_t t = m->pending_time;
    const int64_t duration = m->pending_duration;
    m->pending_time = kSlideNoFrameTime;
    const int f = Fetch(ctx, m, dec, &t);
    if (f <= 0) return f;
    KW_LOG(AV_LOG_DEBUG, "timeline_pts:%lld media_check_time:%lld line:%d\n", (long long)t, (long long)v, __LINE__);
    Deliver(m, t, duration, v);
    return 1;
}

// The media has no frame after the last one decoded: that frame is shown from now on;
// a media that does not repeat and is shorter than its element keeps a copy of it.
// 1, or a code.
int RanOut(SlideContext *ctx, SlideGroupElement *e, SlideMedia *m, MediaDecoder *dec, int64_t v, Loop &l) {
    if (PendingValid(m, dec)) {
        const int r = TakePending(ctx, m, dec, v);
        if (r < 0) return r;
    }
    if (!Delivered(m)) return 1;
    m->shown_until = INT64_MAX;
    l.reached = true;
    const double s = m->speed > 0 ? m->speed : 1.0;
    const int64_t len = e->timeline_end - e->timeline_start;
    if (!m->repeat && (e->timeline_end <= 0 || static_cast<double>(m->play_duration) / s < static_cast<double>(len))) {
        KW_LOG(AV_LOG_VERBOSE, "%s read frame over! element timeline:%lld - %lld duration:%lld\n",
               "PreviewProcessGroupList", (long long)e->timeline_start, (long long)e->timeline_end,
               (long long)m->play_duration);
        return KeepLastFrame(ctx, m);
    }
    return 1;
}

// One packet read and decoded: 1 with a frame at *t, 0 without, -1 at the end of the
// media, or a code.
int DecodeNext(SlideContext *ctx, SlideMedia *m, MediaDecoder *dec, int64_t v, int64_t *t) {
    // Without the process-wide decoder lock: only this thread touches a ready media's
    // decoder (see StreamFrame), and that lock is for opening and closing codecs.
    const int r = MediaDecoderReadPacket(dec);
    if (r < 0) {
        // The frame passed over last may be the media's last one: it is kept before the
        // codec is drained (a drain that gives nothing loses the decoder's frame).
        if (!dec->opaque && PendingValid(m, dec)) {
            const int f = TakePending(ctx, m, dec, v);
            if (f < 0) return f;
        }
        return MediaDecoderDecodeFrame(dec, t, 0) > 0 ? 1 : -1;  // drain what the codec holds
    }
    if (dec->is_ts && m->seek_done) {
        if (!(dec->packet->flags & AV_PKT_FLAG_KEY)) return 0;
        m->seek_done = 0;
    }
    if (dec->opaque) return DecodeSurface(ctx, m, dec, t);
    return MediaDecoderDecodeFrame(dec, t, 0) > 0 ? 1 : 0;
}

// Reads and decodes up to the frame whose display interval holds v.
int DecodeLoop(SlideContext *ctx, SlideGroupElement *e, SlideMedia *m, MediaDecoder *dec,
               const SlideElementMediaTime &mt, int64_t v, Loop &l) {
    while (!ctx->stop.load()) {
        if (BeforeRead(ctx, m, dec, mt, v, l)) return 1;
        if (PendingValid(m, dec)) {
            const int64_t p = m->pending_time;
            if (p + m->pending_duration > v) {
                if (p > v && Delivered(m)) {
                    // The buffer's frame is the one shown until this one.
                    m->shown_until = p;
                    l.reached = true;
                    return 1;
                }
                if (p > v && v >= 0 && !l.sought) {
                    // The decoder was left past v (a seek elsewhere): it is sought to v
                    // once; a frame after v is taken only when none comes before it.
                    SeekBack(m, dec, v, l);
                    continue;
                }
                const int r = TakePending(ctx, m, dec, v);
                if (r < 0) return r;
                if (r > 0) {
                    l.reached = true;
                    return 1;
                }
                continue;
            }
            // Shown before v: the next frame decoded takes its place.
        }
        int64_t t = 0;
        const int got = DecodeNext(ctx, m, dec, v, &t);
        if (got < -1) return got;
        if (got == 0) continue;
        // The cut end is the last media time shown: a frame after it is not.
        const bool beyond = got > 0 && m->play_duration > 0 && t > m->play_duration;
        if (got < 0 || beyond) {
            if (beyond)
                KW_LOG(AV_LOG_VERBOSE, "%s (over duration) timeline_pts:%lld duration:%lld\n",
                       "PreviewProcessGroupList", (long long)t, (long long)m->play_duration);
            return RanOut(ctx, e, m, dec, v, l);
        }
        l.decoded = true;
        // The buffer's frame ends where the next one begins.
        if (Delivered(m) && t > m->last_delivered_time && t < m->shown_until) m->shown_until = t;
        if (dec->opaque) {
            // The host surface shows every decoded frame.
            Deliver(m, t, MediaDecoderFrameDurationUs(dec), v);
            l.reached = true;
            continue;
        }
        NotePendingFrame(m, dec, t);
    }
    return 1;
}

}  // namespace

int StreamFrame(SlideContext *ctx, SlideGroup *g, SlideGroupElement *e, SlideElementMediaTime &mt,
                SlideWalkPicture *p) {
    SlideMedia *m = e->media;
    MediaDecoder *dec = nullptr;
    {
        // A media that is not ready may be opening on the decode-ahead thread, or closing on
        // its decoder-closing thread: its decoder and buffers are read under its lock until
        // it is. A ready media's decoder belongs to the thread that walks the frames: the
        // decode-ahead opens only media that are not ready, the memory release and the
        // timeline seek run on this thread, a decoder is handed to its closing thread only
        // after the media was marked not ready, and apiCloseAllHWDecoder waits for the
        // walk to rest and takes the frame locks.
        kw::ScopedLock opening(m->ready.load() ? nullptr : SlideMediaLock(m));
        dec = SlideMediaDecoder(m);
        if (!m->ready.load() || !dec) {
            if (!mt.past_end || !m->last_frame || !m->picture_buffer) {
                KW_LOG(AV_LOG_DEBUG, "hDecoder is null, path:%s \n", m->path);
                ctx->frame_complete.store(0);
                return 0;
            }
            ShowLastFrame(m);
            const int r = Describe(ctx, m, p);
            return r < 0 ? r : 1;
        }
    }
    int64_t v = mt.media_time;
    if (g->nSameMedia > 0 && g->element_counts >= 2 && m->play_duration > 0 && v > m->play_duration) {
        if (!m->repeat) mt.past_end = 1;
        v %= m->play_duration;
        KW_LOG(AV_LOG_DEBUG, "ThreadPreviewVideo modify media_check_time:%lld nMediaDuration:%lld last_video_frame:%d\n",
               (long long)v, (long long)m->play_duration, mt.past_end);
    }
    int r = Describe(ctx, m, p);
    if (r < 0) return r;
    if (mt.seek_direct) {
        v = mt.direct_target - m->cut_start;
        KW_LOG(AV_LOG_DEBUG, "PreviewProcessGroupList media_time_start:%lld\n", (long long)mt.direct_target);
        if (!Holds(m, v) && MediaDecoderSeek(dec, mt.direct_target) != 2) Forget(m);
    } else if (mt.seek_every_frame && !Holds(m, v)) {
        // Fast media are sought to each frame's time; the frame is then decoded on to.
        if (MediaDecoderSeek(dec, v + m->cut_start) != 2) Forget(m);
    }
    Loop l;
    r = DecodeLoop(ctx, e, m, dec, mt, v, l);
    if (r < 0) return r;
    if (!l.reached) ctx->frame_complete.store(0);
    r = Describe(ctx, m, p);  // the fetch may have changed the size
    return r < 0 ? r : 1;
}

}  // namespace kw::slide
