// apiEditMedia: renders a project to a file. Decides the kind of output, checks the free
// space, fits oversized pictures, allocates the frame buffers, configures the encoder or
// the GIF writer, starts the export threads and waits for them.
#include <kerrow/blend.h>
#include <kerrow/export.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "audio/audio.h"
#include "common/common.h"
#include "common/guard.h"
#include "common/sync.h"
#include "compositor/compositor.h"
#include "media/media.h"
#include "platform/platform.h"
#include "platform/poll.h"
#include "slide/audio_dispatch.h"
#include "slide/export_driver.h"
#include "slide/export_threads.h"
#include "slide/slide_run.h"
#include "slide/slide_media_open.h"
#include "slide/slide_memory.h"
#include "slide/slide_walk.h"

namespace {

// KindOf picks one kind per run and Run branches on it. Gif and Still run the dispatch thread
// alone and never create a MediaEncoder. Audio skips frame allocation and goes straight to the
// encoder, Quick and Video use both frames and encoder, and Webp and HostEncoded end with a
// not-supported code.
enum class OutputKind { Audio, Gif, Webp, Still, Quick, HostEncoded, Video };

// The first element of the first group shows a media marked for stream copy.
SlideMedia *QuickSource(SlideContext *ctx) {
    // Only the very first element counts: a marked media further along the timeline does not turn
    // the run into a stream copy. A null result covers an empty project too, so KindOf can use it
    // as a plain test.
    SlideGroup *g = ctx->group_list.load();
    SlideGroupElement *e = g ? g->elements.load() : nullptr;
    if (!e || !e->media || !e->media->quick_output || e->media->type < kSlideFirstStreamType) return nullptr;
    return e->media;
}

int ThreadStart(std::atomic<pthread_t> *pid, void *(*fn)(void *), SlideContext *ctx) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, fn, ctx) != 0) {
        pid->store(0);
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    pid->store(thread);
    return 1;
}

