// Waiting for what another thread brings about, and a SIGPIPE left at its
// default action, for the tests of the engine and its parts.
#pragma once

#include "tests/support/wait_until.h"

#include <chrono>
#include <csignal>
#include <functional>

namespace vorn::test {

// Whether the condition held within the limit (checked every 10 ms).
inline bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit = kStateDeadline)
{
    return waitUntil(condition, limit, std::chrono::milliseconds(10));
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
