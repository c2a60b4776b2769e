/*
 * Composes a list of layers in software with libyuv and measures how far two pictures differ. Each
 * layer is first turned into blue-first 32-bit rows (libyuv's ARGB), then cropped, scaled, turned
 * and pasted onto a canvas in the same order, so a later layer overwrites an earlier one. The
 * red-first order of the output is made once, at the end, for the whole canvas.
 */
#include "support/host_render.h"

#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kwtest {
namespace {

// The item's whole source as blue-first rows of w x 4 bytes; empty for a kind not drawn.
std::vector<uint8_t> SourceBgra(const RenderItem &it) {
    const int w = it.w, h = it.h;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    const int stride = it.pitch > 0 ? it.pitch : w;
    const uint8_t *y = it.buff;
    const uint8_t *uv = y + static_cast<size_t>(stride) * h;
    // Rounded up for odd strides: a stride of 5 gives 3 bytes per chroma row, or 6 where U and V
    // are interleaved.
    const int cstride = (stride + 1) / 2;
    switch (it.fmt) {
    case SLIDE_PIX_BGRA:
    case SLIDE_PIX_HOST_BGRA:
        libyuv::ARGBCopy(it.buff, it.pitch > 0 ? it.pitch : w * 4, out.data(), w * 4, w, h);
        return out;
    case SLIDE_PIX_RGBA:
        libyuv::ABGRToARGB(it.buff, it.pitch > 0 ? it.pitch : w * 4, out.data(), w * 4, w, h);
        return out;
    case SLIDE_PIX_NV12:
        libyuv::NV12ToARGB(y, stride, uv, cstride * 2, out.data(), w * 4, w, h);
        return out;
    case SLIDE_PIX_NV21:
        libyuv::NV21ToARGB(y, stride, uv, cstride * 2, out.data(), w * 4, w, h);
        return out;
    case SLIDE_PIX_YUV420P:
        libyuv::I420ToARGB(y, stride, uv, cstride, uv + static_cast<size_t>(cstride) * ((h + 1) / 2), cstride,
                           out.data(), w * 4, w, h);
        return out;
    default:
        return {};
    }
}

}  // namespace

void RenderLayersRgba(const RenderItem *list, uint8_t *rgba, int width, int height) {
    // Starts as zeros, so pixels that no layer covers come out black with alpha 0.
    std::vector<uint8_t> canvas(static_cast<size_t>(width) * height * 4, 0);
    for (const RenderItem *it = list; it; it = it->next) {
        if (!it->buff || it->w < 1 || it->h < 1) continue;
        const int dw = static_cast<int>(it->show[2] - it->show[0]), dh = static_cast<int>(it->show[3] - it->show[1]);
        if (dw < 1 || dh < 1) continue;
        std::vector<uint8_t> src = SourceBgra(*it);
        if (src.empty()) continue;
        int cl = 0, ct = 0, cw = it->w, ch = it->h;
        // An empty crop rectangle means the whole source. Otherwise the edges are widened to whole
        // pixels: 1.2 to 3.5 in an item 8 wide gives cl = 1 and cw = 4 - 1 = 3. The clamps keep at
        // least one pixel inside the source.
        if (it->crop[2] > it->crop[0] && it->crop[3] > it->crop[1]) {
            cl = std::clamp(static_cast<int>(std::floor(it->crop[0])), 0, it->w - 1);
            ct = std::clamp(static_cast<int>(std::floor(it->crop[1])), 0, it->h - 1);
            cw = std::clamp(static_cast<int>(std::ceil(it->crop[2])), cl + 1, it->w) - cl;
            ch = std::clamp(static_cast<int>(std::ceil(it->crop[3])), ct + 1, it->h) - ct;
        }
        std::vector<uint8_t> scaled(static_cast<size_t>(dw) * dh * 4);
        libyuv::ARGBScale(src.data() + (static_cast<size_t>(ct) * it->w + cl) * 4, it->w * 4, cw, ch, scaled.data(),
                          dw * 4, dw, dh, libyuv::kFilterBox);
        // Turning comes after scaling, so it acts within the destination rectangle and does not
        // move it.
        if (it->flip & 1) {
            std::vector<uint8_t> mirrored(scaled.size());
            libyuv::ARGBMirror(scaled.data(), dw * 4, mirrored.data(), dw * 4, dw, dh);
            scaled.swap(mirrored);
        }
        if (it->flip & 2)
            for (int top = 0, bottom = dh - 1; top < bottom; ++top, --bottom)
                std::swap_ranges(&scaled[static_cast<size_t>(top) * dw * 4], &scaled[static_cast<size_t>(top + 1) * dw * 4],
                                 &scaled[static_cast<size_t>(bottom) * dw * 4]);
        const int x0 = static_cast<int>(it->show[0]), y0 = static_cast<int>(it->show[1]);
        for (int row = 0; row < dh; row++) {
            const int y = y0 + row;
            if (y < 0 || y >= height) continue;
            // Columns of the layer that fall inside the frame: with x0 = -3, dw = 10 and width =
            // 5, from is 3 and to is 8, so five pixels land at column 0.
            const int from = std::max(0, -x0), to = std::min(dw, width - x0);
            if (to <= from) continue;
            memcpy(&canvas[(static_cast<size_t>(y) * width + x0 + from) * 4], &scaled[(static_cast<size_t>(row) * dw + from) * 4],
                   static_cast<size_t>(to - from) * 4);
        }
    }
    libyuv::ARGBToABGR(canvas.data(), width * 4, rgba, width * 4, width, height);
}

double MeanColourDifference(const uint8_t *a, const uint8_t *b, size_t bytes) {
    double sum = 0;
    for (size_t i = 0; i + 3 < bytes; i += 4)
        for (size_t c = 0; c < 3; c++) sum += std::abs(int(a[i + c]) - int(b[i + c]));
    // Three channels count per pixel: a single pixel that is off by 6 in one channel gives 2.
    // Fewer than four bytes give 0.
    return bytes >= 4 ? sum / double(bytes / 4 * 3) : 0;
}

}  // namespace kwtest