// The file a writer opened at the output path, so that the end of the run can tell
// whether what it wrote is still there.
class OutputFile {
public:
    // Notes the file now at `path` (right after the writer opened it).
    void Note(const char *path) {
        struct stat st;
        noted_ = stat(path, &st) == 0;
        if (noted_) {
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
    }
    // 1 when the noted file is still the one at `path`, else kind 13: the output folder
    // or the file was removed or replaced while the run wrote it.
    int StillThere(const char *path) const {
        struct stat st;
        if (stat(path, &st) != 0 || (noted_ && (st.st_dev != dev_ || st.st_ino != ino_))) {
            KW_LOG(AV_LOG_ERROR, "%s the output is gone: %s\n", "apiEditMedia", path);
            return KW_ERR(SLIDE_ERR_WRITE);
        }
        return 1;
    }

private:
    bool noted_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Polls the encoder in short steps, under mutex_encoder, until its writers are done.
void WaitForEncoder(SlideContext *ctx) {
    kw::platform::PollUntil(
        [&] {
            kw::ScopedLock lock(ctx->mutex_encoder);
            MediaEncoder *enc = ctx->encoder;
            if (!enc || !enc->started.load()) return true;
            if (enc->audio_on && !enc->audio_writer_finished.load()) return false;
            if (enc->video_on && enc->video_thread_started && !enc->video_writer_finished.load()) return false;
            return true;
        },
        kExportPollMs);
}

// Closes and clears the encoder under mutex_encoder; its close code (kind 13 for an
// incomplete file) is stored unless a code is stored already.
int CloseEncoder(SlideContext *ctx) {
    // May be called twice in a run: Run closes the encoder on its normal way out, and apiEditMedia
    // calls again to cover early returns. The second call finds a null encoder and returns 1.
    kw::ScopedLock lock(ctx->mutex_encoder);
    if (!ctx->encoder) return 1;
    // Copied out first, since the encoder cannot be read after the close.
    ctx->all_key_frame_video.store(ctx->encoder->all_key_frames.load());
    if (ctx->use_agent_process) ctx->encoder->agent_mode = 1;
    const int r = apiEncoderClose(ctx->encoder);
    // Cleared even when the close fails, so that the same encoder is never closed twice.
    ctx->encoder = nullptr;
    if (r < 0) ExportStoreError(r);
    return r < 0 ? r : 1;
}

// The video dispatch thread: the host renders the frames when it set an encode callback.
void *(*DispatchThread(SlideContext *ctx))(void *) {
    return ctx->cb_video_encode_frame ? ThreadDispatchVideoSurface : ThreadDispatchVideo;
}

// Runs the video dispatch thread alone (GIF, WebP and still outputs) and waits for it.
int RunDispatchAlone(SlideContext *ctx) {
    ctx->video_dispatch_over.store(0);
    const int r = ThreadStart(&ctx->dispatch_pid, DispatchThread(ctx), ctx);
    if (r < 0) return r;
    kw::platform::PollUntil([&] { return ctx->video_dispatch_over.load() != 0; }, kExportPollMs);
    SlideJoinThread(ctx->dispatch_pid);
    return 1;
}

int AllocateFrames(SlideContext *ctx) {
    av_freep(&ctx->frame_buffer);
    av_freep(&ctx->border_frame_buffer);
    ctx->frame_buffer_size = 0;
    const int64_t bytes = static_cast<int64_t>(ctx->frame_width) * ctx->frame_height * 4;
    if (bytes > INT32_MAX) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->frame_buffer = static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(bytes)));
    if (!ctx->frame_buffer) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    ctx->frame_buffer_size = bytes;
    ctx->out_width = ctx->frame_width;
    ctx->out_height = ctx->frame_height;
    if (ctx->black_left > 0 || ctx->black_top > 0 || ctx->black_right > 0 || ctx->black_bottom > 0) {
        ctx->out_width = ctx->frame_width + std::max(ctx->black_left, 0) + std::max(ctx->black_right, 0);
        ctx->out_height = ctx->frame_height + std::max(ctx->black_top, 0) + std::max(ctx->black_bottom, 0);
        const int64_t out = static_cast<int64_t>(ctx->out_width) * ctx->out_height * 4;
        if (out > INT32_MAX) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        ctx->border_frame_buffer = static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(out)));
        if (!ctx->border_frame_buffer) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    return 1;
}

// Video settings of the encoder, as the encoder's setters would make them.
void ConfigureVideo(SlideContext *ctx, MediaEncoder *enc) {
    enc->video_on = 1;
    enc->src_width = ctx->out_width;
    enc->src_height = ctx->out_height;
    enc->src_pix_fmt = AV_PIX_FMT_BGRA;
    apiEncoderSetOutputSize(enc, ctx->out_width, ctx->out_height);
    if (ctx->frame_aspect != 0) enc->display_aspect = ctx->frame_aspect;
    enc->video_bitrate = ExportVideoBitrate(ctx->video_bitrate);
    apiEncoderSetFps(enc, ctx->fps);
    ctx->video_encode_use_cache = (ctx->hw_encoder_enable.load() && !ctx->border_frame_buffer) ? 2 : 1;
    if (ctx->hw_encoder_enable.load()) {
        enc->hw_encode_enabled = 1;
        apiEncoderSetVideoCodec(enc, ctx->video_codec);
    } else if (ctx->video_codec[0]) {
        apiEncoderSetVideoCodec(enc, ctx->video_codec);
    }
    apiEncoderSetVideoPktPushMode(enc, ctx->video_encode_use_cache);
    // The host encodes into its own surfaces (the low 32 bits of its value).
    if (ctx->encoder_surface && ctx->cb_video_encode_frame)
        apiEncoderSetSurfaceCallBack(enc, ctx->encoder_surface & 0xFFFFFFFF);
    if (ctx->x264_preset[0]) snprintf(enc->preset, sizeof enc->preset, "%s", ctx->x264_preset);
    if (ctx->video_profile[0]) snprintf(enc->profile, sizeof enc->profile, "%s", ctx->video_profile);
    const int threads = ExportEncoderThreads(ctx->tasks_threads);
    if (threads > 0) apiEncoderSetEnocdeThreads(enc, threads);
    enc->key_frame_interval = ctx->key_frame_time;
    if (ctx->optimize_for_net) {
        enc->moov_size = static_cast<int>(ctx->totaltime.load() / 1000000) * 1200;
        KW_LOG(AV_LOG_DEBUG, "%s moov_size:%d \n", "apiEditMedia", enc->moov_size);
    }
    if (ctx->description && ctx->description[0]) apiEncoderSetDescription(enc, ctx->description);
}

