// Settings and getters of one media: cut window, rotation, flip, crop key frames,
// speed and its curve, decoder output format, FFmpeg filter and the plain flags.
// Each looks the media up in the project's list first.
#include <kerrow/media_list.h>

#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "common/sync.h"
#include "slide/slide_context.h"
#include "slide/slide_media_list.h"
#include "slide/slide_media_open.h"
#include "slide/slide_run.h"

namespace {

constexpr int kBad = SLIDE_ERR_BAD_ARGUMENT;

// Degrees brought into 0..359.
int NormalisedAngle(int degrees) { return ((degrees % 360) + 360) % 360; }

// Normalising first lets negative and over-full angles count too: -90 becomes 270 and 450 becomes
// 90, both quarter turns.
bool IsQuarterTurn(int degrees) {
    int a = NormalisedAngle(degrees);
    return a == 90 || a == 270;
}

// The crop rectangle turned by `angle` within a picture of w x h, for a host that
// turns the decoded surface itself.
void TurnRect(SlideClipKeyFrame &k, int angle, float w, float h) {
    // All four edges are copied first because the cases below overwrite the fields they would
    // otherwise still read.
    const float l = k.left, t = k.top, r = k.right, b = k.bottom;
    // w and h are the sides before the turn. At 90 in a 1920 x 1080 picture, the crop 100,50 to
    // 300,250 becomes left 50, top 1920 - 300 = 1620, right 250, bottom 1920 - 100 = 1820: the old
    // right edge is the new top, and left < right and top < bottom still hold.
    switch (angle) {
    case 0: return;
    case 90: k.left = t; k.top = w - r; k.right = b; k.bottom = w - l; return;
    case 180: k.left = w - r; k.top = h - b; k.right = w - l; k.bottom = h - t; return;
    case 270: k.left = h - b; k.top = l; k.right = h - t; k.bottom = r; return;
    // An angle between the quarter turns, such as 45, has no upright rectangle, so the crop
    // becomes all zeros.
    default: k.left = k.top = k.right = k.bottom = 0; return;
    }
}

}  // namespace

// The media of the list, else return a kind-17 code (stored or not).
#define KW_FIND_MEDIA_STORED(m, ctx, media)                         \
    SlideMedia *m = SlideFindMedia((ctx), (media));                 \
    if (!m) return kw::Fail(KW_ERR(kBad))
// Declares `m` and may return from the calling function, so it belongs at the top of a function
// body and not under an unbraced if.
#define KW_FIND_MEDIA(m, ctx, media)                                \
    SlideMedia *m = SlideFindMedia((ctx), (media));                 \
    if (!m) return KW_ERR(kBad)

// Fits the window into the media's duration before storing it. With a duration of 10, a window of
// 4 to 12 becomes 4 to 10 and plays 6, while 12 to 15 becomes 0 to 10 and plays 10. While the
// duration is still 0 nothing is clamped.
KW_API int apiSetMediaCutTime(SlideContext *ctx, SlideMedia *media, int64_t start, int64_t end) {
    KW_FIND_MEDIA(m, ctx, media);
    if (end < start) return KW_ERR(kBad);
    int64_t play = m->play_duration;
    if (m->duration > 0 && start > m->duration) start = 0;
    if (m->duration > 0 && end > m->duration) {
        end = m->duration;
        play = m->duration - start;
    } else if (end > 0) {
        play = end - start;
    }
    // Compared after the clamping, so asking again for the same overlong end changes nothing. The
    // flag is costly: OpenStream answers it by dropping the decoder and loading the file anew.
    if (start != m->cut_start || end != m->cut_end) m->cut_changed.store(1);
    m->cut_start = start;
    m->cut_end = end;
    m->play_duration = play;
    KW_LOG(AV_LOG_VERBOSE, "apiSetMediaCutTime hMedia:%p %lld-%lld\n", static_cast<void *>(m),
           static_cast<long long>(start), static_cast<long long>(end));
    return 1;
}

