// Composition of render items into the output frame of an internal export.
#include "slide/export_compose.h"

#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/common.h"
#include "common/sync.h"
#include "media/media.h"

namespace {

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// Grows a project buffer to `bytes`; false when it cannot be had.
bool Reserve(uint8_t *&buffer, int64_t &size, int64_t bytes) {
    if (bytes <= size && buffer) return true;
    if (bytes <= 0 || bytes > INT32_MAX) return false;
    uint8_t *fresh = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(bytes)));
    if (!fresh) return false;
    av_free(buffer);
    buffer = fresh;
    size = bytes;
    return true;
}

// The source rectangle of an item: its crop within the picture, or the whole picture.
Rect CropOf(const RenderItem &it) {
    Rect r{0, 0, it.w, it.h};
    const float *c = it.crop;
    if (c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0) return r;
    const int l = std::clamp(static_cast<int>(std::floor(c[0])), 0, it.w);
    const int t = std::clamp(static_cast<int>(std::floor(c[1])), 0, it.h);
    const int rr = std::clamp(static_cast<int>(std::ceil(c[2])), 0, it.w);
    const int b = std::clamp(static_cast<int>(std::ceil(c[3])), 0, it.h);
    if (rr - l < 1 || b - t < 1) return r;
    return Rect{l, t, rr - l, b - t};
}

bool IsRgb32(int fmt) { return fmt == SLIDE_PIX_BGRA || fmt == SLIDE_PIX_RGBA || fmt == SLIDE_PIX_HOST_BGRA; }
bool IsYuv(int fmt) { return fmt == SLIDE_PIX_NV12 || fmt == SLIDE_PIX_NV21 || fmt == SLIDE_PIX_YUV420P; }

// The item is drawn as a plain copy (no alpha, no transparency) onto the window
// (x, y, w, h) of the frame, which lies inside the frame: its pixels can be made right
// there, with no pass through a scratch picture.
bool CopiesInside(const SlideContext *ctx, const RenderItem &it, int64_t x, int64_t y, int64_t w, int64_t h) {
    return it.alpha < 1 && it.transparency <= 0 && x >= 0 && y >= 0 && x + w <= ctx->frame_width &&
           y + h <= ctx->frame_height;
}

// An opaque copy over the whole frame: nothing of the frame before it shows.
bool CoversFrame(const SlideContext *ctx, const RenderItem &it) {
    const int64_t x = static_cast<int64_t>(it.show[0]), y = static_cast<int64_t>(it.show[1]);
    const int64_t w = static_cast<int64_t>(it.show[2] - it.show[0]), h = static_cast<int64_t>(it.show[3] - it.show[1]);
    return it.alpha < 1 && it.transparency <= 0 && x <= 0 && y <= 0 && x + w >= ctx->frame_width &&
           y + h >= ctx->frame_height;
}

uint8_t *FramePixel(SlideContext *ctx, int64_t x, int64_t y) {
    return ctx->frame_buffer + (y * ctx->frame_width + x) * 4;
}

int NoMemory(SlideContext *ctx) {
    const int code = KW_ERR(SLIDE_ERR_NO_MEMORY);
    kw::SetLastError(code);
    ctx->stop.store(1);
    return code;
}

// Per-run scratch of the compositor: the converted picture of a YUV item and the
// rotation target. Kept per thread so a run allocates them once.
struct Scratch {
    uint8_t *convert = nullptr;
    int64_t convert_size = 0;
    uint8_t *rotate = nullptr;
    int64_t rotate_size = 0;
    ~Scratch() {
        av_free(convert);
        av_free(rotate);
    }
};
thread_local Scratch t_scratch;

// The item shows the pixels of a picture media (not a decoded stream) that its open did
// not turn.
bool PictureUnturned(SlideContext *ctx, const RenderItem &it) {
    if (kw::g_hooks.stretch_rotate.load()) return false;
    // The decode-ahead thread replaces picture buffers under this lock.
    kw::ScopedLock lock(ctx->mutex_media_memory);
    for (SlideMedia *m = ctx->media_list.load(); m; m = m->next.load())
        if (m->picture_buffer == it.buff) return ExportTurnsPictureMedia(m);
    return false;
}

