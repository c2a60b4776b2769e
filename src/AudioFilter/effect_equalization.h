// The 31-band graphic equaliser of one channel: a linear-phase FIR filter of 8191
// taps designed from a smooth gain curve, applied by FFT overlap-add.
#pragma once

#include <cstdint>

#include "AudioFilter/envelope.h"
#include "AudioFilter/fft_setup.h"

constexpr int kEqBands = 31;
// Centre frequencies of the bands, Hz.
extern const double kEqBandFrequencies[kEqBands];

class EffectEqualization {
public:
    static constexpr int kWindowSize = 16384;                     // N
    static constexpr int kFilterLength = 8191;                    // M
    static constexpr int kBlockLength = kWindowSize + 1 - kFilterLength;  // B = 8194
    static constexpr int kDelay = (kFilterLength - 1) / 2;        // D = 4095
    static constexpr int kCurvePoints = 180;

    EffectEqualization();
    virtual ~EffectEqualization();
    EffectEqualization(const EffectEqualization &) = delete;
    EffectEqualization &operator=(const EffectEqualization &) = delete;

    // False when memory for the buffers or the FFT set-up was short.
    bool Valid() const { return setup_ != nullptr; }

    // Band gains in dB: with every frequency below 1, gains[i] is band i's; else
    // band j of frequency frequencies[j] (the table value cut to an integer) takes
    // gains[j], unknown frequencies are ignored and a later entry wins.
    bool SetBandGains(const int frequencies[kEqBands], const float gains[kEqBands]);
    // Designs the filter for `rate` Hz. False, keeping the previous design, when
    // fewer than two bands lie at or below half the rate (rates below 50 Hz).
    bool Prepare(int rate);
    void BandsToCurve(Envelope &curve);
    void CalcFilter();
    void FilterWindow(float *window);
    // Filters `n` samples of one channel in place; writes up to `room` samples of
    // output over the start of `buffer` (which holds max(n, room) samples) and
    // returns their count. More than 5 x rate samples pass unchanged. 0 also when
    // memory is short.
    int ProcessSamples(float *buffer, int n, int room);

    double BandGain(int band) const { return band_gains_[band]; }
    int BandsInUse() const { return static_cast<int>(bands_in_use_); }
    double TopFrequency() const { return hi_freq_; }
    const Envelope &Curve() const { return curve_; }
    const float *ResponseReal() const { return filter_re_; }
    const float *ResponseImag() const { return filter_im_; }

private:
    bool Deliver(float *buffer, const float *out, int produced, int room, int *written);

    float *leftover_ = nullptr;  // [N]
    int leftover_count_ = 0;
    float *queue_ = nullptr;
    int queue_count_ = 0;
    int queue_capacity_ = 0;
    float *window_ = nullptr;       // [N] block being filtered
    float *prev_window_ = nullptr;  // [N] filtered block before it
    int sample_rate_ = 0;
    FftSetup *setup_ = nullptr;
    float *fft_buffer_ = nullptr;  // [N]
    float *filter_re_ = nullptr;   // [N]
    float *filter_im_ = nullptr;   // [N]
    int first_output_ = 1;
    double curve_x_[kCurvePoints];
    double band_pos_[kEqBands + 1];
    int64_t bands_in_use_ = kEqBands;
    double lo_freq_ = 20.0;
    double hi_freq_ = 0.0;
    double band_gains_[kEqBands];
    Envelope curve_;
    float *work_ = nullptr;  // gathered input of one call, grown as needed
    int work_capacity_ = 0;
};
