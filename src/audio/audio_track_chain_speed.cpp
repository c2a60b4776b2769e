// The speed stage of a track's chain: a speed curve through libresample (mono, the
// pitch follows the speed), plain reads, SoundTouch's rate change (the pitch moves
// with the speed) and the SoX tempo mode (the chain's "tempo" keeps the pitch).
#include <SoundTouch.h>
#include <libresample.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <type_traits>

#include "AudioFilter/audio_filter.h"
#include "audio/audio_playback.h"
#include "audio/audio_track.h"
#include "audio/audio_track_chain.h"
#include "audio/audio_track_chain_internal.h"
#include "common/common.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/fifo.h>
#include <libswresample/swresample.h>
}

static_assert(std::is_same_v<soundtouch::SAMPLETYPE, float>, "the float build of SoundTouch is expected");

namespace kw::audio::chain {

namespace {

constexpr double kMinFactor = 0.1;
constexpr double kMaxFactor = 10.0;

// A converter between the project's layout (interleaved 16-bit) and mono float, with
// an explicit matrix: the mean of the channels going in, the mono signal at full
// level on every channel coming out.
SwrContext *MakeMonoConverter(int rate, int channels, bool to_mono) {
    AVChannelLayout many, mono;
    av_channel_layout_default(&many, channels);
    av_channel_layout_default(&mono, 1);
    SwrContext *swr = nullptr;
    const int rc = to_mono ? swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, rate, &many, AV_SAMPLE_FMT_S16,
                                                 rate, 0, nullptr)
                           : swr_alloc_set_opts2(&swr, &many, AV_SAMPLE_FMT_S16, rate, &mono, AV_SAMPLE_FMT_FLT,
                                                 rate, 0, nullptr);
    av_channel_layout_uninit(&many);
    av_channel_layout_uninit(&mono);
    if (rc < 0 || !swr) return nullptr;
    double matrix[kAudioFilterMaxChannels];
    const int in = to_mono ? channels : 1;
    const int out = to_mono ? 1 : channels;
    for (int o = 0; o < out; ++o)
        for (int i = 0; i < in; ++i) matrix[o * in + i] = to_mono ? 1.0 / channels : 1.0;
    if (swr_set_matrix(swr, matrix, in) < 0 || swr_init(swr) < 0) swr_free(&swr);
    return swr;
}

bool ReserveFloats(float **buf, int *size_bytes, int floats) {
    const int bytes = floats * static_cast<int>(sizeof(float));
    if (*size_bytes >= bytes) return true;
    auto *b = static_cast<float *>(av_malloc(static_cast<size_t>(bytes)));
    if (!b) return false;
    av_free(*buf);
    *buf = b;
    *size_bytes = bytes;
    return true;
}

// Sizes the speed input buffer; false when it cannot be made.
bool SizeSpeedInput(AudioPlayback *ctx, AudioMedia *tr, int C, bool curve) {
    const int ch = ctx->audio_channels, rate = ctx->audio_samples;
    double speed = tr->speed.load();
    if (!(speed > 0)) speed = 1.0;
    const int64_t want = static_cast<int64_t>(std::floor(C * std::min(speed, kMaxFactor)));
    const int64_t base = static_cast<int64_t>(ch) * rate;
    int64_t bytes = curve ? std::max<int64_t>(want, base * 4) : (want > base ? want : base + 32);
    bytes = std::max<int64_t>(bytes, C);
    if (tr->speed_input && tr->speed_input_size >= bytes) return true;
    av_freep(&tr->speed_input);
    tr->speed_input_size = 0;
    tr->speed_input = static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(bytes)));
    if (!tr->speed_input) return false;
    tr->speed_input_size = static_cast<int>(bytes);
    return true;
}

bool MakeSpeedFifo(AudioMedia *tr, int C) {
    if (!tr->speed_fifo) tr->speed_fifo = av_fifo_alloc2(static_cast<size_t>(2 * C), 1, 0);
    return tr->speed_fifo != nullptr;
}

// Moves one chunk from the speed FIFO when it holds one.
bool TakeChunk(AVFifo *fifo, uint8_t *chunk, int C) {
    if (av_fifo_can_read(fifo) < static_cast<size_t>(C)) return false;
    av_fifo_read(fifo, chunk, static_cast<size_t>(C));
    return true;
}

// A read for the speed modes: `want` bytes; with repeat the cut goes on from its
// start, without it the end of the data gives silence.
int ReadForSpeed(AudioMedia *tr, uint8_t *buf, int want) {
    const int n = tr->repeat.load() ? ReadLooping(tr, buf, want) : ReadTrack(tr, buf, want);
    if (n < want) std::memset(buf + n, 0, static_cast<size_t>(want - n));
    return want;
}

