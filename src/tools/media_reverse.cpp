// The reverse tool's handle: creation, the setters, progress, stop and close, and the
// small helpers that the driver and the worker threads share.
#include "tools/media_reverse.h"

#include "common/common.h"
#include "common/ownership.h"
#include "common/sync.h"
#include "platform/platform.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// Starts null, so StartReverseThread calls pthread_create until a function is stored. It is atomic
// because it may be set on one thread while another is starting workers.
std::atomic<kw::tools::ReverseThreadStart> g_thread_start{nullptr};

}  // namespace

// ------------------------------------------------------------------ shared helpers

void MediaReverseRecord(MediaReverseContext *ctx, int code) {
    // Codes of 0 and above are no errors and are dropped here, since 0 in result means that
    // nothing has failed yet.
    if (!ctx || code >= 0) return;
    int32_t none = 0;
    // The exchange succeeds only while result is still 0, so when several threads fail at once the
    // first error stays and later ones are ignored.
    ctx->result.compare_exchange_strong(none, code);
}

int MediaReverseInterruptCallback(void *opaque) {
    auto *ctx = static_cast<MediaReverseContext *>(opaque);
    // FFmpeg gives up a blocking read when this returns non-zero, so a set stop flag also ends a
    // wait inside the input.
    return ctx ? ctx->stop.load() : 0;
}

bool MediaReverseEncoderFinished(const MediaEncoder *enc) {
    if (!enc) return true;
    if (enc->audio_on && !enc->audio_writer_finished.load()) return false;
    // A video writer that was never started never sets its finished flag, so it counts as
    // finished; otherwise a caller polling this would wait for ever.
    return !enc->video_on || enc->video_writer_finished.load() || !enc->video_thread_started;
}

void MediaReverseSampleFrames(const uint8_t *src, uint8_t *dst, int bytes) {
    // The division drops an incomplete frame at the end: its bytes are neither moved nor copied.
    const int frames = bytes / kReverseFrameBytes;
    if (src == dst) {
        // In place, frames are swapped from both ends towards the middle, so none is overwritten
        // before it is saved. With 12 bytes, A B C becomes C B A in one swap and B stays.
        for (int i = 0, j = frames - 1; i < j; ++i, --j) {
            uint8_t t[kReverseFrameBytes];
            std::memcpy(t, dst + size_t(i) * kReverseFrameBytes, kReverseFrameBytes);
            std::memcpy(dst + size_t(i) * kReverseFrameBytes, dst + size_t(j) * kReverseFrameBytes,
                        kReverseFrameBytes);
            std::memcpy(dst + size_t(j) * kReverseFrameBytes, t, kReverseFrameBytes);
        }
        return;
    }
    // This copy needs buffers that do not overlap in part; only the identical buffer is handled
    // above.
    for (int i = 0; i < frames; ++i)
        std::memcpy(dst + size_t(i) * kReverseFrameBytes, src + size_t(frames - 1 - i) * kReverseFrameBytes,
                    kReverseFrameBytes);
}

bool MediaReverseLetterbox(int pw, int ph, int ow, int oh, LetterboxBox *box) {
    if (pw < 1 || ph < 1 || ow < 1 || oh < 1) return false;
    // Multiplying crosswise in 64 bits compares the aspects exactly, without rounding. 1280x720 in
    // 1920x1080 gives 1382400 on both sides, so the result is false and box is left unwritten.
    if (int64_t(pw) * oh == int64_t(ow) * ph) return false;
    const float a = float(pw) / float(ph);
    const float A = float(ow) / float(oh);
    // The output is wider than the picture: full height, bars left and right. 640x480 in 1920x1080
    // becomes 1440x1080 at x 240.
    if (A > a) {
        box->height = oh;
        box->width = int(float(oh) * a) & ~1;
        box->x = (ow - box->width) / 2;
        box->y = 0;
    } else {
        // The output is narrower than the picture: full width, bars above and below. 1920x1080 in
        // 1080x1920 gives a height of 607, made even as 606, at y 657; the offset itself may be
        // odd.
        box->width = ow;
        box->height = int(float(ow) / a) & ~1;
        box->x = 0;
        box->y = (oh - box->height) / 2;
    }
    return true;
}