// Stream copy: the first element media's decoder, whose video stream the encoder copies.
int ConfigureQuick(MediaEncoder *enc, SlideMedia *media) {
    // A decoder that the media already holds is reused as it is. A new one is stored in
    // media->handle only after it has opened with a video stream; on failure it is closed here and
    // the media stays without a handle.
    MediaDecoder *dec = static_cast<MediaDecoder *>(media->handle);
    if (!dec) {
        dec = MediaDecoderLoad(media->path);
        if (!dec) {
            KW_LOG(AV_LOG_ERROR, "MediaDecoderLoad failed! path:%s \n", media->path);
            return KW_ERR(SLIDE_ERR_MEDIA_OPEN);
        }
        if (media->cut_start >= 1 || media->cut_end >= 1) MediaDecoderSetCutTime(dec, media->cut_start, media->cut_end);
        KW_LOG(AV_LOG_DEBUG, "%s g_mutex_decode line:%d\n", "apiEditMedia", __LINE__);
        // Held to the end of this block, so it covers the open, the close after a failure and the
        // storing of the handle.
        kw::ScopedLock lock(g_mutex_decode);
        const int r = MediaDecoderOpen(dec);
        if (r < 0 || !dec->video_stream) {
            MediaDecoderClose(dec);
            return KW_ERR(SLIDE_ERR_MEDIA_OPEN);
        }
        media->handle = dec;
    }
    // The encoder gets a pointer into the decoder, so the decoder must stay open for as long as
    // the encoder uses the stream.
    enc->video_source_stream = dec->video_stream;
    enc->video_on = 1;
    return 1;
}

// The audio tracks of the run (step of the driver): opened or sought to their cut
// start, the encoder's audio set up. `music_length` gets the length of the background
// music. 1, 0 when there are none, or a negative code.
int ConfigureAudio(SlideContext *ctx, MediaEncoder *enc, bool audio_only, int64_t *music_length) {
    AudioMedia *first = ctx->audio_media_list.load();
    if (!first) return 0;
    for (AudioMedia *a = first; a; a = a->next.load()) {
        if (audio_only && a->timeline_end.load() > ctx->totaltime.load()) ctx->totaltime.store(a->timeline_end.load());
        if (a->timeline_start.load() > 2000000) break;
        if (!a->decoder.load()) {
            const int r = SlideOpenAudio(ctx, a);
            if (r < 0) return r;
            if (a->failed.load() || !a->decoder.load()) continue;
        } else {
            AudioSeek(a->decoder.load(), a->time_start.load());
        }
        if (a->nType.load() == 1) {
            const int64_t end = a->time_end.load();
            *music_length = end > 0 ? end - a->time_start.load() : AudioInputDurationUs(a->decoder.load());
        }
    }
    apiEncoderSetAudioSrcContext(enc, ctx->audio_channels, ctx->audio_samples);
    // The audio is paced by the video, so what waits for the encoder does not grow with
    // the timeline.
    enc->audio_follow_video.store(0);
    enc->audio_on = 1;
    enc->out_channels = ctx->audio_channels;
    enc->out_sample_rate = ctx->audio_samples;
    const int a = ctx->audio_bitrate > 0 ? ctx->audio_bitrate : 128000;
    enc->audio_bitrate = std::max(a / 1000 * 1000, 16000);
    if (ctx->audio_codec[0]) {
        const int r = apiEncoderSetAudioCodec(enc, ctx->audio_codec);
        if (r < 1) return r;
    }
    ctx->audio_on.store(1);
    return 1;
}

int StartAudioThread(SlideContext *ctx) { return SlideStartAudioDispatch(ctx); }

