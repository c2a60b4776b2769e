// What a track holds of its effect stages (SoX chain, equaliser, noise suppression),
// emptied at a seek and freed at a close, and the copy of its effect settings that
// the per-track processing chain makes them from.
#include <cstring>

#include "AudioFilter/audio_filter.h"
#include "audio/audio_track.h"
#include "common/sync.h"

extern "C" {
#include <libavutil/fifo.h>
}

void AudioTrackClearSoxBuffers(AudioMedia *track) {
    if (!track->sox) return;
    apiSoxClearBuffer(track->sox);
    SoxStageClearFifo(track->sox);
}

void AudioTrackFreeSox(AudioMedia *track) {
    SoxStageFree(track->sox);
    track->sox = nullptr;
    track->sox_tempo = 1.0;
}

void AudioTrackFreeEqualizer(AudioMedia *track) {
    AudioEqContextFree(track->eq);
    track->eq = nullptr;
    // What the old equaliser gave belongs to the old position.
    av_fifo_freep2(&track->eq_fifo);
}

void AudioTrackFreeNoiseSuppression(AudioMedia *track) {
    NsStageFree(track->ns);
    track->ns = nullptr;
}

void AudioTrackTakeEffects(AudioMedia *t, AudioTrackEffects *out) {
    kw::ScopedLock lock(t->settings_mutex);
    out->tempo = t->tempo;
    out->pitch = t->pitch;
    out->rate = t->rate;
    out->echo = t->echo;
    out->reverb = t->reverb;
    std::memcpy(out->sox_reverb_args, t->sox_reverb_args, sizeof(out->sox_reverb_args));
    out->sox_effect_type = t->sox_effect_type;
    out->sox_preset_index = t->sox_preset_index;
    std::memcpy(out->szEffectName, t->szEffectName, sizeof(out->szEffectName));
    std::memcpy(out->szEffectParam, t->szEffectParam, sizeof(out->szEffectParam));
    std::memcpy(out->szFilter, t->szFilter, sizeof(out->szFilter));
    std::memcpy(out->eq_frequency, t->eq_frequency, sizeof(out->eq_frequency));
    std::memcpy(out->eq_gain, t->eq_gain, sizeof(out->eq_gain));
}