int CurveMode(AudioPlayback *ctx, AudioMedia *tr, int64_t t, int C) {
    const int ch = ctx->audio_channels, rate = ctx->audio_samples;
    if (!SizeSpeedInput(ctx, tr, C, true)) {
        kw::SetLastError(KW_ERR(SLIDE_ERR_NO_MEMORY));
        return kAudioChunkAbandoned;
    }
    const double speed = AudioCurveSpeedAt(tr->curve_cache, tr->curve_cache_count, t - tr->timeline_start.load());
    tr->speed.store(speed);
    if (!MakeSpeedFifo(tr, C)) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
    if (!tr->resampler) tr->resampler = resample_open(0, kMinFactor, kMaxFactor);
    if (!tr->resampler) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
    if (!tr->to_mono_float) tr->to_mono_float = MakeMonoConverter(rate, ch, true);
    if (!tr->from_mono_float) tr->from_mono_float = MakeMonoConverter(rate, ch, false);
    const int floats = std::max(rate / 4, C);
    if (!tr->to_mono_float || !tr->from_mono_float || !ReserveFloats(&tr->float_in, &tr->float_in_size, floats) ||
        !ReserveFloats(&tr->float_out, &tr->float_out_size, floats))
        return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
    // A speed outside the range the resampler was opened for is held at its bounds.
    const double factor = std::clamp(1.0 / speed, kMinFactor, kMaxFactor);
    const int in_cap = tr->float_in_size / static_cast<int>(sizeof(float));
    const int out_cap = tr->float_out_size / static_cast<int>(sizeof(float));
    while (!Halted(ctx)) {
        if (TakeChunk(tr->speed_fifo, tr->chunk_buffer, C)) return C;
        const int got = ReadForSpeed(tr, tr->speed_input, C);
        const int frames = std::min(got / (2 * ch), in_cap);
        uint8_t *mono = reinterpret_cast<uint8_t *>(tr->float_in);
        const uint8_t *src = tr->speed_input;
        const int converted = swr_convert(tr->to_mono_float, &mono, in_cap, &src, frames);
        if (converted < 0) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
        for (int pos = 0; pos < converted;) {
            int used = 0;
            const int out = resample_process(tr->resampler, factor, tr->float_in + pos, converted - pos, 0, &used,
                                             tr->float_out, out_cap);
            if (out < 0) return StopWith(ctx, KW_ERR(SLIDE_ERR_RESAMPLE));
            pos += used;
            if (out > 0) {
                // The speed input buffer (read already converted) takes the 16-bit result.
                uint8_t *dst = tr->speed_input;
                const uint8_t *fs = reinterpret_cast<const uint8_t *>(tr->float_out);
                const int room = tr->speed_input_size / (2 * ch);
                const int back = swr_convert(tr->from_mono_float, &dst, room, &fs, std::min(out, room));
                if (back < 0) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
                if (!FifoAppend(tr->speed_fifo, tr->speed_input, static_cast<size_t>(back) * 2 * ch))
                    return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
            }
            if (used == 0 && out == 0) break;
        }
    }
    return 0;
}

int PlainMode(AudioMedia *tr, int C) {
    if (tr->repeat.load()) {
        const int n = ReadLooping(tr, tr->chunk_buffer, C);
        if (n < 1) return 0;
        if (n < C) std::memset(tr->chunk_buffer + n, 0, static_cast<size_t>(C - n));
        return C;
    }
    const int n = ReadTrack(tr, tr->chunk_buffer, C);
    if (n >= 1) return n;  // a short chunk ends the data
    std::memset(tr->chunk_buffer, 0, static_cast<size_t>(C));
    return C;
}

