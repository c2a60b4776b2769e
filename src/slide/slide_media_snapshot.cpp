// The current picture of a media, scaled into a host buffer (apiGetMediaSnapshot).
#include <kerrow/media_list.h>

#include <climits>
#include <cstring>

#include "common/common.h"
#include "common/ownership.h"
#include "common/sync.h"
#include "media/media.h"
#include "slide/slide_context.h"
#include "slide/slide_media_open.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace {

// The media's NV12 frame (luma rows of the width rounded down to a multiple of 4,
// the chroma pairs after pitch x height bytes), scaled to BGRA at the out size.
int SnapshotNV12(const SlideMedia *m, int out_w, int out_h, uint8_t *out) {
    // A width of 1278 gives a pitch of 1276, so up to three columns on the right are left out of
    // the snapshot.
    const int pitch = m->width & ~3;
    // Chroma has one row for every two luma rows, rounded up for an odd height: pitch 1276 and
    // height 719 need 1276 * 719 + 1276 * 360 = 1376804 bytes. The sum is 64-bit so that large
    // sizes can't wrap before the comparison.
    const int64_t needed = int64_t{pitch} * m->height + int64_t{pitch} * ((m->height + 1) / 2);
    // A width of 1 to 3 rounds down to pitch 0 and ends here, before a scaler is made for it.
    if (pitch < 2 || needed > m->picture_size) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    kw::SwsPtr sws(sws_getContext(pitch, m->height, AV_PIX_FMT_NV12, out_w, out_h, AV_PIX_FMT_BGRA, SWS_BICUBIC,
                                  nullptr, nullptr, nullptr));
    kw::FramePtr picture = kw::MakeFrame();
    if (!sws || !picture) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    picture->format = AV_PIX_FMT_BGRA;
    picture->width = out_w;
    picture->height = out_h;
    if (av_frame_get_buffer(picture.get(), 0) < 0) return KW_ERR(SLIDE_ERR_NO_MEMORY);

    const uint8_t *src[4] = {m->picture_buffer, m->picture_buffer + static_cast<size_t>(pitch) * m->height,
                             nullptr, nullptr};
    const int src_stride[4] = {pitch, pitch, 0, 0};
    // sws_scale gives the number of rows it wrote, so a short result counts as a failure too.
    if (sws_scale(sws.get(), src, src_stride, 0, m->height, picture->data, picture->linesize) != out_h)
        return KW_ERR(SLIDE_ERR_SCALE);
    const size_t row = static_cast<size_t>(out_w) * 4;
    // The frame's linesize may be padded for alignment while the host buffer is tightly packed,
    // hence a copy row by row.
    for (int y = 0; y < out_h; ++y)
        std::memcpy(out + row * y, picture->data[0] + static_cast<size_t>(picture->linesize[0]) * y, row);
    return 1;
}

// A 32-bit picture copied, or box-scaled when the sizes differ.
int Snapshot32(const SlideMedia *m, int out_w, int out_h, uint8_t *out) {
    if (int64_t{m->width} * m->height * 4 > m->picture_size) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    StretchRGB32(m->width, m->height, m->picture_buffer, 0, out_w, out_h, out, 0);
    return 1;
}

}  // namespace

KW_API int apiGetMediaSnapshot(SlideContext *ctx, SlideMedia *media, int out_width, int out_height, void *buffer) {
    SlideMedia *m = SlideFindMedia(ctx, media);
    if (!m) return kw::Fail(KW_ERR(SLIDE_ERR_BAD_ARGUMENT));
    if (!buffer || out_width < 1 || out_height < 1 || int64_t{out_width} * out_height * 4 > INT_MAX)
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // A run may open, refill or release the picture meanwhile: read under the locks that
    // every open and release of it takes.
    kw::ScopedLock open(*SlideMediaLock(m));
    kw::ScopedLock memory(ctx->mutex_media_memory);
    if (!m->picture_buffer || m->width < 1 || m->height < 1) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    auto *out = static_cast<uint8_t *>(buffer);
    if (m->type >= kSlideFirstStreamType) {
        if (m->decoder_output_format == kSlideDecodeNV12) {
            if (!m->handle) return KW_ERR(SLIDE_ERR_NO_MEMORY);
            return SnapshotNV12(m, out_width, out_height, out);
        }
        if (m->decoder_output_format != kSlideDecodeBGRA) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    return Snapshot32(m, out_width, out_height, out);
}