void LogItem(const RenderItem &it) {
    KW_LOG(AV_LOG_DEBUG,
           "flags:%d groupId:%d path:%s w:%d h:%d angle:%d pitch:%d fmt:%d buff:%p move_id:%d show: "
           "%.3f:%.3f:%.3f:%.3f filter:%d alpha:%d transparency:%d resourceId:%d\r\n",
           it.group_flags, it.groupId, it.path, it.w, it.h, it.angle, it.pitch, it.fmt, static_cast<void *>(it.buff),
           it.move_id, it.show[0], it.show[1], it.show[2], it.show[3], it.filter ? 1 : 0, it.alpha, it.transparency,
           it.resourceId);
}

// Draws one item; 1, 0 when it is passed, or a kind-16 code.
int DrawItem(SlideContext *ctx, const RenderItem &it, bool host_rotates) {
    const float dw = it.show[2] - it.show[0], dh = it.show[3] - it.show[1];
    const int64_t sw = static_cast<int64_t>(dw), sh = static_cast<int64_t>(dh);
    if (sw <= 0 || sh <= 0 || sw > 32767 || sh > 32767) return 0;
    if (!it.buff || it.w <= 0 || it.h <= 0) return 0;
    if (!IsRgb32(it.fmt) && !IsYuv(it.fmt)) return 0;

    const int64_t x = static_cast<int64_t>(it.show[0]), y = static_cast<int64_t>(it.show[1]);
    // A plain copy inside the frame is made right in the frame, with no scratch picture
    // in between: the copy would give the same pixels.
    const bool in_place = CopiesInside(ctx, it, x, y, sw, sh);
    const int angle = ((it.angle % 360) + 360) % 360;
    // Decoded frames come turned and mirrored unless the host turns them. A picture is
    // turned at its open only through the host's stretch-and-rotate hook; without it the
    // open scales it to the turned size and the turn is made here.
    const bool unturned = host_rotates || PictureUnturned(ctx, it);
    // The flip follows the turn, in the axes of the turned picture.
    const int flip = unturned ? (it.flip & 3) : 0;
    const Rect crop = CropOf(it);
    const bool whole = crop.x == 0 && crop.y == 0 && crop.w == it.w && crop.h == it.h;
    // 32-bit source rows.
    const uint8_t *src = it.buff;
    int pitch = it.pitch > 0 ? it.pitch : it.w * 4;
    if (IsYuv(it.fmt)) {
        if (in_place && whole && angle == 0 && !flip && sw == it.w && sh == it.h) {
            if (!ExportYuvToRgb32(it.fmt, it.buff, it.w, it.h, it.w, FramePixel(ctx, x, y), ctx->frame_width * 4))
                return 0;
            LogItem(it);
            return 1;
        }
        if (!Reserve(t_scratch.convert, t_scratch.convert_size, static_cast<int64_t>(it.w) * it.h * 4))
            return NoMemory(ctx);
        if (!ExportYuvToRgb32(it.fmt, it.buff, it.w, it.h, it.w, t_scratch.convert)) return 0;
        src = t_scratch.convert;
        pitch = it.w * 4;
    } else if (pitch < it.w * 4) {
        return 0;
    }

    const bool rotate = unturned && (angle == 90 || angle == 180 || angle == 270);

    const uint8_t *picture = src;
    if (!(whole && !rotate && !flip && sw == it.w && sh == it.h && pitch == it.w * 4)) {
        const uint8_t *origin = src + static_cast<int64_t>(crop.y) * pitch + static_cast<int64_t>(crop.x) * 4;
        if (in_place && !rotate && !flip) {
            StretchRGB32(crop.w, crop.h, origin, pitch, static_cast<int>(sw), static_cast<int>(sh),
                         FramePixel(ctx, x, y), ctx->frame_width * 4);
            LogItem(it);
            return 1;
        }
        if (!Reserve(ctx->scale_buffer, ctx->scale_buffer_size, sw * sh * 4)) return NoMemory(ctx);
        // A turn needs a scratch picture; one that cannot be had leaves the picture unturned.
        const bool scratch = rotate && Reserve(t_scratch.rotate, t_scratch.rotate_size, sw * sh * 4);
        ExportTurnCrop(origin, pitch, crop.w, crop.h, static_cast<int>(sw), static_cast<int>(sh), scratch ? angle : 0,
                       flip, ctx->scale_buffer, scratch ? t_scratch.rotate : nullptr);
        picture = ctx->scale_buffer;
    }
    OverlayRGB32(ctx->frame_width, ctx->frame_height, ctx->frame_buffer, static_cast<int>(sw), static_cast<int>(sh),
                 picture, static_cast<int>(x), static_cast<int>(y), it.alpha, it.transparency);
    LogItem(it);
    return 1;
}

}  // namespace

