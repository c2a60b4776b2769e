// What the benchmarks share: finding the peer tool, timing one run of it, and the best
// of a few timed runs.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace kwbench {

// The tool `name` found on PATH (the process runner takes a path, not a name); the
// bare name when it is not there.
inline std::string FindTool(const char *name) {
    const char *path = getenv("PATH");
    std::string all = path ? path : "/usr/bin";
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        const std::string candidate = all.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return name;
}

// The ffmpeg tool found on PATH.
inline std::string FfmpegPath() { return FindTool("ffmpeg"); }

// Runs `argv` to its end and gives the time it took on `now` (kw::platform::MonotonicMs
// or MonotonicUs), or -1 when it did not exit with 0.
inline int64_t TimedRun(const std::vector<std::string> &argv, int64_t (*now)()) {
    const int64_t t0 = now();
    if (kw::platform::RunProcess(argv) != 0) return -1;
    return now() - t0;
}

// The smallest of the times that are not -1 (a failed run); -1 when every run failed.
inline int64_t Best(const std::vector<int64_t> &v) {
    int64_t b = -1;
    for (int64_t x : v)
        if (x >= 0 && (b < 0 || x < b)) b = x;
    return b;
}

}  // namespace kwbench
