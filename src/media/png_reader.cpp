// pngLoad and its family: the first picture of a file through FFmpeg, with the
// still-picture layer as the fallback of pngLoad.
#include "media/png_reader.h"

#include <cstdlib>
#include <cstring>

#include <strings.h>

#include "common/codec_loop.h"
#include "common/common.h"
#include "common/ownership.h"
#include "media/pixel_ops.h"
#include "platform/still_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

static_assert(sizeof(PngImage) == 32, "PngImage is 32 bytes");
static_assert(offsetof(PngImage, width) == 0);
static_assert(offsetof(PngImage, height) == 4);
static_assert(offsetof(PngImage, pitch) == 8);
static_assert(offsetof(PngImage, data) == 16);
static_assert(offsetof(PngImage, error) == 24);

namespace {

// Opens `path`, reads its first packet and decodes it with the decoder of that
// packet's stream. 0 with the picture in `frame`, or a kind-2 code.
int DecodeFirstPicture(const char *path, AVFrame *frame) {
    AVFormatContext *raw = avformat_alloc_context();
    if (!raw) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    if (avformat_open_input(&raw, path, nullptr, nullptr) < 0) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);  // frees raw
    kw::InputFormatPtr fmt(raw);
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    kw::PacketPtr pkt = kw::MakePacket();
    if (!pkt || av_read_frame(fmt.get(), pkt.get()) < 0) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    const AVStream *st = fmt->streams[pkt->stream_index];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    kw::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    ctx->pkt_timebase = st->time_base;
    ctx->max_pixels = INT32_MAX / 4;  // width x height x 4 must fit the record's sizes
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    if (kw::DecodeOnePicture(ctx.get(), pkt.get(), frame) != 1) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    if (!kw::platform::StillSizeAcceptable(frame->width, frame->height) || frame->format < 0) {
        av_frame_unref(frame);
        return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    }
    return 0;
}

// Converts the picture to BGRA rows of width x 4 bytes in `img`. 0 or a kind-2 code.
int StoreBgra(const AVFrame *frame, PngImage *img) {
    const int w = frame->width, h = frame->height;
    const size_t row = static_cast<size_t>(w) * 4;
    uint8_t *data = static_cast<uint8_t *>(malloc(row * static_cast<size_t>(h)));
    if (!data) return KW_ERR(2);
    if (frame->format == AV_PIX_FMT_BGRA) {
        if (frame->linesize[0] == static_cast<int>(row)) {
            memcpy(data, frame->data[0], row * h);
        } else {
            for (int y = 0; y < h; ++y) memcpy(data + row * y, frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0], row);
        }
    } else {
        SwsContext *sws = sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_BGRA,
                                         SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!sws) {
            free(data);
            return KW_ERR(2);
        }
        uint8_t *dst[4] = {data, nullptr, nullptr, nullptr};
        int dst_stride[4] = {static_cast<int>(row), 0, 0, 0};
        int rows = sws_scale(sws, frame->data, frame->linesize, 0, h, dst, dst_stride);
        sws_freeContext(sws);
        if (rows != h) {
            free(data);
            return KW_ERR(2);
        }
    }
    img->width = w;
    img->height = h;
    img->pitch = static_cast<int32_t>(row);
    img->data = data;
    return 0;
}

