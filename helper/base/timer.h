// A restartable one-shot timer: start() arms it (dropping a pending callback),
// the callback runs in the timer's own thread, and stop() cancels a pending
// callback without ever waiting for one that is running, so a callback may
// itself take locks that the caller of stop() holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vorn::helper {

class OneShotTimer {
public:
    OneShotTimer() = default;
    // Cancels a pending callback and waits for a running one to end (unless the
    // callback itself destroys the timer).
    ~OneShotTimer();
    OneShotTimer(const OneShotTimer &) = delete;
    OneShotTimer &operator=(const OneShotTimer &) = delete;

    // Arms the timer to call callback once after delay; replaces a pending one.
    void start(std::chrono::nanoseconds delay, std::function<void()> callback);
    // True when a pending callback was cancelled; false when none was pending
    // (it already ran, is running, or the timer was never started).
    bool stop();
    // True from start() until the callback has returned or was cancelled: a
    // caller that sees false sees everything the callback did.
    bool pending() const;

private:
    void loop();

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::function<void()> _callback;
    std::chrono::steady_clock::time_point _deadline;
    bool _armed = false;
    bool _running = false; // the callback is running
    bool _quit = false;
    std::thread _thread;
};

} // namespace vorn::helper
