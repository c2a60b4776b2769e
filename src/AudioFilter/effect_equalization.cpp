// The 31-band graphic equaliser of one channel: design and streaming.
#include "AudioFilter/effect_equalization.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/mem.h>
}

// Turns band gains in dB into a linear-phase filter and runs one channel's samples through it
// block by block. SetBandGains only stores gains; Prepare places the bands on a logarithmic
// frequency axis, has BandsToCurve draw a smooth curve through them and CalcFilter turn that curve
// into the filter's spectrum. ProcessSamples then gathers input into blocks of 8194, sends each
// through FilterWindow, adds the previous block's tail and lets Deliver hand out or queue the
// result. Design and streaming share window_ and fft_buffer_ as scratch space, so they must not
// run at the same time on one object.
const double kEqBandFrequencies[kEqBands] = {
    20, 25, 31, 40, 50, 63, 80, 100, 125, 160, 200, 250, 315, 400, 500, 630,
    800, 1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};

namespace {
constexpr double kCurveMin = -20.0;
constexpr double kCurveMax = 20.0;

float *NewFloats(int n) { return static_cast<float *>(av_mallocz(sizeof(float) * n)); }
}  // namespace

EffectEqualization::EffectEqualization() : curve_(kCurveMin, kCurveMax, 0.0) {
    leftover_ = NewFloats(kWindowSize);
    window_ = NewFloats(kWindowSize);
    prev_window_ = NewFloats(kWindowSize);
    fft_buffer_ = NewFloats(kWindowSize);
    filter_re_ = NewFloats(kWindowSize);
    filter_im_ = NewFloats(kWindowSize);
    // The set-up is acquired last and only when all six buffers exist, so a non-null setup_ is
    // enough for Valid to vouch for them too.
    if (leftover_ && window_ && prev_window_ && fft_buffer_ && filter_re_ && filter_im_)
        setup_ = FftSetupAcquire(kWindowSize);
    for (int i = 0; i < kCurvePoints - 1; ++i) curve_x_[i] = static_cast<double>(i) / (kCurvePoints - 1);
    curve_x_[kCurvePoints - 1] = 1.0;
    for (double &p : band_pos_) p = 0.0;
    band_pos_[kEqBands] = 1.0;
    for (double &g : band_gains_) g = 0.0;
    curve_.SetTrackLen(1.0);
}

EffectEqualization::~EffectEqualization() {
    av_free(queue_);
    av_free(work_);
    av_free(leftover_);
    av_free(window_);
    av_free(prev_window_);
    av_free(fft_buffer_);
    av_free(filter_re_);
    av_free(filter_im_);
    FftSetupRelease(setup_);
}

// The new gains have no effect on the sound until Prepare designs the filter again. Bands that no
// entry names go back to 0 dB rather than keeping their earlier gain.
bool EffectEqualization::SetBandGains(const int frequencies[kEqBands], const float gains[kEqBands]) {
    for (double &g : band_gains_) g = 0.0;
    bool by_table = true;
    for (int i = 0; i < kEqBands; ++i)
        if (frequencies[i] >= 1) by_table = false;
    if (by_table) {
        for (int i = 0; i < kEqBands; ++i) band_gains_[i] = gains[i];
        return true;
    }
    for (int j = 0; j < kEqBands; ++j)
        for (int b = 0; b < kEqBands; ++b)
            if (static_cast<int>(kEqBandFrequencies[b]) == frequencies[j]) band_gains_[b] = gains[j];
    return true;
}

