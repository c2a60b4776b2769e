// NeuQuant neural-net colour quantisation: a one-dimensional Kohonen network of 256
// neurons learns the colours of a frame from a sample of its pixels.
#include "media/gif_writer.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace {

constexpr int kNetSize = kNeuQuantNetSize;
constexpr int kPrime1 = 499;
constexpr int kPrime2 = 491;
constexpr int kPrime3 = 487;
constexpr int kPrime4 = 503;
constexpr int kMinPictureBytes = 3 * kPrime4;  // below this every pixel is learnt

constexpr int kMaxNetPos = kNetSize - 1;
constexpr int kNetBiasShift = 4;  // colour components in 16x fixed point
constexpr int kCycles = 100;      // learning cycles

// Frequency and bias.
constexpr int kIntBiasShift = 16;
constexpr int kIntBias = 1 << kIntBiasShift;
constexpr int kGammaShift = 10;
constexpr int kBetaShift = 10;
// 65536 >> 10 = 64, the frequency a neuron gains per win; kBetaGamma, the bias it loses for that
// win, is 65536.
constexpr int kBeta = kIntBias >> kBetaShift;
constexpr int kBetaGamma = kIntBias << (kGammaShift - kBetaShift);

// Neighbourhood radius: 32 neurons, losing a thirtieth per cycle.
constexpr int kInitRad = kNetSize >> 3;
constexpr int kRadiusBiasShift = 6;
constexpr int kRadiusBias = 1 << kRadiusBiasShift;
// The radius is held in 64ths of a neuron, 32 * 64 = 2048, so that losing a thirtieth per cycle
// does not round away.
constexpr int kInitRadius = kInitRad * kRadiusBias;
constexpr int kRadiusDec = 30;

// Learning rate.
constexpr int kAlphaBiasShift = 10;
constexpr int kInitAlpha = 1 << kAlphaBiasShift;
constexpr int kRadBiasShift = 8;
constexpr int kRadBias = 1 << kRadBiasShift;
constexpr int kAlphaRadBShift = kAlphaBiasShift + kRadBiasShift;
// The scale of radpower, 2^18: the learning rate (10 bits) times the distance weight (8 bits).
constexpr int kAlphaRadBias = 1 << kAlphaRadBShift;

inline int Abs(int v) { return v < 0 ? -v : v; }

void FillRadPower(NeuQuantNet *net, int alpha, int rad) {
    // The weight falls with the square of the distance. With alpha 1024 and rad 32, i = 16 gives
    // (1024 - 256) * 256 / 1024 = 192, so 196608, three quarters of full strength. A rad of 0
    // skips the loop and with it the division by zero; rad must not exceed the 32 entries.
    for (int i = 0; i < rad; i++)
        net->radpower[i] = alpha * (((rad * rad - i * i) * kRadBias) / (rad * rad));
}

// Finds the closest neuron, updates the frequencies and biases, and returns the
// neuron whose biased distance is smallest.
int Contest(NeuQuantNet *net, int c0, int c1, int c2) {
    // The largest int, so the first neuron replaces it.
    int bestd = ~(1 << 31);
    int bestbiasd = bestd;
    int bestpos = -1;
    int bestbiaspos = -1;
    for (int i = 0; i < kNetSize; i++) {
        const int32_t *n = net->network[i];
        int dist = Abs(n[0] - c0) + Abs(n[1] - c1) + Abs(n[2] - c2);
        if (dist < bestd) {
            bestd = dist;
            bestpos = i;
        }
        // The bias has 16 fraction bits and the distance 4, hence the shift by 12. One win costs
        // 65536, which counts as 16 here, one 8-bit colour step. Often chosen neurons so look
        // farther away and the others get their turn.
        int biasdist = dist - (net->bias[i] >> (kIntBiasShift - kNetBiasShift));
        if (biasdist < bestbiasd) {
            bestbiasd = biasdist;
            bestbiaspos = i;
        }
        // Frequency decays by 1/1024 and the loss is credited to the bias. A neuron starts at 256
        // and gains 64 per win, so this is 0 until its twelfth win takes it to 1024.
        int betafreq = net->freq[i] >> kBetaShift;
        net->freq[i] -= betafreq;
        net->bias[i] += betafreq << kGammaShift;
    }
    // The truly closest neuron pays for the win, even when the bias makes another one the result.
    net->freq[bestpos] += kBeta;
    net->bias[bestpos] -= kBetaGamma;
    return bestbiaspos;
}

