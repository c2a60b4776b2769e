// Settings of one audio track and the project-wide audio settings. The calls store
// values and raise the flags that the mixing thread takes up.
#include <climits>
#include <cstddef>

#include "audio/audio_track.h"
#include "common/common.h"
#include "common/sync.h"
#include "slide/audio_track_internal.h"

// Takes the host's settings for one track or for the whole project and leaves the audible work to
// the mixing thread. A track call checks its handle through Lookup, stores the values and, where
// the running processing has to change, raises a flag; volume, fades, repeat and timeline are
// simply stored. `rebuild` and speed_changed are raised after their values, so a thread that sees
// the flag also finds the new settings. Values that belong together are written under
// settings_mutex, the speed curve under mutex_audio_curve_rate, and an open decoder is touched
// under g_mutex_decode.
static_assert(sizeof(AudioEchoParam) == 32);
static_assert(offsetof(AudioEchoParam, values) == 0);
static_assert(sizeof(AudioReverbParam) == 16);
static_assert(offsetof(AudioReverbParam, values) == 0);
// The host passes an array of these, so the layout is part of the interface: points are 16 bytes
// apart, and the speed of point 2 lies at byte 2 * 16 + 8 = 40.
static_assert(sizeof(SpeedCurvePoint) == 16);
static_assert(offsetof(SpeedCurvePoint, time) == 0);
static_assert(offsetof(SpeedCurvePoint, speed) == 8);

namespace {

constexpr int kBad = SLIDE_ERR_BAD_ARGUMENT;

// The track when the project has it; else null with *code a kind-17 code.
AudioMedia *Lookup(SlideContext *ctx, AudioMedia *track, int *code) {
    AudioMedia *t = kw::audio::FindTrack(ctx, track);
    // Written only on failure. Callers leave their `code` uninitialised and may read it only after
    // a null result.
    if (!t) *code = KW_ERR(kBad);
    return t;
}

// Zero or a negative value means no change: 0 and -2 become 1.0, while 0.5 stays 0.5.
double OneIfNotPositive(double v) { return v <= 0 ? 1.0 : v; }

}  // namespace

// ---------------------------------------------------------------- timing and volume

KW_API int apiSetAudioMediaRepeat(SlideContext *ctx, AudioMedia *track, int32_t repeat) {
    int code;
    AudioMedia *t = Lookup(ctx, track, &code);
    if (!t) return code;
    t->repeat.store(repeat);
    return 1;
}

KW_API int apiUpdateAudioTimeline(SlideContext *ctx, AudioMedia *track, int64_t timeline_start,
                                  int64_t timeline_end) {
    int code;
    AudioMedia *t = Lookup(ctx, track, &code);
    if (!t) return kw::Fail(code);
    t->timeline_start.store(timeline_start);
    t->timeline_end.store(timeline_end);
    // The total depends on the track times, so it is computed after both are stored.
    ctx->totaltime.store(SlideGetTotalTime(ctx));
    return 1;
}

KW_API int apiSetAudioMediaVolFactor(SlideContext *ctx, AudioMedia *track, double factor) {
    int code;
    AudioMedia *t = Lookup(ctx, track, &code);
    if (!t) return kw::Fail(code);
    t->factor.store(factor);
    return 1;
}

KW_API int apiSetAudioMediaCutTime(SlideContext *ctx, AudioMedia *track, int64_t time_start, int64_t time_end) {
    int code;
    AudioMedia *t = Lookup(ctx, track, &code);
    if (!t) return kw::Fail(code);
    // The same rule as in apiAddAudioMedia2: equal non-zero times are an empty cut and are
    // refused, while 0 to 0 passes.
    if (time_start != 0 && time_start == time_end) return kw::Fail(KW_ERR(kBad));
    {
        // Decoders are closed under this lock, so the one seen here stays valid.
        kw::ScopedLock lock(g_mutex_decode);
        // Moving only the end does not disturb playback. For a track cut from 2000000 to 8000000,
        // a new cut of 2000000 to 6000000 just gives the open decoder its new end, while 3000000
        // to 6000000 raises cut_changed because the read position is wrong. A track without a
        // decoder needs neither.
        if (AudioDecoder *d = t->decoder.load()) {
            // A track that had nothing to play is opened and positioned afresh.
            if (time_start == t->time_start.load() && !t->empty.load()) d->time_end.store(time_end);
            else t->cut_changed.store(1);
        }
    }
    // Stored only now, because the test above compares the new start with the old one.
    t->time_start.store(time_start);
    t->time_end.store(time_end);
    return 1;
}

