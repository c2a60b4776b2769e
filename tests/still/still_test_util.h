// Helpers of the still-picture tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/support.h"

namespace stilltest {

struct Size {
    int width = 0;
    int height = 0;
};

// Width and height of the first video stream, as ffprobe reports them.
inline Size ProbeSize(const std::string &path) {
    auto j = kwtest::Ffprobe(path);
    Size s;
    if (j.contains("streams") && !j["streams"].empty()) {
        s.width = j["streams"][0].value("width", 0);
        s.height = j["streams"][0].value("height", 0);
    }
    return s;
}

// The premultiply rule of the PNG loader: only when some pixel has alpha below 255
// and a colour above it, every colour becomes value x alpha / 255, truncated.
inline void PremultiplyLikeLoader(std::vector<uint8_t> &bgra) {
    bool needed = false;
    for (size_t i = 0; i + 3 < bgra.size() && !needed; i += 4) {
        uint8_t a = bgra[i + 3];
        needed = a != 255 && (bgra[i] > a || bgra[i + 1] > a || bgra[i + 2] > a);
    }
    if (!needed) return;
    for (size_t i = 0; i + 3 < bgra.size(); i += 4) {
        for (int c = 0; c < 3; ++c) bgra[i + c] = static_cast<uint8_t>(bgra[i + c] * bgra[i + 3] / 255);
    }
}

inline int MaxDiff(const uint8_t *a, const uint8_t *b, size_t n) {
    int m = 0;
    for (size_t i = 0; i < n; ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
    return m;
}

inline double MeanDiff(const uint8_t *a, const uint8_t *b, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += std::abs(int(a[i]) - int(b[i]));
    return n ? s / n : 0;
}

inline std::string BinDir() { return KW_TEST_BIN_DIR; }

}  // namespace stilltest
