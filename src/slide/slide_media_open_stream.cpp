// SlideOpenMedia for stream media: the decoder's load and open, its settings, the
// choice between software decoding and host surfaces, the geometry, the picture
// buffer, a pending seek and the pre-decode up to the first frame.
#include "slide/slide_media_open.h"
#include "slide/slide_media_open_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "common/sync.h"
#include "media/media.h"
#include "platform/platform.h"
#include "slide/slide_walk.h"

namespace {

// Atomic, so it can be swapped while other threads open decoders. OpenCoder loads it once, so the
// pointer it tests is the one it calls.
std::atomic<SlideOpenCoderFn> g_open_coder_for_test{nullptr};

constexpr int64_t kLargeFramePixels = 2211840;  // 2048 x 1080
constexpr int kReducedLongSide = 1920;

int OpenCoder(MediaDecoder *decoder) {
    if (SlideOpenCoderFn fn = g_open_coder_for_test.load()) return fn(decoder);
    return MediaDecoderOpenCoder(decoder);
}

// True when the media heads the list and has no successor; the rest of the list need not be
// walked.
bool OnlyMedia(SlideContext *ctx, const SlideMedia *media) {
    SlideMedia *first = ctx->media_list.load();
    return first == media && !first->next.load();
}

}  // namespace

void SlideSetOpenCoderForTest(SlideOpenCoderFn fn) { g_open_coder_for_test.store(fn); }

