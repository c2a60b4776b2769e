// One audio track of a project (`AudioMedia`) and the steps that manage its
// decoder and position: open, seek and close.
//
// The settings (path to nType, the speed curve, szFilter, nNsLevel, the equaliser
// arrays) are written by the track calls on the host's thread; everything else is
// run-time state that the mixing thread creates on demand and SlideCloseAudio frees.
// Scalar settings and flags that the mixing thread polls are atomics; the effect
// settings behind the rebuild flag (texts, arrays and the numbers read with them)
// are written and read under the track's settings_mutex, the mixing thread taking a
// copy of them (AudioTrackTakeEffects) when it rebuilds.
#pragma once

#include <kerrow/audio_track.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "audio/audio_decoder.h"
#include "audio/sound_filter.h"

extern "C" {
#include <libavutil/mem.h>
}

struct AudioPlayback;
struct AVFifo;
struct SwrContext;
struct AudioEqContext;
struct SoxStage;
struct NsStage;
namespace soundtouch {
class SoundTouch;
}

constexpr int kAudioTrackPathSize = 2048;
constexpr int kAudioEffectTextSize = 1024;
constexpr int kAudioFilterTextSize = 1025;
constexpr int kAudioEqBands = 31;

struct AudioMedia {
    // ------------------------------------------------------------ settings
    char path[kAudioTrackPathSize] = {};
    std::atomic<int> failed{0};              // opening failed; skipped by the threads for good
    std::atomic<int64_t> time_start{0};      // cut in the file, µs
    std::atomic<int64_t> time_end{0};        // 0 or less: the end of the file
    std::atomic<int64_t> timeline_start{0};  // on the project timeline, µs
    std::atomic<int64_t> timeline_end{0};    // 0 or less: open-ended
    std::atomic<int64_t> fade_in{0}, fade_out{0};
    std::atomic<double> speed{0.0};          // 0 or less and 1.0: normal speed
    std::atomic<int> repeat{0};
    std::atomic<int> filter_type{0};         // AudioFilterType
    // Under settings_mutex, from here to szEffectParam, and szFilter and the
    // equaliser arrays:
    pthread_mutex_t settings_mutex = PTHREAD_MUTEX_INITIALIZER;
    double tempo = 0, pitch = 0, rate = 0;   // sound-filter library; 0 until set
    AudioEchoParam echo = {};
    AudioReverbParam reverb = {};
    int32_t sox_reverb_args[6] = {};         // all 0: none
    int sox_effect_type = 0;                 // SoxEffectType; 0 none
    int sox_preset_index = 0;
    char szEffectName[kAudioEffectTextSize] = {};
    char szEffectParam[kAudioEffectTextSize] = {};
    std::atomic<int> rebuild{0};             // rebuild the processing chain at the next chunk
    std::atomic<int> speed_changed{0};
    std::atomic<int> keep_pitch{0};
    std::atomic<int> cut_changed{0};         // reopen the decoder at the next chunk
    std::atomic<double> factor{1.0};
    std::atomic<int> nType{0};               // AudioTrackType

    // ------------------------------------------------------------ run-time state
    // Opened and closed under g_mutex_decode; the test for an open one is made there.
    std::atomic<AudioDecoder *> decoder{nullptr};
    uint8_t *chunk_buffer = nullptr;         // one chunk of 16-bit PCM
    int chunk_size = 0;
    // Bytes of silence the next read gives before the track's own audio: the track
    // starts inside the chunk being made.
    int lead_bytes = 0;
    // Its cut holds nothing to play: the track gives silence until it is positioned
    // again.
    std::atomic<int> empty{0};
    // constant-speed change
    soundtouch::SoundTouch *sound_touch = nullptr;
    AVFifo *speed_fifo = nullptr;
    uint8_t *speed_input = nullptr;
    int speed_input_size = 0;
    // sound-filter library
    kw::lorquen::SoundFilter *sound_filter = nullptr;
    AVFifo *sound_filter_fifo = nullptr;
    // SoX stage: the SoxEffect with its 16-to-32-bit and 32-to-16-bit converters,
    // their buffers and the FIFO of processed audio
    SoxStage *sox = nullptr;
    double sox_tempo = 1.0;                  // the "tempo" the SoX chain carries (1.0: none)
    // noise suppression: the stage holds the converters to 32 kHz mono and back with
    // their buffers, the input and output FIFOs, the frame, the suppressor and the
    // four band-split filter states
    std::atomic<int> ns_restart{0};
    NsStage *ns = nullptr;
    std::atomic<int> nNsLevel{0};            // 0 off

