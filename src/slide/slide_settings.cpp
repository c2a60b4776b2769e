// Project output settings, host callbacks, hardware switches and the process-wide
// hooks. The setters check the handle (and a range) and store one value; they
// return kind-17 codes without writing the last-error word.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "common/sync.h"
#include "media/media.h"
#include "platform/platform.h"
#include "platform/poll.h"
#include "slide/slide_context.h"
#include "slide/slide_media_open.h"
#include "slide/slide_run.h"
#include "slide/snapshot_exclusion.h"

namespace {

// A setting that a run reads while it goes on is not changed under it: the frame size
// and rate under any run, the border, output path and window under an export.
bool RunReads(SlideContext *ctx, bool export_only) {
    // Asking can block: while another call holds the run, for example one that is starting its
    // threads, the setter waits here. On a thread of the run itself the hold takes nothing, so a
    // setter called from a host callback gets its answer without waiting.
    SlideRunHold hold(ctx);
    const SlideRunKind active = hold.Active();
    // A snapshot-mode thread counts as an export here, as it does for edits. A preview does not,
    // so the settings that pass true can change while one plays, even from a preview callback.
    if (export_only) return active == SLIDE_RUN_EXPORT || active == SLIDE_RUN_SNAPSHOT;
    // The thread is tested apart from the kind, so a call from a run's own thread is refused
    // whatever Active reports.
    return hold.on_run_thread() || active != SLIDE_RUN_NONE;
}

}  // namespace

KW_API int apiSetProbesize(SlideContext *ctx, int bytes) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // 32 is also the lowest probesize FFmpeg's own option accepts. A call with 31 is refused and
    // the earlier value stays.
    if (bytes < 32) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->probe_size = bytes;
    KW_LOG(AV_LOG_VERBOSE, "apiSetProbesize :%d", bytes);
    return 1;
}

// A null callback is accepted and replaces the earlier one, unlike in the image, video and encode
// setters, which refuse null and keep what they had.
KW_API int apiSetMsgCallbak(SlideContext *ctx, SlideMsgCallback cb, void *user) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->msg_callback = cb;
    ctx->msg_user_data = user;
    return 1;
}

// Reads one atomic and takes no lock, so a host can poll it from any thread, callbacks included. A
// null project answers 0, not an error code.
KW_API int apiGetSlidePlayStatus(SlideContext *ctx) {
    if (!ctx) return 0;
    return ctx->play_status.load();
}

KW_API int apiSetLoadImageCallback(SlideContext *ctx, SlideLoadImageCallback cb, void *user) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Null is refused before either field is written, so the earlier callback keeps the user
    // pointer it was registered with.
    if (!cb) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->pCBLoadImage = cb;
    ctx->load_image_user_data = user;
    return 1;
}

KW_API int apiSetLoadBigImageCallback(SlideContext *ctx, SlideLoadBigImageCallback cb, void *user) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!cb) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->pCBLoadBigImage = cb;
    ctx->load_big_image_user_data = user;
    return 1;
}

KW_API int apiSetLoadVideoCallback(SlideContext *ctx, SlideLoadVideoCallback cb, void *user) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!cb) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->pCBLoadVieo = cb;
    ctx->load_video_user_data = user;
    return 1;
}

// Both callbacks share one user pointer and both are replaced on every call. A host that wants to
// change only one must pass the other again, because a null clears it.
KW_API int apiSetPreviewCallback(SlideContext *ctx, SlidePreviewVideoCallback video,
                                 SlidePreviewAudioCallback audio, void *user) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->cb_video_frame_ui = video;
    ctx->preview_audio_callback = audio;
    ctx->preview_user_data = user;
    return 1;
}

KW_API int apiSetEncodeCallback(SlideContext *ctx, SlideEncodeFrameCallback cb, void *user) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!cb) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->cb_video_encode_frame = cb;
    ctx->encode_user_data = user;
    return 1;
}

// There is no result to report through, so a null project is ignored silently. A null callback is
// stored and so removes the earlier one.
KW_API void apiSetCloseSurfaceCallback(SlideContext *ctx, SlideCloseSurfaceCallback cb, void *user) {
    if (!ctx) return;
    ctx->close_surface_callback = cb;
    ctx->close_surface_user_data = user;
}

