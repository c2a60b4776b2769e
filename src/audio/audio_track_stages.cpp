// What a track holds of its effect stages (SoX chain, equaliser, noise suppression),
// freed at a seek and at a close; the stages are made by the per-track
// processing chain.
#include "AudioFilter/audio_filter.h"
#include "audio/audio_track.h"

extern "C" {
#include <libavutil/fifo.h>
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
