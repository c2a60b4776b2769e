// SlideOpenMedia: the memory budget, the per-media lock, and the picture-like media
// (still pictures through the host or the PNG loader, APNG, WebP, cameras and the
// placeholders). Stream media continue in slide_media_open_stream.cpp.
#include "slide/slide_media_open.h"
#include "slide/slide_media_open_internal.h"

#include <cstring>
#include <string>

#include "common/common.h"
#include "common/sync.h"
#include "media/media.h"
#include "platform/platform.h"
#include "platform/still_picture.h"
#include "common/guard.h"

namespace {

constexpr int kLoadImageRetries = 10;
constexpr int kLoadImageRetryMs = 20;

// Bytes of a width x height 32-bit picture; 0 when a side is below 1 or it does not
// fit an int.
int PictureBytes(int width, int height) {
    // 1920x1080 gives 8294400 bytes. 30000x20000 would need 2400000000, more than an int holds, so
    // the answer is 0; callers must treat 0 as a failure and not as an empty picture. The cast
    // widens before the first multiplication.
    if (width < 1 || height < 1) return 0;
    const int64_t bytes = int64_t(width) * height * 4;
    return bytes > INT32_MAX ? 0 : static_cast<int>(bytes);
}

}  // namespace

pthread_mutex_t *SlideMediaLock(const SlideMedia *media) { return &media->open_lock; }

