// What the benchmarks share: finding the peer tool, timing one run of it, and the best
// of a few timed runs.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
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

// Makes the snapshot benches' clip in `dir`: 10 s of 1920x1080 H.264 test pattern, a
// key frame every 2 s. Its path, or empty when ffmpeg failed.
inline std::string MakeClip1080(const std::string &ffmpeg, const std::string &dir) {
    const std::string clip = dir + "/clip1080.mp4";
    printf("making the clip (10 s, 1920x1080, H.264, a key frame every 2 s)...\n");
    fflush(stdout);
    if (kw::platform::RunProcess({ffmpeg, "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "testsrc2=s=1920x1080:r=25:d=10", "-c:v", "libx264", "-preset", "veryfast", "-bf",
                                  "2", "-g", "50", "-pix_fmt", "yuv420p", clip}) != 0) {
        fprintf(stderr, "ffmpeg could not make the clip\n");
        return {};
    }
    return clip;
}

// `count` times (µs) within the snapshot benches' clip, drawn from a fixed `seed`.
inline std::vector<int64_t> RandomClipTimes(unsigned seed, size_t count) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int64_t> pick(0, 9900000);
    std::vector<int64_t> times(count);
    for (int64_t &t : times) t = pick(rng);
    return times;
}

// The peer of the snapshot benches: the ffmpeg tool run once per time (µs) with
// `-ss T -i clip -frames:v 1` to a BGRA picture of `size` ("640x360"). The µs it took, or
// -1 when a run failed.
inline int64_t FfmpegSnapshots(const std::string &ffmpeg, const std::string &clip, const std::vector<int64_t> &times,
                               const char *size, const std::string &out) {
    const int64_t t0 = kw::platform::MonotonicUs();
    for (int64_t t : times) {
        char ss[32];
        snprintf(ss, sizeof(ss), "%.6f", t / 1e6);
        if (kw::platform::RunProcess({ffmpeg, "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-ss", ss, "-i",
                                      clip, "-frames:v", "1", "-s", size, "-pix_fmt", "bgra", "-f", "rawvideo",
                                      out}) != 0) {
            fprintf(stderr, "ffmpeg failed at %s\n", ss);
            return -1;
        }
    }
    return kw::platform::MonotonicUs() - t0;
}

// The smallest of the times that are not -1 (a failed run); -1 when every run failed.
inline int64_t Best(const std::vector<int64_t> &v) {
    int64_t b = -1;
    for (int64_t x : v)
        if (x >= 0 && (b < 0 || x < b)) b = x;
    return b;
}

}  // namespace kwbench
