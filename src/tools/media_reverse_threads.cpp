// The reverse tool's worker threads: pictures taken from the end backwards, their
// encoding beside the audio (reversed or forward), and the audio-only reversal.
#include "tools/media_reverse.h"

#include "common/common.h"
#include "platform/platform.h"
#include "platform/poll.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace {

long long LL(int64_t v) { return static_cast<long long>(v); }

// The threads meet in the picture queue: short polls, so neither waits on the other
// longer than it must.
constexpr int kQueuePollMs = 1;

// Pushes PCM to the encoder; a failure is recorded and stops the run. False then.
bool PushAudio(MediaReverseContext *ctx, MediaEncoder *enc, uint8_t *data, int bytes) {
    if (bytes <= 0) return true;
    AudioSampleBuffer samples{data, bytes, 0};
    int r = apiEncoderPushAudio(enc, &samples);
    if (r == 0) r = KW_ERR(SLIDE_ERR_NO_MEMORY);
    if (r < 0) {
        MediaReverseRecord(ctx, r);
        ctx->stop.store(1);
        return false;
    }
    return true;
}

// The sample frame of the worker threads' audio whose interval holds `us` µs (as the
// audio decoder lands a seek and a cut end), and back: the µs of a sample frame rounded
// up, so that a seek there lands on that sample and not the one before.
int64_t SampleAt(int64_t us) { return av_rescale_rnd(us, kReverseAudioRate, 1000000, AV_ROUND_DOWN); }
int64_t SampleTimeUs(int64_t sample) { return av_rescale_rnd(sample, 1000000, kReverseAudioRate, AV_ROUND_UP); }

// ------------------------------------------------------------------ reversed audio

// The range's audio handed out reversed, sample frame by sample frame: read forward in
// windows of up to 600 s from the range's end backwards, each window reversed whole.
// Audio that the file lacks inside the range (it starts later or ends earlier than the
// range) is silence, so the reversed audio stays under its pictures.
struct ReversedAudio {
    MediaReverseContext *ctx = nullptr;
    int64_t first = 0, end = 0;    // the range in sample frames
    int64_t audio_first = 0;       // sample frame at which the file's audio begins
    int64_t window_start = 0;      // first sample frame of the loaded window
    uint8_t *data = nullptr;       // the loaded window, reversed
    int64_t bytes = 0, taken = 0;

    ReversedAudio(MediaReverseContext *c, int64_t range_start_us, int64_t range_end_us) : ctx(c) {
        first = SampleAt(std::max<int64_t>(0, range_start_us));
        // A cut end leaves out the sample it lands in, as the decoder's cut does; the
        // file's end (a packet's end in microseconds) is the nearest sample boundary.
        const int64_t last = ctx->range_cut ? SampleAt(range_end_us)
                                            : av_rescale(range_end_us, kReverseAudioRate, 1000000);
        end = std::max(first, last);
        window_start = end;
        const AudioDecoder *dec = ctx->audio;
        if (dec && dec->stream_start_time != AV_NOPTS_VALUE) {
            const AVRational tb = dec->input->streams[dec->stream_index]->time_base;
            int64_t us = av_rescale_q(dec->stream_start_time, tb, AV_TIME_BASE_Q);
            if (dec->container_start_time != AV_NOPTS_VALUE) us -= dec->container_start_time;
            audio_first = std::max<int64_t>(0, SampleAt(us));
        }
    }
    ~ReversedAudio() { av_free(data); }
    ReversedAudio(const ReversedAudio &) = delete;
    ReversedAudio &operator=(const ReversedAudio &) = delete;

    int64_t TotalBytes() const { return (end - first) * kReverseFrameBytes; }

