// The media decoder: creation, probing, codec open / reopen / close, the filter
// description, packet reading and the final close.
#include "media/media_decoder_internal.h"

#include "common/common.h"
#include "common/input_file.h"
#include "common/ownership.h"
#include "common/picture_limit.h"
#include "common/sync.h"
#include "media/filter_graph.h"
#include "media/media_info.h"
#include "media/pixel_ops.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

// Takes a media file from path to ready decoder and back to nothing. MediaDecoderLoad makes the
// record and starts the key-frame thread, MediaDecoderOpen probes the streams and places the file
// at the cut, MediaDecoderOpenCoder builds the codecs, and MediaDecoderCheckPacket then hands out
// video packets, reopening closed codecs when needed. The setters just store values that these
// steps read, so they have to come before the step that uses them. Software codecs share a
// process-wide thread count, which MediaDecoderCloseCoder gives back. MediaDecoderClose joins the
// thread before it frees what the thread uses.
std::atomic<int> g_nDecodeThreadCount{0};
// Held while the count changes. The places that choose a thread number read the atomic without it,
// so two decoders opening together may both see the same count.
pthread_mutex_t g_mutex_decode_thread_count = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Probe size in bytes of the second and last probing pass. A pass that starts at or above it gets
// no retry.
constexpr int kLargeProbeSize = 5000000;
// Probe size of the first pass unless MediaDecoderSetProbesize gave another: small, so that
// ordinary files open quickly.
constexpr int kLoadProbeSize = 51200;
// Above this many software decoder threads in the process a new decoder gets one.
constexpr int kDecodeThreadBudget = 36;

// True for the rotations that exchange width and height; 180 keeps them.
bool IsQuarterTurn(int r) { return r == 90 || r == 270; }

void FreeCodec(AVCodecContext **ctx) {
    if (*ctx) avcodec_free_context(ctx);
}

// A codec context for `st` with `codec`: parameters copied, packet time base set.
AVCodecContext *MakeContext(const AVCodec *codec, const AVStream *st) {
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (!ctx) return nullptr;
    if (avcodec_parameters_to_context(ctx, st->codecpar) < 0) {
        avcodec_free_context(&ctx);
        return nullptr;
    }
    ctx->pkt_timebase = st->time_base;
    // Set before any avcodec_open2. The codec contexts opened in this file come from this
    // function, so the limit covers hardware, software and audio codecs alike.
    kw::LimitPictureDecoder(ctx);
    return ctx;
}

// MakeContext and avcodec_open2 in one step; null when either fails.
AVCodecContext *MakeOpenContext(const AVCodec *codec, const AVStream *st) {
    AVCodecContext *ctx = MakeContext(codec, st);
    // avcodec_free_context also sets ctx to null, which is how a failed open reaches the caller as
    // null.
    if (ctx && avcodec_open2(ctx, codec, nullptr) < 0) avcodec_free_context(&ctx);
    return ctx;
}

// Makes `ctx` the decoder's video codec for `st`, freeing the one it had.
void InstallVideoCodec(MediaDecoder *h, AVCodecContext *ctx, AVStream *st) {
    // Gives no threads back to the budget: a codec whose threads were counted has to go through
    // MediaDecoderCloseCoder first, because the record of its share is set to 0 below.
    // OpenSoftwareContext fills in the new share afterwards.
    FreeCodec(&h->video_codec);
    h->video_codec = ctx;
    h->video_threads_added = 0;
    h->video_stream = st;
    h->coders_open = 1;
}

// Opens the first audio stream's codec by its id: 1, or kind 8.
int OpenAudioCodec(MediaDecoder *h, int index) {
    AVStream *st = h->input->streams[index];
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return KW_ERR(SLIDE_ERR_AUDIO_DECODER);
    AVCodecContext *ctx = MakeOpenContext(codec, st);
    if (!ctx) return KW_ERR(SLIDE_ERR_AUDIO_DECODER);
    // The old codec goes only after the new one has opened, so a failure above leaves the record's
    // audio codec, index and stream as they were.
    FreeCodec(&h->audio_codec);
    h->audio_codec = ctx;
    h->audio_stream_index = index;
    h->audio_stream = st;
    return 1;
}

// Index of the first stream of the type, or -1 when the file has none.
int FirstStream(const AVFormatContext *ic, AVMediaType type) {
    for (unsigned i = 0; i < ic->nb_streams; ++i)
        if (ic->streams[i]->codecpar->codec_type == type) return static_cast<int>(i);
    return -1;
}

