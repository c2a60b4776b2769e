// What a 160x120 picture of the frame tests shows: the counter pattern (frame number in
// eight stripes across the top half, a grey bottom half with a bright square in its
// bottom-left corner; tests/frames/fixtures.sh), the four-quarter picture (blue, red,
// green, white), or black; for the first two also which way the picture was turned
// (bit 0 mirrored left to right, bit 1 upside down).
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>

namespace kwtest {

struct Seen {
    enum Kind { Unknown, Black, Counter, Quad } kind = Unknown;
    int index = -1;  // frame number of the counter pattern
    int flip = 0;    // bit 0 mirrored left to right, bit 1 upside down

    static Seen Of(Kind k, int index = -1, int flip = 0) {
        Seen s;
        s.kind = k;
        s.index = index;
        s.flip = flip;
        return s;
    }
    bool operator==(const Seen &o) const {
        return kind == o.kind && (kind != Counter || index == o.index) && (kind == Black || flip == o.flip);
    }
    bool operator!=(const Seen &o) const { return !(*this == o); }
};

inline std::ostream &operator<<(std::ostream &os, const Seen &s) {
    switch (s.kind) {
    case Seen::Black: return os << "black";
    case Seen::Counter: return os << "frame " << s.index << " flip " << s.flip;
    case Seen::Quad: return os << "picture flip " << s.flip;
    default: return os << "unknown";
    }
}

// One pixel as red, green, blue (0..255); a luma-only source gives the luma three times.
struct Rgb {
    int r = 0, g = 0, b = 0;
    int luma() const { return (r + g + b) / 3; }
};
using Sampler = std::function<Rgb(int x, int y)>;

constexpr int kPatternWidth = 160, kPatternHeight = 120;

// Reads the picture through `at` (x, y as the picture is stored).
inline Seen ReadPattern(const Sampler &at) {
    auto colour = [&](int x, int y) {
        const Rgb p = at(x, y);
        if (p.r > 200 && p.g > 200 && p.b > 200) return 3;  // white
        if (p.b > 150 && p.r < 100 && p.g < 100) return 0;  // blue
        if (p.r > 150 && p.g < 100 && p.b < 100) return 1;  // red
        if (p.g > 90 && p.r < 100 && p.b < 100) return 2;   // green
        return -1;
    };
    const int q[4] = {colour(40, 30), colour(120, 30), colour(40, 90), colour(120, 90)};
    if (q[0] >= 0 && q[1] >= 0 && q[2] >= 0 && q[3] >= 0 && (q[0] ^ q[1]) == 1 && (q[0] ^ q[2]) == 2 &&
        (q[0] ^ q[3]) == 3)
        return Seen::Of(Seen::Quad, -1, q[0]);  // blue, red, green and white each tell the turn
    bool dark = true;
    for (int y : {10, 30, 60, 90, 110})
        for (int x : {10, 50, 80, 110, 150}) dark = dark && at(x, y).luma() < 40;
    if (dark) return Seen::Of(Seen::Black);
    auto grey = [&](int y) {
        for (int x : {50, 70, 90, 110}) {
            const int l = at(x, y).luma();
            if (l < 90 || l > 170) return false;
        }
        return true;
    };
    int flip = 0;
    int stripes_row = 30, marker_row = 110;
    if (grey(30) && !grey(90)) {
        flip |= 2;
        stripes_row = 90;
        marker_row = 10;
    } else if (!(grey(90) && !grey(30))) {
        return Seen{};
    }
    const bool left = at(10, marker_row).luma() > 180, right = at(150, marker_row).luma() > 180;
    if (left == right) return Seen{};
    if (right) flip |= 1;
    int n = 0;
    for (int i = 0; i < 8; ++i) {
        const int x = (flip & 1) ? kPatternWidth - 1 - (20 * i + 10) : 20 * i + 10;
        if (at(x, stripes_row).luma() > 128) n |= 1 << i;
    }
    return Seen::Of(Seen::Counter, n, flip);
}

// Reads packed pixels: `bytes` per pixel with red, green, blue at the given offsets
// (RGB24: 3, 0, 1, 2; BGRA: 4, 2, 1, 0), or a luma plane with bytes 1.
inline Seen ReadPacked(const uint8_t *pixels, int pitch, int bytes, int r, int g, int b) {
    return ReadPattern([=](int x, int y) {
        const uint8_t *p = pixels + static_cast<int64_t>(y) * pitch + static_cast<int64_t>(x) * bytes;
        if (bytes == 1) return Rgb{p[0], p[0], p[0]};
        return Rgb{p[r], p[g], p[b]};
    });
}

}  // namespace kwtest
