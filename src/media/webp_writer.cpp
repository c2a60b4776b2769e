// Animated WebP writer over libwebp's animation encoder.
#include "media/webp_writer.h"

#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/common.h"
#include "common/ownership.h"

namespace {

constexpr int kDefaultQuality = 75;

}  // namespace

// The record owns the encoder and the descriptor. Null and -1 mean not yet acquired, so the
// destructor can run at any point of a half-finished WebpWriterOpen.
struct WebpWriter {
    WebPAnimEncoder *encoder = nullptr;
    WebPConfig config{};
    int fd = -1;
    int width = 0, height = 0;
    int frame_ms = 1;          // how long the last frame lasts
    int64_t last_time = -1;    // ms of the last frame added; -1 before the first
    // Counts frames the encoder accepted, not dropped ones; Finish refuses to assemble at 0.
    int frames = 0;

    ~WebpWriter() {
        if (encoder) WebPAnimEncoderDelete(encoder);
        if (fd >= 0) close(fd);
    }
};

int WebpWriterOpen(WebpWriter **writer, const char *path, int width, int height, double frame_rate, int quality) {
    if (!writer) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    *writer = nullptr;
    if (!path || !*path) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (width < 1 || height < 1 || width > kWebpMaxSide || height > kWebpMaxSide) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // The negated comparison also refuses NaN, for which every ordering test is false.
    if (!(frame_rate > 0) || !std::isfinite(frame_rate)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);

    WebpWriter *w = kw::NewRecord<WebpWriter>();
    if (!w) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    w->width = width;
    w->height = height;
    // 25 frames a second give 40 ms and 29.97 give 33; 5000 would round to 0, so the result is
    // raised to 1.
    w->frame_ms = std::max(1, static_cast<int>(std::lround(1000.0 / frame_rate)));
    if (!WebPConfigInit(&w->config)) {
        kw::DeleteRecord(w);
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    w->config.lossless = 0;
    w->config.quality = static_cast<float>(quality >= 1 && quality <= 100 ? quality : kDefaultQuality);
    WebPAnimEncoderOptions options;
    if (!WebPAnimEncoderOptionsInit(&options)) {
        kw::DeleteRecord(w);
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    options.anim_params.loop_count = 0;
    // Keeps the encoder from picking lossless for single frames, so the lossy setting above holds
    // for the whole animation.
    options.allow_mixed = 0;
    w->encoder = WebPAnimEncoderNew(width, height, &options);
    if (!w->encoder) {
        kw::DeleteRecord(w);
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    // The file is made now, so that a path that cannot be written fails before the run.
    w->fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (w->fd < 0) {
        KW_LOGF(AV_LOG_ERROR, "cannot open %s: %s\n", path, strerror(errno));
        kw::DeleteRecord(w);
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    *writer = w;
    return 1;
}

// libwebp gets a frame's start, not its length: that follows from the next start, or from the end
// time Finish adds. With times 0, 40, 40 and 80 the third call returns 1 without encoding.
int WebpWriterAddFrame(WebpWriter *w, const uint8_t *bgra, int width, int height, int64_t time_ms) {
    // The upper bound lets time_ms narrow to the int the encoder takes.
    if (!w || !bgra || time_ms < 0 || time_ms > INT_MAX) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (width != w->width || height != w->height) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // libwebp takes durations of at least one millisecond.
    if (w->last_time >= 0 && time_ms <= w->last_time) return 1;
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return KW_ERR(SLIDE_ERR_VIDEO_ENCODE);
    picture.use_argb = 1;
    picture.width = width;
    picture.height = height;
    // The stride of width * 4 means rows must follow each other without padding. The picture holds
    // its own copy, freed on both paths below.
    if (!WebPPictureImportBGRX(&picture, bgra, width * 4)) {
        WebPPictureFree(&picture);
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    const int ok = WebPAnimEncoderAdd(w->encoder, &picture, static_cast<int>(time_ms), &w->config);
    WebPPictureFree(&picture);
    if (!ok) {
        KW_LOGF(AV_LOG_ERROR, "frame at %lld ms: %s\n", static_cast<long long>(time_ms),
                WebPAnimEncoderGetError(w->encoder));
        return KW_ERR(SLIDE_ERR_VIDEO_ENCODE);
    }
    // Set after success alone, so a failed frame does not move the earliest time allowed for the
    // next one.
    w->last_time = time_ms;
    w->frames++;
    return 1;
}

namespace {

// Writes all of `data` to the writer's file: true, or false with errno kept.
bool WriteAll(int fd, const uint8_t *data, size_t size) {
    // write may take fewer bytes than asked: if 4 of 10 are taken, data moves on by 4 and the
    // remaining 6 go round again.
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int Finish(WebpWriter *w) {
    if (w->frames == 0) return KW_ERR(SLIDE_ERR_VIDEO_ENCODE);
    // A last frame at 80 ms with frame_ms 40 ends at 120. Adding a null picture at that time
    // closes the last frame and has to come before assembling.
    const int64_t end = w->last_time + w->frame_ms;
    if (end > INT_MAX || !WebPAnimEncoderAdd(w->encoder, nullptr, static_cast<int>(end), nullptr))
        return KW_ERR(SLIDE_ERR_VIDEO_ENCODE);
    WebPData data;
    WebPDataInit(&data);
    if (!WebPAnimEncoderAssemble(w->encoder, &data)) {
        KW_LOGF(AV_LOG_ERROR, "%s\n", WebPAnimEncoderGetError(w->encoder));
        return KW_ERR(SLIDE_ERR_VIDEO_ENCODE);
    }
    const bool written = WriteAll(w->fd, data.bytes, data.size);
    WebPDataClear(&data);
    if (!written) {
        KW_LOGF(AV_LOG_ERROR, "write failed: %s\n", strerror(errno));
        return KW_ERR(SLIDE_ERR_WRITE);
    }
    return 1;
}

}  // namespace

int WebpWriterClose(WebpWriter *w) {
    if (!w) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    int r = Finish(w);
    const int fd = w->fd;
    // Taken out of the record first, so that the destructor does not close the same number a
    // second time.
    w->fd = -1;
    // close can report a delayed write error. It replaces a success, while an earlier failure code
    // from Finish is kept.
    if (close(fd) != 0 && r > 0) r = KW_ERR(SLIDE_ERR_WRITE);
    kw::DeleteRecord(w);
    return r;
}
