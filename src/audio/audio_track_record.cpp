// The audio-track record: made zero-filled through FFmpeg's allocator and freed, and
// the copy of its effect settings that the per-track processing chain works from.
#include <cstring>

#include "audio/audio_track.h"
#include "common/ownership.h"
#include "common/sync.h"

AudioMedia *AudioMediaNew() { return kw::NewRecord<AudioMedia>(); }
void AudioMediaDelete(AudioMedia *track) { kw::DeleteRecord(track); }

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
