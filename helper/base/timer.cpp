/*
 * Runs a callback after a delay on a thread that the first start() creates and later ones reuse.
 * The flags, the callback and the deadline sit behind one mutex. start() and the destructor change
 * them and then wake loop(), which decides afresh after each wake-up whether to wait, fire or end.
 */
#include "helper/base/timer.h"

namespace vorn::helper {

OneShotTimer::~OneShotTimer()
{
    {
        std::lock_guard lock(_mutex);
        _quit = true;
        _armed = false;
        _callback = nullptr;
    }
    _changed.notify_all();
    if (!_thread.joinable())
        return;
    if (_thread.get_id() == std::this_thread::get_id())
        _thread.detach();
    else
        _thread.join();
}

void OneShotTimer::start(std::chrono::nanoseconds delay, std::function<void()> callback)
{
    {
        std::lock_guard lock(_mutex);
        _callback = std::move(callback);
        _deadline = std::chrono::steady_clock::now() + delay;
        _armed = true;
        if (!_thread.joinable())
            _thread = std::thread([this] { loop(); });
    }
    _changed.notify_all();
}

bool OneShotTimer::stop()
{
    std::lock_guard lock(_mutex);
    // The loop needs no wake-up: at the old deadline it finds nothing armed and waits again.
    const bool wasArmed = _armed;
    _armed = false;
    _callback = nullptr;
    return wasArmed;
}

bool OneShotTimer::pending() const
{
    std::lock_guard lock(_mutex);
    return _armed || _running;
}

void OneShotTimer::loop()
{
    std::unique_lock lock(_mutex);
    while (!_quit) {
        if (!_armed) {
            _changed.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < _deadline) {
            _changed.wait_until(lock, _deadline);
            continue;
        }
        auto callback = std::move(_callback);
        _callback = nullptr;
        _armed = false;
        // Set under the same lock that clears _armed, so pending() sees no gap; unlocking then
        // lets the callback call start() or stop().
        _running = true;
        lock.unlock();
        if (callback)
            callback();
        lock.lock();
        _running = false;
    }
}

} // namespace vorn::helper
