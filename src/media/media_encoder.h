// The media encoder: one output file written from pushed frames, PCM audio or
// ready packets (stream copy). Internal to the engine: the export threads and the
// reverse tool drive it.
//
// Calling order: apiEncoderCreate; setters and direct field settings;
// apiEncoderEncode; pushes from producer threads; the end-of-stream flags; wait
// for the writers (video_writer_finished, audio_writer_finished); apiEncoderClose.
#pragma once

#include "media/packet_queue.h"

#include <kerrow/kw_types.h>

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/fifo.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// Interleaved PCM handed to apiEncoderPushAudio.
struct AudioSampleBuffer {
    uint8_t *data;
    int32_t size;  // bytes
    int32_t reserved;
};

// States of a frame slot's free flag.
constexpr int32_t kSlotFilled = 0;   // drawn and waiting for the video writer
constexpr int32_t kSlotFree = 1;     // free for a producer
constexpr int32_t kSlotClaimed = 2;  // taken by one producer, being drawn

// One of the ten frame slots of packet mode 2: a 32-bit picture at the output size
// owned by the slot (RGBA, unless a push copied a blue-first picture in and marked
// its kind). A producer claims a free slot (free -> claimed, atomically, so no two
// producers draw into one), draws into its pixels, stores the time and marks it
// filled (release); the video writer reads a slot it saw filled (acquire) and frees
// it again when done.
struct EncoderFrameSlot {
    VideoFrameBuffer frame;
    int64_t time_ms;
    std::atomic<int32_t> free_flag;  // kSlotFree, kSlotClaimed or kSlotFilled
    EncoderFrameSlot *next;
};

// Header of one picture-queue entry (packet mode 1); frame.size bytes of pixels follow.
struct PictureQueueEntry {
    VideoFrameBuffer frame;
    int64_t time_ms;
};

constexpr int kEncoderFrameSlots = 10;
constexpr int kEncoderMaxChannels = 6;
constexpr int kEncoderAudioQueueBytes = 576000;
constexpr int kEncoderAudioReadBytes = 1152000;
// The host-surface pixel format of the design's FFmpeg build; never given to FFmpeg.
constexpr int kEncoderSurfacePixFmt = 264;

struct MediaEncoder {
    // ---- video input and conversion
    int32_t video_on = 0;
    int32_t src_width = 0, src_height = 0;
    int32_t src_pix_fmt = AV_PIX_FMT_BGRA;
    AVFrame *src_picture = nullptr;
    SwsContext *sws = nullptr;
    int64_t surface_value = 0;
    AVStream *video_source_stream = nullptr;  // stream copy

    // ---- video output
    int32_t out_width = 320, out_height = 240;
    int32_t enc_pix_fmt = AV_PIX_FMT_YUV420P;
    char video_codec[32] = {};
    char codec_tag[32] = {};
    double fps = 8.0;
    int32_t video_bitrate = 200000;
    double display_aspect = 0.0;
    char preset[32] = {};
    char profile[32] = {};
    double key_frame_interval = -1.0;
    int32_t moov_size = 0;
    int32_t threads = 0;
    char *description = nullptr;
    int32_t hw_encode_enabled = 0;
    int32_t hw_codec_in_use = 0;
    int32_t packet_mode = 0;
    int32_t full_range = 0;  // the encoder takes full-range YUV (JPEG pictures)
    uint8_t *picture_buffer = nullptr;  // mode 1: W x H x 4
    AVFifo *picture_queue = nullptr;    // mode 1: PictureQueueEntry + pixels
    EncoderFrameSlot *frame_slots = nullptr;  // mode 2: ten slots in creation order
    AVFrame *enc_picture = nullptr;
    uint8_t *writer_buffer = nullptr;  // video writer's copy of one picture-queue entry

