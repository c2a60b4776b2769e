// Radix-2 real FFT (a complex FFT of half the length plus the split step) and the
// cache of ten set-ups that every equaliser of the process shares.
#include "AudioFilter/fft_setup.h"

#include <cmath>
#include <cstring>
#include <pthread.h>

#include "common/common.h"
#include "common/sync.h"

namespace {

constexpr int kCacheSlots = 10;

// The slots and the lock of their look-up; the lock is made statically so that
// it exists before any equaliser runs.
FftSetup *g_fft_cache[kCacheSlots];
pthread_mutex_t g_fft_cache_mutex = PTHREAD_MUTEX_INITIALIZER;
bool g_fft_cache_ready = false;
bool g_fft_cache_destroyed = false;  // at process exit: releases free nothing more

// Builds the cache when the library loads and frees it at process exit.
struct FftCacheLifetime {
    FftCacheLifetime() { FftSetupCacheInit(); }
    ~FftCacheLifetime() { FftSetupCacheDestroy(); }
} g_fft_cache_lifetime;

bool IsPowerOfTwo(int n) { return n >= 4 && (n & (n - 1)) == 0; }

void FreeSetup(FftSetup *s) {
    if (!s) return;
    av_free(s->bitrev);
    av_free(s->twiddle);
    av_free(s);
}

// The butterfly stages over `points` interleaved complex values, natural order in,
// bit-reversed order out, one twiddle per group in table order; the inverse takes
// the conjugate twiddles and halves the results of every stage.
void ComplexPasses(float *buf, const FftSetup *s, bool inverse) {
    const uint64_t points = s->points;
    float *end = buf + points * 2;
    for (uint64_t half = points / 2; half > 0; half >>= 1) {
        const float *tw = s->twiddle;
        for (float *a = buf; a < end; a += half * 4, tw += 2) {
            // The table holds -sin and -cos of the group's angle.
            const float wr = -tw[1];
            const float wi = inverse ? -tw[0] : tw[0];
            float *b = a + half * 2;
            for (uint64_t i = 0; i < half; ++i) {
                float *pa = a + 2 * i, *pb = b + 2 * i;
                const float tr = pb[0] * wr - pb[1] * wi;
                const float ti = pb[0] * wi + pb[1] * wr;
                float ar = pa[0], ai = pa[1];
                if (inverse) {
                    pa[0] = (ar + tr) * 0.5f;
                    pa[1] = (ai + ti) * 0.5f;
                    pb[0] = (ar - tr) * 0.5f;
                    pb[1] = (ai - ti) * 0.5f;
                } else {
                    pa[0] = ar + tr;
                    pa[1] = ai + ti;
                    pb[0] = ar - tr;
                    pb[1] = ai - ti;
                }
            }
        }
    }
}

}  // namespace

FftSetup *FftSetupCreate(int n) {
    if (!IsPowerOfTwo(n)) return nullptr;
    auto *s = static_cast<FftSetup *>(av_mallocz(sizeof(FftSetup)));
    if (!s) return nullptr;
    const int points = n / 2;
    s->points = static_cast<uint64_t>(points);
    s->bitrev = static_cast<int *>(av_malloc(sizeof(int) * points));
    s->twiddle = static_cast<float *>(av_malloc(sizeof(float) * n));
    if (!s->bitrev || !s->twiddle) {
        FreeSetup(s);
        return nullptr;
    }
    int bits = 0;
    while ((1 << bits) < points) ++bits;
    for (int i = 0; i < points; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b)) r |= 1 << (bits - 1 - b);
        s->bitrev[i] = 2 * r;
    }
    for (int j = 0; j < points; ++j) {
        const double a = 2.0 * M_PI * j / n;
        s->twiddle[s->bitrev[j]] = static_cast<float>(-std::sin(a));
        s->twiddle[s->bitrev[j] + 1] = static_cast<float>(-std::cos(a));
    }
    return s;
}

FftSetup *FftSetupAcquire(int n) {
    if (!IsPowerOfTwo(n)) return nullptr;
    {
        kw::ScopedLock lock(g_fft_cache_mutex);
        if (g_fft_cache_ready) {
            for (auto &slot : g_fft_cache) {
                if (!slot) {
                    slot = FftSetupCreate(n);
                    if (slot) return slot;
                    break;  // no memory for the tables: nothing cached
                }
                if (slot->points == static_cast<uint64_t>(n / 2)) return slot;
            }
        }
    }
    return FftSetupCreate(n);
}

bool FftSetupIsCached(const FftSetup *setup) {
    if (!setup) return false;
    kw::ScopedLock lock(g_fft_cache_mutex);
    for (auto *slot : g_fft_cache)
        if (slot == setup) return true;
    return false;
}

