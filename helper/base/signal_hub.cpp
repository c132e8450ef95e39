/*
 * Turns asynchronous signals into queued numbers that ordinary threads can wait for. onSignal()
 * writes the signal's number to a pipe, the hub's detached thread reads it and calls deliver() on
 * each subscription that asked for it, and take() removes it from that subscription's queue for
 * wait() or waitFor(). The hub's mutex guards the set of subscriptions and the counts, a
 * subscription's own mutex its queue; delivery takes them in that order.
 */
#include "helper/base/signal_hub.h"

#include "helper/base/format.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vorn::helper {
namespace {

int gPipeWrite = -1;

extern "C" void onSignal(int signalNumber)
{
    // The handler can interrupt code between a system call and its check of errno, so errno is put
    // back afterwards. write() is async-signal-safe; locks and allocation are not, which is why
    // the real work waits for dispatch().
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const auto written = ::write(gPipeWrite, &byte, 1);
    errno = saved;
}

class Hub {
public:
    static Hub &instance()
    {
        static Hub *hub = new Hub(); // lives as long as the process: its thread never ends
        return *hub;
    }

    void add(SignalSubscription *subscription)
    {
        std::lock_guard lock(_mutex);
        startLocked();
        _subscriptions.insert(subscription);
        for (int signalNumber : subscription->signals()) {
            // Counts the subscriptions per signal. With two for SIGTERM, the first installs the
            // handler, the second only raises the count to 2, and remove() restores the default
            // action when the count is back at 0.
            if (_wanted[signalNumber]++ == 0) {
                struct sigaction action {};
                action.sa_handler = onSignal;
                sigemptyset(&action.sa_mask);
                action.sa_flags = SA_RESTART;
                ::sigaction(signalNumber, &action, nullptr);
            }
        }
    }

    void remove(SignalSubscription *subscription)
    {
        std::lock_guard lock(_mutex);
        _subscriptions.erase(subscription);
        for (int signalNumber : subscription->signals()) {
            if (--_wanted[signalNumber] == 0)
                ::signal(signalNumber, SIG_DFL);
        }
    }

private:
    void startLocked()
    {
        if (_started)
            return;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        _pipeRead = fds[0];
        // Set before add() installs a handler, so onSignal() finds a real descriptor here.
        gPipeWrite = fds[1];
        std::thread([this] { dispatch(); }).detach();
        _started = true;
    }

    void dispatch()
    {
        unsigned char buffer[64];
        for (;;) {
            const ssize_t n = ::read(_pipeRead, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            // Held through the whole delivery: remove() needs the same mutex, so a subscription's
            // destructor cannot finish while deliver() is still using the object.
            std::lock_guard lock(_mutex);
            for (ssize_t i = 0; i < n; ++i) {
                for (auto *subscription : _subscriptions) {
                    if (subscription->signals().count(buffer[i]))
                        subscription->deliver(buffer[i]);
                }
            }
        }
    }

    std::mutex _mutex;
    std::set<SignalSubscription *> _subscriptions;
    std::map<int, int> _wanted;
    bool _started = false;
    int _pipeRead = -1;
};

} // namespace

SignalSubscription::SignalSubscription(std::initializer_list<int> signals)
    : _signals(signals), _fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE))
{
    if (!_fd)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    // Comes last because a signal may be delivered as soon as the hub knows this object; the queue
    // and the descriptor must exist by then.
    Hub::instance().add(this);
}

SignalSubscription::~SignalSubscription()
{
    Hub::instance().remove(this);
}

void SignalSubscription::deliver(int signalNumber)
{
    std::lock_guard lock(_mutex);
    _received.push_back(signalNumber);
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(_fd.get(), &one, sizeof one);
}

std::optional<int> SignalSubscription::take()
{
    std::lock_guard lock(_mutex);
    uint64_t value = 0;
    // The eventfd is in semaphore mode, so one read takes 1 off the counter: after three
    // deliveries it stays readable until the third take(). At zero the non-blocking read fails,
    // which means that no signal is waiting.
    if (::read(_fd.get(), &value, sizeof value) != static_cast<ssize_t>(sizeof value) || _received.empty())
        return std::nullopt;
    const int signalNumber = _received.front();
    _received.pop_front();
    return signalNumber;
}

std::optional<int> SignalSubscription::waitPolling(int timeoutMs, const StopSignal *stop)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Tried before the stop check, so a signal that is already queued is returned even when
        // stop has closed.
        if (auto signalNumber = take())
            return signalNumber;
        if (stop && stop->closed())
            return std::nullopt;
        // poll() ignores a negative descriptor, so a null stop needs no separate call. Its result
        // is not looked at: after an early or interrupted wake-up the loop checks everything
        // again.
        pollfd fds[2] = {{_fd.get(), POLLIN, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            wait = static_cast<int>(left.count());
        }
        ::poll(fds, 2, wait);
    }
}

std::optional<int> SignalSubscription::wait(const StopSignal *stop)
{
    return waitPolling(-1, stop);
}

std::optional<int> SignalSubscription::waitFor(std::chrono::nanoseconds timeout)
{
    // Rounded up, so 1.2 ms waits 2 ms and not less than was asked. The lower bound of 0 matters
    // because waitPolling() takes a negative time as no limit.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    return waitPolling(static_cast<int>(std::max<int64_t>(0, ms)), nullptr);
}

std::string signalText(int signalNumber)
{
    const char *text = ::strsignal(signalNumber);
    return text ? toLower(text) : format("signal %d", signalNumber);
}

} // namespace vorn::helper
