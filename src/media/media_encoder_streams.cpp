// Media encoder: container, streams and encoder opens.
#include "media/media_encoder_internal.h"

#include "common/common.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

using kw::enc::ExtIs;

// ------------------------------------------------------------------ container

int InitOutputContext(MediaEncoder *enc) {
    if (!enc) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const char *dot = kw::PathExtension(enc->out_path);
    if (!dot) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    size_t len = strlen(dot);
    // The comparison is >= because the copy below moves len + 1 bytes: an extension that exactly
    // fills the array would leave no room for its terminator.
    if (len >= sizeof(enc->out_ext)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    memcpy(enc->out_ext, dot, len + 1);

    // If this yields a null format, avformat_alloc_output_context2 falls back to guessing the
    // muxer from the path. Everything made from here on hangs off enc, and the error returns below
    // free nothing, so releasing a half-built context is left to whoever owns enc.
    const AVOutputFormat *of = MediaEncoderGuessFormat(enc, enc->out_ext);
    if (avformat_alloc_output_context2(&enc->fmt_ctx, of, nullptr, enc->out_path) < 0 || !enc->fmt_ctx)
        return KW_ERR(SLIDE_ERR_OUTPUT_OPEN);

    int ret;
    // Video is created before audio, so with both on the video stream has index 0 and audio index
    // 1, which index-style option specifiers depend on. Both helpers return 1 on success, and any
    // value of zero or below is passed straight up.
    if (enc->video_on && (ret = NewVideoStream(enc)) <= 0) return ret;
    if (enc->audio_on && (ret = NewAudioStream(enc)) <= 0) return ret;

    // The host names one file: never a numbered sequence of pictures (a muxer that
    // names its own files), and never a URL (the path goes through the file protocol).
    const AVOutputFormat *fmt = enc->fmt_ctx->oformat;
    // This check comes before avio_open2, so a refused muxer leaves no empty file behind. The
    // muxer is read back from fmt_ctx because libavformat may have made the choice itself.
    if ((fmt->flags & AVFMT_NEEDNUMBER) || strcmp(fmt->name, "image2") == 0) return KW_ERR(SLIDE_ERR_OUTPUT_OPEN);
    // A muxer with AVFMT_NOFILE does its own output, so pb must stay unset for it.
    if (!(fmt->flags & AVFMT_NOFILE)) {
        const std::string url = std::string("file:") + enc->out_path;
        if (avio_open2(&enc->fmt_ctx->pb, url.c_str(), AVIO_FLAG_WRITE, &enc->fmt_ctx->interrupt_callback,
                       nullptr) < 0)
            return KW_ERR(SLIDE_ERR_OUTPUT_OPEN);
    }
    // max_delay is in microseconds, so this is 0.7 seconds. It has to be in place before the
    // header is written.
    enc->fmt_ctx->max_delay = 700000;
    return 1;
}

// ------------------------------------------------------------------ video stream

namespace {

// Encoder by name, else the container's default for the media type. A name that
// FFmpeg does not know gives kind 20; no name and no default, kind 17.
int FindEncoder(const char *who, const char *name, AVCodecID fallback, const AVCodec **out) {
    *out = nullptr;
    // A given name is binding: if it is not found the call fails, and the container's default is
    // not tried in its place.
    if (name && *name) {
        *out = avcodec_find_encoder_by_name(name);
        if (!*out) {
            KW_LOG(AV_LOG_ERROR, "%s codec(%s)not found\n", who, name);
            return KW_ERR(SLIDE_ERR_NOT_SUPPORTED);
        }
        return 1;
    }
    // The result also stays null when the container has a default codec id but this FFmpeg build
    // has no encoder for it, so both cases end in the same error below.
    if (fallback != AV_CODEC_ID_NONE) *out = avcodec_find_encoder(fallback);
    if (!*out) {
        KW_LOG(AV_LOG_ERROR, "%s codec(%s)not found\n", who, "");
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    return 1;
}

// Sets up a stream whose packets are passed through without encoding, by copying the source's
// parameters onto st. No codec context is made, so whatever the muxer needs to know has to be in
// codecpar or on the stream itself.
int CopyVideoStream(MediaEncoder *enc, AVStream *st) {
    const AVStream *src = enc->video_source_stream;
    const AVCodecParameters *in = src->codecpar;
    AVCodecParameters *par = st->codecpar;
    st->disposition = src->disposition;
    st->avg_frame_rate = src->avg_frame_rate;
    par->bits_per_raw_sample = in->bits_per_raw_sample;
    par->chroma_location = in->chroma_location;
    par->codec_id = in->codec_id;
    par->codec_type = in->codec_type;
    par->bit_rate = in->bit_rate;
    par->format = in->format;
    par->width = in->width;
    par->height = in->height;
    par->video_delay = in->video_delay;
    par->color_range = in->color_range;
    par->color_primaries = in->color_primaries;
    par->color_trc = in->color_trc;
    par->color_space = in->color_space;
    par->field_order = in->field_order;
    par->profile = in->profile;
    par->level = in->level;
    if (in->extradata_size > 0 && in->extradata) {
        // FFmpeg's parsers may read past the end of extradata, so the buffer carries zeroed
        // padding that extradata_size does not count. It must come from the av_malloc family,
        // because codecpar owns it and frees it together with the stream.
        par->extradata = static_cast<uint8_t *>(av_mallocz(size_t(in->extradata_size) + 1024));
        if (!par->extradata) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        memcpy(par->extradata, in->extradata, size_t(in->extradata_size));
        par->extradata_size = in->extradata_size;
    }
    AVRational tb = src->time_base;
    // Brings the time base to lowest terms, for example 2/180000 to 1/90000. The muxer may still
    // replace it when the header is written.
    av_reduce(&tb.num, &tb.den, tb.num, tb.den, INT32_MAX);
    st->time_base = tb;

    const AVCodecTag *const *tags = enc->fmt_ctx->oformat->codec_tag;
    uint32_t tag = in->codec_tag;
    // The source's tag is kept when the muxer has no tag table, when its table maps the tag to the
    // same codec, or when it knows no tag for this codec at all. Otherwise the tag belongs to
    // another container: an H.264 tag from a transport stream means nothing in MP4, which has its
    // own. Zero then lets the muxer choose.
    if (!tags || av_codec_get_id(tags, tag) == in->codec_id || !av_codec_get_tag(tags, in->codec_id))
        par->codec_tag = tag;
    else
        par->codec_tag = 0;

    // A zero numerator means the ratio is unset. The stream's value wins over the codec
    // parameters' value, and 0/1 marks it as unknown. Both destinations get the same ratio, since
    // a muxer may refuse a stream whose two values disagree.
    AVRational sar = src->sample_aspect_ratio.num ? src->sample_aspect_ratio
                     : in->sample_aspect_ratio.num ? in->sample_aspect_ratio
                                                   : AVRational{0, 1};
    st->sample_aspect_ratio = sar;
    par->sample_aspect_ratio = sar;

    // Rotation travels as display-matrix side data in FFmpeg 5.1; the old tag is
    // copied as well when a demuxer still sets it.
    size_t size = 0;
    const uint8_t *matrix = av_stream_get_side_data(src, AV_PKT_DATA_DISPLAYMATRIX, &size);
    // A display matrix is nine 32-bit integers, 36 bytes. Anything shorter is ignored, because the
    // rotation call below reads all nine.
    if (matrix && size >= 9 * sizeof(int32_t)) {
        uint8_t *dst = av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, size);
        if (!dst) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        memcpy(dst, matrix, size);
        // av_display_rotation_get returns counterclockwise degrees, so the sign is turned to log a
        // clockwise angle.
        KW_LOG(AV_LOG_DEBUG, "NewVideoStream rotate:%.0f", -av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix)));
    }
    if (const AVDictionaryEntry *e = av_dict_get(src->metadata, "rotate", nullptr, 0)) {
        av_dict_set(&st->metadata, "rotate", e->value, 0);
        KW_LOG(AV_LOG_DEBUG, "NewVideoStream rotate:%s", e->value);
    }
    return 1;
}