    // ---- audio
    int32_t audio_on = 0;
    int32_t src_channels = 0, src_sample_rate = 0;
    int32_t src_bits = 16, src_sample_fmt = AV_SAMPLE_FMT_S16;
    int32_t out_channels = 2, out_sample_rate = 44100, out_bits = 16;
    int32_t out_sample_fmt = AV_SAMPLE_FMT_S16;
    char audio_codec[32] = {};
    int32_t audio_bitrate = 16000;
    std::atomic<int32_t> audio_follow_video{1};
    // A stopped run: the audio ends with the last frame pushed (MediaEncoderEndAudioWithVideo).
    std::atomic<int32_t> audio_ends_with_video{0};
    std::atomic<int64_t> audio_frames_pushed{0};  // sample frames pushed, at the source rate
    SwrContext *swr = nullptr;
    uint8_t **resample_buffer = nullptr;
    int32_t resample_samples = 0;
    int32_t resample_linesize = 0;
    AVFifo *audio_queue = nullptr;
    AVFifo *channel_queues[kEncoderMaxChannels] = {};
    uint8_t *audio_read_buffer = nullptr;
    int64_t audio_samples_sent = 0;  // running sample count of the audio frames

    // ---- container
    char out_path[1024] = {};
    char out_ext[64] = {};
    AVFormatContext *fmt_ctx = nullptr;
    AVCodecContext *video_ctx = nullptr;  // encoder contexts (none for a copied stream)
    AVCodecContext *audio_ctx = nullptr;
    AVStream *video_stream = nullptr;
    AVStream *audio_stream = nullptr;
    AVDictionary *codec_opts = nullptr;
    AVDictionary *format_opts = nullptr;
    AVDictionary *muxer_opts = nullptr;
    int32_t agent_mode = 0;

    // ---- run state
    bool start_called = false;  // apiEncoderEncode ran once; a second call is refused
    std::atomic<int32_t> abort_request{0};
    std::atomic<int32_t> started{0};
    std::atomic<int32_t> header_written{0};
    std::atomic<int32_t> first_error{0};
    std::atomic<int32_t> encode_error{0};
    std::atomic<int64_t> frame_count{0};
    std::atomic<int64_t> video_pushed_end_us{0};  // end of the last frame pushed
    std::atomic<int64_t> video_pos_us{0};
    std::atomic<int64_t> audio_pos_us{0};  // end of the audio written
    std::atomic<int64_t> video_packets_written{0};
    std::atomic<int64_t> audio_packets_written{0};
    std::atomic<int32_t> video_end{0};
    std::atomic<int32_t> audio_end{0};
    std::atomic<int32_t> video_writer_finished{0};
    std::atomic<int32_t> audio_writer_finished{0};
    std::atomic<int32_t> all_key_frames{1};
    pthread_t video_thread{};
    pthread_t audio_thread{};
    bool video_thread_started = false;
    bool audio_thread_started = false;
    PacketQueue audio_pq{};
    PacketQueue video_pq{};
    pthread_mutex_t write_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t picture_lock = PTHREAD_MUTEX_INITIALIZER;
    bool write_lock_made = false;
};

// ---- set-up
MediaEncoder *apiEncoderCreate();
int apiEncoderSetVideoCodec(MediaEncoder *enc, const char *name);
int apiEncoderSetAudioCodec(MediaEncoder *enc, const char *name);
void apiEncoderSetOutputSize(MediaEncoder *enc, int width, int height);
void apiEncoderSetFps(MediaEncoder *enc, double fps);
void apiEncoderSetSurfaceCallBack(MediaEncoder *enc, int64_t surface_value);
void apiEncoderSetAudioSrcContext(MediaEncoder *enc, int channels, int sample_rate);
void apiEncoderSetVideoPktPushMode(MediaEncoder *enc, int mode);
void apiEncoderSetEnocdeThreads(MediaEncoder *enc, int count);
void apiEncoderSetDescription(MediaEncoder *enc, const char *text);
// Copies a path into the encoder: 1, or kind 17 when it is empty or does not fit.
int MediaEncoderSetOutPath(MediaEncoder *enc, const char *path);
// Prepares, opens the container and encoders, writes the header and starts the
// writer threads: 1, or an error code (host-surface settings: kind 20; a second
// call on one encoder: kind 17).
int apiEncoderEncode(MediaEncoder *enc);
// First step of apiEncoderEncode: queues, pictures, scaler, audio buffers, options.
int InitEncodeContext(MediaEncoder *enc);

