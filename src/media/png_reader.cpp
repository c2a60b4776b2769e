// pngLoad and its family: the first picture of a file through FFmpeg, with the
// still-picture layer as the fallback of pngLoad.
#include "media/png_reader.h"

#include <cstdlib>
#include <memory>
#include <cstring>

#include <strings.h>

#include "common/codec_loop.h"
#include "common/common.h"
#include "common/guard.h"
#include "common/input_file.h"
#include "common/ownership.h"
#include "common/picture_limit.h"
#include "media/pixel_ops.h"
#include "platform/still_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

// Decodes the first picture of a file into a heap-held PngImage, either as BGRA or as the first
// plane of a pixel format the caller picks, and gives out its fields through null-tolerant
// getters. Both loaders share one decode step that leaves a frame, then a store step that converts
// it into malloc memory and fills the PngImage only once everything has succeeded. The BGRA loader
// has a second reader to try when either step fails; the format loader returns null instead. A
// returned picture belongs to the caller until pngClose, which releases pixels and struct with
// different deallocators.
static_assert(sizeof(PngImage) == 32, "PngImage is 32 bytes");
static_assert(offsetof(PngImage, width) == 0);
static_assert(offsetof(PngImage, height) == 4);
static_assert(offsetof(PngImage, pitch) == 8);
// The three 4-byte fields end at byte 12; the pointer needs 8-byte alignment, so bytes 12 to 15
// are padding.
static_assert(offsetof(PngImage, data) == 16);
static_assert(offsetof(PngImage, error) == 24);

namespace {

// Opens `path`, reads its first packet and decodes it with the decoder of that
// packet's stream. 0 with the picture in `frame`, or a kind-2 code.
int DecodeFirstPicture(const char *path, AVFrame *frame) {
    // FFmpeg's frame and the copy made from it would be two pictures of a size the
    // file's data does not back.
    if (kw::platform::StillCutOffAndLarge(path)) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    AVFormatContext *raw = avformat_alloc_context();
    if (!raw) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    if (kw::OpenHostFile(&raw, path) < 0) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);  // frees raw
    // Ownership starts only here because a failed open has already freed the context; wrapping it
    // earlier would free it twice.
    kw::InputFormatPtr fmt(raw);
    if (kw::FindStreamInfo(fmt.get()) < 0) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    kw::PacketPtr pkt = kw::MakePacket();
    if (!pkt || av_read_frame(fmt.get(), pkt.get()) < 0) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    const AVStream *st = fmt->streams[pkt->stream_index];
    // Only the first packet counts: a file whose first packet belongs to an audio stream fails
    // here, even if a video stream follows.
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    kw::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    ctx->pkt_timebase = st->time_base;
    // The limits have to be on the context before avcodec_open2 and the decode that follow.
    kw::LimitPictureDecoder(ctx.get());
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    if (kw::DecodeOnePicture(ctx.get(), pkt.get(), frame) != 1) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    // Checked on the decoded frame, since a decoder may set a size that differs from the
    // container's parameters. The unref keeps the rule that a failure leaves no picture in the
    // frame.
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
    // Freed on every early return; malloc rather than av_malloc because pngClose releases the
    // pixels with free.
    std::unique_ptr<uint8_t, decltype(&free)> data(static_cast<uint8_t *>(malloc(row * static_cast<size_t>(h))), &free);
    if (!data) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    if (frame->format == AV_PIX_FMT_BGRA) {
        // Decoders often pad rows: at width 101 a row is 404 bytes, and a line size of 448 takes
        // the row-by-row path, which drops the padding.
        if (frame->linesize[0] == static_cast<int>(row)) {
            memcpy(data.get(), frame->data[0], row * h);
        } else {
            for (int y = 0; y < h; ++y)
                memcpy(data.get() + row * y, frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0], row);
        }
    } else {
        kw::SwsPtr sws(sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_BGRA,
                                      SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!sws) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
        uint8_t *dst[4] = {data.get(), nullptr, nullptr, nullptr};
        int dst_stride[4] = {static_cast<int>(row), 0, 0, 0};
        // With equal input and output sizes a full conversion reports h rows written; anything
        // else counts as failure.
        if (sws_scale(sws.get(), frame->data, frame->linesize, 0, h, dst, dst_stride) != h)
            return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    }
    // Written last, so after a failure the struct holds no pixels and LoadBgra can reuse it for
    // the fallback.
    img->width = w;
    img->height = h;
    img->pitch = static_cast<int32_t>(row);
    img->data = data.release();
    return 0;
}