// A host-encoded export: the surface-push thread (with a host encoder surface), the
// thread that starts the encoder, then the dispatch thread, which joins the first two.
int StartHostEncoded(SlideContext *ctx) {
    ctx->hw_encode_over.store(0);
    {
        kw::ScopedLock lock(ctx->mutex_hw_encode);
        ctx->hw_encode_pending.store(0);
    }
    int r = 1;
    if (ctx->encoder_surface) r = ThreadStart(&ctx->hw_encode_pid, ThreadHWEncode, ctx);
    if (r > 0) r = ThreadStart(&ctx->encoder_start_pid, ThreadEncoderStart, ctx);
    if (r > 0) {
        ctx->video_dispatch_over.store(0);
        r = ThreadStart(&ctx->dispatch_pid, ThreadDispatchVideoSurface, ctx);
    }
    if (r < 0) {
        ctx->stop.store(1);
        SlideJoinThread(ctx->encoder_start_pid);
        SlideJoinThread(ctx->hw_encode_pid);
    }
    return r;
}

// The WebP output: the writer and the video dispatch thread alone.
int RunWebp(SlideContext *ctx) {
    WebpWriter *webp = nullptr;
    const int o = WebpWriterOpen(&webp, ctx->out_path, ctx->out_width, ctx->out_height, ctx->fps, ctx->webp_quality);
    if (o < 1) return o;
    ctx->webp_writer = webp;
    OutputFile out;
    out.Note(ctx->out_path);
    const int d = RunDispatchAlone(ctx);
    const int c = WebpWriterClose(ctx->webp_writer);
    ctx->webp_writer = nullptr;
    const int last = kw::GetLastError();
    if (d < 0) return d;
    if (last < 0) return last;
    return c < 0 ? c : out.StillThere(ctx->out_path);
}

// Audio-only output: the encoder with audio alone and the mixing thread.
int RunAudioOnly(SlideContext *ctx, MediaEncoder *enc) {
    int r = apiEncoderEncode(enc);
    if (r < 1) return r;
    OutputFile out;
    out.Note(ctx->out_path);
    r = StartAudioThread(ctx);
    if (r < 0) return r;
    WaitForEncoder(ctx);
    // The mixing thread pushes under mutex_encoder: it ends before the encoder goes.
    SlideJoinThread(ctx->audio_dispatch_pid);
    r = CloseEncoder(ctx);
    return r < 0 ? r : out.StillThere(ctx->out_path);
}

// `start` is a MonotonicMs value, so total_edit_time is in milliseconds. The other figures come
// from global counters that Run zeroes for outputs with pictures once the space check has passed.
void PrintTotals(int64_t start) {
    char line[512];
    snprintf(line, sizeof line,
             "total_decode_time:%lld total_decode_nv12_time:%lld total_encode_time:%lld total_poll_time:%lld "
             "total_process_frame_time:%lld total_get_idle_encode_frame:%lld total_edit_time:%lld\n ",
             static_cast<long long>(g_nTotalDecodeTime.load()), static_cast<long long>(g_nTotalDecodeNV12Time.load()),
             static_cast<long long>(g_nTotalEncodeTime.load()), static_cast<long long>(g_nTotalPollTime.load()),
             static_cast<long long>(g_nTotalProcessFrameTime.load()),
             static_cast<long long>(g_nTotalIdleEncodeFrame.load()),
             static_cast<long long>(kw::platform::MonotonicMs() - start));
    KW_LOG(AV_LOG_INFO, "%s", line);
    fputs(line, stdout);
    fflush(stdout);
}

OutputKind KindOf(SlideContext *ctx, const char *ext) {
    // The order of the tests decides. This one comes first, so a project without media or groups
    // becomes an audio export even when the path ends in .mp4.
    if (ExportIsAudioOnlyExtension(ext) || !ctx->media_list.load() || !ctx->group_list.load()) return OutputKind::Audio;
    if (strlen(ext) == 4 && strcasecmp(ext, ".gif") == 0) return OutputKind::Gif;
    if (strlen(ext) == 5 && strcasecmp(ext, ".webp") == 0) return OutputKind::Webp;
    if (strcasecmp(ext, ".png") == 0 || strcasecmp(ext, ".jpg") == 0 || strcasecmp(ext, ".bmp") == 0)
        return OutputKind::Still;
    // Tested after the picture formats, so a clip marked for stream copy is still rendered when
    // the path ends in .gif. It also goes before the host's encode callback.
    if (QuickSource(ctx)) return OutputKind::Quick;
    if (ctx->cb_video_encode_frame) return OutputKind::HostEncoded;
    return OutputKind::Video;
}