// Tries a hardware device for the video codec: true when the codec opened on it.
bool OpenHardwareVideo(MediaDecoder *h, AVStream *st) {
    // One device type is tried per call, and the tried flags in the record keep a later open from
    // repeating it. With an NVIDIA adapter the first open tries CUDA, the second DXVA2, and the
    // third finds nothing left and returns false. Without one, CUDA is marked as tried straight
    // away. False sends MediaDecoderOpenCoder on to the software codec.
    const AVCodecID id = st->codecpar->codec_id;
    AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
    const bool nvidia = DetectNvidiaGpu();
    if (!h->cuda_tried && nvidia) {
        type = AV_HWDEVICE_TYPE_CUDA;
    } else {
        if (!nvidia) h->cuda_tried = 1;
        if (!h->dxva2_tried) type = AV_HWDEVICE_TYPE_DXVA2;
    }
    if (type == AV_HWDEVICE_TYPE_NONE) return false;
    if (type == AV_HWDEVICE_TYPE_CUDA) {
        printf("%s AV_HWDEVICE_TYPE_CUDA\n", "MediaDecoderOpenCoder");
        h->cuda_tried = 1;
    } else {
        printf("%s AV_HWDEVICE_TYPE_DXVA2\n", "MediaDecoderOpenCoder");
        h->dxva2_tried = 1;
        // There is no DXVA2 on this platform: the device cannot be created.
        return false;
    }

    // The caller lets only H.264 and HEVC through, so whatever is not H.264 here is HEVC.
    const AVCodec *codec = avcodec_find_decoder_by_name(id == AV_CODEC_ID_H264 ? "h264" : "hevc");
    if (!codec) return false;
    const AVCodecHWConfig *config = nullptr;
    // FFmpeg ends the configuration list with null. The match must accept a device context, since
    // that is the way the device is handed over below.
    for (int i = 0;; ++i) {
        const AVCodecHWConfig *c = avcodec_get_hw_config(codec, i);
        if (!c) break;
        if ((c->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && c->device_type == type) {
            config = c;
            break;
        }
    }
    if (!config) return false;

    AVCodecContext *ctx = MakeContext(codec, st);
    if (!ctx) return false;
    // The format callback compares against this field and finds the record through ctx->opaque, so
    // both have to be in place before the codec opens.
    h->hw_pix_fmt = config->pix_fmt;
    // Keeps FFmpeg's own callback from the first hardware attempt, before it is replaced, so that
    // OpenSoftwareContext can put it into a later software context.
    if (!h->saved_get_format) h->saved_get_format = ctx->get_format;
    ctx->opaque = h;
    ctx->get_format = MediaDecoderGetHwFormat;
    AVBufferRef *device = nullptr;
    if (av_hwdevice_ctx_create(&device, type, nullptr, nullptr, 0) < 0 || !device) {
        KW_LOG(AV_LOG_VERBOSE, "MediaDecoderOpenCoder hardware device %s not available\n",
               av_hwdevice_get_type_name(type));
        avcodec_free_context(&ctx);
        return false;
    }
    // The context gets its own reference and the record keeps the first one. Freeing the context
    // drops just its share; MediaDecoderCloseCoder releases the other.
    ctx->hw_device_ctx = av_buffer_ref(device);
    // Zero lets FFmpeg choose the thread count itself.
    ctx->thread_count = 0;
    if (!ctx->hw_device_ctx || avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        av_buffer_unref(&device);
        return false;
    }
    FreeCodec(&h->video_codec);
    h->video_codec = ctx;
    h->hw_device = device;
    h->video_threads_added = 0;  // hardware decoders use no budget
    return true;
}

// The decoder threads of a software video codec: the record's count (chosen on the
// first open), one for codecs decoded on one thread and for attached pictures.
int SoftwareThreads(MediaDecoder *h, const AVStream *st, AVCodecID id) {
    // Zero means not chosen yet. The budget is compared with "above": at a count of 36 a new
    // decoder still gets one thread per processor, at 37 it gets one. The choice then stays with
    // the record, even if the count falls later.
    if (h->thread_count == 0)
        h->thread_count = g_nDecodeThreadCount.load() > kDecodeThreadBudget ? 1 : GetProcessorCount();
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) return 1;
    if (DecodesOnOneThread(id)) return 1;
    return h->thread_count > 0 ? h->thread_count : 1;
}

// Opens `codec` for the video stream on the record's threads and installs it,
// counting the threads in the budget: true on success.
bool OpenSoftwareContext(MediaDecoder *h, const AVCodec *codec, AVStream *st) {
    const int threads = SoftwareThreads(h, st, codec->id);
    AVCodecContext *ctx = MakeContext(codec, st);
    if (!ctx) return false;
    ctx->thread_count = threads;
    // Undoes the hardware callback of an earlier attempt; with that one, a software codec would be
    // offered no format it accepts.
    if (h->saved_get_format) ctx->get_format = h->saved_get_format;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return false;
    }
    // InstallVideoCodec sets video_threads_added to 0, so the share has to be recorded after it.
    // In the other order the close would give nothing back and the process count would stay too
    // high.
    InstallVideoCodec(h, ctx, st);
    kw::decoder::AddDecodeThreads(threads);
    h->video_threads_added = threads;
    return true;
}

