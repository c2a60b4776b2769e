// Real FFT against a direct DFT, and the process-wide cache of set-ups.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "AudioFilter/fft_setup.h"

namespace {

// Checks an in-place real FFT and the process-wide cache that shares its set-ups. Tests of the
// packed transform make a set-up of their own, run FftRealForward on a float buffer and find bins
// through the set-up's bitrev table, because the forward pass leaves pairs in bit-reversed order
// while FftRealInverse wants natural order. Expected values come from a double-precision DFT or
// from signals with a known spectrum. The cache tests acquire by length and compare pointers, and
// what they cache outlives the test.
struct SetupPtr {
    FftSetup *p;
    explicit SetupPtr(int n) : p(FftSetupCreate(n)) {}
    ~SetupPtr() { FftSetupRelease(p); }
};

// Repeatable pseudo-random samples: the same seed gives the same signal, and the unsigned state
// may wrap without undefined behaviour.
std::vector<float> Signal(int n, unsigned seed) {
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        // The low 8 bits are dropped because they repeat with short periods in such a generator.
        // Remainders 0, 1000 and 2000 map to -1, 0 and 1.
        x[i] = static_cast<float>((seed >> 8) % 2001) / 1000.0f - 1.0f;
    }
    return x;
}

// Quadratic-time reference, summed in double so that its own rounding stays far below the float
// tolerances.
void Dft(const std::vector<float> &x, std::vector<double> &re, std::vector<double> &im) {
    const int n = static_cast<int>(x.size());
    re.assign(n, 0);
    im.assign(n, 0);
    for (int k = 0; k < n; ++k)
        for (int t = 0; t < n; ++t) {
            const double a = -2.0 * M_PI * k * t / n;
            re[k] += x[t] * std::cos(a);
            im[k] += x[t] * std::sin(a);
        }
}

TEST(Fft, BitReversalTableForEight) {
    SetupPtr s(8);
    ASSERT_NE(s.p, nullptr);
    // Eight real samples are handled as four complex pairs. Reversing two bits gives the order 0,
    // 2, 1, 3, and the table stores float offsets, so each is doubled.
    EXPECT_EQ(s.p->points, 4u);
    EXPECT_EQ(std::vector<int>(s.p->bitrev, s.p->bitrev + 4), (std::vector<int>{0, 4, 2, 6}));
}

TEST(Fft, RefusesLengthsThatAreNotPowersOfTwo) {
    // 1 and 2 are powers of two but still too short.
    for (int n : {0, 1, 2, 3, 6, 12, -8}) {
        EXPECT_EQ(FftSetupCreate(n), nullptr) << n;
        EXPECT_EQ(FftSetupAcquire(n), nullptr) << n;
    }
    std::vector<float> x(12), re(12), im(12);
    EXPECT_FALSE(FftRealSplit(12, x.data(), re.data(), im.data()));
}

// Forward against a direct DFT (packed, bit-reversed), then inverse back to time.
TEST(Fft, ForwardMatchesDirectDftAndInverseRestores) {
    for (int n : {4, 8, 16, 32, 64, 256}) {
        SCOPED_TRACE(n);
        SetupPtr s(n);
        const auto x = Signal(n, static_cast<unsigned>(n));
        std::vector<double> re, im;
        Dft(x, re, im);
        std::vector<float> buf = x;
        FftRealForward(buf.data(), s.p);
        // Bins are sums of n terms, so the tolerance grows with n: 0.0004 for 4 points, 0.0256 for
        // 256.
        const double tol = 1e-4 * n;
        EXPECT_NEAR(buf[0], re[0], tol);
        // Bins 0 and n/2 of a real signal have no imaginary part, so their real parts share the
        // first pair.
        EXPECT_NEAR(buf[1], re[n / 2], tol);
        for (int k = 1; k < n / 2; ++k) {
            // With n = 8, bitrev[1] is 4, so bin 1 lies in buf[4] and buf[5].
            EXPECT_NEAR(buf[s.p->bitrev[k]], re[k], tol) << k;
            EXPECT_NEAR(buf[s.p->bitrev[k] + 1], im[k], tol) << k;
        }
        // Inverse takes natural order and leaves pairs in bit-reversed order.
        std::vector<float> nat(n);
        nat[0] = buf[0];
        nat[1] = buf[1];
        for (int k = 1; k < n / 2; ++k) {
            nat[2 * k] = buf[s.p->bitrev[k]];
            nat[2 * k + 1] = buf[s.p->bitrev[k] + 1];
        }
        FftRealInverse(nat.data(), s.p);
        for (int j = 0; j < n / 2; ++j) {
            // Compared without dividing by n, so the inverse must do the scaling itself.
            EXPECT_NEAR(nat[s.p->bitrev[j]], x[2 * j], 1e-5) << j;
            EXPECT_NEAR(nat[s.p->bitrev[j] + 1], x[2 * j + 1], 1e-5) << j;
        }
    }
}

