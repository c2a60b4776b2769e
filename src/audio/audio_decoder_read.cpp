// The audio decoder's reads: packets decoded, dropped or trimmed after a seek,
// holes in the time stamps filled with silence, the cut end, the filter graph and
// the conversion to the output format, all into the byte FIFO.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "audio/audio_decode_loop.h"
#include "audio/audio_decoder.h"
#include "audio/audio_decoder_internal.h"
#include "common/common.h"
#include "common/ownership.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/samplefmt.h>
}

namespace {

using kw::audio::SendReceive;

// What the frames of one packet did.
struct PacketState {
    int frames = 0;
    bool cut_end = false;      // the cut end was reached
};

AVRational StreamTimeBase(const AudioDecoder *dec) { return dec->input->streams[dec->stream_index]->time_base; }

// Where a decoded frame lies against the seek point and the cut end, counted in
// samples of the frame's own rate from its own time stamp.
struct Placement {
    int64_t ts = 0;        // stream time base, of its first sample
    int64_t time = 0;      // µs, media time of its first sample
    bool timed = false;    // the frame carried a time stamp of its own
    bool before = false;   // it ends at or before the seek point: nothing of it is used
    bool beyond = false;   // what is left of it starts at or after the cut end
    int skip = 0;          // samples before the seek point
    int keep = 0;          // samples delivered
    bool ends_range = false;  // the cut end lies inside it
};

Placement Place(const AudioDecoder *dec, const AVFrame *f) {
    const AVRational tb = StreamTimeBase(dec);
    Placement p;
    int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    p.timed = ts != AV_NOPTS_VALUE;
    // A frame without a time follows the one before it.
    if (!p.timed) ts = dec->next_ts != AV_NOPTS_VALUE ? dec->next_ts : dec->zero_ts;
    p.ts = ts;
    p.time = av_rescale_q(ts - dec->zero_ts, tb, AV_TIME_BASE_Q);
    const int n = f->nb_samples;
    const int rate = f->sample_rate > 0 ? f->sample_rate : dec->src_rate;
    p.keep = n;
    if (rate <= 0 || n <= 0) return p;
    const int64_t pos = av_rescale_q(ts - dec->zero_ts, tb, AVRational{1, rate});
    int64_t from = 0, to = n;
    if (dec->seek_time > 0) {
        const int64_t at = kw::audio::SampleAt(dec->seek_time, rate);
        if (pos + n <= at) {
            p.before = true;
            p.keep = 0;
            return p;
        }
        if (pos < at) from = at - pos;
    }
    const int64_t end = dec->time_end.load();
    if (end > 0) {
        const int64_t last = kw::audio::SampleAt(end, rate);
        if (pos + from >= last) {
            p.beyond = true;
            p.keep = 0;
            return p;
        }
        if (pos + to > last) {
            to = last - pos;
            p.ends_range = true;
        }
    }
    p.skip = static_cast<int>(from);
    p.keep = static_cast<int>(to - from);
    return p;
}

// The frame's clock moves on: where the next frame starts.
void Advance(AudioDecoder *dec, const Placement &p, const AVFrame *f) {
    const int rate = f->sample_rate > 0 ? f->sample_rate : dec->src_rate;
    if (rate <= 0) return;
    dec->next_ts = p.ts + av_rescale_q(f->nb_samples, AVRational{1, rate}, StreamTimeBase(dec));
}

// Narrows a decoded frame to `keep` samples from sample `skip`, in place (the
// buffers stay the frame's own).
void Slice(AVFrame *f, const Placement &p, AVRational tb) {
    if (p.skip > 0) {
        const auto fmt = static_cast<AVSampleFormat>(f->format);
        const int bps = av_get_bytes_per_sample(fmt);
        const int channels = f->ch_layout.nb_channels;
        const bool planar = av_sample_fmt_is_planar(fmt) != 0;
        const int planes = planar ? channels : 1;
        const int offset = p.skip * bps * (planar ? 1 : channels);
        for (int i = 0; i < planes; ++i) f->extended_data[i] += offset;
        if (f->extended_data != f->data)
            for (int i = 0; i < planes && i < AV_NUM_DATA_POINTERS; ++i) f->data[i] = f->extended_data[i];
        f->linesize[0] = f->linesize[0] > offset ? f->linesize[0] - offset : 0;
        const int rate = f->sample_rate > 0 ? f->sample_rate : 1;
        const int64_t moved = av_rescale_q(p.skip, AVRational{1, rate}, tb);
        if (f->pts != AV_NOPTS_VALUE) f->pts += moved;
        if (f->best_effort_timestamp != AV_NOPTS_VALUE) f->best_effort_timestamp += moved;
    }
    f->nb_samples = p.keep;
}

int FrameBytes(const AVFrame *f) {
    const int channels = f->ch_layout.nb_channels;
    const int bytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(f->format)) * f->nb_samples * channels;
    return bytes > 0 ? bytes : f->linesize[0];
}

