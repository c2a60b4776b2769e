/*
 * Reads an animated WebP back in two separate ways. WebpmuxReadInfo parses the text table of a
 * command-line tool for the stored durations, while DecodeAnimatedWebp has libwebp compose each
 * full canvas and gives end times. Both append to the caller's lists, so pass a fresh struct for
 * each file.
 */
#include "support/webp_anim.h"

#include <webp/demux.h>

#include <sstream>

#include "support/support.h"

namespace kwtest {

bool WebpmuxReadInfo(const std::string &path, WebpmuxInfo *info) {
    CommandResult r = Run({"webpmux", "-info", path});
    if (r.status != 0) return false;
    std::istringstream in(r.out);
    std::string line;
    bool table = false;
    while (std::getline(in, line)) {
        if (sscanf(line.c_str(), "Canvas size: %d x %d", &info->width, &info->height) == 2) continue;
        if (line.rfind("No.:", 0) == 0) {
            table = true;
            continue;
        }
        if (!table) continue;
        int no = 0, w = 0, h = 0, x = 0, y = 0, duration = 0;
        char alpha[8];
        // Lines that do not yield all seven fields are skipped. The width limit of 7 leaves room
        // for the terminator in `alpha`.
        if (sscanf(line.c_str(), " %d: %d %d %7s %d %d %d", &no, &w, &h, alpha, &x, &y, &duration) == 7)
            info->durations.push_back(duration);
    }
    return info->width > 0;
}

bool DecodeAnimatedWebp(const std::string &path, AnimatedWebp *out) {
    // The decoder reads from this buffer while it runs, so `bytes` must live until the decoder is
    // deleted.
    std::vector<uint8_t> bytes = ReadFile(path);
    WebPData data = {bytes.data(), bytes.size()};
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return false;
    options.color_mode = MODE_RGBA;
    WebPAnimDecoder *dec = WebPAnimDecoderNew(&data, &options);
    if (!dec) return false;
    WebPAnimInfo info;
    bool ok = WebPAnimDecoderGetInfo(dec, &info);
    out->width = static_cast<int>(info.canvas_width);
    out->height = static_cast<int>(info.canvas_height);
    while (ok && WebPAnimDecoderHasMoreFrames(dec)) {
        uint8_t *canvas = nullptr;
        int end = 0;
        if (!WebPAnimDecoderGetNext(dec, &canvas, &end)) {
            ok = false;
            break;
        }
        AnimatedFrame f;
        f.end_ms = end;
        // The canvas belongs to the decoder and is reused for the next frame, so the pixels are
        // copied now.
        f.rgba.assign(canvas, canvas + static_cast<size_t>(out->width) * out->height * 4);
        out->frames.push_back(std::move(f));
    }
    WebPAnimDecoderDelete(dec);
    return ok;
}

}  // namespace kwtest