KW_API int apiSetDecoderSurfaceCallback(SlideContext *ctx, int value) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->decoder_surface = value;
    // The mode becomes 2 whatever the value is, 0 included, so passing 0 does not undo an earlier
    // call.
    ctx->decoder_surface_mode = 2;
    return 1;
}

KW_API int apiSetEncoderSurfaceCallback(SlideContext *ctx, int value) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->encoder_surface = value;
    return 1;
}

KW_API int apiSetTasksThreads(SlideContext *ctx, int count) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (count < 0) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Larger counts are capped, not refused: 3 stays 3, 9 becomes 4, and 0 is stored as 0. Only a
    // negative count is an error.
    ctx->tasks_threads = count < 4 ? count : 4;
    return 1;
}

KW_API int apiSetVideoEncodeUseCache(SlideContext *ctx, int mode) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->video_encode_use_cache = mode;
    return 1;
}

KW_API int apiSetSoftwareDecodeSize(SlideContext *ctx, int area) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (area <= 0) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->software_decode_size = area;
    return 1;
}

KW_API int apiSetDescription(SlideContext *ctx, const char *text) {
    KW_LOG(AV_LOG_VERBOSE, "apiSetDescription\n");
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!text || !text[0]) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // The old text goes before the new one is copied, so `text` must not point into the stored
    // description. If the copy then fails, the field is null and the earlier text is lost.
    std::free(ctx->description);
    // The project owns this copy and the caller may free its own at once. strdup allocates with
    // malloc, so it must be released with free and not with av_free.
    ctx->description = strdup(text);
    if (!ctx->description) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    return 1;
}

KW_API int apiSetFrameSize(SlideContext *ctx, int width, int height) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_VERBOSE, "apiSetFrameSize width:%d, height:%d", width, height);
    // The sizes are tested first, so a bad one is answered without taking the run's mutex. Callers
    // cannot tell a bad size from a refusal during a run: both give the same code.
    if (width <= 0 || height <= 0 || RunReads(ctx, false)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->frame_width = width;
    ctx->frame_height = height;
    return 1;
}

KW_API int apiSetFrameAppendBlackSize(SlideContext *ctx, int left, int top, int right, int bottom) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_VERBOSE, "apiSetFrameAppendBlackSize %d %d %d %d", left, top, right, bottom);
    if (left < 0 || right < 0) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (bottom < 0 || RunReads(ctx, true)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Nothing is stored until the checks have passed, so a refused call leaves the earlier border
    // whole.
    ctx->black_left = left;
    ctx->black_top = top;
    ctx->black_right = right;
    ctx->black_bottom = bottom;
    return 1;
}

KW_API int apiSetFrameAspect(SlideContext *ctx, double aspect) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_VERBOSE, "apiSetFrameAspect apsect:%.3f", aspect);
    ctx->frame_aspect = aspect;
    return 1;
}

KW_API int apiSetVideoBitrate(SlideContext *ctx, int kbps) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->video_bitrate = kbps;
    return 1;
}

KW_API int apiSetVideoCodec(SlideContext *ctx, const char *name) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!name) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_VERBOSE, "apiSetVideoCodec vcodec:%s\n", name);
    // An empty name is not refused before the copy, unlike an empty output path. A failed copy
    // gives the same code as a null name.
    if (!kw::CopyFixed(ctx->video_codec, name)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return 1;
}

KW_API int apiSetX264Preset(SlideContext *ctx, const char *name) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!name) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!kw::CopyFixed(ctx->x264_preset, name)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return 1;
}

KW_API int apiSetVideoProfile(SlideContext *ctx, const char *name) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!name) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!kw::CopyFixed(ctx->video_profile, name)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return 1;
}

KW_API int apiSetKeyFrameTime(SlideContext *ctx, double seconds) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->key_frame_time = seconds;
    return 1;
}

KW_API int apiSetOptimizeForNet(SlideContext *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // A one-way switch: the call has no parameter to turn it off again. The GIF repeat, agent
    // process and recycle-to-audio setters work the same way.
    ctx->optimize_for_net = 1;
    return 1;
}

