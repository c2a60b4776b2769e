// The per-track step of the mixing thread: one chunk of a track through its speed
// stage and its effect stages, and the rebuild of its filters after settings change.
#include "audio/audio_track_chain.h"

#include <SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "AudioFilter/audio_filter.h"
#include "audio/audio_decoder_internal.h"
#include "audio/audio_playback.h"
#include "audio/audio_track.h"
#include "audio/audio_track_chain_internal.h"
#include "audio/sound_filter.h"
#include "common/common.h"

extern "C" {
#include <libavutil/fifo.h>
}

using namespace kw::audio::chain;
namespace lq = kw::lorquen;

namespace {

// Takes one track's chunk of C bytes from the speed stage through noise suppression, SoX, the
// sound filter and the equaliser, in that order, all in the track's chunk_buffer.
// SlideProcessAudioTrack repeats its pass while a stage needs more input than one pass gives. When
// the rebuild flag is up, SlideRebuildAudioFilter makes the filters anew from a copy of the
// settings, between the speed stage and the effects. A stage that fails reports its code through
// StopWith, while a halted pass gives 0 bytes.
constexpr size_t kStageFifoBytes = 4096;

// Ready lets the chunk go on to the next stage. DecodeMore means the stage kept its input and the
// caller must run another pass. Failed ends the chunk, and SlideProcessAudioTrack picks the return
// value by the stop flag.
enum class Stage { Ready, DecodeMore, Failed };

bool MakeFifo(AVFifo **fifo) {
    // Made once and kept, so audio waiting in it survives from chunk to chunk. An element is one
    // byte, so the counts read from it are bytes.
    if (!*fifo) *fifo = av_fifo_alloc2(kStageFifoBytes, 1, 0);
    return *fifo != nullptr;
}

// Appends `bytes` to a stage FIFO and moves one chunk out when it holds one.
Stage ThroughFifo(AudioPlayback *ctx, AVFifo *fifo, const uint8_t *data, size_t bytes, uint8_t *chunk, int C) {
    if (!FifoAppend(fifo, data, bytes)) {
        StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
        return Stage::Failed;
    }
    // The surplus waits for later passes: with C = 1764, a first 1500 bytes give DecodeMore, and a
    // second 1500 release 1764 and leave 1236. data and chunk may be the same buffer because the
    // append comes before the read.
    if (av_fifo_can_read(fifo) < static_cast<size_t>(C)) return Stage::DecodeMore;
    av_fifo_read(fifo, chunk, static_cast<size_t>(C));
    return Stage::Ready;
}

Stage NoiseStage(AudioPlayback *ctx, AudioMedia *tr, int count, int C) {
    if (!tr->ns) {
        tr->ns = NsStageCreate(ctx->audio_samples, ctx->audio_channels, kw::audio::OutputLayoutMask(ctx->audio_channels));
        if (!tr->ns) {
            StopWith(ctx, kw::GetLastError() < 0 ? kw::GetLastError() : KW_ERR(SLIDE_ERR_RESAMPLE));
            return Stage::Failed;
        }
    }
    // exchange takes the request and clears it in one step, so a restart raised just afterwards is
    // kept for the next pass instead of being lost.
    const bool restart = tr->ns_restart.exchange(0) != 0;
    const int n = NsStageProcess(tr->ns, tr->nNsLevel.load(), restart, tr->chunk_buffer, count, C);
    if (n < 0) {
        StopWith(ctx, n);
        return Stage::Failed;
    }
    return n == 0 ? Stage::DecodeMore : Stage::Ready;
}

Stage SoxChainStage(AudioPlayback *ctx, AudioMedia *tr, int C, bool fresh) {
    const int n = SoxStageProcess(tr->sox, tr->chunk_buffer, C, fresh, [ctx] { return Halted(ctx); });
    if (n < 0) {
        StopWith(ctx, n);
        return Stage::Failed;
    }
    return n == 0 ? Stage::DecodeMore : Stage::Ready;
}

Stage SoundFilterStage(AudioPlayback *ctx, AudioMedia *tr, int count, int C) {
    const int frame = 2 * ctx->audio_channels;
    auto *pcm = reinterpret_cast<int16_t *>(tr->chunk_buffer);
    if (!MakeFifo(&tr->sound_filter_fifo)) {
        StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
        return Stage::Failed;
    }
    lq::apiSoundFilterPushBuff(tr->sound_filter, pcm, count / frame);
    // The chunk buffer, handed in, takes the output.
    for (int n; (n = lq::apiSoundFilterGetBuff(tr->sound_filter, pcm, C / frame)) > 0;) {
        // One push can release several blocks or none, so all are collected before a chunk is
        // taken. A block has at most C / frame frames and so fits the chunk buffer.
        if (!FifoAppend(tr->sound_filter_fifo, pcm, static_cast<size_t>(n) * frame)) {
            StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
            return Stage::Failed;
        }
        if (ctx->stop.load()) return Stage::Failed;
    }
    if (av_fifo_can_read(tr->sound_filter_fifo) < static_cast<size_t>(C)) return Stage::DecodeMore;
    av_fifo_read(tr->sound_filter_fifo, tr->chunk_buffer, static_cast<size_t>(C));
    return Stage::Ready;
}

// The equaliser gives its output in blocks: what it gives waits in the track's FIFO
// until a whole chunk is there, so no chunk carries stale input.
Stage EqualiserStage(AudioPlayback *ctx, AudioMedia *tr, int count, int C) {
    const int frame = 2 * ctx->audio_channels;
    if (!MakeFifo(&tr->eq_fifo)) {
        StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
        return Stage::Failed;
    }
    auto *pcm = reinterpret_cast<int16_t *>(tr->chunk_buffer);
    // Input and output share the buffer, and n counts frames: for stereo, 100 frames make the 400
    // bytes that ThroughFifo needs. Zero frames are no error, as the FIFO may already hold a
    // chunk.
    const int n = AudioEqProcess(tr->eq, pcm, count / frame, pcm, C / frame);
    if (n < 0) {
        StopWith(ctx, n);
        return Stage::Failed;
    }
    return ThroughFifo(ctx, tr->eq_fifo, tr->chunk_buffer, static_cast<size_t>(n) * frame, tr->chunk_buffer, C);
}

// Runs the stages the track has on a pass that produced `count` bytes.
Stage RunStages(AudioPlayback *ctx, AudioMedia *tr, int count, int C, bool fresh) {
    // A SoX tempo pass without fresh input hands the suppressor nothing: its
    // silence is no part of the track.
    if (tr->nNsLevel.load() >= 1 && fresh) {
        const Stage s = NoiseStage(ctx, tr, count, C);
        if (s != Stage::Ready) return s;
        // A Ready stage has filled the whole chunk, so the next one gets C bytes even when the
        // speed stage gave fewer.
        count = C;
    }
    if (ctx->stop.load()) return Stage::Failed;
    if (tr->sox && tr->sox->effect) {
        const Stage s = SoxChainStage(ctx, tr, C, fresh);
        if (s != Stage::Ready) return s;
        count = C;
    }
    if (ctx->stop.load()) return Stage::Failed;
    if (tr->sound_filter) {
        const Stage s = SoundFilterStage(ctx, tr, count, C);
        if (s != Stage::Ready) return s;
        count = C;
    }
    if (ctx->stop.load()) return Stage::Failed;
    if (tr->eq) return EqualiserStage(ctx, tr, count, C);
    return Stage::Ready;
}

}  // namespace

