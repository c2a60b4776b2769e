// The audio decoder's life: open, output format, filter description, seek, close.
#include "audio/audio_decoder.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "audio/audio_decoder_internal.h"
#include "common/common.h"
#include "common/input_file.h"
#include "common/ownership.h"
#include "common/picture_limit.h"
#include "media/media.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

namespace {

constexpr int kProbeSize = 5000000;
constexpr int kFifoStartBytes = 1024;

// Decoding before a seek point of a codec whose frames build on earlier ones.
constexpr int64_t kSeekPrerollUs = 100000;
// Opens the codec of stream `index` into the decoder: 1, or kind 4.
int OpenStreamCodec(AudioDecoder *dec, AVStream *st) {
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return KW_ERR(SLIDE_ERR_AUDIO_OPEN);
    // The smart pointer frees the context on the early returns below. Ownership passes to the
    // record by release() once the codec is open, so dec->codec does not point at a half-opened
    // context.
    kw::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return KW_ERR(SLIDE_ERR_AUDIO_OPEN);
    if (avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0) return KW_ERR(SLIDE_ERR_AUDIO_OPEN);
    // Must be set before avcodec_open2: the decoder needs the packets' time base to shift time
    // stamps when it skips priming samples.
    ctx->pkt_timebase = st->time_base;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return KW_ERR(SLIDE_ERR_AUDIO_OPEN);
    dec->codec = ctx.release();
    return 1;
}

// Takes the first audio stream: its format, the nominal frame duration and its
// codec. 1, or kind 4 (no audio stream, or its codec cannot be opened).
int ChooseAudioStream(AudioDecoder *dec, AVFormatContext *ic) {
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        AVStream *st = ic->streams[i];
        const AVCodecParameters *par = st->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        const int channels = par->ch_layout.nb_channels;
        // A stream of more than 6 channels is entered as 2 for the time being. The first decoded
        // frame then differs from src_channels, and FollowSourceFormat takes over the real count
        // and sets the output up again.
        dec->src_channels = channels > 6 ? 2 : channels;
        dec->src_rate = par->sample_rate;
        dec->audio_src_fmt = par->format;
        dec->src_layout = kw::audio::LayoutMask(par->ch_layout, channels);
        if (par->sample_rate > 0) {
            int frame_size = par->frame_size;
            if (frame_size < 1) {
                if (par->codec_id == AV_CODEC_ID_AAC) frame_size = 1024;
                else if (par->codec_id == AV_CODEC_ID_MP3) frame_size = 1152;
            }
            // Microseconds per frame: 1024 samples at 48000 Hz give 1024 * 1000000 / 48000 =
            // 21333. The cast comes first because a frame of 4096 samples would already overflow
            // an int. A codec with no known frame size gives 0.
            dec->frame_gop_time = static_cast<int64_t>(frame_size) * 1000000 / par->sample_rate;
            KW_LOG(AV_LOG_VERBOSE, "AudioLoad2 frame_gop_time:%" PRId64 " sample_rate:%d frame_size:%d\n",
                   dec->frame_gop_time, par->sample_rate, frame_size);
        }
        // Only the first audio stream is tried.
        const int r = OpenStreamCodec(dec, st);
        if (r < 0) return r;
        dec->stream_index = static_cast<int>(i);
        dec->stream_start_time = st->start_time;
        const AVCodecDescriptor *desc = avcodec_descriptor_get(par->codec_id);
        // A codec without a descriptor is treated as lossy. The container's own preroll counts
        // only when it is longer than the constant: 3840 samples at 48000 Hz are 80000 µs, so
        // 100000 stays.
        if (!desc || !(desc->props & AV_CODEC_PROP_LOSSLESS)) {
            dec->preroll = kSeekPrerollUs;
            if (par->seek_preroll > 0 && par->sample_rate > 0)
                dec->preroll = std::max<int64_t>(dec->preroll, av_rescale(par->seek_preroll, 1000000, par->sample_rate));
        }
        return 1;
    }
    return KW_ERR(SLIDE_ERR_AUDIO_OPEN);
}

// Media time 0 in the stream's time base: the container start, taken exactly from
// the stream's own start when that is where the container starts.
int64_t ZeroTs(const AudioDecoder *dec, const AVStream *st) {
    const int64_t start = dec->container_start_time;
    // With no container start, the stream's own start is media time 0, or tick 0 when that is
    // missing too.
    if (start == AV_NOPTS_VALUE) return st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    // A round trip through microseconds loses ticks in a fine time base. With 1/14112000, a start
    // of 353600 rounds to 25057 µs, which converts back to 353604. Returning the stream's own
    // value keeps Place exact to the sample.
    if (st->start_time != AV_NOPTS_VALUE && av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q) == start)
        return st->start_time;
    return av_rescale_q(start, AV_TIME_BASE_Q, st->time_base);
}