KW_API int apiSetGifFps(SlideContext *ctx, double fps) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_VERBOSE, "apiSetGifFps fps:%.3f \n", fps);
    // Written so that a NaN is refused too.
    if (!(fps >= 1.0 && fps <= 60.0) || RunReads(ctx, false)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // This is the field apiSetPreviewFps writes too, so the later call wins: 15 set here and then
    // 30 set there leaves 30 for both uses.
    ctx->fps = fps;
    return 1;
}

KW_API int apiSetPreviewFps(SlideContext *ctx, double fps) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_VERBOSE, "apiSetPreviewFps fps:%.3f \r\n", fps);
    if (RunReads(ctx, false)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->fps = fps;
    return 1;
}

KW_API int apiSetGifRepeat(SlideContext *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->gif_repeat = 1;
    return 1;
}

KW_API int apiSetWebPQuality(SlideContext *ctx, int quality) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Both ends are allowed: 1 and 100 pass, while 0 and 101 are refused and the earlier quality
    // stays.
    if (quality < 1 || quality > 100) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->webp_quality = quality;
    return 1;
}

KW_API int apiSetAudioBitrate(SlideContext *ctx, int bps) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_VERBOSE, "apiSetAudioBitrate :%d", bps);
    if (bps < 1 || bps > 644000) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->audio_bitrate = bps;
    return 1;
}

KW_API int apiSetAudioChannels(SlideContext *ctx, int channels) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_VERBOSE, "apiSetAudioChannels :%d", channels);
    if (channels < 1 || channels > 6) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->audio_channels = channels;
    return 1;
}

KW_API int apiSetAudioSamples(SlideContext *ctx, int rate) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_VERBOSE, "apiSetAudioSamples :%d", rate);
    // Only the bounds are tested, not whether the rate is a common one: 44100 passes and so does
    // 12345, while 96000 is refused.
    if (rate < 1 || rate > 48000) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->audio_samples = rate;
    return 1;
}

KW_API int apiSetAudioCodec(SlideContext *ctx, const char *name) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!name) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_VERBOSE, "apiSetAudioCodec szCodec:%s\n", name);
    if (!kw::CopyFixed(ctx->audio_codec, name)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return 1;
}

KW_API int apiSetOutPath(SlideContext *ctx, const char *path) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // The order matters: the null test protects the read of the first character, and the run is
    // asked only about a usable path.
    if (!path || !path[0] || RunReads(ctx, true)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!kw::CopyFixed(ctx->out_path, path)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return 1;
}

KW_API int apiSetFreeSpaceSize(SlideContext *ctx, double mib) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Written as a negated comparison so that a NaN is refused along with 0 and negative sizes;
    // `mib <= 0` would let it through.
    if (!(mib > 0)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->free_space_size = mib;
    return 1;
}

KW_API int apiSetLimitOutTime(SlideContext *ctx, int64_t start, int64_t end) {
    if (!ctx || RunReads(ctx, true)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // A negative start is raised to 0, but the end is stored as given and is not compared with the
    // start: (-5, 3000) becomes 0 and 3000.
    ctx->limit_out_start = start > 0 ? start : 0;
    ctx->limit_out_end = end;
    return 1;
}

KW_API int apiEditMediaUseAgentProcess(SlideContext *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->use_agent_process = 1;
    return 1;
}

KW_API int apiSetSlideRecyleToAudio(SlideContext *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_VERBOSE, "apiSetSlideRecyleToAudio\n");
    ctx->recycle_to_audio = 1;
    return 1;
}

KW_API int apiSetCloseDecoderThreadMode(SlideContext *ctx, int mode) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->close_decoder_thread_mode = mode;
    return 1;
}

KW_API int apiPrevewSetFrameSizePerBuffer(SlideContext *ctx, int count) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->frame_size_per_buffer = count;
    return 1;
}

KW_API int apiPreviewEnableRecycle(SlideContext *ctx, int on) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Stored atomically and without asking about a run, so the switch can be flipped while a
    // preview is playing.
    ctx->recycle.store(on);
    return 1;
}

KW_API int apiEnableHWDecoder(SlideContext *ctx, int enable) {
    KW_LOG(AV_LOG_VERBOSE, "%s nEnable:%d\n", "apiEnableHWDecoder", enable);
    // A null project gives 0 here and in apiEnableHWEncoder, not an error code as in the other
    // setters, so callers should test for 1. The log line comes first, so a refused call is logged
    // too.
    if (!ctx) return 0;
    ctx->hw_decoder_enable.store(enable);
    return 1;
}

