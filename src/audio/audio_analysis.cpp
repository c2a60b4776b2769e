// Waveform and level points of an audio file: its own decode to 16-bit samples of
// at most two channels, cut into points of a fixed number of sample frames.
#include "audio/audio_analysis.h"

#include <kerrow/audio_analysis.h>

#include "common/codec_loop.h"
#include "common/common.h"
#include "common/input_file.h"
#include "common/guard.h"
#include "common/ownership.h"
#include "common/picture_limit.h"
#include "media/media.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

namespace kw::audio {

namespace {

// Sample frames one conversion writes at most; the buffer holds them for two channels.
constexpr int kConvertFrames = 192000;

struct SwrFree { void operator()(SwrContext *s) const { swr_free(&s); } };
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;

// One point being gathered: sample frames seen so far and the running extremes.
struct PointState {
    int64_t frames = 0;
    int32_t max0 = 0, min0 = 0, max1 = 0, min1 = 0;  // all start at 0
};

// The working state of one call.
struct PointScan {
    // arguments
    int64_t start = 0;
    int64_t interval = 0;
    int count = 0;
    int32_t *wave = nullptr;  // 4 x count, or null
    float *level = nullptr;   // count, or null

    // input
    InputFormatPtr input;
    CodecContextPtr codec;
    CodecLoop loop;
    AVStream *stream = nullptr;

    // current source attributes and the conversion chosen for them
    int channels = 0;
    int rate = 0;
    int format = AV_SAMPLE_FMT_NONE;
    SwrPtr swr;  // null: samples are used as decoded
    int out_channels = 0;
    AvBufferPtr<int16_t> convert;  // kConvertFrames x 2 channels, made on first use

    int64_t frames_per_point = 0;
    int64_t origin = 0;                    // µs: the container's start time when above 0
    int64_t next_time = AV_NOPTS_VALUE;    // µs from the origin: where the next frame starts
    int64_t skip = 0;                      // sample frames of the frame being taken before the start
    int done = 0;                          // points written
    PointState point;
};

// Audio decoded ahead of the start after a seek: a decoder needs some packets before
// it gives the right samples (MP3's bit reservoir leaves tens of milliseconds silent).
constexpr int64_t kPrerollUs = 500000;

// ---------------------------------------------------------------- opening

// The layout to convert from: the source's own when it describes every channel,
// else the default layout for the count.
void SourceLayout(const AVChannelLayout &src, int channels, AVChannelLayout *out) {
    if (src.nb_channels == channels && src.order != AV_CHANNEL_ORDER_UNSPEC &&
        av_channel_layout_copy(out, &src) == 0)
        return;
    av_channel_layout_default(out, channels);
}

// Chooses the output for the current source attributes: packed 16-bit audio of one or
// two channels is used as decoded; anything else goes through a resampler to packed
// 16-bit at the source rate with at most two channels.
int ChooseOutput(PointScan &s, const AVChannelLayout &layout) {
    s.swr.reset();
    const int out_channels = std::min(s.channels, 2);
    const int64_t old_frames = s.frames_per_point;
    s.frames_per_point = std::max<int64_t>(1, av_rescale_rnd(s.interval, s.rate, 1000000, AV_ROUND_DOWN));
    if (old_frames > 0 && old_frames != s.frames_per_point)  // keep the point's share of time
        s.point.frames = av_rescale(s.point.frames, s.frames_per_point, old_frames);
    s.out_channels = out_channels;
    if (s.format == AV_SAMPLE_FMT_S16 && s.channels <= 2) return 0;

    AVChannelLayout in_layout{}, out_layout{};
    SourceLayout(layout, s.channels, &in_layout);
    av_channel_layout_default(&out_layout, out_channels);
    SwrContext *swr = nullptr;
    int r = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_S16, s.rate, &in_layout,
                                static_cast<AVSampleFormat>(s.format), s.rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    s.swr.reset(swr);
    if (r < 0 || !swr || swr_init(swr) < 0) {
        s.swr.reset();
        return KW_ERR(SLIDE_ERR_AUDIO_OPEN);
    }
    return 0;
}

// Opens the file and the decoder of its first audio stream, seeks to the start and
// chooses the output.
int OpenInput(PointScan &s, const char *path) {
    AVFormatContext *ic = nullptr;
    if (kw::OpenHostFile(&ic, path) < 0) return KW_ERR(SLIDE_ERR_AUDIO_OPEN);
    s.input.reset(ic);
    if (kw::FindStreamInfo(ic) < 0) return KW_ERR(SLIDE_ERR_AUDIO_OPEN);
    if (ic->nb_streams == 0) return KW_ERR(SLIDE_ERR_AUDIO_OPEN);

    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        if (ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            s.stream = ic->streams[i];
            break;
        }
    }
    if (!s.stream) return KW_ERR(SLIDE_ERR_AUDIO_OPEN);
    const AVCodecParameters *par = s.stream->codecpar;
    if (par->ch_layout.nb_channels <= 0 || par->sample_rate <= 0 || par->format == AV_SAMPLE_FMT_NONE ||
        par->codec_id == AV_CODEC_ID_NONE)
        return KW_ERR(SLIDE_ERR_AUDIO_OPEN);