KW_API int apiSetMediaResourceId(SlideContext *ctx, SlideMedia *media, int id) {
    KW_FIND_MEDIA(m, ctx, media);
    // An open on host surfaces passes this id to MediaDecoderEnableOPAQUE. ApplySettings sets it
    // back to 0 for a stream that decodes to 32-bit.
    m->resource_id = id;
    return 1;
}

KW_API int apiGetMediaResourceId(SlideContext *ctx, SlideMedia *media) {
    // Here the pointer is read directly, without a search of the list, so it must be null or a
    // live media. A group video answers with its index in the group list instead of its stored id.
    if (!ctx || !media) return 0;
    if (media->type == SLIDE_MEDIA_GROUP_VIDEO) return SlideFindGroupIndexByMedia(ctx->group_list.load(), media);
    return media->resource_id;
}

KW_API int apiSetMediaTryBigImage(SlideContext *ctx, SlideMedia *media, int flag) {
    KW_FIND_MEDIA(m, ctx, media);
    m->try_big_image = flag;
    return 1;
}

KW_API int apiSetMediaVideoFFmpegFilter(SlideContext *ctx, SlideMedia *media, const char *filter) {
    KW_FIND_MEDIA(m, ctx, media);
    KW_LOG(AV_LOG_VERBOSE, "%s hMedia:%p szFilter:%s\n", "apiSetMediaVideoFFmpegFilter", static_cast<void *>(m),
           filter ? filter : "");
    // The description is freed here and read by the walk when it rebuilds the filter.
    SlideEditHold edit(ctx);
    if (!edit) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Project lock first, the media's own lock second: the order slide_media_open.h sets for
    // everyone. Taking them the other way round could deadlock with an open.
    kw::ScopedLock render(ctx->mutex_render);
    kw::ScopedLock open(*SlideMediaLock(m));  // the decode-ahead open reads it too
    if (filter && *filter) {
        // Copied before the old text is freed, so running out of memory leaves the earlier filter
        // and its flag as they were.
        char *copy = av_strdup(filter);
        if (!copy) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        av_free(m->ffmpeg_filter);
        m->ffmpeg_filter = copy;
        m->filter_changed.store(1);
        return 1;
    }
    // Null and empty text both mean removal. With nothing to remove the flag stays down, which
    // spares a needless filter rebuild.
    if (!m->ffmpeg_filter || !*m->ffmpeg_filter) {
        KW_LOG(AV_LOG_VERBOSE, "%s hMedia:%p no change null", "apiSetMediaVideoFFmpegFilter", static_cast<void *>(m));
        return 1;
    }
    // The pointer must become null, not just be freed: ApplySettings allows hardware decoding only
    // for a media whose filter is null.
    av_freep(&m->ffmpeg_filter);
    m->filter_changed.store(1);
    return 1;
}

// Gives the media's own list, not a copy. Null can mean an unknown media, which also sets the last
// error, or a media with no list.
KW_API FilterEffect *apiGetMediaVideoFilter(SlideContext *ctx, SlideMedia *media) {
    SlideMedia *m = SlideFindMedia(ctx, media);
    if (!m) {
        kw::SetLastError(KW_ERR(kBad));
        return nullptr;
    }
    return m->video_filter_list;
}

KW_API int apiSetMediaRotateAngle(SlideContext *ctx, SlideMedia *media, int degrees) {
    KW_FIND_MEDIA_STORED(m, ctx, media);
    KW_LOG(AV_LOG_VERBOSE, "apiSetMediaRotateAngle angleUser:%d angleSelf:%d nAngle:%d\n", m->angleUser,
           m->angleSelf, degrees);
    if (degrees == m->angleUser) return 1;
    // Only an odd number of quarter turns between the old and new angle swaps the sides. From 0 to
    // 180 is 2 turns and the sizes stay; from 0 to 90 is 1 and they are worked out below.
    const int turns = std::abs(degrees - m->angleUser) / 90;
    m->angleUser = degrees;
    if (turns % 2 == 0) {
        KW_LOG(AV_LOG_VERBOSE, "apiSetMediaRotateAngle nAngleTimes:%d \n", turns);
        return 1;
    }
    if (m->type >= kSlideFirstStreamType) {
        // A stream's own rotation counts as well: 90 in the file plus 90 from the user is 180, so
        // the sides are not swapped.
        const bool swap = IsQuarterTurn(m->angleSelf + degrees);
        m->display_width = swap ? m->rotated_height : m->rotated_width;
        m->display_height = swap ? m->rotated_width : m->rotated_height;
    } else if (IsQuarterTurn(degrees)) {
        // Taken from the loaded size rather than swapped in place, so repeated turns cannot add
        // up: 4000 x 3000 gives 3000 x 4000 at both 90 and 270.
        m->src_width = m->loaded_src_height;
        m->src_height = m->loaded_src_width;
        m->display_width = m->height;
        m->display_height = m->width;
    } else {
        m->src_width = m->loaded_src_width;
        m->src_height = m->loaded_src_height;
        m->display_width = m->width;
        m->display_height = m->height;
    }
    return 1;
}