// Opens the video codec in software: 1, or kind 7.
int OpenSoftwareVideo(MediaDecoder *h, AVStream *st, int threads, bool alpha_option) {
    AVCodecParameters *par = st->codecpar;
    const AVCodec *codec = nullptr;
    // Names the preferred decoder for these formats. VP8 and VP9 go to libvpx, which also
    // understands the alpha_mode option set below; other codec ids take the default lookup.
    switch (par->codec_id) {
    case AV_CODEC_ID_H264: codec = avcodec_find_decoder_by_name("h264"); break;
    case AV_CODEC_ID_MPEG4: codec = avcodec_find_decoder_by_name("mpeg4"); break;
    case AV_CODEC_ID_VP9: codec = avcodec_find_decoder_by_name("libvpx-vp9"); break;
    case AV_CODEC_ID_VP8: codec = avcodec_find_decoder_by_name("libvpx"); break;
    default: break;
    }
    if (DecodesOnOneThread(par->codec_id)) threads = 1;
    // A build without the named decoder still has FFmpeg's own for the codec id.
    if (!codec) codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return KW_ERR(SLIDE_ERR_VIDEO_DECODER);
    par->codec_id = codec->id;
    // A software codec ends the opaque mode that MediaDecoderEnableOPAQUE switched on, and
    // MediaDecoderCodecLock reads this field.
    h->opaque = 0;

    // The first attempt uses the wanted thread count, the second a single thread: with 8 wanted, a
    // failed open is tried again with 1. Each attempt builds a new context, as the failed one is
    // freed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) threads = 1;
        AVCodecContext *ctx = MakeContext(codec, st);
        if (!ctx) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        ctx->thread_count = threads;
        AVDictionary *opts = nullptr;
        if (alpha_option) av_dict_set(&opts, "alpha_mode", "1", 0);
        const int r = avcodec_open2(ctx, codec, &opts);
        // avcodec_open2 leaves the options it did not recognise in the dictionary, so it is freed
        // after success and failure alike.
        av_dict_free(&opts);
        if (r >= 0) {
            FreeCodec(&h->video_codec);
            h->video_codec = ctx;
            // Counts the threads of the attempt that succeeded, so a codec that fell back to one
            // thread adds 1 and gives back 1.
            kw::decoder::AddDecodeThreads(threads);
            h->video_threads_added = threads;
            return 1;
        }
        avcodec_free_context(&ctx);
    }
    return KW_ERR(SLIDE_ERR_VIDEO_DECODER);
}

