// Waiting in tests for a condition that other threads or processes make true:
// polled every millisecond up to a generous limit, so that a loaded machine only
// makes the wait longer and never fails it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vorn::test {

// How long the tests wait for a state that another thread or process brings
// about (an answer, a file, a program's end, a window) before they count it as
// never reached: the one deadline of every such wait. It lies far above the
// normal case, a few seconds at most, so that CI on two cores, ctest's parallel
// tests or a build beside them only make a wait longer. Only a failing wait ever
// takes it all.
inline constexpr std::chrono::milliseconds kStateDeadline = std::chrono::seconds(90);

// True as soon as the condition holds; false when the limit passed first. A
// condition that costs more (it runs a program, reads files) is asked less often.
inline bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit = kStateDeadline,
                      std::chrono::milliseconds step = std::chrono::milliseconds(1))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

} // namespace vorn::test
