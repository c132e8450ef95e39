// The split routes one by one: the sixteen prefixes that together cover the
// IPv4 and IPv6 address spaces (but 0.0.0.0/8 and ::/8) with prefixes shorter
// than any default route's, adding and deleting one of them through the route
// table, and removing routes to the same prefixes that another program put in.
#pragma once

#include "helper/base/error.h"
#include "platform/net/route_message.h"

#include <optional>
#include <string>
#include <vector>

namespace vorn::helper {

// Flags of the helper's own split routes: up, gateway, static.
inline constexpr int kSplitRouteFlags = 0x803;

struct darwinSplitPrefix {
    net::IpAddress dst;
    int bits = 0;
    bool v6 = false;

    std::string text() const; // "128.0.0.0"
};

// 1/8, 2/7, ... 128/1 and 100::/8, 200::/7, ... 8000::/1, in this order.
const std::vector<darwinSplitPrefix> &darwinIPv4SplitPrefixes();
const std::vector<darwinSplitPrefix> &darwinIPv6SplitPrefixes();

struct darwinParsedSplitRoute {
    std::string dst;
    int bits = 0;
    std::string gateway; // empty when the gateway slot holds no address of the family
};

// The mask of a prefix length, 4 or 16 bytes; nothing beyond the width.
std::optional<net::IpAddress> darwinCIDRMask(int bits, bool v6);
// The first four bytes of a mask (zero when the mask is shorter).
net::IpAddress darwinIPv4MaskBytes(const std::optional<net::IpAddress> &mask);

// EEXIST, or an error text that says the route is already there.
bool darwinRouteAlreadyExists(const std::optional<net::SysError> &error);

// Adds one prefix via the gateway; a route that exists already counts as added.
MaybeError darwinAddSplitPrefixRoute(const darwinSplitPrefix &prefix, const std::string &gateway);
// Deletes one prefix; a route that is not there counts as deleted.
MaybeError darwinDeleteSplitPrefixRoute(const darwinSplitPrefix &prefix);

// A dumped route with a destination and a netmask of the family; nothing otherwise.
std::optional<darwinParsedSplitRoute> darwinParseSplitRoute(const net::RouteMessage &message, net::Family family);
bool darwinSplitPrefixMatches(const darwinParsedSplitRoute &route, const darwinSplitPrefix &prefix);
// A route to one of the prefixes via neither TUN address.
bool darwinIsForeignSplitRoute(const darwinParsedSplitRoute &route, const std::string &tunIPv4,
                               const std::string &tunIPv6);

// Deletes the foreign split routes of both families; logs each one removed.
void darwinCleanForeignSplitRoutes();
// Adds the sixteen prefixes via the TUN addresses; the number that failed (each logged).
int darwinAddSplitRoutesAPI();
// Deletes the sixteen prefixes; failures are logged.
void darwinRemoveSplitRoutesAPI();
// How many of the sixteen prefixes have no route via the TUN address of their family.
int darwinMissingSplitRoutes();

} // namespace vorn::helper
