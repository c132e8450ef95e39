#include "helper/base/ticker.h"

namespace vorn::helper {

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
    const auto now = std::chrono::steady_clock::now();
    // Ticks that fell due while the caller was busy are dropped, not made up.
    const auto late = now - _next;
    _next += _period * (late / _period + 1);
    return true;
}

} // namespace vorn::helper