KW_API int apiEnableHWEncoder(SlideContext *ctx, int enable) {
    KW_LOG(AV_LOG_VERBOSE, "%s nEnable:%d\n", "apiEnableHWEncoder", enable);
    if (!ctx) return 0;
    ctx->hw_encoder_enable.store(enable);
    return 1;
}

// ------------------------------------------------------------------ closing host-surface decoders

KW_API int apiCloseAllHWDecoder(SlideContext *ctx) {
    // Works in two passes once the preview rests: the first closes the codec of each open stream
    // media that has one and marks the media not ready, the second moves each stream decoder back
    // to time 0. The handles stay, so the media can be opened again later.
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // It closes codecs that a walk reads without any lock: it waits for a preview to
    // rest, and is refused where no walk rests for it (an export, a snapshot-mode thread)
    // and on a thread of the run itself.
    SlideRunHold hold(ctx);
    // The hold lasts until the function returns, so no run can be claimed while codecs are being
    // closed.
    const SlideRunKind active = hold.Active();
    // A callback on the preview's video thread would otherwise wait below for its own thread to
    // park.
    if (hold.on_run_thread() || active == SLIDE_RUN_EXPORT || active == SLIDE_RUN_SNAPSHOT)
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // The host must pause or stop the preview first. A paused preview still has a living thread,
    // which may not have reached its resting place yet, hence the wait below.
    if (ctx->play_status.load() == SLIDE_STATUS_PLAYING) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!ctx->media_list.load()) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);

    // The finished flag is watched beside the parked one because a finished thread keeps its
    // handle until it is joined and will never park; waiting for parking alone could go on without
    // end.
    KW_LOG(AV_LOG_VERBOSE, "apiCloseAllHWDecoder Check start \r\n");
    // Only a preview video thread parks; without one there is nothing to wait for.
    if (ctx->preview_video_pid != 0)
        kw::platform::PollUntil([ctx] { return ctx->video_parked.load() || ctx->video_dispatch_over.load(); }, 5, 0,
                                &ctx->stop);
    KW_LOG(AV_LOG_VERBOSE, "apiCloseAllHWDecoder Check end \r\n");

    // A parked preview still walks a frame again after an edit, under the frame locks,
    // and its decode-ahead thread opens media under their own locks: both are kept out.
    SlideFrameLocks frame(ctx);
    // Locks are taken in the order run, frame, media, process-wide decoder. Code added here must
    // keep that order.
    for (SlideMedia *m = ctx->media_list.load(); m; m = m->next.load()) {
        // Joined before the media's lock is taken: a close still under way must have ended before
        // the handle is examined, and waiting with the lock held would deadlock if that thread
        // needed it.
        SlideJoinThread(m->close_decoder_pid);
        kw::ScopedLock open(*SlideMediaLock(m));
        // The decoder is dereferenced last, after the type and the handle are known to fit, so
        // pictures and media without a handle never get that far. Testing `ready` makes a second
        // call skip what the first one closed.
        if (m->ready.load() && m->type >= kSlideFirstStreamType && m->handle &&
            SlideMediaDecoder(m)->opaque) {
            // Taken for one media at a time and not around the loop, so decoders of other projects
            // in the process get a turn between two closes.
            kw::ScopedLock lock(g_mutex_decode);
            KW_LOG(AV_LOG_VERBOSE, "%s g_mutex_decode line:%d\n", "apiCloseAllHWDecoder", __LINE__);
            KW_LOG(AV_LOG_VERBOSE, "CLOSE CODER IN LIND:%d \n", __LINE__);
            MediaDecoderCloseCoder(SlideMediaDecoder(m));
            KW_LOG(AV_LOG_VERBOSE, "CLOSE CODER OUT LIND:%d \n", __LINE__);
            // The decoder leaves the hardware count once: the reopen counts it again.
            if (m->hw_decoder_counted) {
                // The count is shared by the whole process: at 3, with two counted media in this
                // list, it ends at 1. Clearing the media's mark keeps a later close from
                // subtracting it again.
                g_nHwCodecOpened.fetch_sub(1);
                m->hw_decoder_counted = 0;
            }
            // The process-wide lock is let go early, but the media's own lock is still held, so
            // whoever takes that one next finds the codec closed and `ready` at 0 together.
            lock.unlock();
            m->ready.store(0);
        }
    }
    // This pass is wider than the first: it also rewinds stream media that were not ready or had
    // no codec to close, as long as they have a handle. The result of the seek is not examined.
    for (SlideMedia *m = ctx->media_list.load(); m; m = m->next.load()) {
        kw::ScopedLock open(*SlideMediaLock(m));
        if (m->type >= kSlideFirstStreamType && m->handle) MediaDecoderSeek(SlideMediaDecoder(m), 0);
    }

    KW_LOG(AV_LOG_VERBOSE, "apiCloseAllHWDecoder out\n");
    // Also the answer when no media had a codec to close.
    return 1;
}

