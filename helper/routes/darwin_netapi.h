// The helper's routing-socket side: one route message written at a time, route
// messages of a dump read into parsed routes, and the system's IPv4 default
// routes (from the dump, or from netstat when the dump gives none).
#pragma once

#include "helper/base/error.h"
#include "platform/net/route_message.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn::helper {

inline constexpr int darwinRTFIFSCOPE = 0x1000000;

struct defaultRoute {
    std::string gateway; // empty when the route has no address gateway
    std::string dev;     // may be empty
    unsigned ifIndex = 0;

    bool operator==(const defaultRoute &) const = default;
};

struct darwinRouteInfo {
    bool isDefault = false;
    std::string gateway;
    std::string dev;
    unsigned ifIndex = 0;
};

// The text of an address as the helper prints it: an IPv4-mapped IPv6 address
// in its dotted IPv4 form.
std::string routeAddressText(const net::IpAddress &address);

// One route message of the IPv4 (or IPv6) dump; nothing when the message has no
// address slot at all.
std::optional<darwinRouteInfo> darwinParseRoute(const net::RouteMessage &message);
std::optional<darwinRouteInfo> darwinParseRouteV6(const net::RouteMessage &message);

// Runs one write on the route table (a routing socket of its own).
std::optional<net::SysError>
darwinWithRouteSocket(const std::function<std::optional<net::SysError>(net::RouteApi &)> &write);

// Writes one message (version 5, the helper's process id, sequence 1); a delete
// refused with ESRCH counts as success.
std::optional<net::SysError> darwinWriteRoute(int type, int flags, unsigned ifIndex,
                                              std::optional<net::SockAddr> destination,
                                              std::optional<net::SockAddr> gateway,
                                              std::optional<net::SockAddr> netmask,
                                              std::optional<net::SockAddr> interfaceLink = std::nullopt);

// The IPv4 default routes of the dump, in dump order.
Result<std::vector<defaultRoute>> darwinListDefaultRoutesAPI();
// The default routes of `netstat -rn -f inet` output.
std::vector<defaultRoute> parseNetstatDefaultRoutes(const std::string &output);
// The IPv4 default routes: the dump's, else netstat's (never fails; may be empty).
std::vector<defaultRoute> listDarwinDefaultRoutes();

} // namespace vorn::helper
