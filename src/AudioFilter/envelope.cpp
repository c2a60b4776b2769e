// Gain curve of the equaliser.
#include "AudioFilter/envelope.h"

// Stores time/value points and reads a value at any time by interpolating between the two around
// it. Insert neither sorts nor clamps, so the search in ValueAt depends on the caller's time
// order. ValueAt remembers the pair it found, which makes a run of nearby times cheap.
Envelope::Envelope(double min_value, double max_value, double default_value)
    : min_(min_value), max_(max_value), default_value_(default_value) {}

void Envelope::Flatten(double default_value) {
    points_.clear();
    default_value_ = ClampValue(default_value);
    // -2 rather than -1, because ValueAt also tries search_ + 1; -1 would point that try at pair
    // 0.
    search_ = -2;
}

void Envelope::Insert(double time, double value) { points_.push_back({time, value}); }

void Envelope::SetLastValue(double value) {
    if (!points_.empty()) points_.back().value = value;
}

double Envelope::ValueAt(double t) const {
    const int n = Count();
    if (n == 0) return default_value_;
    if (t < points_[0].time) return points_[0].value;
    if (t >= points_[n - 1].time) return points_[n - 1].value;
    // The pair lo, lo + 1 with time[lo] <= t < time[lo + 1]: the remembered one, the
    // one after it, else by bisection.
    auto holds = [&](int lo) {
        return lo >= 0 && lo + 1 < n && points_[lo].time <= t && t < points_[lo + 1].time;
    };
    int lo;
    if (holds(search_)) {
        lo = search_;
    } else if (holds(search_ + 1)) {
        lo = search_ + 1;
    } else {
        int a = 0, b = n - 1;  // time[a] <= t < time[b]
        while (b - a > 1) {
            const int mid = (a + b) / 2;
            if (points_[mid].time <= t) a = mid;
            else b = mid;
        }
        lo = a;
    }
    search_ = lo;
    const double dt = points_[lo + 1].time - points_[lo].time;
    if (dt == 0.0) return points_[lo + 1].value;
    const double u = t - points_[lo].time;
    // Points (0, 1) and (10, 3) with t = 4: (1 * 6 + 3 * 4) / 10 = 1.8.
    return (points_[lo].value * (dt - u) + points_[lo + 1].value * u) / dt;
}
