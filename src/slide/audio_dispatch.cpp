// The audio mixing thread: chunks of 10 ms produced, mixed, filtered, faded and
// handed to the preview callback or the encoder, under the project's controls.
#include "slide/audio_dispatch.h"

#include <kerrow/preview.h>

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "audio/audio_mix.h"
#include "audio/audio_track.h"
#include "audio/audio_track_chain.h"
#include "audio/sound_filter.h"
#include "common/common.h"
#include "common/sync.h"
#include "media/media_encoder.h"
#include "platform/platform.h"
#include "slide/audio_pre_open.h"
#include "slide/slide_context.h"
#include "slide/slide_run.h"

extern "C" {
#include <libavutil/fifo.h>
}

namespace lq = kw::lorquen;

namespace {

constexpr int kPollMs = 5;
constexpr int64_t kCloseAfterUs = 100000;
constexpr int64_t kCloseBeforeUs = 3000000;
constexpr int64_t kPaceAheadMs = 100;
constexpr size_t kMixFifoBytes = 4096;

void Sleep() { kw::platform::SleepMs(kPollMs); }

// Stores `code` and sets the stop flag.
void Halt(SlideContext *ctx, int code) {
    kw::SetLastError(code);
    ctx->stop.store(1);
}

bool HasGroups(SlideContext *ctx) { return ctx->group_list.load() != nullptr; }

struct AudioRun {
    SlideContext *ctx = nullptr;
    int ch = 2, rate = 44100, C = 0;
    uint8_t *mix = nullptr;          // 2 x C bytes
    uint8_t *scratch = nullptr;      // mix filter output
    int scratch_size = 0;
    lq::SoundFilter *filter = nullptr;
    bool filter_pending = false;     // make the mix filter at the first chunk
    int frame = 4;                   // bytes of one sample frame
    // The timeline in sample frames: the next chunk starts at frame `pos`.
    int64_t pos = 0;
    int64_t T = 0;                   // totaltime of this chunk
    bool video_thread = false;       // a preview video thread runs beside this one
    std::vector<AudioMixTrack> mixed;
    std::vector<AudioMedia *> order;

