// Speed curves of visual media: from the output time of an element to its media time.
#include "slide/slide_walk.h"

double CurveRateGetMediaTime(const SpeedCurvePoint *points, int count, double seconds, double *segment_speed) {
    if (!points || count < 2) return 0;
    double media = 0, out = 0;
    for (int i = 1; i < count; ++i) {
        const double span = points[i].time - points[i - 1].time;
        const double s = points[i - 1].speed;
        // A segment without a positive speed never ends on the output side.
        const double out_span = s > 0 ? span / s : -1;
        if (out_span < 0 || out + out_span >= seconds) {
            if (segment_speed) *segment_speed = s;
            if (out_span <= 0) return media;
            return media + span * (seconds - out) / out_span;
        }
        media += span;
        out += out_span;
    }
    return media;
}
