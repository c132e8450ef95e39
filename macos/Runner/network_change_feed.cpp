/*
 * Condenses path updates and wake events into few calls of _notifyCore. A satisfied update becomes
 * a delayed step, a newer update cancels the older step, and the surviving step reports only an
 * interface that differs from the last one recorded. Wakes and connects skip the delay and the
 * comparison, then record the current interface as already known. Several threads meet here, so
 * the shared state is locked, but the lock is released before _notifyCore is called. The object
 * has to be owned by a shared_ptr, or the weak references taken here are empty and the callbacks
 * do nothing.
 */
#include "macos/Runner/network_change_feed.h"

namespace vorn::host {

NetworkChangeFeed::NetworkChangeFeed(NetworkChangeEnvironment environment, NotifyCore notifyCore,
                                     std::chrono::milliseconds debounceDelay)
    : _environment(std::move(environment)), _notifyCore(std::move(notifyCore)), _debounceDelay(debounceDelay)
{
}

NetworkChangeFeed::~NetworkChangeFeed()
{
    // The monitor's thread may be inside pathUpdate: stop it before the members go.
    std::shared_ptr<NetworkPathMonitor> monitor;
    {
        // Moved out so that the monitor is destroyed without the lock. Its destructor may wait for
        // a thread that is itself waiting for _mutex in a callback, which would deadlock.
        std::lock_guard lock(_mutex);
        monitor = std::move(networkMonitor);
    }
    monitor.reset();
}

void NetworkChangeFeed::start()
{
    // A strong reference in the handlers would make a cycle from feed to monitor to handler and
    // back, and the destructor would never run.
    std::weak_ptr<NetworkChangeFeed> weak = weak_from_this();
    std::shared_ptr<NetworkPathMonitor> monitor;
    std::shared_ptr<WakeObserver> observer;
    {
        std::lock_guard lock(_mutex);
        if (!networkMonitor) {
            networkMonitor = _environment.makeMonitor();
            // The local copy is set only when this call created the monitor, so a second start()
            // does not start it again.
            monitor = networkMonitor;
        }
        if (!wakeObserver) {
            wakeObserver = _environment.makeWakeObserver();
            observer = wakeObserver;
        }
    }
    // Started outside the lock: a monitor reports its first path at once.
    if (monitor)
        monitor->start([weak](const NetworkPath &path) {
            if (auto self = weak.lock())
                self->pathUpdate(path);
        });
    if (observer)
        observer->start([weak] {
            if (auto self = weak.lock())
                self->didWake();
        });
}

void NetworkChangeFeed::pathUpdate(const NetworkPath &path)
{
    if (!path.satisfied)
        return;
    scheduleDebouncedNetworkChangeNotify(preferredEgressInterface(path).value_or(std::string()));
}

void NetworkChangeFeed::scheduleDebouncedNetworkChangeNotify(const std::string &preferredInterface)
{
    // A posted function cannot be taken back, so each one carries its own cancel flag. With a
    // delay of 500 ms and updates at 0 and 200 ms, the first step wakes at 500, finds its flag set
    // and returns; the second acts at 700.
    auto cancelled = std::make_shared<bool>(false);
    {
        std::lock_guard lock(_mutex);
        if (networkChangeDebounceWorkItem)
            *networkChangeDebounceWorkItem = true;
        networkChangeDebounceWorkItem = cancelled;
    }
    std::weak_ptr<NetworkChangeFeed> weak = weak_from_this();
    _environment.runOnMainAfter(_debounceDelay, [weak, cancelled, preferredInterface] {
        auto self = weak.lock();
        if (!self)
            return;
        {
            std::lock_guard lock(self->_mutex);
            if (*cancelled)
                return;
            if (self->networkChangeDebounceWorkItem == cancelled)
                self->networkChangeDebounceWorkItem.reset();
        }
        // Called after the inner block has released the lock, because debouncedStep takes the same
        // non-recursive mutex.
        self->debouncedStep(preferredInterface);
    });
}

void NetworkChangeFeed::debouncedStep(const std::string &preferredInterface)
{
    {
        std::lock_guard lock(_mutex);
        // No earlier report counts as the empty text, so a first update without an interface sends
        // nothing.
        if (_lastNotifiedPhysicalInterface.value_or(std::string()) == preferredInterface)
            return;
        _lastNotifiedPhysicalInterface = preferredInterface;
    }
    _notifyCore(preferredInterface);
}

void NetworkChangeFeed::didWake()
{
    {
        std::lock_guard lock(_mutex);
        // Until the reseed below, a debounced step with a named interface passes the comparison
        // and is sent.
        _lastNotifiedPhysicalInterface.reset();
    }
    _notifyCore(std::nullopt);
    const std::string reseeded = reseededInterface();
    std::lock_guard lock(_mutex);
    _lastNotifiedPhysicalInterface = reseeded;
}

void NetworkChangeFeed::notifyCoreNetworkChangeAfterConnect()
{
    _notifyCore(std::nullopt);
    // Worked out before locking, since reseededInterface takes _mutex itself. If it yields "en0",
    // a following update for "en0" stays silent while one for "en1" is reported.
    const std::string reseeded = reseededInterface();
    std::lock_guard lock(_mutex);
    _lastNotifiedPhysicalInterface = reseeded;
}

std::string NetworkChangeFeed::reseededInterface() const
{
    std::shared_ptr<NetworkPathMonitor> monitor;
    {
        std::lock_guard lock(_mutex);
        monitor = networkMonitor;
    }
    if (!monitor)
        return {};
    return preferredEgressInterface(monitor->currentPath()).value_or(std::string());
}

std::optional<std::string> NetworkChangeFeed::preferredEgressInterface(const NetworkPath &path) const
{
    // The qualified name is needed because this member hides the free function of the same name.
    return vorn::host::preferredEgressInterface(path, _environment.defaultRouteInterfaceName());
}

std::optional<std::string> NetworkChangeFeed::lastNotifiedPhysicalInterface() const
{
    std::lock_guard lock(_mutex);
    return _lastNotifiedPhysicalInterface;
}

bool NetworkChangeFeed::hasNetworkMonitor() const
{
    std::lock_guard lock(_mutex);
    return networkMonitor != nullptr;
}

bool NetworkChangeFeed::hasWakeObserver() const
{
    std::lock_guard lock(_mutex);
    return wakeObserver != nullptr;
}

} // namespace vorn::host