KW_API int apiSetAudioMediaFadeTime(SlideContext *ctx, AudioMedia *track, int64_t fade_in, int64_t fade_out) {
    int code;
    AudioMedia *t = Lookup(ctx, track, &code);
    if (!t) return kw::Fail(code);
    t->fade_in.store(fade_in);
    t->fade_out.store(fade_out);
    return 1;
}

KW_API int apiSetAudioMediaPlaySpeed(SlideContext *ctx, AudioMedia *track, double speed) {
    // Such a speed is ignored rather than refused: the old speed stays and the result is 1, even
    // before the handle is checked.
    if (speed <= 0) return 1;
    int code;
    AudioMedia *t = Lookup(ctx, track, &code);
    if (!t) return kw::Fail(code);
    t->speed.store(speed);
    t->speed_changed.store(1);
    return 1;
}

KW_API int apiSetAudioSpeedPitchMode(SlideContext *ctx, AudioMedia *track, int32_t mode) {
    int code;
    AudioMedia *t = Lookup(ctx, track, &code);
    if (!t) return kw::Fail(code);
    // Any non-zero mode counts as 1. The change is announced with the same flag as a new speed,
    // since both decide how the samples are stretched.
    t->keep_pitch.store(mode != 0 ? 1 : 0);
    t->speed_changed.store(1);
    return 1;
}

KW_API int apiSetAudioMediaCurveRate(SlideContext *ctx, AudioMedia *track, const SpeedCurvePoint *points,
                                     int32_t count) {
    int code;
    AudioMedia *t = Lookup(ctx, track, &code);
    if (!t) return code;
    // Held from freeing the old points to storing the new count, so whoever takes this lock sees
    // points and count that match.
    kw::ScopedLock lock(ctx->mutex_audio_curve_rate);
    // The mixing thread works from its own copy, so the old points can go.
    av_freep(&t->curve_points);
    // From here the track has no curve. Null points, a count of 0 or less, or a failed allocation
    // leave it that way, and the call still gives 1.
    t->nCount.store(0);
    if (points && count > 0) {
        // The division guards the multiplication. With a 32-bit size_t, 268435455 points still
        // fit, but 268435456 * 16 would wrap to 0 and the copy would run far past the block.
        void *copy = static_cast<size_t>(count) <= SIZE_MAX / sizeof(SpeedCurvePoint)
                         ? av_malloc(static_cast<size_t>(count) * sizeof(SpeedCurvePoint))
                         : nullptr;
        if (copy) {
            std::memcpy(copy, points, static_cast<size_t>(count) * sizeof(SpeedCurvePoint));
            t->curve_points = static_cast<SpeedCurvePoint *>(copy);
            t->nCount.store(count);
        } else {
            KW_LOG(AV_LOG_ERROR, "apiSetAudioMediaCurveRate hAudio:%p malloc failed nCount:%d\n",
                   static_cast<void *>(t), count);
        }
    }
    // Raised for a removed curve too, so that the mixing thread drops its own copy.
    t->curve_changed.store(1);
    return 1;
}

// ---------------------------------------------------------------- filters and effects

KW_API int apiSetAudioMediaFilter(SlideContext *ctx, AudioMedia *track, int32_t type) {
    int code;
    AudioMedia *t = Lookup(ctx, track, &code);
    if (!t) return code;
    // Setting the same type again raises nothing, which spares the running chain a needless
    // rebuild.
    if (t->filter_type.load() != type) {
        t->filter_type.store(type);
        t->rebuild.store(1);
    }
    return 1;
}

KW_API int apiSetAudioMediaFFmpegFilter(SlideContext *ctx, AudioMedia *track, const char *description) {
    int code;
    AudioMedia *t = Lookup(ctx, track, &code);
    if (!t) return kw::Fail(code);
    if (!description) return kw::Fail(KW_ERR(kBad));
    {
        kw::ScopedLock lock(t->settings_mutex);
        // If the text is not taken, the call leaves before `rebuild` is raised; the lock is
        // released on that way out as well.
        if (!kw::CopyFixed(t->szFilter, description)) return kw::Fail(KW_ERR(kBad));
    }
    t->rebuild.store(1);
    return 1;
}