// Reopen after MediaDecoderCloseCoder: 1, or kind 17.
int ReOpenCoder(MediaDecoder *h) {
    if (!h->input) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Uses the stream index found by the earlier open instead of searching again. With audio
    // switched off, or no audio stream, the index is -1 or ignored and only the video codec is
    // opened.
    if (h->audio_off <= 0 && h->audio_stream_index >= 0 &&
        h->audio_stream_index < static_cast<int>(h->input->nb_streams)) {
        if (OpenAudioCodec(h, h->audio_stream_index) < 0) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    if (h->video_stream_index < 0 || h->video_stream_index >= static_cast<int>(h->input->nb_streams))
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    AVStream *st = h->input->streams[h->video_stream_index];
    const AVCodec *codec = nullptr;
    if (h->enable_hw_decode && st->codecpar->codec_id == AV_CODEC_ID_H264) {
        KW_LOG(AV_LOG_VERBOSE, "MediaDecoderReOpenCoder enable_hw_decode and AV_CODEC_ID_H264 \r\n");
        codec = avcodec_find_decoder_by_name("x264vorn");
        if (!codec) {
            KW_LOG(AV_LOG_ERROR, "avcodec_find_decoder_by_name x264vorn deocder failed \r\n");
        } else {
            // This decoder is opened without adding threads to the budget, so its recorded share
            // stays 0. If it is missing or does not open, the "h264" decoder takes over.
            if (AVCodecContext *ctx = MakeOpenContext(codec, st)) {
                InstallVideoCodec(h, ctx, st);
                return 1;
            }
            KW_LOG(AV_LOG_ERROR, "avcodec_open x264vorn failed \r\n");
        }
        codec = avcodec_find_decoder_by_name("h264");
    } else {
        KW_LOG(AV_LOG_VERBOSE, "MediaDecoderReOpenCoder not enable_hw_decode and AV_CODEC_ID_H264 \r\n");
        codec = avcodec_find_decoder(st->codecpar->codec_id);
    }
    if (!codec) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!OpenSoftwareContext(h, codec, st)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return 1;
}

// Frees the whole chain; next is read before its node is freed. The caller holds the list mutex
// and clears its own pointer afterwards.
void FreeKeyFrameList(KeyFrameTimeNode *n) {
    while (n) {
        KeyFrameTimeNode *next = n->next;
        free(n);
        n = next;
    }
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

namespace kw::decoder {

// A record without an open input also gives 0, so callers can add or subtract the result without a
// test.
int64_t StartTime(const MediaDecoder *h) {
    if (!h->input || h->input->start_time == AV_NOPTS_VALUE || h->input->start_time <= 0) return 0;
    return h->input->start_time;
}

// Example: 180000 in a 1/90000 time base becomes 2000000 µs. The "no time stamp" marker is passed
// through first, since rescaling would turn it into an ordinary-looking number.
int64_t ToUs(int64_t ts, AVRational tb) {
    if (ts == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    return av_rescale_q(ts, tb, AVRational{1, 1000000});
}

// Decoding time comes first, presentation time is the substitute. Example: dts 9000 at 1/90000
// gives 100000 µs, whatever pts holds. `known` may be null, but then a missing time stamp cannot
// be told from a real time of 0.
int64_t PacketTimeUs(const AVPacket *pkt, AVRational tb, bool *known) {
    int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    if (ts == AV_NOPTS_VALUE) {
        if (known) *known = false;
        return 0;
    }
    if (known) *known = true;
    return ToUs(ts, tb);
}

// A negative n gives threads back. Zero, the share of a hardware codec or of a decoder already
// closed, returns without taking the mutex.
void AddDecodeThreads(int n) {
    if (n == 0) return;
    kw::ScopedLock lock(g_mutex_decode_thread_count);
    g_nDecodeThreadCount.fetch_add(n);
}

// Stream -1 makes FFmpeg read ts in AV_TIME_BASE units. The backward seek looks for a key frame at
// or before ts; the second attempt accepts any frame, so decoding may then start on a picture that
// depends on earlier ones.
int SeekFile(MediaDecoder *h, int64_t ts) {
    int r = av_seek_frame(h->input, -1, ts, AVSEEK_FLAG_BACKWARD);
    if (r < 0) r = av_seek_frame(h->input, -1, ts, AVSEEK_FLAG_ANY);
    return r;
}

}  // namespace kw::decoder

// ---------------------------------------------------------------- hardware

bool DetectNvidiaGpu() {
    // The first adapter can decide alone: with Intel first and NVIDIA second the answer is false,
    // although an NVIDIA card is present. Only when the first is neither Intel nor AMD, by name or
    // vendor id, is the whole list searched for NVIDIA.
    const std::vector<kw::platform::GraphicsAdapter> adapters = kw::platform::ListGraphicsAdapters();
    if (adapters.empty()) return false;
    const auto &first = adapters.front();
    if (first.description.find("Intel") != std::string::npos || first.description.find("AMD") != std::string::npos ||
        first.vendor_id == kw::platform::kVendorIntel || first.vendor_id == kw::platform::kVendorAmd)
        return false;
    for (const auto &a : adapters)
        if (a.description.find("NVIDIA") != std::string::npos || a.vendor_id == kw::platform::kVendorNvidia)
            return true;
    return false;
}

// FFmpeg calls this during decoding with the formats it can deliver, a list ended by
// AV_PIX_FMT_NONE. Returning NONE when the hardware format is not offered makes the decode fail
// instead of slipping into software frames.
enum AVPixelFormat MediaDecoderGetHwFormat(AVCodecContext *ctx, const enum AVPixelFormat *formats) {
    // Each decoder keeps its own hardware format, reached through the context.
    const MediaDecoder *h = ctx ? static_cast<const MediaDecoder *>(ctx->opaque) : nullptr;
    if (!h || !formats) return AV_PIX_FMT_NONE;
    for (const enum AVPixelFormat *p = formats; *p != AV_PIX_FMT_NONE; ++p)
        if (*p == h->hw_pix_fmt) return *p;
    return AV_PIX_FMT_NONE;
}

// ---------------------------------------------------------------- load

MediaDecoder *MediaDecoderLoad(const char *path) {
    if (!path) {
        kw::SetLastError(KW_ERR(SLIDE_ERR_BAD_ARGUMENT));
        return nullptr;
    }
    const size_t len = strlen(path);
    // The array must also hold the terminating zero, so a path of exactly its size is already
    // refused. This is what lets the copy below take len + 1 bytes.
    if (len >= sizeof(MediaDecoder::path)) {
        kw::SetLastError(KW_ERR(SLIDE_ERR_BAD_ARGUMENT));
        return nullptr;
    }
    MediaDecoder *h = kw::NewRecord<MediaDecoder>();
    if (!h) {
        kw::SetLastError(KW_ERR(SLIDE_ERR_NO_MEMORY));
        return nullptr;
    }
    // -1 stands for no stream, because 0 is a valid stream index.
    h->audio_stream_index = -1;
    h->video_stream_index = -1;
    memcpy(h->path, path, len + 1);
    const char *ext = kw::PathExtension(h->path);
    if (ext && strncasecmp(ext, ".ts", strlen(ext)) == 0) h->is_ts = 1;

    kw::FFmpegInit();
    h->probe_size = kLoadProbeSize;
    h->cur_frame_time = kMediaDecoderNoFrameTime;
    h->prev_frame_time = kMediaDecoderNoFrameTime;
    h->packet = av_packet_alloc();
    if (!h->packet || pthread_mutex_init(&h->list_mutex, nullptr) != 0) {
        // av_packet_free accepts a null packet, so this one exit serves both a failed allocation
        // and a failed mutex.
        av_packet_free(&h->packet);
        kw::DeleteRecord(h);
        kw::SetLastError(KW_ERR(SLIDE_ERR_NO_MEMORY));
        return nullptr;
    }
    h->list_mutex_made = 1;
    // Started last: the thread gets the record itself, so the path, packet and list mutex must be
    // ready by now. From here on the keyframe list is shared and is reached under list_mutex.
    if (pthread_create(&h->keyframe_thread, nullptr, ThreadDecoderKeyFrame, h) == 0) {
        h->keyframe_thread_started = 1;
    } else {
        KW_LOG(AV_LOG_WARNING, "MediaDecoderLoad key-frame thread not started\n");
        // A missing thread does not fail the load. The index is marked as finished and the decoder
        // is returned as usual.
        h->index_done.store(1);
    }
    return h;
}

// ---------------------------------------------------------------- open

int MediaDecoderOpen(MediaDecoder *h) {
    if (!h) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    int probe = h->probe_size > 0 ? h->probe_size : kLoadProbeSize;
    for (;;) {
        // Marks the final pass. By default the first pass probes 51200 bytes and the second
        // 5000000; a probe size set to 6000000 gives one pass only. On the final pass incomplete
        // stream data is accepted as it is, which ends the loop.
        const bool last = probe >= kLargeProbeSize;
        h->audio_stream_index = -1;
        h->video_stream_index = -1;
        // These point into the input that is closed just below, so they are cleared first and set
        // again from the new context.
        h->audio_stream = nullptr;
        h->video_stream = nullptr;
        if (h->input) avformat_close_input(&h->input);
        AVFormatContext *ic = avformat_alloc_context();
        if (!ic) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        if (kw::OpenHostFile(&ic, h->path) < 0) return KW_ERR(SLIDE_ERR_MEDIA_OPEN);  // frees ic
        // Stored only after the open succeeded. A failed open has freed the context, and h->input
        // is still null from the close above.
        h->input = ic;
        ic->probesize = probe;
        KW_LOG(AV_LOG_VERBOSE, "MediaDecoderOpen ic->probesize:%d lind:%d\n", probe, __LINE__);
        if (kw::FindStreamInfo(ic) < 0) {
            if (last) return KW_ERR(SLIDE_ERR_MEDIA_OPEN);  // the context stays; the close frees it
            printf("%s avformat_find_stream_info faild!\n", "MediaDecoderOpenFile");
            probe = kLargeProbeSize;
            continue;
        }

        bool incomplete = false;
        bool have_audio = false, have_video = false;
        // Only the first audio and the first video stream count. If one lacks its size, format,
        // rate or codec id, the loop stops and the file is opened again with the large probe size.
        for (unsigned i = 0; i < ic->nb_streams && !incomplete; ++i) {
            AVStream *st = ic->streams[i];
            AVCodecParameters *par = st->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_AUDIO && !have_audio) {
                h->audio_channels = par->ch_layout.nb_channels;
                h->audio_sample_rate = par->sample_rate;
                h->audio_sample_format = par->format;
                if (!last && (par->ch_layout.nb_channels == 0 || par->sample_rate == 0 ||
                              par->format == AV_SAMPLE_FMT_NONE || par->codec_id == AV_CODEC_ID_NONE)) {
                    incomplete = true;
                    break;
                }
                have_audio = true;
                h->audio_stream = st;
                h->audio_stream_index = static_cast<int>(i);
            } else if (par->codec_type == AVMEDIA_TYPE_VIDEO && !have_video) {
                if (!last && (par->width == 0 || par->height == 0 || par->codec_id == AV_CODEC_ID_NONE ||
                              par->format == AV_PIX_FMT_NONE)) {
                    incomplete = true;
                    break;
                }
                have_video = true;
                if (par->codec_id == AV_CODEC_ID_GIF) h->is_gif = 1;
                h->src_width = par->width;
                h->src_height = par->height;
                h->frame_rate = av_q2d(st->r_frame_rate);
                const int rotation = GetStreamRotation(st);
                if (rotation) {
                    h->rotation = rotation;
                    h->rotation_out = rotation;
                    // Source sizes are those of the upright picture: a 1920x1080 stream turned by
                    // 90 is recorded as 1080x1920.
                    if (IsQuarterTurn(rotation)) {
                        h->src_width = par->height;
                        h->src_height = par->width;
                    }
                }
                if (const AVDictionaryEntry *e = av_dict_get(st->metadata, "alpha_mode", nullptr, 0))
                    h->alpha = atoi(e->value);
                // A pixel format that carries alpha sets the flag even when the stream's metadata
                // said 0 or nothing.
                if (par->format == AV_PIX_FMT_RGBA || par->format == AV_PIX_FMT_BGRA ||
                    par->format == AV_PIX_FMT_YUVA420P)
                    h->alpha = 1;
                h->video_stream = st;
                h->video_stream_index = static_cast<int>(i);
            }
        }
        if (incomplete) {
            printf("%s avformat_find_stream_info faild!\n", "MediaDecoderOpenFile");
            KW_LOG(AV_LOG_VERBOSE, "MediaDecoderOpen failed! probesize:%d\n", probe);
            probe = kLargeProbeSize;
            continue;
        }
        break;
    }

    h->duration = h->input->duration;
    const int64_t s = kw::decoder::StartTime(h);
    if (h->cut_start > 0) {
        bool list_empty;
        {
            // The key-frame thread has been running since the load, so the list head is read under
            // its mutex. The lock ends before the scan below, which can be long.
            kw::ScopedLock lock(h->list_mutex);
            list_empty = h->keyframe_list == nullptr;
        }
        // A .ts file cut within its first 300 seconds, with no key frames listed yet, is scanned
        // here so that the seek to the cut has entries to work with. The limit is lifted again
        // afterwards.
        if (h->is_ts && h->cut_start <= 300000000 && list_empty) {
            h->index_time_limit = 300000000;
            MediaDecoderScanKeyFrames(h, h->input);
            h->index_time_limit = 0;
            // The scan has read h->input forward, so the file goes back to its start before the
            // seek to the cut.
            av_seek_frame(h->input, -1, s, AVSEEK_FLAG_BACKWARD);
            // The offset moves file time so that the cut becomes 0. With a start time of 500000
            // and a cut at 2000000 it is -2500000; without a cut only the start time is taken off.
            h->ts_offset = -(h->cut_start + s);
            MediaDecoderSeek(h, h->cut_start);
        } else {
            MediaDecoderSeek(h, h->cut_start);
            h->ts_offset = -(h->cut_start + s);
        }
    } else if (s > 0) {
        h->ts_offset = -s;
    }
    // FFmpeg reports an unknown duration as a negative value. The file is then examined by path,
    // and the duration becomes 0 if that finds none.
    if (h->duration < 0) {
        int64_t d = 0;
        DetectMediaTypeWithAttr(h->path, &d, nullptr, nullptr, nullptr);
        h->duration = d;
    }
    return 1;
}

// ---------------------------------------------------------------- codecs

int MediaDecoderOpenCoder(MediaDecoder *h) {
    if (!h) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!h->input) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    // The GIF walk of an open with a cut start opens the codecs to build the picture
    // up to the cut: that codec stays (a new GIF codec cannot start mid-file). Any
    // other decoder starts again with new codec contexts.
    if (h->coders_open && h->is_gif && h->video_codec) return 1;
    if (h->coders_open) MediaDecoderCloseCoder(h);
    h->audio_stream_index = -1;
    h->video_stream_index = -1;
    AVFormatContext *ic = h->input;
    bool have_audio = false, have_video = false;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        AVStream *st = ic->streams[i];
        AVCodecParameters *par = st->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && !have_audio) {
            have_audio = true;
            // With audio off the stream index stays -1, which also keeps audio closed when
            // ReOpenCoder runs later.
            if (h->audio_off > 0) continue;
            const int r = OpenAudioCodec(h, static_cast<int>(i));
            if (r < 0) return r;
        } else if (par->codec_type == AVMEDIA_TYPE_VIDEO && !have_video) {
            have_video = true;
            if (h->thread_count == 0) {
                h->thread_count = g_nDecodeThreadCount.load() > kDecodeThreadBudget ? 1 : GetProcessorCount();
            }
            int threads = h->thread_count;
            if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) threads = 1;

            bool hw_attempted = false;
            bool opened = false;
            if (h->enable_hw_decode && (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC)) {
                // Worked out before the call, because OpenHardwareVideo changes the tried flags.
                // The alpha option is passed to the software codec only if no hardware type was
                // left to try.
                hw_attempted = !(h->cuda_tried && h->dxva2_tried);
                opened = OpenHardwareVideo(h, st);
            }
            if (!opened) {
                const int r = OpenSoftwareVideo(h, st, threads, !hw_attempted);
                if (r < 0) {
                    // A failed open leaves no audio codec behind; coders_open is still 0 at this
                    // point.
                    if (h->audio_codec) avcodec_free_context(&h->audio_codec);
                    return r;
                }
            }
            h->video_stream = st;
            h->video_stream_index = static_cast<int>(i);
        }
    }
    h->coders_open = 1;
    // The loop may still hold state from the previous codec, which means nothing to the new one.
    h->video_loop.Clear();
    return 1;
}