// Counts the bands up to half the rate: 16000 Hz gives a top of 8000 Hz and 27 bands, the last at
// position 1.0. All checks come before the first member is written, so a refused rate leaves the
// old design working.
bool EffectEqualization::Prepare(int rate) {
    const double top = rate / 2.0;
    if (top <= 20.0 || !Valid()) return false;
    int64_t in_use = 1;
    while (in_use < kEqBands && kEqBandFrequencies[in_use] <= top) ++in_use;
    // The curve blends each band with its neighbours: one band alone has none.
    if (in_use < 2) return false;
    hi_freq_ = top;
    lo_freq_ = 20.0;
    bands_in_use_ = in_use;
    // The stored tail was made by the previous filter and must not be added to a block of the new
    // one. Unfiltered input in leftover_ and finished output in queue_ stay.
    memset(prev_window_, 0, sizeof(float) * kWindowSize);
    const double span = std::log10(hi_freq_) - std::log10(lo_freq_);
    band_pos_[0] = 0.0;
    for (int i = 1; i < in_use; ++i)
        band_pos_[i] = (std::log10(kEqBandFrequencies[i]) - std::log10(lo_freq_)) / span;
    BandsToCurve(curve_);
    CalcFilter();
    sample_rate_ = rate;
    return true;
}

// Each curve point is a weighted mean of up to three neighbouring bands, with s the position
// between band k and the next. Inside the range the weights sum to 1: at s = 0 they are 0.75 for
// the band and 0.125 for each neighbour. A lone band of 8 dB therefore gives 6 dB at its own
// centre and 1 dB at the centres beside it.
void EffectEqualization::BandsToCurve(Envelope &curve) {
    curve.Flatten(0.0);
    curve.SetTrackLen(1.0);
    const int n = static_cast<int>(bands_in_use_);
    const double *g = band_gains_;
    const double *w = band_pos_;
    // Distance from band k to the next one; a top frequency equal to a band's makes
    // two positions of 1.0, whose distance must not divide.
    auto fraction = [](double x, double from, double to) { return to > from ? (x - from) / (to - from) : 0.0; };
    int k = 0;
    double value = 0.0;
    for (int i = 0; i < kCurvePoints; ++i) {
        const double x = curve_x_[i];
        while (k + 1 < n && w[k + 1] <= x) ++k;
        // Above the last band the curve fades to 0 dB, with s measured in steps of the last band
        // spacing. At 48000 Hz the end of the axis lies at s of about 0.82, where about 0.23 of
        // the last band's gain is left.
        if (x > w[n - 1]) {
            const double s = fraction(x, w[n - 1], w[n - 1] + (w[n - 1] - w[n - 2]));
            if (s > 1.5) value = 0.0;
            else if (s > 0.5) value = g[n - 1] * (s - 1.5) * (s - 1.5) / 2;
            else value = g[n - 1] * (0.75 - s * s) + g[n - 2] * (s - 0.5) * (s - 0.5) / 2;
        } else {
            const double s = fraction(x, w[k], w[k + 1]);
            if (s < 0.5) {
                value = g[k] * (0.75 - s * s);
                if (k + 1 < n) value += g[k + 1] * (s + 0.5) * (s + 0.5) / 2;
                if (k >= 1) value += g[k - 1] * (s - 0.5) * (s - 0.5) / 2;
            } else {
                value = g[k] * (s - 1.5) * (s - 1.5) / 2;
                if (k + 1 < n) value += g[k + 1] * (0.75 - (1 - s) * (1 - s));
                if (k + 2 < n) value += g[k + 2] * (s - 0.5) * (s - 0.5) / 2;
            }
        }
        curve.Insert(x, value);
    }
    curve.SetLastValue(curve.ClampValue(value));
}

