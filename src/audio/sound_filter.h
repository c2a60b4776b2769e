// The sound-filter library (libLorquen.so beside the executable): interleaved
// 16-bit PCM filtered per track and on the whole mix. Each handle loads the library
// for itself; a missing library or entry point makes apiSoundFilterCreate give none,
// and every other call on none gives 0 (its failure answer).
//
// Order of use: create; set channels and rate; then tempo, pitch and rate with echo
// and reverb, or one live filter type, or tempo, pitch and rate alone; then per chunk
// one push and gets until one gives 0 or less; close. Output keeps the input's format.
#pragma once

#include <kerrow/audio_track.h>

#include <cstdint>

// File name of the library in the executable's folder.
constexpr const char *kSoundFilterLibraryName = "libLorquen.so";

namespace kw::lorquen {

struct SoundFilter;  // a library handle with the library it came from

SoundFilter *apiSoundFilterCreate();
// 1 or more on success.
int apiSoundFilterSetAttr(SoundFilter *f, int channels, int sample_rate);
// 1.0 each: unchanged. 1 or more on success.
int apiSoundFilterSetSoundTouch(SoundFilter *f, double tempo, double pitch, double rate);
int apiSoundFilterSetEchoAndReverb(SoundFilter *f, const AudioEchoParam *echo, const AudioReverbParam *reverb);
int apiLiveSetAudioFilterType(SoundFilter *f, int type);
// Hands `frames` interleaved sample frames in; the answer is not relied on.
int apiSoundFilterPushBuff(SoundFilter *f, const int16_t *samples, int frames);
// Sample frames written into `dst` (room for `capacity`), 0 or less when none are ready.
int apiSoundFilterGetBuff(SoundFilter *f, int16_t *dst, int capacity);
// Frees the handle (null is ignored).
void apiSoundFilterClose(SoundFilter *f);

}  // namespace kw::lorquen
