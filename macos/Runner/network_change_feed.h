// The network-change feed of the core channel: reports the physical interface
// that carries the traffic to the core's OnNetworkChange after path changes
// (debounced on the main thread), at once after a wake, and reseeds after every
// connect so that an unchanged interface is not reported again.
#pragma once

#include "macos/Runner/network_path.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vorn::host {

// What the feed needs of its surroundings; tests replace every member.
struct NetworkChangeEnvironment {
    std::function<std::unique_ptr<NetworkPathMonitor>()> makeMonitor = makeSystemNetworkPathMonitor;
    std::function<std::unique_ptr<WakeObserver>()> makeWakeObserver = makeSystemWakeObserver;
    // Runs the function on the main thread after the delay.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> runOnMainAfter;
    std::function<std::optional<std::string>()> defaultRouteInterfaceName = vorn::host::defaultRouteInterfaceName;
};

class NetworkChangeFeed : public std::enable_shared_from_this<NetworkChangeFeed> {
public:
    // notifyCore queues one OnNetworkChange call on the request queue (nullopt:
    // no interface, passed as the empty text); the handler decides whether the
    // core is ready for it.
    using NotifyCore = std::function<void(const std::optional<std::string> &)>;

    NetworkChangeFeed(NetworkChangeEnvironment environment, NotifyCore notifyCore,
                      std::chrono::milliseconds debounceDelay);
    ~NetworkChangeFeed();

    // Creates and starts the monitor and the wake observer, each once.
    void start();
    // Replaces the pending debounced step with one debounceDelay from now.
    void scheduleDebouncedNetworkChangeNotify(const std::string &preferredInterface);
    // After a connect: the core gets the empty text, then the last interface is
    // reseeded from the current path.
    void notifyCoreNetworkChangeAfterConnect();

    std::optional<std::string> preferredEgressInterface(const NetworkPath &path) const;
    std::optional<std::string> lastNotifiedPhysicalInterface() const;
    bool hasNetworkMonitor() const;
    bool hasWakeObserver() const;

private:
    void pathUpdate(const NetworkPath &path);
    void debouncedStep(const std::string &preferredInterface);
    void didWake();
    // The reseeded value: the current path's interface, or the empty text.
    std::string reseededInterface() const;

    NetworkChangeEnvironment _environment;
    NotifyCore _notifyCore;
    std::chrono::milliseconds _debounceDelay;

    mutable std::mutex _mutex; // guards every member below
    std::shared_ptr<NetworkPathMonitor> networkMonitor;
    std::shared_ptr<WakeObserver> wakeObserver;
    std::optional<std::string> _lastNotifiedPhysicalInterface;
    std::shared_ptr<bool> networkChangeDebounceWorkItem; // set to true to cancel
};

} // namespace vorn::host