// Moves neuron i towards the colour by alpha / 1024.
void AlterSingle(NeuQuantNet *net, int alpha, int i, int c0, int c1, int c2) {
    int32_t *n = net->network[i];
    // Division truncates towards zero, so movement up and down is symmetric, which a right shift
    // would not give. With alpha 512, a component of 1000 moves to 1500 for a target of 2000.
    n[0] -= (alpha * (n[0] - c0)) / kInitAlpha;
    n[1] -= (alpha * (n[1] - c1)) / kInitAlpha;
    n[2] -= (alpha * (n[2] - c2)) / kInitAlpha;
}

// Moves the neighbours of neuron i within rad towards the colour, less with distance.
void AlterNeighbours(NeuQuantNet *net, int rad, int i, int c0, int c1, int c2) {
    // Both bounds are exclusive, hence the limits -1 and 256. For neuron 10 and rad 32, j runs
    // over 11 to 41 and k over 9 down to 0. m stays below rad, within the part that FillRadPower
    // filled.
    int lo = i - rad;
    if (lo < -1) lo = -1;
    int hi = i + rad;
    if (hi > kNetSize) hi = kNetSize;
    int j = i + 1;
    int k = i - 1;
    int m = 1;
    while (j < hi || k > lo) {
        int a = net->radpower[m++];
        if (j < hi) {
            int32_t *p = net->network[j++];
            p[0] -= (a * (p[0] - c0)) / kAlphaRadBias;
            p[1] -= (a * (p[1] - c1)) / kAlphaRadBias;
            p[2] -= (a * (p[2] - c2)) / kAlphaRadBias;
        }
        if (k > lo) {
            int32_t *p = net->network[k--];
            p[0] -= (a * (p[0] - c0)) / kAlphaRadBias;
            p[1] -= (a * (p[1] - c1)) / kAlphaRadBias;
            p[2] -= (a * (p[2] - c2)) / kAlphaRadBias;
        }
    }
}

// Components back to 8 bits; each neuron remembers its place, its palette index.
void Unbias(NeuQuantNet *net) {
    // Must run between learning and sorting: the index build needs components of 0 to 255, and the
    // place has to be noted before the sort moves the rows.
    for (int i = 0; i < kNetSize; i++) {
        net->network[i][0] >>= kNetBiasShift;
        net->network[i][1] >>= kNetBiasShift;
        net->network[i][2] >>= kNetBiasShift;
        net->network[i][3] = i;
    }
}

}  // namespace

NeuQuantNet *NeuQuantCreate(const uint8_t *rgb, int length, int sample_factor) {
    if (!rgb || length < 3) return nullptr;
    auto *net = static_cast<NeuQuantNet *>(av_mallocz(sizeof(NeuQuantNet)));
    if (!net) return nullptr;
    // The pixels are borrowed and must stay valid until learning is done.
    net->picture = rgb;
    net->length = length - length % 3;
    if (sample_factor < 1) sample_factor = 1;
    if (sample_factor > 30) sample_factor = 30;
    net->sample_factor = net->length < kMinPictureBytes ? 1 : sample_factor;
    for (int i = 0; i < kNetSize; i++) {
        // The network starts as a grey ramp in steps of 16, from 0 to 4080, which is 0 to 255 in
        // 16x fixed point.
        int v = (i << (kNetBiasShift + 8)) / kNetSize;
        net->network[i][0] = net->network[i][1] = net->network[i][2] = v;
        net->freq[i] = kIntBias / kNetSize;
        net->bias[i] = 0;
    }
    return net;
}

void NeuQuantLearn(NeuQuantNet *net) {
    const int length = net->length;
    // A coarser sample gets a slower decay: factor 25 gives 38, so alpha goes from 1024 to 998
    // after the first cycle.
    const int alphadec = 30 + (net->sample_factor - 1) / 3;
    const int samplepixels = length / (3 * net->sample_factor);
    // At least one sample per cycle, so that small frames still anneal.
    int delta = samplepixels / kCycles;
    if (delta < 1) delta = 1;
    int alpha = kInitAlpha;
    int radius = kInitRadius;
    int rad = radius >> kRadiusBiasShift;
    // A radius of 1 reaches no neighbour, as the bounds are exclusive, so it is treated as 0.
    if (rad <= 1) rad = 0;
    FillRadPower(net, alpha, rad);

    // A prime number of pixels that does not divide the length visits every pixel before repeating
    // and spreads the samples over the frame. The factor 3 keeps the position on the first byte of
    // a triple.
    int step;
    if (length % kPrime1 != 0)
        step = 3 * kPrime1;
    else if (length % kPrime2 != 0)
        step = 3 * kPrime2;
    else if (length % kPrime3 != 0)
        step = 3 * kPrime3;
    else
        step = 3 * kPrime4;
    // The step can exceed a small frame more than once over: wrap modulo its length.
    step %= length;

    const uint8_t *p = net->picture;
    int pos = 0;
    for (int i = 0; i < samplepixels;) {
        int c0 = p[pos] << kNetBiasShift;
        int c1 = p[pos + 1] << kNetBiasShift;
        int c2 = p[pos + 2] << kNetBiasShift;
        int j = Contest(net, c0, c1, c2);
        AlterSingle(net, alpha, j, c0, c1, c2);
        if (rad) AlterNeighbours(net, rad, j, c0, c1, c2);
        pos += step;
        // The step is below the length after the modulo, so one subtraction is enough.
        if (pos >= length) pos -= length;
        i++;
        if (i % delta == 0) {
            // alpha stops shrinking once it is below alphadec, because the quotient becomes 0; it
            // therefore never reaches 0 itself.
            alpha -= alpha / alphadec;
            radius -= radius / kRadiusDec;
            rad = radius >> kRadiusBiasShift;
            if (rad <= 1) rad = 0;
            FillRadPower(net, alpha, rad);
        }
    }
}