void kw::tools::SetReverseThreadStartForTest(ReverseThreadStart start) { g_thread_start.store(start); }

int kw::tools::StartReverseThread(pthread_t *thread, void *(*routine)(void *), void *arg) {
    ReverseThreadStart start = g_thread_start.load();
    return start ? start(thread, nullptr, routine, arg) : pthread_create(thread, nullptr, routine, arg);
}

// ------------------------------------------------------------------ the run's settings

namespace {

// The first `n` characters of `ext` are `prefix`, any case.
bool ExtBegins(const char *ext, const char *prefix) {
    // Only the prefix's length is compared, so a longer extension that begins with it matches too.
    // A null extension matches nothing.
    return ext && strncasecmp(ext, prefix, strlen(prefix)) == 0;
}

// Rounds down to even; a side of 0 or less is the source's.
int32_t EvenSide(int32_t set, int32_t source) { return (set > 0 ? set : source) & ~1; }

}  // namespace

int MediaReverseMakePlan(const MediaReverseContext *ctx, const char *in_ext, const char *out_ext,
                         const MediaAudioInfo &audio, const MediaVideoInfo &video, MediaReversePlan *plan) {
    *plan = MediaReversePlan{};
    // A missing picture side or one of these extensions is enough to choose the audio path,
    // whatever else the input holds.
    plan->audio_only = video.nWidth < 1 || video.nHeight < 1 || ExtBegins(in_ext, ".mp3") ||
                       ExtBegins(in_ext, ".flac") || ExtBegins(in_ext, ".wav") || ExtBegins(out_ext, ".mp3") ||
                       ExtBegins(out_ext, ".wav");

    plan->audio_channels = ctx->audio_channels > 0 ? ctx->audio_channels : 2;
    plan->audio_sample_rate = ctx->audio_sample_rate > 0 ? ctx->audio_sample_rate : 44100;
    // The setting is in kb/s and the source's rate in b/s. A source of 128500 b/s becomes 128 and
    // then 128000; an unknown rate of 0 ends at the floor of 16000.
    const int64_t akbps = ctx->audio_bitrate > 0 ? ctx->audio_bitrate : audio.nBitrate / 1000;
    plan->audio_bitrate = int32_t(std::max<int64_t>(16000, akbps * 1000));
    // The video fields keep their defaults from here on, so an audio-only run is not refused for
    // its picture size.
    if (plan->audio_only) return 1;

    double fps = ctx->fps;
    if (fps <= 1.0) fps = video.dFrameRate;
    // Written as a negation so that a source rate that is not a number also becomes 24. A source
    // of 25 stays 25, and one of 60 becomes 30.
    if (!(fps > 1.0)) fps = 24.0;
    else if (fps >= 30.0) fps = 30.0;
    plan->fps = fps;

    plan->width = EvenSide(ctx->output_width, video.nWidth);
    plan->height = EvenSide(ctx->output_height, video.nHeight);
    // Rounding to even turns a side of 1 into 0, which is refused here. The 64-bit product keeps a
    // four-byte-per-pixel picture within an int: 32768x16384 would need 2147483648 bytes, one more
    // than INT_MAX.
    if (plan->width < 1 || plan->height < 1 || int64_t(plan->width) * plan->height * 4 > INT_MAX)
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);

    int64_t vkbps = ctx->video_bitrate;
    // Only a rate taken from the source is held to at least 500 kb/s; a host's own lower value
    // passes on to the limits below.
    if (vkbps <= 0) vkbps = std::clamp<int64_t>(video.nBitrate / 1000, 500, 100000);
    int64_t bps = vkbps * 1000;
    if (bps <= 20000) bps = 200000;
    plan->video_bitrate = std::min<int64_t>(bps, 100000000);

    // The source's display aspect holds only for a picture of the same proportions. From
    // 1920x1080, 1280x720 keeps it, while 854x480 does not (922320 against 921600).
    const bool keeps_aspect = int64_t(plan->width) * video.nHeight == int64_t(plan->height) * video.nWidth;
    if (video.dDisplayAspect > 0 && keeps_aspect) plan->display_aspect = video.dDisplayAspect;
    if (ctx->encoder_threads > 0) plan->threads = std::min(ctx->encoder_threads, 4);
    return 1;
}

