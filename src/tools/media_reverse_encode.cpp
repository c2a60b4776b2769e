// The reverse tool's driver: apiMediaReverseEncode with its three paths, and the fast
// path's thread, which copies the video packets of the range in reverse order.
#include "tools/media_reverse.h"

#include "common/common.h"
#include "common/sync.h"
#include "platform/platform.h"
#include "platform/poll.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace {

// Runs one encode from start to finish on the caller's thread. The entry point claims the handle,
// resets the run's state and picks a path: a stream copy by one thread, audio alone by one thread,
// or pictures and encoding by two. Each path publishes its encoder so that a stop can reach it,
// waits by polling, joins its threads and then closes the encoder, in that order, because the
// threads use it until they leave. Worker errors do not come back through the paths' return values
// but through the handle's result, which the entry point reads at the end. The fast path's thread
// collects all packets of the range first, since the last one has to be written first.
long long LL(int64_t v) { return static_cast<long long>(v); }

// The writers finish a moment after the last push: short polls, no floor.
constexpr int kEncoderPollMs = 1;

// Makes `enc` the handle's encoder, visible to apiMediaReverseStop and the close. A
// stop or a close asked before it was visible reaches it here.
void PublishEncoder(MediaReverseContext *ctx, MediaEncoder *enc) {
    kw::ScopedLock lock(ctx->encoder_mutex);
    ctx->encoder = enc;
    if (ctx->closing.load()) {
        apiEncoderStop(enc);
    } else if (ctx->stop.load()) {
        MediaEncoderEndAudioWithVideo(enc);
    }
}

// Takes the encoder away from apiMediaReverseStop and closes it: its result (1, or
// kind 13 when the file could not be finished).
int CloseEncoder(MediaReverseContext *ctx) {
    MediaEncoder *enc = nullptr;
    {
        // The lock covers just the handover. Closing happens outside it, so a stop asked meanwhile
        // returns without waiting for the file to be finished.
        kw::ScopedLock lock(ctx->encoder_mutex);
        enc = ctx->encoder;
        ctx->encoder = nullptr;
    }
    return enc ? apiEncoderClose(enc) : 1;
}

// The close of a run's encoder: a file it could not finish is an error, except after a
// stop, which leaves the file with what was written.
void FinishEncoder(MediaReverseContext *ctx) {
    const int r = CloseEncoder(ctx);
    if (r < 0 && !ctx->stop.load()) MediaReverseRecord(ctx, r);
}

// Waits until the encoder's writers are done (the workers have marked the ends).
void WaitForEncoder(const MediaEncoder *enc) {
    kw::platform::PollUntil([enc] { return MediaReverseEncoderFinished(enc); }, kEncoderPollMs);
}

// Ends a run whose thread could not start: every thread that started leaves at its next
// test, the encoder's writers at once.
int FailedStart(MediaReverseContext *ctx) {
    MediaReverseAbort(ctx);
    return KW_ERR(SLIDE_ERR_NO_MEMORY);
}

// The audio settings of the encoder: pushed audio 2 x 44100 Hz x 16 bits; the output's
// from the plan; the codec when one is set.
int SetEncoderAudio(MediaReverseContext *ctx, MediaEncoder *enc, const MediaReversePlan &plan) {
    // The source format here must match what AudioSetOutFormat is given in both paths, since that
    // is the audio the threads push.
    apiEncoderSetAudioSrcContext(enc, kReverseAudioChannels, kReverseAudioRate);
    enc->out_channels = plan.audio_channels;
    enc->out_sample_rate = plan.audio_sample_rate;
    enc->out_bits = 16;
    enc->audio_bitrate = plan.audio_bitrate;
    // Without a codec name the encoder's own choice stands, and the result is 1.
    if (ctx->audio_codec[0]) return apiEncoderSetAudioCodec(enc, ctx->audio_codec);
    return 1;
}

// ------------------------------------------------------------------ audio-only path

