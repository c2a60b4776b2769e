// The media decoder: one video (or GIF) file decoded frame by frame in software,
// on the GPU (when a device can be had) or into host surfaces, with its seek and
// key-frame index and its NV12 / YUV420P / BGRA frame outputs.
//
// Call order: MediaDecoderLoad; set the cut window, probe size and audio switch;
// MediaDecoderOpen (under g_mutex_decode); optionally MediaDecoderSetFilter, the
// hardware flag, the thread count and the host-surface fields; MediaDecoderOpenCoder
// (under g_mutex_decode); set the output sizes; then MediaDecoderSeek,
// MediaDecoderCheckPacket, MediaDecoderDecodeFrame and one frame output call,
// repeatedly; finally MediaDecoderClose (under g_mutex_decode).
// One decoder is used by one thread at a time; only the key-frame thread runs beside it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "common/codec_loop.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

// One key frame of the index: time in seconds relative to the container start
// time (when the container states one); nodes in file order.
struct KeyFrameTimeNode {
    double time;
    KeyFrameTimeNode *next;
};

// A frame time that means "no frame decoded yet" (seconds).
constexpr double kMediaDecoderNoFrameTime = 864000.0;

// Entry points of the GPU utility library (libGellum.so beside the executable).
typedef int (*GellumCudaNv12ToColor32Fn)(const void *src, int src_pitch, int width, int height, void *dst,
                                          int dst_pitch);
typedef int (*GellumCudaMallocFn)(void **device_ptr, size_t bytes);
typedef int (*GellumCudaFreeFn)(void *device_ptr);
typedef int (*GellumCudaMemcpyFn)(void *dst, const void *src, size_t bytes, int direction);
typedef int (*GellumCudaResizeNV12BatchFn)(const void *src, int src_pitch, int src_width, int src_height, void *dst,
                                            int dst_width, int dst_pitch, int dst_height, int count);

// Allocated zero-filled by MediaDecoderLoad, freed by MediaDecoderClose.
// Fields marked "caller" are written by the users between the calls above.
struct MediaDecoder {
    char path[2048];  // UTF-8, at most 2047 bytes

    // audio (first audio stream)
    int audio_sample_format;
    int audio_channels;
    int audio_sample_rate;
    int audio_stream_index;  // -1 when none is open
    AVStream *audio_stream;
    AVFifo *audio_fifo;  // byte FIFO made by the media open; freed at close
    AVCodecContext *audio_codec;

    // video
    int src_width, src_height;  // as displayed (exchanged for 90 / 270)
    double frame_rate;          // real base frame rate of the video stream
    int video_stream_index;     // -1 when none
    int output_width, output_height;          // caller: size of delivered frames
    int gpu_resize_width, gpu_resize_height;  // caller: reduced size of large hardware frames, 0: none
    AVStream *video_stream;
    AVCodecContext *video_codec;
    AVFrame *decoded_frame;  // last frame received from the codec

    // work buffers of the frame outputs, made on first use
    AVFrame *rgba_frame;
    SwsContext *rgba_sws;
    int rgba_sws_format, rgba_sws_width, rgba_sws_height;
    AVFrame *conv_frame;
    SwsContext *conv_sws;
    int conv_sws_format, conv_sws_src_width, conv_sws_src_height, conv_sws_width, conv_sws_height;
    AVFrame *rotate_frame;
    AVFrame *filter_frame;

    AVPacket *packet;        // the last video packet read
    AVFormatContext *input;  // the open file

    int64_t cut_start, cut_end;  // caller, µs; 0 when not set
    int64_t ts_offset;           // µs added to every decoded time
    int64_t duration;            // µs
    int rotation;                // degrees, read by the media open
    int rotation_out;            // degrees, used by the frame outputs
    int coders_open;
    int host_rotates;  // caller: 1 delivers frames unrotated
    int flip_out;      // caller: bit 0 mirrors left to right, bit 1 upside down, after the
                       // rotation (left to the host with host_rotates)
    int thread_count;  // decoder threads; 0 = choose at codec open; caller may preset
    int opaque;        // caller: decoding into host surfaces; cleared by a software open
    int probe_size;    // bytes for the first probe; 51200 at load
    int frame_pending;
    int is_ts;
    int64_t decoded_frame_count;
    double cur_frame_time, prev_frame_time;  // seconds; kMediaDecoderNoFrameTime: none