    const AVCodec *dec = avcodec_find_decoder(par->codec_id);
    if (!dec) return KW_ERR(SLIDE_ERR_AUDIO_OPEN);
    s.codec.reset(avcodec_alloc_context3(dec));
    if (!s.codec) return KW_ERR(SLIDE_ERR_AUDIO_OPEN);
    if (avcodec_parameters_to_context(s.codec.get(), par) < 0) return KW_ERR(SLIDE_ERR_AUDIO_OPEN);
    s.codec->pkt_timebase = s.stream->time_base;
    if (avcodec_open2(s.codec.get(), dec, nullptr) < 0) return KW_ERR(SLIDE_ERR_AUDIO_OPEN);

    s.origin = ic->start_time != AV_NOPTS_VALUE && ic->start_time > 0 ? ic->start_time : 0;
    if (s.start > kPrerollUs) {
        // Some way before the start (a start nearer than that reads from the file's own
        // start, as the points from 0 do): the frames there are decoded and left out.
        av_seek_frame(ic, -1, s.start - kPrerollUs + s.origin, AVSEEK_FLAG_BACKWARD);  // a failed seek reads on
    }

    s.channels = par->ch_layout.nb_channels;
    s.rate = par->sample_rate;
    s.format = par->format;
    return ChooseOutput(s, par->ch_layout);
}

// ---------------------------------------------------------------- points

void WritePoint(PointScan &s) {
    if (s.wave) {
        int32_t *p = s.wave + 4 * static_cast<int64_t>(s.done);
        p[0] = s.point.max0;
        p[1] = s.point.min0;
        p[2] = s.point.max1;
        p[3] = s.point.min1;
    } else {
        s.level[s.done] = static_cast<float>(s.point.max0 * 128 / 32767);
    }
    ++s.done;
    s.point = PointState{};
}

// Feeds interleaved 16-bit frames of `ch` channels into the points: every point
// covers exactly frames_per_point frames, however the frames arrive. The frames that lie
// before the start (s.skip) are left out.
void AddSamples(PointScan &s, const int16_t *samples, int64_t frames, int ch) {
    const int64_t before = std::min(frames, s.skip);
    samples += before * ch;
    frames -= before;
    s.skip -= before;
    while (frames > 0 && s.done < s.count) {
        const int64_t take = std::min(frames, s.frames_per_point - s.point.frames);
        PointState &p = s.point;
        for (int64_t f = 0; f < take; ++f) {
            const int32_t a = samples[f * ch];
            p.max0 = std::max(p.max0, a);
            p.min0 = std::min(p.min0, a);
            if (ch > 1) {
                const int32_t b = samples[f * ch + 1];
                p.max1 = std::max(p.max1, b);
                p.min1 = std::min(p.min1, b);
            }
        }
        p.frames += take;
        samples += take * ch;
        frames -= take;
        if (p.frames >= s.frames_per_point) WritePoint(s);
    }
}

// Takes a decoded frame: follows a change of channels, rate or format, converts when
// needed and adds the samples to the points.
int TakeFrame(PointScan &s, const AVFrame *frame) {
    const int channels = frame->ch_layout.nb_channels;
    if (channels <= 0 || frame->sample_rate <= 0) return 0;  // nothing usable in it
    if (channels != s.channels || frame->sample_rate != s.rate || frame->format != s.format) {
        s.channels = channels;
        s.rate = frame->sample_rate;
        s.format = frame->format;
        const int r = ChooseOutput(s, frame->ch_layout);
        if (r < 0) return r;
    }
    if (frame->nb_samples <= 0 || !frame->extended_data || !frame->extended_data[0]) return 0;

    if (!s.swr) {
        AddSamples(s, reinterpret_cast<const int16_t *>(frame->extended_data[0]), frame->nb_samples, s.out_channels);
        return 0;
    }
    if (!s.convert) {
        s.convert.reset(static_cast<int16_t *>(av_malloc(sizeof(int16_t) * 2 * kConvertFrames)));
        if (!s.convert) return KW_ERR(SLIDE_ERR_AUDIO_OPEN);
    }
    // The rate does not change, so the resampler keeps nothing back beyond what a
    // full buffer leaves; those frames come out on the calls without input.
    const uint8_t **in = const_cast<const uint8_t **>(frame->extended_data);
    int in_frames = frame->nb_samples;
    for (;;) {
        uint8_t *out = reinterpret_cast<uint8_t *>(s.convert.get());
        const int n = swr_convert(s.swr.get(), &out, kConvertFrames, in, in_frames);
        if (n < 0) return KW_ERR(SLIDE_ERR_AUDIO_OPEN);
        AddSamples(s, s.convert.get(), n, s.out_channels);
        if (n < kConvertFrames || s.done >= s.count) return 0;
        in = nullptr;
        in_frames = 0;
    }
}

// Where a decoded frame starts, in µs from the origin: its time stamp (the decoder's,
// which leaves out the samples a codec skips at the start), else right after the frame
// before. Sets s.skip to its sample frames before the start.
void PlaceFrame(PointScan &s, const AVFrame *frame) {
    int64_t t = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
    if (t == AV_NOPTS_VALUE) t = frame->pkt_dts;
    int64_t us = t != AV_NOPTS_VALUE ? av_rescale_q(t, s.stream->time_base, AV_TIME_BASE_Q) - s.origin : s.next_time;
    if (us == AV_NOPTS_VALUE) us = s.start > 0 ? s.start : 0;
    s.skip = 0;
    if (s.start > 0 && us < s.start && frame->sample_rate > 0)
        s.skip = av_rescale(s.start - us, frame->sample_rate, 1000000);
    if (frame->sample_rate > 0) us += av_rescale(frame->nb_samples, 1000000, frame->sample_rate);
    s.next_time = us;
}

// Sends one packet (null: drain) and takes every frame the codec gives back, from the
// start's own sample on. A packet the codec refuses, and the rest of one it fails on,
// are dropped. Gives 1
// when every point is written, 0 to go on, or a negative code.
int DecodePacket(PointScan &s, const AVPacket *pkt, AVFrame *frame) {
    if (s.loop.Send(s.codec.get(), pkt) < 0) return 0;
    while (s.loop.Receive(s.codec.get(), frame) == 1) {
        PlaceFrame(s, frame);
        const int res = TakeFrame(s, frame);
        av_frame_unref(frame);
        if (res < 0) return res;
        if (s.done >= s.count) return 1;
    }
    return 0;
}

int ReadPoints(PointScan &s) {
    PacketPtr pkt = MakePacket();
    FramePtr frame = MakeFrame();
    if (!pkt || !frame) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    while (s.done < s.count) {
        const int r = av_read_frame(s.input.get(), pkt.get());
        if (r < 0) break;  // end of file (or a read failure: the points so far stand)
        int res = 0;
        if (pkt->stream_index == s.stream->index) res = DecodePacket(s, pkt.get(), frame.get());
        av_packet_unref(pkt.get());
        if (res < 0) return res;
    }
    if (s.done < s.count) {
        const int res = DecodePacket(s, nullptr, frame.get());  // the codec's last frames
        if (res < 0) return res;
    }
    return 1;
}

}  // namespace

int CreateAudioPoints(const char *path, int64_t start, int64_t interval, int count, int32_t *wave, float *level) {
    if (!path) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (interval <= 1000) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (count < 1) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!wave && !level) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    FFmpegInit();
    return Guarded(KW_ERR(SLIDE_ERR_NO_MEMORY), KW_ERR(SLIDE_ERR_AUDIO_OPEN), [&] {
        PointScan s;
        s.start = start;
        s.interval = interval;
        s.count = count;
        s.wave = wave;
        s.level = level;
        const int r = OpenInput(s, path);
        if (r < 0) return r;
        return ReadPoints(s);
    });
}

}  // namespace kw::audio

KW_API int apiCreateAudioWavePoint(const char *path, int64_t start_us, int64_t interval_us, int count,
                                   int32_t *points) {
    return kw::audio::CreateAudioPoints(path, start_us, interval_us, count, points, nullptr);
}

KW_API int apiCreateAudioDBPoint(const char *path, int64_t start_us, int64_t interval_us, int count, float *levels) {
    return kw::audio::CreateAudioPoints(path, start_us, interval_us, count, nullptr, levels);
}
