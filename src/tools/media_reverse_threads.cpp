// The reverse tool's worker threads: pictures taken from the end backwards, their
// encoding beside the audio (reversed or forward), and the audio-only reversal.
#include "tools/media_reverse.h"

#include "common/common.h"
#include "platform/platform.h"
#include "platform/poll.h"

#include <algorithm>
#include <cstring>

namespace {

long long LL(int64_t v) { return static_cast<long long>(v); }

constexpr int kQueuePollMs = 5;

// The end of the range: the cut end, or the snapshot media's duration.
int64_t RangeEnd(const MediaReverseContext *ctx) {
    return ctx->cut_end != 0 ? ctx->cut_end : MediaGetDuration(ctx->media);
}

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

// Reads the audio between `start` and `end` (µs), at most `capacity` bytes, and gives
// it reversed, sample frame by sample frame: the byte count, whole frames only.
int ReadReversed(AudioDecoder *dec, int64_t start, int64_t end, uint8_t *buffer, int capacity) {
    dec->time_end.store(end);
    AudioSeek(dec, start);
    // No more than the window holds: a read past its end would repeat audio that the
    // window before has already given.
    const int64_t window = (end - start) * kReverseAudioRate / 1000000 * kReverseFrameBytes;
    int bytes = int(std::min<int64_t>(capacity, std::max<int64_t>(window, 0)));
    if (bytes <= 0) return 0;
    if (AudioGetData(dec, buffer, &bytes) < 0) return 0;
    bytes -= bytes % kReverseFrameBytes;
    MediaReverseSampleFrames(buffer, buffer, bytes);
    return bytes;
}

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

}  // namespace