int SlideProcessAudioTrack(AudioPlayback *ctx, AudioMedia *tr, int64_t t, int C) {
    if (!ctx || !tr || C <= 0) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!tr->chunk_buffer || tr->chunk_size != C) {
        av_freep(&tr->chunk_buffer);
        // The size stays 0 while there is no buffer, so it never describes memory that has been
        // freed.
        tr->chunk_size = 0;
        tr->chunk_buffer = static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(C)));
        if (!tr->chunk_buffer) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
        tr->chunk_size = C;
    }
    for (;;) {
        // Each pass starts from silence, so bytes of a pass that a stage swallowed cannot show up
        // behind a shorter one.
        std::memset(tr->chunk_buffer, 0, static_cast<size_t>(C));
        if (Halted(ctx)) return 0;
        if (!tr->decoder.load()) {
            const int code = KW_ERR(SLIDE_ERR_AUDIO_OPEN);
            if (kw::GetLastError() == 0) kw::SetLastError(code);
            ctx->stop.store(1);
            return code;
        }
        const bool curve = AudioTrackUpdateCurve(ctx, tr);
        bool fresh = true;
        const int count = SpeedStage(ctx, tr, t, C, curve, &fresh);
        if (count < 0) return count;
        // The test stands after the speed stage and before the effects, so the audio just made
        // already runs through the new filters.
        if (tr->rebuild.load()) {
            const int rc = SlideRebuildAudioFilter(ctx, tr);
            if (rc < 0) return rc;
        }
        if (count < 1 || Halted(ctx)) {
            std::memset(tr->chunk_buffer, 0, static_cast<size_t>(C));
            return 0;
        }
        const Stage s = RunStages(ctx, tr, count, C, fresh);
        if (s == Stage::Failed) {
            std::memset(tr->chunk_buffer, 0, static_cast<size_t>(C));
            // Failed without the stop flag means the pass was given up, and the answer is 0 bytes.
            // With the flag set, the recorded error goes out.
            return ctx->stop.load() ? kw::GetLastError() : 0;
        }
        if (s == Stage::Ready) {
            // With a stage in use the buffer holds a whole chunk. Without one the speed stage's
            // own count is returned, which may be less than C.
            const bool staged = (tr->nNsLevel.load() >= 1) || (tr->sox && tr->sox->effect) || tr->sound_filter || tr->eq;
            return staged ? C : count;
        }
        // Decode more: another pass.
    }
}