void EffectEqualization::CalcFilter() {
    const int half = kWindowSize / 2;
    const double step = hi_freq_ / half;
    const double span = std::log10(hi_freq_) - std::log10(lo_freq_);
    const double g_low = curve_.ValueAt(0.0), g_top = curve_.ValueAt(1.0);
    filter_re_[0] = static_cast<float>(g_low);
    // Bin 0 is set apart because its logarithm does not exist. At 48000 Hz the bins are about 2.93
    // Hz apart, so bins 1 to 6 lie below 20 Hz and take the gain at the curve's start.
    for (int i = 1; i <= half; ++i) {
        const double x = (std::log10(i * step) - std::log10(lo_freq_)) / span;
        const double gain = x < 0 ? g_low : (x > 1 ? g_top : curve_.ValueAt(x));
        filter_re_[i] = static_cast<float>(gain);
    }
    filter_re_[half] = static_cast<float>(g_top);
    for (int i = 0; i <= half; ++i) filter_re_[i] = static_cast<float>(std::pow(10.0, filter_re_[i] / 20.0));
    for (int i = 1; i < half; ++i) filter_re_[kWindowSize - i] = filter_re_[i];

    // The zero-phase impulse response of those gains.
    float *spectrum = fft_buffer_;
    // A real spectrum is packed with the purely real bins 0 and half in the first two slots, then
    // pairs of real and imaginary parts. Zero imaginary parts make the impulse response symmetric
    // around tap 0.
    spectrum[0] = filter_re_[0];
    spectrum[1] = filter_re_[half];
    for (int i = 1; i < half; ++i) {
        spectrum[2 * i] = filter_re_[i];
        spectrum[2 * i + 1] = 0.0f;
    }
    FftRealInverse(spectrum, setup_);
    float *h = window_;  // scratch until the next block
    for (int j = 0; j < half; ++j) {
        h[2 * j] = spectrum[setup_->bitrev[j]];
        h[2 * j + 1] = spectrum[setup_->bitrev[j] + 1];
    }
    // Blackman window centred on tap 0.
    const int m1 = kFilterLength - 1;
    // The window is 1 at tap 0 and falls to 0 at tap 4095. Negative taps sit at the end of the
    // array, so tap -l is h[kWindowSize - l] and gets the same weight.
    for (int l = 0; l <= kDelay; ++l) {
        const double w = 0.42 - 0.5 * std::cos(2 * M_PI * (l + kDelay) / m1) +
                         0.08 * std::cos(4 * M_PI * (l + kDelay) / m1);
        h[l] = static_cast<float>(h[l] * w);
        if (l >= 1) h[kWindowSize - l] = static_cast<float>(h[kWindowSize - l] * w);
    }
    for (int l = kDelay + 1; l <= half; ++l) h[l] = h[kWindowSize - l] = 0.0f;
    // Causal: taps -D .. -1 become 0 .. D-1, taps 0 .. D become D .. 2D.
    float *causal = fft_buffer_;
    memset(causal, 0, sizeof(float) * kWindowSize);
    for (int l = 0; l < kDelay; ++l) causal[l] = h[kWindowSize - kDelay + l];
    for (int l = 0; l <= kDelay; ++l) causal[kDelay + l] = h[l];
    // From here filter_re_ and filter_im_ hold the spectrum of the delayed, windowed filter; the
    // plain gains kept in filter_re_ until now are overwritten.
    FftRealSplit(kWindowSize, causal, filter_re_, filter_im_);
    memset(window_, 0, sizeof(float) * kWindowSize);
}

// Multiplies the block's spectrum by the filter's. A block of 8194 samples and 8191 taps give 8194
// + 8191 - 1 = 16384 output samples, exactly the window size, so the circular convolution does not
// wrap around.
void EffectEqualization::FilterWindow(float *window) {
    const int half = kWindowSize / 2;
    FftRealForward(window, setup_);
    float *nat = fft_buffer_;
    nat[0] = window[0] * filter_re_[0];
    nat[1] = window[1] * filter_re_[half];
    for (int i = 1; i < half; ++i) {
        // The forward transform leaves its bins in bit-reversed order, while the inverse takes
        // them in natural order; its output is again read through bitrev.
        const float re = window[setup_->bitrev[i]], im = window[setup_->bitrev[i] + 1];
        nat[2 * i] = re * filter_re_[i] - im * filter_im_[i];
        nat[2 * i + 1] = re * filter_im_[i] + im * filter_re_[i];
    }
    FftRealInverse(nat, setup_);
    for (int j = 0; j < half; ++j) {
        window[2 * j] = nat[setup_->bitrev[j]];
        window[2 * j + 1] = nat[setup_->bitrev[j] + 1];
    }
}