// The run after the checks: everything that waits for threads.
int Run(SlideContext *ctx, const char *ext, int64_t start) {
    const OutputKind kind = KindOf(ctx, ext);
    const bool audio_only = kind == OutputKind::Audio;
    if (audio_only) {
        ctx->audio_only_output = 1;
    } else {
        ctx->audio_only_output = 0;
        const int64_t total = ctx->totaltime.load();
        if (ExportNeedsMoreSpace(ctx->free_space_size, total, ctx->audio_bitrate, ctx->video_bitrate))
            return KW_ERR(SLIDE_ERR_NO_SPACE);
        kw::SetLastError(0);
        g_nTotalDecodeTime.store(0);
        g_nTotalDecodeNV12Time.store(0);
        g_nTotalEncodeTime.store(0);
        g_nTotalPollTime.store(0);
        g_nTotalProcessFrameTime.store(0);
        g_nTotalIdleEncodeFrame.store(0);
        if (!ctx->cb_video_encode_frame) ExportFitPictures(ctx);
        ctx->gif_output = kind == OutputKind::Gif;
        ctx->webp_output = kind == OutputKind::Webp;
        if (ctx->frame_width <= 0) ctx->frame_width = 640;
        if (ctx->frame_height <= 0) ctx->frame_height = 360;
        if (ctx->fps < 1.0) ctx->fps = 24.0;
        if (ctx->video_bitrate <= 0) ctx->video_bitrate = 768;
        const int r = AllocateFrames(ctx);
        if (r < 0) return r;
        ctx->still_output = 0;
        // A host encoder surface needs the host's encode callback.
        if (kind == OutputKind::Video && ctx->encoder_surface) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        if (kind == OutputKind::Webp) return RunWebp(ctx);
        if (kind == OutputKind::Gif) {
            GifWriter *gif = nullptr;
            const int g = GifWriterOpen(&gif, ctx->out_path, ctx->out_width, ctx->out_height, ctx->fps, ctx->gif_repeat);
            if (g < 1) return g < 0 ? g : KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
            ctx->gif_writer = gif;
            OutputFile out;
            out.Note(ctx->out_path);
            const int d = RunDispatchAlone(ctx);
            const int c = GifWriterClose(ctx->gif_writer);
            ctx->gif_writer = nullptr;
            if (d < 0) return d;
            if (c < 0) return c;
            const int last = kw::GetLastError();
            return last < 0 ? last : out.StillThere(ctx->out_path);
        }
        if (kind == OutputKind::Still) {
            ctx->still_output = 1;
            const int d = RunDispatchAlone(ctx);
            ctx->still_output = 0;
            const int last = kw::GetLastError();
            // The picture is written at once: it only has to be there.
            return d < 0 ? d : (last < 0 ? last : OutputFile().StillThere(ctx->out_path));
        }
    }

    // The encoder.
    {
        kw::ScopedLock lock(ctx->mutex_encoder);
        if (ctx->encoder) {
            if (ctx->use_agent_process) ctx->encoder->agent_mode = 1;
            apiEncoderClose(ctx->encoder);
            ctx->encoder = nullptr;
        }
    }
    MediaEncoder *enc = apiEncoderCreate();
    if (!enc) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    {
        kw::ScopedLock lock(ctx->mutex_encoder);
        ctx->encoder = enc;
    }
    if (kind == OutputKind::Quick) {
        const int r = ConfigureQuick(enc, QuickSource(ctx));
        if (r < 0) return r;
    } else if (!audio_only) {
        ConfigureVideo(ctx, enc);
    }
    int64_t music_length = 0;
    ctx->audio_on.store(0);
    int have_audio = 0;
    if (kind != OutputKind::Quick) {
        have_audio = ConfigureAudio(ctx, enc, audio_only, &music_length);
        if (have_audio < 0) return have_audio;
    }
    if (have_audio > 0 && ctx->recycle_to_audio) {
        const int64_t total = ctx->totaltime.load();
        if (total < music_length && music_length - total > 1000000)
            ExportRescaleTimeline(ctx, static_cast<double>(total) / static_cast<double>(music_length));
        ctx->recycle_to_audio = 0;
    }
    int r = MediaEncoderSetOutPath(enc, ctx->out_path);
    if (r < 0) return r;
    if (audio_only) {
        if (!ctx->audio_media_list.load()) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        if (have_audio <= 0) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        return RunAudioOnly(ctx, enc);
    }

    const bool host_encoded = kind == OutputKind::HostEncoded;
    OutputFile out;
    if (host_encoded) {
        // The encoder is started by its own thread, beside the first frames: the file
        // is made then, and only has to be there at the end.
        r = StartHostEncoded(ctx);
        if (r < 0) return r;
    } else {
        r = apiEncoderEncode(enc);
        if (r < 1) return r;
        out.Note(ctx->out_path);
        ctx->video_dispatch_over.store(0);
        r = ThreadStart(&ctx->dispatch_pid, kind == OutputKind::Quick ? ThreadDispatchVideoQuick : ThreadDispatchVideo,
                        ctx);
        if (r < 0) return r;
    }
    if (have_audio > 0) {
        r = StartAudioThread(ctx);
        if (r < 0) {
            ctx->stop.store(1);
            SlideJoinThread(ctx->dispatch_pid);
            SlideJoinThread(ctx->encoder_start_pid);
            return r;
        }
    }
    // The host-encode thread waits for the encoder's writers itself.
    if (!host_encoded) WaitForEncoder(ctx);
    SlideJoinThread(ctx->dispatch_pid);
    SlideJoinThread(ctx->encoder_start_pid);
    SlideJoinThread(ctx->hw_encode_pid);
    if (have_audio > 0) SlideJoinThread(ctx->audio_dispatch_pid);
    if (kind == OutputKind::Quick) WaitForEncoder(ctx);
    CloseEncoder(ctx);
    if (kind == OutputKind::Quick) SlideFreeAllGroupListMemory(ctx);
    (void)start;
    const int last = kw::GetLastError();
    if (last < 0) return last;
    const int there = out.StillThere(ctx->out_path);
    if (there < 0) ExportStoreError(there);
    return there;
}

}  // namespace

