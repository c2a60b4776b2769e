// The picture of an element whose media is not a decoded stream: placeholders, aliases,
// still pictures and host buffers, cameras, animated PNG and WebP frames.
#include "slide/slide_walk.h"

#include <algorithm>
#include <cstring>

#include "common/common.h"
#include "common/sync.h"
#include "media/media.h"
#include "slide/slide_media_list.h"

namespace kw::slide {

// Fills in a SlideWalkPicture for media that needs no stream decoding here. PictureLikeFrame picks
// a helper by media type; where there are pixels, the helper points at them without copying and
// sets kind, size and pitch. The result is 1 for a picture, 0 for none, or what StopWith returns.
// The animated formats first read frames into the media's buffer until last_delivered_time reaches
// the asked time. WalkLastAlpha is a separate per-thread value that WalkOne sets to 0 before a
// group's levels are drawn and DrawGroupLayer reads afterwards.
int &WalkLastAlpha() {
    thread_local int alpha = 0;
    return alpha;
}

namespace {

// The picture only borrows the media's buffer, so it goes stale once that buffer is replaced. Rows
// have no padding: a width of 640 gives a pitch of 2560 bytes.
void Bgra(SlideWalkPicture *p, SlideMedia *m, int kind) {
    p->kind = kind;
    p->pixels = m->picture_buffer;
    p->width = m->width;
    p->height = m->height;
    p->pitch = m->width * 4;
}

// The source's current picture, without decoding.
int AliasFrame(SlideContext *ctx, SlideMedia *alias, SlideWalkPicture *p) {
    SlideMedia *s = alias->alias_source;
    if (!s) return StopWith(ctx, KW_ERR(SLIDE_ERR_BAD_ARGUMENT));
    p->resource_id = s->resource_id;
    switch (s->type) {
    case SLIDE_MEDIA_PICTURE:
    case SLIDE_MEDIA_HOST_BUFFER:
        Bgra(p, s, s->type == SLIDE_MEDIA_HOST_BUFFER && s->pixel_code ? s->pixel_code : SLIDE_PIX_BGRA);
        p->alpha = s->alpha;
        return 1;
    case SLIDE_MEDIA_WEBP:
        Bgra(p, s, SLIDE_PIX_BGRA);
        return 1;
    case SLIDE_MEDIA_APNG:
        return 0;
    default:
        break;
    }
    if (s->type < kSlideFirstStreamType) return 0;
    MediaDecoder *dec = SlideMediaDecoder(s);
    // Only a dump alias gives up without a decoder; a visual alias goes on to the source's buffer,
    // described by its output format.
    if (!dec && alias->type == SLIDE_MEDIA_DUMP_ALIAS) {
        KW_LOG(AV_LOG_VERBOSE, "hDecoder is null, path:%s line:%d\n", s->path, __LINE__);
        return 0;
    }
    if (ctx->decoder_surface_mode == 2 && dec && dec->opaque) {
        p->kind = SLIDE_PIX_HOST_SURFACE;
        p->width = s->width;
        p->height = s->height;
        return 1;
    }
    if (s->decoder_output_format == kSlideDecodeNV12) {
        p->kind = SLIDE_PIX_NV12;
        p->pixels = s->picture_buffer;
        // NV12 widths are cut to a multiple of four, as Fetch does when it writes this buffer:
        // 1279 becomes 1276. Until a fetch has stored a pitch, the cut width serves as one.
        p->width = s->width & ~3;
        p->height = s->height;
        p->pitch = s->nv12_pitch > 0 ? s->nv12_pitch : p->width;
        return 1;
    }
    if (s->decoder_output_format == kSlideDecodeBGRA) {
        Bgra(p, s, SLIDE_PIX_BGRA);
        p->alpha = 1;
        return 1;
    }
    return StopWith(ctx, KW_ERR(SLIDE_ERR_BAD_ARGUMENT));
}

int StillFrame(SlideContext *ctx, SlideMedia *m, SlideWalkPicture *p) {
    if (!m->picture_buffer) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
    Bgra(p, m, m->type == SLIDE_MEDIA_PICTURE ? SLIDE_PIX_BGRA : (m->pixel_code ? m->pixel_code : SLIDE_PIX_BGRA));
    p->alpha = m->alpha;
    p->resource_id = m->resource_id;
    // The buffer is described first, so a callback that returns 0 or less, or gives no pixels,
    // leaves that picture in place.
    if (m->try_big_image && ctx->pCBLoadBigImage) {
        SlideLoadImageInfo info{};
        if (ctx->pCBLoadBigImage(m, 1, &info, ctx->load_big_image_user_data) > 0 && info.pixels) {
            p->kind = SLIDE_PIX_HOST_BGRA;
            p->pixels = static_cast<uint8_t *>(info.pixels);
            p->width = info.width;
            p->height = info.height;
            p->pitch = info.width * 4;
        }
    }
    return 1;
}

int CameraFrame(SlideContext *ctx, SlideMedia *m, SlideWalkPicture *p) {
    if (!m->picture_buffer) {
        // Widening before the multiplication keeps it from overflowing int; the product must still
        // fit picture_size, which is an int. 1920 by 1080 gives 8294400 bytes.
        const int64_t bytes = int64_t(m->width) * m->height * 4;
        if (bytes <= 0 || bytes > INT32_MAX) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
        kw::ScopedLock lock(ctx->mutex_media_memory);
        m->picture_buffer = static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(bytes)));
        if (!m->picture_buffer) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
        m->picture_size = static_cast<int>(bytes);
        ctx->nMemMalloced.fetch_add(m->picture_size);
    }
    if (m->pcbCameraData) {
        const int r = m->pcbCameraData(m->picture_buffer, m->width, m->height, m->camera_user_data);
        if (r < 1) {
            KW_LOG(AV_LOG_VERBOSE, "pcbCameraData ret:%d \n", r);
            return 0;
        }
    }
    Bgra(p, m, SLIDE_PIX_HOST_BGRA);
    return 1;
}