int AppendZeros(AudioDecoder *dec, size_t bytes) {
    if (kw::audio::GrowFifo(dec->fifo, bytes) < 0) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    static const uint8_t zeros[4096] = {};
    while (bytes > 0) {
        const size_t n = std::min(bytes, sizeof(zeros));
        av_fifo_write(dec->fifo, zeros, n);
        bytes -= n;
    }
    return 1;
}

void TakeFromFifo(AudioDecoder *dec, uint8_t *buffer, int bytes) {
    if (bytes > 0) av_fifo_read(dec->fifo, buffer, static_cast<size_t>(bytes));
}

// Attribute change: a decoded frame whose format differs from the source fields
// becomes the new source, and the output is set up again for it. 1, or kind 17.
int FollowSourceFormat(AudioDecoder *dec, const AVFrame *f) {
    const int channels = f->ch_layout.nb_channels;
    if (channels == dec->src_channels && f->sample_rate == dec->src_rate && f->format == dec->audio_src_fmt)
        return 1;
    KW_LOG(AV_LOG_VERBOSE, "AudioGetData attr change! channels:%d sample_rate:%d sample_fmt:%d\n", channels,
           f->sample_rate, f->format);
    dec->src_channels = channels;
    dec->src_rate = f->sample_rate;
    dec->audio_src_fmt = f->format;
    dec->src_layout = kw::audio::LayoutMask(f->ch_layout, channels);
    if (AudioSetOutFormat(dec, dec->out_channels, dec->out_rate) < 1) {
        // Not taken: the next frame of this format is refused again, never passed plain.
        dec->src_channels = 0;
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    return 1;
}

// The plain way: the frame in the output format, through the resampler when there
// is one. 1 with *data / *bytes set (*bytes 0: nothing to append), kind 16, or kind 23
// for a frame that is neither in the output format nor has a resampler.
int ConvertPlain(AudioDecoder *dec, const AVFrame *f, const uint8_t **data, int *bytes) {
    *data = nullptr;
    *bytes = 0;
    if (!dec->swr_ctx) {
        // Without a resampler only a frame already in the output format goes on.
        if (f->format != AV_SAMPLE_FMT_S16 || f->ch_layout.nb_channels != dec->out_channels ||
            f->sample_rate != dec->out_rate)
            return KW_ERR(SLIDE_ERR_RESAMPLE);
        *data = f->data[0];
        *bytes = FrameBytes(f);
        return 1;
    }
    if (f->nb_samples <= 0) return 1;
    if (!f->extended_data || !f->extended_data[0]) {
        KW_LOG(AV_LOG_WARNING, "AudioGetData swr_ctx extended_data null\n");
        return 1;
    }
    const int need = swr_get_out_samples(dec->swr_ctx, f->nb_samples);
    if (need < 0 || kw::audio::EnsureConvertBuffer(dec, need, dec->out_channels) < 0)
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    const int n = swr_convert(dec->swr_ctx, dec->convert_buffer, dec->convert_capacity,
                              const_cast<const uint8_t **>(f->extended_data), f->nb_samples);
    if (n < 0) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    *data = dec->convert_buffer[0];
    *bytes = n * dec->out_channels * 2;
    return 1;
}

// Appends output bytes to the FIFO. 1, or kind 16.
int AppendOutput(AudioDecoder *dec, const uint8_t *data, int bytes) {
    if (bytes <= 0 || !data) return 1;
    if (kw::audio::GrowFifo(dec->fifo, static_cast<size_t>(bytes)) < 0) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    av_fifo_write(dec->fifo, data, static_cast<size_t>(bytes));
    dec->bytes_since_seek += bytes;
    return 1;
}

// What the resampler still holds once no more input follows (the end of the range
// or of the file) goes to the FIFO. 1, or kind 16.
int FlushResampler(AudioDecoder *dec) {
    if (!dec->swr_ctx || dec->agraph) return 1;
    const int64_t held = swr_get_delay(dec->swr_ctx, dec->out_rate);
    if (held <= 0) return 1;
    if (kw::audio::EnsureConvertBuffer(dec, static_cast<int>(held) + 32, dec->out_channels) < 0)
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    const int n = swr_convert(dec->swr_ctx, dec->convert_buffer, dec->convert_capacity, nullptr, 0);
    if (n <= 0) return 1;
    return AppendOutput(dec, dec->convert_buffer[0], n * dec->out_channels * 2);
}

// Silence for a hole between where the source should continue and this frame.
int FillHole(AudioDecoder *dec, const Placement &p, int64_t expected_ts) {
    if (!p.timed || expected_ts == AV_NOPTS_VALUE || dec->multi_frame_packets || p.skip > 0) return 1;
    const int64_t base = dec->seek_time != 0 ? dec->seek_time : dec->time_start;
    const int64_t out_bps = static_cast<int64_t>(dec->out_channels) * dec->out_rate * 2;
    const int64_t delivered = out_bps > 0 ? dec->bytes_since_seek * 1000000 / out_bps : 0;
    const int64_t lag = (p.time - base) - delivered;
    const int64_t threshold = lag <= 100000 ? 20000 : 8000;
    const int64_t gap = av_rescale_q(p.ts - expected_ts, StreamTimeBase(dec), AV_TIME_BASE_Q);
    if (gap <= threshold || gap >= 2000000) return 1;
    const int64_t frames = av_rescale(gap, dec->filter_sink_rate, 1000000);
    const int64_t zeros = frames * dec->filter_sink_channels * 2;
    KW_LOG(AV_LOG_VERBOSE, "AudioGetData gap:%" PRId64 " silence:%" PRId64 "\n", gap, zeros);
    return zeros > 0 ? AppendZeros(dec, static_cast<size_t>(zeros)) : 1;
}

bool SameFormat(int a, int b, int channels_a, int channels_b) {
    if (a == b) return true;
    if (channels_a == 1 && channels_b == 1)
        return av_get_packed_sample_fmt(static_cast<AVSampleFormat>(a)) ==
               av_get_packed_sample_fmt(static_cast<AVSampleFormat>(b));
    return false;
}

// Rebuilds the graph when the description changed or the decoded format moved.
void UpdateGraph(AudioDecoder *dec, const AVFrame *f) {
    const int channels = f->ch_layout.nb_channels;
    const uint64_t layout =
        f->ch_layout.order == AV_CHANNEL_ORDER_NATIVE && f->ch_layout.nb_channels == channels ? f->ch_layout.u.mask : 0;
    const bool reconfigure = !SameFormat(f->format, dec->filter_src_fmt, channels, dec->filter_src_channels) ||
                             channels != dec->filter_src_channels || layout != dec->filter_src_layout ||
                             f->sample_rate != dec->filter_src_rate;
    if (!dec->nFilterRebuild && !reconfigure) return;
    KW_LOG(AV_LOG_VERBOSE, "AudioGetData nFilterRebuild:%d reconfigure:%d\n", dec->nFilterRebuild, reconfigure);
    avfilter_graph_free(&dec->agraph);
    dec->filter_src = nullptr;
    dec->filter_sink = nullptr;
    if (dec->szFilter) {
        char from[64] = {}, to[64] = {};
        AVChannelLayout l;
        kw::audio::MakeLayout(&l, dec->filter_src_layout, dec->filter_src_channels);
        av_channel_layout_describe(&l, from, sizeof(from));
        av_channel_layout_uninit(&l);
        av_channel_layout_describe(&f->ch_layout, to, sizeof(to));
        const char *from_fmt = av_get_sample_fmt_name(static_cast<AVSampleFormat>(dec->filter_src_fmt));
        const char *to_fmt = av_get_sample_fmt_name(static_cast<AVSampleFormat>(f->format));
        KW_LOG(AV_LOG_VERBOSE,
               "Audio frame changed from rate:%d ch:%d fmt:%s layout:%s to rate:%d ch:%d fmt:%s layout:%s \n",
               dec->filter_src_rate, dec->filter_src_channels, from_fmt ? from_fmt : "none", from, f->sample_rate,
               channels, to_fmt ? to_fmt : "none", to);
        dec->filter_src_fmt = f->format;
        dec->filter_src_channels = channels;
        dec->filter_src_layout = layout;
        dec->filter_src_rate = f->sample_rate;
        const int r = configure_audio_filters(dec, dec->szFilter);
        if (r < 0) {
            KW_LOG(AV_LOG_WARNING, "configure_audio_filters failed! ret:%d\n", r);
            avfilter_graph_free(&dec->agraph);
            dec->filter_src = nullptr;
            dec->filter_sink = nullptr;
        }
    }
    dec->nFilterRebuild = 0;
}

// True when every plane of the frame starts on FFmpeg's alignment. A frame narrowed in
// place (Slice) starts inside its buffer, which the filters' SIMD code cannot read.
bool PlanesAligned(const AVFrame *f) {
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const int planes = av_sample_fmt_is_planar(fmt) ? f->ch_layout.nb_channels : 1;
    for (int i = 0; i < planes; ++i)
        if (reinterpret_cast<uintptr_t>(f->extended_data[i]) % 64 != 0) return false;
    return true;
}

// An aligned copy of the frame's samples and properties; null when memory is short.
kw::FramePtr AlignedCopy(const AVFrame *f) {
    kw::FramePtr c = kw::MakeFrame();
    if (!c) return c;
    c->format = f->format;
    c->sample_rate = f->sample_rate;
    c->nb_samples = f->nb_samples;
    if (av_channel_layout_copy(&c->ch_layout, &f->ch_layout) < 0 || av_frame_get_buffer(c.get(), 0) < 0 ||
        av_frame_copy_props(c.get(), f) < 0)
        return kw::FramePtr();
    av_samples_copy(c->extended_data, f->extended_data, 0, 0, f->nb_samples, f->ch_layout.nb_channels,
                    static_cast<AVSampleFormat>(f->format));
    return c;
}

// The filter stage: true when the graph took the frame (its output, if any, is
// appended; *code set on failure), false when the frame must go the plain way.
bool FilterFrame(AudioDecoder *dec, AVFrame *f, int *code) {
    *code = 1;
    if (!dec->agraph && !dec->nFilterRebuild) return false;
    UpdateGraph(dec, f);
    if (!dec->agraph) return false;
    // The graph counts time in samples.
    if (f->best_effort_timestamp != AV_NOPTS_VALUE && f->sample_rate > 0)
        f->pts = av_rescale_q(f->best_effort_timestamp, StreamTimeBase(dec), AVRational{1, f->sample_rate});
    kw::FramePtr aligned;
    if (!PlanesAligned(f)) {
        aligned = AlignedCopy(f);
        if (!aligned) {
            *code = KW_ERR(SLIDE_ERR_NO_MEMORY);
            return true;
        }
    }
    const int r = av_buffersrc_add_frame_flags(dec->filter_src, aligned ? aligned.get() : f, AV_BUFFERSRC_FLAG_KEEP_REF);
    if (r < 0) {
        KW_LOG(AV_LOG_WARNING, "av_buffersrc_add_frame failed! ret:%d\n", r);
        avfilter_graph_free(&dec->agraph);
        dec->filter_src = nullptr;
        dec->filter_sink = nullptr;
        return false;
    }
    while (av_buffersink_get_frame_flags(dec->filter_sink, dec->filtered, 0) >= 0) {
        const int a = AppendOutput(dec, dec->filtered->data[0], FrameBytes(dec->filtered));
        av_frame_unref(dec->filtered);
        if (a < 0) {
            *code = a;
            break;
        }
    }
    return true;
}

// The plain way of a frame: into the output format and the FIFO. 1, or a code.
int DeliverPlain(AudioDecoder *dec, const AVFrame *f) {
    int r = FollowSourceFormat(dec, f);
    if (r < 0) return r;
    const uint8_t *data = nullptr;
    int bytes = 0;
    r = ConvertPlain(dec, f, &data, &bytes);
    if (r < 0) return r;
    return AppendOutput(dec, data, bytes);
}

enum class Take { Skip, End, Use };

// Places a decoded frame, moves the clock on and narrows the frame to the part that
// the seek point and the cut end leave. *p gets its placement, *expected where the
// source was expected to continue.
Take TakeFrame(AudioDecoder *dec, AVFrame *f, Placement *p, int64_t *expected) {
    *p = Place(dec, f);
    *expected = dec->next_ts;
    Advance(dec, *p, f);
    if (p->before) {
        KW_LOG(AV_LOG_TRACE, "AudioGetData discard seek_time:%" PRId64 " pts:%" PRId64 "\n", dec->seek_time, p->time);
        return Take::Skip;  // a later frame of the packet may hold the seek point
    }
    if (p->beyond) {
        KW_LOG(AV_LOG_VERBOSE, "AudioGetData Over! time_end:%" PRId64 " pts:%" PRId64 "\n", dec->time_end.load(),
               p->time);
        return Take::End;
    }
    dec->seek_pending = 0;
    if (p->skip > 0) KW_LOG(AV_LOG_VERBOSE, "AudioGetData seek discard offset :%d\n", p->skip);
    Slice(f, *p, StreamTimeBase(dec));
    return Take::Use;
}

// A frame placed, narrowed and handed to `deliver` (placement, expected start: 1 go
// on, 0 stop with the packet, or a negative code). The same answers; the packet
// stops at the cut end.
template <typename Deliver>
int ReadFrame(AudioDecoder *dec, PacketState &st, AVFrame *f, Deliver &&deliver) {
    Placement p;
    int64_t expected = AV_NOPTS_VALUE;
    const Take take = TakeFrame(dec, f, &p, &expected);
    if (take == Take::Skip) return 1;
    if (take == Take::End) {
        st.cut_end = true;
        return 0;
    }
    const int r = deliver(p, expected);
    if (r <= 0) return r;
    if (p.ends_range) {
        st.cut_end = true;
        return 0;
    }
    return 1;
}

// One decoded frame of AudioGetData.
int OnFrame(AudioDecoder *dec, PacketState &st, AVFrame *f) {
    if (++st.frames > 1) dec->multi_frame_packets = 1;
    dec->nDecodedFailedNum = 0;
    return ReadFrame(dec, st, f, [&](const Placement &p, int64_t expected) {
        int r = FillHole(dec, p, expected);
        if (r < 0) return r;
        if (!FilterFrame(dec, f, &r)) r = DeliverPlain(dec, f);
        return r < 0 ? r : 1;
    });
}

// One decoded frame of AudioGetDataNoFilter: no holes filled, no graph; a frame that
// cannot be converted is dropped.
int OnFrameNoFilter(AudioDecoder *dec, PacketState &st, AVFrame *f) {
    ++st.frames;
    return ReadFrame(dec, st, f, [&](const Placement &, int64_t) {
        if (FollowSourceFormat(dec, f) < 0) return 0;
        const uint8_t *data = nullptr;
        int bytes = 0;
        if (ConvertPlain(dec, f, &data, &bytes) >= 0 && AppendOutput(dec, data, bytes) < 0)
            KW_LOG(AV_LOG_WARNING, "AudioGetData debug lind:%d\n", __LINE__);
        return 1;
    });
}

// What the cut end gives the caller: what the FIFO holds, else silence right after
// a seek, else nothing.
int DeliverAtCutEnd(AudioDecoder *dec, uint8_t *buffer, int *bytes) {
    const int r = FlushResampler(dec);
    if (r < 0) return r;
    const int held = AudioFifoSize(dec);
    if (held > 0) {
        const int n = std::min(*bytes, held);
        TakeFromFifo(dec, buffer, n);
        *bytes = n;
    } else if (dec->seek_pending) {
        std::memset(buffer, 0, static_cast<size_t>(*bytes));
    } else {
        *bytes = 0;
    }
    return 1;
}

}  // namespace

