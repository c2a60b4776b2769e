// The crop-rectangle conversion of element layers: zoom, host-side rotation, flip.
#include "slide/slide_element_crop.h"

#include <algorithm>
#include <cmath>

#include "common/common.h"
#include "slide/slide_context.h"

namespace {

// Rewrites a layer's start and end crop rectangles in place, in three steps: zoom to the loaded
// picture size, turn by the media's total angle, and mirror by its flip bits. The order matters,
// since the turn works on zoomed pixels and the mirror on turned ones. Rectangles are left, top,
// right, bottom, and the helpers skip one that stands for the whole picture. The caller value
// selects the size, angle and flip rules that differ, and names the entry point in the log.
const char *Name(SlideCropCaller c) {
    switch (c) {
    case SlideCropCaller::AddElement: return "apiAddSlideGroupElement";
    case SlideCropCaller::AddElement2: return "apiAddSlideGroupElement2";
    default: return "apiUpdateElementMoveParam";
    }
}

// A rectangle of which no component is above 0 is the whole picture: left alone.
bool IsWhole(const float *r) { return !(r[0] > 0 || r[1] > 0 || r[2] > 0 || r[3] > 0); }

void Zoom(float *r, float sx, float sy) {
    if (IsWhole(r)) return;
    if (r[0] != 0) r[0] *= sx;
    if (r[2] != 0) r[2] *= sx;
    if (r[1] != 0) r[1] *= sy;
    if (r[3] != 0) r[3] *= sy;
}

// w and h are the size before the turn. For 90 with w = 640, the rectangle 100, 50, 300, 200
// becomes 50, 340, 200, 540: 200 by 150 turns into 150 by 200, and the old right edge is now on
// top.
void Turn(float *r, int angle, float w, float h) {
    if (IsWhole(r)) return;
    const float l = r[0], t = r[1], rt = r[2], b = r[3];
    switch (angle) {
    case 0: return;
    case 90: r[0] = t; r[1] = w - rt; r[2] = b; r[3] = w - l; return;
    case 180: r[0] = w - rt; r[1] = h - b; r[2] = w - l; r[3] = h - t; return;
    case 270: r[0] = h - b; r[1] = l; r[2] = h - t; r[3] = rt; return;
    // Any other angle gives all zeros, which IsWhole then reads as the whole picture, so the later
    // flip leaves it alone.
    default: r[0] = r[1] = r[2] = r[3] = 0; return;
    }
}

void Mirror(float *r, int bits, float w, float h) {
    if (IsWhole(r)) return;
    const float l = r[0], t = r[1], rt = r[2], b = r[3];
    // The edges swap roles, so left stays below right: with w = 640, 100 to 300 becomes 340 to
    // 540. Bit 1 mirrors left to right, bit 2 top to bottom.
    if (bits & 1) {
        r[0] = w - rt;
        r[2] = w - l;
    }
    if (bits & 2) {
        r[1] = h - b;
        r[3] = h - t;
    }
}

// The flip of a picture that is shown turned a quarter without a host that turns it.
void TurnedFlip(float *r, int bits, float w, float h) {
    if (IsWhole(r)) return;
    if (bits & 1) {
        const float l = r[0], t = r[1], rt = r[2], b = r[3];
        r[0] = w - rt;
        r[2] = w - l;
        r[1] = h - b;
        // Either bit reflects both axes. The far edge is rebuilt from the truncated extent, so a
        // height of 39.7 counts as 39. With both bits set, the second block works on the first
        // one's result and brings the rectangle back, apart from that truncation.
        r[3] = (h - b) + std::trunc(b - t);
    }
    if (bits & 2) {
        const float l = r[0], t0 = r[1], rt = r[2], b0 = r[3];
        r[0] = w - rt;
        r[2] = (w - rt) + std::trunc(rt - l);
        r[1] = h - b0;
        r[3] = h - t0;
    }
}

void LogRects(const char *fmt_start, const char *fmt_end, const char *caller, const float *s0, const float *s,
              const float *e0, const float *e) {
    KW_LOG(AV_LOG_DEBUG, fmt_start, caller, s0[0], s0[1], s0[2], s0[3], s[0], s[1], s[2], s[3]);
    KW_LOG(AV_LOG_DEBUG, fmt_end, caller, e0[0], e0[1], e0[2], e0[3], e[0], e[1], e[2], e[3]);
}

}  // namespace

