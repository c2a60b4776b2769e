// Waiting in a test for something the engine's threads do: polling on the real clock,
// whatever clock the engine runs on.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kwtest {

// Polls `cond` on the real clock (1 ms steps) for at most `limit_s` seconds; whether it
// came true.
inline bool WaitFor(const std::function<bool()> &cond, int limit_s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kwtest