bool ExportIsAudioOnlyExtension(const char *ext) {
    // `ext` starts with its dot. Four characters are compared without regard to case, so .WAV
    // matches and .mp4 does not.
    static const char *const kAudio[] = {".mp3", ".m4a", ".m4r", ".aac", ".wav"};
    for (const char *a : kAudio)
        if (strncasecmp(ext, a, 4) == 0) return true;
    return false;
}

bool ExportNeedsMoreSpace(double free_mib, int64_t total_us, int audio_bitrate, int video_kbps) {
    const int64_t a = audio_bitrate > 0 ? audio_bitrate : 128000;
    const int64_t v = video_kbps > 0 ? static_cast<int64_t>(video_kbps) * 1000 : 768000;
    const int64_t bytes_per_second = (a + v) / 8;
    const double need = static_cast<double>(total_us) / 1000000.0 * static_cast<double>(bytes_per_second) / 1048576.0;
    KW_LOG(AV_LOG_DEBUG, "%s(%p) space_need:%.3f free_space_size:%.3f total_bitrate:%d\n", "apiEditMedia",
           static_cast<void *>(nullptr), need, free_mib, static_cast<int>(a + v));
    return free_mib > 0 && free_mib < need + 5;
}

int ExportVideoBitrate(int kbps) {
    // Widened to 64 bits before the product, so a huge setting is capped and does not overflow.
    // Results up to 20000 are replaced by 200000, not just raised to the limit: 20 kbps gives
    // 200000, while 21 kbps stays 21000.
    int64_t b = static_cast<int64_t>(kbps) * 1000;
    if (b <= 20000) b = 200000;
    if (b > 100000000) b = 100000000;
    return static_cast<int>(b);
}