// Seeks backward on the audio stream to media time `us` (µs), less the codec's
// preroll: FFmpeg's result. `start` is what is added to reach stream times.
int SeekStream(AudioDecoder *dec, int64_t us, int64_t start) {
    AVStream *st = dec->input->streams[dec->stream_index];
    // This may go negative: a seek to 50000 with a preroll of 100000 aims at -50000. Frames
    // decoded between here and the wanted time are dropped later by Place, which compares them
    // with seek_time.
    const int64_t at = us - dec->preroll;
    const int r = av_seek_frame(dec->input, dec->stream_index, av_rescale_q(at + start, AV_TIME_BASE_Q, st->time_base),
                                AVSEEK_FLAG_BACKWARD);
    // Before the start, the packets that prime the codec (stamped before 0) are
    // wanted too; a demuxer that finds nothing there goes to the start.
    if (r >= 0 || at >= 0) return r;
    return av_seek_frame(dec->input, dec->stream_index, av_rescale_q(start, AV_TIME_BASE_Q, st->time_base),
                         AVSEEK_FLAG_BACKWARD);
}

// Shared by AudioClose and the failure paths of OpenDecoder, so it has to accept a null or partly
// filled record.
void FreeDecoder(AudioDecoder *dec) {
    if (!dec) return;
    dec->loop.Clear();
    avcodec_free_context(&dec->codec);
    avformat_close_input(&dec->input);
    av_fifo_freep2(&dec->fifo);
    swr_free(&dec->swr_ctx);
    av_frame_free(&dec->frame);
    av_frame_free(&dec->filtered);
    av_packet_free(&dec->packet);
    // The samples are one block whose address is the first entry of the pointer array. They go
    // first, since freeing the array would lose that address.
    if (dec->convert_buffer) av_freep(&dec->convert_buffer[0]);
    av_freep(&dec->convert_buffer);
    // The graph owns its source and sink contexts, so filter_src and filter_sink are not freed on
    // their own.
    avfilter_graph_free(&dec->agraph);
    av_freep(&dec->szFilter);
    kw::DeleteRecord(dec);
}

// Steps 3 to 8 of the open once the path is accepted: the record, or null with the
// code in *code.
AudioDecoder *OpenDecoder(const char *path, size_t len, int64_t time_start, int64_t time_end, int *code) {
    AVFormatContext *raw = avformat_alloc_context();
    if (!raw) {
        *code = KW_ERR(SLIDE_ERR_AUDIO_OPEN);
        return nullptr;
    }
    if (kw::OpenHostFile(&raw, path) < 0) {  // frees raw
        *code = KW_ERR(SLIDE_ERR_AUDIO_OPEN);
        return nullptr;
    }
    // Ownership is taken after the open has succeeded, because a failed open has already freed raw
    // and a second free would follow.
    kw::InputFormatPtr ic(raw);
    // Set after the file is open, so it bounds what the stream analysis below may read.
    ic->probesize = kProbeSize;
    const int64_t probe_start = GetWallClockMs();
    if (kw::FindStreamInfo(ic.get()) < 0) {
        *code = KW_ERR(SLIDE_ERR_AUDIO_OPEN);
        return nullptr;
    }
    KW_LOG(AV_LOG_VERBOSE, "AudioLoad2 avformat_find_stream_info %" PRId64 " ms\n", GetWallClockMs() - probe_start);

    AudioDecoder *dec = kw::NewRecord<AudioDecoder>();
    if (!dec) {
        *code = KW_ERR(SLIDE_ERR_AUDIO_OPEN);
        return nullptr;
    }
    dec->container_start_time = ic->start_time;
    dec->stream_index = -1;
    int r = ChooseAudioStream(dec, ic.get());
    if (r < 0) {
        *code = r;
        FreeDecoder(dec);
        return nullptr;
    }
    // Elements are single bytes, so FIFO counts are byte counts. The flags are 0, meaning it does
    // not grow by itself: a writer calls GrowFifo first, or av_fifo_write refuses data that does
    // not fit.
    dec->fifo = av_fifo_alloc2(kFifoStartBytes, 1, 0);
    dec->frame = av_frame_alloc();
    dec->filtered = av_frame_alloc();
    dec->packet = av_packet_alloc();
    if (!dec->fifo || !dec->frame || !dec->filtered || !dec->packet) {
        *code = KW_ERR(SLIDE_ERR_AUDIO_OPEN);
        FreeDecoder(dec);
        return nullptr;
    }
    // Up to here ic closes the file on failure; from here FreeDecoder does. ZeroTs and SeekStream
    // below need dec->input and stream_index in place.
    dec->input = ic.release();
    dec->zero_ts = ZeroTs(dec, dec->input->streams[dec->stream_index]);
    dec->time_start = time_start;
    // Place reads this atomically for each frame, and a value of 0 or less means there is no cut
    // end.
    dec->time_end.store(time_end);
    // The extra byte is the terminator. AudioLoad2 has checked that len is below kAudioPathSize.
    std::memcpy(dec->path, path, len + 1);

    if (time_start > 0) {
        const int64_t start = dec->container_start_time != AV_NOPTS_VALUE && dec->container_start_time > 0
                                  ? dec->container_start_time
                                  : 0;
        r = SeekStream(dec, time_start, start);
        // A failed seek is tried once more and does not fail the open. With seek_time set, Place
        // drops frames up to the start time, so reading on from an earlier position still begins
        // at the right sample.
        if (r < 0) {
            KW_LOG(AV_LOG_WARNING, "AudioLoad2  av_seek_frame ret:%d\n", r);
            r = SeekStream(dec, time_start, start);
            if (r < 0) KW_LOG(AV_LOG_WARNING, "AudioLoad2  av_seek_frame ret:%d\n", r);
        }
        dec->seek_time = time_start;
        // Stays set until TakeFrame finds a frame to use. If the cut end comes first,
        // DeliverAtCutEnd hands out silence instead of an empty result.
        dec->seek_pending = 1;
    }
    return dec;
}

}  // namespace