// Converts the picture to `format` in a picture with rows packed without gaps and
// keeps its first plane. 0 or a kind-2 code.
int StoreFormat(const AVFrame *frame, AVPixelFormat format, PngImage *img) {
    const int w = frame->width, h = frame->height;
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
    // The format is a raw number from the caller: unknown values have no descriptor, and hardware
    // formats have no pixels that swscale could write.
    if (!desc || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) || !sws_isSupportedOutput(format))
        return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    uint8_t *pic[4] = {nullptr};
    int linesize[4] = {0};
    // Alignment 1 gives gapless rows. All planes lie in one block starting at pic[0], so owning
    // that pointer covers them all.
    if (av_image_alloc(pic, linesize, w, h, format, 1) < 0) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    kw::AvBufferPtr<> picture(pic[0]);
    // Size of the first plane only: YUV420P at 100 x 50 gives a line size of 100 and 5000 bytes,
    // and the chroma planes are dropped. The INT32_MAX bound keeps the byte count within the int
    // that pngGetData2 reports.
    const int64_t bytes = static_cast<int64_t>(linesize[0]) * h;
    if (linesize[0] <= 0 || bytes > INT32_MAX) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    kw::SwsPtr sws(sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), w, h, format, SWS_BICUBIC,
                                  nullptr, nullptr, nullptr));
    if (!sws) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    if (sws_scale(sws.get(), frame->data, frame->linesize, 0, h, pic, linesize) != h)
        return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    // Copied because the block from av_image_alloc belongs to FFmpeg's allocator, while pngClose
    // calls free on the pixels.
    auto *data = static_cast<uint8_t *>(malloc(static_cast<size_t>(bytes)));
    if (!data) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    memcpy(data, pic[0], static_cast<size_t>(bytes));
    img->width = w;
    img->height = h;
    img->pitch = linesize[0];
    img->data = data;
    return 0;
}

// Ignores case and expects the pointer to stand on the dot, so "a.PNG" matches.
bool HasPngExtension(const char *dot) { return strncasecmp(dot, ".png", 4) == 0; }

}  // namespace

namespace {

// A path without an extension is refused before anything is opened; LoadFormat has no such
// condition.
PngImage *LoadBgra(const char *path) {
    if (!path) return nullptr;
    const char *dot = kw::PathExtension(path);
    if (!dot) return nullptr;
    const bool is_png = HasPngExtension(dot);
    // Zeroed memory makes error 0 and data null until a step sets them.
    PngImage *img = static_cast<PngImage *>(av_mallocz(sizeof(PngImage)));
    if (!img) return nullptr;
    kw::FramePtr frame = kw::MakeFrame();
    int code = frame ? DecodeFirstPicture(path, frame.get()) : KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    if (code == 0) code = StoreBgra(frame.get(), img);
    // Gives back the decoded picture before the premultiply or the fallback, so it does not add to
    // their memory use.
    frame.reset();
    if (code == 0) {
        if (is_png) PremultipliedBGRA(img->width, img->height, img->pitch, img->data);
        return img;
    }
    // Stays set when the fallback succeeds, so a non-null result can carry a nonzero error along
    // with valid pixels.
    img->error = code;
    KW_LOG(AV_LOG_ERROR, "pngLoad: err:%d\n", code);
    int w = 0, h = 0;
    uint8_t *pixels = GDIPlusReadImageFromFile(path, &w, &h);
    if (!pixels) {
        KW_LOG(AV_LOG_ERROR, "pngLoad GDIPlusReadImageFromFile err:%d\n", code);
        av_free(img);
        return nullptr;
    }
    // The buffer passes to the picture as it is, so it must be one that free accepts and hold rows
    // of width x 4 bytes.
    img->data = pixels;
    img->width = w;
    img->height = h;
    img->pitch = w * 4;
    return img;
}

PngImage *LoadFormat(const char *path, int format) {
    if (!path || !*path) return nullptr;
    PngImage *img = static_cast<PngImage *>(av_mallocz(sizeof(PngImage)));
    if (!img) return nullptr;
    kw::FramePtr frame = kw::MakeFrame();
    int code = frame ? DecodeFirstPicture(path, frame.get()) : KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    if (code == 0) code = StoreFormat(frame.get(), static_cast<AVPixelFormat>(format), img);
    frame.reset();
    if (code == 0) return img;
    img->error = code;
    KW_LOG(AV_LOG_ERROR, "pngLoad: err:%d\n", code);
    av_free(img);
    return nullptr;
}

}  // namespace

// The loaders reach the still-picture layer's containers: no exception leaves them.
KW_API PngImage *pngLoad(const char *path) {
    return kw::Guarded<PngImage *>(nullptr, nullptr, [&] { return LoadBgra(path); });
}

KW_API PngImage *pngLoadEx(const char *path, int format) {
    return kw::Guarded<PngImage *>(nullptr, nullptr, [&] { return LoadFormat(path, format); });
}

KW_API int pngGetWidth(const PngImage *image) { return image ? image->width : -1; }
KW_API int pngGetHeight(const PngImage *image) { return image ? image->height : -1; }
KW_API int pngGetPitch(const PngImage *image) { return image ? image->pitch : -1; }
KW_API uint8_t *pngGetData(const PngImage *image) { return image ? image->data : nullptr; }

// `size` is the buffer's capacity on entry and the bytes copied on return: pitch 400 and height
// 300 need 120000. A smaller capacity gives 0 and leaves both the buffer and `size` unchanged.
KW_API int pngGetData2(const PngImage *image, void *buffer, int *size) {
    if (!image || !size || !buffer || !image->data || image->pitch <= 0 || image->height <= 0) return 0;
    const int64_t bytes = static_cast<int64_t>(image->pitch) * image->height;
    if (*size < bytes) return 0;
    memcpy(buffer, image->data, static_cast<size_t>(bytes));
    *size = static_cast<int>(bytes);
    return 1;
}

// Takes pictures from either loader; the pointer from pngGetData dies with it. Null gives 0.
KW_API int pngClose(PngImage *image) {
    if (!image) return 0;
    free(image->data);
    av_free(image);
    return 1;
}