TEST(Fft, ImpulseAndItsInverse) {
    const int n = 16;
    SetupPtr s(n);
    std::vector<float> buf(n, 0.0f);
    buf[0] = 1.0f;
    FftRealForward(buf.data(), s.p);
    EXPECT_FLOAT_EQ(buf[0], 1.0f);
    EXPECT_FLOAT_EQ(buf[1], 1.0f);
    for (int k = 1; k < n / 2; ++k) {
        EXPECT_NEAR(buf[2 * k], 1.0f, 1e-6);  // every pair is (1, 0), in any order
        EXPECT_NEAR(buf[2 * k + 1], 0.0f, 1e-6);
    }
    FftRealInverse(buf.data(), s.p);  // the spectrum is the same in natural order
    std::vector<float> t(n);
    for (int j = 0; j < n / 2; ++j) {
        t[2 * j] = buf[s.p->bitrev[j]];
        t[2 * j + 1] = buf[s.p->bitrev[j] + 1];
    }
    for (int i = 0; i < n; ++i) EXPECT_NEAR(t[i], i == 0 ? 1.0f : 0.0f, 1e-6) << i;
}

TEST(Fft, SplitOfCosineAndSineOfBinThree) {
    const int n = 64;
    std::vector<float> c(n), sn(n), re(n), im(n);
    for (int i = 0; i < n; ++i) {
        c[i] = static_cast<float>(std::cos(2 * M_PI * 3 * i / n));
        sn[i] = static_cast<float>(std::sin(2 * M_PI * 3 * i / n));
    }
    const auto c_before = c;
    ASSERT_TRUE(FftRealSplit(n, c.data(), re.data(), im.data()));
    EXPECT_EQ(c, c_before);
    for (int k = 0; k < n; ++k) {
        // A unit cosine splits evenly between bin 3 and its mirror 61, 32 in each.
        EXPECT_NEAR(re[k], (k == 3 || k == n - 3) ? n / 2.0 : 0.0, 1e-4) << k;
        EXPECT_NEAR(im[k], 0.0, 1e-4) << k;
    }
    ASSERT_TRUE(FftRealSplit(n, sn.data(), re.data(), im.data()));
    EXPECT_NEAR(im[3], -n / 2.0, 1e-4);
    EXPECT_NEAR(im[n - 3], n / 2.0, 1e-4);
    EXPECT_NEAR(re[3], 0.0, 1e-4);
}

// The first ten lengths asked for are cached (the same set-up twice, kept over a
// release); later lengths get set-ups of their own that a release frees.
TEST(FftCache, TenSlotsThenUncachedSetups) {
    std::vector<int> lengths;
    for (int n = 4; n <= (1 << 17); n *= 2) lengths.push_back(n);
    int cached = 0;
    bool full = false;
    for (int n : lengths) {
        // Both are held at once, so two uncached set-ups cannot share an address through reuse.
        FftSetup *a = FftSetupAcquire(n);
        FftSetup *b = FftSetupAcquire(n);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        if (a == b) {
            EXPECT_FALSE(full) << "a length cached after an uncached one: " << n;
            EXPECT_TRUE(FftSetupIsCached(a));
            ++cached;
            FftSetupRelease(a);  // a cached set-up stays usable
            std::vector<float> x(n, 0.0f);
            FftRealForward(x.data(), a);
        } else {
            full = true;
            EXPECT_FALSE(FftSetupIsCached(a));
            FftSetupRelease(a);
            FftSetupRelease(b);
        }
    }
    EXPECT_EQ(cached, 10);
}

// Many threads asking for new lengths at once fill each slot once.
TEST(FftCache, ConcurrentAcquireFillsEachSlotOnce) {
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes its own four entries, so no lock is
    // needed.
    std::vector<FftSetup *> got(8 * 4);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &got] {
            for (int i = 0; i < 4; ++i) got[t * 4 + i] = FftSetupAcquire(16 << i);
        });
    for (auto &th : threads) th.join();
    for (int i = 0; i < 4; ++i)
        for (int t = 1; t < 8; ++t) EXPECT_EQ(got[t * 4 + i], got[i]) << (16 << i);
}

}  // namespace