    int64_t Time() const { return AudioFramesToUs(pos, rate); }  // µs of `pos`
};

// Pause: park while paused; a seek request leaves the wait.
void PauseWait(AudioRun &r) {
    SlideContext *ctx = r.ctx;
    while (ctx->play_status.load() == SLIDE_STATUS_PAUSED && !ctx->stop.load()) {
        ctx->audio_parked.store(1);
        if (ctx->seek_audio_req.load()) break;
        Sleep();
    }
    ctx->audio_parked.store(0);
}

// Frames of the chunk that starts at r.pos.
int64_t ChunkFrames(const AudioRun &r) { return r.C / r.frame; }

// The track plays within [t0, t1) of the timeline (open-ended tracks always count).
bool ActiveAt(const AudioMedia *k, int64_t t0, int64_t t1) {
    const int64_t te = k->timeline_end.load();
    return te <= 0 || (k->timeline_start.load() < t1 && t0 <= te);
}

// The track has frames in the chunk: it starts before the chunk's end and ends
// after its start, on their sample frames.
bool ActiveForMixing(const AudioRun &r, const AudioMedia *k) {
    const int64_t ts = k->timeline_start.load(), te = k->timeline_end.load();
    return (ts <= 0 || AudioUsToFrames(ts, r.rate) < r.pos + ChunkFrames(r)) &&
           (te <= 0 || AudioUsToFrames(te, r.rate) > r.pos);
}

// Positions an open track for timeline time t. A track whose cut holds nothing to
// play gives silence until it is positioned again; the mix goes on.
void PositionTrack(SlideContext *ctx, AudioMedia *k, int64_t t) {
    const int sk = SlideSeekAudio(ctx, k, t);
    k->empty.store(sk < 0 ? 1 : 0);
    if (sk < 0) KW_LOG(AV_LOG_WARNING, "%s SlideSeekAudio failed! ret:%d: the track is silent\n", __func__, sk);
}

// Opens a track and positions it: false when the run must end (code stored, stop set).
bool OpenAndSeek(AudioRun &r, AudioMedia *k, int64_t seek_to) {
    SlideContext *ctx = r.ctx;
    if (!k->decoder.load()) {
        const int rc = SlideOpenAudio(ctx, k);
        if (rc < 0) {
            KW_LOG(AV_LOG_ERROR, "%s SlideOpenAudio failed! ret:%d\n", __func__, rc);
            Halt(ctx, rc);
            return false;
        }
        if (k->failed.load() || !k->decoder.load()) return true;
        PositionTrack(ctx, k, seek_to);
    }
    return true;
}

void PreOpen(AudioRun &r) {
    SlideContext *ctx = r.ctx;
    if (ctx->audio_open_running.load()) return;
    for (AudioMedia *k = ctx->audio_media_list.load(); k; k = k->next.load()) {
        if (AudioTrackDueForPreOpen(k, r.Time())) {
            if (SlideStartPreOpenAudio(ctx) < 0) KW_LOG(AV_LOG_WARNING, "ThreadDispatchAudio pre-open not started\n");
            return;
        }
    }
}

// Opens tracks that are active and closes those long gone or far ahead. A track
// opened here starts where this chunk starts: the run's own clock, never a play time
// that an earlier run left behind.
void OpenAndClose(AudioRun &r) {
    SlideContext *ctx = r.ctx;
    const int64_t t = r.Time();
    const int64_t t1 = AudioFramesToUs(r.pos + ChunkFrames(r), r.rate);
    for (AudioMedia *k = ctx->audio_media_list.load(); k && !ctx->stop.load(); k = k->next.load()) {
        if (k->failed.load()) continue;
        const int64_t te = k->timeline_end.load();
        if (ActiveAt(k, t, t1)) {
            if (k->cut_changed.load() && k->decoder.load()) {
                kw::ScopedLock lock(g_mutex_decode);
                AudioClose(k->decoder.exchange(nullptr));
                k->cut_changed.store(0);
            }
            if (!OpenAndSeek(r, k, t)) return;
        } else if (te > 0 && k->decoder.load()) {
            if (t > te + kCloseAfterUs || t < k->timeline_start.load() - kCloseBeforeUs) SlideCloseAudio(k);
        }
    }
}

// The seek request at the top of a chunk.
void Seek(AudioRun &r) {
    SlideContext *ctx = r.ctx;
    ctx->audio_clock.store(0);
    int64_t t = 0;
    {
        kw::ScopedLock lock(ctx->mutex_seek);
        t = ctx->seek_time;
        ctx->seek_audio_req.store(0);
    }
    r.pos = AudioUsToFrames(t, r.rate);
    // What the mix filter holds (its delay, its tails) belongs to the old position:
    // it is made afresh at the next chunk, and its FIFO starts empty.
    if (r.filter) {
        lq::apiSoundFilterClose(r.filter);
        r.filter = nullptr;
        r.filter_pending = true;
    }
    if (ctx->audio_fifo) av_fifo_reset2(ctx->audio_fifo);
    SlideJoinThread(ctx->audio_open_pid);
    for (AudioMedia *k = ctx->audio_media_list.load(); k && !ctx->stop.load(); k = k->next.load()) {
        if (k->failed.load()) continue;
        const int64_t te = k->timeline_end.load();
        const bool outside = te > 0 && (t < k->timeline_start.load() || t > te);
        if (outside) {
            // It plays from its cut start when it comes, with nothing of where it was.
            if (AudioDecoder *d = k->decoder.load()) AudioSeek(d, k->time_start.load());
            AudioTrackForgetPosition(k);
            continue;
        }
        if (!k->decoder.load()) {
            const int rc = SlideOpenAudio(ctx, k);
            if (rc < 0) {
                Halt(ctx, rc);
                return;
            }
            if (k->failed.load() || !k->decoder.load()) continue;
        }
        PositionTrack(ctx, k, t);
    }
    if (HasGroups(ctx) && ctx->preview_audio_callback) {
        // No audio goes out before the video thread has passed the seek.
        auto park = [ctx] { ctx->audio_parked.store(ctx->play_status.load() == SLIDE_STATUS_PAUSED ? 1 : 0); };
        while (!ctx->seek_audio_req.load() && ctx->seek_video_req.load() && !ctx->stop.load()) {
            park();
            Sleep();
        }
        while (!ctx->video_after_seek.load() && !ctx->seek_audio_req.load() && !ctx->stop.load() && HasGroups(ctx)) {
            park();
            Sleep();
        }
        ctx->audio_parked.store(0);
    }
    ctx->audio_start_clock = kw::platform::MonotonicMs();
    ctx->audio_bytes = 0;
}

// One track's chunk, on its sample frames: silent before the track's start and
// after its end inside the chunk. The bytes produced, or SlideProcessAudioTrack's
// answer.
int ProduceTrack(AudioRun &r, AudioMedia *k) {
    const int64_t frames = ChunkFrames(r);
    const int64_t ts = k->timeline_start.load();
    const int64_t lead = ts > 0 ? AudioUsToFrames(ts, r.rate) - r.pos : 0;
    if (lead > 0 && lead < frames) {
        // The silence goes in before the track's stages, in its media's frames.
        const double speed = k->speed.load();
        const double s = speed > 0 && speed != 1.0 ? speed : 1.0;
        k->lead_bytes = static_cast<int>(std::llround(lead * s)) * r.frame;
    }
    const int n = SlideProcessAudioTrack(r.ctx, k, r.Time(), r.C);
    const int64_t te = k->timeline_end.load();
    if (n > 0 && te > 0 && k->chunk_buffer) {
        const int64_t keep = AudioUsToFrames(te, r.rate) - r.pos;
        if (keep >= 0 && keep < frames)
            std::memset(k->chunk_buffer + keep * r.frame, 0, static_cast<size_t>((frames - keep) * r.frame));
    }
    return n;
}

// Builds the mix inputs in list order and mixes them into r.mix: the mix size.
int Mix(AudioRun &r, const std::vector<int> &produced) {
    r.mixed.clear();
    for (size_t i = 0; i < r.order.size(); ++i) {
        AudioMedia *k = r.order[i];
        AudioMixTrack m;
        m.type = k->nType.load();
        m.factor = k->factor.load();
        m.timeline_start = k->timeline_start.load();
        m.timeline_end = k->timeline_end.load();
        m.fade_in = k->fade_in.load();
        m.fade_out = k->fade_out.load();
        m.samples = reinterpret_cast<const int16_t *>(k->chunk_buffer);
        m.bytes = produced[i];
        m.mixing = produced[i] >= 0 && k->chunk_buffer && k->chunk_size >= r.C;
        if (m.bytes < 0) m.bytes = 0;
        r.mixed.push_back(m);
    }
    return AudioMixTracks(r.mixed.data(), static_cast<int>(r.mixed.size()), r.pos, r.T, r.rate, r.ch, r.C,
                          reinterpret_cast<int16_t *>(r.mix));
}

bool GrowScratch(AudioRun &r, int bytes) {
    if (r.scratch_size >= bytes) return true;
    auto *b = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(bytes)));
    if (!b) return false;
    av_free(r.scratch);
    r.scratch = b;
    r.scratch_size = bytes;
    return true;
}