bool IsPacketModeFormat(int fmt) {
    return fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P || fmt == AV_PIX_FMT_NV12;
}

}  // namespace

// Prepares the video stream in one of two ways. With a source stream it copies parameters and
// leaves video_ctx alone; otherwise it picks an encoder and settles pixel format, range, scaler,
// rate and aspect on a new context. The encoder is not opened here: OpenCodec does that later, so
// values the encoder must see at open are set on the context or queued in codec_opts.
int NewVideoStream(MediaEncoder *enc) {
    if (!enc || !enc->fmt_ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    AVFormatContext *oc = enc->fmt_ctx;
    if (enc->video_source_stream) {
        AVStream *st = avformat_new_stream(oc, nullptr);
        if (!st) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        enc->video_stream = st;
        return CopyVideoStream(enc, st);
    }

    const AVCodec *codec = nullptr;
    int ret = FindEncoder("NewVideoStream", enc->video_codec, oc->oformat->video_codec, &codec);
    if (ret <= 0) return ret;
    // A lookup by name can find an encoder of any media type, so an audio encoder's name given for
    // video is stopped here, before a stream exists.
    if (codec->type != AVMEDIA_TYPE_VIDEO) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    AVStream *st = avformat_new_stream(oc, nullptr);
    if (!st) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    AVCodecContext *c = avcodec_alloc_context3(codec);
    if (!c) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    enc->video_stream = st;
    enc->video_ctx = c;
    // Stream specifiers of the codec options look at the type before the open.
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = codec->id;

    if (*enc->codec_tag) {
        char *end = nullptr;
        errno = 0;
        // The text is taken as a number if all of it parses, with base 0 allowing hex and octal,
        // and otherwise as up to four characters padded with zero bytes. "avc1" gives 0x31637661,
        // the same tag as the text "0x31637661". A text of digits such as "1234" is therefore a
        // number, not four characters.
        unsigned long v = strtoul(enc->codec_tag, &end, 0);
        if (end && *end == 0 && errno == 0) {
            c->codec_tag = static_cast<unsigned>(v);
        } else {
            char t[4] = {};
            memcpy(t, enc->codec_tag, std::min<size_t>(4, strlen(enc->codec_tag)));
            c->codec_tag = MKTAG(t[0], t[1], t[2], t[3]);
        }
    }
    // Containers such as MP4 keep the codec headers once in the file header instead of in the
    // packets. The flag must be set before the encoder is opened, since that is when extradata is
    // produced.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    int want = enc->enc_pix_fmt;
    if (codec->pix_fmts) {
        bool supported = false;
        for (const AVPixelFormat *p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p) {
            KW_LOG(AV_LOG_DEBUG, " *p:%d \n", *p);
            if (*p == want) supported = true;
        }
        // Takes the listed format that loses least in a conversion from the wanted one. The 0 says
        // that alpha in the source is of no concern. An encoder without a format list gets the
        // wanted format unchanged.
        if (!supported) want = avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, AVPixelFormat(want), 0, nullptr);
    }
    const bool format_changed = want != enc->enc_pix_fmt;
    if (format_changed) {
        enc->enc_pix_fmt = want;
        // The picture was allocated for the old format, so its planes and line sizes no longer
        // fit. av_frame_free also clears the pointer, so a failed allocation leaves null and not a
        // stale frame.
        av_frame_free(&enc->enc_picture);
        enc->enc_picture = MediaEncoderMakePicture(want, enc->out_width, enc->out_height);
        if (!enc->enc_picture) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        // The packet modes hand over 4:2:0 or NV12 pictures only.
        if (!IsPacketModeFormat(want)) enc->packet_mode = 0;
    }
    c->pix_fmt = AVPixelFormat(want);
    c->width = enc->out_width;
    c->height = enc->out_height;
    // This must come before full_range is worked out, because mjpeg can run with a plain YUV
    // format that would not count as full range by its format alone.
    if (!strcmp(codec->name, "mjpeg")) c->color_range = AVCOL_RANGE_JPEG;
    // Full-range encoders get full-range pictures on every path (libyuv's J420
    // conversions, a range-expanding copy, or the scaler's range set).
    enc->full_range = c->color_range == AVCOL_RANGE_JPEG || want == AV_PIX_FMT_YUVJ420P ||
                      want == AV_PIX_FMT_YUVJ422P || want == AV_PIX_FMT_YUVJ444P;
    // Runs after enc_pix_fmt and full_range have their final values. In the first case sws may
    // still be null, which sws_freeContext accepts; in the second, a scaler is rebuilt only if one
    // already exists.
    if ((format_changed && enc->src_picture) || (enc->full_range && enc->sws)) {
        // The scaler was made for the old format or range: make it again.
        sws_freeContext(enc->sws);
        enc->sws = kw::enc::MakeScaler(enc, enc->src_width, enc->src_height, enc->src_pix_fmt);
        if (!enc->sws) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }

    char text[64];
    // The rate goes through text with three decimals so that FFmpeg's parser can turn it into a
    // fraction: 29.97 becomes "29.970" and then 2997/100. A rate below 0.0005 prints as "0.000"
    // and is rejected.
    snprintf(text, sizeof(text), "%.3f", enc->fps);
    AVRational rate{0, 1};
    if (av_parse_video_rate(&rate, text) < 0 || rate.num <= 0 || rate.den <= 0)
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (codec->supported_framerates) {
        // Some encoders, such as mpeg2video, accept only listed rates. There 2997/100 moves to the
        // nearest entry, 30000/1001, and enc->fps below becomes about 29.97003.
        rate = codec->supported_framerates[av_find_nearest_q_idx(rate, codec->supported_framerates)];
    }
    // Frame numbers follow the encoder's rate, so the chosen rate is the one used.
    enc->fps = av_q2d(rate);
    c->framerate = rate;
    // The time base is the inverse of the rate, so one tick is one frame and a frame's number can
    // serve as its timestamp.
    c->time_base = av_inv_q(rate);
    st->time_base = c->time_base;
    st->avg_frame_rate = rate;

    if (enc->display_aspect != 0.0) {
        // Turns the aspect of the whole picture into the aspect of one pixel. For 720x576 shown at
        // 16:9 this is 576 * 16/9 / 720 = 1.4222, or 64/45. The limit of 255 keeps both terms
        // within eight bits.
        AVRational sar = av_d2q(double(enc->out_height) * enc->display_aspect / enc->out_width, 255);
        KW_LOG(AV_LOG_DEBUG, "aspect:%.3f w:%d h:%d sample_aspect_ratio: %d/%d", enc->display_aspect,
               enc->out_width, enc->out_height, sar.num, sar.den);
        c->sample_aspect_ratio = sar;
        st->sample_aspect_ratio = sar;
    }
    if (!c->rc_initial_buffer_occupancy) c->rc_initial_buffer_occupancy = c->rc_buffer_size * 3 / 4;
    if (!strcmp(codec->name, "mpeg4")) {
        c->profile = FF_PROFILE_MPEG4_SIMPLE;
        c->level = 3;
    }
    snprintf(text, sizeof(text), "%d", enc->video_bitrate);
    // The bit rate travels as an option and not as a context field: FilterCodecOptions matches "v"
    // to this stream and hands "b" to the encoder at open. An earlier "b:v" entry is replaced. The
    // dictionary copies the text, so the local buffer may go out of scope.
    av_dict_set(&enc->codec_opts, "b:v", text, 0);
    return 1;
}

