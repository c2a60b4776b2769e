// Pixel operations against their peers on the same input in the same run:
//   PremultipliedBGRA (3840x2160)          vs libyuv ARGBAttenuate (one thread)
//   StretchRGB32 (1920x1080 -> 1280x720)   vs libswscale bilinear
//   RotateRGB32 90 (1920x1080)             vs libyuv ARGBRotate
//   OverlayRGB32 per-pixel alpha (1920x1080)  vs libyuv ARGBBlend
//   OverlayRGB32 transparency 40 (1920x1080)  vs libyuv ARGBInterpolate
//   StretchAndOverlayRGB32Ex 1280x720 onto 1920x1080, whole source placed and a
//   cropped part: vs libyuv ARGBScale into a buffer plus the rectangle copy
// Prints the throughput of each and the ratio ours / peer (above 1: ours is faster).
#include "media/pixel_ops.h"

#include <libyuv.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

double BestSeconds(int runs, const std::function<void()> &fn) {
    fn();  // warm up
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

void Report(const char *name, double pixels, double ours, double peer, const char *peer_name) {
    std::printf("%-34s ours %8.1f Mpx/s   %-26s %8.1f Mpx/s   ratio %.2f\n", name, pixels / ours / 1e6, peer_name,
                pixels / peer / 1e6, peer / ours);
}

std::vector<uint8_t> Picture(int w, int h, bool translucent) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
    uint32_t s = 12345;
    for (size_t i = 0; i < p.size(); i += 4) {
        s = s * 1103515245u + 12345u;
        p[i] = uint8_t(s >> 8);
        p[i + 1] = uint8_t(s >> 16);
        p[i + 2] = uint8_t(s >> 24);
        p[i + 3] = translucent ? uint8_t(s >> 4) : 255;
    }
    return p;
}

}  // namespace

