// The helper's signal hub: POSIX signals are turned into messages through a
// self-pipe, and each subscription receives the signals it asked for. A signal
// is caught only while some subscription wants it; when the last one goes, the
// system's default action applies again.
#pragma once

#include "helper/base/stop_signal.h"
#include "platform/unique_fd.h"

#include <chrono>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace vorn::helper {

class SignalSubscription {
public:
    explicit SignalSubscription(std::initializer_list<int> signals);
    ~SignalSubscription();
    SignalSubscription(const SignalSubscription &) = delete;
    SignalSubscription &operator=(const SignalSubscription &) = delete;

    // The next signal received, or nothing when stop closes first.
    std::optional<int> wait(const StopSignal *stop = nullptr);
    std::optional<int> waitFor(std::chrono::nanoseconds timeout);

    // Readable while a received signal waits to be taken (for poll).
    int fd() const { return _fd.get(); }

    // Used by the hub's dispatcher.
    const std::set<int> &signals() const { return _signals; }
    void deliver(int signalNumber);

private:
    std::optional<int> take();
    std::optional<int> waitPolling(int timeoutMs, const StopSignal *stop);

    std::set<int> _signals;
    std::mutex _mutex;
    std::deque<int> _received;
    platform::UniqueFd _fd;
};

// The text form of a signal ("terminated", "interrupt", "hangup").
std::string signalText(int signalNumber);

} // namespace vorn::helper