// ---- container, streams, encoders
int InitOutputContext(MediaEncoder *enc);
int NewVideoStream(MediaEncoder *enc);
int NewAudioStream(MediaEncoder *enc);
int OpenCodec(MediaEncoder *enc);
int StreamSpecifierMatch(AVFormatContext *fmt, AVStream *st, const char *specifier);
// The codec options that reach this stream's encoder (null: none, also when a
// stream specifier is invalid).
AVDictionary *MediaEncoderStreamOptions(MediaEncoder *enc, AVStream *st, const AVCodec *codec);
// Encoder threads for a video of the given size and codec: the caller's count when set
// (VP8 and VP9 always 1); without one, 0 (the encoder's automatic count) for H.264,
// else 2 up to 1920 x 1080 and 1 above.
int EncoderThreadCount(int threads, int width, int height, AVCodecID id);

// ---- pushing and closing
// Converts a pushed picture into the encoder picture (or, in packet modes 1 and 2,
// into the picture buffer): 1, or an error code.
int SwscalePicture(MediaEncoder *enc, const VideoFrameBuffer *frame);
// Frame number n = round(time_ms x fps / 1000) is its presentation time; a number
// already used is dropped (1). After a failure every push returns the first error.
int apiEncoderPushVideo(MediaEncoder *enc, const VideoFrameBuffer *frame, int64_t time_ms);
// Interleaved signed 16-bit PCM in the source format: 1 (also when audio is off or
// the encoder aborts), 0 when the byte queue cannot grow, or an error code.
int apiEncoderPushAudio(MediaEncoder *enc, const AudioSampleBuffer *samples);
// Stream copy: a packet in the source stream's time base; 1, or 0 when the encoder
// is null or not started.
int apiEncoderPushVideoPacket(MediaEncoder *enc, const AVPacket *pkt);
// Video position in ms (audio position for audio-only outputs); kind 17 for null.
int64_t apiEncoderGetTime(MediaEncoder *enc);
void apiEncoderStop(MediaEncoder *enc);
void apiEncodePushVideoTrailer(MediaEncoder *enc);
void apiEncodePushAudioTrailer(MediaEncoder *enc);
// A run that ends early (the host stopped it): once the video's end is set, the audio
// writer ends with the last frame pushed, within one audio frame.
void MediaEncoderEndAudioWithVideo(MediaEncoder *enc);
// Joins the writers, drains the encoders (not after an abort), writes the trailer
// whenever the header was written, closes the file and frees the encoder: 1; 0 for
// null; kind 13 when the file is not complete: the trailer, the close or a write
// failed, or a stream it declares got no packet (the file is still finished).
int apiEncoderClose(MediaEncoder *enc);
// Mode 2 helpers for producers that draw into the slots themselves: claims the first
// free slot (null when none; a claimed slot must be submitted), and the hand-over
// of a drawn slot stamped in ms.
EncoderFrameSlot *MediaEncoderFreeSlot(MediaEncoder *enc);
void MediaEncoderSubmitSlot(EncoderFrameSlot *slot, int64_t time_ms);

// ---- writer threads
void *ThreadWriteVideo(void *arg);
void *ThreadWriteAudio(void *arg);

// ---- hardware H.264 choice
// The probes of the hardware-encoder library (libTavrin.so beside the executable);
// an answer above 0 allows that encoder.
struct HwEncoderProbes {
    int (*nvenc_encode_support)();
    int (*AMD_encode_support)();
    int (*Intel_encode_support)();
};
// Replaces the probes (tests); null returns to the library's.
void MediaEncoderSetHwProbes(const HwEncoderProbes *probes);
// Full path of "kwsdk_hw.ini" in the configuration folder.
std::string MediaEncoderHwIniPath();
// "h264_nvenc", "h264_amf", "h264_qsv" or "libx264" from the settings file or the probes.
const char *MediaEncoderChooseH264();