int main() {
    std::printf("pixel_ops bench: %u logical cores, %d premultiply workers\n", std::thread::hardware_concurrency(),
                GetProcessorCount());
    const int runs = 15;

    {  // premultiply: every run works on its own fresh copy (the second pass over a
       // premultiplied picture would be skipped), both in place
        const int w = 3840, h = 2160, prem_runs = 6;
        const auto pristine = Picture(w, h, true);
        std::vector<std::vector<uint8_t>> ours_in(prem_runs + 1, pristine), peer_in(prem_runs + 1, pristine);
        int oi = 0, pi = 0;
        const double ours = BestSeconds(prem_runs, [&] { PremultipliedBGRA(w, h, w * 4, ours_in[oi++].data()); });
        const double peer = BestSeconds(prem_runs, [&] {
            uint8_t *p = peer_in[pi++].data();
            libyuv::ARGBAttenuate(p, w * 4, p, w * 4, w, h);
        });
        Report("PremultipliedBGRA 3840x2160", double(w) * h, ours, peer, "libyuv ARGBAttenuate");
    }
    {  // stretch
        const int iw = 1920, ih = 1080, ow = 1280, oh = 720;
        const auto in = Picture(iw, ih, false);
        std::vector<uint8_t> out(static_cast<size_t>(ow) * oh * 4);
        SwsContext *sws = sws_getContext(iw, ih, AV_PIX_FMT_BGRA, ow, oh, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                         nullptr, nullptr);
        const double ours = BestSeconds(runs, [&] { StretchRGB32(iw, ih, in.data(), 0, ow, oh, out.data(), 0); });
        const uint8_t *src_planes[1] = {in.data()};
        const int src_ls[1] = {iw * 4};
        uint8_t *dst_planes[1] = {out.data()};
        const int dst_ls[1] = {ow * 4};
        const double peer = BestSeconds(runs, [&] { sws_scale(sws, src_planes, src_ls, 0, ih, dst_planes, dst_ls); });
        sws_freeContext(sws);
        Report("StretchRGB32 1920x1080->1280x720", double(ow) * oh, ours, peer, "libswscale bilinear");
    }
    {  // rotate
        const int w = 1920, h = 1080;
        const auto in = Picture(w, h, false);
        std::vector<uint8_t> out(in.size());
        const double ours = BestSeconds(runs, [&] { RotateRGB32(w, h, in.data(), out.data(), 90); });
        const double peer = BestSeconds(
            runs, [&] { libyuv::ARGBRotate(in.data(), w * 4, out.data(), h * 4, w, h, libyuv::kRotate90); });
        Report("RotateRGB32 90 1920x1080", double(w) * h, ours, peer, "libyuv ARGBRotate");
    }
    {  // overlay: the same blends in place on a 1080p destination
        const int w = 1920, h = 1080;
        const auto src = Picture(w, h, true);
        const auto base = Picture(w, h, false);
        std::vector<uint8_t> dst = base, peer_dst = base;
        const double ours = BestSeconds(runs, [&] { OverlayRGB32(w, h, dst.data(), w, h, src.data(), 0, 0, 1, 0); });
        const double peer = BestSeconds(runs, [&] {
            libyuv::ARGBBlend(src.data(), w * 4, peer_dst.data(), w * 4, peer_dst.data(), w * 4, w, h);
        });
        Report("OverlayRGB32 alpha 1920x1080", double(w) * h, ours, peer, "libyuv ARGBBlend");
        const double ours_u = BestSeconds(runs, [&] { OverlayRGB32(w, h, dst.data(), w, h, src.data(), 0, 0, 0, 40); });
        const double peer_u = BestSeconds(runs, [&] {
            libyuv::ARGBInterpolate(peer_dst.data(), w * 4, src.data(), w * 4, peer_dst.data(), w * 4, w, h, 153);
        });
        Report("OverlayRGB32 uniform 1920x1080", double(w) * h, ours_u, peer_u, "libyuv ARGBInterpolate");
    }
    {  // stretch and overlay: scale a 720p picture and place it on a 1080p destination
        const int sw = 1280, sh = 720, dw = 1920, dh = 1080;
        const auto src = Picture(sw, sh, false);
        std::vector<uint8_t> dst(size_t(dw) * dh * 4), peer_dst(dst.size()), scaled(size_t(sw) * 3 * sh * 3 * 4);
        // The whole source as 1600x900 at (160, 90).
        const double ours = BestSeconds(runs, [&] {
            StretchAndOverlayRGB32Ex(dw, dh, dst.data(), 160, 90, 1600, 900, sw, sh, src.data(), 0, 0, sw, sh);
        });
        const double peer = BestSeconds(runs, [&] {
            libyuv::ARGBScale(src.data(), sw * 4, sw, sh, scaled.data(), 1600 * 4, 1600, 900, libyuv::kFilterBox);
            CopyRectRGB32(dw, dh, peer_dst.data(), 160, 90, 1600, 900, scaled.data(), 0, 0, 1600, 900);
        });
        Report("StretchAndOverlay whole 720p->1080p", 1600.0 * 900, ours, peer, "libyuv scale + rect copy");
        // Its centre half (640x360 at 320,180) scaled by 3 to cover the destination.
        const double ours_c = BestSeconds(runs, [&] {
            StretchAndOverlayRGB32Ex(dw, dh, dst.data(), 0, 0, dw, dh, sw, sh, src.data(), 320, 180, 640, 360);
        });
        const double peer_c = BestSeconds(runs, [&] {
            libyuv::ARGBScale(src.data(), sw * 4, sw, sh, scaled.data(), sw * 3 * 4, sw * 3, sh * 3,
                              libyuv::kFilterBox);
            CopyRectRGB32(dw, dh, peer_dst.data(), 0, 0, sw * 3, sh * 3, scaled.data(), 960, 540, dw, dh);
        });
        Report("StretchAndOverlay crop x3 720p->1080p", double(dw) * dh, ours_c, peer_c, "libyuv scale + rect copy");
        if (dst != peer_dst) std::printf("StretchAndOverlay: results differ from the peer's\n");
    }
    return 0;
}
