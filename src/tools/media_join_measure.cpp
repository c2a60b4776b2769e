// The join tool's measuring step: each clip's length from its last packets where the
// container only estimates it, the streams that every clip has, the clips whose
// streams cannot share the output's codec parameters, and the parameter sets a clip
// carries in band when they differ from the output's.
#include "tools/media_join.h"

#include "common/common.h"
#include "common/input_file.h"
#include "common/ownership.h"
#include "common/picture_limit.h"

#include <algorithm>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace {

long long LL(int64_t v) { return static_cast<long long>(v); }

struct ParametersFree { void operator()(AVCodecParameters *p) const { avcodec_parameters_free(&p); } };
using ParametersPtr = std::unique_ptr<AVCodecParameters, ParametersFree>;

// The end of a stream in µs from the clip's start as the container states it;
// AV_NOPTS_VALUE when it states none.
int64_t StatedEndUs(const AVFormatContext *ic, const AVStream *st) {
    if (!st || st->duration == AV_NOPTS_VALUE || st->duration <= 0) return AV_NOPTS_VALUE;
    int64_t end = av_rescale_q(st->duration, st->time_base, AV_TIME_BASE_Q);
    if (st->start_time != AV_NOPTS_VALUE)
        end += av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q) - JoinClipStartUs(ic);
    return end;
}

// Reads packets to the end of the clip and moves each stream's end (µs from the
// clip's start) to the end of its last packet.
void ReadEnds(AVFormatContext *ic, const AVStream *audio, const AVStream *video, int64_t *audio_end,
              int64_t *video_end) {
    kw::PacketPtr pkt = kw::MakePacket();
    if (!pkt) return;
    const int64_t origin = JoinClipStartUs(ic);
    while (av_read_frame(ic, pkt.get()) >= 0) {
        const AVStream *st = ic->streams[pkt->stream_index];
        int64_t *end = st == audio ? audio_end : st == video ? video_end : nullptr;
        const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (end && ts != AV_NOPTS_VALUE) {
            const int64_t d = pkt->duration > 0 ? pkt->duration : JoinNominalDuration(st);
            const int64_t e = av_rescale_q(ts + d, st->time_base, AV_TIME_BASE_Q) - origin;
            if (*end == AV_NOPTS_VALUE || e > *end) *end = e;
        }
        av_packet_unref(pkt.get());
    }
}

// The ends of a clip's first audio and video streams from its last packets: the tail
// of the file first, the whole file when the tail does not hold both.
void MeasureEnds(AVFormatContext *ic, const AVStream *audio, const AVStream *video, int64_t *audio_end,
                 int64_t *video_end) {
    constexpr int64_t kTailBytes = 4 << 20;
    *audio_end = *video_end = AV_NOPTS_VALUE;
    const int64_t size = ic->pb ? avio_size(ic->pb) : -1;
    if (size > kTailBytes && av_seek_frame(ic, -1, size - kTailBytes, AVSEEK_FLAG_BYTE) >= 0) {
        ReadEnds(ic, audio, video, audio_end, video_end);
        if ((!audio || *audio_end != AV_NOPTS_VALUE) && (!video || *video_end != AV_NOPTS_VALUE)) return;
        *audio_end = *video_end = AV_NOPTS_VALUE;
    }
    if (av_seek_frame(ic, -1, ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0, AVSEEK_FLAG_BACKWARD) < 0 &&
        av_seek_frame(ic, -1, 0, AVSEEK_FLAG_BYTE) < 0)
        return;
    ReadEnds(ic, audio, video, audio_end, video_end);
}

// Length of one clip in µs: the shorter of its first audio and first video stream
// (where the container only estimates them, a transport stream's, measured from the
// last packets), the container's duration when neither has one; AV_NOPTS_VALUE when
// unknown.
int64_t ClipLength(AVFormatContext *ic) {
    const AVStream *audio = JoinFirstStream(ic, AVMEDIA_TYPE_AUDIO);
    const AVStream *video = JoinFirstStream(ic, AVMEDIA_TYPE_VIDEO);
    int64_t a = AV_NOPTS_VALUE, v = AV_NOPTS_VALUE;
    if (ic->duration_estimation_method == AVFMT_DURATION_FROM_STREAM) {
        a = StatedEndUs(ic, audio);
        v = StatedEndUs(ic, video);
    }
    if ((audio && a == AV_NOPTS_VALUE) || (video && v == AV_NOPTS_VALUE)) MeasureEnds(ic, audio, video, &a, &v);
    KW_LOG(AV_LOG_VERBOSE, " nDurationAudio:% lld nDurationVideo:% lld\n", LL(a), LL(v));
    int64_t d = AV_NOPTS_VALUE;
    if (a != AV_NOPTS_VALUE && v != AV_NOPTS_VALUE) d = std::min(a, v);
    else if (a != AV_NOPTS_VALUE) d = a;
    else if (v != AV_NOPTS_VALUE) d = v;
    else if (ic->duration != AV_NOPTS_VALUE && ic->duration > 0) d = ic->duration;
    KW_LOG(AV_LOG_VERBOSE, " nMaxDuration:% lld ctx->duration:% lld\n", LL(d), LL(ic->duration));
    return d;
}