KW_API int apiSetAudioEq(SlideContext *ctx, AudioMedia *track, const int32_t frequency[31], const float gain[31]) {
    int code;
    AudioMedia *t = Lookup(ctx, track, &code);
    if (!t) return kw::Fail(code);
    if (!frequency || !gain) return kw::Fail(KW_ERR(kBad));
    {
        kw::ScopedLock lock(t->settings_mutex);
        // The call is skipped only when the new gains and the stored ones are all 0. If a stored
        // band is 3 and the new gains are all 0, the call must go through, or the old boost would
        // remain. New frequencies with nothing but zero gains are not stored.
        bool all_zero = true;
        for (int i = 0; i < kAudioEqBands; ++i)
            if (gain[i] != 0 || t->eq_gain[i] != 0) all_zero = false;
        if (all_zero) {
            KW_LOG(AV_LOG_VERBOSE, "%s hAudio:%p NO EQ\n", "apiSetAudioEq", static_cast<void *>(t));
            return 1;
        }
        std::memcpy(t->eq_frequency, frequency, sizeof(t->eq_frequency));
        std::memcpy(t->eq_gain, gain, sizeof(t->eq_gain));
    }
    // Raised before `rebuild`, so a thread that sees `rebuild` finds this flag set too.
    t->eq_changed.store(1);
    t->rebuild.store(1);
    return 1;
}

KW_API int apiSetAudioMediaNsLevel(SlideContext *ctx, AudioMedia *track, int32_t level) {
    int code;
    AudioMedia *t = Lookup(ctx, track, &code);
    if (!t) return kw::Fail(code);
    t->nNsLevel.store(level);
    // Raised even when the level is the same as before, unlike the filter type.
    t->ns_restart.store(1);
    return 1;
}

KW_API int apiSetAudioMediaSoundTouchParam(SlideContext *ctx, AudioMedia *track, double tempo, double pitch,
                                           double rate) {
    int code;
    AudioMedia *t = Lookup(ctx, track, &code);
    if (!t) return kw::Fail(code);
    {
        // One lock around all three, so that a reader holding it cannot pair a new tempo with an
        // old pitch.
        kw::ScopedLock lock(t->settings_mutex);
        t->tempo = OneIfNotPositive(tempo);
        t->pitch = OneIfNotPositive(pitch);
        t->rate = OneIfNotPositive(rate);
    }
    t->rebuild.store(1);
    return 1;
}

KW_API int apiSetAudioMediaEchoParam(SlideContext *ctx, AudioMedia *track, const AudioEchoParam *echo) {
    int code;
    AudioMedia *t = Lookup(ctx, track, &code);
    if (!t) return kw::Fail(code);
    if (!echo) return kw::Fail(KW_ERR(kBad));
    {
        kw::ScopedLock lock(t->settings_mutex);
        // The whole record is copied, so the host may reuse or free its own after the call.
        t->echo = *echo;
    }
    t->rebuild.store(1);
    return 1;
}

KW_API int apiSetAudioMediaReverbParam(SlideContext *ctx, AudioMedia *track, const AudioReverbParam *reverb) {
    int code;
    AudioMedia *t = Lookup(ctx, track, &code);
    if (!t) return kw::Fail(code);
    if (!reverb) return kw::Fail(KW_ERR(kBad));
    {
        kw::ScopedLock lock(t->settings_mutex);
        t->reverb = *reverb;
    }
    t->rebuild.store(1);
    return 1;
}

KW_API int apiSetAudioMediaSoxEffect(SlideContext *ctx, AudioMedia *track, int32_t type, int32_t preset_index) {
    int code;
    AudioMedia *t = Lookup(ctx, track, &code);
    if (!t) return kw::Fail(code);
    {
        kw::ScopedLock lock(t->settings_mutex);
        // A choice by type and preset replaces the other ways to pick an effect: the reverb
        // arguments and the effect name are cleared so that an earlier choice does not linger.
        t->sox_effect_type = type;
        t->sox_preset_index = preset_index;
        std::memset(t->sox_reverb_args, 0, sizeof(t->sox_reverb_args));
        t->szEffectName[0] = '\0';
    }
    t->rebuild.store(1);
    return 1;
}

