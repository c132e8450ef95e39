/*
 * Keeps one process-wide optional time behind a mutex: helperNow returns it when set and the
 * steady clock otherwise, which lets RateLimiter run on real or hand-moved time.
 */
#include "helper/base/clock.h"

namespace vorn::helper {
namespace {

std::mutex &clockMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::optional<HelperClock::time_point> &manualTime()
{
    static std::optional<HelperClock::time_point> time;
    return time;
}

} // namespace

HelperClock::time_point helperNow()
{
    std::lock_guard lock(clockMutex());
    return manualTime() ? *manualTime() : HelperClock::now();
}

ManualHelperClock::ManualHelperClock()
{
    std::lock_guard lock(clockMutex());
    manualTime() = HelperClock::now();
}

ManualHelperClock::~ManualHelperClock()
{
    std::lock_guard lock(clockMutex());
    manualTime().reset();
}

void ManualHelperClock::advance(std::chrono::nanoseconds step)
{
    std::lock_guard lock(clockMutex());
    *manualTime() += std::chrono::duration_cast<HelperClock::duration>(step);
}

bool RateLimiter::allow(std::chrono::nanoseconds period)
{
    // The time is read before _mutex is taken, so the clock's lock and the limiter's are never
    // held together. A refused call leaves _last unchanged.
    const auto now = helperNow();
    std::lock_guard lock(_mutex);
    if (_last && now - *_last < period)
        return false;
    _last = now;
    return true;
}

void RateLimiter::reset()
{
    std::lock_guard lock(_mutex);
    _last.reset();
}

} // namespace vorn::helper