// ------------------------------------------------------------------ the handle

KW_API MediaReverseContext *apiMediaReverseCreate(void) {
    kw::FFmpegInit();
    MediaReverseContext *ctx = kw::NewRecord<MediaReverseContext>();
    if (!ctx) return nullptr;
    if (!PacketQueueInit(&ctx->pictures)) {
        kw::DeleteRecord(ctx);
        return nullptr;
    }
    ctx->pictures.kind = kPacketQueueStampedFrames;
    // A host that never calls apiMediaReverseSetAudioMode gets reversed audio.
    ctx->audio_mode = MEDIA_REVERSE_AUDIO_REVERSED;
    return ctx;
}

KW_API int apiMediaReverseUseFast(MediaReverseContext *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->fast = 1;
    return 1;
}

KW_API int apiMediaReverseSetInputFile(MediaReverseContext *ctx, const char *path) {
    if (!ctx || !path || !*path) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return kw::CopyFixed(ctx->input_path, path) ? 1 : KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
}

// Both times are stored as given; their order and range are not checked here.
KW_API int apiMediaReverseSetCutTime(MediaReverseContext *ctx, int64_t start, int64_t end) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->cut_start = start;
    ctx->cut_end = end;
    return 1;
}

KW_API int apiMediaReverseSetMaxInputBufferSize(MediaReverseContext *ctx, int32_t size) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->max_input_buffer = size;
    return 1;
}

KW_API int apiMediaReverseSetDecoderSurfaceCallback(MediaReverseContext *ctx, int64_t surface_value) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->surface_value = surface_value;
    return 1;
}

KW_API int apiMediaReverseSetLoadDataCallBack(MediaReverseContext *ctx, MediaLoadDataCallBack callback, void *user) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->load_data = callback;
    ctx->load_data_user = user;
    return 1;
}

KW_API int apiMediaReverseSetMaxCacheSize(MediaReverseContext *ctx, int32_t mib) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->cache_size_mib = mib;
    return 1;
}

KW_API int apiMediaReverseSetOutputSize(MediaReverseContext *ctx, int32_t width, int32_t height) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->output_width = width;
    ctx->output_height = height;
    return 1;
}

KW_API int apiMediaReverseSetOutputPath(MediaReverseContext *ctx, const char *path) {
    if (!ctx || !path || !*path) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return kw::CopyFixed(ctx->output_path, path) ? 1 : KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
}

// The stored rate lies between 8 and 30, so after this call MediaReverseMakePlan no longer falls
// back to the source's rate.
KW_API int apiMediaReverseSetFps(MediaReverseContext *ctx, double fps) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Not a number is taken as the lowest rate.
    ctx->fps = fps >= 8.0 ? std::min(fps, 30.0) : 8.0;
    return 1;
}

KW_API int apiMediaReverseSetVideoBitrate(MediaReverseContext *ctx, int32_t kbps) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->video_bitrate = kbps;
    return 1;
}

KW_API int apiMediaReverseSetVideoEncoder(MediaReverseContext *ctx, const char *name) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // A null or empty name counts as success and leaves an earlier choice in place.
    if (!name || !*name) return 1;
    return kw::CopyFixed(ctx->video_codec, name) ? 1 : KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
}