KW_API int apiSetMediaFlip(SlideContext *ctx, SlideMedia *media, int bits) {
    KW_FIND_MEDIA_STORED(m, ctx, media);
    // Stored unmasked. SetGeometry passes on only the low two bits, but SetOutput gives up direct
    // output for any value other than 0.
    m->flip = bits;
    return 1;
}

KW_API int apiSetMediaClipRect(SlideContext *, SlideMedia *, float, float, float, float) {
    return KW_ERR(SLIDE_ERR_NOT_SUPPORTED);
}

KW_API int apiSetMediaClipList(SlideContext *ctx, SlideMedia *media, int count, const SlideClipKeyFrame *frames) {
    KW_FIND_MEDIA_STORED(m, ctx, media);
    // Nothing to set and nothing to clear, so this returns before the edit hold and the render
    // lock are taken.
    if (!frames && !m->clip_list) return 1;
    SlideEditHold edit(ctx);
    if (!edit) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    kw::ScopedLock lock(ctx->mutex_render);
    av_freep(&m->clip_list);
    // Count and list are cleared together, so the early returns below, the one for no memory
    // included, leave a media without crops and not a count over freed frames.
    m->clip_count = 0;
    if (!frames || count <= 0) return 1;
    const size_t bytes = static_cast<size_t>(count) * sizeof(SlideClipKeyFrame);
    auto *copy = static_cast<SlideClipKeyFrame *>(av_mallocz(bytes));
    if (!copy) return kw::Fail(KW_ERR(SLIDE_ERR_NO_MEMORY));
    std::memcpy(copy, frames, bytes);
    // A host that decodes into its own surfaces turns them itself: the crops follow.
    if (ctx->decoder_surface_mode == 2 && (m->angleSelf > 0 || m->angleUser > 0)) {
        const int angle = NormalisedAngle(m->angleSelf + m->angleUser);
        for (int i = 0; i < count; ++i) {
            SlideClipKeyFrame &k = copy[i];
            // An all-zero crop is left alone. Turned by 90 in a picture 1920 wide it would become
            // top 1920 and bottom 1920, no longer all zeros.
            if (k.left > 0 || k.top > 0 || k.right > 0 || k.bottom > 0)
                TurnRect(k, angle, static_cast<float>(m->width), static_cast<float>(m->height));
        }
    }
    m->clip_list = copy;
    m->clip_count = count;
    return 1;
}

KW_API int apiSetMediaOutpuPixFmt(SlideContext *ctx, SlideMedia *media, int code) {
    KW_FIND_MEDIA_STORED(m, ctx, media);
    if (code == SLIDE_PIX_BGRA) m->decoder_output_format = kSlideDecodeBGRA;
    else if (code == SLIDE_PIX_NV12) m->decoder_output_format = kSlideDecodeNV12;
    else return KW_ERR(kBad);
    // Set only after a known code. It makes ChooseSurfaces keep the media off host surfaces. The
    // format itself can still be changed to BGRA by ApplySettings, for instance for a video with
    // alpha.
    m->user_output_format = 1;
    return 1;
}