// ---------------------------------------------------------------- parameter sets

bool SameExtradata(const AVCodecParameters *a, const AVCodecParameters *b) {
    return a->extradata_size == b->extradata_size &&
           (a->extradata_size == 0 || std::memcmp(a->extradata, b->extradata, size_t(a->extradata_size)) == 0);
}

bool IsAnnexB(const AVCodecParameters *par) {
    const uint8_t *d = par->extradata;
    const int n = par->extradata_size;
    return n >= 3 && d[0] == 0 && d[1] == 0 && (d[2] == 1 || (n >= 4 && d[2] == 0 && d[3] == 1));
}

// The length size of the NAL units in the packets of an avcC / hvcC stream; 0 for
// any other form of extradata.
int NalLengthSize(const AVCodecParameters *par) {
    const uint8_t *d = par->extradata;
    if (!d || d[0] != 1) return 0;
    if (par->codec_id == AV_CODEC_ID_H264 && par->extradata_size >= 7) return (d[4] & 3) + 1;
    if (par->codec_id == AV_CODEC_ID_HEVC && par->extradata_size >= 23) return (d[21] & 3) + 1;
    return 0;
}

// Codecs whose raw extradata is bitstream headers that may stand in front of a key frame.
bool HeadersInBand(AVCodecID id) {
    return id == AV_CODEC_ID_MPEG4 || id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_MPEG2VIDEO;
}

// Codecs that carry everything a decoder needs in their packets.
bool SelfContained(AVCodecID id) {
    return id == AV_CODEC_ID_VP8 || id == AV_CODEC_ID_VP9 || id == AV_CODEC_ID_AV1;
}

// Moves `count` units of a configuration record, each behind a 16-bit big-endian
// length, from d[*p] on into `out`, each behind a big-endian length of `size` bytes.
// False when the record ends inside them.
bool PutUnits(std::vector<uint8_t> &out, const uint8_t *d, int n, int *p, int count, int size) {
    for (int k = 0; k < count; ++k) {
        if (n - *p < 2) return false;
        const int len = (d[*p] << 8) | d[*p + 1];
        *p += 2;
        if (len > n - *p) return false;
        for (int i = size - 1; i >= 0; --i) out.push_back(uint8_t(len >> (8 * i)));
        out.insert(out.end(), d + *p, d + *p + len);
        *p += len;
    }
    return true;
}

// The SPS and PPS units of an avcC record as length-prefixed units; empty when malformed.
std::vector<uint8_t> AvccUnits(const uint8_t *d, int n, int size) {
    std::vector<uint8_t> out;
    int p = 5;
    for (int list = 0; list < 2; ++list) {
        if (p >= n) return {};
        const int count = list == 0 ? (d[p] & 0x1F) : d[p];
        ++p;
        if (!PutUnits(out, d, n, &p, count, size)) return {};
    }
    return out;
}

// The parameter-set arrays of an hvcC record (VPS, SPS, PPS, SEI) as length-prefixed units.
std::vector<uint8_t> HvccUnits(const uint8_t *d, int n, int size) {
    std::vector<uint8_t> out;
    int p = 22;
    if (p >= n) return {};
    const int arrays = d[p++];
    for (int a = 0; a < arrays; ++a) {
        if (n - p < 3) return {};
        const int count = (d[p + 1] << 8) | d[p + 2];
        p += 3;
        if (!PutUnits(out, d, n, &p, count, size)) return {};
    }
    return out;
}

// 1 when a clip's stream of `par` can be copied into an output stream made from
// `first` (the first clip's), else kind 20.
int CheckCompatible(const AVCodecParameters *first, const AVCodecParameters *par) {
    const bool video = par->codec_type == AVMEDIA_TYPE_VIDEO;
    bool same = par->codec_id == first->codec_id;
    if (video) {
        same = same && par->width == first->width && par->height == first->height;
        if (same && !SameExtradata(par, first)) {
            if (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC)
                // In band only in the form the packets have: length-prefixed units of one
                // size, or start codes.
                same = NalLengthSize(par) == NalLengthSize(first) && IsAnnexB(par) == IsAnnexB(first) &&
                       (NalLengthSize(par) > 0 || IsAnnexB(par));
            else
                same = HeadersInBand(par->codec_id) || SelfContained(par->codec_id);
        }
    } else {
        same = same && par->sample_rate == first->sample_rate &&
               par->ch_layout.nb_channels == first->ch_layout.nb_channels;
        // The audio's decoder configuration is out of band only.
        if (same && par->codec_id == AV_CODEC_ID_AAC) same = par->profile == first->profile;
        else if (same) same = SameExtradata(par, first);
    }
    if (same) return 1;
    KW_LOG(AV_LOG_ERROR, "MediaJoinInit %s stream of another kind: codec %d %dx%d %d Hz %d ch\n",
           video ? "video" : "audio", int(par->codec_id), par->width, par->height, par->sample_rate,
           par->ch_layout.nb_channels);
    return KW_ERR(SLIDE_ERR_NOT_SUPPORTED);
}