int AudioGetData(AudioDecoder *dec, uint8_t *buffer, int *bytes) {
    if (!dec || !dec->input || !buffer || !bytes) return 1;
    const int wanted = *bytes;
    if (wanted < 0 || dec->out_channels < 1) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (AudioFifoSize(dec) >= wanted) {
        TakeFromFifo(dec, buffer, wanted);
        return 1;
    }
    AVPacket *pkt = dec->packet;
    for (;;) {
        if (dec->nDecodedFailedNum >= kAudioMaxDecodeFailures) {
            std::memset(buffer, 0, static_cast<size_t>(wanted));
            return 1;
        }
        PacketState st;
        const int rd = av_read_frame(dec->input, pkt);
        if (rd < 0) {
            // End of the file: what the codec and the resampler still hold, then
            // what the FIFO holds.
            if (!dec->drained) {
                dec->drained = 1;
                auto drained = SendReceive(dec->loop, dec->codec, nullptr, dec->frame,
                                           [&](AVFrame *f) { return OnFrame(dec, st, f); });
                if (drained.stop_code < 0) return drained.stop_code;
                if (st.cut_end) return DeliverAtCutEnd(dec, buffer, bytes);
                const int r = FlushResampler(dec);
                if (r < 0) return r;
            }
            const int n = std::min(wanted, AudioFifoSize(dec));
            TakeFromFifo(dec, buffer, n);
            *bytes = n;
            return 1;
        }
        if (pkt->stream_index != dec->stream_index) {
            av_packet_unref(pkt);
            continue;
        }
        auto out = SendReceive(dec->loop, dec->codec, pkt, dec->frame, [&](AVFrame *f) { return OnFrame(dec, st, f); });
        av_packet_unref(pkt);
        if (out.codec_error < 0) {
            ++dec->nDecodedFailedNum;
            KW_LOG(AV_LOG_WARNING, "AudioGetData ret:%d got_output:%d nDecodedFailedNum:%d!\r\n", out.codec_error,
                   out.frames > 0, dec->nDecodedFailedNum);
        }
        if (out.stop_code < 0) return out.stop_code;
        if (st.cut_end) return DeliverAtCutEnd(dec, buffer, bytes);
        if (AudioFifoSize(dec) >= wanted) {
            TakeFromFifo(dec, buffer, wanted);
            return 1;
        }
    }
}