// Replaces whatever codecs are open with software ones and starts again from the cut. The codecs
// are closed before the input is checked, so they are gone even when the call returns an error. A
// file without video still succeeds.
int MediaDecoderReOpenSoftwareCoder(MediaDecoder *h) {
    if (!h) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    MediaDecoderCloseCoder(h);
    if (!h->input) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    AVFormatContext *ic = h->input;
    const int audio = FirstStream(ic, AVMEDIA_TYPE_AUDIO);
    if (audio >= 0 && h->audio_off <= 0) {
        const int r = OpenAudioCodec(h, audio);
        if (r < 0) return r;
    }
    const int video = FirstStream(ic, AVMEDIA_TYPE_VIDEO);
    if (video >= 0) {
        AVStream *st = ic->streams[video];
        const AVCodecID id = st->codecpar->codec_id;
        const AVCodec *codec = id == AV_CODEC_ID_H264    ? avcodec_find_decoder_by_name("h264")
                               : id == AV_CODEC_ID_MPEG4 ? avcodec_find_decoder_by_name("mpeg4")
                                                         : nullptr;
        if (!codec) codec = avcodec_find_decoder(id);
        if (!codec) return KW_ERR(SLIDE_ERR_VIDEO_DECODER);
        h->opaque = 0;
        if (!OpenSoftwareContext(h, codec, st)) return KW_ERR(SLIDE_ERR_VIDEO_DECODER);
        h->video_stream_index = video;
    }
    h->coders_open = 1;
    // The new codec has none of the earlier pictures that later frames refer to, so reading cannot
    // simply go on from the current position.
    kw::decoder::RewindToCutStart(h);
    return 1;
}

