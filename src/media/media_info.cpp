// Media probing: GetMediaInfo, DetectMediaTypeWithAttr and the media-information
// exports.
#include "media/media_info.h"

#include "common/common.h"
#include "common/guard.h"
#include "common/input_file.h"
#include "common/ownership.h"
#include "common/picture_limit.h"
#include "common/sync.h"
#include "platform/platform.h"
#include "platform/still_picture.h"

#include <kerrow/apng.h>
#include <kerrow/png_reader.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/rational.h>
}

static_assert(sizeof(MediaAudioInfo) == 144);
static_assert(offsetof(MediaAudioInfo, szCodecName) == 0);
static_assert(offsetof(MediaAudioInfo, nChannels) == 128);
static_assert(offsetof(MediaAudioInfo, nSampleRate) == 132);
static_assert(offsetof(MediaAudioInfo, nBitrate) == 136);
static_assert(offsetof(MediaAudioInfo, nReserved) == 140);

static_assert(sizeof(MediaVideoInfo) == 240);
static_assert(offsetof(MediaVideoInfo, szCodecName) == 0);
static_assert(offsetof(MediaVideoInfo, nWidth) == 128);
static_assert(offsetof(MediaVideoInfo, nHeight) == 132);
static_assert(offsetof(MediaVideoInfo, nBitrate) == 136);
static_assert(offsetof(MediaVideoInfo, nReserved1) == 140);
static_assert(offsetof(MediaVideoInfo, dFrameRate) == 144);
static_assert(offsetof(MediaVideoInfo, dDisplayAspect) == 152);
static_assert(offsetof(MediaVideoInfo, nReserved2) == 160);
static_assert(offsetof(MediaVideoInfo, nRotation) == 168);
static_assert(offsetof(MediaVideoInfo, szProfile) == 172);

