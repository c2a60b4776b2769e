// Signals and measurements shared by the audio effect tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/support.h"

namespace audiotest {

// Raw interleaved 16-bit samples of a fixture.
inline std::vector<int16_t> ReadS16(const std::string &name) {
    const auto bytes = kwtest::ReadFile(kwtest::Fixture(name));
    std::vector<int16_t> s(bytes.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return s;
}

// One channel of interleaved samples, frames [from, to).
inline std::vector<double> Channel(const std::vector<int16_t> &s, int channels, int c, size_t from = 0,
                                   size_t to = SIZE_MAX) {
    std::vector<double> out;
    const size_t frames = s.size() / channels;
    for (size_t f = from; f < frames && f < to; ++f) out.push_back(s[f * channels + c]);
    return out;
}

inline double Rms(const std::vector<double> &x) {
    double sum = 0;
    for (double v : x) sum += v * v;
    return x.empty() ? 0.0 : std::sqrt(sum / x.size());
}

inline double Db(double ratio) { return 20.0 * std::log10(ratio); }

// Amplitude of the frequency `hz` in x (Goertzel over the whole of x).
inline double ToneAmplitude(const std::vector<double> &x, double hz, double rate) {
    const double w = 2 * M_PI * hz / rate;
    double re = 0, im = 0;
    for (size_t n = 0; n < x.size(); ++n) {
        re += x[n] * std::cos(w * n);
        im -= x[n] * std::sin(w * n);
    }
    return 2.0 * std::sqrt(re * re + im * im) / x.size();
}

// The frequency with the most energy in x, searched in 0.5 Hz steps over [lo, hi].
inline double PeakFrequency(const std::vector<double> &x, double rate, double lo, double hi) {
    double best = lo, best_a = -1;
    for (double f = lo; f <= hi; f += 0.5) {
        const double a = ToneAmplitude(x, f, rate);
        if (a > best_a) {
            best_a = a;
            best = f;
        }
    }
    return best;
}

}  // namespace audiotest