int EffectEqualization::ProcessSamples(float *buffer, int n, int room) {
    // sample_rate_ is 0 until Prepare succeeds, so before that any n above 0 returns here
    // unfiltered. At 48000 Hz the limit is 240000 samples.
    if (n > 5 * sample_rate_) return n;
    if (!Valid() || n < 0 || room < 0) return 0;
    const int gathered = leftover_count_ + n;
    if (gathered > work_capacity_) {
        auto *w = static_cast<float *>(av_malloc(sizeof(float) * gathered));
        if (!w) return 0;
        av_free(work_);
        work_ = w;
        work_capacity_ = gathered;
    }
    memcpy(work_, leftover_, sizeof(float) * leftover_count_);
    memcpy(work_ + leftover_count_, buffer, sizeof(float) * n);
    leftover_count_ = 0;

    // Each full block is filtered in its window and overlapped with the tail of the
    // one before; the output of block r goes where its input was.
    int produced = 0;
    while (gathered - produced >= kBlockLength) {
        float *run = work_ + produced;
        memcpy(window_, run, sizeof(float) * kBlockLength);
        memset(window_ + kBlockLength, 0, sizeof(float) * (kWindowSize - kBlockLength));
        FilterWindow(window_);
        for (int k = 0; k < kBlockLength; ++k)
            run[k] = k < kFilterLength - 1 ? window_[k] + prev_window_[kBlockLength + k] : window_[k];
        // The block just filtered becomes the previous one, whose last 8190 samples are added to
        // the start of the next block, even when that comes in a later call.
        std::swap(window_, prev_window_);
        produced += kBlockLength;
    }
    // Less than a block is left, at most 8193 samples, so it fits leftover_.
    leftover_count_ = gathered - produced;
    memcpy(leftover_, work_ + produced, sizeof(float) * leftover_count_);

    const float *out = work_;
    // The filter's delay is cut from the first block only: a first call with 10000 samples filters
    // one block, keeps 1806 samples and has 8194 - 4095 = 4099 to deliver.
    if (produced > 0 && first_output_) {
        out += kDelay;
        produced -= kDelay;
        first_output_ = 0;
    }
    int written = 0;
    if (!Deliver(buffer, out, produced, room, &written)) return 0;
    return written;
}

// Samples waiting in the queue go out first, then this call's output; whatever does
// not fit the room waits in the queue behind them.
bool EffectEqualization::Deliver(float *buffer, const float *out, int produced, int room, int *written) {
    int w = 0;
    const int from_queue = std::min(queue_count_, room);
    if (from_queue > 0) {
        memcpy(buffer, queue_, sizeof(float) * from_queue);
        memmove(queue_, queue_ + from_queue, sizeof(float) * (queue_count_ - from_queue));
        queue_count_ -= from_queue;
        w = from_queue;
    }
    // If the queue still holds samples, the room is already used up and direct is 0, so new output
    // cannot overtake older output. With an empty queue, 4099 samples and a room of 1024, 1024 go
    // out and 3075 are queued.
    const int direct = std::min(produced, room - w);
    if (direct > 0) {
        memcpy(buffer + w, out, sizeof(float) * direct);
        w += direct;
    }
    const int rest = produced - std::max(direct, 0);
    if (rest > 0) {
        if (queue_count_ + rest > queue_capacity_) {
            const int cap = std::max(queue_count_ + rest, std::max(kWindowSize, queue_capacity_ * 2));
            auto *q = static_cast<float *>(av_malloc(sizeof(float) * cap));
            if (!q) {
                *written = w;
                return false;
            }
            if (queue_count_ > 0) memcpy(q, queue_, sizeof(float) * queue_count_);
            av_free(queue_);
            queue_ = q;
            queue_capacity_ = cap;
        }
        memcpy(queue_ + queue_count_, out + std::max(direct, 0), sizeof(float) * rest);
        queue_count_ += rest;
    }
    *written = w;
    return true;
}