KW_API int apiMediaReverseSetEnocdeThreads(MediaReverseContext *ctx, int32_t count) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->encoder_threads = count;
    return 1;
}

KW_API int apiMediaReverseSetAudioMode(MediaReverseContext *ctx, int32_t mode) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->audio_mode = mode;
    return 1;
}

KW_API int apiMediaReverseSetAudioChannels(MediaReverseContext *ctx, uint32_t channels) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // A count outside 1 to 6 is ignored, yet the call still returns 1 and the earlier value stays.
    if (channels >= 1 && channels <= 6) ctx->audio_channels = int32_t(channels);
    return 1;
}

KW_API int apiMediaReverseSetAudioSamples(MediaReverseContext *ctx, uint32_t rate) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (rate >= 8000 && rate <= 48000) ctx->audio_sample_rate = int32_t(rate);
    return 1;
}

KW_API int apiMediaReverseSetAudioBitrate(MediaReverseContext *ctx, float kbps) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // The fraction is dropped, so 127.9 is stored as 127. A value that is not a number fails both
    // tests and changes nothing.
    if (kbps >= 16.0f && kbps <= 664.0f) ctx->audio_bitrate = int32_t(kbps);
    return 1;
}

KW_API int apiMediaReverseSetAudioEncoder(MediaReverseContext *ctx, const char *name) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!name || !*name) return 1;
    return kw::CopyFixed(ctx->audio_codec, name) ? 1 : KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
}

KW_API double apiMediaReverseGetProgress(MediaReverseContext *ctx) { return ctx ? ctx->progress.load() : 0.0; }

void MediaReverseAbort(MediaReverseContext *ctx) {
    // The flag is set before the lock is taken, so polling threads see it even while another
    // thread holds the encoder mutex.
    ctx->stop.store(1);
    kw::ScopedLock lock(ctx->encoder_mutex);
    // The lock is held through the call so that a running encode cannot clear the pointer between
    // the test and its use.
    if (ctx->encoder) apiEncoderStop(ctx->encoder);
}

KW_API int apiMediaReverseStop(MediaReverseContext *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // The file keeps what the run made: the encoder writes every picture it was given,
    // and the audio ends with the last of them.
    ctx->stop.store(1);
    kw::ScopedLock lock(ctx->encoder_mutex);
    // Unlike MediaReverseAbort, this leaves the encoder running so that it can finish the file.
    if (ctx->encoder) MediaEncoderEndAudioWithVideo(ctx->encoder);
    return 1;
}

KW_API int apiMediaReverseClose(MediaReverseContext *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Set before running is read, so that a run starting at this moment finds the flag and is
    // stopped rather than missed.
    ctx->closing.store(1);
    if (ctx->running.load()) {
        // The run still uses the handle, so nothing may be freed until running falls to 0.
        MediaReverseAbort(ctx);
        while (ctx->running.load()) kw::platform::SleepMs(5);
    }
    PacketQueueFlush(&ctx->pictures);
    MediaEncoder *enc = nullptr;
    {
        // The pointer is taken out under the lock and closed after it is released, so the mutex is
        // not held during the close.
        kw::ScopedLock lock(ctx->encoder_mutex);
        enc = ctx->encoder;
        ctx->encoder = nullptr;
    }
    if (enc) apiEncoderClose(enc);
    if (ctx->media) MediaClose(ctx->media);
    ctx->media = nullptr;
    av_freep(&ctx->letterbox_scaled);
    av_freep(&ctx->letterbox_frame);
    // The mutexes go last because the flush and the lock above still need them. The host must make
    // no further call with this handle.
    pthread_mutex_destroy(&ctx->pictures.mutex);
    pthread_cond_destroy(&ctx->pictures.cond);
    pthread_mutex_destroy(&ctx->encoder_mutex);
    kw::DeleteRecord(ctx);
    return 1;
}