int RunAudioOnly(MediaReverseContext *ctx, const MediaReversePlan &plan) {
    ctx->audio = AudioLoad2(ctx->input_path, ctx->cut_start, ctx->cut_end);
    if (!ctx->audio) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    MediaEncoder *enc = apiEncoderCreate();
    if (!enc) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    PublishEncoder(ctx, enc);
    // Audio that cannot be converted to the pushed format would never be read to its end.
    if (AudioSetOutFormat(ctx->audio, kReverseAudioChannels, kReverseAudioRate) < 1) {
        CloseEncoder(ctx);
        return KW_ERR(SLIDE_ERR_AUDIO_OPEN);
    }
    int r = SetEncoderAudio(ctx, enc, plan);
    if (r > 0) r = MediaEncoderSetOutPath(enc, ctx->output_path);
    if (r > 0) r = apiEncoderEncode(enc);
    if (r < 1) {
        CloseEncoder(ctx);
        return r;
    }
    if (kw::tools::StartReverseThread(&ctx->audio_thread, ThreadResverseDispatcAudioSingle, ctx) != 0) {
        r = FailedStart(ctx);
        CloseEncoder(ctx);
        return r;
    }
    pthread_join(ctx->audio_thread, nullptr);
    WaitForEncoder(enc);
    FinishEncoder(ctx);
    return 1;
}

// ------------------------------------------------------------------ video path

// Settings of the snapshot media for a run backwards through its frames.
void SetUpSnapshotMedia(MediaReverseContext *ctx) {
    MediaCtx *m = ctx->media;
    MediaSetInterrupt(m, MediaReverseInterruptCallback, ctx);
    if (ctx->surface_value != 0) {
        if (ctx->max_input_buffer > 0) MediaSetMaxInputBufferSize(m, ctx->max_input_buffer);
        MediaSetDecoderSurfaceCallback(m, static_cast<int>(ctx->surface_value));
        MediaSetLoadDataCallBack(m, ctx->load_data, ctx->load_data_user);
    }
    // The host's limit of the frame cache holds with and without surfaces.
    if (ctx->cache_size_mib > 0) {
        MediaSetMaxCacheSize(m, ctx->cache_size_mib);
        KW_LOG(AV_LOG_VERBOSE, "MediaSetMaxCacheSize size:%d nMaxCacheSize:%lld \n", ctx->cache_size_mib,
               LL(int64_t(ctx->cache_size_mib) * 1048576));
    }
    MediaUseCacheMode(m);
    MediaSetMoreTrialerTimeNotifyStauts(m, 1);
    if (ctx->run_yuv) MediaUserYUV420P(m);
}

int SetEncoderVideo(MediaReverseContext *ctx, MediaEncoder *enc, const MediaReversePlan &plan) {
    enc->src_width = plan.width;
    enc->src_height = plan.height;
    enc->video_on = 1;
    enc->src_pix_fmt = ctx->run_yuv ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_BGRA;
    apiEncoderSetOutputSize(enc, plan.width, plan.height);
    if (plan.display_aspect > 0) enc->display_aspect = plan.display_aspect;
    enc->video_bitrate = static_cast<int32_t>(plan.video_bitrate);
    apiEncoderSetFps(enc, plan.fps);
    if (ctx->video_codec[0]) {
        const int r = apiEncoderSetVideoCodec(enc, ctx->video_codec);
        if (r < 0) return r;
    }
    if (plan.threads > 0) apiEncoderSetEnocdeThreads(enc, plan.threads);
    return MediaEncoderSetOutPath(enc, ctx->output_path);
}

int RunVideo(MediaReverseContext *ctx, const MediaReversePlan &plan, const MediaAudioInfo &audio) {
    ctx->run_fps = plan.fps;
    ctx->run_width = plan.width;
    ctx->run_height = plan.height;
    ctx->run_yuv = ctx->surface_value == 0 &&
                   int64_t(plan.height) * ctx->source_width == int64_t(plan.width) * ctx->source_height;
    SetUpSnapshotMedia(ctx);
    MediaEncoder *enc = apiEncoderCreate();
    if (!enc) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    PublishEncoder(ctx, enc);
    int r = 1;
    if (ctx->audio_mode > 0 && audio.nChannels > 0 && audio.nSampleRate > 0) {
        ctx->audio = AudioLoad2(ctx->input_path, ctx->cut_start, ctx->cut_end);
        // Audio that cannot be converted to the pushed format is left out.
        if (ctx->audio && AudioSetOutFormat(ctx->audio, kReverseAudioChannels, kReverseAudioRate) < 1) {
            AudioClose(ctx->audio);
            ctx->audio = nullptr;
        }
        if (ctx->audio) r = SetEncoderAudio(ctx, enc, plan);
    }
    if (r > 0) r = SetEncoderVideo(ctx, enc, plan);
    if (r > 0) r = apiEncoderEncode(enc);
    if (r < 1) {
        CloseEncoder(ctx);
        return r;
    }
    PacketQueueFlush(&ctx->pictures);
    if (kw::tools::StartReverseThread(&ctx->picture_thread, ThreadSnapshotVideoUseSnapshot, ctx) != 0) {
        r = FailedStart(ctx);
        CloseEncoder(ctx);
        return r;
    }
    if (kw::tools::StartReverseThread(&ctx->encode_thread, ThreadResverseDispatchVideo, ctx) != 0) {
        r = FailedStart(ctx);
        pthread_join(ctx->picture_thread, nullptr);
        CloseEncoder(ctx);
        return r;
    }
    pthread_join(ctx->picture_thread, nullptr);
    pthread_join(ctx->encode_thread, nullptr);
    WaitForEncoder(enc);
    FinishEncoder(ctx);
    return 1;
}

