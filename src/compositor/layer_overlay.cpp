// The pictures a layer carries over or under its source: the animated PNG overlay, read
// along with the layer's time, and the gray_png mask, loaded once into its media.
#include <cstring>

#include "common/common.h"
#include "common/ownership.h"
#include "common/sync.h"
#include "compositor/layer_eval.h"
#include "media/media.h"

namespace {

void Set(float r[4], float l, float t, float rr, float b) {
    r[0] = l;
    r[1] = t;
    r[2] = rr;
    r[3] = b;
}

int OpenReader(FilterApngState *st) {
    st->reader = apiApngLoad(st->path);
    if (!st->reader) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    st->frame_time = 0;
    st->width = apiApngGetWidth(st->reader);
    st->height = apiApngGetHeight(st->reader);
    return 1;
}

void CloseReader(FilterApngState *st) {
    if (st->reader) apiApngClose(st->reader);
    st->reader = nullptr;
}

// Reads one frame into the canvas; the reader's result (1 a frame or the end marker, 0
// past the end) or a kind-2 code.
int ReadFrame(FilterContext *ctx, FilterNode *n, FilterApngState *st) {
    int size = st->width * st->height * 4;
    int64_t pts = 0;
    const int64_t hint = static_cast<int64_t>(88000.0 / ctx->preview_speed);
    int rc = apiApngReadNextFrame(st->reader, n->apng_frame, &size, &pts, hint);
    if (rc < 0) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    if (rc == 1) st->frame_time = pts;
    return rc;
}

// Reads on until the canvas holds the frame for layer time r.
int Advance(FilterContext *ctx, FilterNode *n, FilterApngState *st, int64_t r) {
    if (st->loops_played + st->frame_time > r) return 1;
    do {
        int rc = ReadFrame(ctx, n, st);
        if (rc < 0) return rc;
        if (rc == 0) {
            // Past the end marker, whose time (now in frame_time) is the animation's length.
            const int64_t length = st->frame_time;
            if (!n->param.apng->loop || length <= 0) return 1;  // hold the last frame
            st->loops_played += length;
            // Whole loops that end before r change nothing on the canvas.
            if (r > st->loops_played + length) st->loops_played += (r - st->loops_played - 1) / length * length;
            CloseReader(st);
            if ((rc = OpenReader(st)) < 0) return rc;
            if ((rc = ReadFrame(ctx, n, st)) < 0) return rc;
            if (rc == 0) return 1;
        }
    } while (!(r <= st->loops_played + st->frame_time));
    return 1;
}

}  // namespace

int FilterOverlayValues(FilterContext *ctx, FilterNode *n, int64_t t, float dw, float dh, FilterMaskValues *out) {
    FilterApngState *st = n->apng_states;
    if (!st) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    const int64_t r = t - n->start;
    // The reader only goes forward: for an earlier time it starts again.
    if (r < st->last_time) {
        CloseReader(st);
        st->loops_played = 0;
        st->frame_time = 0;
    }
    st->last_time = r;
    if (!st->reader) {
        int rc = OpenReader(st);
        if (rc < 0) return rc;
    }
    if (st->width < 1 || st->height < 1) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    const int64_t bytes = static_cast<int64_t>(st->width) * st->height * 4;
    if (bytes > INT32_MAX) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    if (!n->apng_frame) {
        n->apng_frame = static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(bytes)));
        if (!n->apng_frame) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    int rc = Advance(ctx, n, st, r);
    if (rc < 0) return rc;

    out->pixels = n->apng_frame;
    out->width = st->width;
    out->height = st->height;
    out->stride = st->width * 4;
    Set(out->crop, 0, 0, static_cast<float>(st->width), static_cast<float>(st->height));
    const float *d = n->param.rt_show_start;
    Set(out->show, d[0], d[1], d[0] + dw, d[1] + dh);
    out->threshold_low = out->threshold_high = 256;
    out->mask_media_id = 0;
    return 1;
}

