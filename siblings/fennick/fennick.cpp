// Fennick SOURCE OUTPUT.png WIDTH HEIGHT
//
// The zoom tool: decodes the first picture of SOURCE (by content through the engine's
// still-picture layer, else through FFmpeg by the file's name and content), scales it
// to exactly WIDTH x HEIGHT (bicubic) and writes it to OUTPUT as a PNG. Exit status 0
// on success; 1, without writing OUTPUT, otherwise.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/picture_limit.h"
#include "platform/still_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace kp = kw::platform;

namespace {

bool ParseSize(const char *text, int *value) {
    if (!text || *text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno || *end || v <= 0 || v > 65535) return false;
    *value = static_cast<int>(v);
    return true;
}

bool ConvertFrame(const AVFrame *frame, kp::StillPicture &out) {
    if (!out.Allocate(frame->width, frame->height)) return false;
    SwsContext *sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                     frame->width, frame->height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr,
                                     nullptr);
    if (!sws) return false;
    uint8_t *dst[4] = {out.data(), nullptr, nullptr, nullptr};
    int stride[4] = {frame->width * 4, 0, 0, 0};
    int rows = sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
    sws_freeContext(sws);
    return rows == frame->height;
}

// The first picture of the first video stream through FFmpeg. The name is taken
// literally (no image-sequence patterns, no protocols).
bool DecodeWithFFmpeg(const char *path, kp::StillPicture &out) {
    std::string url = std::string("file:") + path;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "pattern_type", "none", 0);
    AVFormatContext *fmt = nullptr;
    int rc = avformat_open_input(&fmt, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (rc < 0) return false;
    bool ok = false;
    AVCodecContext *ctx = nullptr;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int index = -1;
    const AVCodec *codec = nullptr;
    if (pkt && frame && kw::FindStreamInfo(fmt) >= 0)
        index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index >= 0 && codec) ctx = avcodec_alloc_context3(codec);
    // The engine's bound on decoded pictures holds here too.
    kw::LimitPictureDecoder(ctx);
    if (ctx && avcodec_parameters_to_context(ctx, fmt->streams[index]->codecpar) >= 0 &&
        avcodec_open2(ctx, codec, nullptr) >= 0) {
        bool got = false, draining = false;
        while (!got) {
            if (!draining) {
                rc = av_read_frame(fmt, pkt);
                if (rc < 0) {
                    draining = true;
                    avcodec_send_packet(ctx, nullptr);
                } else if (pkt->stream_index != index) {
                    av_packet_unref(pkt);
                    continue;
                } else {
                    rc = avcodec_send_packet(ctx, pkt);
                    av_packet_unref(pkt);
                    if (rc < 0 && rc != AVERROR(EAGAIN)) break;
                }
            }
            rc = avcodec_receive_frame(ctx, frame);
            if (rc >= 0) got = true;
            else if (rc != AVERROR(EAGAIN) || draining) break;
        }
        if (got) ok = ConvertFrame(frame, out);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    av_log_set_level(AV_LOG_QUIET);
    int width = 0, height = 0;
    if (argc != 5 || !*argv[1] || !*argv[2] || !ParseSize(argv[3], &width) || !ParseSize(argv[4], &height) ||
        !kp::StillSizeAcceptable(width, height))
        return 1;
    kp::StillPicture scaled;
    if (!kp::StillReadFileScaled(argv[1], width, height, scaled)) {
        kp::StillPicture source;
        if (kp::StillCutOffAndLarge(argv[1]) || !DecodeWithFFmpeg(argv[1], source) ||
            !kp::StillScale(source.data(), source.width(), source.height(), width, height, scaled))
            return 1;
    }
    // StillSave removes a half-written file.
    return kp::StillSave(argv[2], "image/png", width, height, scaled.data()) ? 0 : 1;
}
