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

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/samplefmt.h>
}

namespace {

using kw::audio::SendReceive;

// What the frames of one packet did.
struct PacketState {
    int64_t time = 0;          // µs, of the packet
    int64_t packet_bytes = 0;  // output bytes of its frames, before any trim
    int frames = 0;
    bool cut_end = false;      // a frame lay beyond the cut end
    bool return_now = false;   // AudioGetDataNoFilter: give the FIFO's count at once
    bool seek_dropped = false; // dropped as lying before the seek point
};

int64_t ToUs(int64_t ts, AVRational tb) { return av_rescale_q(ts, tb, AV_TIME_BASE_Q); }

// Time of a packet (or a drained frame's time stamp), µs from the start of the
// file: less the container start time when known, else (with `stream_fallback`)
// the stream start time.
int64_t MediaTime(const AudioDecoder *dec, int64_t ts, bool stream_fallback) {
    const AVRational tb = dec->input->streams[dec->stream_index]->time_base;
    int64_t t = ToUs(ts, tb);
    if (dec->container_start_time != AV_NOPTS_VALUE) t -= dec->container_start_time;
    else if (stream_fallback && dec->stream_start_time != AV_NOPTS_VALUE) t -= ToUs(dec->stream_start_time, tb);
    return t;
}

int64_t PacketTime(const AudioDecoder *dec, const AVPacket *pkt, bool stream_fallback, int64_t none) {
    const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    if (ts == AV_NOPTS_VALUE) return none;
    return MediaTime(dec, ts, stream_fallback);
}

// Time of a frame that came out when the codec was drained at the end of the file.
int64_t DrainedFrameTime(const AudioDecoder *dec, const AVFrame *frame, bool stream_fallback) {
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
        return MediaTime(dec, frame->best_effort_timestamp, stream_fallback);
    return dec->expected_pts != AV_NOPTS_VALUE ? dec->expected_pts : dec->last_pts;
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

// Output bytes per second of the filter sink (the output format); 0 while unset.
int64_t SinkBytesPerSecond(const AudioDecoder *dec) {
    return static_cast<int64_t>(dec->filter_sink_channels) * dec->filter_sink_rate * 2;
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

// Head trim and append: the part of the bytes that lies before the seek point is
// skipped, the rest goes to the FIFO. 1, or kind 16.
int AppendOutput(AudioDecoder *dec, PacketState &st, const uint8_t *data, int bytes) {
    if (bytes <= 0 || !data) return 1;
    st.packet_bytes += bytes;
    int skip = 0;
    if (dec->seek_time > 0 && st.time < dec->seek_time && dec->frame_gop_time > 0) {
        KW_LOG(AV_LOG_VERBOSE, "AudioGetData seek size:%d size_buff:%d\n", bytes, AudioFifoSize(dec));
        int64_t cut = static_cast<int64_t>(bytes) * (dec->seek_time - st.time) / dec->frame_gop_time;
        cut -= cut % 4;
        skip = static_cast<int>(std::min<int64_t>(cut, bytes));
        KW_LOG(AV_LOG_VERBOSE, "AudioGetData seek discard offset :%d\n", skip);
    }
    const int rest = bytes - skip;
    if (rest <= 0) return 1;
    if (kw::audio::GrowFifo(dec->fifo, static_cast<size_t>(rest)) < 0) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    av_fifo_write(dec->fifo, data + skip, static_cast<size_t>(rest));
    dec->bytes_since_seek += rest;
    return 1;
}

// Silence for a hole between where the source should continue and this packet.
int FillHole(AudioDecoder *dec, const PacketState &st) {
    if (dec->expected_pts == AV_NOPTS_VALUE || dec->multi_frame_packets) return 1;
    const int64_t base = dec->seek_time != 0 ? dec->seek_time : dec->time_start;
    const int64_t out_bps = static_cast<int64_t>(dec->out_channels) * dec->out_rate * 2;
    const int64_t delivered = out_bps > 0 ? dec->bytes_since_seek * 1000000 / out_bps : 0;
    const int64_t lag = (st.time - base) - delivered;
    const int64_t threshold = lag <= 100000 ? 20000 : 8000;
    const int64_t gap = st.time - dec->expected_pts;
    if (gap <= threshold || gap >= 2000000) return 1;
    const int64_t zeros = gap * SinkBytesPerSecond(dec) / 4000000 * 4;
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

// The filter stage: true when the graph took the frame (its output, if any, is
// appended; *code set on failure), false when the frame must go the plain way.
bool FilterFrame(AudioDecoder *dec, PacketState &st, AVFrame *f, int *code) {
    *code = 1;
    if (!dec->agraph && !dec->nFilterRebuild) return false;
    UpdateGraph(dec, f);
    if (!dec->agraph) return false;
    // The graph counts time in samples.
    if (f->best_effort_timestamp != AV_NOPTS_VALUE && f->sample_rate > 0)
        f->pts = av_rescale_q(f->best_effort_timestamp, dec->input->streams[dec->stream_index]->time_base,
                              AVRational{1, f->sample_rate});
    const int r = av_buffersrc_add_frame_flags(dec->filter_src, f, AV_BUFFERSRC_FLAG_KEEP_REF);
    if (r < 0) {
        KW_LOG(AV_LOG_WARNING, "av_buffersrc_add_frame failed! ret:%d\n", r);
        avfilter_graph_free(&dec->agraph);
        dec->filter_src = nullptr;
        dec->filter_sink = nullptr;
        return false;
    }
    while (av_buffersink_get_frame_flags(dec->filter_sink, dec->filtered, 0) >= 0) {
        const int a = AppendOutput(dec, st, dec->filtered->data[0], FrameBytes(dec->filtered));
        av_frame_unref(dec->filtered);
        if (a < 0) {
            *code = a;
            break;
        }
    }
    return true;
}

// One decoded frame of AudioGetData: 1 go on, 0 drop the rest of the packet, or a
// negative code.
int OnFrame(AudioDecoder *dec, PacketState &st, AVFrame *f) {
    if (++st.frames > 1) dec->multi_frame_packets = 1;
    dec->nDecodedFailedNum = 0;
    if (dec->seek_time > 0 && st.time < dec->seek_time - dec->frame_gop_time && !dec->is_ogv) {
        KW_LOG(AV_LOG_VERBOSE, "AudioGetData discard seek_time:%" PRId64 " pts:%" PRId64 "\n", dec->seek_time,
               st.time);
        st.seek_dropped = true;
        return 0;
    }
    const int64_t end = dec->time_end.load();
    if (end > 0 && st.time > end) {
        KW_LOG(AV_LOG_VERBOSE, "AudioGetData Over! time_end:%" PRId64 " pts:%" PRId64 "\n", end, st.time);
        st.cut_end = true;
        return 0;
    }
    int r = FillHole(dec, st);
    if (r < 0) return r;
    dec->last_pts = st.time;
    dec->seek_pending = 0;

    if (FilterFrame(dec, st, f, &r)) return r < 0 ? r : 1;
    r = FollowSourceFormat(dec, f);
    if (r < 0) return r;
    const uint8_t *data = nullptr;
    int bytes = 0;
    r = ConvertPlain(dec, f, &data, &bytes);
    if (r < 0) return r;
    r = AppendOutput(dec, st, data, bytes);
    return r < 0 ? r : 1;
}

// One decoded frame of AudioGetDataNoFilter.
int OnFrameNoFilter(AudioDecoder *dec, PacketState &st, AVFrame *f) {
    ++st.frames;
    if (dec->seek_time > 0 && st.time < dec->seek_time) return 0;
    const int64_t end = dec->time_end.load();
    if (end > 0 && st.time > end) {
        st.return_now = true;
        return 0;
    }
    dec->last_pts = st.time;
    dec->seek_pending = 0;
    if (FollowSourceFormat(dec, f) < 0) {
        st.return_now = true;
        return 0;
    }
    const uint8_t *data = nullptr;
    int bytes = 0;
    if (ConvertPlain(dec, f, &data, &bytes) < 0) return 0;
    if (bytes <= 0) return 1;
    if (kw::audio::GrowFifo(dec->fifo, static_cast<size_t>(bytes)) < 0) {
        KW_LOG(AV_LOG_WARNING, "AudioGetData debug lind:%d\n", __LINE__);
        return 0;
    }
    av_fifo_write(dec->fifo, data, static_cast<size_t>(bytes));
    dec->bytes_since_seek += bytes;
    return 1;
}

// What the cut end gives the caller: what the FIFO holds, else silence right after
// a seek, else nothing.
int DeliverAtCutEnd(AudioDecoder *dec, uint8_t *buffer, int *bytes) {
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
            // End of the file: what the codec still holds, then what the FIFO holds.
            if (!dec->drained) {
                dec->drained = 1;
                auto drained = SendReceive(dec->loop, dec->codec, nullptr, dec->frame, [&](AVFrame *f) {
                    st.time = DrainedFrameTime(dec, f, true);
                    return OnFrame(dec, st, f);
                });
                if (drained.stop_code < 0) return drained.stop_code;
                if (st.cut_end) return DeliverAtCutEnd(dec, buffer, bytes);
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
        st.time = PacketTime(dec, pkt, true, 0);
        auto out = SendReceive(dec->loop, dec->codec, pkt, dec->frame, [&](AVFrame *f) { return OnFrame(dec, st, f); });
        av_packet_unref(pkt);
        if (out.codec_error < 0) {
            ++dec->nDecodedFailedNum;
            KW_LOG(AV_LOG_WARNING, "AudioGetData ret:%d got_output:%d nDecodedFailedNum:%d!\r\n", out.codec_error,
                   out.frames > 0, dec->nDecodedFailedNum);
        }
        if (out.stop_code < 0) return out.stop_code;
        if (st.cut_end) return DeliverAtCutEnd(dec, buffer, bytes);
        if (st.seek_dropped) continue;
        // The packet is used up.
        const int64_t bps = SinkBytesPerSecond(dec);
        if (bps > 0 && st.frames > 0) dec->expected_pts = dec->last_pts + st.packet_bytes * 1000000 / bps;
        dec->seek_pending = 0;
        if (AudioFifoSize(dec) >= wanted) {
            TakeFromFifo(dec, buffer, wanted);
            return 1;
        }
    }
}

int AudioGetDataNoFilter(AudioDecoder *dec) {
    if (!dec || !dec->input) return 0;
    if (dec->out_channels < 1) return AudioFifoSize(dec);
    AVPacket *pkt = dec->packet;
    for (;;) {
        PacketState st;
        st.time = dec->last_pts;
        if (av_read_frame(dec->input, pkt) < 0) {
            if (!dec->drained) {
                dec->drained = 1;
                SendReceive(dec->loop, dec->codec, nullptr, dec->frame, [&](AVFrame *f) {
                    st.time = DrainedFrameTime(dec, f, false);
                    return OnFrameNoFilter(dec, st, f);
                });
            }
            return AudioFifoSize(dec);
        }
        if (pkt->stream_index != dec->stream_index) {
            av_packet_unref(pkt);
            continue;
        }
        st.time = PacketTime(dec, pkt, false, dec->last_pts);
        auto out = SendReceive(dec->loop, dec->codec, pkt, dec->frame, [&](AVFrame *f) { return OnFrameNoFilter(dec, st, f); });
        av_packet_unref(pkt);
        if (out.codec_error < 0 || out.frames == 0)
            KW_LOG(AV_LOG_VERBOSE, "AudioGetData ret:%d got_output:%d line:%d!\r\n", out.codec_error, out.frames > 0,
                   __LINE__);
        return AudioFifoSize(dec);
    }
}
