// When a layer is active, how far it has run (with the host's easing) and its
// transparency from the fades.
#include "compositor/layer_eval.h"

#include "common/common.h"

namespace {

// Progress 0..100 of t between the layer's start and end; 0 for an open layer.
float Progress(const FilterNode *n, int64_t t) {
    const int64_t s = n->start, e = n->end;
    float p = 0;
    // Start 1000, end 5000 and t 2000 give 1000 * 100 / 4000 = 25. The test keeps open layers at 0
    // and avoids dividing by zero.
    if (e > 0 && e != s) p = static_cast<float>(static_cast<double>((t - s) * 100) / static_cast<double>(e - s));
    InterpolationCallback hook = kw::g_hooks.interpolation.load();
    if (n->param.curve_id > 0 && hook) {
        hook(&p, n->param.curve_id);
        KW_LOG(AV_LOG_DEBUG, "persent speed:%.2f pts:%lld  timeline:%lld-%lld\n", p, static_cast<long long>(t),
               static_cast<long long>(s), static_cast<long long>(e));
    }
    // Also caps an easing result above 100; one below 0 passes through.
    if (p >= 99.8f) p = 100;
    return p;
}

// Transparency by time (the fades follow time, not the eased progress), 0..100.
int Transparency(const FilterNode *n, int64_t t) {
    const FilterMoveParam &m = n->param;
    const int64_t s = n->start, e = n->end;
    const double in = m.transparency_in, out = m.transparency_out, st = m.transparency;
    double v;
    // Tested first, so the fade-in wins where both fades overlap.
    if (m.fade_in != 0 && t - s <= m.fade_in) {
        double g = static_cast<float>(static_cast<double>(t - s) * 100.0 / static_cast<double>(m.fade_in));
        // From 80 to 20, a quarter of the way in: 80 - 60 * 25 / 100 = 65.
        v = (st == 0) ? (100 - g) * in / 100 : in - (in - st) * g / 100;
    } else if (e > 0 && m.fade_out != 0 && e - t <= m.fade_out) {
        // Integer division, so the fade-out moves in whole percents.
        double h = static_cast<double>(100 - ((e - t) * 100 / m.fade_out));
        v = (st == 0) ? out * h / 100 : (out - st) * h / 100 + st;
    } else {
        v = st;
    }
    // Written this way, NaN also becomes 0.
    if (!(v > 0)) return 0;
    if (v > 100) return 100;
    return static_cast<int>(v);
}

}  // namespace

FilterLayerTiming FilterEvaluateTiming(const FilterNode *n, int64_t t) {
    FilterLayerTiming r;
    if (t < n->start) return r;
    // End 0 means no end; t equal to the end is still active.
    if (n->end != 0 && t > n->end) {
        // A non-zero transparency_out keeps the layer present after its end, at that value.
        if (n->param.transparency_out == 0) return r;
        r.state = FILTER_LAYER_AFTER_END;
        r.progress = 100;
        r.transparency = n->param.transparency_out;
        return r;
    }
    r.state = FILTER_LAYER_ACTIVE;
    r.progress = Progress(n, t);
    r.transparency = Transparency(n, t);
    return r;
}

void FilterDestinationSize(const FilterNode *n, int src_width, int src_height, float *dw, float *dh) {
    const float *d = n->param.rt_show_start;
    // The rectangle is left, top, right, bottom: 10, 20, 110, 70 gives 100 x 50. A zero right or
    // bottom selects the source size.
    if (d[2] != 0 && d[3] != 0) {
        *dw = d[2] - d[0];
        *dh = d[3] - d[1];
    } else {
        *dw = static_cast<float>(src_width);
        *dh = static_cast<float>(src_height);
    }
}
