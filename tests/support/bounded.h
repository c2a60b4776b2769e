// Bounded calls for the tests of blocking engine calls: a call that does not return
// within its bound is a hang, which the test binary reports and ends at once (the hung
// call cannot be taken back, and waiting for the test timeout tells nothing more).
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

namespace kwtest {

// Runs `fn` on a thread of its own and gives its result; exits the binary with a
// message naming `what` when it has not returned after `limit_s` seconds of real time.
template <typename Fn>
auto Bounded(const char *what, int limit_s, Fn &&fn) -> decltype(fn()) {
    using Result = decltype(fn());
    Result result{};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = fn();
        done.store(true);
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    while (!done.load()) {
        if (std::chrono::steady_clock::now() > end) {
            std::fprintf(stderr, "HANG: %s did not return within %d s\n", what, limit_s);
            std::fflush(stderr);
            _exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
    return result;
}

}  // namespace kwtest
