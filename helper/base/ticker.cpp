/*
 * Delivers periodic ticks on a fixed grid, waiting on the stop signal so that closing it ends the
 * wait early.
 */
#include "helper/base/ticker.h"

namespace vorn::helper {

std::chrono::steady_clock::time_point nextTickAfter(std::chrono::steady_clock::time_point due,
                                                    std::chrono::steady_clock::time_point now,
                                                    std::chrono::nanoseconds period)
{
    // With period 10, due 100 and now 125, late is 25 and the result is 100 + 10 * (2 + 1) = 130.
    const auto late = now > due ? now - due : std::chrono::nanoseconds(0);
    return due + period * (late / period + 1);
}

// A period of zero or less becomes 1 ns, as nextTickAfter() divides by it.
Ticker::Ticker(std::chrono::nanoseconds period)
    : _period(period.count() > 0 ? period : std::chrono::nanoseconds(1)),
      _next(std::chrono::steady_clock::now() + _period)
{
}

bool Ticker::wait(const StopSignal &stop)
{
    if (_stopped) {
        stop.wait();
        return false;
    }
    if (stop.waitUntil(_next))
        return false;
    _next = nextTickAfter(_next, std::chrono::steady_clock::now(), _period);
    return true;
}

} // namespace vorn::helper