    // Reads the next window back into `data`: false when none is left or memory is short
    // (the audio then ends early).
    bool LoadWindow() {
        if (window_start <= first || ctx->stop.load()) return false;
        const int64_t b = window_start;
        const int64_t a = std::max(first, b - SampleAt(kReverseSingleWindowUs));
        const int64_t n = b - a;
        auto *grown = static_cast<uint8_t *>(av_realloc(data, size_t(n) * kReverseFrameBytes));
        if (!grown) return false;
        data = grown;
        const int64_t lead = std::clamp<int64_t>(audio_first - a, 0, n);
        std::memset(data, 0, size_t(lead) * kReverseFrameBytes);
        AudioDecoder *dec = ctx->audio;
        dec->time_end.store(SampleTimeUs(b));
        AudioSeek(dec, SampleTimeUs(a + lead));
        const int64_t want = (n - lead) * kReverseFrameBytes;
        int64_t got = 0;
        while (got < want && !ctx->stop.load()) {
            int chunk = int(std::min<int64_t>(want - got, kReverseWindowBytes));
            const int asked = chunk;
            if (AudioGetData(dec, data + lead * kReverseFrameBytes + got, &chunk) < 0) break;
            got += chunk;
            if (chunk < asked) break;  // the file's audio ends inside the window
        }
        got -= got % kReverseFrameBytes;
        std::memset(data + lead * kReverseFrameBytes + got, 0, size_t(want - got));
        MediaReverseSampleFrames(data, data, int(n * kReverseFrameBytes));
        bytes = n * kReverseFrameBytes;
        taken = 0;
        window_start = a;
        return true;
    }

    // Copies up to `want` bytes (whole sample frames) of the reversed audio that follow
    // what was taken: the count, 0 at the end.
    int Take(uint8_t *dst, int want) {
        want -= want % kReverseFrameBytes;
        while (taken == bytes)
            if (!LoadWindow()) return 0;
        const int n = int(std::min<int64_t>(want, bytes - taken));
        std::memcpy(dst, data + taken, size_t(n));
        taken += n;
        return n;
    }
};

}  // namespace

// ------------------------------------------------------------------ pictures

namespace {

// Two pictures of the thread: the one being taken and the last one queued.
struct PicturePair {
    uint8_t *current = nullptr;
    uint8_t *last = nullptr;
    ~PicturePair() {
        av_free(current);
        av_free(last);
    }
};

// Output picture j shows the source frame whose display interval holds the middle of
// its own interval, mirrored: E - (j + 0.5) / fps (the snapshot media answers under the
// interval rule). Exact at any rate, with half a frame to spare either way.
int64_t PictureRequest(const MediaReverseContext *ctx, int64_t E, int64_t j) {
    const double period = 1000000.0 / ctx->run_fps;
    return std::max<int64_t>(0, std::llround(double(E) - (double(j) + 0.5) * period));
}

// The first picture index whose request lies before `end` µs (where the last decodable
// frame's interval ends).
int64_t FirstPictureBefore(const MediaReverseContext *ctx, int64_t E, int64_t end) {
    const double period = 1000000.0 / ctx->run_fps;
    const double j = (double(E) - 0.5 * period - double(end)) / period;
    return j >= 0 ? int64_t(std::floor(j)) + 1 : 0;
}

}  // namespace

