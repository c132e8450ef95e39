/*
 * Keeps one closed flag that can be waited for in two ways: on a condition variable by wait() and
 * waitFor(), and on an eventfd through poll. close() sets the flag and signals the eventfd under
 * the same mutex, and nothing here opens the signal again.
 */
#include "helper/base/stop_signal.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace vorn::helper {

StopSignal::StopSignal() : _fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!_fd)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

bool StopSignal::close()
{
    {
        std::lock_guard lock(_mutex);
        if (_closed)
            return false;
        _closed = true;
        // Nobody reads the counter, so the descriptor stays readable from now on.
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(_fd.get(), &one, sizeof one);
    }
    // Notified after the mutex is released, so woken waiters need not block on it again.
    _changed.notify_all();
    return true;
}

bool StopSignal::closed() const
{
    std::lock_guard lock(_mutex);
    return _closed;
}

void StopSignal::wait() const
{
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _closed; });
}

bool StopSignal::waitFor(std::chrono::nanoseconds timeout) const
{
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [this] { return _closed; });
}

} // namespace vorn::helper
