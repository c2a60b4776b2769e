// Clocks of the test's own for the engine's pacing: a step clock whose time moves
// only when the engine sleeps (by the time asked) or the test advances it, and a fast
// clock on which real time runs a number of times faster.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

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

// Installed for its lifetime in place of the system's clock: every sleep of the engine
// really sleeps, `speed` times shorter, and its time runs `speed` times faster, so that
// a preview plays in a fraction of its length with every wait still yielding.
class FastClock : public kw::platform::Clock {
public:
    explicit FastClock(int speed) : speed_(speed > 0 ? speed : 1), start_(std::chrono::steady_clock::now()) {
        kw::platform::SetClockForTest(this);
    }
    ~FastClock() override { kw::platform::SetClockForTest(nullptr); }
    FastClock(const FastClock &) = delete;
    FastClock &operator=(const FastClock &) = delete;

    int64_t NowUs() override {
        const auto real = std::chrono::steady_clock::now() - start_;
        return 1000000 + std::chrono::duration_cast<std::chrono::microseconds>(real).count() * speed_;
    }
    void SleepMs(int ms) override {
        std::this_thread::sleep_for(std::chrono::microseconds(std::max<int64_t>(int64_t(ms) * 1000 / speed_, 50)));
    }

private:
    const int speed_;
    const std::chrono::steady_clock::time_point start_;
};

// Installed for its lifetime in place of the system's clock: real time, and the
// longest sleep that the engine asked for.
class LongestSleepClock : public kw::platform::Clock {
public:
    LongestSleepClock() : start_(std::chrono::steady_clock::now()) { kw::platform::SetClockForTest(this); }
    ~LongestSleepClock() override { kw::platform::SetClockForTest(nullptr); }
    LongestSleepClock(const LongestSleepClock &) = delete;
    LongestSleepClock &operator=(const LongestSleepClock &) = delete;

    int64_t NowUs() override {
        const auto real = std::chrono::steady_clock::now() - start_;
        return 1000000 + std::chrono::duration_cast<std::chrono::microseconds>(real).count();
    }
    void SleepMs(int ms) override {
        int seen = longest_.load();
        while (ms > seen && !longest_.compare_exchange_weak(seen, ms)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(ms, 0)));
    }
    int longest() const { return longest_.load(); }
    void reset() { longest_.store(0); }

private:
    const std::chrono::steady_clock::time_point start_;
    std::atomic<int> longest_{0};
};

}  // namespace kwtest
