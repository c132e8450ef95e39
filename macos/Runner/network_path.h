// The network path as the host sees it, the monitor that reports its changes, the
// observer of the machine's wake from sleep, and the lookup of the physical
// interface that carries the traffic (never the tunnel's utun device).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::host {

enum class InterfaceType { wiredEthernet, wifi, cellular, loopback, other };

struct PathInterface {
    std::string name;
    InterfaceType type = InterfaceType::other;
    bool operator==(const PathInterface &) const = default;
};

struct NetworkPath {
    bool satisfied = false;
    std::vector<PathInterface> availableInterfaces;
};

// Reports the path once when started and after every change, on its own queue.
class NetworkPathMonitor {
public:
    virtual ~NetworkPathMonitor() = default;
    virtual void start(std::function<void(const NetworkPath &)> updateHandler) = 0;
    virtual NetworkPath currentPath() const = 0;
};

// Calls its handler after the machine woke from sleep, on whatever thread posts it.
class WakeObserver {
public:
    virtual ~WakeObserver() = default;
    virtual void start(std::function<void()> didWake) = 0;
};

// The platform's monitor (rtnetlink here) and wake observer (the login manager's
// prepare-for-sleep signal on the system bus, inert without one).
std::unique_ptr<NetworkPathMonitor> makeSystemNetworkPathMonitor();
std::unique_ptr<WakeObserver> makeSystemWakeObserver();

// Names that never count as a physical interface: "utun..." and "lo...".
bool isIgnoredInterfaceName(std::string_view name);
// Local addresses that do not count: empty, "127.", "169.254.".
bool isIgnoredLocalAddress(std::string_view address);

// The local IPv4 address the system picks for a UDP socket connected to the
// target (nothing is sent), in dotted form; nothing on any failure.
std::optional<std::string> localAddressForRoute(const std::string &target, unsigned short port);
// The interface of the default route: the route to 10.255.255.255 port 1.
std::optional<std::string> defaultRouteInterfaceName();
// The first interface (not utun, not lo) that holds this IPv4 address.
std::optional<std::string> interfaceNameForIPv4(const std::string &address);
// The first usable interface of the path by type: wired, Wi-Fi, cellular, other.
std::optional<std::string> fallbackEgressInterface(const NetworkPath &path);
// The default route's interface when the path has it, else the fallback.
std::optional<std::string> preferredEgressInterface(const NetworkPath &path,
                                                    const std::optional<std::string> &defaultRouteInterface);

} // namespace vorn::host