void FftSetupRelease(FftSetup *setup) {
    if (!setup || FftSetupIsCached(setup)) return;
    {
        // A holder that outlives the cache may hold a slot already freed.
        kw::ScopedLock lock(g_fft_cache_mutex);
        if (g_fft_cache_destroyed) return;
    }
    FreeSetup(setup);
}

void FftRealForward(float *buf, const FftSetup *s) {
    ComplexPasses(buf, s, false);
    // Split step: the half-length transform Z of z[m] = x[2m] + i x[2m+1] gives
    // X[k] = E + W^k O and X[P-k] = conj(E - W^k O), with E = (Z[k] + conj Z[P-k]) / 2,
    // O = (Z[k] - conj Z[P-k]) / 2i and W = e^(-2 pi i / N).
    const uint64_t points = s->points;
    for (uint64_t k = 1, m = points - 1; k < m; ++k, --m) {
        float *a = buf + s->bitrev[k];
        float *b = buf + s->bitrev[m];
        const float wr = -s->twiddle[s->bitrev[k] + 1];  // cos
        const float wi = s->twiddle[s->bitrev[k]];       // -sin
        const float er = (a[0] + b[0]) * 0.5f, ei = (a[1] - b[1]) * 0.5f;
        const float orr = (a[1] + b[1]) * 0.5f, oi = (b[0] - a[0]) * 0.5f;
        const float tr = orr * wr - oi * wi, ti = orr * wi + oi * wr;
        a[0] = er + tr;
        a[1] = ei + ti;
        b[0] = er - tr;
        b[1] = -(ei - ti);
    }
    // The middle bin is the conjugate of Z[P/2]; DC and bin N/2 share the first pair.
    buf[s->bitrev[points / 2] + 1] = -buf[s->bitrev[points / 2] + 1];
    const float x0 = buf[0], x1 = buf[1];
    buf[0] = x0 + x1;
    buf[1] = x0 - x1;
}

void FftRealInverse(float *buf, const FftSetup *s) {
    // Inverse split step on the natural-order spectrum: E = (X[k] + conj X[P-k]) / 2,
    // W^k O = (X[k] - conj X[P-k]) / 2, Z[k] = E + iO, Z[P-k] = conj E + i conj O.
    const uint64_t points = s->points;
    for (uint64_t k = 1, m = points - 1; k < m; ++k, --m) {
        float *a = buf + 2 * k;
        float *b = buf + 2 * m;
        const float wr = -s->twiddle[s->bitrev[k] + 1];
        const float wi = -s->twiddle[s->bitrev[k]];  // conj W^k: +sin
        const float er = (a[0] + b[0]) * 0.5f, ei = (a[1] - b[1]) * 0.5f;
        const float dr = (a[0] - b[0]) * 0.5f, di = (a[1] + b[1]) * 0.5f;
        const float orr = dr * wr - di * wi, oi = dr * wi + di * wr;
        a[0] = er - oi;
        a[1] = ei + orr;
        b[0] = er + oi;
        b[1] = orr - ei;
    }
    buf[points + 1] = -buf[points + 1];
    const float x0 = buf[0], x1 = buf[1];
    buf[0] = (x0 + x1) * 0.5f;
    buf[1] = (x0 - x1) * 0.5f;
    ComplexPasses(buf, s, true);
}

bool FftRealSplit(int n, const float *input, float *real, float *imag) {
    FftSetup *s = FftSetupAcquire(n);
    if (!s) return false;
    auto *copy = static_cast<float *>(av_malloc(sizeof(float) * n));
    if (!copy) {
        FftSetupRelease(s);
        return false;
    }
    memcpy(copy, input, sizeof(float) * n);
    FftRealForward(copy, s);
    const int half = n / 2;
    for (int k = 1; k < half; ++k) {
        real[k] = copy[s->bitrev[k]];
        imag[k] = copy[s->bitrev[k] + 1];
    }
    real[0] = copy[0];
    real[half] = copy[1];
    imag[0] = imag[half] = 0.0f;
    for (int k = half + 1; k < n; ++k) {
        real[k] = real[n - k];
        imag[k] = -imag[n - k];
    }
    av_free(copy);
    FftSetupRelease(s);
    return true;
}

void FftSetupCacheInit() {
    kw::ScopedLock lock(g_fft_cache_mutex);
    for (auto &slot : g_fft_cache) slot = nullptr;
    g_fft_cache_ready = true;
    g_fft_cache_destroyed = false;
}

void FftSetupCacheDestroy() {
    kw::ScopedLock lock(g_fft_cache_mutex);
    for (auto &slot : g_fft_cache) {
        FreeSetup(slot);
        slot = nullptr;
    }
    g_fft_cache_ready = false;
    g_fft_cache_destroyed = true;
}
