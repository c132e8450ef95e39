// The helper's clock for rate-limited log lines: the steady clock, unless a
// test installs a manual one and moves time by hand.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace vorn::helper {

using HelperClock = std::chrono::steady_clock;

HelperClock::time_point helperNow();

// Installs a clock that stands still until advanced, for the lifetime of the object.
class ManualHelperClock {
public:
    ManualHelperClock();
    ~ManualHelperClock();
    ManualHelperClock(const ManualHelperClock &) = delete;
    ManualHelperClock &operator=(const ManualHelperClock &) = delete;

    void advance(std::chrono::nanoseconds step);
};

// At most once per period: the first call passes, a later one only when the
// period has passed since the last call that passed.
class RateLimiter {
public:
    bool allow(std::chrono::nanoseconds period);
    void reset();

private:
    std::mutex _mutex;
    std::optional<HelperClock::time_point> _last;
};

} // namespace vorn::helper