// (Re)makes the mix filter when its settings changed: false on a failure (stop set).
bool UpdateMixFilter(AudioRun &r) {
    SlideContext *ctx = r.ctx;
    if (ctx->audio_filter_changed.load() < 1 && !r.filter_pending) return true;
    r.filter_pending = false;
    lq::apiSoundFilterClose(r.filter);
    r.filter = nullptr;
    const int type = ctx->audio_filter_type.load();
    if (type >= 1 && type <= 18) {
        lq::SoundFilter *f = lq::apiSoundFilterCreate();
        if (!f) {
            Halt(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
            return false;
        }
        bool ok = lq::apiSoundFilterSetAttr(f, r.ch, r.rate) >= 1;
        if (ok && type == AUDIO_FILTER_SOUND_TOUCH)
            ok = lq::apiSoundFilterSetSoundTouch(f, ctx->dbTempo.load(), ctx->dbPitch.load(), ctx->dbRate.load()) >= 1;
        else if (ok)
            ok = lq::apiLiveSetAudioFilterType(f, type) >= 1;
        if (ok && !ctx->audio_fifo) ok = (ctx->audio_fifo = av_fifo_alloc2(kMixFifoBytes, 1, 0)) != nullptr;
        if (ok) ok = GrowScratch(r, 5 * r.C);
        if (!ok) {
            lq::apiSoundFilterClose(f);
            Halt(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
            return false;
        }
        r.filter = f;
    }
    ctx->audio_filter_changed.store(0);
    return true;
}

// Runs the mix through the mix filter: the output and its size in *out / *size
// (which may be more or less than a chunk, or nothing). False on a failure.
bool MixFilter(AudioRun &r, int mix_size, uint8_t **out, int *size) {
    SlideContext *ctx = r.ctx;
    *out = r.mix;
    *size = mix_size;
    if (!r.filter) return true;
    const int frame = 2 * r.ch;
    lq::apiSoundFilterPushBuff(r.filter, reinterpret_cast<const int16_t *>(r.mix), mix_size / frame);
    KW_LOG(AV_LOG_TRACE, "ThreadDispatchAudio line:%d \n", __LINE__);
    for (int n; !ctx->stop.load() &&
                (n = lq::apiSoundFilterGetBuff(r.filter, reinterpret_cast<int16_t *>(r.scratch), r.scratch_size / frame)) > 0;) {
        const size_t bytes = static_cast<size_t>(n) * frame;
        if (av_fifo_can_write(ctx->audio_fifo) < bytes &&
            av_fifo_grow2(ctx->audio_fifo, bytes - av_fifo_can_write(ctx->audio_fifo)) < 0) {
            Halt(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
            return false;
        }
        av_fifo_write(ctx->audio_fifo, r.scratch, bytes);
    }
    const size_t held = av_fifo_can_read(ctx->audio_fifo);
    if (!GrowScratch(r, static_cast<int>(held))) {
        Halt(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
        return false;
    }
    if (held > 0) av_fifo_read(ctx->audio_fifo, r.scratch, held);
    *out = r.scratch;
    *size = static_cast<int>(held);
    return true;
}

// Paced hand-over to the preview callback.
void Preview(AudioRun &r, const uint8_t *out, int size) {
    SlideContext *ctx = r.ctx;
    if (!ctx->preview_audio_callback) return;
    const int64_t bytes_per_s = 2LL * r.ch * r.rate;
    for (;;) {
        if (ctx->stop.load() || ctx->seek_audio_req.load() || ctx->play_status.load() == SLIDE_STATUS_PAUSED) break;
        const int64_t ahead = ctx->audio_bytes * 1000 / bytes_per_s + ctx->audio_start_clock - kw::platform::MonotonicMs();
        if (ahead < kPaceAheadMs) break;
        Sleep();
    }
    if (!ctx->seek_audio_req.load())
        ctx->preview_audio_callback(size, reinterpret_cast<const int16_t *>(out), ctx->preview_user_data);
}

// Pushes to the encoder: false when the run ends.
bool Export(AudioRun &r, uint8_t *out, int size) {
    SlideContext *ctx = r.ctx;
    kw::ScopedLock lock(ctx->mutex_encoder);
    if (!ctx->encoder) return true;
    AudioSampleBuffer b{out, size, 0};
    const int rc = apiEncoderPushAudio(ctx->encoder, &b);
    if (rc > 0) return true;
    if (kw::GetLastError() == 0) kw::SetLastError(rc == 0 ? KW_ERR(SLIDE_ERR_FAILED) : rc);
    return false;
}

bool HasEncoder(SlideContext *ctx) {
    kw::ScopedLock lock(ctx->mutex_encoder);
    return ctx->encoder != nullptr;
}

// The loop at the end of the timeline: false when the run ends.
bool Loop(AudioRun &r) {
    SlideContext *ctx = r.ctx;
    if (!HasGroups(ctx)) {
        apiPreviewSeek(ctx, 0);
    } else {
        while (!ctx->stop.load() && !ctx->seek_audio_req.load() && ctx->play_status.load() != SLIDE_STATUS_STOPPED)
            Sleep();
    }
    r.pos = 0;
    ctx->audio_bytes = 0;
    return true;
}

enum class Next { Chunk, End };

// One chunk: produce, mix, filter, fade, hand out.
Next Chunk(AudioRun &r) {
    SlideContext *ctx = r.ctx;
    PauseWait(r);
    if (ctx->stop.load()) return Next::End;
    if (!ctx->audio_media_list.load()) {
        if (ctx->video_dispatch_over.load()) return Next::End;
        Sleep();
        return Next::Chunk;
    }
    r.T = ctx->totaltime.load();
    if (ctx->seek_audio_req.load()) {
        Seek(r);
        return ctx->stop.load() ? Next::End : Next::Chunk;
    }
    if (ctx->nClockType.load() == 1) {
        const int64_t t = r.Time();
        ctx->play_time.store(t > 200000 ? t - 100000 : t / 2);
    }
    PreOpen(r);
    OpenAndClose(r);
    if (ctx->stop.load()) return Next::End;
    if (ctx->seek_audio_req.load()) return Next::Chunk;

    std::memset(r.mix, 0, static_cast<size_t>(r.C));
    // A track that failed to open is no part of the mix, nor of its gain rules.
    r.order.clear();
    for (AudioMedia *k = ctx->audio_media_list.load(); k; k = k->next.load())
        if (!k->failed.load()) r.order.push_back(k);
    std::vector<int> produced(r.order.size(), -1);
    bool abandoned = false;
    for (size_t i = 0; i < r.order.size(); ++i) {
        AudioMedia *k = r.order[i];
        if (!ActiveForMixing(r, k)) continue;
        if (abandoned || k->empty.load()) {
            if (k->chunk_buffer && k->chunk_size >= r.C) std::memset(k->chunk_buffer, 0, static_cast<size_t>(r.C));
            produced[i] = 0;
            continue;
        }
        const int n = ProduceTrack(r, k);
        if (ctx->stop.load()) return Next::End;
        if (n < 0) {
            abandoned = true;  // a speed buffer that could not be sized: the rest is silent
            produced[i] = 0;
            continue;
        }
        produced[i] = n;
    }
    if (ctx->stop.load()) return Next::End;

    const int mix_size = Mix(r, produced);
    if (mix_size < 0) {
        Halt(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
        return Next::End;
    }
    if (!UpdateMixFilter(r)) return Next::End;
    uint8_t *out = nullptr;
    int size = 0;
    if (!MixFilter(r, mix_size, &out, &size)) return Next::End;

    const int64_t p0 = r.pos;
    const int64_t end = AudioUsToFrames(r.T, r.rate);
    // The chunk that reaches the end of the timeline goes out up to its last frame.
    if (end > p0 && size > (end - p0) * r.frame) size = static_cast<int>((end - p0) * r.frame);
    AudioMixFades(reinterpret_cast<int16_t *>(out), size, p0, r.T, r.rate, r.ch, ctx->audio_fade_in.load(),
                  ctx->audio_fade_out.load());
    ctx->audio_bytes += size;
    r.pos = p0 + size / r.frame;
    const int64_t t = r.Time();
    ctx->audio_clock.store(t);
    if (!HasGroups(ctx) && r.T > 0) ctx->edit_progress.store(static_cast<int>(t * 1000 / r.T));
    if (t > r.T + 200000)
        KW_LOG(AV_LOG_WARNING, "ThreadDispatchAudio time_stamp_dispatching:%" PRId64 " ptsMore:%" PRId64
               " size_decode_main:%d\n", t, t - r.T, size);

    if (p0 < end) {
        if (size <= 0) {
            KW_LOG(AV_LOG_DEBUG, "AudioGetData size_decode_main:%d \n", size);
        } else if (!HasEncoder(ctx)) {
            Preview(r, out, size);
        } else if (!Export(r, out, size)) {
            return Next::End;
        }
        if (r.pos < end) return Next::Chunk;
    }
    // At or after the end of the timeline.
    if (ctx->play_status.load() == SLIDE_STATUS_PAUSED) return Next::Chunk;
    if (ctx->recycle.load()) return Loop(r) ? Next::Chunk : Next::End;
    KW_LOG(AV_LOG_WARNING, "ThreadDispatchAudio time_stamp_dispatching:%" PRId64 " timeline:%" PRId64 " \n", t, r.T);
    return Next::End;
}

// Preview with a video thread waits at the end until the video has finished; a seek
// sends it back: true then.
bool Linger(AudioRun &r) {
    SlideContext *ctx = r.ctx;
    while (!ctx->cb_video_encode_frame && HasGroups(ctx) && r.video_thread && !ctx->video_dispatch_over.load()) {
        if (ctx->stop.load()) {
            Sleep();
            continue;
        }
        if (ctx->seek_audio_req.load()) {
            ctx->audio_parked.store(0);
            return true;
        }
        ctx->audio_parked.store(1);
        Sleep();
    }
    ctx->audio_parked.store(0);
    return false;
}

void Finish(AudioRun &r) {
    SlideContext *ctx = r.ctx;
    SlideJoinThread(ctx->audio_open_pid);
    {
        kw::ScopedLock lock(ctx->mutex_encoder);
        if (ctx->encoder) {
            apiEncodePushAudioTrailer(ctx->encoder);
            KW_LOG(AV_LOG_INFO, "apiEncodePushAudioTrailer\n");
        }
    }
    av_freep(&r.mix);
    av_freep(&r.scratch);
    lq::apiSoundFilterClose(r.filter);
    r.filter = nullptr;
    av_fifo_freep2(&ctx->audio_fifo);
    if (ctx->nClockType.load() == 1 && r.T > 0 && r.pos >= AudioUsToFrames(r.T, r.rate)) ctx->play_time.store(r.T);
    KW_LOG(AV_LOG_INFO, "ThreadDispatchAudio lind:%d error:%ld\n", __LINE__, static_cast<long>(kw::GetLastError()));
    // Once per run: the video thread of a failed preview may have told the host already.
    if (kw::GetLastError() < 0 && ctx->cb_video_frame_ui && !ctx->failure_reported.exchange(1))
        ctx->cb_video_frame_ui(nullptr, ctx->preview_user_data);
    if (!ctx->stop.load() && ctx->preview_audio_callback) {
        ctx->audio_in_end_callback.store(1);
        ctx->preview_audio_callback(0, nullptr, ctx->preview_user_data);
        ctx->audio_in_end_callback.store(0);
        if (ctx->msg_callback) ctx->msg_callback(2, 0, ctx->msg_user_data);
    }
    for (AudioMedia *k = ctx->audio_media_list.load(); k; k = k->next.load()) SlideCloseAudio(k);
    ctx->play_status.store(SLIDE_STATUS_STOPPED);
    KW_LOG(AV_LOG_INFO, "ThreadDispatchAudio over! \n");
    ctx->audio_dispatch_over.store(1);
}

void Run(AudioRun &r) {
    SlideContext *ctx = r.ctx;
    for (;;) {
        while (Chunk(r) == Next::Chunk) {
        }
        if (!Linger(r)) break;
        if (ctx->stop.load()) break;
    }
    Finish(r);
}

}  // namespace

void *ThreadDispatchAudio(void *project) {
    auto *ctx = static_cast<SlideContext *>(project);
    SlideRunThread bind(ctx);
    ctx->audio_dispatch_over.store(0);
    if (!ctx->audio_only_output && HasGroups(ctx) && ctx->cb_video_encode_frame) {
        // The host encodes the video: audio waits until the encoder runs.
        while (!ctx->encoder_ready.load() && !ctx->stop.load()) Sleep();
        if (ctx->stop.load() || !HasEncoder(ctx)) {
            ctx->audio_dispatch_over.store(1);
            return nullptr;
        }
    }
    AudioRun *r = new (std::nothrow) AudioRun();
    if (r) {
        r->ctx = ctx;
        r->ch = ctx->audio_channels;
        r->rate = ctx->audio_samples;
        r->C = AudioChunkBytes(r->ch, r->rate);
        r->frame = 2 * (r->ch > 0 ? r->ch : 1);
        r->mix = r->C > 0 ? static_cast<uint8_t *>(av_mallocz(2 * static_cast<size_t>(r->C))) : nullptr;
        // Only a preview's own video thread is waited for, never one an earlier run left.
        r->video_thread = ctx->run_kind.load() == SLIDE_RUN_PREVIEW && ctx->preview_video_pid.load() != 0;
        const int filter = ctx->audio_filter_type.load();
        r->filter_pending = filter >= 1 && filter <= 18;
    }
    if (!r || !r->mix) {
        Halt(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
        delete r;
        ctx->audio_dispatch_over.store(1);
        return nullptr;
    }
    r->pos = 0;
    ctx->audio_clock.store(0);
    ctx->audio_start_clock = kw::platform::MonotonicMs();
    ctx->audio_bytes = 0;
    try {
        Run(*r);
    } catch (...) {
        // Only the lists of one chunk can throw (no memory): the run ends as on a failure.
        Halt(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
        Finish(*r);
    }
    delete r;
    return nullptr;
}

int SlideStartAudioDispatch(SlideContext *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Cleared before the start, so a poller never reads the end of an earlier run.
    ctx->audio_dispatch_over.store(0);
    pthread_t pid;
    if (pthread_create(&pid, nullptr, ThreadDispatchAudio, ctx) != 0) {
        ctx->audio_dispatch_over.store(1);
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    ctx->audio_dispatch_pid = pid;
    return 1;
}
