// Crop and destination of a layer by its move type, key points and the rectangle helpers.
#include <cmath>
#include <cstring>

#include "common/common.h"
#include "compositor/layer_eval.h"

namespace {

// A rectangle counts as set when at least one edge is above zero; all zero or negative means
// unset.
bool AnyAboveZero(const float r[4]) { return r[0] > 0 || r[1] > 0 || r[2] > 0 || r[3] > 0; }
void Set(float r[4], float l, float t, float rr, float b) {
    r[0] = l;
    r[1] = t;
    r[2] = rr;
    r[3] = b;
}
void Copy(float dst[4], const float src[4]) { memcpy(dst, src, 4 * sizeof(float)); }
float Trunc(float v) { return std::trunc(v); }

// The crop of move types that animate it: the media's key frames when it has any, else
// rt_clip_start to rt_clip_end (rescaled to the source for types 0 and 4096 and above).
void AnimatedCrop(const FilterNode *n, int64_t t, float p, int sw, int sh, bool rescale, float crop[4]) {
    FilterMediaView src = FilterDescribeMedia(FilterMediaOrSource(n->media));
    if (n->media && src.clip_list && src.clip_count > 0) {
        // The crop is zeroed first because FilterGetMediaClipRect leaves it untouched when no key
        // frame covers the time, such as before the first one.
        Set(crop, 0, 0, 0, 0);
        FilterGetMediaClipRect(t, n, crop);
        return;
    }
    float start[4], end[4];
    Copy(start, n->param.rt_clip_start);
    Copy(end, n->param.rt_clip_end);
    // The stored clip rectangles fit the recorded media size. When the source has another size,
    // they are rebuilt from the normalised ones: an edge of 0.25 on a source 1920 wide becomes
    // 480.
    if (rescale && sw > 0 && sh > 0 && n->media_width > 0 && n->media_height > 0 &&
        (sw != n->media_width || sh != n->media_height)) {
        const float *a = n->param.rt_clip_start_norm, *b = n->param.rt_clip_end_norm;
        Set(start, sw * a[0], sh * a[1], sw * a[2], sh * a[3]);
        Set(end, sw * b[0], sh * b[1], sw * b[2], sh * b[3]);
    }
    FilterInterpolateRect(start, end, p, sw, sh, crop);
}

// Move type 6.
void Wipe(int dir, float p, float show[4], float crop[4]) {
    // The full edges are saved first, as the cases overwrite them. Destination and crop are cut by
    // the same share, so the picture stays in place and is uncovered. In direction 0 at p = 25, a
    // show of 0 to 200 ends at 50 and a crop of 0 to 400 ends at 100.
    const float L = show[0], T = show[1], R = show[2], B = show[3];
    const float cl = crop[0], ct = crop[1], cr = crop[2], cb = crop[3];
    switch (dir) {
    case 0: show[2] = L + Trunc(R - L) * p / 100; crop[2] = cl + (cr - cl) * p / 100; break;
    case 2: show[0] = R - Trunc(R - L) * p / 100; crop[0] = cr - (cr - cl) * p / 100; break;
    case 1: show[3] = T + Trunc(B - T) * p / 100; crop[3] = ct + (cb - ct) * p / 100; break;
    case 3: show[1] = B - Trunc(B - T) * p / 100; crop[1] = cb - (cb - ct) * p / 100; break;
    case 5: {
        // Opens from the middle: both sides are pulled in by the part of the half width still
        // hidden. For a width of 200 at p = 40 that is 100 * 60 / 100 = 60, so 60 to 140 shows.
        float a = Trunc((R - L) * 0.5f) * (100 - p) / 100;
        show[0] = L + a;
        show[2] = R - a;
        float b = Trunc((cr - cl) * 0.5f) * (100 - p) / 100;
        crop[0] = cl + b;
        crop[2] = cr - b;
        break;
    }
    case 6: {
        float a = Trunc((B - T) * 0.5f) * (100 - p) / 100;
        show[1] = T + a;
        show[3] = B - a;
        float b = Trunc((cb - ct) * 0.5f) * (100 - p) / 100;
        crop[1] = ct + b;
        crop[3] = cb - b;
        break;
    }
    default: break;
    }
}

// Move type 10.
void Push(int dir, float p, float show[4], float crop[4]) {
    // Here the cut sides are opposite, so the picture slides out and keeps its scale. In direction
    // 0 at p = 25, a show of 0 to 200 becomes 50 to 200 and a crop of 0 to 400 becomes 0 to 300,
    // still two source pixels for each one shown.
    const float L = show[0], T = show[1], R = show[2], B = show[3];
    const float cl = crop[0], ct = crop[1], cr = crop[2], cb = crop[3];
    switch (dir) {
    case 0: show[0] = L + Trunc(R - L) * p / 100; crop[2] = cr - Trunc(cr - cl) * p / 100; break;
    case 2: show[2] = R - Trunc(R - L) * p / 100; crop[0] = cl + Trunc(cr - cl) * p / 100; break;
    case 1: show[1] = T + Trunc(B - T) * p / 100; crop[3] = cb - Trunc(cb - ct) * p / 100; break;
    case 3: show[3] = B - Trunc(B - T) * p / 100; crop[1] = ct + Trunc(cb - ct) * p / 100; break;
    default: break;
    }
}

// Move type 8: a small vertical or horizontal shake around rt_show_start.
void Shake(const FilterNode *n, int64_t t, float dw, float dh, int sw, int sh, FilterLayerShape *s) {
    int axis = 1;
    int64_t period64 = 150000;
    if (n->param.shake) {
        axis = n->param.shake->axis;
        period64 = n->param.shake->period;
    }
    int32_t period = static_cast<int32_t>(static_cast<uint64_t>(period64) & 0xFFFFFFFFu);
    // The period is the divisor below, so values that are not positive, before or after the cut to
    // 32 bits, fall back to the default.
    if (period64 < 1 || period < 1) period = 150000;
    float c = static_cast<float>(((t - n->start) % period) * 100) / static_cast<float>(period);
    // The phase c runs from 0 up to 100 and gives a whole offset of 0 to 3. With period 150000 and
    // 190000 elapsed, c is about 26.7 and d is 1; being below 50, it moves the layer up or left by
    // 1.
    float d = Trunc(c * 4 / 100);
    const float *D = n->param.rt_show_start;
    float x = D[0], y = D[1];
    if (axis == 1) y = c < 50 ? D[1] - d : D[1] + d;
    else if (axis == 0) x = c < 50 ? D[0] - d : D[0] + d;
    Set(s->show, x, y, x + dw, y + dh);
    const float *cs = n->param.rt_clip_start;
    // The crop keeps its corner but gets a whole width and height: 0.5 to 100.2 becomes 0.5 to
    // 99.5.
    if (AnyAboveZero(cs)) Set(s->crop, cs[0], cs[1], cs[0] + Trunc(cs[2] - cs[0]), cs[1] + Trunc(cs[3] - cs[1]));
    else Set(s->crop, 0, 0, static_cast<float>(sw), static_cast<float>(sh));
    s->progress = c;
}

}  // namespace