// ------------------------------------------------------------------ process-wide

KW_API void apiSetSupportHWCodecMaxCount(int count) { g_nHwCodecMax.store(count); }

// FFmpeg keeps one log callback for the whole process, so this replaces it for every project. It
// can be called from several threads at once, so the host's function must be thread-safe.
KW_API void apiSetLogCallback(SlideLogCallback cb) {
    // A null callback gives the log back to FFmpeg's own printer.
    av_log_set_callback(cb ? cb : av_log_default_callback);
}

// These hooks take no project: one set here serves every project in the process. Each is swapped
// atomically on its own, and a null is stored like any other value.
KW_API void apiSetOverlayRGB32Callback(OverlayRGB32Callback cb) { kw::g_hooks.overlay.store(cb); }
KW_API void apiSetOverlayRGB32ExCallback(OverlayRGB32ExCallback cb) { kw::g_hooks.overlay_ex.store(cb); }
KW_API void apiSetStretchRGB32Callback(StretchRGB32Callback cb) { kw::g_hooks.stretch.store(cb); }
KW_API void apiSetStretchRGB32AndRotateCallback(StretchRGB32AndRotateCallback cb) {
    kw::g_hooks.stretch_rotate.store(cb);
}
KW_API void apiSetInterpolationCallback(InterpolationCallback cb) { kw::g_hooks.interpolation.store(cb); }

KW_API void apiSetVideoFilterCallback(void *) {}
KW_API void apiSetOverlayRGB32ExCommonCallback(void *) {}

// The records the host exchanges keep their layouts.
static_assert(sizeof(SlideFrame) == 32);
// Inserting or reordering a field, or building for a target whose pointer size shifts the offsets,
// fails here at compile time, before a host can read the wrong bytes.
static_assert(offsetof(SlideFrame, dispatching_time) == 0);
static_assert(offsetof(SlideFrame, flags) == 8);
static_assert(offsetof(SlideFrame, render_list) == 24);
static_assert(sizeof(SlideLoadImageInfo) == 40);
// Worked through: six 4-byte fields fill bytes 0 to 23, so `pixels` starts at 24 without padding,
// `alpha` follows at 32, and its 8 bytes end the record at 40.
static_assert(offsetof(SlideLoadImageInfo, source_width) == 0);
static_assert(offsetof(SlideLoadImageInfo, source_height) == 4);
static_assert(offsetof(SlideLoadImageInfo, width) == 8);
static_assert(offsetof(SlideLoadImageInfo, height) == 12);
static_assert(offsetof(SlideLoadImageInfo, pixel_format) == 16);
static_assert(offsetof(SlideLoadImageInfo, buffer_size) == 20);
static_assert(offsetof(SlideLoadImageInfo, pixels) == 24);
static_assert(offsetof(SlideLoadImageInfo, alpha) == 32);
static_assert(sizeof(SlideLoadVideoInfo) == 64);
// Only some fields are pinned: what lies between `height` at 16 and `rotation` at 48 has no assert
// of its own, so swapping two fields of equal size there would still compile and yet break hosts.
static_assert(offsetof(SlideLoadVideoInfo, duration) == 0);
static_assert(offsetof(SlideLoadVideoInfo, width) == 12);
static_assert(offsetof(SlideLoadVideoInfo, height) == 16);
static_assert(offsetof(SlideLoadVideoInfo, rotation) == 48);
static_assert(offsetof(SlideLoadVideoInfo, max_input_buffer_size) == 52);
static_assert(offsetof(SlideLoadVideoInfo, has_audio) == 56);