// ------------------------------------------------------------------ fast path

int RunFast(MediaReverseContext *ctx) {
    ctx->source_done.store(0);
    if (kw::tools::StartReverseThread(&ctx->encode_thread, ThreadResverseFastVideo, ctx) != 0) {
        ctx->progress.store(100.0);
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    // The thread sets source done as its last step.
    pthread_join(ctx->encode_thread, nullptr);
    return 1;
}

// The end of the range: the cut end, but never past the end of the file's last packet
// (the key-frame scan reads it; a file that states no duration or a wrong one is
// measured, not believed). 1, kind 3 when no end can be found, kind 11 for a range
// with nothing in it (a cut that starts past the end).
int FindRangeEnd(MediaReverseContext *ctx) {
    int64_t end = MediaScanEnd(ctx->media, &ctx->stop);
    if (end <= 0) end = MediaGetDuration(ctx->media);
    if (ctx->stop.load()) end = std::max<int64_t>(end, 0);
    else if (end <= 0) return KW_ERR(SLIDE_ERR_MEDIA_OPEN);
    ctx->range_cut = ctx->cut_end > 0 && ctx->cut_end < end;
    if (ctx->range_cut) end = ctx->cut_end;
    KW_LOG(AV_LOG_VERBOSE, "apiMediaReverseEncode range:%lld-%lld\n", LL(ctx->cut_start), LL(end));
    ctx->range_end = end;
    // The pictures count back from the last frame's end, so that each output picture
    // falls in the middle of one source frame; the audio counts from the range's end.
    const int64_t video_end = ctx->media->scan_video_end.load();
    ctx->picture_end = video_end > 0 ? std::min(end, video_end) : end;
    ctx->picture_start = std::max<int64_t>(0, ctx->cut_start);
    const MediaCtx *m = ctx->media;
    if (m->input && m->video_stream_index >= 0) {
        const AVStream *st = m->input->streams[m->video_stream_index];
        if (st->start_time != AV_NOPTS_VALUE)
            ctx->picture_start = std::max(ctx->picture_start,
                                          av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q) - m->start_time);
    }
    if (!ctx->stop.load() && end <= std::max<int64_t>(0, ctx->cut_start)) return KW_ERR(SLIDE_ERR_FRAME_FETCH);
    return 1;
}

// One run after the arguments were checked: 1, or an error to return at once.
int Run(MediaReverseContext *ctx) {
    const char *in_ext = kw::PathExtension(ctx->input_path);
    const char *out_ext = kw::PathExtension(ctx->output_path);
    KW_LOG(AV_LOG_VERBOSE, "apiMediaReverseEncode fast:%d\n", ctx->fast);
    if (ctx->fast) return RunFast(ctx);

    // A handle encoded before keeps its snapshot media until now.
    if (ctx->media) MediaClose(ctx->media);
    ctx->media = MediaOpen(ctx->input_path);
    if (!ctx->media) {
        KW_LOG(AV_LOG_ERROR, "MediaOpen failed! path:%s \n", ctx->input_path);
        return KW_ERR(SLIDE_ERR_MEDIA_OPEN);
    }
    MediaAudioInfo audio{};
    MediaVideoInfo video{};
    MediaGetInfo(ctx->media, &audio, &video);
    if (video.nWidth >= 1 && video.nHeight >= 1) {
        ctx->source_width = video.nWidth;
        ctx->source_height = video.nHeight;
    }
    MediaReversePlan plan;
    const int r = MediaReverseMakePlan(ctx, in_ext, out_ext, audio, video, &plan);
    if (r < 0) return r;
    const int e = FindRangeEnd(ctx);
    if (e < 0) return e;
    return plan.audio_only ? RunAudioOnly(ctx, plan) : RunVideo(ctx, plan, audio);
}

}  // namespace