// A set low bit in seek2_mode masks the request: modes 0 and 2 report a pending seek, 1 and 3 do
// not.
bool SeekPending(SlideContext *ctx) { return ctx->seek_video_req.load() && !(ctx->seek2_mode.load() & 1); }

// Frames of the animated PNG up to media time v (folded by the play duration).
int ApngFrame(SlideContext *ctx, SlideMedia *m, int64_t v, SlideWalkPicture *p) {
    if (!m->picture_buffer) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
    if (m->play_duration > 0) v %= m->play_duration;
    auto *reader = static_cast<ApngContext *>(m->handle);
    if (reader && m->last_delivered_time != kSlideNoFrameTime && v < m->last_delivered_time) {
        apiApngClose(reader);  // the time went back (a loop, a seek): the animation starts again
        m->handle = reader = nullptr;
        m->last_delivered_time = kSlideNoFrameTime;
    }
    int read = 0;
    const double pspeed = ctx->preview_speed > 0 ? ctx->preview_speed : 1.0;
    // Frames are read up to the one whose display interval holds v (also while paused:
    // a paused seek shows the frame at its target).
    while (m->last_delivered_time == kSlideNoFrameTime || (reader && kw::apng::NextFrameTime(reader) <= v)) {
        if (read && SeekPending(ctx)) {
            KW_LOG(AV_LOG_DEBUG, "break seek_video_req\n");
            break;
        }
        if (m->decode_skip) {
            KW_LOG(AV_LOG_DEBUG, "break decode_skip\n");
            break;
        }
        if (!reader) m->handle = reader = apiApngLoad(m->path);
        if (!reader) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
        int size = m->picture_size;
        int64_t pts = 0;
        const int r = apiApngReadNextFrame(reader, m->picture_buffer, &size, &pts, static_cast<int64_t>(88000 / pspeed));
        if (r < 0) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
        if (r == 0) {  // past the end marker
            if (m->play_duration <= 0) m->play_duration = apiApngGetDuration(reader);
            if (!m->repeat) break;
            if (m->play_duration > 0) v %= m->play_duration;
            KW_LOG(AV_LOG_DEBUG, "%s duration:%lld media_check_time:%lld repeat:%d\n", "PreviewProcessGroupList",
                   (long long)m->play_duration, (long long)v, m->repeat);
            apiApngClose(reader);
            m->handle = reader = apiApngLoad(m->path);
            m->last_delivered_time = kSlideNoFrameTime;
            if (!reader) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
            if (++read > 100000) break;
            continue;
        }
        ++read;
        m->last_delivered_time = pts;
    }
    Bgra(p, m, SLIDE_PIX_BGRA);
    return 1;
}