// Two unset rectangles give the start's left and top with w and h as right and bottom, which for
// zero rectangles is the whole picture. The progress is in percent and is not clamped here.
int FilterInterpolateRect(const float s[4], const float e[4], double p, int w, int h, float out[4]) {
    if (!AnyAboveZero(s) && !AnyAboveZero(e)) {
        Set(out, s[0], s[1], static_cast<float>(w), static_cast<float>(h));
        return 1;
    }
    // An unset end means no movement, so the start holds for the whole run.
    if ((s[0] == e[0] && s[1] == e[1] && s[2] == e[2] && s[3] == e[3]) || !AnyAboveZero(e)) {
        Copy(out, s);
        return 1;
    }
    const float fp = static_cast<float>(p);
    // Left and top travel a truncated distance, right and bottom the exact one. From 0 to 10.5 at
    // p = 50, a left edge lands on 5 and a right edge on 5.25.
    Set(out, s[0] + Trunc(e[0] - s[0]) * fp / 100, s[1] + Trunc(e[1] - s[1]) * fp / 100,
        s[2] + (e[2] - s[2]) * fp / 100, s[3] + (e[3] - s[3]) * fp / 100);
    return 1;
}

// Changes the rectangle in place from source size to display size, for media of type 3 only. With
// a source 1000 wide displayed at 500, an edge at 400 becomes 200. An unset rectangle stays as it
// is.
void FilterScaleClipRect(SlideMedia *media, float rect[4]) {
    if (!media) return;
    FilterMediaView v = FilterDescribeMedia(media);
    if (v.type != 3) return;
    if (v.source_width == v.width && v.source_height == v.height) return;
    // A picture not loaded yet has no size to scale from.
    if (v.source_width <= 0 || v.source_height <= 0) return;
    if (!AnyAboveZero(rect)) return;
    const float fx = static_cast<float>(v.display_width) / static_cast<float>(v.source_width);
    const float fy = static_cast<float>(v.display_height) / static_cast<float>(v.source_height);
    for (int i = 0; i < 4; ++i) {
        if (rect[i] != 0) rect[i] *= (i % 2 == 0) ? fx : fy;
    }
}

