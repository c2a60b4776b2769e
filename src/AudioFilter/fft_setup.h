// Radix-2 real FFT of the equaliser and the process-wide cache of its set-ups.
#pragma once

#include <cstdint>

// Tables of one transform length N (a power of two, N >= 4).
struct FftSetup {
    int *bitrev = nullptr;    // [N/2]: 2 x (i with its log2(N/2) bits reversed)
    float *twiddle = nullptr; // [N]: at bitrev[j] -sin(2 pi j / N), at bitrev[j] + 1 -cos(2 pi j / N)
    uint64_t points = 0;      // N / 2
};

// A new set-up for `n` with both tables filled; null for a length that is not a
// power of two of at least 4, or when memory is short.
FftSetup *FftSetupCreate(int n);
// The cached set-up for `n`, filling the first empty slot of the ten when the
// length is not cached yet; when every slot holds another length, a set-up of
// the caller's own (free it with FftSetupRelease). Null as FftSetupCreate.
FftSetup *FftSetupAcquire(int n);
// Frees `setup` unless it is one of the cached set-ups (null is ignored).
void FftSetupRelease(FftSetup *setup);
// True when `setup` sits in a slot of the cache.
bool FftSetupIsCached(const FftSetup *setup);

// Forward transform of N real samples in place: the packed spectrum (DC at 0,
// bin N/2 at 1, bin k's (re, im) at bitrev[k], bitrev[k] + 1), not scaled.
void FftRealForward(float *buffer, const FftSetup *setup);
// Inverse of a packed spectrum in natural order (bin k at 2k, 2k + 1), scaled by
// 1/N: time samples 2j, 2j + 1 land at bitrev[j], bitrev[j] + 1.
void FftRealInverse(float *buffer, const FftSetup *setup);
// Full spectrum of `n` real samples in natural order (input left unchanged);
// false for a bad length or when memory is short.
bool FftRealSplit(int n, const float *input, float *real, float *imag);

// The cache lives from library load to process exit; these run there.
void FftSetupCacheInit();
void FftSetupCacheDestroy();
