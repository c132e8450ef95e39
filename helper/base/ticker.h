// A periodic ticker that skips missed ticks: after a long pause at most one tick
// is delivered at once, and the next one comes at the following multiple of the
// period, as a loop that ticks every N ms expects.
#pragma once

#include "helper/base/stop_signal.h"

#include <chrono>

namespace vorn::helper {

// The tick after one that fell due at `due`, seen at `now`: the next multiple of
// the period after `now`, so ticks missed meanwhile are dropped, not made up.
std::chrono::steady_clock::time_point nextTickAfter(std::chrono::steady_clock::time_point due,
                                                    std::chrono::steady_clock::time_point now,
                                                    std::chrono::nanoseconds period);

class Ticker {
public:
    explicit Ticker(std::chrono::nanoseconds period);

    // Waits for the next tick; false when stop closed first (or the ticker was stopped
    // and stop closed).
    bool wait(const StopSignal &stop);
    // No more ticks; wait() then returns only when its stop signal closes.
    void stop() { _stopped = true; }

private:
    std::chrono::nanoseconds _period;
    std::chrono::steady_clock::time_point _next;
    bool _stopped = false;
};

} // namespace vorn::helper