// Returns 0 and leaves out untouched when there is no media, no key frame or none that covers the
// time. The key frames must be in ascending time.
int FilterGetMediaClipRect(int64_t time, const FilterNode *node, float out[4]) {
    if (!node || !node->media) return 0;
    SlideMedia *m = FilterMediaOrSource(node->media);
    FilterMediaView v = FilterDescribeMedia(m);
    const FilterClipKeyFrame *k = v.clip_list;
    const int count = v.clip_count;
    if (!k || count <= 0) return 0;
    // Key times count from the media's start and r from the layer's, so cut_start is taken off
    // each key. With a cut of 2000, a key at 2000 takes effect as the layer starts, and the last
    // key holds from its time on.
    const int64_t r = time - node->start, c = v.cut_start;
    int i = 0;
    for (; i < count; ++i) {
        if (r >= k[i].time - c && (i == count - 1 || r < k[i + 1].time - c)) break;
    }
    if (i == count) return 0;
    const bool last = (i == count - 1);
    if (last || memcmp(k[i].rect, k[i + 1].rect, sizeof k[i].rect) == 0) {
        Copy(out, k[i].rect);
    } else {
        // The search above guarantees that the next key is later than this one, so the divisor is
        // not zero. Keys at 2000 and 4000 with a cut of 2000 and r = 500 give 500 * 100 / 2000 =
        // 25 percent.
        int64_t q = ((r + c - k[i].time) * 100) / (k[i + 1].time - k[i].time);
        if (q > 100) q = 100;
        // Without interpolation the key's rectangle holds until the next key, where it jumps.
        if (k[i].interpolate == 0) q = 0;
        FilterInterpolateRect(k[i].rect, k[i + 1].rect, static_cast<double>(q), v.width, v.height, out);
    }
    // Scaling comes last, so that held and interpolated rectangles are both converted once.
    FilterScaleClipRect(m, out);
    return 1;
}

// Picks the point in force without blending between points. The result is 1 in every case, so
// callers must preset out: it stays untouched when no point applies, as before the first of
// several.
int GetSlideShowPoint(int64_t rel, int count, const SlideShowPoint *points, SlideShowPoint *out) {
    if (count <= 0 || !points || !out) return 1;
    // The time is cut to a multiple of 1000 before comparing: 12345678 becomes 12345000.
    const int64_t a = rel / 1000 * 1000;
    auto log_point = [&](int index) {
        const SlideShowPoint &p = points[index];
        KW_LOG(AV_LOG_DEBUG,
               "GetSlideShowPoint ptsOrg:%lld pts:%lld index:%d time:%lld pt: [%.3f,%.3f] [%.3f,%.3f] [%.3f,%.3f] "
               "[%.3f,%.3f]\n",
               static_cast<long long>(rel), static_cast<long long>(a), index + 1, static_cast<long long>(p.time),
               p.points[0], p.points[1], p.points[2], p.points[3], p.points[4], p.points[5], p.points[6],
               p.points[7]);
    };
    if (count == 1) {
        // A single point at time 0 applies throughout; one with a later time applies up to that
        // time, not after it.
        if (points[0].time == 0 || points[0].time >= a) *out = points[0];
        return 1;
    }
    for (int i = 0; i + 1 < count; ++i) {
        // Both ends are inclusive and the first match wins. With points at 0, 2000 and 4000, a
        // time of exactly 2000 still gives the point at 0.
        if (points[i].time <= a && a <= points[i + 1].time) {
            *out = points[i];
            log_point(i);
            return 1;
        }
    }
    if (points[count - 1].time <= a) {
        *out = points[count - 1];
        if (points[count - 1].point_count >= 4) log_point(count - 1);
    }
    return 1;
}