namespace kw::audio {

uint64_t LayoutMask(const AVChannelLayout &layout, int channels) {
    // The mask is trusted only for a native layout of the same channel count. An empty layout, as
    // OutputLayoutMask passes, has an unspecified order and falls through to the default for the
    // count. The result is 0 when FFmpeg has no default for it.
    if (layout.order == AV_CHANNEL_ORDER_NATIVE && layout.nb_channels == channels && channels > 0)
        return layout.u.mask;
    AVChannelLayout def;
    av_channel_layout_default(&def, channels);
    const uint64_t mask = def.order == AV_CHANNEL_ORDER_NATIVE ? def.u.mask : 0;
    av_channel_layout_uninit(&def);
    return mask;
}

uint64_t OutputLayoutMask(int channels) {
    if (channels == 1) return AV_CH_LAYOUT_MONO;
    if (channels == 2) return AV_CH_LAYOUT_STEREO;
    if (channels == 6) return AV_CH_LAYOUT_5POINT1;
    // Three channels are left, right and centre (FFmpeg's first layout of three is
    // 2.1, which would put a centre on the low-frequency channel).
    if (channels == 3) return AV_CH_LAYOUT_SURROUND;
    // Other counts get the default layout of their count, so that the bytes
    // delivered are laid out for the channels they are counted for.
    return LayoutMask(AVChannelLayout{}, channels);
}

void MakeLayout(AVChannelLayout *out, uint64_t mask, int channels) {
    // The bit count guards against a mask that belongs to another channel count: a 5.1 mask has
    // six bits, so with 2 channels it is passed over and the stereo default is used. The caller
    // uninitialises *out.
    if (mask && av_popcount64(mask) == channels && av_channel_layout_from_mask(out, mask) == 0) return;
    av_channel_layout_default(out, channels);
}

int GrowFifo(AVFifo *fifo, size_t bytes) {
    const size_t room = av_fifo_can_write(fifo);
    if (room >= bytes) return 0;
    // av_fifo_grow2 takes the increase, not the new size: with room for 300 bytes and 1000 to
    // write, it adds 700.
    return av_fifo_grow2(fifo, bytes - room);
}

}  // namespace kw::audio

// ---------------------------------------------------------------- open