void NeuQuantBuildIndex(NeuQuantNet *net) {
    int previouscol = 0;
    int startpos = 0;
    for (int i = 0; i < kNetSize; i++) {
        int32_t *p = net->network[i];
        int smallpos = i;
        int smallval = p[1];
        for (int j = i + 1; j < kNetSize; j++) {
            if (net->network[j][1] < smallval) {
                smallpos = j;
                smallval = net->network[j][1];
            }
        }
        if (i != smallpos) {
            int32_t *q = net->network[smallpos];
            // The fourth column moves with the colour, so a neuron keeps its palette index after
            // the sort.
            for (int c = 0; c < 4; c++) {
                int32_t t = q[c];
                q[c] = p[c];
                p[c] = t;
            }
        }
        // A value that occurs points at the middle of its run, and a missing one at the first
        // neuron above it. For sorted values 0, 0, 3, 3, 7, entry 0 is 1, entries 1 and 2 are 2,
        // entry 3 is 3 and entries 4 to 6 are 4.
        if (smallval != previouscol) {
            net->netindex[previouscol] = (startpos + i) >> 1;
            for (int j = previouscol + 1; j < smallval; j++) net->netindex[j] = i;
            previouscol = smallval;
            startpos = i;
        }
    }
    // The last run has no successor to close it inside the loop.
    net->netindex[previouscol] = (startpos + kMaxNetPos) >> 1;
    for (int j = previouscol + 1; j < 256; j++) net->netindex[j] = kMaxNetPos;
}

int NeuQuantMapColor(const NeuQuantNet *net, int r, int g, int b) {
    // Three components differ by at most 765 in total, so some neuron is found for components of 0
    // to 255.
    int bestd = 1000;  // above the largest possible distance
    int best = -1;
    // The search walks outwards both ways from the indexed start and relies on the sort. Once the
    // middle component alone differs by bestd or more, nothing farther along that side can be
    // closer, and that side ends.
    int i = net->netindex[g & 0xFF];
    int j = i - 1;
    while (i < kNetSize || j >= 0) {
        if (i < kNetSize) {
            const int32_t *p = net->network[i];
            int dist = p[1] - g;
            if (dist >= bestd) {
                i = kNetSize;
            } else {
                i++;
                dist = Abs(dist) + Abs(p[0] - r);
                if (dist < bestd) {
                    dist += Abs(p[2] - b);
                    if (dist < bestd) {
                        bestd = dist;
                        best = p[3];
                    }
                }
            }
        }
        if (j >= 0) {
            const int32_t *p = net->network[j];
            int dist = g - p[1];
            if (dist >= bestd) {
                j = -1;
            } else {
                j--;
                dist = Abs(dist) + Abs(p[0] - r);
                if (dist < bestd) {
                    dist += Abs(p[2] - b);
                    if (dist < bestd) {
                        bestd = dist;
                        best = p[3];
                    }
                }
            }
        }
    }
    return best;
}

void NeuQuantBuildPalette(NeuQuantNet *net, uint8_t *palette) {
    NeuQuantLearn(net);
    Unbias(net);
    NeuQuantBuildIndex(net);
    // Entry n is the neuron that started at place n.
    for (int i = 0; i < kNetSize; i++) {
        const int32_t *n = net->network[i];
        // Written by palette index, not by sorted position, to match what NeuQuantMapColor
        // returns.
        uint8_t *e = palette + 3 * n[3];
        e[0] = static_cast<uint8_t>(n[0]);
        e[1] = static_cast<uint8_t>(n[1]);
        e[2] = static_cast<uint8_t>(n[2]);
    }
}

void NeuQuantFree(NeuQuantNet *net) { av_free(net); }
