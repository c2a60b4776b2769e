// Hardware-encoder probes. Each answers 1 only when FFmpeg has the encoder and it
// opens on a small test picture; on a machine without the device it answers 0.
extern "C" {
#include <libavcodec/avcodec.h>
}

#define TAVRIN_API extern "C" __attribute__((visibility("default")))

namespace {

int ProbeEncoder(const char *name, AVPixelFormat fmt) {
    const AVCodec *codec = avcodec_find_encoder_by_name(name);
    if (!codec) return 0;
    AVCodecContext *c = avcodec_alloc_context3(codec);
    if (!c) return 0;
    c->width = 256;
    c->height = 144;
    c->pix_fmt = fmt;
    c->time_base = AVRational{1, 25};
    c->framerate = AVRational{25, 1};
    c->bit_rate = 400000;
    c->gop_size = 25;
    const int ret = avcodec_open2(c, codec, nullptr);
    avcodec_free_context(&c);
    return ret >= 0 ? 1 : 0;
}

}  // namespace

TAVRIN_API int nvenc_encode_support() { return ProbeEncoder("h264_nvenc", AV_PIX_FMT_YUV420P); }
TAVRIN_API int AMD_encode_support() { return ProbeEncoder("h264_amf", AV_PIX_FMT_NV12); }
TAVRIN_API int Intel_encode_support() { return ProbeEncoder("h264_qsv", AV_PIX_FMT_NV12); }
