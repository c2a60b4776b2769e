// Waiting by polling: the engine's threads and calls wait for a condition in
// short sleeps, with a bound and an abort flag, never on condition variables.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace kw::platform {

enum class PollResult { Met, Aborted, TimedOut };

// Polls `cond` every `step_ms` until it holds, `abort` (when given) is set, or
// `limit_ms` (0: no bound) have passed on the platform clock.
template <typename Cond>
PollResult PollUntil(Cond &&cond, int step_ms, int64_t limit_ms = 0,
                     const std::atomic<int> *abort = nullptr) {
    const int64_t start = MonotonicMs();
    for (;;) {
        if (cond()) return PollResult::Met;
        if (abort && abort->load()) return PollResult::Aborted;
        if (limit_ms > 0 && MonotonicMs() - start >= limit_ms) return PollResult::TimedOut;
        SleepMs(step_ms);
    }
}

}  // namespace kw::platform