// Converts the picture to `format` in a picture with rows packed without gaps and
// keeps its first plane. 0 or a kind-2 code.
int StoreFormat(const AVFrame *frame, AVPixelFormat format, PngImage *img) {
    const int w = frame->width, h = frame->height;
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
    if (!desc || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) || !sws_isSupportedOutput(format)) return KW_ERR(2);
    uint8_t *pic[4] = {nullptr};
    int linesize[4] = {0};
    if (av_image_alloc(pic, linesize, w, h, format, 1) < 0) return KW_ERR(2);
    int code = 0;
    const int64_t bytes = static_cast<int64_t>(linesize[0]) * h;
    uint8_t *data = nullptr;
    SwsContext *sws = nullptr;
    if (linesize[0] <= 0 || bytes > INT32_MAX) {
        code = KW_ERR(2);
        goto done;
    }
    sws = sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), w, h, format, SWS_BICUBIC, nullptr,
                         nullptr, nullptr);
    if (!sws) {
        code = KW_ERR(2);
        goto done;
    }
    if (sws_scale(sws, frame->data, frame->linesize, 0, h, pic, linesize) != h) {
        code = KW_ERR(2);
        goto done;
    }
    data = static_cast<uint8_t *>(malloc(static_cast<size_t>(bytes)));
    if (!data) {
        code = KW_ERR(2);
        goto done;
    }
    memcpy(data, pic[0], static_cast<size_t>(bytes));
    img->width = w;
    img->height = h;
    img->pitch = linesize[0];
    img->data = data;
done:
    sws_freeContext(sws);
    av_freep(&pic[0]);
    return code;
}

bool HasPngExtension(const char *dot) { return strncasecmp(dot, ".png", 4) == 0; }

}  // namespace

KW_API PngImage *pngLoad(const char *path) {
    if (!path) return nullptr;
    const char *dot = kw::PathExtension(path);
    if (!dot) return nullptr;
    const bool is_png = HasPngExtension(dot);
    PngImage *img = static_cast<PngImage *>(av_mallocz(sizeof(PngImage)));
    if (!img) return nullptr;
    AVFrame *frame = av_frame_alloc();
    int code = frame ? DecodeFirstPicture(path, frame) : KW_ERR(2);
    if (code == 0) code = StoreBgra(frame, img);
    av_frame_free(&frame);
    if (code == 0) {
        if (is_png) PremultipliedBGRA(img->width, img->height, img->pitch, img->data);
        return img;
    }
    img->error = code;
    KW_LOG(AV_LOG_ERROR, "pngLoad: err:%d\n", code);
    int w = 0, h = 0;
    uint8_t *pixels = GDIPlusReadImageFromFile(path, &w, &h);
    if (!pixels) {
        KW_LOG(AV_LOG_ERROR, "pngLoad GDIPlusReadImageFromFile err:%d\n", code);
        av_free(img);
        return nullptr;
    }
    img->data = pixels;
    img->width = w;
    img->height = h;
    img->pitch = w * 4;
    return img;
}

KW_API PngImage *pngLoadEx(const char *path, int format) {
    if (!path || !*path) return nullptr;
    PngImage *img = static_cast<PngImage *>(av_mallocz(sizeof(PngImage)));
    if (!img) return nullptr;
    AVFrame *frame = av_frame_alloc();
    int code = frame ? DecodeFirstPicture(path, frame) : KW_ERR(2);
    if (code == 0) code = StoreFormat(frame, static_cast<AVPixelFormat>(format), img);
    av_frame_free(&frame);
    if (code == 0) return img;
    img->error = code;
    KW_LOG(AV_LOG_ERROR, "pngLoad: err:%d\n", code);
    av_free(img);
    return nullptr;
}

KW_API int pngGetWidth(const PngImage *image) { return image ? image->width : -1; }
KW_API int pngGetHeight(const PngImage *image) { return image ? image->height : -1; }
KW_API int pngGetPitch(const PngImage *image) { return image ? image->pitch : -1; }
KW_API uint8_t *pngGetData(const PngImage *image) { return image ? image->data : nullptr; }

KW_API int pngGetData2(const PngImage *image, void *buffer, int *size) {
    if (!image || !size || !buffer || !image->data || image->pitch <= 0 || image->height <= 0) return 0;
    const int64_t bytes = static_cast<int64_t>(image->pitch) * image->height;
    if (*size < bytes) return 0;
    memcpy(buffer, image->data, static_cast<size_t>(bytes));
    *size = static_cast<int>(bytes);
    return 1;
}

KW_API int pngClose(PngImage *image) {
    if (!image) return 0;
    free(image->data);
    av_free(image);
    return 1;
}