FilterLayerShape FilterEvaluateShape(FilterNode *n, int64_t t, float p, int transparency, float dw, float dh,
                                     int sw, int sh) {
    FilterLayerShape s;
    FilterMoveParam &m = n->param;
    const int type = m.move_type;
    s.progress = p;
    s.transparency = transparency;
    s.emit = 1;

    // The shape's point starts as zeros, which is what remains when no point is found.
    GetSlideShowPoint(t - n->start, m.point_count, m.points, &s.point);
    // The unsigned cast tests both bounds at once: -1 becomes a huge number and fails, so the
    // transparency from the fades stays. Types 4 and 5 compute their own below.
    if (type != 4 && type != 5 && m.point_count > 1 && static_cast<uint32_t>(s.point.transparency) <= 100u)
        s.transparency = s.point.transparency;

    float interp_show[4];
    FilterInterpolateRect(m.rt_show_start, m.rt_show_end, p, sw, sh, interp_show);
    switch (type) {
    case 0:
        AnimatedCrop(n, t, p, sw, sh, true, s.crop);
        Copy(s.show, m.rt_show_start);
        break;
    case 1:
    case 2:
    case 3:
        AnimatedCrop(n, t, p, sw, sh, false, s.crop);
        Copy(s.show, interp_show);
        break;
    case 4: {
        // The write to the layer persists, so later frames start from 100 too.
        if (m.transparency_in == 0) m.transparency_in = 100;
        const float in = static_cast<float>(m.transparency_in), out = static_cast<float>(m.transparency_out);
        // Runs from the in value to the out value: 100 to 0 at p = 25 gives 100 * 75 / 100 + 0 =
        // 75.
        s.transparency = static_cast<int>(Trunc((in - out) * (100 - p) / 100 + out));
        Copy(s.show, interp_show);
        break;
    }
    case 5: {
        if (m.transparency_out == 0) m.transparency_out = 100;
        const float in = static_cast<float>(m.transparency_in), out = static_cast<float>(m.transparency_out);
        // The rise is counted from the in value: 20 to 100 at p = 25 gives 80 * 25 / 100 + 20 =
        // 40.
        s.transparency = static_cast<int>(Trunc((out - in) * p / 100 + in));
        Copy(s.show, interp_show);
        break;
    }
    case 6:
        AnimatedCrop(n, t, p, sw, sh, false, s.crop);
        Copy(s.show, m.rt_show_start);
        // Wipe reads show and crop as the full extents, so both must be filled before the call. A
        // missing direction means 0.
        Wipe(m.wipe_dir ? *m.wipe_dir : 0, p, s.show, s.crop);
        break;
    case 8:
        // Shake fills show, crop and progress itself, so the progress passed in is replaced by the
        // phase.
        Shake(n, t, dw, dh, sw, sh, &s);
        break;
    case 10:
        AnimatedCrop(n, t, p, sw, sh, false, s.crop);
        Copy(s.show, m.rt_show_start);
        Push(m.push_dir ? *m.push_dir : 0, p, s.show, s.crop);
        break;
    case 11:
        // The right edge alone decides whether a rectangle is set. Destination and crop fall back
        // to the whole source independently of each other.
        if (m.rt_show_start[2] != 0) Copy(s.show, m.rt_show_start);
        else Set(s.show, 0, 0, static_cast<float>(sw), static_cast<float>(sh));
        if (m.rt_clip_start[2] != 0) Copy(s.crop, m.rt_clip_start);
        else Set(s.crop, 0, 0, static_cast<float>(sw), static_cast<float>(sh));
        break;
    default:
        if (type >= 4096) {
            AnimatedCrop(n, t, p, sw, sh, true, s.crop);
            Copy(s.show, interp_show);
            // Only these types hand their number on to the item; for the others move_id stays -1.
            s.move_id = type;
        } else {
            KW_LOG(AV_LOG_WARNING, "Invalid ID:%d\n", type);
            // EvaluateLayer then drops the layer together with its mask, and the frame goes on.
            s.emit = 0;
        }
        break;
    }
    return s;
}
