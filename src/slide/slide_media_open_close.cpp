// SlideCloseMedia and the decoder-closing thread: readers and decoders closed, host
// surfaces handed back, picture buffers released from the memory budget.
#include "slide/slide_media_open.h"
#include "slide/slide_media_open_internal.h"

#include "common/common.h"
#include "common/sync.h"
#include "media/media.h"

namespace {

using kw::slide::CloseDecoder;
using kw::slide::SurfaceId;
using kw::slide::UncountDecoder;

// hw_decoder_counted of a host-surface media whose decoder closed without telling the
// host: the release of its memory tells it, by resource id.
constexpr int kSurfacesClosed = -1;

void CloseReader(SlideMedia *media) {
    if (media->type == SLIDE_MEDIA_APNG) apiApngClose(static_cast<ApngContext *>(media->handle));
    else if (media->type == SLIDE_MEDIA_WEBP) WebpDecoderClose(static_cast<WebpDecoder *>(media->handle));
    media->handle = nullptr;
    media->webp_ahead = nullptr;
    media->ready.store(0);
}

// Joins only in state 2, which the thread stores as its last step, so the join hardly waits.
// Clearing the id lets a later close start a new thread.
void JoinFinishedClosingThread(SlideMedia *media) {
    if (!media->close_decoder_pid || media->close_state.load() != 2) return;
    KW_LOG(AV_LOG_VERBOSE, "pthread_join close_decoder_pid LIND:%d \n", __LINE__);
    pthread_join(media->close_decoder_pid, nullptr);
    media->close_decoder_pid = 0;
    media->close_state.store(0);
}

// Hands a host-surface decoder to its own closing thread. 1 when it was started or one
// is already there, 0 when the close must be done here.
int CloseOnThread(SlideContext *ctx, SlideMedia *media, int nFreeMem) {
    if (media->close_decoder_pid) {
        if (media->close_state.load() != 2) return 1;
        JoinFinishedClosingThread(media);
        return 1;
    }
    media->close_callback = nFreeMem > 0 ? ctx->close_surface_callback : nullptr;
    media->close_user_data = nFreeMem > 0 ? ctx->close_surface_user_data : nullptr;
    // From now on the decoder is the closing thread's: the frame walk, which reads a
    // ready media's decoder without any lock, must no longer take this one for ready.
    media->ready.store(0);
    media->close_state.store(1);
    pthread_t pid;
    if (pthread_create(&pid, nullptr, ThreadCloseMediaDecoder, media) != 0) {
        media->close_state.store(0);
        return 0;
    }
    media->close_decoder_pid = pid;
    return 1;
}

void FreeBuffers(SlideContext *ctx, SlideMedia *media) {
    kw::ScopedLock lock(ctx->mutex_media_memory);
    KW_LOG(AV_LOG_VERBOSE, "SlideCloseMediaFreeMemory:%p start line:%d\n", static_cast<void *>(media), __LINE__);
    if (media->picture_buffer) {
        av_freep(&media->picture_buffer);
        // picture_size must still hold the size that was added to the budget, so it is zeroed only
        // after this subtraction.
        ctx->nMemMalloced.fetch_sub(media->picture_size);
        media->ready.store(0);  // a picture without its pixels is not ready
    }
    media->picture_size = 0;
    av_freep(&media->last_frame);
    KW_LOG(AV_LOG_VERBOSE, "SlideCloseMedia FreeMemory:end line:%d\n", __LINE__);
}

}  // namespace

int SlideCloseMedia(SlideContext *ctx, SlideMedia *media, int nFreeMem) {
    if (!ctx || !media) return 1;
    kw::ScopedLock lock(*SlideMediaLock(media));
    // The handle is a MediaDecoder for stream types only; for the lower types it is an image
    // reader and must not be taken for one.
    MediaDecoder *dec = media->type >= kSlideFirstStreamType ? SlideMediaDecoder(media) : nullptr;
    if (media->picture_buffer)
        KW_LOG(AV_LOG_VERBOSE, "SlideCloseMedia path:%s opaque:%d nFreeMem:%d handle:%p Buffer:%p\n", media->path,
               dec ? dec->opaque : 0, nFreeMem, media->handle, static_cast<void *>(media->picture_buffer));

    if (media->type < kSlideFirstStreamType) {
        if (media->handle) CloseReader(media);
    } else if (dec && dec->opaque && ctx->cb_video_frame_ui && ctx->close_decoder_thread_mode) {
        if (CloseOnThread(ctx, media, nFreeMem) == 0) {  // no thread: close here
            CloseDecoder(dec);
            media->handle = nullptr;
            UncountDecoder(media);
            media->ready.store(0);
        }
    } else if (dec) {
        // Read before the close, because UncountDecoder sets hw_decoder_counted back to 0.
        const bool surfaces = media->hw_decoder_counted != 0 || dec->opaque;
        CloseDecoder(dec);
        media->handle = nullptr;
        media->ready.store(0);
        UncountDecoder(media);
        // Must follow UncountDecoder, which would wipe the mark. A later call with nFreeMem above
        // 0 finds no decoder, sees the mark in the last branch and tells the host there.
        if (surfaces && nFreeMem <= 0) media->hw_decoder_counted = kSurfacesClosed;  // told at the release
        if (surfaces && nFreeMem > 0 && ctx->close_surface_callback)
            ctx->close_surface_callback(SurfaceId(media), ctx->close_surface_user_data);
        if (nFreeMem <= 0) return 1;
    } else {
        media->ready.store(0);
        JoinFinishedClosingThread(media);
        if (nFreeMem <= 0) return 1;
        if (media->hw_decoder_counted != 0 && ctx->close_surface_callback)
            ctx->close_surface_callback(media->resource_id, ctx->close_surface_user_data);
        // Clearing the mark keeps a second release from telling the host again.
        if (media->hw_decoder_counted < 0) media->hw_decoder_counted = 0;
    }
    if (nFreeMem <= 0) return 1;
    FreeBuffers(ctx, media);
    return 1;
}

void *ThreadCloseMediaDecoder(void *arg) {
    auto *media = static_cast<SlideMedia *>(arg);
    KW_LOG(AV_LOG_VERBOSE, "ThreadCloseMediaDecoder IN \n");
    media->close_state.store(1);
    if (MediaDecoder *dec = SlideMediaDecoder(media)) {
        CloseDecoder(dec);
        const bool counted = media->hw_decoder_counted > 0;
        UncountDecoder(media);
        if (counted && !media->close_callback) media->hw_decoder_counted = kSurfacesClosed;
    }
    {
        // The walk reads the handle of a media that is not ready under this lock.
        kw::ScopedLock lock(*SlideMediaLock(media));
        media->handle = nullptr;
        media->ready.store(0);
    }
    if (media->close_callback) media->close_callback(SurfaceId(media), media->close_user_data);
    KW_LOG(AV_LOG_VERBOSE, "ThreadCloseMediaDecoder OUT \n");
    media->close_state.store(2);
    return nullptr;
}
