// A clock of the test's own for the engine's pacing: time moves only when the
// engine sleeps (by the time asked) or the test advances it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace kwtest {

// Installed for its lifetime in place of the system's clock.
class StepClock : public kw::platform::Clock {
public:
    StepClock() { kw::platform::SetClockForTest(this); }
    ~StepClock() override { kw::platform::SetClockForTest(nullptr); }
    StepClock(const StepClock &) = delete;
    StepClock &operator=(const StepClock &) = delete;

    int64_t NowUs() override { return now_us_.load(); }
    void SleepMs(int ms) override {
        sleeps_.fetch_add(1);
        now_us_.fetch_add(static_cast<int64_t>(ms > 0 ? ms : 0) * 1000);
    }
    void Advance(int64_t us) { now_us_.fetch_add(us); }
    int64_t sleeps() const { return sleeps_.load(); }

private:
    std::atomic<int64_t> now_us_{1000000};
    std::atomic<int64_t> sleeps_{0};
};

}  // namespace kwtest