void *ThreadSnapshotVideoUseSnapshot(void *arg) {
    auto *ctx = static_cast<MediaReverseContext *>(arg);
    const double period = 1000000.0 / ctx->run_fps;
    const int64_t S = ctx->picture_start;
    const int64_t E = ctx->picture_end;
    int w = ctx->run_width, h = ctx->run_height;
    // A picture of another aspect is taken at the source size and letterboxed later.
    if (int64_t(h) * ctx->source_width != int64_t(w) * ctx->source_height) {
        w = ctx->source_width;
        h = ctx->source_height;
    }
    KW_LOG(AV_LOG_VERBOSE, "ThreadSnapshotVideoUseSnapshot start_time:%lld end_time:%lld \n", LL(S), LL(E));
    ctx->progress.store(0.0);
    if (w < 1 || h < 1 || int64_t(w) * h * 4 > INT32_MAX) {
        MediaReverseRecord(ctx, KW_ERR(SLIDE_ERR_BAD_ARGUMENT));
        ctx->source_done.store(1);
        return nullptr;
    }
    const int bytes = ctx->run_yuv ? w * h * 3 / 2 : w * h * 4;
    const int32_t kind = ctx->run_yuv ? SLIDE_PIX_YUV420P : SLIDE_PIX_HOST_BGRA;
    const int32_t pitch = ctx->run_yuv ? w : w * 4;
    PicturePair pictures;
    int64_t shown = 0;  // pictures queued
    bool have_last = false;
    for (int64_t j = 0; !ctx->stop.load() && period > 0 && double(E) - (double(j) + 0.5) * period >= double(S);) {
        if (!pictures.current && !(pictures.current = static_cast<uint8_t *>(av_malloc(size_t(bytes))))) {
            MediaReverseRecord(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
            ctx->stop.store(1);
            break;
        }
        int64_t at = PictureRequest(ctx, E, j);
        const int r = MediaSnapshot(ctx->media, &at, w, h, pictures.current, 1);
        if (r < 0 && SLIDE_ERROR_KIND(r) == SLIDE_ERR_BEYOND_END) {
            KW_LOG(AV_LOG_VERBOSE, "ThreadSnapshotVideoUseSnapshot ERROR_READ_FILE_EOF end_time:%lld \n", LL(E));
            // Past the last frame: the output time does not advance. Once the end is
            // known, straight to the pictures before it.
            const int64_t end = ctx->media->end_time;
            j = std::max(j + 1, end > 0 ? FirstPictureBefore(ctx, E, end) : 0);
            continue;
        }
        if (r < 0) break;  // the pictures end early; what was queued is written
        VideoFrameBuffer f{kind, w, h, pitch, pictures.current, bytes, 0};
        if (PacketQueuePut(&ctx->pictures, &f, std::llround(double(shown) * 1000.0 / ctx->run_fps)) < 0) {
            MediaReverseRecord(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
            ctx->stop.store(1);
            break;
        }
        std::swap(pictures.current, pictures.last);
        have_last = true;
        ++shown;
        ++j;
        if (E - S > 0) ctx->progress.store(std::min(99.0, std::floor(double(j) * period * 100.0 / double(E - S))));
        kw::platform::PollUntil([ctx] { return ctx->pictures.count.load() <= kReverseQueueLimit; }, kQueuePollMs, 0,
                                &ctx->stop);
    }
    if (have_last) {
        // The last picture stands a little longer.
        for (int i = 0; i < 3 && !ctx->stop.load(); ++i) {
            VideoFrameBuffer f{kind, w, h, pitch, pictures.last, bytes, 0};
            if (PacketQueuePut(&ctx->pictures, &f, std::llround(double(shown++) * 1000.0 / ctx->run_fps)) < 0) break;
        }
    } else if (!ctx->stop.load()) {
        // Nothing to show: the file would have no picture.
        MediaReverseRecord(ctx, KW_ERR(SLIDE_ERR_FRAME_FETCH));
    }
    ctx->source_done.store(1);
    KW_LOG(AV_LOG_VERBOSE, "ThreadSnapshotVideoUseSnapshot OUT \n");
    return nullptr;
}

// ------------------------------------------------------------------ encoding

namespace {

// The picture to push: the taken one, or it letterboxed to the output size.
VideoFrameBuffer Letterboxed(MediaReverseContext *ctx, const VideoFrameBuffer &taken) {
    const int ow = ctx->run_width, oh = ctx->run_height;
    if (taken.kind == SLIDE_PIX_YUV420P) return taken;  // only pictures of the output's aspect
    LetterboxBox box{};
    if (!MediaReverseLetterbox(taken.width, taken.height, ow, oh, &box) || box.width < 1 || box.height < 1)
        return taken;
    const size_t bytes = size_t(ow) * oh * 4;
    if (!ctx->letterbox_scaled) ctx->letterbox_scaled = static_cast<uint8_t *>(av_malloc(bytes));
    if (!ctx->letterbox_frame) ctx->letterbox_frame = static_cast<uint8_t *>(av_malloc(bytes));
    if (!ctx->letterbox_scaled || !ctx->letterbox_frame) return taken;
    StretchRGB32(taken.width, taken.height, taken.pixels, 0, box.width, box.height, ctx->letterbox_scaled, 0);
    std::memset(ctx->letterbox_frame, 0, bytes);
    OverlayRGB32(ow, oh, ctx->letterbox_frame, box.width, box.height, ctx->letterbox_scaled, box.x, box.y, 0, 1);
    return VideoFrameBuffer{taken.kind, ow, oh, ow * 4, ctx->letterbox_frame, int32_t(bytes), 0};
}

// The audio beside the pictures: reversed from the range's end, or forward from its
// start, a chunk at a time, counted in bytes so that no time is lost to rounding.
struct AudioBeside {
    MediaReverseContext *ctx;
    MediaEncoder *enc;
    bool forward;
    ReversedAudio reversed;
    uint8_t *chunk = nullptr;
    int64_t pushed = 0;  // bytes

    AudioBeside(MediaReverseContext *c, MediaEncoder *e)
        : ctx(c), enc(e), forward(c->audio_mode == MEDIA_REVERSE_AUDIO_FORWARD),
          reversed(c, c->cut_start, c->range_end) {
        if (ctx->audio) chunk = static_cast<uint8_t *>(av_malloc(kReverseWindowBytes));
        if (!chunk) ctx->audio_done = 1;  // without a buffer the audio ends here
    }
    ~AudioBeside() { av_free(chunk); }
    AudioBeside(const AudioBeside &) = delete;
    AudioBeside &operator=(const AudioBeside &) = delete;

    // One chunk more: false when the audio is done.
    bool PushOne() {
        if (ctx->audio_done || ctx->stop.load()) return false;
        int n = 0;
        if (forward) {
            n = kReverseWindowBytes;
            if (AudioGetData(ctx->audio, chunk, &n) < 0) n = 0;
            n -= n % kReverseFrameBytes;
        } else {
            n = reversed.Take(chunk, kReverseWindowBytes);
        }
        if (n <= 0 || !PushAudio(ctx, enc, chunk, n)) {
            ctx->audio_done = 1;
            return false;
        }
        pushed += n;
        ctx->audio_pushed_ms = pushed * 1000 / kReverseBytesPerSecond;
        return true;
    }
};

}  // namespace

void *ThreadResverseDispatchVideo(void *arg) {
    auto *ctx = static_cast<MediaReverseContext *>(arg);
    MediaEncoder *enc = ctx->encoder;
    KW_LOG(AV_LOG_VERBOSE, "ThreadResverseDispatchVideo IN \n");
    ctx->audio_pushed_ms = 0;
    ctx->audio_done = ctx->audio ? 0 : 1;
    AudioBeside audio(ctx, enc);
    while (!ctx->stop.load()) {
        VideoFrameBuffer taken{};
        int64_t t = 0;
        if (PacketQueueGet(&ctx->pictures, &taken, &t) != 1) {
            if (ctx->source_done.load() && ctx->pictures.count.load() == 0) break;
            kw::platform::PollUntil(
                [ctx] { return ctx->pictures.count.load() > 0 || ctx->source_done.load() != 0; }, kQueuePollMs, 0,
                &ctx->stop);
            continue;
        }
        const VideoFrameBuffer frame = Letterboxed(ctx, taken);
        const int r = apiEncoderPushVideo(enc, &frame, t);
        av_free(taken.pixels);
        if (r < 0) {
            MediaReverseRecord(ctx, r);
            ctx->stop.store(1);
            break;
        }
        // The audio stays about a second ahead of the pictures.
        while (ctx->audio_pushed_ms < t + 1000 && audio.PushOne()) {
        }
    }
    apiEncodePushVideoTrailer(enc);
    KW_LOG(AV_LOG_VERBOSE, "apiEncodePushVideoTrailer\n");
    if (ctx->audio) {
        // The reversed audio still left when the pictures end.
        if (!audio.forward)
            while (audio.PushOne()) {
            }
        apiEncodePushAudioTrailer(enc);
        KW_LOG(AV_LOG_VERBOSE, "apiEncodePushAudioTrailer\n");
    }
    KW_LOG(AV_LOG_VERBOSE, "ThreadResverseDispatchVideo OUT \n");
    return nullptr;
}

// ------------------------------------------------------------------ audio only

void *ThreadResverseDispatcAudioSingle(void *arg) {
    auto *ctx = static_cast<MediaReverseContext *>(arg);
    MediaEncoder *enc = ctx->encoder;
    KW_LOG(AV_LOG_VERBOSE, "ThreadResverseDispatcAudioSingle in\n");
    uint8_t *block = static_cast<uint8_t *>(av_malloc(kReverseBlockBytes));
    if (block) {
        ReversedAudio reversed(ctx, ctx->cut_start, ctx->range_end);
        const int64_t total = reversed.TotalBytes();
        int64_t done = 0;
        while (!ctx->stop.load()) {
            const int n = reversed.Take(block, kReverseBlockBytes);
            if (n <= 0 || !PushAudio(ctx, enc, block, n)) break;
            done += n;
            if (total > 0) ctx->progress.store(double(std::min<int64_t>(99, done * 100 / total)));
        }
    }
    av_free(block);
    apiEncodePushAudioTrailer(enc);
    KW_LOG(AV_LOG_VERBOSE, "apiEncodePushAudioTrailer\n");
    KW_LOG(AV_LOG_VERBOSE, "ThreadResverseDispatcAudioSingle out\n");
    return nullptr;
}
