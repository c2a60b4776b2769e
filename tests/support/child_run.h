// Runs a piece of a test in a child process of its own, to measure what it costs
// (resident memory, time) and to survive what it may do (an endless loop, a crash,
// an allocation that takes the machine's memory) without taking the test binary
// down.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kwtest {

struct ChildResult {
    bool finished = false;   // the child ran the function to its end and reported
    bool timed_out = false;  // it was still running at the bound and was killed
    int signal = 0;          // the signal that ended it, 0 when none did
    int value = 0;           // what the function returned
    // Highest resident memory of the child above what it held when the function
    // started (the kernel's peak, reset at the start), in bytes.
    int64_t peak_rss_bytes = 0;
    double seconds = 0;      // wall time of the function
};

// Forks, runs `fn` in the child and reports. The child is killed when it runs longer
// than `bound_seconds` (a hang). The parent's threads do not exist in the child: `fn`
// must not wait on them.
ChildResult RunInChild(const std::function<int()> &fn, double bound_seconds);

// True when the binary runs under a sanitizer, whose shadow memory and quarantine
// make resident-memory figures meaningless.
bool UnderSanitizer();

}  // namespace kwtest