namespace {

constexpr int kSmallProbeSize = 12800;
constexpr int kLargeProbeSize = 5000000;
// The WebP library takes paths of at most this many UTF-16 units.
constexpr size_t kWebpPathUnits = 2048;
// WebpInfo's answer for a path that does not fit the WebP library's field.
constexpr int kPathTooLong = -2;

// The text from the last '.' of the path, or null without one.
const char *Extension(const char *path) { return kw::PathExtension(path); }

// Case-insensitive prefix test of the extension over `n` characters.
bool ExtIs(const char *ext, const char *what, size_t n) { return ext && strncasecmp(ext, what, n) == 0; }

// Case-insensitive test of the whole extension.
bool ExtEquals(const char *ext, const char *what) { return ext && strcasecmp(ext, what) == 0; }

// Copies the name of the decoder registered for `id` (bounded, terminated); leaves
// `dst` alone when FFmpeg has none.
void CopyCodecName(char (&dst)[128], AVCodecID id) {
    const AVCodec *codec = avcodec_find_decoder(id);
    if (!codec || !codec->name) return;
    std::strncpy(dst, codec->name, sizeof(dst) - 1);
    dst[sizeof(dst) - 1] = '\0';
}

double StreamFrameRate(const AVStream *st) {
    AVRational r = st->avg_frame_rate;
    if (r.num == 0 || r.den == 0) r = st->r_frame_rate;
    if (r.num == 0 || r.den == 0) return 0.0;  // no rate stated: 0, never NaN
    return static_cast<double>(r.num) / static_cast<double>(r.den);
}

bool IsQuarterTurn(int rotation) { return rotation == 90 || rotation == 270; }

// Fills the video record from the first video stream.
void FillVideoInfo(const AVStream *st, MediaVideoInfo *video) {
    const AVCodecParameters *par = st->codecpar;
    // This file's own rotation decides the swap and the aspect; without a display
    // matrix the record's rotation field keeps what the caller had in it.
    int rotation = 0;
    if (av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
        rotation = GetStreamRotation(st);
        KW_LOG(AV_LOG_DEBUG, "GetMediaInfo szRotate:%d  \r\n", rotation);
        video->nRotation = rotation;
    }
    if (IsQuarterTurn(rotation)) {
        video->nWidth = par->height;
        video->nHeight = par->width;
    } else {
        video->nWidth = par->width;
        video->nHeight = par->height;
    }
    video->nBitrate = static_cast<int32_t>(static_cast<uint32_t>(par->bit_rate));
    CopyCodecName(video->szCodecName, par->codec_id);
    video->dFrameRate = StreamFrameRate(st);

    const AVRational sar = par->sample_aspect_ratio;
    if (sar.num != 0 && sar.den != 0) {
        int num = 0, den = 0;
        av_reduce(&num, &den, static_cast<int64_t>(sar.num) * par->width,
                  static_cast<int64_t>(sar.den) * par->height, 1024 * 1024);
        double aspect = den != 0 ? static_cast<double>(num) / den : 0.0;
        if (IsQuarterTurn(rotation) && aspect > 0) aspect = 1.0 / aspect;
        video->dDisplayAspect = aspect;
    }

    if (par->codec_id == AV_CODEC_ID_H264) {
        std::strncpy(video->szProfile, H264ProfileName(par->profile), sizeof(video->szProfile) - 1);
        video->szProfile[sizeof(video->szProfile) - 1] = '\0';
    }
}

void FillAudioInfo(const AVStream *st, MediaAudioInfo *audio) {
    const AVCodecParameters *par = st->codecpar;
    audio->nChannels = par->ch_layout.nb_channels;
    audio->nSampleRate = par->sample_rate;
    audio->nBitrate = static_cast<int32_t>(static_cast<uint32_t>(par->bit_rate));
    CopyCodecName(audio->szCodecName, par->codec_id);
}

bool AudioIncomplete(const AVCodecParameters *par) {
    return par->ch_layout.nb_channels == 0 || par->sample_rate == 0 || par->codec_id == AV_CODEC_ID_NONE ||
           par->format == AV_SAMPLE_FMT_NONE;
}

bool VideoIncomplete(const AVCodecParameters *par) {
    return par->width == 0 || par->height == 0 || par->codec_id == AV_CODEC_ID_NONE || par->bit_rate == 0 ||
           par->format == AV_PIX_FMT_NONE;
}

// The readers of other file kinds that the detection asks first or last.

// Animated PNG: 1 or more for an animated PNG of at least two frames.
int ApngInfo(const char *path, int *width, int *height, int64_t *duration) {
    return apiApngGetMediaInfo(path, width, height, nullptr, duration);
}

// WebP through the WebP library (UTF-16 path): above 0 on success, kPathTooLong
// when the path does not fit the library's field (it is never cut).
int WebpInfo(const char *path, int *width, int *height, int *frames, int64_t *duration_ms) {
    std::u16string wide;
    if (!kw::platform::Utf8ToUtf16(path, wide)) return 0;
    if (wide.size() >= kWebpPathUnits) return kPathTooLong;
    int ms = 0;
    const int ret = apiWebpGetInfo(wide.c_str(), width, height, frames, &ms);
    if (ret > 0 && duration_ms) *duration_ms = ms;
    return ret;
}

// Pictures that FFmpeg cannot open: true when the still-picture layer reads a
// picture's size from the file's header (media information decodes no picture).
bool StillPictureReadable(const char *path, int *width, int *height) {
    return GDIPlusReadImageAttr(path, width, height) == 1;
}

// The stream probe of media information, which reads headers without decoding a
// picture: a picture file's size, which FFmpeg finds only by decoding, is read from
// the file's own header by the still-picture layer.
int ProbeStreams(AVFormatContext *ic, const char *path) {
    const int r = kw::FindStreamInfo(ic, kw::ProbePictures::kHeadersOnly);
    if (r < 0) return r;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        AVCodecParameters *par = ic->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        int w = 0, h = 0;
        if ((par->width <= 0 || par->height <= 0) && kw::platform::StillReadSize(path, &w, &h)) {
            par->width = w;
            par->height = h;
        }
        break;
    }
    return r;
}

}  // namespace

int GetStreamRotation(const AVStream *st) {
    if (!st) return 0;
    size_t size = 0;
    const uint8_t *matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!matrix || size < 9 * sizeof(int32_t)) return 0;
    const double angle = av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix));
    if (std::isnan(angle)) return 0;
    long rotation = std::lround(-angle) % 360;
    if (rotation < 0) rotation += 360;
    return static_cast<int>(rotation);
}

const char *H264ProfileName(int profile) {
    if (profile <= 0) return "main";
    if (profile >= 2048)
        profile -= 2048;  // intra flag
    else if (profile >= 512)
        profile -= 512;  // constrained flag
    switch (profile) {
    case 66: return "baseline";
    case 77: return "main";
    case 88: return "extended";
    case 100: return "high";
    default: return "main";
    }
}

