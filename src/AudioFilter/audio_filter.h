// The audio effect stages of a track, as the per-track processing chain uses them:
// the 31-band graphic equaliser, the SoX effect chain and noise suppression. Each
// stage is a record the track owns; the chain creates it, feeds it 16-bit
// interleaved PCM of the project's format, drains it and destroys it. All stages
// run on the mixing thread; only the SoX chain has a thread of its own inside.
//
// Results: 1 (or a count) on success, a negative code -((site << 16) | kind) on
// failure, with the kinds of include/kerrow/kw_types.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

struct SwrContext;
class EffectEqualization;

// Channel counts the stages accept (each uses a default layout of that many).
constexpr int kAudioFilterMaxChannels = 8;

// ============================================================== graphic equaliser
// A linear-phase 8191-tap FIR filter per channel, designed from 31 band gains
// (20 Hz .. 20 kHz, dB) and applied by 16384-point FFT overlap-add. Its delay is
// 4095 frames, which it drops once: the first output frame is the filtered first
// input frame. Output comes in bursts of 8194 frames per channel (one block): the
// first calls return 0 frames until a block is gathered, later calls return what
// the block gave through an internal queue, on average as many frames as they get.
//
//   create:  ctx = AudioEqContextCreate(rate, channels);   // null: kind in last error
//            AudioEqSetBands(ctx, frequencies, gains);     // 1, or kind 17 for a rate
//                                                          //   below 50 Hz
//   feed and drain, per chunk (in place is allowed: output == input):
//            n = AudioEqProcess(ctx, in, frames, out, room_frames);
//            n > 0: n frames were written to out; 0: nothing ready yet, decode more;
//            n < 0: failure (kind 23 converter, 16 memory). With frames 0 the
//            call hands out only output already waiting.
//   new settings: AudioEqSetBands again (the overlap tail restarts; queued output stays).
//   seek:    destroy and create a new one (the 4095-frame drop starts again).
//   destroy: AudioEqContextFree(ctx).
//
// Band settings: with all 31 frequencies below 1, gains[i] is the gain of band i;
// otherwise frequencies[j] names a band by its frequency cut to an integer (20, 25,
// 31, 40, .. 16000, 20000) and gains[j] is its gain; unknown frequencies are ignored.
struct AudioEqContext {
    EffectEqualization *eq[kAudioFilterMaxChannels] = {};  // one per channel
    SwrContext *to_float = nullptr;  // interleaved 16-bit to planar float
    SwrContext *to_s16 = nullptr;    // planar float to interleaved 16-bit
    int sample_rate = 0;
    int channels = 0;
    float *buffer = nullptr;  // channels planes of `capacity` floats
    int capacity = 0;         // frames per plane
};

AudioEqContext *AudioEqContextCreate(int rate, int channels);
int AudioEqSetBands(AudioEqContext *ctx, const int frequencies[31], const float gains[31]);
int AudioEqProcess(AudioEqContext *ctx, const int16_t *input, int frames, int16_t *output, int room);
void AudioEqContextFree(AudioEqContext *ctx);