AudioDecoder *AudioLoad2(const char *path, int64_t time_start, int64_t time_end) {
    if (!path) {
        kw::SetLastError(KW_ERR(SLIDE_ERR_AUDIO_OPEN));
        return nullptr;
    }
    kw::FFmpegInit();
    // The scan stops at kAudioPathSize, so a result equal to it means no terminator was found
    // within the record's space. That is why the check below uses >=.
    const size_t len = strnlen(path, kAudioPathSize);
    if (len <= 3) {
        KW_LOG(AV_LOG_ERROR, "AudioLoad2 err! Path:%s \n", path);
        kw::SetLastError(KW_ERR(SLIDE_ERR_AUDIO_OPEN));
        return nullptr;
    }
    // A longer path cannot be kept in the record; a cut one would name another file.
    if (len >= static_cast<size_t>(kAudioPathSize)) {
        KW_LOG(AV_LOG_ERROR, "AudioLoad2 path too long\n");
        kw::SetLastError(KW_ERR(SLIDE_ERR_BAD_ARGUMENT));
        return nullptr;
    }
    // OpenDecoder reports its reason through this variable, and the last error is set here in one
    // place for each of its failures.
    int code = 0;
    AudioDecoder *dec = OpenDecoder(path, len, time_start, time_end, &code);
    if (!dec) {
        kw::SetLastError(code);
        KW_LOG(AV_LOG_ERROR, "AudioLoad2 failed! errorcode:%d\n", code);
        return nullptr;
    }
    KW_LOG(AV_LOG_VERBOSE, "AudioLoad2 ok path:%s ch:%d rate:%d fmt:%d\n", dec->path, dec->src_channels,
           dec->src_rate, dec->audio_src_fmt);
    return dec;
}

// ---------------------------------------------------------------- output format

