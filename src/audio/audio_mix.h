// The mix of the tracks' chunks as pure functions: the chunk size, the gain of a
// track by its type and fades, the per-sample mix with overflow rescaling, and the
// fades of the whole mix.
#pragma once

#include <cstdint>

// One track as the mix sees it for one chunk, in list order.
struct AudioMixTrack {
    int type = 0;                  // AudioTrackType
    double factor = 1.0;
    int64_t timeline_start = 0;    // µs
    int64_t timeline_end = 0;      // 0 or less: open-ended
    int64_t fade_in = 0, fade_out = 0;  // µs, 0: none
    const int16_t *samples = nullptr;   // the track's chunk (C bytes), or none
    int bytes = 0;                 // bytes the track produced for this chunk
    bool mixing = false;           // active for mixing in this chunk
};

// Bytes of one 10 ms chunk of interleaved 16-bit PCM: whole frames, at least one.
int AudioChunkBytes(int channels, int rate);
// The timeline is counted in sample frames at the project's rate: the frame of a
// time (the one whose interval holds it), and the time of a frame (µs, rounded
// toward zero).
int64_t AudioUsToFrames(int64_t us, int rate);
int64_t AudioFramesToUs(int64_t frames, int rate);

// The gain of track `i` by the type rules at timeline time t (background music,
// ducking), before its fades.
double AudioMixTypeGain(const AudioMixTrack *tracks, int count, int i, int64_t t);
// The weight of the track's own fades at timeline frame `frame` (1.0 outside them):
// straight ramps from 0 at the track's start and down to 0 at its end, one step per
// frame whatever the channel count; `total` (µs) is the project length for an
// open-ended fade-out.
double AudioMixFadeWeight(const AudioMixTrack &track, int64_t frame, int64_t total, int rate);

// Mixes the chunks that begin at timeline frame `first` into `out` (room for
// `chunk_bytes`): the size of the mix in bytes. A first track that alone produced
// bytes gives the mix its size; at full factor without fades its chunk is copied
// unchanged. A sum beyond the 16-bit range is computed again, for that sample alone,
// at a scale that brings it to 32500.
int AudioMixTracks(const AudioMixTrack *tracks, int count, int64_t first, int64_t total, int rate, int channels,
                   int chunk_bytes, int16_t *out);

// The fades of the whole mix on `bytes` of output from timeline frame `first`
// (`total` the project length, fade lengths in µs, 0 none); each sample saturated to
// 16 bits.
void AudioMixFades(int16_t *pcm, int bytes, int64_t first, int64_t total, int rate, int channels, int64_t fade_in,
                   int64_t fade_out);
