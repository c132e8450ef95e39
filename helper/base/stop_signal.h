// A stop signal: closed once, waited on by any number of threads, and readable
// as a file descriptor (for poll) once closed. Loops and watchers share one
// through StopSignalPtr.
#pragma once

#include "platform/unique_fd.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vorn::helper {

class StopSignal {
public:
    StopSignal();
    StopSignal(const StopSignal &) = delete;
    StopSignal &operator=(const StopSignal &) = delete;

    // Closes the signal; true when this call closed it, false when it was closed already.
    bool close();
    bool closed() const;

    void wait() const;
    // True when the signal was closed within the time.
    bool waitFor(std::chrono::nanoseconds timeout) const;
    template <typename Clock, typename Duration>
    bool waitUntil(const std::chrono::time_point<Clock, Duration> &deadline) const
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_until(lock, deadline, [this] { return _closed; });
    }

    // Becomes readable when the signal is closed, and stays so.
    int fd() const { return _fd.get(); }

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    bool _closed = false;
    platform::UniqueFd _fd;
};

using StopSignalPtr = std::shared_ptr<StopSignal>;

inline StopSignalPtr makeStopSignal()
{
    return std::make_shared<StopSignal>();
}

} // namespace vorn::helper