void SlideConvertElementCrops(SlideContext *ctx, SlideMedia *media, FilterMoveParam *param, SlideCropCaller caller) {
    const char *name = Name(caller);
    const SlideMedia *m = SlideMediaShown(media);
    float *cs = param->rt_clip_start, *ce = param->rt_clip_end;
    float s0[4], e0[4];
    // Brings the sum into 0 to 359, negative values included: -90 becomes 270 and 450 becomes 90.
    const int a = ((m->angleUser + m->angleSelf) % 360 + 360) % 360;

    // 1. Zoom: a still picture loaded at another size than the file's. A picture sized
    // without the load-image callback has no source size to scale from: skipped.
    if (m->type == SLIDE_MEDIA_PICTURE && (m->width != m->src_width || m->height != m->src_height) &&
        m->src_width > 0 && m->src_height > 0) {
        const bool by_display = caller != SlideCropCaller::AddElement2;
        // Example: a file 4000 wide shown at 1000 gives 0.25, so a left edge of 400 moves to 100.
        // AddElement2 scales by the loaded size instead of the display size.
        const float sx = static_cast<float>(by_display ? m->display_width : m->width) / m->src_width;
        const float sy = static_cast<float>(by_display ? m->display_height : m->height) / m->src_height;
        KW_LOG(AV_LOG_DEBUG, "%s zoom w_src:%d h_src:%d w:%d h:%d \n", name, m->src_width, m->src_height, m->width,
               m->height);
        // The copies serve only the log, which prints the rectangles before and after.
        std::copy(cs, cs + 4, s0);
        std::copy(ce, ce + 4, e0);
        Zoom(cs, sx, sy);
        Zoom(ce, sx, sy);
        LogRects("%s zoom rt_clip_start src:%.1f:%.1f:%.1f:%.1f rotate:%.1f:%.1f:%.1f:%.1f \n",
                 "%s zoom rt_clip_end src:%.1f:%.1f:%.1f:%.1f rotate:%.1f:%.1f:%.1f:%.1f \n", name, s0, cs, e0, ce);
    }
    KW_LOG(AV_LOG_DEBUG, "%s angle:%d angleUser:%d angle:%d \n", name, m->angleSelf, m->angleUser, a);

    // 2. The host turns the decoded picture itself when it takes the frames.
    const bool host_turns = ctx->cb_video_frame_ui || ctx->cb_video_encode_frame;
    // The other callers test the two angles separately, so 90 plus 270 enters the block with a =
    // 0, where Turn changes nothing.
    const bool rotated = caller == SlideCropCaller::AddElement2 ? a > 0 : (m->angleSelf > 0 || m->angleUser > 0);
    if (host_turns && rotated) {
        const float w = static_cast<float>(m->display_width), h = static_cast<float>(m->display_height);
        KW_LOG(AV_LOG_DEBUG, "%s w_src:%d h_src:%d w:%d h:%d \n", name, m->src_width, m->src_height,
               m->display_width, m->display_height);
        std::copy(cs, cs + 4, s0);
        std::copy(ce, ce + 4, e0);
        Turn(cs, a, w, h);
        Turn(ce, a, w, h);
        LogRects("%s rt_clip_start src:%.1f:%.1f:%.1f:%.1f rotate:%.1f:%.1f:%.1f:%.1f \n",
                 "%s rt_clip_end src:%.1f:%.1f:%.1f:%.1f rotate:%.1f:%.1f:%.1f:%.1f \n", name, s0, cs, e0, ce);
    }

    // 3. Flip: mirrored within the rotated size, or, for a picture turned a quarter that
    // no host turns, in the turned form.
    const int bits = caller == SlideCropCaller::UpdateMoveParam ? media->flip : m->flip;
    if (bits > 0) {
        if (host_turns || caller == SlideCropCaller::UpdateMoveParam) {
            // The rectangles may already be turned, so they are mirrored within the rotated size,
            // not the display size.
            const float w = static_cast<float>(m->rotated_width), h = static_cast<float>(m->rotated_height);
            Mirror(cs, bits, w, h);
            Mirror(ce, bits, w, h);
        } else if (a == 90 || a == 270) {
            const float w = static_cast<float>(m->width), h = static_cast<float>(m->height);
            TurnedFlip(cs, bits, w, h);
            TurnedFlip(ce, bits, w, h);
        }
    }
    KW_LOG(AV_LOG_DEBUG, "%s out rt_clip_start src:%.1f:%.1f:%.1f:%.1f\n", name, cs[0], cs[1], cs[2], cs[3]);
    KW_LOG(AV_LOG_DEBUG, "%s out rt_clip_end src:%.1f:%.1f:%.1f:%.1f \n", name, ce[0], ce[1], ce[2], ce[3]);
}
