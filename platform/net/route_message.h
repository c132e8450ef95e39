// The route layer: the routing table read as a dump of route messages of one
// address family and written one message at a time, in the form of the Mac's
// routing socket (message type, flags, interface index and the address slots
// destination, gateway, netmask and interface link). The helper's route code is
// written against this model; two tables implement it: the kernel's of the
// calling thread's network namespace (over rtnetlink) and an in-memory table
// with the Mac's semantics for tests.
//
// Writes answer the errors a routing socket answers: EEXIST when an add meets a
// route to the same destination and netmask (in the same interface scope),
// ESRCH when a delete finds nothing.
#pragma once

#include "platform/error.h"
#include "platform/net/ip_address.h"
#include "platform/net/sys_error.h"

#include <memory>
#include <optional>
#include <vector>

namespace vorn::net {

// Message types.
inline constexpr int kRouteAdd = 1;
inline constexpr int kRouteDelete = 2;
inline constexpr int kRouteGet = 4;

// Route flags.
inline constexpr int kRouteFlagUp = 0x1;
inline constexpr int kRouteFlagGateway = 0x2;
inline constexpr int kRouteFlagHost = 0x4;
inline constexpr int kRouteFlagStatic = 0x800;
inline constexpr int kRouteFlagIfScope = 0x1000000; // bound to its interface

inline constexpr int kRouteMessageVersion = 5;

// One address slot: an IP address or an interface's link address.
struct SockAddr {
    enum class Kind { Inet, Link };
    Kind kind = Kind::Inet;
    IpAddress ip;           // Kind::Inet
    unsigned linkIndex = 0; // Kind::Link

    static SockAddr inet(const IpAddress &address) { return {Kind::Inet, address, 0}; }
    static SockAddr link(unsigned index) { return {Kind::Link, {}, index}; }

    bool isInet() const { return kind == Kind::Inet; }
    // Whether the slot holds an IP address of the family.
    bool isFamily(Family family) const { return kind == Kind::Inet && ip.family == family; }

    bool operator==(const SockAddr &other) const = default;
};

struct RouteMessage {
    int version = kRouteMessageVersion;
    int type = 0;
    int flags = 0;
    unsigned ifIndex = 0;
    int pid = 0;
    int seq = 0;
    std::optional<SockAddr> destination;
    std::optional<SockAddr> gateway;
    std::optional<SockAddr> netmask; // absent: a host route (or the default with an all-zero destination)
    std::optional<SockAddr> interfaceLink;

    bool hasAnyAddress() const { return destination || gateway || netmask || interfaceLink; }
};

// The prefix length a message describes: from its netmask (0 for a mask that is
// not contiguous), else 0 for the all-zero destination and the full width otherwise.
int routePrefixLength(const RouteMessage &message);

class RouteApi {
public:
    virtual ~RouteApi() = default;
    // The routes of one family, in table order.
    virtual Result<std::vector<RouteMessage>> dump(Family family) = 0;
    // Adds (kRouteAdd) or deletes (kRouteDelete) one route.
    virtual std::optional<SysError> write(const RouteMessage &message) = 0;
};

// The route table in force: the kernel's unless a test installed another.
std::shared_ptr<RouteApi> routeApi();

// Installs a table while alive (for tests).
class ScopedRouteApi {
public:
    explicit ScopedRouteApi(std::shared_ptr<RouteApi> api);
    ~ScopedRouteApi();
    ScopedRouteApi(const ScopedRouteApi &) = delete;
    ScopedRouteApi &operator=(const ScopedRouteApi &) = delete;

private:
    std::shared_ptr<RouteApi> _previous;
};

} // namespace vorn::net
