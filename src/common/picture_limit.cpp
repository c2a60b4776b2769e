// The bound on decoded picture sizes, applied to FFmpeg's decoders and its probe.
#include "common/picture_limit.h"

#include <cstdio>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace kw {

void LimitPictureDecoder(AVCodecContext *ctx) {
    if (ctx) ctx->max_pixels = kMaxPicturePixels;
}

namespace {

// FFmpeg's demuxers of single pictures and of animated picture files.
bool PictureDemuxer(const AVInputFormat *f) {
    if (!f || !f->name) return false;
    const std::string_view name(f->name);
    return name.ends_with("_pipe") || name == "image2" || name == "gif" || name == "apng";
}

}  // namespace

int FindStreamInfo(AVFormatContext *ic, ProbePictures pictures) {
    if (!ic) return AVERROR(EINVAL);
    const unsigned n = ic->nb_streams;
    if (n == 0) return avformat_find_stream_info(ic, nullptr);
    std::vector<AVDictionary *> options;
    try {
        options.assign(n, nullptr);
    } catch (...) {
        return AVERROR(ENOMEM);
    }
    // A decoder allowed one pixel decodes no picture of a file's size.
    const bool headers_only = pictures == ProbePictures::kHeadersOnly && PictureDemuxer(ic->iformat);
    char bound[24];
    snprintf(bound, sizeof(bound), "%lld", headers_only ? 1LL : static_cast<long long>(kMaxPicturePixels));
    for (unsigned i = 0; i < n; ++i) {
        if (av_dict_set(&options[i], "max_pixels", bound, 0) < 0) {
            for (AVDictionary *&d : options) av_dict_free(&d);
            return AVERROR(ENOMEM);
        }
    }
    const int r = avformat_find_stream_info(ic, options.data());
    for (AVDictionary *&d : options) av_dict_free(&d);
    return r;
}

}  // namespace kw
