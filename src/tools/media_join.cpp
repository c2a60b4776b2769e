// The join tool: clips copied packet by packet, without decoding, into one file.
#include "tools/media_join.h"

#include "common/common.h"
#include "common/guard.h"
#include "common/ownership.h"
#include "platform/platform.h"
#include "tools/tool_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/mathematics.h>
}

namespace {

constexpr AVRounding kRound = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);

long long LL(int64_t v) { return static_cast<long long>(v); }

}  // namespace

namespace {

// Copies the stream side data (display matrix, CPB properties, audio service type).
int CopySideData(const AVStream *in, AVStream *out) {
    for (int i = 0; i < in->nb_side_data; ++i) {
        const AVPacketSideData &sd = in->side_data[i];
        uint8_t *dst = av_stream_new_side_data(out, sd.type, sd.size);
        if (!dst) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        std::memcpy(dst, sd.data, sd.size);
    }
    return 1;
}

// The codec tag travels when the muxer knows no tags, maps it back to the same codec,
// or has no tag of its own for that codec.
uint32_t CopiedCodecTag(const AVOutputFormat *of, const AVCodecParameters *par) {
    if (!of->codec_tag) return par->codec_tag;
    if (av_codec_get_id(of->codec_tag, par->codec_tag) == par->codec_id) return par->codec_tag;
    unsigned int tag = 0;
    if (!av_codec_get_tag2(of->codec_tag, par->codec_id, &tag)) return par->codec_tag;
    return 0;
}

// An output stream with the parameters of the first stream of `type` in the open clip.
int NewStream(MediaJoinContext *ctx, AVMediaType type, JoinStream &js) {
    AVStream *in = JoinFirstStream(ctx->input, type);
    if (!in) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    AVStream *out = avformat_new_stream(ctx->output, nullptr);
    if (!out) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    out->codecpar->codec_tag = CopiedCodecTag(ctx->output->oformat, in->codecpar);
    out->disposition = in->disposition;
    av_reduce(&out->time_base.num, &out->time_base.den, in->time_base.num, in->time_base.den, INT_MAX);
    if (type == AVMEDIA_TYPE_VIDEO) {
        AVRational sar = in->sample_aspect_ratio.num ? in->sample_aspect_ratio : in->codecpar->sample_aspect_ratio;
        if (!sar.num) sar = AVRational{0, 1};
        out->sample_aspect_ratio = sar;
        out->codecpar->sample_aspect_ratio = sar;
        out->avg_frame_rate = in->avg_frame_rate;
        out->r_frame_rate = in->r_frame_rate;
    }
    const int r = CopySideData(in, out);
    if (r < 0) return r;
    if (type == AVMEDIA_TYPE_VIDEO) {
        const uint8_t *m = av_stream_get_side_data(in, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
        char rotate[16] = "0";
        if (m) {
            int deg = -static_cast<int>(std::lround(av_display_rotation_get(reinterpret_cast<const int32_t *>(m))));
            deg %= 360;
            std::snprintf(rotate, sizeof(rotate), "%d", deg < 0 ? deg + 360 : deg);
        }
        KW_LOG(AV_LOG_VERBOSE, "join_new_video_stream rotate:%s\n", rotate);
    }
    js.out = out;
    return 1;
}

int join_new_video_stream(MediaJoinContext *ctx) { return NewStream(ctx, AVMEDIA_TYPE_VIDEO, ctx->video); }
int join_new_audio_stream(MediaJoinContext *ctx) { return NewStream(ctx, AVMEDIA_TYPE_AUDIO, ctx->audio); }

// Creates the output on the open first clip: container, streams, file, header.
int join_open_output(MediaJoinContext *ctx) {
    const int r = avformat_alloc_output_context2(&ctx->output, nullptr, nullptr, ctx->output_path);
    if (r == AVERROR(ENOMEM)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    if (r < 0 || !ctx->output) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);  // no container for that name
    const AVOutputFormat *of = ctx->output->oformat;
    // A picture-series muxer writes one numbered file per packet (or fails on a
    // name without a number): never the one file named.
    if ((of->flags & AVFMT_NEEDNUMBER) || std::strcmp(of->name, "image2") == 0)
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (of->video_codec == AV_CODEC_ID_NONE) ctx->video_enable = 0;
    if (of->audio_codec == AV_CODEC_ID_NONE) ctx->audio_enable = 0;
    if (!ctx->video_enable && !ctx->audio_enable) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    int s = 1;
    if (ctx->video_enable && (s = join_new_video_stream(ctx)) < 0) return s;
    if (ctx->audio_enable && (s = join_new_audio_stream(ctx)) < 0) return s;
    if (!(of->flags & AVFMT_NOFILE)) {
        char url[kw::tools::kFileUrlSize];
        if (!kw::tools::FileUrl(ctx->output_path, url)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        if (avio_open2(&ctx->output->pb, url, AVIO_FLAG_WRITE, &ctx->output->interrupt_callback, nullptr) < 0)
            return KW_ERR(SLIDE_ERR_OUTPUT_OPEN);
    }
    ctx->output->max_interleave_delta = 700000;
    if (avformat_write_header(ctx->output, nullptr) < 0) return KW_ERR(SLIDE_ERR_OUTPUT_OPEN);
    return 1;
}

// Closes the open clip and the output (without a trailer).
void JoinCloseAll(MediaJoinContext *ctx) {
    if (ctx->input) avformat_close_input(&ctx->input);
    if (ctx->output) {
        if (!(ctx->output->oformat->flags & AVFMT_NOFILE)) avio_closep(&ctx->output->pb);
        avformat_free_context(ctx->output);
        ctx->output = nullptr;
    }
    ctx->audio = JoinStream{};
    ctx->video = JoinStream{};
}

// The offset that puts a clip's first packet of a kind right behind what was written
// of it: its display time at the previous end (without one, its decoding time after
// the last one). A clip that reorders more than the one before it then has decoding
// times before the last one written; they are moved up behind it as the packets are
// written, and its pictures keep their display times.
int64_t NextOffset(const JoinStream &js, int64_t first_pts, int64_t first_dts) {
    if (js.end_pts != AV_NOPTS_VALUE && first_pts != AV_NOPTS_VALUE) return js.end_pts - first_pts;
    if (js.last_dts != AV_NOPTS_VALUE && first_dts != AV_NOPTS_VALUE) return js.last_dts + 1 - first_dts;
    return js.offset;
}

// Audio of a later clip follows the audio written so far without a gap, as a decoder
// plays it: every packet gives its whole frame, the last of a clip too. Where that
// would put the clip's audio more than half a frame after the place its video gives
// it, the clip's first packets (a codec's priming packet first) are dropped, so that
// the audio stays within half a frame of its pictures at every joint and never drifts.
// False for a dropped packet.
bool PlaceAudio(JoinStream &js, const AVPacket *pkt, int64_t coded) {
    if (js.shift_fixed) return true;
    if (js.end_pts != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE) {
        const int64_t late = js.end_pts - (pkt->pts + js.offset);
        if (2 * late > coded) return false;
        // Behind the audio written (a gap would not be heard: decoders play packets
        // back to back); earlier audio stays where its video puts it.
        if (2 * late >= -coded) js.offset = js.end_pts - pkt->pts;
    }
    js.shift_fixed = true;
    return true;
}

// The copy state of the kind that a packet of the open clip belongs to; null for a
// stream that is not copied.
JoinStream *StreamOf(MediaJoinContext *ctx, const AVPacket *pkt) {
    if (ctx->video.in && pkt->stream_index == ctx->video.in->index) return &ctx->video;
    if (ctx->audio.in && pkt->stream_index == ctx->audio.in->index) return &ctx->audio;
    return nullptr;
}

// Writes one packet of the open clip into the output.
void join_do_streamcopy(MediaJoinContext *ctx, AVPacket *pkt) {
    JoinStream *js = StreamOf(ctx, pkt);
    if (!js || !js->out) {
        KW_LOG(AV_LOG_VERBOSE, "join_do_streamcopy invalid pkt \n");
        av_packet_unref(pkt);
        return;
    }
    const AVRational itb = js->in->time_base, otb = js->out->time_base;
    if (pkt->duration <= 0) pkt->duration = js->frame_duration;
    pkt->duration = av_rescale_q(pkt->duration, itb, otb);
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = av_rescale_q_rnd(pkt->pts, itb, otb, kRound);
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = av_rescale_q_rnd(pkt->dts, itb, otb, kRound);
    if (pkt->dts == AV_NOPTS_VALUE) pkt->dts = pkt->pts;
    // What the packet decodes to: a frame whose duration a container trims (the end
    // of a clip's audio) still plays whole between two clips.
    const int64_t coded = std::max(pkt->duration, av_rescale_q(js->coded_duration, itb, otb));
    if (ctx->clip_index > 0 && !js->started) {
        // The clip's offsets are set from its first video packet (CopyClip); without
        // one each kind follows its own end.
        if (js == &ctx->audio && ctx->video.started) {
            if (!PlaceAudio(*js, pkt, coded)) {
                av_packet_unref(pkt);
                return;
            }
        } else {
            js->offset = NextOffset(*js, pkt->pts, pkt->dts);
        }
    }
    js->started = true;
    if (ctx->clip_index > 0) {
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += js->offset;
        if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += js->offset;
    }
    // Decoding times rise, and never pass the display time.
    if (pkt->dts != AV_NOPTS_VALUE && js->last_dts != AV_NOPTS_VALUE && pkt->dts <= js->last_dts)
        pkt->dts = js->last_dts + 1;
    if (pkt->pts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE && pkt->pts < pkt->dts) pkt->pts = pkt->dts;
    if (pkt->pts != AV_NOPTS_VALUE) {
        js->last_pts = pkt->pts;
        const int64_t end = pkt->pts + (js == &ctx->audio ? coded : pkt->duration);
        if (js->end_pts == AV_NOPTS_VALUE || end > js->end_pts) js->end_pts = end;
    }
    if (pkt->dts != AV_NOPTS_VALUE) js->last_dts = pkt->dts;
    if (js == &ctx->video && ctx->total_time >= 1 && pkt->pts != AV_NOPTS_VALUE) {
        int64_t p = av_rescale_q(pkt->pts, otb, AV_TIME_BASE_Q) * 100 / ctx->total_time;
        if (p > 99) p = 100;
        if (p < 0) p = 0;
        ctx->progress = static_cast<int>(p);
    }
    pkt->stream_index = js->out->index;
    pkt->pos = -1;
    const int w = av_interleaved_write_frame(ctx->output, pkt);
    if (w < 0) {
        KW_LOG(AV_LOG_VERBOSE, "join_do_streamcopy av_interleaved_write_frame %d \n", w);
        ctx->write_failed = true;
    }
}

// Frame duration of a stream in its own time base, at least 1.
int64_t FrameDuration(const AVStream *st) {
    int64_t us = 0;
    const AVCodecParameters *par = st->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        AVRational fr = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        us = fr.num > 0 && fr.den > 0 ? av_rescale(1000000, fr.den, fr.num) : 40000;
        KW_LOG(AV_LOG_VERBOSE, "MediaJoinStart video_pkt_duration:% lld line:%d\n", LL(us), __LINE__);
    } else if (par->sample_rate > 0) {
        us = av_rescale(par->frame_size > 0 ? par->frame_size : 1024, 1000000, par->sample_rate);
    }
    const int64_t d = av_rescale_q(us, AV_TIME_BASE_Q, st->time_base);
    return d < 1 ? 1 : d;
}

// Seeks a clip to its cut start: the key frame of its video at or before it (the
// landing that a transport stream's own seek does not make), else the first packet
// before it. The display time in µs of that key frame (that packet), which the clip's
// times are moved back by.
int64_t SeekToCut(MediaJoinContext *ctx, const MediaJoinClip *c) {
    AVFormatContext *ic = ctx->input;
    int64_t target = c->time_start + JoinClipStartUs(ic);
    AVStream *video = ctx->video_enable ? JoinFirstStream(ic, AVMEDIA_TYPE_VIDEO) : nullptr;
    if (video) {
        KeyFrameLanding landing;
        const int64_t ts = av_rescale_q(target, AV_TIME_BASE_Q, video->time_base);
        if (FindKeyFrameLanding(ic, video->index, ts, AV_NOPTS_VALUE, 0, &landing) >= 0) {
            ctx->landing = landing;
            ctx->skip_to_key = true;
            return av_rescale_q(landing.key_pts, video->time_base, AV_TIME_BASE_Q);
        }
    }
    int64_t skip = 0;
    if (av_seek_frame(ic, -1, target, AVSEEK_FLAG_BACKWARD) >= 0) {
        kw::PacketPtr pkt = kw::MakePacket();
        if (pkt && av_read_frame(ic, pkt.get()) >= 0 && pkt->pts != AV_NOPTS_VALUE)
            skip = av_rescale_q(pkt->pts, ic->streams[pkt->stream_index]->time_base, AV_TIME_BASE_Q);
        else
            target = 0;
    } else {
        target = 0;
    }
    av_seek_frame(ic, -1, target, AVSEEK_FLAG_BACKWARD);
    return skip;
}

void PrepareStream(JoinStream &js, AVStream *in, bool enabled) {
    js.in = enabled ? in : nullptr;
    js.done = !js.in;
    js.started = false;
    js.shift_fixed = false;
    js.frame_duration = js.in ? FrameDuration(js.in) : 0;
    js.coded_duration = js.in && js.in->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? JoinNominalDuration(js.in) : 0;
    js.prefix.clear();
    if (js.in && js.out) {
        // Against the parameter sets a decoder holds at the joint: the output's, or, once
        // a clip has put others in band, those; a clip back on the output's own sets
        // carries them too.
        js.prefix = JoinParameterSetPrefix(js.in->codecpar, js.sets_in_band ? nullptr : js.out->codecpar);
        if (!js.prefix.empty()) js.sets_in_band = true;
    }
    if (js.in) js.dts_fill.Reset(js.in->codecpar->video_delay);
}

// Puts the clip's parameter sets in front of a key frame's data: 1, or kind 16.
int PutPrefix(AVPacket *pkt, const std::vector<uint8_t> &prefix) {
    const int n = pkt->size;
    if (av_grow_packet(pkt, int(prefix.size())) < 0) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    std::memmove(pkt->data + prefix.size(), pkt->data, size_t(n));
    std::memcpy(pkt->data, prefix.data(), prefix.size());
    return 1;
}

// What becomes of a packet read from the open clip: copied, dropped, held at the cut
// end (shown before it, or at or past it), or a failure.
enum class Taken { Copy, Drop, HeldBefore, HeldPast, Failed };

// A clip's video packets from the first one shown at or past its cut end, in decoding
// order: pictures shown before the end may still follow, and they are predicted from
// pictures shown after it, which come before them. Held until no picture shown before
// the end can follow.
struct CutEndTail {
    std::vector<kw::PacketPtr> packets;
    std::vector<bool> before_end;  // shown before the cut end
    int past_in_a_row = 0;         // packets at or past the end since the last before it
    bool active() const { return !packets.empty(); }
};

// How long a packet of `js` is shown (input time base): its own duration, else one frame.
int64_t ShownFor(const JoinStream &js, const AVPacket *pkt) {
    return pkt->duration > 0 ? pkt->duration : js.frame_duration;
}

// `end` moved on to `to` when that is later (AV_NOPTS_VALUE: no end yet).
int64_t LaterEnd(int64_t end, int64_t to) { return end == AV_NOPTS_VALUE ? to : std::max(end, to); }

// Display time in µs from the clip's start of a packet (its decoding time without a
// display time); AV_NOPTS_VALUE without either.
int64_t ClipTimeUs(const MediaJoinContext *ctx, const JoinStream &js, const AVPacket *pkt) {
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (ts == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    return av_rescale_q(ts, js.in->time_base, AV_TIME_BASE_Q) - JoinClipStartUs(ctx->input);
}

// Moves a packet taken for copying back by the cut, gives video packets a decoding
// time and a changed clip's parameter sets.
Taken FinishPacket(MediaJoinContext *ctx, const MediaJoinClip *c, int64_t skip_us, AVPacket *pkt) {
    JoinStream *js = StreamOf(ctx, pkt);
    const bool video = js == &ctx->video;
    const AVRational tb = js->in->time_base;
    if (c->time_start > 0 && (pkt->pts != AV_NOPTS_VALUE || pkt->dts != AV_NOPTS_VALUE)) {
        const int64_t s = av_rescale_q(skip_us, AV_TIME_BASE_Q, tb);
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= s;
        if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= s;
    }
    if (video) {
        const int64_t dts = js->dts_fill.Next(pkt->pts, ShownFor(*js, pkt));
        if (pkt->dts == AV_NOPTS_VALUE) pkt->dts = dts;
        if ((pkt->flags & AV_PKT_FLAG_KEY) && !js->prefix.empty() && PutPrefix(pkt, js->prefix) < 0)
            return Taken::Failed;
    }
    return Taken::Copy;
}

// Sorts out one packet of the open clip: a stream that is not copied, a kind that is
// done, the packets before the cut's key frame, the video at the cut end (held), the
// audio past it; finishes the rest (FinishPacket).
Taken TakePacket(MediaJoinContext *ctx, const MediaJoinClip *c, int64_t skip_us, const CutEndTail &tail,
                 AVPacket *pkt) {
    JoinStream *js = StreamOf(ctx, pkt);
    if (!js || js->done) {
        KW_LOG(AV_LOG_VERBOSE, "MediaJoinStart discard index:%d line:%d\n", pkt->stream_index, __LINE__);
        return Taken::Drop;
    }
    const AVRational tb = js->in->time_base;
    const int64_t p = ClipTimeUs(ctx, *js, pkt);
    const bool video = js == &ctx->video;
    if (!video && c->time_end > 0 && p != AV_NOPTS_VALUE && p > c->time_end) {
        KW_LOG(AV_LOG_VERBOSE, "MediaJoinStart clip_pts:% lld time_end:% lld\n", LL(p), LL(c->time_end));
        js->done = true;
        return Taken::Drop;
    }
    if (!video && c->next && ctx->video.out && c->time_end > 0 && js->coded_duration > 0 && p != AV_NOPTS_VALUE) {
        // Before another clip the audio ends with the clip: a packet plays its whole
        // frame (a trimmed last one too), and one that would sound more than half a
        // frame past the clip's end would push the next clip's audio behind its picture.
        const int64_t coded = av_rescale_q(js->coded_duration, tb, AV_TIME_BASE_Q);
        if (2 * (p + coded - c->time_end) > coded) {
            js->done = true;
            return Taken::Drop;
        }
    }
    if (video && ctx->skip_to_key) {
        if (!IsLandingKey(ctx->landing, pkt)) return Taken::Drop;
        ctx->skip_to_key = false;
    }
    if (c->time_start > 0 && p != AV_NOPTS_VALUE) {
        // Nothing shown before the cut's first picture: pictures that lead the key
        // frame reference the group before it, audio that ends before it is not heard.
        const int64_t d = pkt->duration > 0 ? av_rescale_q(pkt->duration, tb, AV_TIME_BASE_Q) : 0;
        const int64_t at = p + JoinClipStartUs(ctx->input);
        if (video ? at < skip_us : at + d <= skip_us) return Taken::Drop;
    }
    if (video && c->time_end > 0 && p != AV_NOPTS_VALUE && (tail.active() || p >= c->time_end)) {
        if (!tail.active())
            KW_LOG(AV_LOG_VERBOSE, "MediaJoinStart clip_pts:% lld time_end:% lld\n", LL(p), LL(c->time_end));
        return p < c->time_end ? Taken::HeldBefore : Taken::HeldPast;
    }
    return FinishPacket(ctx, c, skip_us, pkt);
}

// True when no picture shown before the cut end can follow `pkt`, the last packet
// held: its decoding time is at or past the end (every later picture is shown later
// still), or more packets past the end came in a row than any stream reorders.
bool TailComplete(const MediaJoinContext *ctx, const MediaJoinClip *c, const CutEndTail &tail, const AVPacket *pkt) {
    if (tail.past_in_a_row > JoinDtsFill::kMaxDelay) return true;
    if (pkt->dts == AV_NOPTS_VALUE) return false;
    const int64_t dts = av_rescale_q(pkt->dts, ctx->video.in->time_base, AV_TIME_BASE_Q) - JoinClipStartUs(ctx->input);
    return dts >= c->time_end;
}

// Of the held packets, those up to the last picture shown before the cut end: every
// picture before the end, and the pictures after it that come before one of them in
// decoding order, which they are predicted from. These are shown right after the last
// picture before the end, in their own order, so that nothing else of the clip is shown
// past its end; the rest is dropped. `kept_end`: where the pictures copied before the
// tail end (input time base; AV_NOPTS_VALUE: none). Appends them, finished, to `out`;
// false on no memory.
bool ResolveTail(MediaJoinContext *ctx, const MediaJoinClip *c, int64_t skip_us, int64_t kept_end, CutEndTail &tail,
                 std::vector<kw::PacketPtr> &out) {
    size_t upto = 0;
    for (size_t i = 0; i < tail.packets.size(); ++i)
        if (tail.before_end[i]) upto = i + 1;
    std::vector<AVPacket *> after;
    for (size_t i = 0; i < upto; ++i) {
        AVPacket *pkt = tail.packets[i].get();
        if (!tail.before_end[i]) {
            after.push_back(pkt);
            continue;
        }
        kept_end = LaterEnd(kept_end, pkt->pts + ShownFor(ctx->video, pkt));
    }
    std::stable_sort(after.begin(), after.end(), [](const AVPacket *a, const AVPacket *b) { return a->pts < b->pts; });
    for (AVPacket *pkt : after) {
        const int64_t d = ShownFor(ctx->video, pkt);
        pkt->pts = kept_end;
        pkt->duration = d;
        kept_end += d;
    }
    for (size_t i = 0; i < upto; ++i) {
        if (FinishPacket(ctx, c, skip_us, tail.packets[i].get()) == Taken::Failed) return false;
        out.push_back(std::move(tail.packets[i]));
    }
    tail.packets.clear();
    tail.before_end.clear();
    ctx->video.done = true;
    return true;
}

// Packets of a clip read before its first video packet, which places the clip.
constexpr size_t kMaxPacketsBeforeVideo = 4096;

// Sets the offsets of a later clip from its first video packet: the video follows the
// video written so far, the audio moves by the same time.
void PlaceClip(MediaJoinContext *ctx, const AVPacket *first_video) {
    JoinStream &v = ctx->video;
    const AVRational itb = v.in->time_base, otb = v.out->time_base;
    const auto out = [&](int64_t ts) { return ts == AV_NOPTS_VALUE ? ts : av_rescale_q_rnd(ts, itb, otb, kRound); };
    const int64_t pts = out(first_video->pts), dts = out(first_video->dts);
    v.offset = NextOffset(v, pts, dts != AV_NOPTS_VALUE ? dts : pts);
    v.started = true;
    if (ctx->audio.out) ctx->audio.offset = av_rescale_q_rnd(v.offset, otb, ctx->audio.out->time_base, kRound);
}

// Copies the open clip `c` into the output until its end or its cut end: 1, 0 on stop,
// or a negative code.
int CopyClip(MediaJoinContext *ctx, const MediaJoinClip *c, int64_t skip_us) {
    AVFormatContext *ic = ctx->input;
    KW_LOG(AV_LOG_VERBOSE, "MediaJoinStart audio_enable:%d video_enable:%d\n", ctx->audio_enable.load(),
           ctx->video_enable.load());
    PrepareStream(ctx->audio, JoinFirstStream(ic, AVMEDIA_TYPE_AUDIO), ctx->audio_enable && ctx->audio.out);
    PrepareStream(ctx->video, JoinFirstStream(ic, AVMEDIA_TYPE_VIDEO), ctx->video_enable && ctx->video.out);
    // Read ahead to the first video packet: it places the clip, its audio included.
    std::vector<kw::PacketPtr> ahead;
    bool placed = !ctx->video.in;
    size_t next = 0;
    CutEndTail tail;
    int64_t kept_end = AV_NOPTS_VALUE;  // input time base: where the video copied so far ends
    std::vector<kw::PacketPtr> resolved;
    const auto take = [&](kw::PacketPtr pkt) {
        if (placed && next >= ahead.size()) {
            join_do_streamcopy(ctx, pkt.get());
            return;
        }
        if (!placed) {
            const bool video = StreamOf(ctx, pkt.get()) == &ctx->video;
            if (video && ctx->clip_index > 0) PlaceClip(ctx, pkt.get());
            if (video || ahead.size() + 1 >= kMaxPacketsBeforeVideo) placed = true;
        }
        ahead.push_back(std::move(pkt));
    };
    const auto end_tail = [&]() {
        resolved.clear();
        if (!ResolveTail(ctx, c, skip_us, kept_end, tail, resolved)) return false;
        for (kw::PacketPtr &p : resolved) take(std::move(p));
        return true;
    };
    for (;;) {
        if (ctx->stop) return 0;
        // What was held before the clip's first video packet goes out once that packet
        // has placed the clip.
        if (placed && next < ahead.size()) {
            join_do_streamcopy(ctx, ahead[next].get());
            ahead[next++].reset();
            continue;
        }
        if (ctx->audio.done && ctx->video.done) break;
        kw::PacketPtr pkt = kw::MakePacket();
        if (!pkt) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        if (av_read_frame(ic, pkt.get()) < 0) {
            KW_LOG(AV_LOG_VERBOSE, "MediaJoinStart av_read_frame over\n");
            if (tail.active() && !end_tail()) return KW_ERR(SLIDE_ERR_NO_MEMORY);
            if (!placed) placed = true;  // a clip without video packets keeps its audio's own place
            else if (next >= ahead.size()) break;
            continue;
        }
        const bool video = StreamOf(ctx, pkt.get()) == &ctx->video;
        const int64_t pts = pkt->pts, duration = ShownFor(ctx->video, pkt.get());
        const Taken t = TakePacket(ctx, c, skip_us, tail, pkt.get());
        if (t == Taken::Failed) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        if (t == Taken::Drop) continue;
        if (t == Taken::HeldBefore || t == Taken::HeldPast) {
            tail.past_in_a_row = t == Taken::HeldPast ? tail.past_in_a_row + 1 : 0;
            tail.before_end.push_back(t == Taken::HeldBefore);
            const bool complete = TailComplete(ctx, c, tail, pkt.get());
            tail.packets.push_back(std::move(pkt));
            if (complete && !end_tail()) return KW_ERR(SLIDE_ERR_NO_MEMORY);
            continue;
        }
        if (video && pts != AV_NOPTS_VALUE) kept_end = LaterEnd(kept_end, pts + duration);
        take(std::move(pkt));
    }
    return 1;
}

// The copy of every clip into the open output; 1 or a negative code.
int JoinRun(MediaJoinContext *ctx) {
    int r = MediaJoinInit(ctx);
    if (r < 0) return r;
    for (MediaJoinClip *c = ctx->clips; c; c = c->next) {
        ++ctx->clip_index;
        KW_LOG(AV_LOG_VERBOSE, "MediaJoinStart file index:%d \n", ctx->clip_index);
        r = JoinOpenClip(c->szPath, &ctx->input);
        if (r < 0) return KW_ERR(SLIDE_ERR_MEDIA_OPEN);
        if (ctx->clip_index == 0 && (r = join_open_output(ctx)) < 0) return r;
        ctx->skip_to_key = false;
        const int64_t skip = c->time_start > 0 ? SeekToCut(ctx, c) : 0;
        r = CopyClip(ctx, c, skip);
        avformat_close_input(&ctx->input);
        if (r < 0) return r;
        if (r == 0) break;
    }
    // The last frame starts one frame before the end: a finished join is at 100.
    if (r != 0 && ctx->video.out) ctx->progress = 100;
    if (av_write_trailer(ctx->output) < 0) ctx->write_failed = true;
    if (ctx->output->pb) avio_flush(ctx->output->pb);
    if (ctx->output->pb && ctx->output->pb->error < 0) ctx->write_failed = true;
    KW_LOG(AV_LOG_VERBOSE, "%s Ovr\n", "MediaJoinStart");
    return ctx->write_failed ? KW_ERR(SLIDE_ERR_WRITE) : 1;
}

}  // namespace

void JoinDtsFill::Reset(int video_delay) {
    delay = video_delay < 0 ? 0 : video_delay > kMaxDelay ? kMaxDelay : video_delay;
    for (int64_t &p : pts) p = AV_NOPTS_VALUE;
}

int64_t JoinDtsFill::Next(int64_t pkt_pts, int64_t duration) {
    if (pkt_pts == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    pts[0] = pkt_pts;
    // The first packet: the delay's frames before it, as a muxer assumes them.
    for (int i = 1; i <= delay && pts[i] == AV_NOPTS_VALUE; ++i) pts[i] = pkt_pts + (i - delay - 1) * duration;
    for (int i = 0; i < delay && pts[i] > pts[i + 1]; ++i) std::swap(pts[i], pts[i + 1]);
    return pts[0];
}

KW_API MediaJoinContext *MediaJoinCreate(void) {
    kw::FFmpegInit();
    MediaJoinContext *ctx = kw::NewRecord<MediaJoinContext>();
    if (!ctx) {
        kw::SetLastError(KW_ERR(SLIDE_ERR_NO_MEMORY));
        return nullptr;
    }
    KW_LOG(AV_LOG_VERBOSE, "MediaJoinCreate Handle:%p\n", static_cast<void *>(ctx));
    return ctx;
}

KW_API int MediaJoinAddMediaClip(MediaJoinContext *ctx, const char *path, int64_t time_start, int64_t time_end) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_VERBOSE, "MediaJoinAddMediaClip Handle:%d\n",
           static_cast<int>(reinterpret_cast<uintptr_t>(ctx) & 0xFFFFFFFFu));
    if (!path || !*path) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (std::strlen(path) >= sizeof(MediaJoinClip::szPath)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Negative ends have no meaning; an end before the start is refused when measured.
    if (time_end < 0) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    KW_LOG(AV_LOG_VERBOSE, "MediaJoinAddMediaClip szPath:%s time_start:% lld time_end:% lld\n", path,
           LL(time_start), LL(time_end));
    MediaJoinClip *clip = kw::NewRecord<MediaJoinClip>();
    if (!clip) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    std::memcpy(clip->szPath, path, std::strlen(path) + 1);
    clip->time_start = time_start;
    clip->time_end = time_end;
    MediaJoinClip **tail = &ctx->clips;
    while (*tail) tail = &(*tail)->next;
    *tail = clip;
    return 1;
}

KW_API int MediaJoinStart(MediaJoinContext *ctx, const char *out_path) {
    if (!ctx || !out_path || !*out_path) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (std::strlen(out_path) >= sizeof(ctx->output_path)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    int expected = 0;
    if (!ctx->running.compare_exchange_strong(expected, 1)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->clip_index = -1;
    ctx->audio = JoinStream{};
    ctx->video = JoinStream{};
    ctx->audio_enable = 1;
    ctx->video_enable = 1;
    ctx->progress = 0;
    ctx->write_failed = false;
    KW_LOG(AV_LOG_VERBOSE, "MediaJoinStart Handle:%p\n", static_cast<void *>(ctx));
    std::memcpy(ctx->output_path, out_path, std::strlen(out_path) + 1);
    // A stop ends the run it was meant for; this one starts afresh (unless the handle
    // is being closed).
    ctx->stop = ctx->closing.load();
    const int r = kw::Guarded(KW_ERR(SLIDE_ERR_NO_MEMORY), KW_ERR(SLIDE_ERR_FAILED), [ctx] { return JoinRun(ctx); });
    JoinCloseAll(ctx);
    ctx->running = 0;  // the last touch: MediaJoinClose may free the handle now
    return r;
}

KW_API int MediaJoinStop(MediaJoinContext *ctx) {
    if (ctx) ctx->stop = 1;
    return 1;
}

KW_API int MediaJoinGetProgress(MediaJoinContext *ctx) { return ctx ? ctx->progress.load() : 0; }

KW_API int MediaJoinClose(MediaJoinContext *ctx) {
    KW_LOG(AV_LOG_VERBOSE, "%s %d\n", "MediaJoinClose", __LINE__);
    if (!ctx) return 1;
    ctx->closing = 1;
    ctx->stop = 1;
    while (ctx->running) kw::platform::SleepMs(10);
    for (MediaJoinClip *c = ctx->clips; c;) {
        MediaJoinClip *next = c->next;
        kw::DeleteRecord(c);
        c = next;
    }
    ctx->clips = nullptr;
    JoinCloseAll(ctx);
    kw::DeleteRecord(ctx);
    return 1;
}
