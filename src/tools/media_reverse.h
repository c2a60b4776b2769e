// The reverse tool: its handle, the settings of one run, the driver's helpers and the
// worker threads of its fast, audio-only and video paths.
//
// apiMediaReverseEncode runs on the host's thread and starts the workers: the fast
// thread alone (stream copy), the audio-only thread, or the picture thread and the
// encode thread, which meet in the picture queue and the source-done flag. Every
// worker polls the stop flag; the encoder pointer is read by apiMediaReverseStop under
// encoder_mutex while the driver or the fast thread may set or clear it.
#pragma once

#include <kerrow/media_reverse.h>

#include "audio/audio.h"
#include "media/media.h"
#include "tools/media_snapshot.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

// Field sizes, terminator included.
constexpr int kReversePathSize = 2048;
constexpr int kReverseVideoCodecSize = 36;
constexpr int kReverseAudioCodecSize = 32;

// Audio of the worker threads: 44100 Hz, 2 channels, 16 bits.
constexpr int kReverseAudioRate = 44100;
constexpr int kReverseAudioChannels = 2;
constexpr int kReverseFrameBytes = 4;             // one stereo sample frame
constexpr int kReverseBytesPerSecond = 176400;
constexpr int kReverseWindowBytes = 352800;       // 2 s: a push of audio beside the pictures
// The reversed audio is read forward in windows of up to 600 s from the range's end
// back, each reversed whole (both paths).
constexpr int64_t kReverseSingleWindowUs = 600000000;
constexpr int kReverseBlockBytes = 88200;         // a push of the audio-only path
constexpr int kReverseQueueLimit = 5;             // pictures waiting for the encode thread

struct MediaReverseContext {
    char input_path[kReversePathSize];
    int64_t cut_start;  // µs
    int64_t cut_end;    // µs; 0: the end of the media
    MediaCtx *media;    // snapshot media, opened by an encode, closed by the close
    int64_t surface_value;
    MediaLoadDataCallBack load_data;
    void *load_data_user;
    int32_t cache_size_mib;
    int32_t source_width, source_height;
    int32_t max_input_buffer;
    PacketQueue pictures;  // kind 2: pictures with their time in ms
    int32_t audio_mode;    // MediaReverseAudioMode
    char output_path[kReversePathSize];
    int32_t output_width, output_height;  // as set; the run's own are in the plan
    double fps;                            // as set; 0 until set
    int32_t video_bitrate;                 // kb/s; 0 until set
    char video_codec[kReverseVideoCodecSize];
    MediaEncoder *encoder;  // under encoder_mutex while a run may stop it
    int32_t encoder_threads;
    std::atomic<int32_t> stop;
    std::atomic<int32_t> result;    // 0, or the first error recorded
    std::atomic<double> progress;   // percent
    int32_t fast;
    uint8_t *letterbox_scaled;  // output width x height x 4 each, made on first use
    uint8_t *letterbox_frame;
    int32_t audio_channels, audio_sample_rate;  // 0: 2 and 44100
    int32_t audio_bitrate;                      // kb/s; 0: the source's
    char audio_codec[kReverseAudioCodecSize];
    std::atomic<int32_t> source_done;
    pthread_t picture_thread, encode_thread, audio_thread;
    AudioDecoder *audio;
    int64_t audio_pushed_ms;  // audio handed to the encoder by the encode thread
    int32_t audio_done;

    // The run as the driver computed it: what the worker threads read.
    double run_fps;
    int32_t run_width, run_height;
    // The pictures travel as YUV420P (the snapshot media's output and the encoder's
    // input, no turn through BGRA) when they need no letterbox and no host surface.
    int32_t run_yuv;
    int64_t range_end;    // µs: the cut end, or where the file ends (never past it); the audio's end
    int32_t range_cut;    // the range ends at the host's cut end, not at the file's end
    int64_t picture_end;    // µs: the range end, or where the video ends when that is earlier
    int64_t picture_start;  // µs: the cut start, or where the video starts when that is later

    pthread_mutex_t encoder_mutex = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<int32_t> running;  // an encode is between its start and its return
    std::atomic<int32_t> closing;  // the close has begun: a run starting now is stopped
};

// What one run writes, from the settings and the input's streams.
struct MediaReversePlan {
    bool audio_only = false;
    double fps = 0;
    int32_t width = 0, height = 0;   // even, at least 2
    int64_t video_bitrate = 0;       // b/s, as the encoder is given it
    double display_aspect = 0;       // 0: not given to the encoder
    int32_t threads = 0;             // 0: the encoder's choice
    int32_t audio_channels = 2, audio_sample_rate = 44100;
    int32_t audio_bitrate = 16000;   // b/s
};

// The run's settings: 1, or kind 17 for an output size the video path cannot write.
// `in_ext` and `out_ext` are the paths' extensions (null: none).
int MediaReverseMakePlan(const MediaReverseContext *ctx, const char *in_ext, const char *out_ext,
                         const MediaAudioInfo &audio, const MediaVideoInfo &video, MediaReversePlan *plan);

// Records `code` as the run's result unless one is recorded already.
void MediaReverseRecord(MediaReverseContext *ctx, int code);
// Ends the run at once: every thread leaves at its next test, and the encoder's writers
// stop without writing what they still hold (the close, a thread that cannot start).
void MediaReverseAbort(MediaReverseContext *ctx);

// The interrupt callback given to the snapshot media: the stop flag (0 for none).
int MediaReverseInterruptCallback(void *ctx);

// The encoder is done: its audio writer (when it has audio), then its video writer
// (when it has video and the writer runs) have finished.
bool MediaReverseEncoderFinished(const MediaEncoder *enc);

// Reverses the order of the 4-byte stereo sample frames of `bytes` bytes (a multiple
// of 4) from `src` into `dst`; the channels of each frame stay as they are. `src` and
// `dst` may be the same buffer.
void MediaReverseSampleFrames(const uint8_t *src, uint8_t *dst, int bytes);

// The place of a picture of pw x ph in an output of ow x oh when the aspects differ:
// the scaled size (even) and its offset. False when the aspects agree (no letterbox).
struct LetterboxBox {
    int width, height, x, y;
};
bool MediaReverseLetterbox(int pw, int ph, int ow, int oh, LetterboxBox *box);

// ---- worker threads (pthread start routines; the argument is the handle)
void *ThreadResverseFastVideo(void *ctx);
void *ThreadSnapshotVideoUseSnapshot(void *ctx);
void *ThreadResverseDispatchVideo(void *ctx);
void *ThreadResverseDispatcAudioSingle(void *ctx);

namespace kw::tools {
// Starts the reverse tool's threads (tests put a failing one in place; null restores
// pthread_create).
using ReverseThreadStart = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
void SetReverseThreadStartForTest(ReverseThreadStart start);
int StartReverseThread(pthread_t *thread, void *(*routine)(void *), void *arg);
}  // namespace kw::tools