namespace kw::slide {

// Notes the path for the host's report and hands `code` back unchanged, so a caller can report and
// return in one statement. Out-of-memory returns skip it and leave the field as it was.
int LoadFailed(SlideContext *ctx, const SlideMedia *media, int code) {
    // A path that does not fit the report field is not cut: the field is left empty.
    const size_t n = strnlen(media->path, sizeof(media->path));
    // The strict comparison leaves room for the terminator, which the n + 1 copies along.
    if (n < sizeof(ctx->load_failed_path)) memcpy(ctx->load_failed_path, media->path, n + 1);
    else ctx->load_failed_path[0] = 0;
    return code;
}

void ResetDelivered(SlideMedia *media) {
    media->last_delivered_time = kSlideNoFrameTime;
    media->pending_time = kSlideNoFrameTime;
}

namespace {

// Another ready media of the project with the same path and a picture: its pixels
// are copied instead of loading the file again. Under mutex_media_memory.
SlideMedia *FindLoadedTwin(SlideContext *ctx, const SlideMedia *media) {
    for (SlideMedia *m = ctx->media_list.load(); m; m = m->next.load()) {
        // The ready test keeps out a picture that is still being loaded or rotated: its buffer is
        // set before its ready flag.
        if (m == media || !m->ready.load() || !m->picture_buffer) continue;
        if (strcmp(m->path, media->path) == 0) return m;
    }
    return nullptr;
}

// Asks the host's load-image callback; gives the picture to the media or kind 2.
int LoadThroughHost(SlideContext *ctx, SlideMedia *media) {
    // Asks once and then up to ten more times, 20 ms apart, so a host that never answers holds the
    // media's lock for at least 200 ms. On success the host's buffer itself becomes the media's
    // picture, without a copy.
    const int64_t started = kw::platform::MonotonicMs();
    media->width = media->display_width;
    media->height = media->display_height;
    SlideLoadImageInfo info{};
    auto ask = [&] {
        // Cleared before each question: the previous answer's buffer has been freed by then, and a
        // leftover pointer would be freed a second time or taken for a new picture.
        info = SlideLoadImageInfo{};
        info.source_width = media->src_width;
        info.source_height = media->src_height;
        info.width = media->width;
        info.height = media->height;
        info.pixel_format = SLIDE_PIX_HOST_BGRA;
        ctx->pCBLoadImage(media, 1, &info, ctx->load_image_user_data);
    };
    auto complete = [&] { return info.width > 0 && info.height > 0 && info.buffer_size > 0 && info.pixels; };
    ask();
    for (int i = 0; i < kLoadImageRetries && !complete(); ++i) {
        if (info.pixels) apiFreeMem(info.pixels);  // an incomplete answer: its buffer is not used
        kw::platform::SleepMs(kLoadImageRetryMs);
        ask();
    }
    // The loop also ends when the last answer was good, so completeness is tested again; a buffer
    // from a last incomplete answer is still to be freed.
    if (!complete()) {
        if (info.pixels) apiFreeMem(info.pixels);
        return LoadFailed(ctx, media, KW_ERR(SLIDE_ERR_PICTURE_LOAD));
    }
    // The host's byte count must cover the picture it describes.
    const int need = PictureBytes(info.width, info.height);
    // A 100x50 picture needs 20000 bytes. A larger buffer is accepted, a smaller one is refused
    // because later copies and the rotation read the full picture.
    if (need == 0 || info.buffer_size < need) {
        KW_LOG(AV_LOG_ERROR, "SlideOpenMedia load-image size:%d below %dx%d path:%s\n", info.buffer_size, info.width,
               info.height, media->path);
        apiFreeMem(info.pixels);
        return LoadFailed(ctx, media, KW_ERR(SLIDE_ERR_PICTURE_LOAD));
    }
    {
        kw::ScopedLock lock(ctx->mutex_media_memory);
        media->width = info.width;
        media->height = info.height;
        media->picture_buffer = static_cast<uint8_t *>(info.pixels);
        // The host's byte count is kept, not the computed need, so that the amount subtracted when
        // the buffer is freed equals the amount added to nMemMalloced below.
        media->picture_size = info.buffer_size;
        media->alpha = info.alpha;
    }
    ctx->nMemMalloced.fetch_add(info.buffer_size);
    KW_LOG(AV_LOG_INFO, "pCBLoadImage buff:%p buff_size:%d w:%d h:%d elapse:%lld path:%s\n", info.pixels,
           info.buffer_size, info.width, info.height, (long long)(kw::platform::MonotonicMs() - started),
           media->path);
    return 1;
}

// The size the open gives a picture of width x height when an export shrank it to fit
// its frame (its own size times fSws, as the export computed it); false when it is
// shown at its own size.
bool ShrunkSize(const SlideMedia *media, int width, int height, int *w, int *h) {
    const float f = media->fSws;
    if (!(f > 0.0f && f < 1.0f) || width < 1 || height < 1) return false;
    *w = static_cast<int>(width * f);
    *h = static_cast<int>(height * f);
    return *w >= 1 && *h >= 1;
}

// Hands `bytes` of pixels (av_malloc) to the media, counted against the budget.
void GivePicture(SlideContext *ctx, SlideMedia *media, uint8_t *buffer, int bytes) {
    kw::ScopedLock lock(ctx->mutex_media_memory);
    media->picture_buffer = buffer;
    media->picture_size = bytes;
    ctx->nMemMalloced.fetch_add(bytes);
}

// Moves a decoded picture into a new av_malloc buffer (its pages given back as they
// are copied): the buffer, or null when memory is short.
uint8_t *MoveIntoBuffer(kw::platform::StillPicture &pic) {
    auto *buffer = static_cast<uint8_t *>(av_malloc(pic.size()));
    if (buffer) kw::platform::MoveBytes(buffer, pic.data(), pic.size());
    pic.Reset();
    return buffer;
}

// Gives a picture decoded or scaled to w x h, the size it is shown at, to the media
// (moved into a buffer of its own): 1, or kind 16.
int GiveShownPicture(SlideContext *ctx, SlideMedia *media, kw::platform::StillPicture &pic, int w, int h) {
    uint8_t *buffer = MoveIntoBuffer(pic);
    if (!buffer) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    media->width = w;
    media->height = h;
    GivePicture(ctx, media, buffer, PictureBytes(w, h));
    return 1;
}

// A JPEG that an export shows smaller than its own size is decoded at the smallest of
// its own scalings that covers the size shown, then scaled to it: its full-size pixels
// are never held. The source size stays the picture's own, from its header. 1 with the
// picture given to the media, 0 when this way does not apply or does not decode (the
// loader's way follows), or kind 16.
int LoadJpegShrunk(SlideContext *ctx, SlideMedia *media) {
    namespace kp = kw::platform;
    int sw = 0, sh = 0, w = 0, h = 0;
    if (kp::StillDetectFileFormat(media->path) != kp::StillFormat::Jpeg || !kp::StillReadSize(media->path, &sw, &sh) ||
        !ShrunkSize(media, sw, sh, &w, &h))
        return 0;
    const int64_t started = kp::MonotonicMs();
    kp::StillPicture pic;
    if (!kp::StillReadFileScaled(media->path, w, h, pic)) return 0;
    KW_LOG(AV_LOG_INFO, "Load szPath:%s %dx%d at %dx%d elapse:%lld \n", media->path, sw, sh, w, h,
           (long long)(kp::MonotonicMs() - started));
    const int r = GiveShownPicture(ctx, media, pic, w, h);
    if (r <= 0) return r;
    media->src_width = sw;
    media->src_height = sh;
    return 1;
}

// Loads the file with the PNG loader (a picture an export shrank is scaled to its
// size); 1, 0 when the picture's rows do not fit its own size, or kind 2 / 16.
int LoadThroughReader(SlideContext *ctx, SlideMedia *media) {
    if (const int r = LoadJpegShrunk(ctx, media); r != 0) return r;
    const int64_t started = kw::platform::MonotonicMs();
    // The picture is decoded without the process-wide decoder lock: the loader's own
    // codec open and close need none (FFmpeg serialises the codecs whose set-up is not
    // thread-safe itself), and holding it around the decode made every other project's
    // opens wait for this picture.
    PngImage *png = pngLoad(media->path);
    KW_LOG(AV_LOG_INFO, "Load szPath:%s elapse:%lld \n", media->path,
           (long long)(kw::platform::MonotonicMs() - started));
    if (!png) {
        KW_LOG(AV_LOG_ERROR, "Load Failed! szPath:%s \n", media->path);
        return LoadFailed(ctx, media, KW_ERR(SLIDE_ERR_PICTURE_LOAD));
    }
    const int bytes = PictureBytes(png->width, png->height);
    if (bytes == 0) {
        KW_LOG(AV_LOG_ERROR, "Load Failed! handle:%p szPath:%s \n", static_cast<void *>(png), media->path);
        pngClose(png);
        return LoadFailed(ctx, media, KW_ERR(SLIDE_ERR_PICTURE_LOAD));
    }
    media->src_width = media->width = png->width;
    media->src_height = media->height = png->height;
    if (int64_t(png->pitch) * png->height > bytes || png->pitch < 0) {
        KW_LOG(AV_LOG_ERROR, "Load Failed! handle:%p szPath:%s \n", static_cast<void *>(png), media->path);
        pngClose(png);
        return 0;
    }
    int w = 0, h = 0;
    kw::platform::StillPicture shrunk;
    if (ShrunkSize(media, png->width, png->height, &w, &h) && png->pitch == png->width * 4 &&
        kw::platform::StillScale(png->data, png->width, png->height, w, h, shrunk)) {
        pngClose(png);
        return GiveShownPicture(ctx, media, shrunk, w, h);
    }
    auto *buffer = static_cast<uint8_t *>(av_malloc(bytes));
    if (!buffer) {
        KW_LOG(AV_LOG_ERROR, "Load Failed! handle:%p szPath:%s w:%d h:%d\n", static_cast<void *>(png), media->path,
               png->width, png->height);
        pngClose(png);
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    // The loader's pixels are given back as they are copied: the picture is never held twice.
    kw::platform::MoveBytes(buffer, png->data, size_t(png->pitch) * png->height);
    pngClose(png);
    GivePicture(ctx, media, buffer, bytes);
    return 1;
}

// Turns a loaded picture once by the user rotation and flip (only where the host
// does not rotate itself); without the host's rotate hook it is only scaled.
int RotateOnce(SlideMedia *media) {
    const int angle = ((media->angleUser % 360) + 360) % 360;
    int tw = media->width, th = media->height;
    if (angle == 90 || angle == 270) std::swap(tw, th);
    const int bytes = PictureBytes(tw, th);
    if (bytes == 0 || bytes > media->picture_size) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    auto *scratch = static_cast<uint8_t *>(av_malloc(bytes));
    if (!scratch) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    if (StretchRGB32AndRotateCallback hook = kw::g_hooks.stretch_rotate.load())
        hook(media->width, media->height, media->picture_buffer, media->angleUser, media->flip, tw, th, scratch);
    else
        StretchRGB32(media->width, media->height, media->picture_buffer, media->width * 4, tw, th, scratch, tw * 4);
    memcpy(media->picture_buffer, scratch, bytes);
    av_free(scratch);
    media->width = tw;
    media->height = th;
    media->sized_turned = 1;
    return 1;
}

int OpenStill(SlideContext *ctx, SlideMedia *media) {
    if (media->ready.load() && media->picture_buffer) return 1;
    {
        kw::ScopedLock lock(ctx->mutex_media_memory);
        if (media->picture_buffer) {
            av_freep(&media->picture_buffer);
            ctx->nMemMalloced.fetch_sub(media->picture_size);
            media->picture_size = 0;
        }
        if (SlideMedia *twin = FindLoadedTwin(ctx, media)) {
            auto *copy = static_cast<uint8_t *>(av_malloc(twin->picture_size));
            if (!copy) return KW_ERR(SLIDE_ERR_NO_MEMORY);
            memcpy(copy, twin->picture_buffer, twin->picture_size);
            media->width = twin->width;
            media->height = twin->height;
            media->pixel_code = twin->pixel_code;
            media->alpha = twin->alpha;
            media->sized_turned = twin->sized_turned;
            media->picture_buffer = copy;
            media->picture_size = twin->picture_size;
            ctx->nMemMalloced.fetch_add(twin->picture_size);
            media->ready.store(1);
            KW_LOG(AV_LOG_INFO, "SlideOpenMedia use opened media:%p\n", static_cast<void *>(twin));
            return 1;
        }
    }
    media->sized_turned = 0;
    const int r = ctx->pCBLoadImage ? LoadThroughHost(ctx, media) : LoadThroughReader(ctx, media);
    if (r <= 0) return r;
    if (!ctx->cb_video_frame_ui && !ctx->cb_video_encode_frame && (media->angleUser > 0 || media->flip > 0)) {
        const int rr = RotateOnce(media);
        if (rr < 0) return rr;
    }
    media->pixel_code = SLIDE_PIX_HOST_BGRA;
    media->ready.store(1);
    return 1;
}

// A 32-bit frame buffer for an animated reader; counted against the budget.
int AllocateFrameBuffer(SlideContext *ctx, SlideMedia *media, int width, int height) {
    // Replaces any earlier buffer and returns 1 or a negative code. The new memory is not cleared,
    // so its content is undefined until a frame is written.
    const int bytes = PictureBytes(width, height);
    if (bytes == 0) return LoadFailed(ctx, media, KW_ERR(SLIDE_ERR_PICTURE_LOAD));
    kw::ScopedLock lock(ctx->mutex_media_memory);
    if (media->picture_buffer) {
        av_freep(&media->picture_buffer);
        ctx->nMemMalloced.fetch_sub(media->picture_size);
        media->picture_size = 0;
    }
    media->picture_buffer = static_cast<uint8_t *>(av_malloc(bytes));
    if (!media->picture_buffer) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    media->picture_size = bytes;
    ctx->nMemMalloced.fetch_add(bytes);
    return 1;
}

int OpenApng(SlideContext *ctx, SlideMedia *media) {
    if (media->ready.load() && media->picture_buffer) return 1;
    // A handle from an earlier attempt is used again. If the frame buffer cannot be had, the
    // reader stays on the media, and the next open carries on from it.
    if (!media->handle) media->handle = apiApngLoad(media->path);
    auto *apng = static_cast<ApngContext *>(media->handle);
    if (!apng) {
        KW_LOG(AV_LOG_ERROR, "Load Failed! szPath:%s \n", media->path);
        return LoadFailed(ctx, media, KW_ERR(SLIDE_ERR_PICTURE_LOAD));
    }
    const int w = apiApngGetWidth(apng), h = apiApngGetHeight(apng);
    const int r = AllocateFrameBuffer(ctx, media, w, h);
    if (r < 0) return r;
    media->src_width = media->width = w;
    media->src_height = media->height = h;
    media->ready.store(1);
    return 1;
}

int OpenWebp(SlideContext *ctx, SlideMedia *media) {
    if (media->ready.load() && media->picture_buffer) return 1;
    if (!media->handle) {
        std::u16string wide;
        if (!kw::platform::Utf8ToUtf16(media->path, wide) || wide.size() > 2048) {
            KW_LOG(AV_LOG_ERROR, "Load Failed! szPath:%s \n", media->path);
            return LoadFailed(ctx, media, KW_ERR(SLIDE_ERR_PICTURE_LOAD));
        }
        media->handle = WebpDecoderOpen(wide.c_str());
    }
    auto *webp = static_cast<WebpDecoder *>(media->handle);
    if (!webp) {
        KW_LOG(AV_LOG_ERROR, "Load Failed! szPath:%s \n", media->path);
        return LoadFailed(ctx, media, KW_ERR(SLIDE_ERR_PICTURE_LOAD));
    }
    const int w = webp->get_width(webp->decoder), h = webp->get_height(webp->decoder);
    const int r = AllocateFrameBuffer(ctx, media, w, h);
    if (r < 0) return r;
    media->src_width = media->width = w;
    media->src_height = media->height = h;
    // A handle kept from before starts again at the cut start too.
    webp->seek_time(webp->decoder, media->cut_start);
    media->webp_ahead = nullptr;
    ResetDelivered(media);
    // Published last: the walk reads the fields above once the media is ready.
    media->ready.store(1);
    return 1;
}

int OpenPictureLike(SlideContext *ctx, SlideMedia *media) {
    switch (media->type) {
    case SLIDE_MEDIA_PICTURE:
        return OpenStill(ctx, media);
    case SLIDE_MEDIA_HOST_BUFFER:
        // These pixels come from the host and there is no file to load, so opening only reports
        // whether they have arrived.
        return media->ready.load() && media->picture_buffer ? 1 : KW_ERR(SLIDE_ERR_NOT_READY);
    case SLIDE_MEDIA_APNG:
        return OpenApng(ctx, media);
    case SLIDE_MEDIA_CAMERA:
    case SLIDE_MEDIA_MAIN_PICTURE:
    case SLIDE_MEDIA_MAIN_VIDEO:
    case SLIDE_MEDIA_GROUP_VIDEO:
        // These types have no picture to load here, so they are ready without a buffer; code that
        // needs pixels must test picture_buffer as well as the flag.
        media->ready.store(1);
        return 1;
    case SLIDE_MEDIA_WEBP:
        return OpenWebp(ctx, media);
    default:
        return KW_ERR(SLIDE_ERR_NOT_SUPPORTED);
    }
}

}  // namespace
}  // namespace kw::slide

int SlideOpenMedia(SlideContext *ctx, SlideMedia *media, int force) {
    if (!ctx || !media) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Aliases have nothing of their own to open; the media they stand for is opened through its
    // own record.
    if (media->type == SLIDE_MEDIA_DUMP_ALIAS || media->type == SLIDE_MEDIA_VISUAL_ALIAS) return 1;
    // Over budget, an unforced open does nothing yet still returns 1, so a caller must look at the
    // ready flag to know whether the media is open. A budget of 0 or less sets no limit, and a
    // count equal to the budget still passes.
    if (force < SLIDE_OPEN_NOW && ctx->media_memory_budget > 0 && ctx->nMemMalloced.load() > ctx->media_memory_budget) {
        KW_LOG(AV_LOG_INFO, "SlideOpenMedia nMemMalloced:%d\n", ctx->nMemMalloced.load());
        return 1;
    }
    // Held until the open returns, including the host's retries, so a second open of the same
    // media waits and then finds it ready.
    kw::ScopedLock lock(*SlideMediaLock(media));
    KW_LOG(AV_LOG_DEBUG, "SlideOpenMedia in force:%d %lld-%lld seek:%lld type:%d hDecoder:%p Buffer:%p decoded:%d path:%s\n",
           force, (long long)media->cut_start, (long long)media->cut_end, (long long)media->pending_seek_time,
           media->type, media->handle, static_cast<void *>(media->picture_buffer), media->ready.load(), media->path);
    return kw::Guarded(KW_ERR(SLIDE_ERR_NO_MEMORY), KW_ERR(SLIDE_ERR_FAILED), [&] {
        // The split relies on the numeric order of the types: a new picture-like type must be
        // numbered below kSlideFirstStreamType and get a case in OpenPictureLike.
        if (media->type < kSlideFirstStreamType) return kw::slide::OpenPictureLike(ctx, media);
        return kw::slide::OpenStream(ctx, media, force);
    });
}