namespace kw::slide {

void CloseDecoder(MediaDecoder *decoder) {
    if (!decoder) return;
    // The key-frame reader leaves at its next poll; the close joins it.
    decoder->abort.store(1);
    kw::ScopedLock lock(MediaDecoderCodecLock(decoder));
    MediaDecoderClose(decoder);
}

// Only positive marks lower the global counts, and both marks end at 0, so a second call changes
// nothing. A negative mark left by a close is wiped without being subtracted.
void UncountDecoder(SlideMedia *media) {
    if (media->hw_decoder_counted > 0) g_nHwCodecOpened.fetch_sub(1);
    if (media->sw_decoder_counted > 0) g_nSwCodecOpened.fetch_sub(1);
    media->hw_decoder_counted = 0;
    media->sw_decoder_counted = 0;
}

// An alias is resolved one step, to its source, so both give the host the same number. A handle of
// 0x7F12345678 gives 0x12345678; with bit 31 set the result is negative.
int SurfaceId(const SlideMedia *media) {
    const SlideMedia *shown =
        media->type == SLIDE_MEDIA_VISUAL_ALIAS && media->alias_source ? media->alias_source : media;
    return static_cast<int>(reinterpret_cast<uintptr_t>(shown) & 0xFFFFFFFFu);
}

namespace {

// Closes the media's decoder and clears the handle (its counts lowered).
void DropDecoder(SlideMedia *media) {
    CloseDecoder(SlideMediaDecoder(media));
    media->handle = nullptr;
    UncountDecoder(media);
    media->ready.store(0);
}

// Step: load and open the file; the decoder is on the media afterwards.
int LoadDecoder(SlideContext *ctx, SlideMedia *media) {
    ResetDelivered(media);
    MediaDecoder *dec = MediaDecoderLoad(media->path);
    if (!dec) {
        KW_LOG(AV_LOG_ERROR, "MediaDecoderLoad failed! path:%s \n", media->path);
        return LoadFailed(ctx, media, KW_ERR(SLIDE_ERR_MEDIA_OPEN));
    }
    if (media->cut_start > 0 || media->cut_end > 0) MediaDecoderSetCutTime(dec, media->cut_start, media->cut_end);
    if (ctx->probe_size > 0) {
        KW_LOG(AV_LOG_VERBOSE, "MediaDecoderSetProbesize   probesize:%d\n", ctx->probe_size);
        MediaDecoderSetProbesize(dec, ctx->probe_size);
    }
    dec->audio_off = 1;
    // Opening the input probes the file: no codec of the decoder's own is opened yet, so
    // no process-wide lock is needed.
    const int r = MediaDecoderOpen(dec);
    if (r < 0) {
        CloseDecoder(dec);
        KW_LOG(AV_LOG_ERROR, "MediaDecoderOpen failed! ret:%d path:%s \n", r, media->path);
        return r;
    }
    media->handle = dec;
    media->opened_once = 1;
    if (media->hw_decoder_counted < 0) media->hw_decoder_counted = 0;  // a new decoder: nothing counted yet
    return 1;
}

// Step: filter, output format, hardware switch and threads.
void ApplySettings(SlideContext *ctx, SlideMedia *media, MediaDecoder *dec) {
    // These settings reach a decoder right after its load and before its codecs open. OpenStream
    // does not come here for a decoder that is already on the media, so a filter changed later
    // waits for the next load.
    if (media->filter_changed.load()) {
        MediaDecoderSetFilter(dec, media->ffmpeg_filter);
        media->filter_changed.store(0);
    }
    // Nothing downstream of an internal export without host callbacks takes NV12:
    // such media decode to 32-bit.
    if (!ctx->cb_video_frame_ui && !ctx->cb_video_encode_frame) media->decoder_output_format = kSlideDecodeBGRA;
    // A source with alpha is forced to 32-bit output even if NV12 was chosen, and its resource id
    // is dropped.
    if (dec->alpha || media->decoder_output_format == kSlideDecodeBGRA) {
        media->decoder_output_format = kSlideDecodeBGRA;
        media->resource_id = 0;
    }
    // A user filter keeps hardware decoding from being switched on here.
    if (!media->ffmpeg_filter && ctx->hw_decoder_enable.load()) dec->enable_hw_decode = 1;
    // The project's own thread setting wins. Without one, a media that is alone in the project
    // gets a thread per processor, and with several media the decoder keeps the count it came
    // with.
    if (ctx->tasks_threads > 0) dec->thread_count = ctx->tasks_threads;
    else if (OnlyMedia(ctx, media)) dec->thread_count = GetProcessorCount();
    if (media->speed > 0 && media->speed < 1.0 && media->frame_interpolation) {
        // Slowed playback is filled up with interpolated frames: 25 fps at speed 0.5 asks for
        // 50.000. An unknown rate counts as 15, and the result stops at 120, so 30 fps at speed
        // 0.1 gives 120 and not 300.
        const double base = dec->frame_rate > 0 ? dec->frame_rate : 15.0;
        const double fps = std::min(120.0, base / media->speed);
        char filter[64];
        snprintf(filter, sizeof(filter), "minterpolate='fps=%.3f'", fps);
        KW_LOG(AV_LOG_VERBOSE, "MediaDecoderSetFilter szFilter:%s\n", filter);
        MediaDecoderSetFilter(dec, filter);
        dec->rebuild_filter = 1;
        // Replaces the thread count chosen above, the project's own setting included.
        dec->thread_count = GetProcessorCount();
    }
}

// Step: host surfaces or software. 0 to go on, 1 when the codecs wait for a forced open.
int ChooseSurfaces(SlideContext *ctx, SlideMedia *media, MediaDecoder *dec, int force) {
    if (ctx->decoder_surface_mode <= 0 || !ctx->decoder_surface) return 0;
    // Computed in 64 bits, since the product of two int sizes can overflow an int.
    const int64_t area = int64_t(dec->src_width) * dec->src_height;
    // Small pictures stay in software, but only when they are plain: known size, normal speed, no
    // turn by the file or the user, and YUV420P. One condition that fails sends the media on
    // towards host surfaces.
    const bool software = dec->src_width > 0 && dec->src_height > 0 && area <= ctx->software_decode_size &&
                          media->speed == 1.0 && dec->rotation == 0 && media->angleUser == 0 && dec->video_stream &&
                          dec->video_stream->codecpar->format == AV_PIX_FMT_YUV420P;
    if (software || media->user_output_format) return 0;
    KW_LOG(AV_LOG_INFO, "SlideOpenMedia g_nHwCodecOpened:%d g_nHwCodecMax:%d force:%d\n", g_nHwCodecOpened.load(),
           g_nHwCodecMax.load(), force);
    // An open ahead of time stops here with the file loaded but the codecs closed, so it takes
    // none of the limited hardware codecs. The media stays not ready and a later forced open
    // continues from this decoder.
    if (force < SLIDE_OPEN_NOW) return 1;
    // With all hardware codecs in use, host surfaces are not switched on and the open still goes
    // on to OpenCodecs.
    if (g_nHwCodecOpened.load() < g_nHwCodecMax.load())
        MediaDecoderEnableOPAQUE(dec, media->resource_id, 1, ctx->decoder_surface, media->max_input_buffer_size);
    return 0;
}

// Step: the codecs. 0 to go on, else the result to give.
int OpenCodecs(SlideContext *ctx, SlideMedia *media, MediaDecoder *dec, int force) {
    if (dec->coders_open) return 0;
    int r;
    {
        kw::ScopedLock lock(MediaDecoderCodecLock(dec));
        KW_LOG(AV_LOG_VERBOSE, "SlideOpenMedia MediaDecoderOpenCoder in g_nSwCodecOpened:%d g_nHwCodecOpened:%d g_nHwCodecMax:%d\n",
               g_nSwCodecOpened.load(), g_nHwCodecOpened.load(), g_nHwCodecMax.load());
        r = OpenCoder(dec);
        KW_LOG(AV_LOG_VERBOSE, "SlideOpenMedia MediaDecoderOpenCoder out g_nSwCodecOpened:%d g_nHwCodecOpened:%d g_nHwCodecMax:%d\n",
               g_nSwCodecOpened.load(), g_nHwCodecOpened.load(), g_nHwCodecMax.load());
    }
    if (r < 0) {
        KW_LOG(AV_LOG_ERROR, "MediaDecoderOpenCoder failed! ret:%d path:%s \n", r, media->path);
        return force == SLIDE_OPEN_NOW ? r : 1;
    }
    UncountDecoder(media);  // a decoder is counted once, for the codecs open now
    if (dec->opaque) {
        media->hw_decoder_counted = 1;
        g_nHwCodecOpened.fetch_add(1);
    } else {
        media->sw_decoder_counted = 1;
        g_nSwCodecOpened.fetch_add(1);
    }
    (void)ctx;
    return 0;
}

// Step: the delivered size and rotation. 0 to go on, or kind 3.
int SetGeometry(SlideContext *ctx, SlideMedia *media, MediaDecoder *dec) {
    if (!dec->video_stream || dec->video_stream_index < 0) {
        LoadFailed(ctx, media, 0);
        DropDecoder(media);
        return KW_ERR(SLIDE_ERR_MEDIA_OPEN);
    }
    const AVCodecParameters *par = dec->video_stream->codecpar;
    int w = par->width, h = par->height;
    if (ctx->cb_video_frame_ui || ctx->cb_video_encode_frame) {
        dec->host_rotates = 1;  // the host turns and mirrors the coded picture itself
    } else {
        const int rot = (((dec->rotation + media->angleUser) % 360) + 360) % 360;
        dec->rotation_out = rot;
        dec->flip_out = media->flip & 3;
        if (rot == 90 || rot == 270) std::swap(w, h);
    }
    if (w < 1 || h < 1) {
        LoadFailed(ctx, media, 0);
        DropDecoder(media);
        return KW_ERR(SLIDE_ERR_MEDIA_OPEN);
    }
    media->src_width = media->width = w;
    media->src_height = media->height = h;
    media->angleSelf = dec->rotation;
    return 0;
}

// Step: hardware frames above 2048 x 1080 come reduced.
void ReduceLargeFrames(SlideContext *ctx, SlideMedia *media, MediaDecoder *dec) {
    const int w = media->width, h = media->height;
    if (int64_t(w) * h <= kLargeFramePixels) return;
    const bool encode = ctx->cb_video_encode_frame != nullptr;
    // An encode whose output has at least as many pixels as the source keeps the full size.
    if (encode && int64_t(ctx->out_width) * ctx->out_height >= int64_t(w) * h) return;
    int rw, rh;
    if (w >= h) {
        rw = encode && ctx->out_width > 0 ? ctx->out_width : kReducedLongSide;
        // The long side is fixed and the short one follows in proportion, rounded down to an even
        // number: 3840x2160 becomes 1920x1080, and 3840x1606 gives 803, then 802. The 64-bit
        // product keeps h * rw from overflowing.
        rh = static_cast<int>(int64_t(h) * rw / w) & ~1;
    } else {
        rh = encode && ctx->out_height > 0 ? ctx->out_height : kReducedLongSide;
        rw = static_cast<int>(int64_t(w) * rh / h) & ~1;
    }
    // Only the decoder's resize request is set; the media's width and height stay, and the picture
    // buffer is still sized from them.
    dec->gpu_resize_width = rw;
    dec->gpu_resize_height = rh;
}

// Step: the picture buffer of a software decoder. 0 to go on, else the result.
int EnsurePictureBuffer(SlideContext *ctx, SlideMedia *media, MediaDecoder *dec, int force) {
    // A decoder on host surfaces gets no picture buffer here.
    if (dec->opaque) return 0;
    const int64_t pixels = int64_t(media->width) * media->height;
    const bool nv12 = media->decoder_output_format == kSlideDecodeNV12;
    // NV12 reserves 3 bytes a pixel and 32-bit output 4, so 1920x1080 needs 6220800 or 8294400
    // bytes.
    int64_t bytes = pixels * (nv12 ? 3 : 4);
    // A buffer from an earlier open is kept when it is large enough, and the memory budget does
    // not change.
    if (media->picture_buffer && media->picture_size >= bytes) return 0;
    // Sizes above INT32_MAX count as a failed allocation, because picture_size is an int.
    uint8_t *buffer = bytes <= INT32_MAX ? static_cast<uint8_t *>(av_malloc(bytes)) : nullptr;
    if (!buffer && force == SLIDE_OPEN_NOW) {
        bytes = media->width + pixels * 3 / 2;
        buffer = bytes <= INT32_MAX ? static_cast<uint8_t *>(av_malloc(bytes)) : nullptr;
    }
    if (!buffer) {
        DropDecoder(media);
        return force == SLIDE_OPEN_NOW ? KW_ERR(SLIDE_ERR_NO_MEMORY) : 1;
    }
    // 128 is neutral chroma, so the planes behind the luma hold no colour cast before the first
    // frame arrives.
    if (media->decoder_output_format != kSlideDecodeBGRA && bytes > pixels)
        memset(buffer + pixels, 128, size_t(bytes - pixels));
    // The new buffer is allocated before the lock is taken. Under it the old one is freed and the
    // budget lowered by the old picture_size, which has to happen before that field is
    // overwritten.
    kw::ScopedLock lock(ctx->mutex_media_memory);
    if (media->picture_buffer) {
        av_free(media->picture_buffer);
        ctx->nMemMalloced.fetch_sub(media->picture_size);
    }
    media->picture_buffer = buffer;
    media->picture_size = static_cast<int>(bytes);
    ctx->nMemMalloced.fetch_add(media->picture_size);
    return 0;
}

// Step: play duration, output size, direct output and the FIFO.
void SetOutput(SlideMedia *media, MediaDecoder *dec) {
    // With a cut end the window counts: 3000 to 8000 plays 5000. Without one, the rest of the file
    // does: a duration of 10000 with a cut start of 3000 plays 7000.
    media->play_duration = media->cut_end > 0 ? media->cut_end - media->cut_start : dec->duration - media->cut_start;
    KW_LOG(AV_LOG_VERBOSE, "SlideOpenMedia  src:%dx%d output: %dx%d\n", media->src_width, media->src_height,
           media->width, media->height);
    KW_LOG(AV_LOG_VERBOSE, "MediaDecoderSetFrameSize : width_output %d width_output:%d", media->width, media->height);
    MediaDecoderSetFrameSize(dec, media->width, media->height);
    // Direct output needs a picture that is neither scaled, turned nor flipped on its way; a turn
    // left to the host does not count. Otherwise MediaDecoderInit is given zeros for the size.
    const bool plain = dec->src_width == media->width && dec->src_height == media->height &&
                       (dec->host_rotates || dec->rotation_out == 0) && media->flip == 0;
    MediaDecoderInit(dec, plain ? media->width : 0, plain ? media->height : 0);
    // Created once per decoder. 4096 is only the starting size, as the FIFO grows by itself.
    if (!dec->audio_fifo) dec->audio_fifo = av_fifo_alloc2(4096, 1, AV_FIFO_FLAG_AUTO_GROW);
}

// Step: decode up to the first frame that counts. 1 to go on; 0 after a host-surface
// failure (the media stays not ready).
int PreDecode(SlideContext *ctx, SlideMedia *media, MediaDecoder *dec, int force) {
    if (force != SLIDE_OPEN_SOON && !media->nDecodeToStartFrame && media->cut_start <= 0) return 1;
    const bool to_target = media->seek_done != 0;
    while (!ctx->stop.load() && !ctx->nSkipDecode.load()) {
        // Reading packets takes no process-wide lock (only codecs opened again would).
        int r = MediaDecoderReadPacket(dec);
        if (r < 0) break;
        // Decoding may fall back from hardware and take g_mutex_decode itself: never
        // under it here.
        int64_t t = 0;
        r = MediaDecoderDecodeFrame(dec, &t, 0);
        if (r < 0) {
            KW_LOG(AV_LOG_WARNING, "SlideOpenMedia  MediaDecoderDecodeFrame failed!\n");
            if (!dec->opaque) break;
            media->tried_and_failed = 1;
            {
                kw::ScopedLock lock(g_mutex_decode);
                MediaDecoderCloseCoder(dec);
            }
            UncountDecoder(media);
            MediaDecoderSeek(dec, 0);
            KW_LOG(AV_LOG_INFO, "SlideOpenMedia out 2! handle:%p\n", static_cast<void *>(dec));
            return 0;
        }
        if (r == 0) continue;
        // The frame stays in the decoder for the walk, which shows it when its time comes.
        NotePendingFrame(media, dec, t);
        const bool from_start = media->nDecodeToStartFrame != 0;
        media->nDecodeToStartFrame = 0;
        if (from_start && ctx->play_status.load() == SLIDE_STATUS_PAUSED) break;
        // Up to the frame shown at the cut start (its display interval reaches past 0).
        if ((media->cut_start <= 0 && !to_target) || t + MediaDecoderFrameDurationUs(dec) > 0) break;
    }
    return 1;
}

// Steps from the host-surface choice on, for a loaded decoder.
int OpenLoaded(SlideContext *ctx, SlideMedia *media, MediaDecoder *dec, int force) {
    // The order of the steps matters: the geometry gives the size the buffer is allocated for, and
    // the seek sets seek_done, which PreDecode reads to know that it has a target.
    if (!dec->coders_open && ChooseSurfaces(ctx, media, dec, force) > 0) return 1;
    int r = OpenCodecs(ctx, media, dec, force);
    if (r != 0) return r;
    if ((r = SetGeometry(ctx, media, dec)) != 0) return r;
    ReduceLargeFrames(ctx, media, dec);
    if ((r = EnsurePictureBuffer(ctx, media, dec, force)) != 0) return r;
    SetOutput(media, dec);
    if (media->pending_seek_time > 0) {
        r = MediaDecoderSeek(dec, media->pending_seek_time);
        // A failed seek returns before the ready flag is set and leaves pending_seek_time in
        // place, so the next open tries it again.
        if (r < 1) return r;
        media->last_seek_time = media->pending_seek_time;
        media->pending_seek_time = -1;
        media->seek_done = 1;
    }
    media->tried_and_failed = 0;
    if (PreDecode(ctx, media, dec, force) == 0) return 1;
    KW_LOG(AV_LOG_VERBOSE, "SlideOpenMedia out 3! handle:%p\n", static_cast<void *>(dec));
    // Set last, once codecs, buffer and position are in place.
    media->ready.store(1);
    media->cut_changed.store(0);
    return 1;
}

// Gives 1 when the closing thread still runs (and the open waits for a later call).
bool WaitForClosingThread(SlideMedia *media, int force) {
    if (!media->close_decoder_pid) return false;
    // Only a forced open waits for a thread that is still closing. Other opens give way and are
    // tried again by a later call.
    if (media->close_state.load() != 2 && force != SLIDE_OPEN_NOW) {
        KW_LOG(AV_LOG_VERBOSE, "SlideOpenMedia wait close_decoder_pid 3\n");
        return true;
    }
    KW_LOG(AV_LOG_VERBOSE, "SlideOpenMedia wait close_decoder_pid 1\n");
    pthread_join(media->close_decoder_pid, nullptr);
    media->close_decoder_pid = 0;
    media->close_state.store(0);
    KW_LOG(AV_LOG_VERBOSE, "SlideOpenMedia wait close_decoder_pid 2\n");
    return false;
}

}  // namespace

// A ready media needs at most a seek, a loaded one that is not ready goes on from its codecs, and
// a changed cut window or a missing decoder means a full load. The closing thread is checked first
// because it clears the handle read next.
int OpenStream(SlideContext *ctx, SlideMedia *media, int force) {
    if (WaitForClosingThread(media, force)) return 1;
    if (MediaDecoder *dec = SlideMediaDecoder(media)) {
        if (!media->cut_changed.load()) {
            if (!media->ready.load()) {
                // Keeps a media whose host-surface decode failed from being tried again on each
                // early call. A forced open still goes through, and OpenLoaded clears the mark.
                if (force == SLIDE_OPEN_SOON && media->tried_and_failed) {
                    KW_LOG(AV_LOG_VERBOSE, "SlideOpenMedia have tried, but failed, so skip\n");
                    return 1;
                }
                ResetDelivered(media);
                KW_LOG(AV_LOG_VERBOSE, "SlideOpenMedia only dexmuer\n");
                return OpenLoaded(ctx, media, dec, force);
            }
            // A negative time means that no seek waits. Zero does count as a seek here, unlike in
            // OpenLoaded, which acts only on times above 0.
            if (media->pending_seek_time < 0) {
                KW_LOG(AV_LOG_VERBOSE, "SlideOpenMedia  out! line:%d\n", __LINE__);
                return 1;
            }
            const int r = MediaDecoderSeek(dec, media->pending_seek_time);
            // For results above 1 the delivered frames stay valid; failures and a result of 1
            // reset them.
            if (r <= 1) ResetDelivered(media);
            if (r < 1) return r;
            media->last_seek_time = media->pending_seek_time;
            media->pending_seek_time = -1;
            media->seek_done = 1;
            KW_LOG(AV_LOG_VERBOSE, "SlideOpenMedia out 1\n");
            return 1;
        }
        DropDecoder(media);  // the cut window changed: open anew
        media->cut_changed.store(0);
    }
    int r = LoadDecoder(ctx, media);
    if (r < 0) return r;
    MediaDecoder *dec = SlideMediaDecoder(media);
    ApplySettings(ctx, media, dec);
    return OpenLoaded(ctx, media, dec, force);
}

}  // namespace kw::slide