int AudioGetDataNoFilter(AudioDecoder *dec) {
    if (!dec || !dec->input) return 0;
    // Without an output format nothing can ever be delivered: a refusal, never an
    // empty count that a caller reading to the end would ask again for ever.
    if (dec->out_channels < 1) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    AVPacket *pkt = dec->packet;
    // Packets until one delivers: 0 only once nothing is left (the end of the file or
    // of the range), never for a packet whose audio lay before a seek point.
    for (;;) {
        PacketState st;
        if (av_read_frame(dec->input, pkt) < 0) {
            if (!dec->drained) {
                dec->drained = 1;
                SendReceive(dec->loop, dec->codec, nullptr, dec->frame,
                            [&](AVFrame *f) { return OnFrameNoFilter(dec, st, f); });
                FlushResampler(dec);
            }
            return AudioFifoSize(dec);
        }
        if (pkt->stream_index != dec->stream_index) {
            av_packet_unref(pkt);
            continue;
        }
        auto out = SendReceive(dec->loop, dec->codec, pkt, dec->frame, [&](AVFrame *f) { return OnFrameNoFilter(dec, st, f); });
        av_packet_unref(pkt);
        if (out.codec_error < 0 || out.frames == 0)
            KW_LOG(AV_LOG_VERBOSE, "AudioGetData ret:%d got_output:%d line:%d!\r\n", out.codec_error, out.frames > 0,
                   __LINE__);
        if (st.cut_end) FlushResampler(dec);
        if (st.cut_end || AudioFifoSize(dec) > 0) return AudioFifoSize(dec);
    }
}