KW_API int apiMediaReverseEncode(MediaReverseContext *ctx) {
    const int64_t t0 = GetWallClockMs();
    if (!ctx || !ctx->input_path[0] || !ctx->output_path[0]) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (ctx->running.exchange(1)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // A stop ends the run it was meant for; this one starts afresh (unless the handle
    // is being closed).
    ctx->stop.store(ctx->closing.load());
    ctx->result.store(0);
    ctx->progress.store(0.0);
    ctx->source_done.store(0);
    ctx->audio_pushed_ms = 0;
    ctx->audio_done = 0;

    int r = Run(ctx);
    if (ctx->audio) AudioClose(ctx->audio);
    ctx->audio = nullptr;
    if (r > 0) r = ctx->result.load() < 0 ? ctx->result.load() : 1;
    KW_LOG(AV_LOG_VERBOSE, "apiMediaReverseEncode ret:%d\n", r);
    KW_LOG(AV_LOG_VERBOSE, "apiMediaReverseEncode %lld ms\n", LL(GetWallClockMs() - t0));
    ctx->running.store(0);
    return r;
}

// ------------------------------------------------------------------ the fast thread

namespace {

// The video packets of the range in reading order.
struct PacketList {
    AVPacket **items = nullptr;
    int count = 0, capacity = 0;

    bool Append(const AVPacket *pkt) {
        if (count == capacity) {
            // Room grows from 256 to 512 to 1024 and so on, which keeps the reallocations few. If
            // one fails, the old array is still valid and the destructor frees it.
            const int grown = capacity ? capacity * 2 : 256;
            void *p = av_realloc_array(items, size_t(grown), sizeof(AVPacket *));
            if (!p) return false;
            items = static_cast<AVPacket **>(p);
            capacity = grown;
        }
        // The list needs its own reference, because the decoder reuses its packet for the next
        // read.
        AVPacket *copy = av_packet_clone(pkt);
        if (!copy) return false;
        items[count++] = copy;
        return true;
    }
    ~PacketList() {
        // Slots already written hold null, which av_packet_free accepts, so this frees just what
        // was left over.
        for (int i = 0; i < count; ++i) av_packet_free(&items[i]);
        av_free(items);
    }
};

// Opens the decoder of the fast path: 1 with *range (µs) set, or an error.
int OpenFastDecoder(MediaReverseContext *ctx, MediaDecoder *dec, int64_t *range) {
    // The decoder is told of a cut only when the start lies after 0; an end alone is applied by
    // ReadPackets through the range.
    if (ctx->cut_start > 0) MediaDecoderSetCutTime(dec, ctx->cut_start, ctx->cut_end);
    int r = MediaDecoderOpen(dec);
    if (r < 0) return r;
    // Without a known duration neither the range nor the progress could be worked out. With a cut
    // from 2000000 to 5000000 the range is 3000000.
    if (dec->duration < 1) return KW_ERR(SLIDE_ERR_MEDIA_OPEN);
    *range = (ctx->cut_end != 0 ? ctx->cut_end : dec->duration) - ctx->cut_start;
    if (dec->video_stream_index < 0 || !dec->video_stream) return KW_ERR(SLIDE_ERR_MEDIA_OPEN);
    r = MediaDecoderOpenCoder(dec);
    return r < 0 ? r : 1;
}

// Reads the packets of the range into the list.
void ReadPackets(MediaReverseContext *ctx, MediaDecoder *dec, int64_t range, PacketList *list) {
    const bool cut = ctx->cut_start > 0 || ctx->cut_end > 0;
    // Read before the loop, so that a stop from before the first read can be told from one that
    // came while packets were being collected.
    const bool stopped_before = ctx->stop.load() != 0;
    while (!ctx->stop.load()) {
        if (MediaDecoderCheckPacket(dec) < 0) break;
        const AVPacket *pkt = dec->packet;
        // The dts comes first because it rises in reading order, while the pts can jump ahead with
        // reordered frames and would end the loop too early.
        const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
        if (cut && ts != AV_NOPTS_VALUE) {
            // The time is compared with a length, so after adding ts_offset it has to count from
            // the start of the range. A packet without times is kept.
            const int64_t t = av_rescale_q(ts, dec->video_stream->time_base, AV_TIME_BASE_Q) + dec->ts_offset;
            if (t > range) break;
        }
        if (!list->Append(pkt)) {
            MediaReverseRecord(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
            // The stop also keeps WriteReversed from pushing a list that is incomplete.
            ctx->stop.store(1);
            break;
        }
    }
    // A range without packets is an error even if reading ended normally. A stop that came midway
    // records nothing and keeps what was read.
    if (list->count == 0 || stopped_before) MediaReverseRecord(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
}

// Writes the list from its last packet to its first with rising times.
void WriteReversed(MediaReverseContext *ctx, MediaDecoder *dec, int64_t range, PacketList *list) {
    MediaEncoder *enc = apiEncoderCreate();
    if (!enc) {
        MediaReverseRecord(ctx, KW_ERR(SLIDE_ERR_FAILED));
        return;
    }
    const AVPacket *last = list->count > 0 ? list->items[list->count - 1] : nullptr;
    KW_LOG(AV_LOG_VERBOSE, "ThreadResverseFastVideo pts:%lld dts:%lld\n", LL(last ? last->pts : 0),
           LL(last ? last->dts : 0));
    PublishEncoder(ctx, enc);
    int r = MediaEncoderSetOutPath(enc, ctx->output_path);
    enc->video_source_stream = dec->video_stream;
    enc->video_on = 1;
    if (r > 0) r = apiEncoderEncode(enc);
    if (r < 0) {
        MediaReverseRecord(ctx, r);
    } else {
        const int64_t top = last ? (last->pts != AV_NOPTS_VALUE ? last->pts : last->dts) : 0;
        for (int i = list->count - 1; i >= 0 && !ctx->stop.load(); --i) {
            AVPacket *pkt = list->items[i];
            const int64_t own = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            int64_t reversed = 0;
            // A packet without a time, or one too far from the last, has no place.
            if (own == AV_NOPTS_VALUE || top == AV_NOPTS_VALUE || __builtin_sub_overflow(top, own, &reversed)) {
                av_packet_free(&list->items[i]);
                continue;
            }
            pkt->dts = AV_NOPTS_VALUE;
            pkt->pts = reversed;
            apiEncoderPushVideoPacket(enc, pkt);
            av_packet_free(&list->items[i]);
            if (range > 0) {
                const int64_t ms = apiEncoderGetTime(enc);
                ctx->progress.store(double(std::min<int64_t>(99, ms * 100000 / range)));
            }
        }
        apiEncodePushVideoTrailer(enc);
        KW_LOG(AV_LOG_VERBOSE, "apiEncodePushVideoTrailer\n");
        WaitForEncoder(enc);
    }
    const int closed = CloseEncoder(ctx);
    if (closed < 0 && !ctx->stop.load() && list->count > 0) MediaReverseRecord(ctx, closed);
}

}  // namespace

void *ThreadResverseFastVideo(void *arg) {
    auto *ctx = static_cast<MediaReverseContext *>(arg);
    ctx->source_done.store(0);
    MediaDecoder *dec = MediaDecoderLoad(ctx->input_path);
    if (!dec) {
        MediaReverseRecord(ctx, KW_ERR(SLIDE_ERR_MEDIA_OPEN));
    } else {
        int64_t range = 0;
        const int r = OpenFastDecoder(ctx, dec, &range);
        if (r < 0) {
            MediaReverseRecord(ctx, r);
        } else {
            // The block ends the list's life before the decoder is closed.
            PacketList list;
            ReadPackets(ctx, dec, range, &list);
            WriteReversed(ctx, dec, range, &list);
        }
        MediaDecoderClose(dec);
    }
    ctx->progress.store(100.0);
    // Every branch above leads here, because RunFast polls this flag and would wait forever
    // without it. Progress is set first, so it reads 100 once the flag is seen.
    ctx->source_done.store(1);
    KW_LOG(AV_LOG_VERBOSE, "ThreadResverseFastVideo out\n");
    return nullptr;
}