int SoundTouchMode(AudioPlayback *ctx, AudioMedia *tr, int C) {
    const int ch = ctx->audio_channels, rate = ctx->audio_samples;
    const double speed = tr->speed.load();
    if (!SizeSpeedInput(ctx, tr, C, false)) {
        kw::SetLastError(KW_ERR(SLIDE_ERR_NO_MEMORY));
        return kAudioChunkAbandoned;
    }
    if (tr->speed_changed.exchange(0)) {
        delete tr->sound_touch;
        tr->sound_touch = nullptr;
    }
    if (!tr->sound_touch) {
        const int percent = AudioSpeedRateChangePercent(speed);
        KW_LOG(AV_LOG_INFO, "ThreadDispatchAudio tempo speed:%.3f nTempo:%d channels:%d sample:%d\n", speed, percent,
               ch, rate);
        auto *st = new (std::nothrow) soundtouch::SoundTouch();
        if (!st) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
        st->setChannels(static_cast<unsigned>(ch));
        st->setSampleRate(static_cast<unsigned>(rate));
        // The speed itself, not its whole percent: the track's length and its seeks
        // are reckoned with the same value.
        st->setRate(speed);
        st->setPitchOctaves(0);
        st->setSetting(SETTING_USE_QUICKSEEK, 0);
        st->setSetting(SETTING_USE_AA_FILTER, 1);
        tr->sound_touch = st;
    }
    if (!MakeSpeedFifo(tr, C)) return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
    const int frame = 2 * ch;
    // About one chunk of output per pass; whole frames (a part frame would shift
    // every channel after it).
    int want = static_cast<int>(std::floor(C * speed));
    want = std::min(want, tr->speed_input_size);
    want -= want % frame;
    if (want < frame) want = frame;
    const int out_frames = C / frame;
    if (!ReserveFloats(&tr->float_in, &tr->float_in_size, want / 2) ||
        !ReserveFloats(&tr->float_out, &tr->float_out_size, out_frames * ch))
        return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
    soundtouch::SoundTouch *st = tr->sound_touch;
    int16_t *pcm = reinterpret_cast<int16_t *>(tr->speed_input);
    while (!Halted(ctx)) {
        if (TakeChunk(tr->speed_fifo, tr->chunk_buffer, C)) return C;
        const int got = ReadForSpeed(tr, tr->speed_input, want);
        const int samples = (got / frame) * ch;
        for (int i = 0; i < samples; ++i) tr->float_in[i] = pcm[i] / 32768.0f;
        st->putSamples(tr->float_in, static_cast<unsigned>(samples / ch));
        for (unsigned n; (n = st->receiveSamples(tr->float_out, static_cast<unsigned>(out_frames))) > 0;) {
            const int count = static_cast<int>(n) * ch;
            int16_t *back = pcm;  // the input is in SoundTouch now; its buffer takes the result
            for (int i = 0; i < count; ++i) {
                const float v = std::round(tr->float_out[i] * 32768.0f);
                back[i] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
            }
            if (!FifoAppend(tr->speed_fifo, back, static_cast<size_t>(count) * 2))
                return StopWith(ctx, KW_ERR(SLIDE_ERR_NO_MEMORY));
        }
    }
    return 0;
}

int SoxTempoMode(AudioPlayback *ctx, AudioMedia *tr, int C, bool *fresh) {
    if (!SizeSpeedInput(ctx, tr, C, false)) {
        kw::SetLastError(KW_ERR(SLIDE_ERR_NO_MEMORY));
        return kAudioChunkAbandoned;
    }
    SoxStage *sox = tr->sox;
    const bool has_effect = sox && sox->effect;
    if (tr->speed_changed.exchange(0)) {
        delete tr->sound_touch;
        tr->sound_touch = nullptr;
        if (sox) SoxStageClearFifo(sox);
        tr->rebuild.store(1);
    } else if (!tr->rebuild.load() && !has_effect) {
        tr->rebuild.store(1);
    }
    if (has_effect && !SoxStageWantsInput(sox, C)) {
        *fresh = false;  // enough processed audio waits: this pass decodes nothing
        return C;
    }
    *fresh = true;
    return PlainMode(tr, C);
}

}  // namespace

bool SoxTempoWanted(const AudioMedia *tr, bool curve) {
    const double speed = tr->speed.load();
    return !curve && tr->keep_pitch.load() && speed > 0 && speed != 1.0;
}

int SpeedStage(AudioPlayback *ctx, AudioMedia *tr, int64_t t, int C, bool curve, bool *fresh) {
    *fresh = true;
    const double speed = tr->speed.load();
    // A SoX chain that carries another tempo than the one wanted now is rebuilt, so
    // a speed change never applies twice and a chain is never lost to a plain chunk.
    const double tempo = SoxTempoWanted(tr, curve) ? speed : 1.0;
    if (tr->sox && tr->sox->effect && tr->sox_tempo != tempo) tr->rebuild.store(1);
    if (curve) return CurveMode(ctx, tr, t, C);
    if (!(speed > 0) || speed == 1.0) {
        if (tr->speed_changed.exchange(0)) {
            delete tr->sound_touch;
            tr->sound_touch = nullptr;
        }
        return PlainMode(tr, C);
    }
    if (tr->keep_pitch.load()) return SoxTempoMode(ctx, tr, C, fresh);
    return SoundTouchMode(ctx, tr, C);
}

}  // namespace kw::audio::chain

int AudioSpeedRateChangePercent(double speed) {
    const double v = speed >= 1.0 ? (speed - 1.0) * 100.0 : speed * 100.0 - 100.0;
    // Whole percent toward zero, of the value as written (1.15 is 15, not 14.999...).
    return static_cast<int>(std::trunc(std::round(v * 1e6) / 1e6));
}

double AudioCurveSpeedAt(const SpeedCurvePoint *points, int count, int64_t offset_us) {
    double speed = 0;
    AudioCurveMediaOffset(points, count, offset_us > 0 ? offset_us : 0, &speed);
    return speed <= 0.0001 ? 1.0 : speed;
}