// ---------------------------------------------------------------- rebuild

namespace {

SoxStageSettings SoxSettings(const AudioTrackEffects &fx, bool with_effects, double tempo) {
    SoxStageSettings s;
    if (with_effects) {
        s.type = fx.sox_effect_type;
        s.index = fx.sox_preset_index;
        std::copy(fx.sox_reverb_args, fx.sox_reverb_args + 6, s.reverb);
        if (fx.szEffectName[0]) {
            s.effect_name = fx.szEffectName;
            s.effect_args = fx.szEffectParam;
        }
    }
    s.speed = tempo;
    return s;
}

bool AnyReverbArg(const AudioTrackEffects &fx) {
    return std::any_of(fx.sox_reverb_args, fx.sox_reverb_args + 6, [](int v) { return v > 0; });
}

// Creates the track's SoX chain: 1, or the code (stop set).
int MakeSox(AudioPlayback *ctx, AudioMedia *tr, const AudioTrackEffects &fx, bool with_effects, double tempo) {
    if (!tr->sox) tr->sox = SoxStageCreate();
    if (!tr->sox) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
    const int rc = SlideInitAudioFilterSox(tr->sox, SoxSettings(fx, with_effects, tempo), ctx->audio_samples,
                                           ctx->audio_channels);
    if (rc < 0) return StopWith(ctx, rc);
    tr->sox_tempo = tempo;
    return 1;
}

bool NeedsSoundFilter18(const AudioTrackEffects &fx) {
    // A value counts as changed when it is more than 0.001 away from 1.0: 1.05 asks for the
    // filter, 1.0005 does not.
    auto off = [](double v) { return std::fabs(static_cast<float>(v) - 1.0f) > 0.001f; };
    return off(fx.tempo) || off(fx.pitch) || off(fx.rate) || fx.echo.values[1] > 0 || fx.reverb.values[1] > 0;
}

// Makes the sound filter for tempo, pitch, rate, echo and reverb from a copy of the
// settings: 1, or a code (kinds 16, 17).
int InitSoundFilter(AudioPlayback *ctx, AudioMedia *tr, const AudioTrackEffects &fx) {
    // f belongs to this function until the last step: each failure closes it, and the track gets
    // the pointer only when all is ready. The track's old pointer is overwritten, not closed, so
    // the caller must have released that filter. Codes are returned without StopWith, which is
    // left to the caller.
    lq::SoundFilter *f = lq::apiSoundFilterCreate();
    if (!f) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    if (lq::apiSoundFilterSetAttr(f, ctx->audio_channels, ctx->audio_samples) < 1) {
        lq::apiSoundFilterClose(f);
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    lq::apiSoundFilterSetSoundTouch(f, fx.tempo, fx.pitch, fx.rate);  // a track goes on without it
    if (lq::apiSoundFilterSetEchoAndReverb(f, &fx.echo, &fx.reverb) < 1) {
        lq::apiSoundFilterClose(f);
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    if (!MakeFifo(&tr->sound_filter_fifo)) {
        lq::apiSoundFilterClose(f);
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    // Audio of the previous filter may still wait here and must not come out ahead of the new
    // filter's.
    av_fifo_reset2(tr->sound_filter_fifo);
    tr->sound_filter = f;
    return 1;
}

int LiveSoundFilter(AudioPlayback *ctx, AudioMedia *tr, int type) {
    lq::SoundFilter *f = lq::apiSoundFilterCreate();
    if (!f) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
    // The tests end at the first failure, so the type is set only on a filter that has its format.
    // Unlike InitSoundFilter, this function calls StopWith itself, and RebuildFilters just passes
    // its code on.
    const bool ok = lq::apiSoundFilterSetAttr(f, ctx->audio_channels, ctx->audio_samples) >= 1 &&
                    lq::apiLiveSetAudioFilterType(f, type) >= 1 && MakeFifo(&tr->sound_filter_fifo);
    if (!ok) {
        lq::apiSoundFilterClose(f);
        return StopWith(ctx, KW_ERR(SLIDE_ERR_FAILED));
    }
    av_fifo_reset2(tr->sound_filter_fifo);
    tr->sound_filter = f;
    return 1;
}

}  // namespace

int SlideInitAudioSoundFilter(AudioPlayback *ctx, AudioMedia *tr) {
    if (!ctx || !tr) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    AudioTrackEffects fx;
    AudioTrackTakeEffects(tr, &fx);
    return InitSoundFilter(ctx, tr, fx);
}

namespace {

int RebuildFilters(AudioPlayback *ctx, AudioMedia *tr, const AudioTrackEffects &fx) {
    const int type = tr->filter_type.load();
    KW_LOG(AV_LOG_INFO, "ThreadDispatchAudio rebuildfilter filter:%d \n", type);
    lq::apiSoundFilterClose(tr->sound_filter);
    // Cleared at once, because a later step can return early and the track must not keep a closed
    // filter.
    tr->sound_filter = nullptr;

    // What the old SoX chain still holds may go on into the new one.
    std::vector<int32_t> left;
    if (tr->sox && tr->sox->effect) {
        const int got = apiSoxFilterClose(tr->sox, &left);
        if (got < 0) return StopWith(ctx, got);
    }
    tr->sox_tempo = 1.0;
    const bool curve = tr->curve_cache != nullptr;
    const bool tempo_mode = SoxTempoWanted(tr, curve);
    // In tempo mode the SoX chain carries the track's speed, so a chain is made even when no SoX
    // effect is chosen.
    const double tempo = tempo_mode ? tr->speed.load() : 1.0;
    const bool effects = type == AUDIO_FILTER_SOX || type == AUDIO_FILTER_COMBINED;

    bool made_by_18 = false;
    if (type == AUDIO_FILTER_COMBINED) {
        if (NeedsSoundFilter18(fx)) {
            const int rc = InitSoundFilter(ctx, tr, fx);
            if (rc < 0) return StopWith(ctx, rc);
        }
        // The combined type can need the sound filter, the SoX chain, both or neither. A chain
        // made here already carries the tempo, so the block further down does not make a second
        // one.
        if (fx.sox_effect_type > 0 || AnyReverbArg(fx)) {
            const int rc = MakeSox(ctx, tr, fx, true, tempo);
            if (rc < 0) return rc;
            made_by_18 = true;
        }
    }

    if (tr->eq_changed.load()) {
        if (!tr->eq) tr->eq = AudioEqContextCreate(ctx->audio_samples, ctx->audio_channels);
        // The equaliser is optional: if it cannot be made or refuses the bands, the track goes on
        // without it and the rebuild still succeeds.
        if (tr->eq && AudioEqSetBands(tr->eq, fx.eq_frequency, fx.eq_gain) < 0) AudioTrackFreeEqualizer(tr);
        tr->eq_changed.store(0);
    }

    if (type == AUDIO_FILTER_SOX || tempo_mode) {
        if (!(tr->sox && tr->sox->effect)) {
            const int rc = MakeSox(ctx, tr, fx, effects, tempo);
            if (rc < 0) return rc;
            // Samples drained from the old chain are handed to the new one, so a change of
            // settings does not cut them out of the sound.
            if (!left.empty()) {
                const int put = SoxStagePutBack(tr->sox, left);
                if (put < 0) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
            }
        } else if (made_by_18 && AnyReverbArg(fx)) {
            // The tempo change took the custom reverb's place: its arguments come back.
            SoxStageSetReverb(tr->sox, fx.sox_reverb_args);
        }
    }

    if (type == AUDIO_FILTER_SOUND_TOUCH) {
        const int rc = InitSoundFilter(ctx, tr, fx);
        if (rc < 0) return StopWith(ctx, rc);
    } else if (type >= AUDIO_FILTER_LIVE_FIRST && type <= AUDIO_FILTER_LIVE_LAST) {
        const int rc = LiveSoundFilter(ctx, tr, type);
        if (rc < 0) return rc;
    }

    if (AudioDecoder *d = tr->decoder.load()) AudioSetFFmpegFilter(d, fx.szFilter);
    return 1;
}

}  // namespace

int SlideRebuildAudioFilter(AudioPlayback *ctx, AudioMedia *tr) {
    if (!ctx || !tr) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // The settings as the host has set them by now: a change made after this copy
    // raises the flag again; a rebuild that fails leaves it raised.
    tr->rebuild.store(0);
    AudioTrackEffects fx;
    AudioTrackTakeEffects(tr, &fx);
    // The filters are built from the copy, so a host that changes settings meanwhile cannot mix
    // old and new values in one build. After a failure the raised flag makes the next pass that
    // gets this far try again.
    const int rc = RebuildFilters(ctx, tr, fx);
    if (rc < 0) tr->rebuild.store(1);
    return rc;
}