AVFormatContext *GetMediaInfo(const char *path, int64_t *duration, MediaAudioInfo *audio, MediaVideoInfo *video) {
    kw::FFmpegInit();
    if (!path || !*path) return nullptr;

    int probe_size = ExtEquals(Extension(path), ".aac") ? kLargeProbeSize : kSmallProbeSize;
    AVFormatContext *ic = nullptr;
    for (;;) {
        int audio_index = -1, video_index = -1;
        if (ic) avformat_close_input(&ic);
        ic = avformat_alloc_context();
        if (!ic) return nullptr;
        const int64_t t_open = kw::platform::MonotonicMs();
        if (kw::OpenHostFile(&ic, path) < 0) return nullptr;  // frees ic
        ic->probesize = probe_size;
        const int64_t t_probe = kw::platform::MonotonicMs();
        const int probe_ret = ProbeStreams(ic, path);
        const int64_t t_done = kw::platform::MonotonicMs();
        KW_LOG(AV_LOG_DEBUG, "GetMediaInfo open:%lld ms probe:%lld ms\n", static_cast<long long>(t_probe - t_open),
               static_cast<long long>(t_done - t_probe));
        if (probe_ret < 0) {
            KW_LOG(AV_LOG_ERROR, "GetMediaInfo avformat_find_stream_info failed! probesize:%d\n", probe_size);
            if (probe_size < kLargeProbeSize) {
                probe_size = kLargeProbeSize;
                continue;
            }
            avformat_close_input(&ic);
            return nullptr;
        }

        bool incomplete = false;
        for (unsigned i = 0; i < ic->nb_streams && !incomplete; ++i) {
            const AVStream *st = ic->streams[i];
            const AVCodecParameters *par = st->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_AUDIO && audio_index < 0) {
                audio_index = static_cast<int>(i);
                if (probe_size < kLargeProbeSize && AudioIncomplete(par)) {
                    incomplete = true;
                } else if (audio) {
                    FillAudioInfo(st, audio);
                }
            } else if (par->codec_type == AVMEDIA_TYPE_VIDEO && video_index < 0) {
                video_index = static_cast<int>(i);
                if (probe_size < kLargeProbeSize && VideoIncomplete(par)) {
                    incomplete = true;
                } else if (video) {
                    FillVideoInfo(st, video);
                }
            }
        }
        if (incomplete) {
            KW_LOG(AV_LOG_VERBOSE, "GetMediaInfo failed! probesize:%d\n", probe_size);
            probe_size = kLargeProbeSize;
            continue;
        }

        // A video stream without a bit rate of its own gets the container's, less
        // this file's audio.
        if (video && video_index >= 0 && video->nBitrate <= 0 && ic->bit_rate > 0) {
            int64_t rate = ic->bit_rate;
            if (audio && audio_index >= 0) rate -= static_cast<uint32_t>(ic->streams[audio_index]->codecpar->bit_rate);
            video->nBitrate = rate > 0 ? static_cast<int32_t>(static_cast<uint32_t>(rate)) : 0;
        }
        break;
    }

    if (ic->duration < 0) DetectMediaTypeWithAttr(path, &ic->duration, nullptr, nullptr, nullptr);
    if (ic->duration < 0) ic->duration = 0;  // unknown: 0, never FFmpeg's no-time value
    if (duration) *duration = ic->duration;
    ic->interrupt_callback.callback = nullptr;
    ic->interrupt_callback.opaque = nullptr;
    KW_LOG(AV_LOG_DEBUG, "GetMediaInfo OUT\n");
    return ic;
}