    // key-frame index
    pthread_t keyframe_thread;
    int keyframe_thread_started;
    KeyFrameTimeNode *keyframe_list;  // under list_mutex
    std::atomic<int> index_done;      // the key-frame thread has finished
    std::atomic<int> abort;           // set by the close (and by callers stopping the reader)
    int64_t index_time_limit;         // µs, > 0: the scan stops at the first non-key packet past it
    int64_t max_key_gap;              // µs, under list_mutex
    pthread_mutex_t list_mutex;
    int list_mutex_made;

    int alpha;
    int audio_off;                        // caller: 1 keeps the audio codec closed
    int direct_width, direct_height;      // caller (MediaDecoderInit): BGRA size without scaling
    int is_gif;

    // GIF walk state
    int gif_global_color_table;
    int gif_header_read;
    int gif_color_resolution;
    int64_t gif_pos[3];

    // filter chain
    AVFilterContext *buffersrc_ctx;
    AVFilterContext *buffersink_ctx;
    AVFilterGraph *filter_graph;
    char *filter_desc;  // owned (av_strdup) or null
    int rebuild_filter;
    float minterpolate_fps;

    // hardware
    int enable_hw_decode;  // caller: hardware decoding allowed
    int dxva2_tried, cuda_tried;
    AVBufferRef *hw_device;  // device context in use (null: software)
    int hw_pix_fmt;          // pixel format of this decoder's hardware frames
    enum AVPixelFormat (*saved_get_format)(AVCodecContext *, const enum AVPixelFormat *);

    // host surfaces (caller, MediaDecoderEnableOPAQUE)
    int surface_id;
    int64_t surface_value;
    int max_input_buffer_size;

    // GPU library
    void *gpu_library;
    GellumCudaNv12ToColor32Fn CudaNv12ToColor32;
    GellumCudaMallocFn CudaMalloc;
    GellumCudaMemcpyFn CudaMemcpy;
    GellumCudaFreeFn CudaFree;
    GellumCudaResizeNV12BatchFn CudaResizeNV12Batch;
    void *device_color_buffer;
    int resize_buffer_width, resize_buffer_height;
    void *device_nv12_buffer;

    // bookkeeping of this implementation
    int video_threads_added;  // what this decoder's video codec added to g_nDecodeThreadCount
    kw::CodecLoop video_loop;  // the video codec's send / receive loop (packets kept on EAGAIN)
    int packet_held;    // the GIF walk stopped on the current packet: the next read returns it
    int at_end;         // the last read met the end of the file: an empty packet is a drain request
    int filter_frame_held;  // the filter output frame was refused (kind 29) and is delivered next
};

// Software decoder threads in use by all decoders. Updated under
// g_mutex_decode_thread_count (which is taken inside g_mutex_decode or alone).
extern std::atomic<int> g_nDecodeThreadCount;
extern pthread_mutex_t g_mutex_decode_thread_count;
// Frames taken from any decoder's filter graph (logs only).
extern std::atomic<int> g_nFilterOutputFrameCount;