// May be called repeatedly and on null: with nothing open it does nothing and returns 1. The input
// and the stream indices stay, which is what allows MediaDecoderCheckPacket to reopen the codecs
// on its next call.
int MediaDecoderCloseCoder(MediaDecoder *h) {
    if (!h) return 1;
    if (h->coders_open || h->video_codec || h->audio_codec) {
        // Exactly what this decoder's codec added to the budget is given back.
        kw::decoder::AddDecodeThreads(-h->video_threads_added);
        // Cleared right after the threads are returned, so a second close cannot return them
        // again. Example: a count of 40 with a share of 8 goes to 32 once.
        h->video_threads_added = 0;
        h->video_loop.Clear();
        if (h->video_codec) {
            avcodec_flush_buffers(h->video_codec);
            avcodec_free_context(&h->video_codec);
        }
        if (h->audio_codec) {
            avcodec_flush_buffers(h->audio_codec);
            avcodec_free_context(&h->audio_codec);
        }
        av_buffer_unref(&h->hw_device);
        h->frame_pending = 0;
        h->coders_open = 0;
    }
    return 1;
}

// ---------------------------------------------------------------- filters

int MediaDecoderSetFilter(MediaDecoder *h, const char *filter) {
    if (!h) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Null or an empty string removes the filter. The text is copied, so the caller keeps its own.
    // The graph is not touched here; rebuild_filter asks for a new one.
    av_freep(&h->filter_desc);
    if (filter && filter[0]) {
        h->filter_desc = av_strdup(filter);
        if (!h->filter_desc) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    KW_LOG(AV_LOG_VERBOSE, "MediaDecoderSetFilter szFilter:%s\n", h->filter_desc ? h->filter_desc : "");
    h->rebuild_filter = 1;
    return 1;
}

// Builds the chain buffer, filter, buffersink inside a graph the caller supplies, using the size
// and format of `frame`. A later frame of another size or format needs a new graph. Returns a
// negative FFmpeg code on failure.
int configure_video_filters(AVFilterGraph *graph, MediaDecoder *h, const char *filter, AVFrame *frame) {
    if (!graph || !h || !frame || !h->video_stream) return AVERROR(EINVAL);
    av_freep(&graph->scale_sws_opts);
    graph->scale_sws_opts = av_strdup("");
    if (!graph->scale_sws_opts) return AVERROR(ENOMEM);

    const AVRational sar = h->video_stream->codecpar->sample_aspect_ratio;
    char args[512];
    // The source is told that time stamps are in µs, so frames have to carry µs when they enter
    // the graph. An aspect ratio with denominator 0 would be an invalid fraction; 0/0 is written
    // as 0/1, which FFmpeg takes as unknown.
    snprintf(args, sizeof(args), "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", frame->width,
             frame->height, frame->format, 1, 1000000, sar.num, sar.den > 0 ? sar.den : 1);
    const AVRational fr = av_guess_frame_rate(h->input, h->video_stream, nullptr);
    if (fr.num && fr.den) {
        const size_t n = strlen(args);
        snprintf(args + n, sizeof(args) - n, ":frame_rate=%d/%d", fr.num, fr.den);
    }

    AVFilterContext *src = nullptr, *sink = nullptr;
    int r = avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "ffplay_buffer", args, nullptr, graph);
    if (r < 0) return r;
    r = avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "ffplay_buffersink", nullptr,
                                     nullptr, graph);
    if (r < 0) return r;
    // The sink accepts YUV420P only, so FFmpeg converts whatever the filter produces and the code
    // after the graph sees one format.
    const enum AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
    r = av_opt_set_int_list(sink, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
    if (r < 0) return r;

    r = kw::LinkFilterGraph(graph, src, sink, filter && filter[0] ? filter : nullptr);
    if (r < 0) return r;
    // Published only once the graph is linked. The graph owns both contexts, so these pointers are
    // valid no longer than it is.
    h->buffersrc_ctx = src;
    h->buffersink_ctx = sink;
    return r;
}

