// The audio decoder: one audio (or audio-and-video) file decoded to interleaved
// signed 16-bit PCM at a caller's channel count and rate, optionally through a
// libavfilter graph, buffered in a byte FIFO from which callers take exactly the
// bytes they ask for.
//
// Call order: AudioLoad2; AudioSetOutFormat (required before any read); optionally
// AudioSetFFmpegFilter at any time; AudioGetData (or AudioGetDataNoFilter) repeatedly,
// with AudioSeek at any time; last AudioClose. The project's tracks open and close
// under g_mutex_decode; the reverse tool does not take it. One thread uses a decoder
// at a time; only `time_end` is written from outside while it runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/codec_loop.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

// Bytes of the path field, terminator included.
constexpr int kAudioPathSize = 2048;
// Sample frames of the conversion buffer when it is first made.
constexpr int kAudioConvertFrames = 44100;
// Consecutive decode failures after which reads give silence until the next seek.
constexpr int kAudioMaxDecodeFailures = 60;
// AudioInputDurationUs of an input that states no duration.
constexpr int64_t kAudioDurationUnknown = -1;

// Allocated zero-filled by AudioLoad2, freed by AudioClose.
struct AudioDecoder {
    char path[kAudioPathSize];          // UTF-8, at most 2047 bytes
    int64_t time_start = 0;             // cut start, µs
    // Cut end, µs; 0 or less: the end of the file. The track API moves it when a
    // track's cut end changes, the reverse tool bounds each window it decodes with it.
    std::atomic<int64_t> time_end{0};

    int audio_src_fmt = AV_SAMPLE_FMT_NONE;  // AVSampleFormat of the decoded audio
    int audio_out_fmt = AV_SAMPLE_FMT_NONE;  // packed s16 once an output format is set
    int src_channels = 0;
    int out_channels = 0;
    uint64_t src_layout = 0;            // channel mask of the decoded audio
    uint64_t out_layout = 0;            // channel mask given to the resampler
    int src_rate = 0;
    int out_rate = 0;

    SwrContext *swr_ctx = nullptr;      // only while the source differs from the output
    uint8_t **convert_buffer = nullptr; // packed s16, one plane
    int convert_capacity = 0;           // sample frames
    int convert_channels = 0;           // channels the buffer was sized for

    int stream_index = -1;
    AVFormatContext *input = nullptr;
    AVCodecContext *codec = nullptr;
    kw::CodecLoop loop;                 // send / receive state of `codec`
    AVFrame *frame = nullptr;           // reused for every decoded frame
    AVFrame *filtered = nullptr;        // reused for every frame the graph gives
    AVPacket *packet = nullptr;
    // Delivered-but-not-taken output bytes (element size 1). The reverse tool reads
    // it directly after AudioGetDataNoFilter.
    AVFifo *fifo = nullptr;

    // µs; above 0 the decoded audio before it is dropped, the frame that holds it
    // trimmed to its sample.
    int64_t seek_time = 0;
    int seek_pending = 0;
    int64_t frame_gop_time = 0;         // µs, nominal duration of one coded frame
    int nDecodedFailedNum = 0;
    int drained = 0;                    // the codec was drained at the end of the file
    // Positions are taken from the decoded frames' own time stamps (a codec's delay
    // and priming are already skipped there), in the stream's time base:
    int64_t zero_ts = 0;                // media time 0 (the container start)
    int64_t next_ts = AV_NOPTS_VALUE;   // where the next frame starts when it carries no time
    // Decoding starts this long before a seek point, so that a codec that builds on
    // earlier frames (overlap, bit reservoir) is whole at the point itself.
    int64_t preroll = 0;                // µs

    char *szFilter = nullptr;           // av_strdup'ed description, or none
    int nFilterRebuild = 0;
    int filter_src_rate = 0, filter_src_channels = 0;
    uint64_t filter_src_layout = 0;
    int filter_src_fmt = AV_SAMPLE_FMT_NONE;
    int filter_sink_rate = 0, filter_sink_channels = 0;
    uint64_t filter_sink_layout = 0;
    int filter_sink_fmt = AV_SAMPLE_FMT_NONE;
    AVFilterContext *filter_src = nullptr;
    AVFilterContext *filter_sink = nullptr;
    AVFilterGraph *agraph = nullptr;

    int64_t stream_start_time = AV_NOPTS_VALUE;     // stream time base
    int64_t container_start_time = AV_NOPTS_VALUE;  // µs
    int64_t bytes_since_seek = 0;       // decoded bytes appended since open or seek
    int multi_frame_packets = 0;        // set for good once a packet gave a second frame
};

// Opens `path` (UTF-8) at the cut start. Null on failure with the code in the
// last-error word: kind 4, or kind 17 for a path that does not fit the field.
AudioDecoder *AudioLoad2(const char *path, int64_t time_start, int64_t time_end);
// Sets the delivered channel count and rate (packed s16): 1, or a kind-17 code.
int AudioSetOutFormat(AudioDecoder *dec, int channels, int sample_rate);
// Sets (or with none / "" removes) the filter description, applied from the next
// decoded frame: 1; kind 17 for no decoder.
int AudioSetFFmpegFilter(AudioDecoder *dec, const char *description);
// Copies *bytes bytes into `buffer`. 1 with *bytes unchanged: filled (with audio, or
// with silence after a seek beyond the cut end or after 60 decode failures); 1 with a
// smaller *bytes: the end of the decodable range (0: nothing is left); a negative
// code (kinds 16, 17) on failure.
int AudioGetData(AudioDecoder *dec, uint8_t *buffer, int *bytes);
// Decodes more packets of the audio stream into the FIFO, without the filter graph,
// until one delivers or nothing is left, and gives the FIFO's byte count: 0 only at
// the end of the file or of the range; a kind-17 code when no output format is set
// (0 for no decoder).
int AudioGetDataNoFilter(AudioDecoder *dec);
// Positions at media time `t` (µs): 1; kind 17 for no decoder or no input.
int AudioSeek(AudioDecoder *dec, int64_t t);
// Frees everything the decoder holds (null is accepted): 1.
int AudioClose(AudioDecoder *dec);
// Builds the graph abuffer -> description -> abuffersink for the filter-source
// format: 0 or more, else FFmpeg's negative error (the graph is then freed).
int configure_audio_filters(AudioDecoder *dec, const char *description);

// Duration of the decoder's input in µs, or kAudioDurationUnknown when the input
// states none (an unknown length is not an empty one).
int64_t AudioInputDurationUs(const AudioDecoder *dec);
// Bytes waiting in the FIFO (0 for no decoder).
int AudioFifoSize(const AudioDecoder *dec);
