// The layer effects (gray, tone curve, blur) and the effect cache that holds their result.
#include <cstring>

#include "common/common.h"
#include "common/ownership.h"
#include "compositor/layer_eval.h"
#include "media/media.h"

namespace {

// Source kinds that are 32-bit pictures with pixels the effects can work on.
bool Is32Bit(int fmt) {
    return fmt == SLIDE_PIX_BGRA || fmt == SLIDE_PIX_RGBA || fmt == SLIDE_PIX_HOST_BGRA ||
           fmt == SLIDE_PIX_MAIN_PICTURE || fmt == SLIDE_PIX_GROUP_VIDEO;
}

// Each entry is i less about 0.588 times i, so the curve darkens. For i = 100, d is about -58.3,
// the cast cuts it to -58 and the entry is 42; i = 255 gives 106, so the results stay within a
// byte.
struct ToneTable {
    uint8_t v[256];
    ToneTable() {
        for (int i = 0; i < 256; ++i) {
            float d = 0.5f - static_cast<float>(i) * 0.5882353f;
            v[i] = static_cast<uint8_t>(i + static_cast<int>(d));
        }
    }
};
const ToneTable g_tone;

// Works in place on tightly packed four-byte pixels, so the rows must have no padding. The fourth
// byte of a pixel keeps its value.
void ToneCurve(int width, int height, uint8_t *pixels) {
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (size_t i = 0; i < n; ++i) {
        uint8_t *px = pixels + i * 4;
        px[0] = g_tone.v[px[0]];
        px[1] = g_tone.v[px[1]];
        px[2] = g_tone.v[px[2]];
    }
}

}  // namespace

// The mask keeps the index inside the table: 256 reads entry 0 and -1 reads entry 255.
uint8_t FilterToneCurve(int v) { return g_tone.v[v & 0xFF]; }

// Runs the effects in list order on one buffer, each on the result of the one before, so the order
// of the list matters. Unknown kinds are passed over, and an empty picture counts as success.
int FilterDoEffectFrame(const FilterEffect *list, int width, int height, uint8_t *pixels) {
    if (!pixels || width < 1 || height < 1) return 1;
    for (const FilterEffect *e = list; e; e = e->next) {
        switch (e->kind) {
        case FILTER_EFFECT_GRAY:
            GrayRGB32(width, height, pixels);
            break;
        case FILTER_EFFECT_TONE_CURVE:
            ToneCurve(width, height, pixels);
            break;
        case FILTER_EFFECT_BLUR: {
            const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
            kw::AvBufferPtr<uint8_t> work(static_cast<uint8_t *>(av_malloc(bytes)));
            if (!work) return KW_ERR(SLIDE_ERR_NO_MEMORY);
            // The blur gets a copy beside the target, so that pixels already written do not feed
            // into their neighbours.
            memcpy(work.get(), pixels, bytes);
            BlurRGB32(work.get(), pixels, width, height);
            break;
        }
        default:
            break;
        }
    }
    return 1;
}

int FilterApplyLayerEffects(FilterNode *n, int src_fmt, uint8_t *src, int w, int h, int pitch, uint8_t **out_pixels,
                            int *out_pitch) {
    *out_pixels = src;
    *out_pitch = pitch;
    if (!n->param.effect_list) return 1;
    // Only 32-bit pictures with pixels are processed; NV12 and YUV frames, host surfaces
    // and placeholders go on unchanged.
    if (!Is32Bit(src_fmt) || !src || w < 1 || h < 1 || static_cast<int64_t>(pitch) < static_cast<int64_t>(w) * 4)
        return 1;
    const int64_t bytes = static_cast<int64_t>(w) * h * 4;
    // Pictures above the 32-bit limit go on without effects: 23170 x 23170 still fits, 23171 x
    // 23171 does not.
    if (bytes > INT32_MAX) return 1;

    const bool same_size = n->effect_cache && n->effect_cache_width == w && n->effect_cache_height == h;
    if (n->effects_every_frame || !n->effects_applied || !same_size) {
        KW_LOG(AV_LOG_DEBUG, n->effects_every_frame ? " FilterDoEffectFrame doing! \n" : " FilterDoEffectFrame start \n");
        // Cleared before the work starts, so a failed run leaves the cache marked as not done and
        // the next call tries again.
        n->effects_applied = 0;
        if (!same_size) {
            av_freep(&n->effect_cache);
            // The size is zeroed together with the freed cache, so a failed allocation cannot
            // leave a size without pixels.
            n->effect_cache_width = n->effect_cache_height = 0;
            n->effect_cache = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(bytes)));
            if (!n->effect_cache) return KW_ERR(SLIDE_ERR_NO_MEMORY);
            n->effect_cache_width = w;
            n->effect_cache_height = h;
        }
        // The source is read every time: a reused buffer is never processed twice.
        for (int y = 0; y < h; ++y)
            memcpy(n->effect_cache + static_cast<size_t>(y) * w * 4, src + static_cast<size_t>(y) * pitch,
                   static_cast<size_t>(w) * 4);
        // The cache rows are packed to w * 4 bytes by the copy above, as the effects take no
        // pitch.
        int rc = FilterDoEffectFrame(n->param.effect_list, w, h, n->effect_cache);
        if (rc < 1) return rc;
        n->effects_applied = 1;
        if (!n->effects_every_frame) KW_LOG(AV_LOG_DEBUG, " FilterDoEffectFrame end \n");
    }
    *out_pixels = n->effect_cache;
    *out_pitch = w * 4;
    return 1;
}