// ---------------------------------------------------------------- packets

int MediaDecoderCheckPacket(MediaDecoder *h) {
    // Leaves the next video packet in h->packet and returns 0, or a negative code when reading
    // ends or fails. It takes no lock for the reopen; MediaDecoderReadPacket is the entry that
    // does.
    if (!h) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!h->input || !h->packet) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!h->coders_open) {
        const int r = ReOpenCoder(h);
        if (r < 0) return r;
    }
    if (h->packet_held) {
        // The GIF walk of a seek stopped on this packet without decoding it.
        h->packet_held = 0;
        // A held packet with data is delivered as it is, without reading on. An empty one falls
        // through to the next read.
        if (h->packet->size > 0) return 0;
    }
    for (;;) {
        // Releases the previous packet's data, which av_read_frame would otherwise overwrite and
        // leak. This also drops packets of other streams as the loop skips them.
        av_packet_unref(h->packet);
        const int r = av_read_frame(h->input, h->packet);
        // Updated on every read, so a successful read after a seek clears the end mark again.
        h->at_end = r < 0;
        if (r < 0) {
            av_packet_unref(h->packet);
            // No frame follows the end, so the times of the last frames are forgotten and cannot
            // be compared with frames after a new seek.
            h->cur_frame_time = kMediaDecoderNoFrameTime;
            h->prev_frame_time = kMediaDecoderNoFrameTime;
            KW_LOG(AV_LOG_VERBOSE, "%s Read Frame Over!\n", "MediaDecoderCheckPacket");
            return r;
        }
        if (h->packet->stream_index == h->video_stream_index) {
            KW_LOG(AV_LOG_DEBUG, "MediaDecoderCheckPacket pts:%lld size:%d\n", (long long)h->packet->pts,
                   h->packet->size);
            return 0;
        }
    }
}

int MediaDecoderReadPacket(MediaDecoder *h) {
    // Only closed codecs, which the check opens again, need the process-wide lock.
    kw::ScopedLock lock(h && !h->coders_open ? &g_mutex_decode : nullptr);
    return MediaDecoderCheckPacket(h);
}

// ---------------------------------------------------------------- setters

int MediaDecoderSetCutTime(MediaDecoder *h, int64_t cut_start, int64_t cut_end) {
    // Only stores the times, in µs. MediaDecoderOpen reads cut_start for its seek and time offset,
    // so the cut has to be set before the open.
    if (!h) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    h->cut_start = cut_start;
    h->cut_end = cut_end;
    return 1;
}