// Frames of the animated WebP up to media time v: the one shown is the frame whose
// display interval holds v. The frame after it is read ahead to learn where that
// interval ends and held until it is due (only the walk calls the library on this
// handle). A time before the shown frame starts the library again at the frame shown
// then.
int WebpFrame(SlideContext *ctx, SlideMedia *m, int64_t v, SlideWalkPicture *p) {
    if (!m->picture_buffer) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
    auto *webp = static_cast<WebpDecoder *>(m->handle);
    const size_t bytes = static_cast<size_t>(m->width) * m->height * 4;
    if (webp && m->last_delivered_time != kSlideNoFrameTime && v < m->last_delivered_time) {
        webp->seek_time(webp->decoder, m->cut_start + std::max<int64_t>(v, 0));
        m->webp_ahead = nullptr;
        m->last_delivered_time = kSlideNoFrameTime;
    }
    while (webp && !ctx->stop.load() && !SeekPending(ctx) && !m->decode_skip &&
           !(m->play_duration > 0 && m->last_delivered_time != kSlideNoFrameTime &&
             m->last_delivered_time >= m->play_duration)) {
        if (!m->webp_ahead) {
            int64_t t = 0;
            const uint8_t *frame = webp->read_frame(webp->decoder, &t);
            if (!frame) break;
            const int64_t start = t - m->cut_start;
            // No later than the shown frame: the animation has nothing after it.
            if (m->last_delivered_time != kSlideNoFrameTime && start <= m->last_delivered_time) break;
            m->webp_ahead = frame;
            m->webp_ahead_time = start;
        }
        // The first frame is shown whatever its time; a later one from its start on.
        if (m->last_delivered_time != kSlideNoFrameTime && m->webp_ahead_time > v) break;
        if (bytes <= static_cast<size_t>(m->picture_size)) memcpy(m->picture_buffer, m->webp_ahead, bytes);
        m->last_delivered_time = m->webp_ahead_time;
        m->webp_ahead = nullptr;
    }
    Bgra(p, m, SLIDE_PIX_BGRA);
    return 1;
}

}  // namespace

int PictureLikeFrame(SlideContext *ctx, SlideGroup *g, SlideGroupElement *e, const SlideElementMediaTime &mt,
                     SlideWalkPicture *p) {
    SlideMedia *m = e->media;
    p->resource_id = m->resource_id;
    switch (m->type) {
    case SLIDE_MEDIA_MAIN_PICTURE:
        p->kind = SLIDE_PIX_MAIN_PICTURE;
        return 1;
    case SLIDE_MEDIA_MAIN_VIDEO:
        p->kind = SLIDE_PIX_MAIN_VIDEO;
        return 1;
    case SLIDE_MEDIA_GROUP_VIDEO:
        p->kind = SLIDE_PIX_GROUP_VIDEO;
        // For a group video the id is an index into the group list instead of the media's resource
        // id.
        p->resource_id = SlideFindGroupIndexByMedia(ctx->group_list.load(), m);
        return 1;
    case SLIDE_MEDIA_DUMP_ALIAS:
    case SLIDE_MEDIA_VISUAL_ALIAS:
        return AliasFrame(ctx, m, p);
    case SLIDE_MEDIA_PICTURE:
    case SLIDE_MEDIA_HOST_BUFFER:
        return StillFrame(ctx, m, p);
    case SLIDE_MEDIA_CAMERA:
        p->resource_id = 0;
        return CameraFrame(ctx, m, p);
    case SLIDE_MEDIA_APNG:
        p->resource_id = 0;
        return ApngFrame(ctx, m, mt.media_time, p);
    case SLIDE_MEDIA_WEBP:
        p->resource_id = 0;
        return WebpFrame(ctx, m, mt.media_time, p);
    default:
        (void)g;
        return 0;
    }
}

}  // namespace kw::slide