bool ExportHostRotates(const SlideContext *ctx) { return ctx->cb_video_frame_ui || ctx->cb_video_encode_frame; }

bool ExportTurnsPictureMedia(const SlideMedia *m) {
    return m->type < kSlideFirstStreamType && !kw::g_hooks.stretch_rotate.load();
}

void ExportTurnCrop(const uint8_t *origin, int pitch, int crop_width, int crop_height, int width, int height,
                    int angle, int flip, uint8_t *out, uint8_t *scratch) {
    const bool turn = scratch && (angle == 90 || angle == 180 || angle == 270);
    const bool quarter = turn && (angle == 90 || angle == 270);
    // Scaled to the size that the turn makes width x height, then turned.
    const int tw = quarter ? height : width, th = quarter ? width : height;
    StretchRGB32(crop_width, crop_height, origin, pitch, tw, th, turn ? scratch : out, tw * 4);
    if (turn) RotateRGB32(tw, th, scratch, out, angle);
    if (flip) FlipPlane(out, width * 4, width, height, 4, flip);
}

bool ExportYuvToRgb32(int fmt, const uint8_t *pixels, int w, int h, int stride, uint8_t *out, int out_pitch) {
    if (out_pitch <= 0) out_pitch = w * 4;
    const int cstride = (stride + 1) / 2, ch = (h + 1) / 2;
    const uint8_t *y = pixels;
    const uint8_t *uv = y + static_cast<int64_t>(stride) * h;
    if (fmt == SLIDE_PIX_NV12) return libyuv::NV12ToARGB(y, stride, uv, cstride * 2, out, out_pitch, w, h) == 0;
    if (fmt == SLIDE_PIX_NV21) return libyuv::NV21ToARGB(y, stride, uv, cstride * 2, out, out_pitch, w, h) == 0;
    if (fmt != SLIDE_PIX_YUV420P) return false;
    const uint8_t *u = uv;
    const uint8_t *v = u + static_cast<int64_t>(cstride) * ch;
    return libyuv::I420ToARGB(y, stride, u, cstride, v, cstride, out, out_pitch, w, h) == 0;
}

int ExportComposeItems(SlideContext *ctx, const RenderItem *list, bool host_rotates) {
    if (!ctx || !ctx->frame_buffer) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const size_t frame_bytes = static_cast<size_t>(ctx->frame_width) * ctx->frame_height * 4;
    // The frame starts black; a first item that covers it opaquely is drawn over what
    // the last frame left instead (the frame is cleared after all when it is passed).
    const bool covered = list && CoversFrame(ctx, *list);
    if (!covered) memset(ctx->frame_buffer, 0, frame_bytes);
    for (const RenderItem *it = list; it; it = it->next) {
        const int r = DrawItem(ctx, *it, host_rotates);
        if (r < 0) return r;
        if (it == list && covered && r == 0) memset(ctx->frame_buffer, 0, frame_bytes);
    }
    return 1;
}

uint8_t *ExportOutputFrame(SlideContext *ctx) {
    if (!ctx->border_frame_buffer) return ctx->frame_buffer;
    OverlayRGB32(ctx->out_width, ctx->out_height, ctx->border_frame_buffer, ctx->frame_width, ctx->frame_height,
                 ctx->frame_buffer, ctx->black_left, ctx->black_top, 0, 0);
    return ctx->border_frame_buffer;
}