namespace {

// The length of a file that states none, from its packets: the end of the latest
// packet (its presentation time, else its decoding time, plus its duration) less the
// container's start (else the earliest packet's time), in microseconds. 0 when no
// packet carries a time, or the times make no length.
int64_t DurationFromPackets(AVFormatContext *ic) {
    kw::PacketPtr pkt = kw::MakePacket();
    if (!pkt) return 0;
    int64_t first = INT64_MAX, last_end = INT64_MIN;
    while (av_read_frame(ic, pkt.get()) >= 0) {
        const AVStream *st = ic->streams[pkt->stream_index];
        const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (ts != AV_NOPTS_VALUE) {
            const int64_t start = av_rescale_q(ts, st->time_base, AV_TIME_BASE_Q);
            const int64_t length = pkt->duration > 0 ? av_rescale_q(pkt->duration, st->time_base, AV_TIME_BASE_Q) : 0;
            int64_t end = 0;
            if (start != INT64_MIN && !__builtin_add_overflow(start, length, &end)) {
                first = std::min(first, start);
                last_end = std::max(last_end, end);
            }
        }
        av_packet_unref(pkt.get());
    }
    if (last_end == INT64_MIN) return 0;
    const int64_t origin = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : first;
    int64_t length = 0;
    if (__builtin_sub_overflow(last_end, origin, &length) || length < 0) return 0;
    return length;
}

// Probes the file with FFmpeg for DetectMediaTypeWithAttr. Answers the type, or -1
// when the file gives no stream (or cannot be opened), for the still-picture
// fallback.
int DetectWithFFmpeg(const char *path, const char *ext, int64_t *duration, int *width, int *height,
                     int *rotation) {
    AVFormatContext *raw = avformat_alloc_context();
    if (!raw) return -1;
    if (kw::OpenHostFile(&raw, path) < 0) return -1;  // frees raw
    kw::InputFormatPtr ic(raw);
    if (ProbeStreams(ic.get(), path) < 0) return -1;
    if (duration) *duration = ic->duration;

    int audio_index = -1, video_index = -1;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVStream *st = ic->streams[i];
        const AVCodecParameters *par = st->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && audio_index < 0) {
            audio_index = static_cast<int>(i);
        } else if (par->codec_type == AVMEDIA_TYPE_VIDEO && video_index < 0) {
            video_index = static_cast<int>(i);
            const int rot = GetStreamRotation(st);
            if (rotation) *rotation = rot;
            const bool swap = IsQuarterTurn(rot);
            if (width) *width = swap ? par->height : par->width;
            if (height) *height = swap ? par->width : par->height;
        }
    }

    if (ExtIs(ext, ".gif", 4)) {
        // The duration of a GIF is the time stamp of its last frame.
        int64_t candidate = 0;
        bool any_video = false;
        kw::PacketPtr pkt = kw::MakePacket();
        if (pkt) {
            while (av_read_frame(ic.get(), pkt.get()) >= 0) {
                const AVStream *st = ic->streams[pkt->stream_index];
                if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                    any_video = true;
                    const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
                    if (ts != AV_NOPTS_VALUE)
                        candidate = av_rescale_q(ts, st->time_base, AV_TIME_BASE_Q);
                    else
                        candidate += 100000;
                }
                av_packet_unref(pkt.get());
            }
        }
        if (!any_video || candidate == 0) candidate = 20000;
        KW_LOG(AV_LOG_DEBUG, "DetectMediaTypeWithAttr gif duration:%lld\n", static_cast<long long>(candidate));
        if (duration) *duration = candidate;
    } else if (duration && *duration < 0) {
        // Live and piped recordings state no length: it is read from their packets,
        // and a length that cannot be found is 0, never a time.
        *duration = DurationFromPackets(ic.get());
        KW_LOG(AV_LOG_DEBUG, "DetectMediaTypeWithAttr duration from packets:%lld\n", static_cast<long long>(*duration));
    }
    ic.reset();

    if (video_index >= 0 && audio_index >= 0) return 16;
    if (video_index >= 0) {
        if (ExtIs(ext, ".png", 4) || ExtIs(ext, ".jpg", 4) || ExtIs(ext, ".bmp", 4) || ExtIs(ext, ".jpeg", 5) ||
            ExtIs(ext, ".heic", 5) || ExtIs(ext, ".tif", 4) || ExtIs(ext, ".tiff", 5))
            return 3;
        return 15;
    }
    if (audio_index >= 0) return 9;
    return -1;
}

}  // namespace

int DetectMediaTypeWithAttr(const char *path, int64_t *duration, int *width, int *height, int *rotation) {
    if (!path) return 0;
    const char *ext = Extension(path);
    if (!ext) return 0;

    if (ExtIs(ext, ".tqex", 4) || ExtIs(ext, ".apng", 5) || ExtIs(ext, ".png", 4)) {
        if (ApngInfo(path, width, height, duration) >= 1) return 6;
    }
    if (ExtIs(ext, ".webp", 4)) {
        int w = 0, h = 0, frames = 0;
        int64_t ms = 0;
        if (WebpInfo(path, &w, &h, &frames, &ms) > 0) {
            if (width) *width = w;
            if (height) *height = h;
            if (duration) *duration = frames < 2 ? 40000 : ms * 1000;
            return 3;
        }
    }
    const int type = DetectWithFFmpeg(path, ext, duration, width, height, rotation);
    if (type >= 0) return type;
    return StillPictureReadable(path, width, height) ? 3 : 0;
}

