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

// ============================================================== SoX effect chain
// A chain of SoX effects (preset echo, chorus, reverb, pitch, compander, a named
// effect, a custom reverb, and the "tempo" change of keep-pitch speed) that runs
// on a worker thread of its own behind two rings; the mixing thread never waits on
// it except in 1 ms polls while the input ring is full.
//
//   create:  stage = SoxStageCreate();                     // null: no memory
//            rc = SlideInitAudioFilterSox(stage, settings, rate, channels);
//                 // 1: the worker runs; kind 16 or 23 on failure (the chain is
//                 // gone, converters and buffers made so far stay on the stage);
//                 // kind 17 when the stage already holds a chain
//   per pass of the track step, with the chunk of C bytes that the pass decoded:
//            fresh = SoxStageWantsInput(stage, C);         // tempo mode: false when
//                 // enough processed audio waits, then the pass decodes nothing
//                 // and hands the silent chunk buffer in with fresh = false
//            n = SoxStageProcess(stage, chunk, C, fresh, stop);
//                 // C: chunk holds C processed bytes; 0: decode more (call again
//                 // with the next pass); negative: failure (kind 16)
//   new settings (rebuild): apiSoxFilterClose(stage, &left);  // every processed
//                 // sample still held, 32-bit (the count, or kind 16); then
//                 // SlideInitAudioFilterSox again;
//                 // then SoxStagePutBack(stage, left) to keep them (or drop them)
//            SoxStageSetReverb(stage, params): switch a running chain to a custom
//                 // reverb (rebuilds once, empties the rings)
//   clear:   apiSoxClearBuffer(stage) empties both rings (and SoxStageClearFifo
//            the processed 16-bit audio waiting on the stage); the effects' own
//            state and what the worker has in hand stay, so a seek frees the stage
//            and makes a new one instead
//   destroy: SoxStageFree(stage) (stops and joins the worker).
//
// A worker that has ended (its SoX handles or chain could not be made) turns the
// stage into a pass-through. An effect that keeps back its output (a "trim" of the
// future, a "silence" that swallows everything) cannot make the track step decode
// for ever: after SoxStageMaxPasses(stage) passes without a chunk, the chunk comes
// back silent, and while that lasts every further chunk gets one pass.
// `stop` answers true when the caller's stop or seek request is set.
struct SoxStageSettings {
    int type = 0;           // SoxEffectType: 1 echo, 2 chorus, 3 reverb preset,
                            // 4 pitch, 5 compand, 6 named effect (other values: none)
    int index = 0;          // preset within the type (pitch: -5 .. 5, 50 cents each)
    int reverb[6] = {};     // custom reverb; used when type <= 0 and any is above 0
    const char *effect_name = nullptr;  // a SoX effect by name, or none
    const char *effect_args = nullptr;  // its arguments separated by "|"
    double speed = 1.0;     // above 0 and not 1: "tempo" at this speed (keeps the pitch)
};

class SoxEffect;
struct AVFifo;
struct SoxStage {
    SoxEffect *effect = nullptr;
    SwrContext *to_s32 = nullptr;  // 16-bit to 32-bit samples
    int32_t *in_buf = nullptr;     // a chunk in 32-bit samples
    int in_size = 0;               // bytes
    SwrContext *to_s16 = nullptr;  // 32-bit to 16-bit samples
    int32_t *out_buf = nullptr;    // samples taken from the output ring
    int out_size = 0;              // bytes
    AVFifo *fifo = nullptr;        // processed 16-bit PCM waiting for a chunk
    int rate = 0;
    int channels = 0;
    int passes = 0;                // passes since the last chunk
    bool stalled = false;          // the last chunk came back silent
};

SoxStage *SoxStageCreate();
int SlideInitAudioFilterSox(SoxStage *stage, const SoxStageSettings &settings, int rate, int channels);
bool SoxStageWantsInput(SoxStage *stage, int chunk_bytes);
int SoxStageProcess(SoxStage *stage, uint8_t *chunk, int chunk_bytes, bool fresh,
                    const std::function<bool()> &stop);