// ---- opening, codecs and closing
MediaDecoder *MediaDecoderLoad(const char *path);
int MediaDecoderOpen(MediaDecoder *handle);
int MediaDecoderOpenCoder(MediaDecoder *handle);
int MediaDecoderReOpenSoftwareCoder(MediaDecoder *handle);
int MediaDecoderCloseCoder(MediaDecoder *handle);
int MediaDecoderSetFilter(MediaDecoder *handle, const char *filter);
int configure_video_filters(AVFilterGraph *graph, MediaDecoder *handle, const char *filter, AVFrame *frame);
int MediaDecoderCheckPacket(MediaDecoder *handle);
// MediaDecoderCheckPacket for a caller that does not hold g_mutex_decode (the frame
// walk): reading packets needs no process-wide lock; it is taken only when closed codecs
// must be opened again first.
int MediaDecoderReadPacket(MediaDecoder *handle);
int MediaDecoderClose(MediaDecoder *handle);
// The lock that an open or close of this decoder's codecs is held under: g_mutex_decode
// for a decoder on a hardware device or host surfaces (or allowed to try one), whose
// opens and closes are counted against the process's hardware budget; null for a
// software decoder, whose codecs open and close beside any other's (FFmpeg serialises
// the codec inits that are not thread-safe itself).
pthread_mutex_t *MediaDecoderCodecLock(const MediaDecoder *handle);
bool DetectNvidiaGpu();
enum AVPixelFormat MediaDecoderGetHwFormat(AVCodecContext *ctx, const enum AVPixelFormat *formats);

// Setters of the caller fields (each returns 1, or kind 17 for a null handle).
int MediaDecoderSetCutTime(MediaDecoder *handle, int64_t cut_start, int64_t cut_end);
int MediaDecoderSetProbesize(MediaDecoder *handle, int probe_size);
int MediaDecoderSetFrameSize(MediaDecoder *handle, int width, int height);
int MediaDecoderInit(MediaDecoder *handle, int direct_width, int direct_height);
int MediaDecoderEnableOPAQUE(MediaDecoder *handle, int surface_id, int enable_hw, int64_t surface_value,
                             int max_input_buffer_size);

// ---- seeking and the key-frame index
// 2: no seek needed; 1: repositioned (or a GIF walked); kind 17 without a video stream.
int MediaDecoderSeek(MediaDecoder *handle, int64_t time_us);
// MediaDecoderSeek that always repositions: for a target before frames the decoder has
// already passed (the frame for it is gone even when it lies between the last two).
int MediaDecoderSeekAgain(MediaDecoder *handle, int64_t time_us);
void MediaDecoderScanKeyFrames(MediaDecoder *handle, AVFormatContext *input);
void *ThreadDecoderKeyFrame(void *handle);

struct H264NalUnit {
    int type;
    int size;  // 0: none found
    int pos;   // offset of the start code
};
// Annex-B copy of the avcC parameter sets (av_malloc), or null.
uint8_t *H264AvccToAnnexB(const uint8_t *extradata, int size, int *out_size, int *nal_length_size);
// Finds the next unit between buffer + start and buffer + end.
void H264NextNalUnit(const uint8_t *buffer, int end, int start, H264NalUnit *unit);

// Codecs decoded on one thread by every decoder of the engine: VP8, VP9 and AV1 (their
// libraries' own choice); PNG and animated PNG, whose FFmpeg 5.1 decoders wait forever,
// on frame threads, for a damaged frame that never reports its progress; WebP, whose
// decoder aborts the process on frame threads when a damaged frame gives no picture.
bool DecodesOnOneThread(AVCodecID id);

// ---- decoding and frame output
// flags: 0 marks the packet 0x20; bit 0x40 keeps the frame out of the filter graph.
int MediaDecoderDecodeFrame(MediaDecoder *handle, int64_t *media_time, int flags);
// How long the frame decoded last is shown (µs): its packet's duration, else one frame
// of the stream's rate, else 40000.
int64_t MediaDecoderFrameDurationUs(const MediaDecoder *handle);
int MediaDecoderGetVideoNV12FrameInner(MediaDecoder *handle, int64_t *time_out, int *width, int *height,
                                       int *pitch, uint8_t *dst, int *dst_size);
int MediaDecoderGetVideoYUV420PFrame(MediaDecoder *handle, int64_t *time_out, int pitch, uint8_t *dst);
int MediaDecoderGetVideoRGBAFrame(MediaDecoder *handle, uint8_t *dst, int *dst_size);
int MediaDecoderInitRGBAOutput(MediaDecoder *handle);
int MediaDecoderLoadGpuLibrary(MediaDecoder *handle);
