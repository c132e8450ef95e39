// The network interfaces of the calling thread's network namespace: names,
// indexes, flags (up, running, point-to-point), MTU and addresses with their
// prefix lengths and point-to-point peers; and the few changes the simulated
// Mac's ifconfig makes (addresses, MTU, up and down), which refuse the
// machine's own network namespace like every route change.
#pragma once

#include "platform/error.h"
#include "platform/net/ip_address.h"
#include "platform/net/sys_error.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn::net {

struct InterfaceAddress {
    IpAddress address;
    int prefixLength = 0;
    std::optional<IpAddress> peer; // the other end of a point-to-point address
};

struct NetInterface {
    std::string name;
    unsigned index = 0;
    unsigned flags = 0; // the system's IFF_* flags
    int mtu = 0;
    std::string hardwareAddress; // "aa:bb:cc:dd:ee:ff", empty when none
    std::vector<InterfaceAddress> addresses;

    bool up() const;
    bool running() const;
    bool pointToPoint() const;
    bool loopback() const;
};

// A fake interface for tests: up and running unless told otherwise.
NetInterface fakeInterface(std::string name, unsigned index, std::vector<InterfaceAddress> addresses = {},
                           bool up = true, bool running = true);
// "198.18.0.1/32" or "fdfe:dcba:9876::1/126"; throws std::invalid_argument on bad text.
InterfaceAddress interfaceAddress(const std::string &cidr);

// The interfaces in force (the system's unless a test installed a list), in index order.
Result<std::vector<NetInterface>> listInterfaces();
// The system's interfaces, whatever a test installed.
Result<std::vector<NetInterface>> listSystemInterfaces();

std::optional<NetInterface> interfaceByName(const std::string &name);
std::optional<NetInterface> interfaceByIndex(unsigned index);
// The interface that carries the address, if any.
std::optional<NetInterface> interfaceWithAddress(const std::vector<NetInterface> &interfaces, const IpAddress &address);

// Replaces the interface list while alive (for tests).
class ScopedInterfaces {
public:
    explicit ScopedInterfaces(std::function<Result<std::vector<NetInterface>>()> source);
    ~ScopedInterfaces();
    ScopedInterfaces(const ScopedInterfaces &) = delete;
    ScopedInterfaces &operator=(const ScopedInterfaces &) = delete;
};

// Changes of the system's interfaces (refused in the machine's own namespace).
// An IPv6 address is added without duplicate address detection when noDad is
// set, so that it is usable (as a route's source) at once.
std::optional<SysError> addInterfaceAddress(unsigned index, const InterfaceAddress &address, bool noDad);
std::optional<SysError> removeInterfaceAddress(unsigned index, const InterfaceAddress &address);
std::optional<SysError> setInterfaceMtu(const std::string &name, int mtu);
std::optional<SysError> setInterfaceUp(const std::string &name, bool up);

// The guard of every change: a refusal (EPERM with its reason) in the machine's
// own network namespace unless VORN_ALLOW_HOST_NETNS=1.
std::optional<SysError> refuseHostNamespaceChange();

} // namespace vorn::net