int ExportEncoderThreads(int tasks_threads) { return tasks_threads >= 1 ? std::min(tasks_threads, 4) : 0; }

void ExportFitSize(int width, int height, int frame_width, int frame_height, int *out_w, int *out_h, float *fsws) {
    // Shrinks only when both sides exceed the frame, so 4000 x 800 in a 1920 x 1080 frame is kept
    // with a factor of 1.
    if (frame_width < width && frame_height < height) {
        float f = 0.95f;
        int w = static_cast<int>(width * f), h = static_cast<int>(height * f);
        // The goal is the frame's area, not its sides. For 2010 x 1010 in 1900 x 900 (1710000
        // pixels), 0.95 gives 1909 x 959 = 1830731, still too many; 0.9025 gives 1814 x 911 =
        // 1652554 and ends the loop. One side may therefore stay longer than the frame's.
        while (static_cast<int64_t>(w) * h > static_cast<int64_t>(frame_width) * frame_height) {
            f = f * 0.95f;
            w = static_cast<int>(width * f);
            h = static_cast<int>(height * f);
        }
        *out_w = w;
        *out_h = h;
        *fsws = f;
        return;
    }
    *out_w = width;
    *out_h = height;
    *fsws = 1.0f;
}

void ExportFitPictures(SlideContext *ctx) {
    for (SlideMedia *m = ctx->media_list.load(); m; m = m->next.load())
        if (m->type >= kSlideFirstStreamType || m->alias_source) m->fSws = 0;
    for (SlideGroup *g = ctx->group_list.load(); g; g = g->next.load()) {
        for (SlideGroupElement *e = g->elements.load(); e; e = e->next.load()) {
            SlideMedia *m = e->media;
            if (!m || m->alias_source || m->type >= kSlideFirstStreamType || m->fSws != 0) continue;
            if (m->src_width <= 0 || m->src_height <= 0) continue;
            // A picture opened before (by a snapshot or a preview) holds pixels of its
            // earlier size: it is opened again at the size fitted here.
            if (m->picture_buffer || m->handle) SlideCloseMedia(ctx, m, 1);
            const int angle = (((m->angleSelf + m->angleUser) % 360) + 360) % 360;
            const bool quarter = angle == 90 || angle == 270;
            const int w = quarter ? m->src_height : m->src_width, h = quarter ? m->src_width : m->src_height;
            KW_LOG(AV_LOG_DEBUG, "%s media_list w_base:%d h_base:%d angle:%d angleUser:%d \n", "apiEditMedia", w, h,
                   m->angleSelf, m->angleUser);
            ExportFitSize(w, h, ctx->frame_width, ctx->frame_height, &m->width, &m->height, &m->fSws);
            if (quarter) std::swap(m->width, m->height);
            KW_LOG(AV_LOG_DEBUG, "%s media_list w:%d h:%d fSws:%.1f src w:%d h:%d\n", "apiEditMedia", m->width,
                   m->height, m->fSws, m->src_width, m->src_height);
            for (int i = 0; i < m->clip_count && m->clip_list; i++) {
                SlideClipKeyFrame &k = m->clip_list[i];
                k.left *= m->fSws;
                k.top *= m->fSws;
                k.right *= m->fSws;
                k.bottom *= m->fSws;
            }
        }
    }
    for (int pass = 0; pass < 2; pass++)
        for (SlideGroup *g = ctx->group_list.load(); g; g = g->next.load())
            for (SlideGroupElement *e = g->elements.load(); e; e = e->next.load())
                if (e->media && e->layer_context && (e->media->alias_source != nullptr) == (pass == 1))
                    apiFilterSyncClipRect(e->layer_context);
}

