// Waiting for what another thread brings about, and a SIGPIPE left at its
// default action, for the tests of the engine and its parts.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

namespace vorn::test {

// Whether the condition held within the limit (checked every 10 ms).
inline bool eventually(const std::function<bool()> &condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// While it lives, SIGPIPE ends the process, as in a host that never ignored it.
class DefaultSigpipe {
public:
    DefaultSigpipe()
    {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &fallback, &_previous);
    }
    ~DefaultSigpipe() { sigaction(SIGPIPE, &_previous, nullptr); }
    DefaultSigpipe(const DefaultSigpipe &) = delete;
    DefaultSigpipe &operator=(const DefaultSigpipe &) = delete;

private:
    struct sigaction _previous {};
};

} // namespace vorn::test
