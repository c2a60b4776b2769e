// The project record: creation, the timeline length, the getters and the close.
#include "slide/slide_context.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/common.h"
#include "slide/slide_free.h"
#include "slide/slide_layer_access.h"
#include "slide/slide_run.h"

// Builds, measures and tears down the project record. Creation places the record in zeroed memory,
// adds the blank picture and the mutexes, and undoes the finished steps when one fails. Closing
// first ends the run, then frees tracks, buffers, groups, media and blend trees, and gives up the
// mutexes and the record last. The getters read stored values without taking a lock.
std::atomic<int64_t> g_nPauseClockMs{0};
std::atomic<int64_t> g_nPausedTotalMs{0};

namespace {

// The built-in 1x1 opaque black picture: a host pixel buffer media that is ready.
SlideMedia *MakeBlankMedia() {
    void *p = std::calloc(1, sizeof(SlideMedia));
    if (!p) return nullptr;
    // Constructed in place because the memory comes from calloc; the failure path below therefore
    // runs the destructor by hand and then calls free.
    SlideMedia *m = new (p) SlideMedia();
    m->picture_buffer = static_cast<uint8_t *>(av_mallocz(4));
    if (!m->picture_buffer) {
        m->~SlideMedia();
        std::free(m);
        return nullptr;
    }
    // The buffer is zeroed, so the colour bytes are already black; byte 3 is alpha, and 255 makes
    // the pixel opaque.
    m->picture_buffer[3] = 255;
    m->type = SLIDE_MEDIA_HOST_BUFFER;
    m->width = 1;
    m->height = 1;
    m->pixel_code = SLIDE_PIX_HOST_BGRA;
    m->picture_size = 4;
    m->ready.store(1);
    return m;
}

// Destroys just the mutexes that were made. If creation fails at index 3, mutexes_made is 3 and
// indices 0 to 2 are destroyed. The reset to 0 makes a repeated call do nothing.
void DestroyMutexes(SlideContext *ctx) {
    for (int i = 0; i < ctx->mutexes_made; ++i) pthread_mutex_destroy(ctx->mutex_at(i));
    ctx->mutexes_made = 0;
}

// The counterpart of placement new on av_mallocz memory; a plain delete would not match that
// allocation.
void FreeRecord(SlideContext *ctx) {
    ctx->~SlideContext();
    av_free(ctx);
}

}  // namespace

void SlideJoinThread(pthread_t &pid) {
    if (pid == 0) return;
    pthread_join(pid, nullptr);
    pid = 0;
}

// The handle stays readable until the join returns. Load and store are separate steps, so two
// callers must not join the same handle at once.
void SlideJoinThread(std::atomic<pthread_t> &pid) {
    const pthread_t thread = pid.load();
    if (thread == 0) return;
    pthread_join(thread, nullptr);
    pid.store(0);
}

void SlideJoinAllThreads(SlideContext *ctx) {
    // Set before the first join, since loops such as the preview's lock wait leave on this flag
    // and a join would otherwise block.
    ctx->stop.store(1);
    SlideJoinThread(ctx->preview_video_pid);
    SlideJoinThread(ctx->audio_dispatch_pid);
    SlideJoinThread(ctx->dispatch_pid);
    SlideJoinThread(ctx->encoder_start_pid);
    SlideJoinThread(ctx->hw_encode_pid);
    SlideJoinThread(ctx->audio_open_pid);
    SlideJoinThread(ctx->decode_group_pid);
    for (SlideMedia *m = ctx->media_list.load(); m; m = m->next.load()) SlideJoinThread(m->close_decoder_pid);
}

// Computes the length without storing it in totaltime, but does set nClockType. Groups ending at
// 10 s with a track ending at 10 s keep the video clock; a track ending at 12 s gives 12 s and the
// audio clock. Empty lists give 0. The lists are walked without a lock taken here.
int64_t SlideGetTotalTime(SlideContext *ctx) {
    int64_t total = 0;
    int clock_type = 0;
    for (SlideGroup *g = ctx->group_list.load(); g; g = g->next.load())
        if (g->end > total) total = g->end;
    for (AudioMedia *t = ctx->audio_media_list.load(); t; t = t->next.load()) {
        if (t->timeline_end > total) {
            total = t->timeline_end;
            clock_type = 1;
        }
    }
    ctx->nClockType.store(clock_type);
    return total;
}