int SoxStageSetReverb(SoxStage *stage, const int params[6]);
int apiSoxFilterClose(SoxStage *stage, std::vector<int32_t> *left);
int SoxStagePutBack(SoxStage *stage, const std::vector<int32_t> &samples);
void apiSoxClearBuffer(SoxStage *stage);
void SoxStageClearFifo(SoxStage *stage);
int SoxStageMaxPasses(const SoxStage *stage, int chunk_bytes);
void SoxStageFree(SoxStage *stage);

// ============================================================== noise suppression
// WebRTC's noise suppressor on the track's audio, per channel group of the project's
// layout, as in stereo: a pair (front, back, side left and right) is mixed to mono
// (the mean of the two), a lone channel (centre) taken as it is, resampled to
// 32000 Hz, cleaned in 10 ms frames of 320 samples split into two bands of 160, and
// brought back to the group's channels at full level (bandwidth 16 kHz). The
// low-frequency channel is not cleaned: it goes the same way without the
// suppressor, so it stays in time with the others.
//
//   create:  stage = NsStageCreate(rate, channels, layout);  // null: kind in last error
//            `layout` is the channel mask of the project's format (0: the default
//            layout of the count)
//   per pass of the track step, with the pass's `bytes` of 16-bit PCM (at least 1)
//   in a chunk buffer of C bytes:
//            n = NsStageProcess(stage, level, restart, chunk, bytes, C);
//                 // C: chunk holds C processed bytes; 0: decode more; negative:
//                 // failure: kind 17 for a level the suppressor refuses (above 4,
//                 // or below 1), 23 converter, 16 memory
//            `level` 1 to 4 selects the suppressor's policies 0 (mildest) to 3;
//            `restart` true (after the level was set) makes new suppressors and
//            drops the audio waiting in the stage. Level 0 means: do not call.
//   seek:    nothing to do (the audio waiting in the stage carries over).
//   destroy: NsStageFree(stage).
constexpr int kNsRate = 32000;
constexpr int kNsMaxBand = 240;  // half a 10 ms frame at up to 48000 Hz
struct NsHandleT;
// One group of channels and its way through the suppressor.
struct NsGroup {
    int channel[2] = {};             // the project's channels it takes
    int count = 1;                   // 1 or 2
    bool suppress = true;            // false: carried along unchanged (low frequencies)
    SwrContext *conv_in = nullptr;   // the group's channels to mono at ns_rate
    uint8_t *conv_buf_in = nullptr;
    int conv_in_size = 0;
    AVFifo *fifo_in = nullptr;       // mono 16-bit at ns_rate
    NsHandleT *ns = nullptr;
    int32_t analysis[2][6] = {};     // band-split filter states
    int32_t synthesis[2][6] = {};
    SwrContext *conv_out = nullptr;  // mono at ns_rate back to the group's channels
    uint8_t *conv_buf_out = nullptr;
    int conv_out_size = 0;
    AVFifo *fifo_out = nullptr;      // the group's channels, interleaved, project rate
};
struct NsStage {
    int rate = 0;        // project format
    int channels = 0;
    int ns_rate = 0;     // the suppressor's rate (kNsRate)
    int frame_size = 0;  // samples per 10 ms frame (320)
    int group_count = 0;
    NsGroup groups[kAudioFilterMaxChannels];
    int16_t *frame = nullptr;        // one frame at ns_rate
    uint8_t *split = nullptr;        // one group's channels of a chunk
    int split_size = 0;
};

NsStage *NsStageCreate(int rate, int channels, uint64_t layout = 0);
int NsStageProcess(NsStage *stage, int level, bool restart, uint8_t *chunk, int bytes, int chunk_size);
// Cleans one frame of a group in place and queues it, back in the group's format,
// for the output: 1, or a negative code.
int DeNoise(NsStage *stage, NsGroup *group, int level, int16_t *frame);
void NsStageFree(NsStage *stage);