// Checks the clip's first stream of `type` against the first clip's (kept in *first).
int CheckStream(AVFormatContext *ic, AVMediaType type, ParametersPtr *first) {
    const AVStream *st = JoinFirstStream(ic, type);
    if (!st) return 1;
    if (!*first) {
        first->reset(avcodec_parameters_alloc());
        if (!*first || avcodec_parameters_copy(first->get(), st->codecpar) < 0) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        return 1;
    }
    return CheckCompatible(first->get(), st->codecpar);
}

}  // namespace

AVStream *JoinFirstStream(AVFormatContext *ic, AVMediaType type) {
    for (unsigned i = 0; i < ic->nb_streams; ++i)
        if (ic->streams[i]->codecpar->codec_type == type) return ic->streams[i];
    return nullptr;
}

int64_t JoinNominalDuration(const AVStream *st) {
    const AVCodecParameters *par = st->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        const AVRational fr = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        return fr.num > 0 && fr.den > 0 ? av_rescale_q(1, av_inv_q(fr), st->time_base) : 0;
    }
    if (par->sample_rate > 0 && par->frame_size > 0)
        return av_rescale_q(par->frame_size, AVRational{1, par->sample_rate}, st->time_base);
    return 0;
}

int64_t JoinClipStartUs(const AVFormatContext *ic) {
    return ic->start_time != AV_NOPTS_VALUE && ic->start_time >= 1 ? ic->start_time : 0;
}

int JoinOpenClip(const char *path, AVFormatContext **ic) {
    *ic = nullptr;
    const int r = kw::OpenHostFile(ic, path);
    if (r == AVERROR(ENOMEM)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    if (r < 0) return KW_ERR(SLIDE_ERR_MEDIA_OPEN);
    if (kw::FindStreamInfo(*ic) < 0) {
        avformat_close_input(ic);
        return KW_ERR(SLIDE_ERR_MEDIA_OPEN);
    }
    return 1;
}

std::vector<uint8_t> JoinParameterSetPrefix(const AVCodecParameters *par, const AVCodecParameters *out) {
    if ((out && SameExtradata(par, out)) || !par->extradata || par->extradata_size <= 0) return {};
    const int size = NalLengthSize(par);
    if (size > 0 && par->codec_id == AV_CODEC_ID_H264) return AvccUnits(par->extradata, par->extradata_size, size);
    if (size > 0 && par->codec_id == AV_CODEC_ID_HEVC) return HvccUnits(par->extradata, par->extradata_size, size);
    if (IsAnnexB(par) || HeadersInBand(par->codec_id))
        return std::vector<uint8_t>(par->extradata, par->extradata + par->extradata_size);
    return {};
}

int MediaJoinInit(MediaJoinContext *ctx) {
    if (!ctx->clips) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->audio_enable = 1;
    ctx->video_enable = 1;
    ctx->total_time = 0;
    ParametersPtr first_audio, first_video;
    for (MediaJoinClip *c = ctx->clips; c; c = c->next) {
        KW_LOG(AV_LOG_VERBOSE, "MediaJoinInit:szPath:%s time_start:% lld time_end:% lld\n", c->szPath,
               LL(c->time_start), LL(c->time_end));
        AVFormatContext *raw = nullptr;
        int r = JoinOpenClip(c->szPath, &raw);
        if (r < 0) return r;
        kw::InputFormatPtr ic(raw);
        if ((r = CheckStream(ic.get(), AVMEDIA_TYPE_VIDEO, &first_video)) < 0) return r;
        if ((r = CheckStream(ic.get(), AVMEDIA_TYPE_AUDIO, &first_audio)) < 0) return r;
        const int64_t d = ClipLength(ic.get());
        if (d == AV_NOPTS_VALUE) return KW_ERR(SLIDE_ERR_MEDIA_OPEN);
        const int64_t start = c->time_start > 0 ? c->time_start : 0;
        if (c->time_end == 0 || c->time_end > d) c->time_end = d;
        // A cut that ends before it starts copies nothing a host can want.
        if (c->time_end <= start) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        ctx->total_time += c->time_end - start;
        if (!JoinFirstStream(ic.get(), AVMEDIA_TYPE_AUDIO)) ctx->audio_enable = 0;
        if (!JoinFirstStream(ic.get(), AVMEDIA_TYPE_VIDEO)) ctx->video_enable = 0;
    }
    KW_LOG(AV_LOG_VERBOSE, " total_time:% lld\n", LL(ctx->total_time));
    if (ctx->total_time <= 0) return KW_ERR(SLIDE_ERR_MEDIA_OPEN);
    return 1;
}