// Zero or a negative size is ignored and the earlier value stays, yet the call returns 1.
int MediaDecoderSetProbesize(MediaDecoder *h, int probe_size) {
    if (!h) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_VERBOSE, "MediaDecoderSetProbesize   probesize:%d\n", probe_size);
    if (probe_size > 0) h->probe_size = probe_size;
    return 1;
}

int MediaDecoderSetFrameSize(MediaDecoder *h, int width, int height) {
    if (!h) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_VERBOSE, "MediaDecoderSetFrameSize : width %d height:%d\n", width, height);
    h->output_width = width;
    h->output_height = height;
    return 1;
}

int MediaDecoderInit(MediaDecoder *h, int direct_width, int direct_height) {
    if (!h) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_VERBOSE, "MediaDecoderInit: nOutWidth:%d nOutHeight:%d\n", direct_width, direct_height);
    h->direct_width = direct_width;
    h->direct_height = direct_height;
    return 1;
}

int MediaDecoderEnableOPAQUE(MediaDecoder *h, int surface_id, int enable_hw, int64_t surface_value,
                             int max_input_buffer_size) {
    if (!h) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_VERBOSE, "MediaDecoderEnableOPAQUE pSurfaceCallBack:%lld nMaxInputBufferSize:%d\n",
           (long long)surface_value, max_input_buffer_size);
    // Lasts until a software codec is opened, which sets it to 0 again. enable_hw_decode is read
    // when the codecs open, so this call has to come before that.
    h->opaque = 1;
    h->surface_id = surface_id;
    h->enable_hw_decode = enable_hw;
    h->surface_value = surface_value;
    h->max_input_buffer_size = max_input_buffer_size;
    return 1;
}

// Returns the process-wide mutex for decoders that use hardware, opaque mode or the GPU library,
// and for null; plain software decoders get null and can work side by side. The answer changes as
// codecs open and close, so unlock the pointer obtained earlier instead of asking again.
pthread_mutex_t *MediaDecoderCodecLock(const MediaDecoder *h) {
    if (!h || h->opaque || h->enable_hw_decode || h->hw_device || h->gpu_library) return &g_mutex_decode;
    return nullptr;
}

// ---------------------------------------------------------------- close

int MediaDecoderClose(MediaDecoder *h) {
    KW_LOG(AV_LOG_VERBOSE, "%s %p line:%d\n", "MediaDecoderClose", static_cast<void *>(h), __LINE__);
    if (!h) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    MediaDecoderCloseCoder(h);

    // Stop the key-frame scan before the input goes: the thread leaves at its next
    // packet, or at once while it waits for the decoder lock.
    h->abort.store(1);
    if (h->keyframe_thread_started) {
        pthread_join(h->keyframe_thread, nullptr);
        h->keyframe_thread_started = 0;
    }

    // The input and the objects below are freed only after the join, when the thread can no longer
    // reach them.
    if (h->input) avformat_close_input(&h->input);
    if (h->audio_fifo) av_fifo_freep2(&h->audio_fifo);
    av_frame_free(&h->decoded_frame);
    av_frame_free(&h->rgba_frame);
    av_frame_free(&h->conv_frame);
    av_frame_free(&h->rotate_frame);
    av_frame_free(&h->filter_frame);
    sws_freeContext(h->rgba_sws);
    h->rgba_sws = nullptr;
    sws_freeContext(h->conv_sws);
    h->conv_sws = nullptr;
    av_packet_free(&h->packet);

    // The flag tells whether the mutex exists. The list is emptied under it, and only then is the
    // mutex destroyed.
    if (h->list_mutex_made) {
        {
            kw::ScopedLock lock(h->list_mutex);
            FreeKeyFrameList(h->keyframe_list);
            h->keyframe_list = nullptr;
        }
        pthread_mutex_destroy(&h->list_mutex);
        h->list_mutex_made = 0;
    }

    // Frees the filters inside the graph as well, so the two context pointers are cleared rather
    // than freed.
    avfilter_graph_free(&h->filter_graph);
    h->buffersrc_ctx = nullptr;
    h->buffersink_ctx = nullptr;
    av_freep(&h->filter_desc);
    av_buffer_unref(&h->hw_device);

    if (h->gpu_library) {
        // The buffers go before the library is closed, because CudaFree is a function inside it
        // and cannot be called once it is unloaded.
        if (h->CudaFree) {
            if (h->device_color_buffer) h->CudaFree(h->device_color_buffer);
            if (h->device_nv12_buffer) h->CudaFree(h->device_nv12_buffer);
        }
        h->device_color_buffer = nullptr;
        h->device_nv12_buffer = nullptr;
        kw::platform::CloseLibrary(h->gpu_library);
        h->gpu_library = nullptr;
    }
    // The handle is invalid from here on; the caller must not use or close it again.
    kw::DeleteRecord(h);
    return 1;
}

// Both software open paths ask this, so these codecs run on one thread and count as 1 in the
// budget however many processors there are.
bool DecodesOnOneThread(AVCodecID id) {
    return id == AV_CODEC_ID_VP8 || id == AV_CODEC_ID_VP9 || id == AV_CODEC_ID_AV1 || id == AV_CODEC_ID_PNG ||
           id == AV_CODEC_ID_APNG || id == AV_CODEC_ID_WEBP;
}