KW_API int apiSetMediaPlaySpeed(SlideContext *ctx, SlideMedia *media, double speed) {
    KW_FIND_MEDIA_STORED(m, ctx, media);
    // Read when the decoder is loaded: with frame interpolation on, 0.5 turns 30 fps into 60, and
    // 0.2 would give 150 but is capped at 120. Any speed other than exactly 1.0 also rules out the
    // small-video software choice in ChooseSurfaces.
    m->speed = speed;
    return 1;
}

KW_API int apiSetMediaFrameInterpolation(SlideContext *ctx, SlideMedia *media, int flag) {
    KW_FIND_MEDIA_STORED(m, ctx, media);
    // Has an effect in ApplySettings only together with a speed above 0 and below 1.
    m->frame_interpolation = flag;
    return 1;
}

KW_API int apiSetMediaQuickOuput(SlideContext *ctx, SlideMedia *media) {
    KW_FIND_MEDIA_STORED(m, ctx, media);
    m->quick_output = 1;
    return 1;
}

KW_API int apiSetMediaUserDraw(SlideContext *ctx, SlideMedia *media, void *callback, void *user) {
    KW_FIND_MEDIA_STORED(m, ctx, media);
    m->user_draw = callback;
    m->user_draw_data = user;
    return 1;
}

KW_API int apiSetMediaRepeat(SlideContext *ctx, SlideMedia *media) {
    KW_FIND_MEDIA_STORED(m, ctx, media);
    m->repeat = 1;
    KW_LOG(AV_LOG_VERBOSE, "apiSetMediaRepeat path:%s \n", m->path);
    return 1;
}

// With 1 this equals apiSetMediaRepeat; with 0 it takes that setting back.
KW_API int apiSetMediaRepeat2(SlideContext *ctx, SlideMedia *media, int value) {
    KW_FIND_MEDIA_STORED(m, ctx, media);
    m->repeat = value;
    KW_LOG(AV_LOG_VERBOSE, "apiSetMediaRepeat path:%s \n", m->path);
    return 1;
}

KW_API int apiSetMediaTimeMappingMode(SlideContext *ctx, SlideMedia *media, int curve_id) {
    KW_FIND_MEDIA_STORED(m, ctx, media);
    m->time_mapping_mode = curve_id;
    return 1;
}

KW_API int apiSetMediaDecodeToStartFrame(SlideContext *ctx, SlideMedia *media, int) {
    KW_FIND_MEDIA_STORED(m, ctx, media);
    KW_LOG(AV_LOG_VERBOSE, "apiSetMediaDecodeToStartFrame \n");
    return 1;
}

KW_API int apiSetMediaBlockFlag(SlideContext *ctx, SlideMedia *media, int flag) {
    KW_FIND_MEDIA_STORED(m, ctx, media);
    m->block_flag = flag;
    return 1;
}

KW_API int apiSetMediaCurveRate(SlideContext *ctx, SlideMedia *media, const SpeedCurvePoint *points, int count) {
    KW_FIND_MEDIA(m, ctx, media);
    kw::ScopedLock lock(ctx->mutex_curve_rate);
    av_freep(&m->curve_points);
    // Zeroed along with the freed points, so a failed allocation leaves no points and a count of
    // 0, a pair that still agrees.
    m->curve_count = 0;
    if (points && count > 0) {
        const size_t bytes = static_cast<size_t>(count) * sizeof(SpeedCurvePoint);
        m->curve_points = static_cast<SpeedCurvePoint *>(av_malloc(bytes));
        if (m->curve_points) {
            std::memcpy(m->curve_points, points, bytes);
            m->curve_count = count;
        }
    }
    // Raised for a removed curve too, and still under the lock, so whoever takes the lock finds
    // the flag and the points in step.
    m->curve_changed.store(1);
    lock.unlock();
    KW_LOG(AV_LOG_VERBOSE, "apiSetMediaCurveRate end nCount:%d\n", m->curve_count);
    return 1;
}

KW_API int apiSetMediaPrePreview(SlideContext *ctx, SlideMedia *media) {
    KW_FIND_MEDIA_STORED(m, ctx, media);
    m->pre_preview = 1;
    // Cleared on every call, so a media already marked done counts as not done again.
    m->pre_preview_done.store(0);
    return 1;
}