namespace {

// Reads a file with FFmpeg, else (".webp") through the WebP library, into the
// records given: 1 or 0.
int ReadInto(const char *path, int64_t *duration, MediaAudioInfo *audio, MediaVideoInfo *video) {
    const bool webp = ExtEquals(Extension(path), ".webp");
    bool read = false;
    {
        // A probe of its own: no g_mutex_decode (see DetectMediaTypeWithAttr).
        kw::InputFormatPtr ic(GetMediaInfo(path, duration, audio, video));
        read = ic != nullptr;
        if (ic && webp) {
            // FFmpeg opens an animated WebP but cannot decode it and finds no size: that
            // is a file it cannot read, which the WebP library answers for.
            const int index = av_find_best_stream(ic.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
            if (index >= 0 && (ic->streams[index]->codecpar->width <= 0 || ic->streams[index]->codecpar->height <= 0))
                read = false;
        }
    }
    if (read) return 1;

    if (!webp) return 0;
    int w = 0, h = 0;
    int64_t ms = 0;
    const int ret = WebpInfo(path, &w, &h, nullptr, &ms);
    if (ret <= 0) return 0;  // a path too long for the library's field included
    if (video) {
        video->nWidth = w;
        video->nHeight = h;
        video->dFrameRate = 25.0;
    }
    if (duration) *duration = ms * 1000;
    return 1;
}

// ReadInto on copies of the caller's records, copied out only on success: a failure
// leaves every output as it was. 1 or 0, a bad path included.
int ReadMediaInfo(const char *path, int64_t *duration, MediaAudioInfo *audio, MediaVideoInfo *video) {
    if (!path || !*path) return 0;
    int64_t d = duration ? *duration : 0;
    MediaAudioInfo a;
    MediaVideoInfo v;
    if (audio) a = *audio;
    if (video) v = *video;
    if (ReadInto(path, duration ? &d : nullptr, audio ? &a : nullptr, video ? &v : nullptr) != 1) return 0;
    if (duration) *duration = d;
    if (audio) *audio = a;
    if (video) *video = v;
    return 1;
}

}  // namespace

KW_API int apiGetMediaInfo(const char *path, int64_t *duration, MediaAudioInfo *audio, MediaVideoInfo *video) {
    return kw::Guarded(0, 0, [&] { return ReadMediaInfo(path, duration, audio, video); });
}

KW_API int apiGetImageSize(const char *path, int32_t *size) {
    MediaVideoInfo video;
    std::memset(&video, 0, sizeof(video));
    const int ret = kw::Guarded(0, 0, [&] { return ReadMediaInfo(path, nullptr, nullptr, &video); });
    if (ret == 1 && size) {
        size[0] = video.nWidth;
        size[1] = video.nHeight;
    }
    return ret;
}

KW_API int apiGetMediaMetadataDescription(const char *path, char *buffer, int32_t *length) {
    if (!path || !*path || !length) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (*length < 0) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (buffer) std::memset(buffer, 0, static_cast<size_t>(*length));

    kw::FFmpegInit();
    AVFormatContext *raw = avformat_alloc_context();
    if (!raw) return KW_ERR(SLIDE_ERR_MEDIA_OPEN);
    if (kw::OpenHostFile(&raw, path) < 0) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    kw::InputFormatPtr ic(raw);
    if (kw::FindStreamInfo(ic.get(), kw::ProbePictures::kHeadersOnly) < 0) return KW_ERR(SLIDE_ERR_MEDIA_OPEN);
    const AVDictionaryEntry *tag = ic->metadata ? av_dict_get(ic->metadata, "description", nullptr, 0) : nullptr;
    if (!tag || !tag->value) return 1;
    const size_t len = std::strlen(tag->value);
    int ret = 1;
    if (buffer && *length != 0 && len <= static_cast<size_t>(*length) - 1) {
        std::memcpy(buffer, tag->value, len + 1);
    } else if (len + 1 > static_cast<size_t>(INT32_MAX)) {
        ret = KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    } else {
        *length = static_cast<int32_t>(len + 1);
        ret = 0;
    }
    return ret;
}