namespace {

// apiEditMedia once the project counts the call: the run from its claim to its release.
int EditMedia(SlideContext *ctx) {
    if (!ctx->out_path[0]) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const char *ext = strrchr(ctx->out_path, '.');
    if (!ext) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    {
        // One run at a time: refused beside a preview, a snapshot-mode thread or
        // another export, with nothing changed; what an earlier run left is joined.
        SlideRunHold hold(ctx);
        if (hold.Claim(SLIDE_RUN_EXPORT) < 1) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    // Every thread of the run, this one included, reports into the run's own word.
    ctx->run_error.store(0);
    kw::RunErrorScope bind(&ctx->run_error);
    // A stop left by an error or a still export does not end this run; the run plays
    // until it ends, pauses or is stopped.
    ctx->stop.store(0);
    ctx->play_status.store(SLIDE_STATUS_PLAYING);
    ExportRunStarts(ctx);
    ctx->edit_progress.store(0);
    {
        // The run starts at its window, not where an earlier preview was asked to go.
        kw::ScopedLock lock(ctx->mutex_seek);
        ctx->seek_time = ctx->limit_out_start > 0 ? ctx->limit_out_start : 0;
        ctx->seek_video_req.store(ctx->limit_out_start > 0 ? 1 : 0);
        ctx->seek_audio_req.store(ctx->limit_out_start > 0 ? 1 : 0);
    }
    if (ctx->limit_out_end > 0) ctx->totaltime.store(ctx->limit_out_end);
    const int64_t start = kw::platform::MonotonicMs();
    ctx->encoder_ready.store(0);
    ctx->nSkipDecode.store(0);
    ctx->walk_seek_request.store(0);
    ctx->failure_reported.store(0);
    SlideAttachPendingBlendRoot(ctx);
    // A cut list of one media is walked as the preview walks it, also when no preview
    // was prepared before.
    ctx->same_media = SlideDetectSameMedia(ctx);
    KW_LOG(AV_LOG_INFO, "%s(%p) path:%s\n", "apiEditMedia", static_cast<void *>(ctx), ctx->out_path);
    KW_LOG(AV_LOG_INFO, "%s(%p) szExt:%s\n", "apiEditMedia", static_cast<void *>(ctx), ext);
    int r = kw::Guarded(KW_ERR(SLIDE_ERR_NO_MEMORY), KW_ERR(SLIDE_ERR_FAILED), [&] { return Run(ctx, ext, start); });
    // Whatever ended the run, no thread of it is left and the encoder is closed.
    ctx->stop.store(ctx->stop.load() || r < 0);
    SlideJoinThread(ctx->dispatch_pid);
    SlideJoinThread(ctx->encoder_start_pid);
    SlideJoinThread(ctx->hw_encode_pid);
    SlideJoinThread(ctx->audio_dispatch_pid);
    CloseEncoder(ctx);
    if (ctx->gif_writer) {
        GifWriterClose(ctx->gif_writer);
        ctx->gif_writer = nullptr;
    }
    if (ctx->webp_writer) {
        WebpWriterClose(ctx->webp_writer);
        ctx->webp_writer = nullptr;
    }
    // A project that closes under the run stopped it: what was written is not the file.
    if (ctx->closing.load() && r > 0) r = KW_ERR(SLIDE_ERR_FAILED);
    ctx->play_status.store(SLIDE_STATUS_STOPPED);
    KW_LOG(AV_LOG_INFO, "%s(%p) ret:%d\n", "apiEditMedia", static_cast<void *>(ctx), kw::GetLastError());
    PrintTotals(start);
    {
        SlideRunHold hold(ctx);
        hold.Release(SLIDE_RUN_EXPORT);
    }
    return r;
}

}  // namespace

KW_API int apiEditMedia(SlideContext *ctx) {
    KW_LOG(AV_LOG_INFO, "%s(%p) IN\n", "apiEditMedia", static_cast<void *>(ctx));
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->export_calls.fetch_add(1);
    const int r = EditMedia(ctx);
    // The last touch of the project: a project that closes is freed once the count is 0.
    ctx->export_calls.fetch_sub(1);
    KW_LOG(AV_LOG_INFO, "%s(%p) Out\n", "apiEditMedia", static_cast<void *>(ctx));
    return r;
}
