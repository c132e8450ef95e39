/*
 * Keeps the split routes in the system's route table: adds them, deletes them, counts the missing
 * ones and clears those that lead elsewhere. Two fixed prefix tables drive all of this, and
 * changes go out through darwinWriteRoute. The reading side dumps the table one family at a time,
 * turns messages into text and length with darwinParseSplitRoute, and compares these with the
 * prefixes. Only the gateway tells the helper's routes from foreign ones, so the TUN addresses
 * must be known before routes are cleaned, added or counted.
 */
#include "helper/routes/darwin_routes.h"

#include "helper/base/format.h"
#include "helper/base/log.h"
#include "helper/routes/darwin_netapi.h"
#include "helper/tun/tun_util.h"

#include <cerrno>

namespace vorn::helper {
namespace {

std::vector<darwinSplitPrefix> prefixes(const char *const *texts, int count)
{
    std::vector<darwinSplitPrefix> result;
    for (int i = 0; i < count; ++i) {
        const std::string text = texts[i];
        const auto slash = text.find('/');
        const auto address = net::IpAddress::parse(text.substr(0, slash));
        result.push_back({*address, std::stoi(text.substr(slash + 1)), address->family == net::Family::V6});
    }
    return result;
}

std::optional<net::IpAddress> sameAddress(const std::string &text)
{
    auto address = net::IpAddress::parse(trimSpace(text));
    if (address && address->isV4Mapped())
        address = address->unmapped();
    return address;
}

} // namespace

std::string darwinSplitPrefix::text() const
{
    return dst.text();
}

const std::vector<darwinSplitPrefix> &darwinIPv4SplitPrefixes()
{
    static const char *const texts[] = {"1.0.0.0/8",  "2.0.0.0/7",  "4.0.0.0/6",  "8.0.0.0/5",
                                        "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"};
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. The count must equal the number of texts.
    static const auto list = prefixes(texts, 8);
    return list;
}

const std::vector<darwinSplitPrefix> &darwinIPv6SplitPrefixes()
{
    // The same doubling over the first 16-bit group: 2000::/3 covers 2000 to 3fff, 4000::/2 covers
    // 4000 to 7fff.
    static const char *const texts[] = {"100::/8",  "200::/7",  "400::/6",  "800::/5",
                                        "1000::/4", "2000::/3", "4000::/2", "8000::/1"};
    static const auto list = prefixes(texts, 8);
    return list;
}

std::optional<net::IpAddress> darwinCIDRMask(int bits, bool v6)
{
    return net::maskOfLength(v6 ? net::Family::V6 : net::Family::V4, bits);
}

net::IpAddress darwinIPv4MaskBytes(const std::optional<net::IpAddress> &mask)
{
    net::IpAddress bytes = net::IpAddress::zero(net::Family::V4);
    if (mask)
        for (size_t i = 0; i < 4 && i < mask->size(); ++i)
            bytes.bytes[i] = mask->bytes[i];
    return bytes;
}

bool darwinRouteAlreadyExists(const std::optional<net::SysError> &error)
{
    if (!error)
        return false;
    if (error->code == EEXIST)
        return true;
    // Lower-cased first, so that "File exists" is recognised too when the code is not EEXIST.
    const std::string text = toLower(error->text);
    return text.find("file exists") != std::string::npos || text.find("already in table") != std::string::npos ||
           text.find("route already in table") != std::string::npos;
}

MaybeError darwinAddSplitPrefixRoute(const darwinSplitPrefix &prefix, const std::string &gatewayText)
{
    const auto gateway = net::IpAddress::parse(trimSpace(gatewayText));
    if (!gateway)
        return errorf("invalid gateway %s", gatewayText);
    const auto mask = darwinCIDRMask(prefix.bits, prefix.v6);
    std::optional<net::SockAddr> netmask;
    net::SockAddr destination, via;
    if (prefix.v6) {
        destination = net::SockAddr::inet(prefix.dst.mapped());
        via = net::SockAddr::inet(gateway->mapped());
        if (mask)
            netmask = net::SockAddr::inet(*mask);
    } else {
        // Both ends need an IPv4 form. An IPv6 gateway for an IPv4 prefix is turned down here,
        // before anything is written to the table.
        const auto dst = prefix.dst.unmapped();
        const auto gw = gateway->unmapped();
        if (!dst || !gw)
            return errorf("invalid ipv4 route dst=%s gateway=%s", prefix.text(), gatewayText);
        destination = net::SockAddr::inet(*dst);
        via = net::SockAddr::inet(*gw);
        netmask = net::SockAddr::inet(darwinIPv4MaskBytes(mask));
    }
    const auto error = darwinWriteRoute(net::kRouteAdd, kSplitRouteFlags, 0, destination, via, netmask);
    // The gateway of a route that already exists is not looked at, so a foreign route to the same
    // prefix would pass as added. Foreign routes therefore have to be cleared before adding.
    if (!error || darwinRouteAlreadyExists(error))
        return std::nullopt;
    return Error(error->text);
}

MaybeError darwinDeleteSplitPrefixRoute(const darwinSplitPrefix &prefix)
{
    const auto mask = darwinCIDRMask(prefix.bits, prefix.v6);
    net::SockAddr destination;
    std::optional<net::SockAddr> netmask;
    if (prefix.v6) {
        destination = net::SockAddr::inet(prefix.dst.mapped());
        if (mask)
            netmask = net::SockAddr::inet(*mask);
    } else {
        const auto dst = prefix.dst.unmapped();
        if (!dst)
            return errorf("invalid ipv4 destination %s", prefix.text());
        destination = net::SockAddr::inet(*dst);
        netmask = net::SockAddr::inet(darwinIPv4MaskBytes(mask));
    }
    // No gateway goes into the request: destination and mask alone name the route to delete.
    const auto error = darwinWriteRoute(net::kRouteDelete, kSplitRouteFlags, 0, destination, std::nullopt, netmask);
    if (error)
        return Error(error->text);
    return std::nullopt;
}

std::optional<darwinParsedSplitRoute> darwinParseSplitRoute(const net::RouteMessage &message, net::Family family)
{
    // Without a netmask of the family there is no prefix length to compare, so such a message is
    // passed over.
    if (!message.destination || !message.destination->isFamily(family) || !message.netmask ||
        !message.netmask->isFamily(family))
        return std::nullopt;
    darwinParsedSplitRoute route;
    route.dst = routeAddressText(message.destination->ip);
    route.bits = net::maskLength(message.netmask->ip);
    if (message.gateway && message.gateway->isFamily(family))
        route.gateway = routeAddressText(message.gateway->ip);
    return route;
}

bool darwinSplitPrefixMatches(const darwinParsedSplitRoute &route, const darwinSplitPrefix &prefix)
{
    return route.dst == prefix.text() && route.bits == prefix.bits;
}

bool darwinIsForeignSplitRoute(const darwinParsedSplitRoute &route, const std::string &tunIPv4,
                               const std::string &tunIPv6)
{
    // Only IPv6 text holds a colon, which picks the table to search.
    const bool v6 = route.dst.find(':') != std::string::npos;
    bool matches = false;
    for (const auto &prefix : v6 ? darwinIPv6SplitPrefixes() : darwinIPv4SplitPrefixes())
        matches = matches || darwinSplitPrefixMatches(route, prefix);
    return matches && route.gateway != trimSpace(tunIPv4) && route.gateway != trimSpace(tunIPv6);
}

void darwinCleanForeignSplitRoutes()
{
    const std::string ipv4 = tunIPv4(), ipv6 = tunIPv6();
    for (const auto family : {net::Family::V4, net::Family::V6}) {
        const auto messages = net::routeApi()->dump(family);
        // A family whose table cannot be read is skipped; the other one is still cleaned.
        if (!messages)
            continue;
        for (const auto &message : *messages) {
            const auto route = darwinParseSplitRoute(message, family);
            if (!route || !darwinIsForeignSplitRoute(*route, ipv4, ipv6))
                continue;
            // Repeats the flags, interface index and addresses of the dumped message, so that the
            // request describes that very entry and not a route of the helper's to the same
            // prefix.
            const auto error = darwinWriteRoute(net::kRouteDelete, message.flags, message.ifIndex, message.destination,
                                                message.gateway, message.netmask, message.interfaceLink);
            if (!error)
                logf("[tun2socks] removed foreign split route %s/%d via %s", route->dst, route->bits, route->gateway);
        }
    }
}

// A failure does not stop the loop, so the remaining prefixes are still tried and the result lies
// between 0 and 16.
int darwinAddSplitRoutesAPI()
{
    int failed = 0;
    for (const bool v6 : {false, true}) {
        const std::string gateway = v6 ? tunIPv6() : tunIPv4();
        for (const auto &prefix : v6 ? darwinIPv6SplitPrefixes() : darwinIPv4SplitPrefixes())
            if (const auto error = darwinAddSplitPrefixRoute(prefix, gateway)) {
                logf("[tun2socks] route add %s/%d via %s failed: %v", prefix.text(), prefix.bits, gateway, *error);
                ++failed;
            }
    }
    return failed;
}

void darwinRemoveSplitRoutesAPI()
{
    for (const bool v6 : {false, true})
        for (const auto &prefix : v6 ? darwinIPv6SplitPrefixes() : darwinIPv4SplitPrefixes())
            if (const auto error = darwinDeleteSplitPrefixRoute(prefix))
                logf("[tun2socks] route delete %s/%d: %v", prefix.text(), prefix.bits, *error);
}

int darwinMissingSplitRoutes()
{
    int missing = 0;
    for (const bool v6 : {false, true}) {
        const auto family = v6 ? net::Family::V6 : net::Family::V4;
        // Parsed rather than compared as text, so another spelling of the same address still
        // counts as the same gateway.
        const auto gateway = sameAddress(v6 ? tunIPv6() : tunIPv4());
        const auto messages = net::routeApi()->dump(family);
        for (const auto &prefix : v6 ? darwinIPv6SplitPrefixes() : darwinIPv4SplitPrefixes()) {
            bool found = false;
            // Without a readable table or TUN address, all eight prefixes of the family count as
            // missing. The gateway test also matters below: two empty optionals compare equal, so
            // a route without a gateway would otherwise match an unknown TUN address.
            if (messages && gateway)
                for (const auto &message : *messages) {
                    const auto route = darwinParseSplitRoute(message, family);
                    found = route && darwinSplitPrefixMatches(*route, prefix) && sameAddress(route->gateway) == gateway;
                    if (found)
                        break;
                }
            missing += !found;
        }
    }
    return missing;
}

} // namespace vorn::helper