int AudioSetOutFormat(AudioDecoder *dec, int channels, int sample_rate) {
    if (!dec || channels < 1 || channels > kw::audio::kMaxOutputChannels || sample_rate < 1)
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // A null swr_ctx tells ConvertPlain that frames need no conversion, so the old resampler has
    // to go even when none replaces it.
    swr_free(&dec->swr_ctx);
    const uint64_t out_layout = kw::audio::OutputLayoutMask(channels);
    // Planar 16-bit audio does not count as the same, since the output is interleaved. Stereo
    // AV_SAMPLE_FMT_S16 at 44100 Hz asked for as 2 channels at 44100 needs no resampler; the same
    // stream asked for at 48000 does.
    const bool same = dec->src_channels == channels && dec->src_rate == sample_rate &&
                      dec->audio_src_fmt == AV_SAMPLE_FMT_S16;
    if (!same) {
        KW_LOG(AV_LOG_VERBOSE, "AudioSetOutFormat src ch:%d freq:%d fmt:%d layout:%" PRIu64 " \n",
               dec->src_channels, dec->src_rate, dec->audio_src_fmt, dec->src_layout);
        KW_LOG(AV_LOG_VERBOSE, "AudioSetOutFormat tag ch:%d freq:%d fmt:%d layout:%" PRIu64 " \n", channels,
               sample_rate, AV_SAMPLE_FMT_S16, out_layout);
        AVChannelLayout in_l, out_l;
        kw::audio::MakeLayout(&in_l, dec->src_layout, dec->src_channels);
        kw::audio::MakeLayout(&out_l, out_layout, channels);
        SwrContext *swr = nullptr;
        int r = swr_alloc_set_opts2(&swr, &out_l, AV_SAMPLE_FMT_S16, sample_rate, &in_l,
                                    static_cast<AVSampleFormat>(dec->audio_src_fmt), dec->src_rate, 0, nullptr);
        // swr_alloc_set_opts2 has made its own copies of both layouts, so these can go whether or
        // not it succeeded.
        av_channel_layout_uninit(&in_l);
        av_channel_layout_uninit(&out_l);
        if (r < 0 || !swr) {
            swr_free(&swr);
            return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        }
        if (swr_init(swr) < 0) {
            swr_free(&swr);
            return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        }
        dec->swr_ctx = swr;
        // A first size only: ConvertPlain and FlushResampler enlarge the buffer when a frame needs
        // more.
        if (kw::audio::EnsureConvertBuffer(dec, kAudioConvertFrames, channels) < 0)
            return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    // Stored once the setup has succeeded. FollowSourceFormat and AudioSeek pass these values back
    // in to rebuild the same output for a new source or position.
    dec->out_channels = channels;
    dec->out_rate = sample_rate;
    dec->audio_out_fmt = AV_SAMPLE_FMT_S16;
    dec->out_layout = out_layout;
    // The sink fields match the output because filtered frames enter the FIFO without further
    // conversion, and FillHole sizes its silence from them.
    dec->filter_sink_channels = channels;
    dec->filter_sink_rate = sample_rate;
    dec->filter_sink_layout = out_layout;
    dec->filter_sink_fmt = AV_SAMPLE_FMT_S16;
    return 1;
}

namespace kw::audio {

int EnsureConvertBuffer(AudioDecoder *dec, int frames, int channels) {
    if (dec->convert_buffer && dec->convert_capacity >= frames && dec->convert_channels >= channels) return 0;
    // Neither dimension shrinks: a buffer of 8192 frames by 2 channels, asked for 4096 by 6,
    // becomes 8192 by 6. This avoids reallocating back and forth between frame sizes.
    const int want_frames = frames > dec->convert_capacity ? frames : dec->convert_capacity;
    const int want_channels = channels > dec->convert_channels ? channels : dec->convert_channels;
    uint8_t **buf = nullptr;
    if (av_samples_alloc_array_and_samples(&buf, nullptr, want_channels, want_frames, AV_SAMPLE_FMT_S16, 0) < 0)
        return AVERROR(ENOMEM);
    // The old buffer is released after the new one exists, so a failed allocation leaves it
    // usable. Its samples are not copied, so a caller makes room before converting and fetches the
    // pointer afterwards.
    if (dec->convert_buffer) av_freep(&dec->convert_buffer[0]);
    av_freep(&dec->convert_buffer);
    dec->convert_buffer = buf;
    dec->convert_capacity = want_frames;
    dec->convert_channels = want_channels;
    return 0;
}

}  // namespace kw::audio

// ---------------------------------------------------------------- filter description

int AudioSetFFmpegFilter(AudioDecoder *dec, const char *description) {
    if (!dec) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const bool empty = !description || !description[0];
    // Clearing a filter that is not set changes nothing, so no rebuild is requested.
    if (empty && !dec->szFilter) return 1;
    av_freep(&dec->szFilter);
    if (!empty) {
        dec->szFilter = av_strdup(description);
        if (!dec->szFilter) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    KW_LOG(AV_LOG_VERBOSE, "AudioSetFFmpegFilter szFilter:%s\n", dec->szFilter ? dec->szFilter : "");
    // The graph is not touched here. The next frame to reach FilterFrame triggers UpdateGraph,
    // which builds the new graph or, with no description left, frees the old one so that frames go
    // the plain way.
    dec->nFilterRebuild = 1;
    return 1;
}

// ---------------------------------------------------------------- seek

int AudioSeek(AudioDecoder *dec, int64_t t) {
    if (!dec || !dec->input) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    av_fifo_reset2(dec->fifo);
    dec->nDecodedFailedNum = 0;
    // FillHole compares the sound delivered since the seek with the time passed since it, so this
    // count restarts with the position.
    dec->bytes_since_seek = 0;
    const int64_t start = dec->container_start_time != AV_NOPTS_VALUE ? dec->container_start_time : 0;
    int r = SeekStream(dec, t, start);
    dec->seek_pending = 1;
    if (r < 0) {
        KW_LOG(AV_LOG_WARNING, "AudioSeek failed  ret:%d\n", r);
        r = SeekStream(dec, t, start);
        dec->seek_pending = 1;
    }
    if (r < 0) {
        KW_LOG(AV_LOG_WARNING,
               "AudioSeek failed ret:%d time_start:%" PRId64 " time_stamp:%" PRId64 " size_fifo:%d line:%d!\n", r,
               dec->time_start, t, AudioFifoSize(dec), __LINE__);
        return 1;
    }
    dec->seek_time = t;
    // With no expected start, FillHole does not take the jump from the old position to the new one
    // for a hole to fill with silence.
    dec->next_ts = AV_NOPTS_VALUE;
    // The codec still holds state from the old position, and after an end-of-file drain it accepts
    // no packets until it is flushed. Clearing drained lets the next end of file drain it again.
    dec->loop.Flush(dec->codec);
    dec->drained = 0;
    // What the resampler and the graph hold belongs to the old position.
    if (dec->swr_ctx && swr_init(dec->swr_ctx) < 0) AudioSetOutFormat(dec, dec->out_channels, dec->out_rate);
    // A graph left over after its description was cleared also needs the rebuild, which then
    // removes it.
    if (dec->szFilter || dec->agraph) dec->nFilterRebuild = 1;
    KW_LOG(AV_LOG_VERBOSE, "AudioSeek time_stamp:%" PRId64 "\n", t);
    return 1;
}

// ---------------------------------------------------------------- close and queries

int AudioClose(AudioDecoder *dec) {
    FreeDecoder(dec);
    return 1;
}

int64_t AudioInputDurationUs(const AudioDecoder *dec) {
    // The length is that of the whole container in microseconds, not of the range between
    // time_start and time_end.
    if (!dec || !dec->input || dec->input->duration == AV_NOPTS_VALUE || dec->input->duration < 0)
        return kAudioDurationUnknown;
    return dec->input->duration;
}

int AudioFifoSize(const AudioDecoder *dec) {
    if (!dec || !dec->fifo) return 0;
    // The size is in bytes of output: 4096 bytes of 16-bit stereo are 1024 samples per channel.
    return static_cast<int>(av_fifo_can_read(dec->fifo));
}