namespace {

// Asks the host's load-image callback for the mask; true when the media took a picture.
bool LoadThroughCallback(FilterContext *ctx, const FilterGrayPng *gp) {
    SlideLoadImageInfo info = {};
    ctx->load_image(gp->media, 0, &info, ctx->load_image_user);
    if (info.width < 1 || info.height < 1) {
        KW_LOG(AV_LOG_WARNING, "pCBLoadImage Load Failed! szPath:%s\n", gp->path);
        return false;
    }
    SlideLoadImageInfo ask = {};
    ask.source_width = info.source_width;
    ask.source_height = info.source_height;
    ask.width = info.width;
    ask.height = info.height;
    ask.pixel_format = SLIDE_PIX_HOST_BGRA;
    ctx->load_image(gp->media, 1, &ask, ctx->load_image_user);
    // A buffer smaller than the picture it stands for is not used.
    const int64_t need = static_cast<int64_t>(info.width) * info.height * 4;
    if (!ask.pixels || ask.buffer_size < 1 || ask.buffer_size < need) {
        if (ask.pixels) apiFreeMem(ask.pixels);
        return false;
    }
    auto *pixels = static_cast<uint8_t *>(ask.pixels);
    if (!FilterStoreMaskPicture(gp->media, info.width, info.height, pixels, ask.buffer_size)) apiFreeMem(pixels);
    return true;
}

// Reads the mask file with the PNG loader; 1 or a code.
int LoadThroughPngLoader(const FilterGrayPng *gp) {
    // Without the process-wide decoder lock: the loader's own codec open and close need
    // none (FFmpeg serialises the codecs whose set-up is not thread-safe itself), and
    // holding it around a picture decode would make every other project wait.
    PngImage *png = pngLoad(gp->path);
    if (!png) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    const int w = png->width, h = png->height;
    const int64_t bytes = static_cast<int64_t>(w) * h * 4;
    if (w < 1 || h < 1 || bytes > INT32_MAX || !png->data || png->pitch < 1) {
        pngClose(png);
        return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    }
    auto *buf = static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(bytes)));
    if (!buf) {
        pngClose(png);
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    // Row by row: the picture's rows may be longer than the buffer's.
    const size_t row = static_cast<size_t>(w) * 4;
    const size_t copy = static_cast<size_t>(png->pitch) < row ? static_cast<size_t>(png->pitch) : row;
    for (int y = 0; y < h; ++y) memcpy(buf + y * row, png->data + static_cast<size_t>(y) * png->pitch, copy);
    pngClose(png);
    if (!FilterStoreMaskPicture(gp->media, w, h, buf, static_cast<int>(bytes))) av_free(buf);
    return 1;
}

}  // namespace

int FilterMaskPictureValues(FilterContext *ctx, FilterNode *n, float p, float dw, float dh, FilterMaskValues *out) {
    const FilterGrayPng *gp = n->param.gray_png;
    if (!gp || !gp->media) return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    FilterMediaView v = FilterDescribeMedia(gp->media);
    if (!v.ready) {
        if (!ctx->load_image || !LoadThroughCallback(ctx, gp)) {
            int rc = LoadThroughPngLoader(gp);
            if (rc < 0) return rc;
        }
        v = FilterDescribeMedia(gp->media);
    }
    // The picture must cover what the mask says it is.
    if (!v.pixels || v.width < 1 || v.height < 1 ||
        static_cast<int64_t>(v.picture_size) < static_cast<int64_t>(v.width) * v.height * 4)
        return KW_ERR(SLIDE_ERR_PICTURE_LOAD);

    out->threshold_low = gp->threshold_low;
    out->threshold_high = gp->threshold_high;
    if (out->threshold_low == 0 && out->threshold_high == 0)
        out->threshold_low = out->threshold_high = static_cast<int>(p * 255 / 100);
    out->pixels = v.pixels;
    out->width = v.width;
    out->height = v.height;
    out->stride = v.width * 4;
    const float *rc = gp->rect;
    if (rc[0] > 0 || rc[1] > 0 || rc[2] > 0 || rc[3] > 0) Set(out->crop, rc[0], rc[1], rc[2], rc[3]);
    else Set(out->crop, 0, 0, static_cast<float>(v.width), static_cast<float>(v.height));
    const float *d = n->param.rt_show_start;
    Set(out->show, d[0], d[1], d[0] + dw, d[1] + dh);
    out->mask_media_id = static_cast<int>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(gp->media)));
    return 1;
}