KW_API SlideContext *apiCreateSlide(void) {
    void *p = av_mallocz(sizeof(SlideContext));
    if (!p) return nullptr;
    kw::FFmpegInit();
    SlideRegisterLayerAccess();
    // The creation values are the record's member initialisers.
    SlideContext *ctx = new (p) SlideContext();

    ctx->blank_media = MakeBlankMedia();
    if (!ctx->blank_media) {
        FreeRecord(ctx);
        return nullptr;
    }
    for (int i = 0; i < kSlideMutexCount; ++i) {
        if (pthread_mutex_init(ctx->mutex_at(i), nullptr) != 0) {
            DestroyMutexes(ctx);
            SlideFreeBlankMedia(ctx);
            FreeRecord(ctx);
            return nullptr;
        }
        // Counted one by one, so a failure at the next index undoes exactly those that exist.
        ctx->mutexes_made = i + 1;
    }
    // g_mutex_decode is statically initialised and always exists.
    return ctx;
}

KW_API int apiCloseMediaEditor(SlideContext *ctx) {
    KW_LOG(AV_LOG_VERBOSE, "apiCloseMediaEditor IN handle:%p\n", static_cast<void *>(ctx));
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);

    // The run stops, a blocked apiEditMedia returns, every thread is joined: nothing
    // below is freed while a thread or a call of the project could still use it.
    SlideRunEndForClose(ctx);

    SlideFreeAudioTracks(ctx);
    av_freep(&ctx->frame_buffer);
    av_freep(&ctx->border_frame_buffer);
    av_freep(&ctx->scale_buffer);

    // The list is detached before its groups are freed, so the record no longer points at them
    // during the teardown.
    SlideGroup *groups = ctx->group_list.exchange(nullptr);
    ctx->group_list_trail.store(nullptr);
    ctx->pre_added_group = nullptr;
    SlideFreeGroupTree(groups);
    SlideFreeBlankMedia(ctx);

    SlideFreeMediaList(ctx);
    SlideFreeBlendTrees(ctx);

    std::free(ctx->description);
    ctx->description = nullptr;
    DestroyMutexes(ctx);
    // mutex_run is not among those mutex_at returns, so DestroyMutexes leaves it and it is
    // destroyed separately.
    pthread_mutex_destroy(&ctx->mutex_run);
    FreeRecord(ctx);
    KW_LOG(AV_LOG_VERBOSE, "apiCloseMediaEditor OUT \r\n");
    return 1;
}

// The getters below answer a null handle with a kind-17 code (0.0 for the zoom
// factor); a project handle is required.
KW_API int64_t apiGetTimleLineTime(SlideContext *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return ctx->totaltime.load();
}

KW_API double apiGetZoomFactor(SlideContext *ctx) {
    if (!ctx) return 0.0;
    return static_cast<double>(ctx->zoom_factor);
}

KW_API int apiGetFrameWidth(SlideContext *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return ctx->frame_width;
}

KW_API int apiGetFrameHeight(SlideContext *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return ctx->frame_height;
}

// A null handle gives 0, the same answer as a project whose flag is not set.
KW_API int apiSlideIsAllKeyFrameVideo(SlideContext *ctx) {
    if (!ctx) return 0;
    return ctx->all_key_frame_video.load();
}

KW_API int apiGetLoadFailedFilePath(SlideContext *ctx, char *buffer) {
    if (!ctx || !buffer) return 1;
    // At most 1023 characters are copied, so the caller's buffer needs room for up to 1024 bytes
    // with the terminator. A null handle leaves the buffer untouched and still returns 1.
    size_t n = strnlen(ctx->load_failed_path, sizeof(ctx->load_failed_path) - 1);
    std::memcpy(buffer, ctx->load_failed_path, n);
    buffer[n] = '\0';
    return 1;
}
