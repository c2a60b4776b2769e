// The bound on decoded picture sizes, applied to FFmpeg's decoders and its probe.
#include "common/picture_limit.h"

#include <cstdio>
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

int FindStreamInfo(AVFormatContext *ic) {
    if (!ic) return AVERROR(EINVAL);
    const unsigned n = ic->nb_streams;
    if (n == 0) return avformat_find_stream_info(ic, nullptr);
    std::vector<AVDictionary *> options;
    try {
        options.assign(n, nullptr);
    } catch (...) {
        return AVERROR(ENOMEM);
    }
    char bound[24];
    snprintf(bound, sizeof(bound), "%lld", static_cast<long long>(kMaxPicturePixels));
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