KW_API int apiSetAudioMediaSoxEffectByName(SlideContext *ctx, AudioMedia *track, const char *name,
                                           const char *params) {
    // No name means nothing to set: the current effect stays, and the result is 1 without a look
    // at the handle.
    if (!name || !name[0]) {
        KW_LOG(AV_LOG_VERBOSE, "apiSetAudioMediaSoxEffectByName szEffectName null\n");
        return 1;
    }
    int code;
    AudioMedia *t = Lookup(ctx, track, &code);
    if (!t) return kw::Fail(code);
    // Neither text is cut: a cut name or argument list is another effect.
    if (strnlen(name, kAudioEffectTextSize) >= static_cast<size_t>(kAudioEffectTextSize) ||
        (params && strnlen(params, kAudioEffectTextSize) >= static_cast<size_t>(kAudioEffectTextSize)))
        return kw::Fail(KW_ERR(kBad));
    {
        kw::ScopedLock lock(t->settings_mutex);
        kw::CopyFixed(t->szEffectName, name);
        // Null params keep the argument text stored before; an empty string replaces it.
        if (params) kw::CopyFixed(t->szEffectParam, params);
    }
    t->rebuild.store(1);
    return 1;
}

KW_API int apiSetAudioMediaSoxReverbEffect(SlideContext *ctx, AudioMedia *track, int32_t a, int32_t b, int32_t c,
                                           int32_t d, int32_t e, int32_t f) {
    int code;
    AudioMedia *t = Lookup(ctx, track, &code);
    if (!t) return kw::Fail(code);
    // Six zeros count as no request, so they leave the current effect as it is and trigger no
    // rebuild.
    if (!a && !b && !c && !d && !e && !f) {
        KW_LOG(AV_LOG_VERBOSE, "apiSetAudioMediaSoxParam %d %d %d %d %d %d not\n", a, b, c, d, e, f);
        return 1;
    }
    const int32_t args[6] = {a, b, c, d, e, f};
    {
        kw::ScopedLock lock(t->settings_mutex);
        std::memcpy(t->sox_reverb_args, args, sizeof(args));
        // Deselects an effect chosen by type, so that the reverb arguments stand in its place.
        t->sox_effect_type = 0;
    }
    t->rebuild.store(1);
    return 1;
}

// ---------------------------------------------------------------- project-wide

KW_API int apiSetAudioFadeTime(SlideContext *ctx, int64_t fade_in, int64_t fade_out) {
    if (!ctx) return KW_ERR(kBad);
    // These need no flag, because the mixing thread polls both values while it runs.
    ctx->audio_fade_in.store(fade_in);
    ctx->audio_fade_out.store(fade_out);
    return 1;
}

KW_API int apiSetAudioFilter(SlideContext *ctx, int32_t filter) {
    if (!ctx) return KW_ERR(kBad);
    KW_LOG(AV_LOG_VERBOSE, "apiSetAudioFilter nFilter:%d\n", filter);
    // The type is stored before the flag, so a thread that sees the flag reads the new type.
    ctx->audio_filter_type.store(filter);
    ctx->audio_filter_changed.store(1);
    return 1;
}

KW_API int apiSetAudioSoundTouchParam(SlideContext *ctx, double tempo, double pitch, double rate) {
    if (!ctx) return KW_ERR(kBad);
    // The project's values are separate atomics without a lock, so the flag comes last, when all
    // three and the type are in place. The call also selects the SoundTouch filter, replacing
    // whatever apiSetAudioFilter chose.
    ctx->dbTempo.store(OneIfNotPositive(tempo));
    ctx->dbPitch.store(OneIfNotPositive(pitch));
    ctx->dbRate.store(OneIfNotPositive(rate));
    ctx->audio_filter_type.store(AUDIO_FILTER_SOUND_TOUCH);
    ctx->audio_filter_changed.store(1);
    return 1;
}

KW_API int apiEnableNs(SlideContext *ctx) {
    if (!ctx) return KW_ERR(kBad);
    return 1;
}

KW_API int apiSetNsLevel(SlideContext *ctx, int32_t level) {
    if (!ctx) return KW_ERR(kBad);
    KW_LOG(AV_LOG_VERBOSE, "apiSetNsLevel %d\n", level);
    return 1;
}
