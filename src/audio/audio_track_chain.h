// The per-track processing chain of the mixing thread: one chunk of a track's
// 16-bit PCM in the project's format, through the speed change (speed curve by
// libresample, plain, SoundTouch rate, SoX tempo) and the stages in their order:
// noise suppression, SoX chain, sound-filter library, equaliser.
//
// Runs on the mixing thread only. Every failure stores its code in the last-error
// word and sets the project's stop flag, except a speed input buffer that cannot be
// sized: its code is stored and SlideProcessAudioTrack gives kAudioChunkAbandoned,
// after which the chunk's remaining tracks give silence.
#pragma once

#include <cstdint>

struct AudioPlayback;
struct AudioMedia;
#include <kerrow/kw_types.h>

// SlideProcessAudioTrack's answer when the chunk's remaining tracks are abandoned
// (the stop flag stays clear).
constexpr int kAudioChunkAbandoned = -1;

// Fills the track's chunk buffer (C = chunk_bytes) for timeline time t (µs): the
// bytes produced (normally C; 0: the track gives nothing this chunk, its buffer is
// silent), kAudioChunkAbandoned, or a negative code with the stop flag set.
int SlideProcessAudioTrack(AudioPlayback *ctx, AudioMedia *track, int64_t t, int chunk_bytes);
// Rebuilds the track's filters from its settings (sound filter, SoX chain,
// equaliser, decoder filter) and clears its rebuild flag: 1, or a negative code with
// the stop flag set.
int SlideRebuildAudioFilter(AudioPlayback *ctx, AudioMedia *track);
// Makes the track's sound filter for tempo, pitch, rate, echo and reverb: 1; kind 16
// when the library gives no handle or the FIFO cannot be made; kind 17 when the
// library refuses the format or the echo and reverb values.
int SlideInitAudioSoundFilter(AudioPlayback *ctx, AudioMedia *track);

// SoundTouch's rate change in whole percent for a constant speed (speed 0.5: -50,
// 1.234: 23, 0.999: 0).
int AudioSpeedRateChangePercent(double speed);
// The speed of a curve at a timeline offset of the track (µs): the speed of the
// segment that holds it, 1.0 beyond the curve.
double AudioCurveSpeedAt(const SpeedCurvePoint *points, int count, int64_t offset_us);