void *ThreadSnapshotVideoUseSnapshot(void *arg) {
    auto *ctx = static_cast<MediaReverseContext *>(arg);
    const int64_t step = int64_t(1000000.0 / ctx->run_fps);
    const int64_t S = ctx->cut_start;
    int64_t E = RangeEnd(ctx);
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
    const int bytes = w * h * 4;
    PicturePair pictures;
    int64_t elapsed = 0;
    int64_t queued = 0;
    bool have_last = false;
    if (!ctx->stop.load() && step > 0) {
        for (int64_t t = E - step; t >= 0 && t >= S;) {
            if (!pictures.current && !(pictures.current = static_cast<uint8_t *>(av_malloc(size_t(bytes))))) {
                MediaReverseRecord(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
                ctx->stop.store(1);
                break;
            }
            int64_t at = t;
            const int r = MediaSnapshot(ctx->media, &at, w, h, pictures.current, 1);
            if (r < 0 && SLIDE_ERROR_KIND(r) == SLIDE_ERR_BEYOND_END) {
                KW_LOG(AV_LOG_VERBOSE, "ThreadSnapshotVideoUseSnapshot ERROR_READ_FILE_EOF end_time:%lld \n", LL(E));
                E -= step;  // the output time does not advance
            } else if (r < 0) {
                break;  // the pictures end early; what was queued is written
            } else {
                VideoFrameBuffer f{SLIDE_PIX_HOST_BGRA, w, h, w * 4, pictures.current, bytes, 0};
                if (PacketQueuePut(&ctx->pictures, &f, elapsed / 1000) < 0) {
                    MediaReverseRecord(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
                    ctx->stop.store(1);
                    break;
                }
                std::swap(pictures.current, pictures.last);
                have_last = true;
                ++queued;
                kw::platform::PollUntil(
                    [ctx] { return ctx->pictures.count.load() <= kReverseQueueLimit; }, kQueuePollMs, 0,
                    &ctx->stop);
                elapsed += step;
            }
            if (E - S > 0)
                ctx->progress.store(double(std::min<int64_t>(99, queued * step * 100 / (E - S))));
            t = E - elapsed - step;
            if (ctx->stop.load()) break;
        }
    }
    if (have_last) {
        // The last picture stands a little longer.
        for (int i = 0; i < 3 && !ctx->stop.load(); ++i) {
            VideoFrameBuffer f{SLIDE_PIX_HOST_BGRA, w, h, w * 4, pictures.last, bytes, 0};
            if (PacketQueuePut(&ctx->pictures, &f, elapsed / 1000) < 0) break;
            elapsed += step;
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

// Reversed audio beside the pictures: the next 2-s window back from the last one.
void PushReversedWindow(MediaReverseContext *ctx, MediaEncoder *enc, uint8_t *buffer) {
    const int64_t end = ctx->audio_position;
    int64_t start = end - kReverseWindowUs;
    if (start <= ctx->cut_start) {
        start = ctx->cut_start;
        ctx->audio_done = 1;
    }
    const int bytes = ReadReversed(ctx->audio, start, end, buffer, kReverseWindowBytes);
    ctx->audio_position = start;
    if (!PushAudio(ctx, enc, buffer, bytes)) return;
    ctx->audio_pushed_ms += int64_t(bytes) * 1000 / kReverseBytesPerSecond;
}

// Forward audio beside the pictures: the next 2 s from where the decoder stands.
void PushForwardWindow(MediaReverseContext *ctx, MediaEncoder *enc, uint8_t *buffer) {
    int bytes = kReverseWindowBytes;
    if (AudioGetData(ctx->audio, buffer, &bytes) < 0) bytes = 0;
    bytes -= bytes % kReverseFrameBytes;
    ctx->audio_position += kReverseWindowUs;
    if (!PushAudio(ctx, enc, buffer, bytes)) return;
    ctx->audio_pushed_ms += int64_t(bytes) * 1000 / kReverseBytesPerSecond;
}

// The reversed audio still left when the pictures end, in 0.5-s steps.
void PushReversedTail(MediaReverseContext *ctx, MediaEncoder *enc) {
    uint8_t *buffer = static_cast<uint8_t *>(av_malloc(kReverseTailBytes));
    if (!buffer) return;
    while (!ctx->stop.load() && !ctx->audio_done && ctx->audio_position > ctx->cut_start) {
        const int64_t end = ctx->audio_position;
        const int64_t start = std::max(end - kReverseTailUs, ctx->cut_start);
        const int bytes = ReadReversed(ctx->audio, start, end, buffer, kReverseTailBytes);
        ctx->audio_position = start;
        if (!PushAudio(ctx, enc, buffer, bytes)) break;
        ctx->audio_pushed_ms += int64_t(bytes) * 1000 / kReverseBytesPerSecond;
    }
    av_free(buffer);
}

}  // namespace

void *ThreadResverseDispatchVideo(void *arg) {
    auto *ctx = static_cast<MediaReverseContext *>(arg);
    MediaEncoder *enc = ctx->encoder;
    KW_LOG(AV_LOG_VERBOSE, "ThreadResverseDispatchVideo IN \n");
    // Any mode but forward reverses the audio.
    const bool forward = ctx->audio_mode == MEDIA_REVERSE_AUDIO_FORWARD;
    // Reversed audio starts at the range end, so that a range too short for a window
    // beside the pictures still gets all of its audio in the tail.
    ctx->audio_position = forward ? ctx->cut_start : ctx->range_end;
    ctx->audio_pushed_ms = 0;
    ctx->audio_done = 0;
    uint8_t *window = ctx->audio ? static_cast<uint8_t *>(av_malloc(kReverseWindowBytes)) : nullptr;
    while (!ctx->stop.load()) {
        const bool done = ctx->source_done.load() != 0;
        VideoFrameBuffer taken{};
        int64_t t = 0;
        if (PacketQueueGet(&ctx->pictures, &taken, &t) != 1) {
            if (done) break;
            kw::platform::SleepMs(kQueuePollMs);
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
        if (window && !ctx->audio_done && t > ctx->audio_pushed_ms + 1000) {
            if (forward) PushForwardWindow(ctx, enc, window);
            else PushReversedWindow(ctx, enc, window);
        }
    }
    av_free(window);
    apiEncodePushVideoTrailer(enc);
    KW_LOG(AV_LOG_VERBOSE, "apiEncodePushVideoTrailer\n");
    if (ctx->audio) {
        if (!forward) PushReversedTail(ctx, enc);
        apiEncodePushAudioTrailer(enc);
        KW_LOG(AV_LOG_VERBOSE, "apiEncodePushAudioTrailer\n");
    }
    KW_LOG(AV_LOG_VERBOSE, "ThreadResverseDispatchVideo OUT \n");
    return nullptr;
}

// ------------------------------------------------------------------ audio only

namespace {

// One block of decoded audio, read forward; the list runs from the last read to the first.
struct AudioBlock {
    AudioBlock *next;
    int bytes;
    uint8_t data[kReverseBlockBytes];
};

void FreeBlocks(AudioBlock *b) {
    while (b) {
        AudioBlock *next = b->next;
        av_free(b);
        b = next;
    }
}

// Calls without new audio after which a window that has begun is taken as ended: its
// end lies behind (the decoder drops what follows it) or the file ends.
constexpr int kStalledReads = 16;

// Reads the window forward into blocks of 88200 bytes (the last one shorter): the
// newest first. Null when nothing was read.
AudioBlock *ReadWindow(MediaReverseContext *ctx, int64_t start, int64_t end) {
    AudioDecoder *dec = ctx->audio;
    dec->time_end.store(end);
    AudioSeek(dec, start);
    AudioBlock *head = nullptr;
    int stalled = 0;
    while (!ctx->stop.load()) {
        const int before = AudioFifoSize(dec);
        const int held = AudioGetDataNoFilter(dec);
        // Packets before the window's start give nothing and do not end the read.
        if (held > before) stalled = 0;
        else if (dec->seek_pending == 0 || dec->drained) ++stalled;
        const bool ending = dec->drained || stalled >= kStalledReads;
        if (held < kReverseBlockBytes && !(ending && held >= kReverseFrameBytes)) {
            if (ending) break;
            continue;
        }
        const int take = std::min(held, kReverseBlockBytes) / kReverseFrameBytes * kReverseFrameBytes;
        auto *block = static_cast<AudioBlock *>(av_malloc(sizeof(AudioBlock)));
        if (!block) {
            // This window is skipped; the audio ends early.
            FreeBlocks(head);
            return nullptr;
        }
        av_fifo_read(dec->fifo, block->data, size_t(take));
        block->bytes = take;
        block->next = head;
        head = block;
    }
    return head;
}

}  // namespace

void *ThreadResverseDispatcAudioSingle(void *arg) {
    auto *ctx = static_cast<MediaReverseContext *>(arg);
    MediaEncoder *enc = ctx->encoder;
    KW_LOG(AV_LOG_VERBOSE, "ThreadResverseDispatcAudioSingle in\n");
    uint8_t *reversed = static_cast<uint8_t *>(av_malloc(kReverseBlockBytes));
    if (reversed) {
        const int64_t S = ctx->cut_start;
        const int64_t E = RangeEnd(ctx);
        const int64_t F = (E - S) * kReverseAudioRate / 1000000;
        int64_t frames_done = 0;
        int64_t end = E;
        ctx->audio_position = E;
        while (!ctx->stop.load()) {
            int64_t start = end - kReverseSingleWindowUs;
            const bool last = start <= S;
            if (last) start = S;
            AudioBlock *blocks = ReadWindow(ctx, start, end);
            ctx->audio_position = start;
            for (AudioBlock *b = blocks; b && !ctx->stop.load(); b = b->next) {
                MediaReverseSampleFrames(b->data, reversed, b->bytes);
                if (!PushAudio(ctx, enc, reversed, b->bytes)) break;
                frames_done += b->bytes / kReverseFrameBytes;
                if (F > 0) ctx->progress.store(double(std::min<int64_t>(99, frames_done * 100 / F)));
            }
            FreeBlocks(blocks);
            if (last) break;
            end = start;
        }
    }
    av_free(reversed);
    apiEncodePushAudioTrailer(enc);
    KW_LOG(AV_LOG_VERBOSE, "apiEncodePushAudioTrailer\n");
    KW_LOG(AV_LOG_VERBOSE, "ThreadResverseDispatcAudioSingle out\n");
    return nullptr;
}
