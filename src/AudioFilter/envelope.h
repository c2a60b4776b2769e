// Gain curve of the equaliser: points over a time axis, linear in between.
#pragma once

#include <vector>

class Envelope {
public:
    Envelope(double min_value, double max_value, double default_value);
    virtual ~Envelope() = default;

    // Drops every point; the default value is clamped to the value range.
    void Flatten(double default_value);
    void SetTrackLen(double length) { track_length_ = length; }
    double TrackLen() const { return track_length_; }
    // Appends a point (times are appended in nondecreasing order).
    void Insert(double time, double value);
    // Replaces the value of the last point (nothing without points).
    void SetLastValue(double value);
    int Count() const { return static_cast<int>(points_.size()); }
    double ClampValue(double v) const { return v < min_ ? min_ : (v > max_ ? max_ : v); }

    // Linear interpolation between the neighbouring points of `t`; before the first
    // point the first value, at or after the last point the last value.
    double ValueAt(double t) const;

private:
    struct Point {
        double time;
        double value;
    };
    std::vector<Point> points_;
    double track_length_ = 1.0;
    double min_;
    double max_;
    double default_value_;
    mutable int search_ = -2;  // last pair found, -2: none
};
