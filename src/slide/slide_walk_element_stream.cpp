// The frame of a stream element: decoding forward from the last position up to the
// media time, restarts of repeating media, the kept last frame of media that ran out,
// and the NV12 / YUV420P / BGRA fetch into the media's picture buffer.
#include "slide/slide_walk.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/common.h"
#include "common/sync.h"
#include "media/media.h"
#include "slide/slide_media_open.h"

namespace kw::slide {
namespace {

constexpr int64_t kRestartWindow = 200000;  // µs at the start of a media
constexpr int64_t kNearMark = 100000;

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
        for (int attempt = 0;; ++attempt) {
            int w = m->width & ~3, h = m->height, pitch = w, size = m->picture_size;
            int64_t ft = *t;
            r = MediaDecoderGetVideoNV12FrameInner(dec, &ft, &w, &h, &pitch, m->picture_buffer, &size);
            if (r > 0) {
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
    m->last_frame_size = m->picture_size;
    KW_LOG(AV_LOG_VERBOSE, "read frame over! use last frame\n");
    return 1;
}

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

// State of one decode loop.
struct Loop {
    bool decoded = false;   // a frame was decoded in this loop
    bool reached = false;   // the buffer holds the frame for v
    bool ahead = false;     // the decoder was already at or past v
    int restarts = 0;
};

// Ends of the loop that come before reading: 1 to end, 0 to read on. May seek back.
int BeforeRead(SlideContext *ctx, SlideMedia *m, MediaDecoder *dec, const SlideElementMediaTime &mt, int64_t v,
               Loop &l) {
    if (ctx->nSkipDecode.load()) {
        if (!None(m->last_delivered_time)) return l.reached = true;
        KW_LOG(AV_LOG_DEBUG, "%s  break LINE:%d", "PreviewProcessGroupList", __LINE__);
    }
    if (mt.past_end && m->last_frame) {
        ShowLastFrame(m);
        return l.reached = true;
    }
    if (l.decoded && (mt.seek_every_frame || ctx->seek_video_req.load() ||
                      (ctx->snapshot_status.load() == 1 && ctx->seek2_mode.load() == 0)))
        return 1;
    if (m->restart_mark > 0 && m->restart_mark <= v) {
        m->last_delivered_time = kSlideNoFrameTime;
        return l.reached = true;
    }
    const int64_t last = m->last_delivered_time;
    if (!None(last) && last >= v) {
        const double s = m->speed > 0 ? m->speed : 1.0;
        const bool near_start = static_cast<double>(v) < kRestartWindow * s;
        const bool at_mark = m->restart_mark > 0 && std::llabs(last - m->restart_mark) <= kNearMark;
        const bool at_end = m->repeat && std::llabs(last - m->play_duration) <= kNearMark;
        if (near_start && (at_mark || at_end)) {
            MediaDecoderSeek(dec, m->cut_start);
            m->last_delivered_time = kSlideNoFrameTime;
            return 0;
        }
        return l.ahead = true;
    }
    if (m->nb_video_frame > 0 && m->speed <= 1.0) {
        --m->nb_video_frame;
        KW_LOG(AV_LOG_DEBUG, "ThreadPreviewVideo  nb_video_frame:%d", m->nb_video_frame);
        return l.reached = true;
    }
    return 0;
}

// The media ran out (or past its play duration): a repeating media starts again from its
// cut start, another keeps its last frame. 1 to read on, 0 to end, or a code.
int RanOut(SlideContext *ctx, SlideGroupElement *e, SlideMedia *m, MediaDecoder *dec, Loop &l) {
    if (m->repeat && l.restarts++ == 0) {
        KW_LOG(AV_LOG_VERBOSE, "MediaDecoderSeek element:%lld-%lld duration:%lld  element_start_time:%lld speed:%.2f\r\n",
               (long long)e->timeline_start, (long long)e->timeline_end, (long long)m->play_duration,
               (long long)e->timeline_start, m->speed);
        m->restart_mark = None(m->last_delivered_time) ? 1 : m->last_delivered_time;
        MediaDecoderSeek(dec, m->cut_start);
        m->last_delivered_time = kSlideNoFrameTime;
        return 1;
    }
    const double s = m->speed > 0 ? m->speed : 1.0;
    const int64_t len = e->timeline_end - e->timeline_start;
    if (!m->repeat && (e->timeline_end <= 0 || static_cast<double>(m->play_duration) / s < static_cast<double>(len))) {
        KW_LOG(AV_LOG_VERBOSE, "%s read frame over! element timeline:%lld - %lld duration:%lld\n",
               "PreviewProcessGroupList", (long long)e->timeline_start, (long long)e->timeline_end,
               (long long)m->play_duration);
        const int r = KeepLastFrame(ctx, m);
        if (r < 0) return r;
    }
    return 0;
}

// Reads and decodes up to a frame at or after v.
int DecodeLoop(SlideContext *ctx, SlideGroupElement *e, SlideMedia *m, MediaDecoder *dec,
               const SlideElementMediaTime &mt, int64_t v, Loop &l) {
    const double fps = ctx->fps > 0 ? ctx->fps : 25.0;
    const int64_t frame_len = static_cast<int64_t>(1000000.0 / fps);
    while (!ctx->stop.load()) {
        if (BeforeRead(ctx, m, dec, mt, v, l)) return 1;
        int r;
        {
            kw::ScopedLock lock(g_mutex_decode);
            r = MediaDecoderCheckPacket(dec);
        }
        int64_t t = 0;
        int got = 0;
        if (r < 0) {
            got = MediaDecoderDecodeFrame(dec, &t, 0) > 0;  // drain what the codec holds
        }
        const int64_t last = m->last_delivered_time;
        const bool over = !None(last) && m->play_duration > 0 && last > m->play_duration + frame_len;
        if ((r < 0 && !got) || over) {
            if (over)
                KW_LOG(AV_LOG_VERBOSE, "%s (over duration) timeline_pts:%lld duration:%lld nDeltaCheck:%lld\n",
                       "PreviewProcessGroupList", (long long)last, (long long)m->play_duration, (long long)frame_len);
            const int rr = RanOut(ctx, e, m, dec, l);
            if (rr < 0) return rr;
            if (rr == 0) return 1;
            continue;
        }
        if (r >= 0) {
            if (dec->is_ts && m->seek_done) {
                if (!(dec->packet->flags & AV_PKT_FLAG_KEY)) continue;
                m->seek_done = 0;
            }
            if (dec->opaque) {
                got = DecodeSurface(ctx, m, dec, &t);
                if (got < 0) return got;
            } else {
                got = MediaDecoderDecodeFrame(dec, &t, 0) > 0;
            }
            if (!got) continue;
        }
        l.decoded = true;
        const bool paused = ctx->play_status.load() == SLIDE_STATUS_PAUSED;
        if (t < v && !paused) {  // on the way to v: no fetch
            m->last_delivered_time = t;
            continue;
        }
        if (!dec->opaque) {
            const int f = Fetch(ctx, m, dec, &t);
            if (f < 0) return f;
            if (f == 0) continue;
        }
        KW_LOG(AV_LOG_DEBUG, "timeline_pts:%lld media_check_time:%lld line:%d\n", (long long)t, (long long)v, __LINE__);
        m->last_delivered_time = t;
        if (m->restart_mark > 0 && v < m->restart_mark) m->restart_mark = 0;  // the new round has begun
        l.reached = true;
        return 1;
    }
    return 1;
}

}  // namespace

int StreamFrame(SlideContext *ctx, SlideGroup *g, SlideGroupElement *e, SlideElementMediaTime &mt,
                SlideWalkPicture *p) {
    SlideMedia *m = e->media;
    MediaDecoder *dec = nullptr;
    {
        // A media that is not ready may be opening on the decode-ahead thread: its decoder
        // and buffers are read under its lock until it is.
        std::optional<kw::ScopedLock> opening;
        if (!m->ready.load()) opening.emplace(*SlideMediaLock(m));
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
        MediaDecoderSeek(dec, mt.direct_target);
        m->last_delivered_time = kSlideNoFrameTime;
        KW_LOG(AV_LOG_DEBUG, "PreviewProcessGroupList media_time_start:%lld\n", (long long)mt.direct_target);
        v = 0;
    } else if (mt.seek_every_frame) {
        if (MediaDecoderSeek(dec, v + m->cut_start) != 2) m->last_delivered_time = kSlideNoFrameTime;
    }
    Loop l;
    r = DecodeLoop(ctx, e, m, dec, mt, v, l);
    if (r < 0) return r;
    if (!l.reached && !l.ahead) ctx->frame_complete.store(0);
    r = Describe(ctx, m, p);  // the fetch may have changed the size
    return r < 0 ? r : 1;
}

}  // namespace kw::slide