// ------------------------------------------------------------------ audio stream

namespace {

// The bit rate an audio encoder takes nearest to the one asked: MPEG audio layer II
// accepts only the rates of its table (kb/s, by sample rate), any other rate makes its
// open fail; other encoders take what they are given.
int64_t AudioBitrateFor(AVCodecID id, int sample_rate, int64_t wanted) {
    if (id != AV_CODEC_ID_MP2) return wanted;
    static const int kMpeg1[] = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
    static const int kMpeg2[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    // MPEG-1 sample rates start at 32000; the lower ones belong to MPEG-2 and use the second
    // table. Both tables have 14 entries, which the loop below counts on.
    const int *table = sample_rate >= 32000 ? kMpeg1 : kMpeg2;
    int64_t best = table[0] * 1000LL;
    for (int i = 0; i < 14; ++i) {
        const int64_t r = table[i] * 1000LL;
        // Strictly less keeps the lower rate on a tie, as the tables rise: at 48000 Hz a request
        // for 144000 lies midway between 128000 and 160000 and gives 128000. A request outside the
        // table ends at its nearest end.
        if (std::llabs(r - wanted) < std::llabs(best - wanted)) best = r;
    }
    if (best != wanted)
        KW_LOG(AV_LOG_VERBOSE, "NewAudioStream bit rate %lld for %lld\n", static_cast<long long>(best),
               static_cast<long long>(wanted));
    return best;
}

}  // namespace

// Prepares the audio encoder context and, where needed, the resampler that feeds it. The sample
// rate and format the encoder accepts are written back to enc before the resampler is built, so
// that its output matches what the encoder will be opened with.
int NewAudioStream(MediaEncoder *enc) {
    if (!enc || !enc->fmt_ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    AVFormatContext *oc = enc->fmt_ctx;
    const AVCodec *codec = nullptr;
    int ret = FindEncoder("NewAudioStream", enc->audio_codec, oc->oformat->audio_codec, &codec);
    if (ret <= 0) return ret;
    if (codec->type != AVMEDIA_TYPE_AUDIO) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    AVStream *st = avformat_new_stream(oc, nullptr);
    if (!st) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    AVCodecContext *c = avcodec_alloc_context3(codec);
    if (!c) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    enc->audio_stream = st;
    enc->audio_ctx = c;
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = codec->id;
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    int rate = enc->out_sample_rate;
    if (codec->supported_samplerates) {
        int best = 0;
        // The list ends with a zero. The nearest rate wins, and on a tie the one listed first:
        // with 48000, 24000 and 16000 on offer, 22050 becomes 24000. An empty list leaves the
        // requested rate as it is.
        for (const int *p = codec->supported_samplerates; *p; ++p)
            if (!best || std::abs(*p - rate) < std::abs(best - rate)) best = *p;
        if (best && best != rate) {
            KW_LOG(AV_LOG_WARNING, "Requested sampling rate unsupported using closest supported (%d)\n", best);
            rate = best;
        }
    }
    enc->out_sample_rate = rate;
    if (codec->sample_fmts) {
        bool found = false;
        for (const AVSampleFormat *p = codec->sample_fmts; *p != AV_SAMPLE_FMT_NONE; ++p)
            if (*p == enc->out_sample_fmt) found = true;
        if (!found) {
            // The first listed format is used, not the closest one. FFmpeg's own AAC encoder lists
            // only planar float, so 16-bit output turns into planar float here and a resampler is
            // needed below.
            AVSampleFormat first = codec->sample_fmts[0];
            KW_LOG(AV_LOG_WARNING, "Incompatible sample format '%s' for codec '%s', auto-selecting format '%s'\n",
                   av_get_sample_fmt_name(AVSampleFormat(enc->out_sample_fmt)), codec->name,
                   av_get_sample_fmt_name(first));
            if (codec->capabilities & AV_CODEC_CAP_LOSSLESS) KW_LOG(AV_LOG_WARNING, "Conversion will not be lossless.\n");
            enc->out_sample_fmt = first;
        }
    }
    c->sample_fmt = AVSampleFormat(enc->out_sample_fmt);
    c->sample_rate = rate;
    // One tick is one sample, so timestamps count samples per channel.
    c->time_base = AVRational{1, rate};
    st->time_base = c->time_base;
    av_channel_layout_default(&c->ch_layout, enc->out_channels);
    c->bit_rate = AudioBitrateFor(codec->id, rate, enc->audio_bitrate);

    // The source is taken as interleaved 16-bit samples. If channels, rate and format already
    // agree, samples need no conversion and swr stays null. A resampler that already exists is
    // kept as it is.
    if ((enc->src_channels == enc->out_channels && enc->src_sample_rate == rate &&
         enc->out_sample_fmt == AV_SAMPLE_FMT_S16) ||
        enc->swr)
        return 1;
    AVChannelLayout in_layout, out_layout;
    av_channel_layout_default(&in_layout, enc->src_channels);
    av_channel_layout_default(&out_layout, enc->out_channels);
    ret = swr_alloc_set_opts2(&enc->swr, &out_layout, AVSampleFormat(enc->out_sample_fmt), rate, &in_layout,
                              AV_SAMPLE_FMT_S16, enc->src_sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    if (ret < 0 || !enc->swr || swr_init(enc->swr) < 0) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    if (!enc->resample_buffer) {
        // Room for four seconds of output per channel, 192000 samples at 48000 Hz. A single
        // conversion must not be given a larger output count than resample_samples.
        enc->resample_samples = rate * 4;
        // This makes two allocations, the pointer array and the sample data at its first entry,
        // and both have to be freed.
        if (av_samples_alloc_array_and_samples(&enc->resample_buffer, &enc->resample_linesize, enc->out_channels,
                                               enc->resample_samples, AVSampleFormat(enc->out_sample_fmt), 0) < 0) {
            enc->resample_buffer = nullptr;
            return KW_ERR(SLIDE_ERR_NO_MEMORY);
        }
    }
    return 1;
}

// ------------------------------------------------------------------ encoders

int StreamSpecifierMatch(AVFormatContext *s, AVStream *st, const char *specifier) {
    // Returns 1 for a match, 0 for none and a negative error for a malformed specifier. It accepts
    // an empty text (any stream), an index, a type letter with an optional position, and "p:" with
    // a program id and an optional position. A form that starts well but has trailing characters
    // drops out of its branch to the error at the end.
    if (!s || !st || !specifier) return AVERROR(EINVAL);
    if (!*specifier) return 1;
    if (*specifier >= '0' && *specifier <= '9') {
        char *end = nullptr;
        long idx = strtol(specifier, &end, 0);
        if (*end == 0) return idx == st->index ? 1 : 0;
    } else if (strchr("vasdt", *specifier) && (specifier[1] == 0 || specifier[1] == ':')) {
        AVMediaType type;
        switch (*specifier) {
        case 'v': type = AVMEDIA_TYPE_VIDEO; break;
        case 'a': type = AVMEDIA_TYPE_AUDIO; break;
        case 's': type = AVMEDIA_TYPE_SUBTITLE; break;
        case 'd': type = AVMEDIA_TYPE_DATA; break;
        default: type = AVMEDIA_TYPE_ATTACHMENT; break;
        }
        if (specifier[1] == 0) return st->codecpar->codec_type == type ? 1 : 0;
        char *end = nullptr;
        long nth = strtol(specifier + 2, &end, 0);
        if (specifier[2] && *end == 0 && nth >= 0) {
            if (st->codecpar->codec_type != type) return 0;
            long k = 0;
            // Counts only streams of the same type, in container order. With video, audio, audio,
            // "a:1" matches the stream with index 2: the first audio stream moves k to 1, and the
            // second is then compared with it.
            for (unsigned i = 0; i < s->nb_streams; ++i) {
                if (s->streams[i]->codecpar->codec_type != type) continue;
                if (s->streams[i] == st) return k == nth ? 1 : 0;
                ++k;
            }
            return 0;
        }
    } else if (specifier[0] == 'p' && specifier[1] == ':') {
        char *end = nullptr;
        long id = strtol(specifier + 2, &end, 0);
        if (end != specifier + 2 && (*end == 0 || *end == ':')) {
            // -1 means no position was given, so "p:5" matches any stream of program 5, while
            // "p:5:0" matches only the first stream in that program's own list.
            long nth = -1;
            if (*end == ':') {
                char *e2 = nullptr;
                nth = strtol(end + 1, &e2, 0);
                if (e2 == end + 1 || *e2 != 0 || nth < 0) goto invalid;
            }
            for (unsigned i = 0; i < s->nb_programs; ++i) {
                const AVProgram *p = s->programs[i];
                if (p->id != id) continue;
                for (unsigned j = 0; j < p->nb_stream_indexes; ++j) {
                    if (int(p->stream_index[j]) != st->index) continue;
                    return (nth < 0 || long(j) == nth) ? 1 : 0;
                }
            }
            return 0;
        }
    }
invalid:
    KW_LOG(AV_LOG_ERROR, "Invalid stream specifier: %s.", specifier);
    return AVERROR(EINVAL);
}

int EncoderThreadCount(int threads, int width, int height, AVCodecID id) {
    // These two codecs get one thread even if the caller asked for more, because the test comes
    // before the caller's count is looked at.
    if (id == AV_CODEC_ID_VP8 || id == AV_CODEC_ID_VP9) return 1;
    if (threads >= 1) return threads;
    // x264 picks its own count from the machine (frame threads and look-ahead
    // threads); two threads, or one above 1080p, left a 4K export on one busy core.
    if (id == AV_CODEC_ID_H264) return 0;
    // The limit is 1920 * 1080, so 1080p itself still gets two threads and 3840x2160 gets one. The
    // cast keeps the product from overflowing an int.
    return int64_t(width) * height <= 2073600 ? 2 : 1;
}

namespace {

// The codec options that apply to this stream's encoder.
AVDictionary *FilterCodecOptions(MediaEncoder *enc, AVStream *st, const AVCodec *codec) {
    // Builds a new dictionary that the caller must free; codec_opts itself is not changed. Null is
    // FFmpeg's empty dictionary, returned when nothing applies and also when a specifier is
    // malformed.
    AVDictionary *out = nullptr;
    int flags = AV_OPT_FLAG_ENCODING_PARAM;
    char prefix = 0;
    switch (codec->type) {
    case AVMEDIA_TYPE_VIDEO: prefix = 'v'; flags |= AV_OPT_FLAG_VIDEO_PARAM; break;
    case AVMEDIA_TYPE_AUDIO: prefix = 'a'; flags |= AV_OPT_FLAG_AUDIO_PARAM; break;
    case AVMEDIA_TYPE_SUBTITLE: prefix = 's'; flags |= AV_OPT_FLAG_SUBTITLE_PARAM; break;
    default: break;
    }
    const AVClass *cc = avcodec_get_class();
    const AVDictionaryEntry *t = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, which makes this a walk over
    // the whole dictionary.
    while ((t = av_dict_get(enc->codec_opts, "", t, AV_DICT_IGNORE_SUFFIX))) {
        std::string key = t->key;
        size_t colon = key.find(':');
        // Only the first colon splits the key, so "b:a:0" becomes option "b" with specifier "a:0".
        // The specifier has to be cut off because the encoder knows only the bare name.
        if (colon != std::string::npos) {
            int m = StreamSpecifierMatch(enc->fmt_ctx, st, key.c_str() + colon + 1);
            if (m < 0) {
                av_dict_free(&out);
                return nullptr;
            }
            if (m == 0) continue;
            key.resize(colon);
        }
        // The lookup runs on option classes without a live object, which is what
        // AV_OPT_SEARCH_FAKE_OBJ permits. General codec options are tried first, then the
        // encoder's private ones, such as "crf" for libx264.
        if (av_opt_find(const_cast<AVClass **>(&cc), key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) ||
            (codec->priv_class &&
             av_opt_find(const_cast<AVClass **>(&codec->priv_class), key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ)))
            av_dict_set(&out, key.c_str(), t->value, 0);
        else if (prefix && key[0] == prefix &&
                 av_opt_find(const_cast<AVClass **>(&cc), key.c_str() + 1, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ))
            av_dict_set(&out, key.c_str() + 1, t->value, 0);
    }
    return out;
}

}  // namespace

AVDictionary *MediaEncoderStreamOptions(MediaEncoder *enc, AVStream *st, const AVCodec *codec) {
    // Gives code outside this file the same filtering that OpenCodec uses; the returned dictionary
    // belongs to the caller.
    return FilterCodecOptions(enc, st, codec);
}

// Opens the encoders prepared by NewVideoStream and NewAudioStream, so it must run after both and
// before the container header is written. It stops at the first failure and leaves encoders opened
// earlier in the loop open.
int OpenCodec(MediaEncoder *enc) {
    if (!enc || !enc->fmt_ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    for (unsigned i = 0; i < enc->fmt_ctx->nb_streams; ++i) {
        AVStream *st = enc->fmt_ctx->streams[i];
        AVCodecContext *c = st == enc->video_stream ? enc->video_ctx : st == enc->audio_stream ? enc->audio_ctx : nullptr;
        if (!c) continue;  // a copied stream
        const AVCodec *codec = c->codec ? avcodec_find_encoder_by_name(c->codec->name) : nullptr;
        if (!codec) return KW_ERR(SLIDE_ERR_NOT_SUPPORTED);
        AVDictionary *opts = FilterCodecOptions(enc, st, codec);
        // Set before the open, as the threads are started there. A "threads" entry in codec_opts
        // still wins, because avcodec_open2 applies the dictionary on top of the context's fields.
        if (codec->type == AVMEDIA_TYPE_VIDEO)
            c->thread_count = EncoderThreadCount(enc->threads, enc->out_width, enc->out_height, codec->id);
        int ret = avcodec_open2(c, codec, &opts);
        // avcodec_open2 leaves the options it did not use in opts, so the dictionary is freed
        // whether the open succeeded or not.
        av_dict_free(&opts);
        if (ret < 0) {
            KW_LOG(AV_LOG_ERROR, "OpenCodec avcodec_open2 failed!\n");
            if (codec->type == AVMEDIA_TYPE_VIDEO) return KW_ERR(SLIDE_ERR_VIDEO_ENCODER_OPEN);
            if (codec->type == AVMEDIA_TYPE_AUDIO) return KW_ERR(SLIDE_ERR_AUDIO_ENCODER_OPEN);
            return KW_ERR(SLIDE_ERR_FAILED);
        }
        // The copy has to follow the open, since the encoder fills in extradata and may adjust
        // other fields there, and the muxer reads codecpar, not the context.
        if (avcodec_parameters_from_context(st->codecpar, c) < 0) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        st->time_base = c->time_base;
    }
    return 1;
}