    // ------------------------------------------------------------ speed curve
    // Points and count under AudioPlayback::mutex_audio_curve_rate.
    SpeedCurvePoint *curve_points = nullptr; // owned copy (av_malloc)
    std::atomic<int> nCount{0};
    std::atomic<int> curve_changed{0};
    // The mixing thread's own copy of the curve, taken under the same mutex, so a new
    // curve from the host never frees points it is working from.
    SpeedCurvePoint *curve_cache = nullptr;
    int curve_cache_count = 0;
    void *resampler = nullptr;               // libresample handle
    SwrContext *to_mono_float = nullptr;
    SwrContext *from_mono_float = nullptr;
    float *float_in = nullptr;
    int float_in_size = 0;
    float *float_out = nullptr;
    int float_out_size = 0;

    char szFilter[kAudioFilterTextSize] = {};  // libavfilter description for the decoder (settings_mutex)

    // ------------------------------------------------------------ equaliser
    AudioEqContext *eq = nullptr;
    AVFifo *eq_fifo = nullptr;               // equalised audio waiting for a whole chunk
    std::atomic<int> eq_changed{0};
    int32_t eq_frequency[kAudioEqBands] = {};  // settings_mutex
    float eq_gain[kAudioEqBands] = {};

    std::atomic<AudioMedia *> next{nullptr};

    // The owned curve copies go with the record.
    ~AudioMedia() {
        av_freep(&curve_points);
        av_freep(&curve_cache);
        pthread_mutex_destroy(&settings_mutex);
    }
};

// A copy of a track's effect settings, taken under its settings_mutex.
struct AudioTrackEffects {
    double tempo = 0, pitch = 0, rate = 0;
    AudioEchoParam echo = {};
    AudioReverbParam reverb = {};
    int32_t sox_reverb_args[6] = {};
    int sox_effect_type = 0;
    int sox_preset_index = 0;
    char szEffectName[kAudioEffectTextSize] = {};
    char szEffectParam[kAudioEffectTextSize] = {};
    char szFilter[kAudioFilterTextSize] = {};
    int32_t eq_frequency[kAudioEqBands] = {};
    float eq_gain[kAudioEqBands] = {};
};
void AudioTrackTakeEffects(AudioMedia *track, AudioTrackEffects *out);

AudioMedia *AudioMediaNew();
// Frees the record with its settings (its run-time state must have been closed).
void AudioMediaDelete(AudioMedia *track);

// Opens the track's file in the project's output format under g_mutex_decode:
// 1 (also when the file fails to open: the track is then marked failed); kind 17 for
// no project or track; AudioSetOutFormat's code when that fails (track marked failed).
int SlideOpenAudio(AudioPlayback *ctx, AudioMedia *track);
// Positions the track for timeline time `t` (µs): cut, loop, constant speed or speed
// curve. 1; kind 17 when the track has no decoder or its playable length is below 1 µs.
// The project gives the curve lock.
int SlideSeekAudio(AudioPlayback *ctx, AudioMedia *track, int64_t t);
// Empties what the track's stages hold of its old position (speed stage, sound
// filter, SoX chain, noise suppression, equaliser), as a seek of it does.
void AudioTrackForgetPosition(AudioMedia *track);
// Frees everything the track holds while it plays; the record and settings stay. 1;
// kind 17 for no track.
int SlideCloseAudio(AudioMedia *track);

// Takes the track's curve into its own copy under the curve lock (AudioPlayback::
// mutex_audio_curve_rate): true when the copy holds a curve afterwards. A copy that
// cannot be made leaves the track without one.
bool AudioTrackTakeCurve(AudioPlayback *ctx, AudioMedia *track);
// The mixing thread's curve update at every chunk: a changed curve (or points
// without a copy) is copied afresh, or the copy dropped when the points are gone; the
// changed flag is cleared. True when the track has a copy to follow.
bool AudioTrackUpdateCurve(AudioPlayback *ctx, AudioMedia *track);
// Media offset (µs) for a timeline offset `o` (µs) along a curve; *speed gets the
// speed of the segment that holds it, or 0 beyond the curve.
int64_t AudioCurveMediaOffset(const SpeedCurvePoint *points, int count, int64_t o, double *speed);

// The effect stages of a track (SoX, equaliser, noise suppression) are made and
// released by the per-track chain; these free what the track holds of them.
void AudioTrackFreeEqualizer(AudioMedia *track);
void AudioTrackFreeSox(AudioMedia *track);
void AudioTrackFreeNoiseSuppression(AudioMedia *track);
