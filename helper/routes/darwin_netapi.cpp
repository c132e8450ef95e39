/*
 * Turns routing messages into plain gateway, device and index records, and writes single messages
 * to the route table. Reading goes from a dump through one shared parser for both address
 * families, which decides whether a route is the default and finds its device name. The
 * default-route listing keeps just the IPv4 defaults of that dump and turns to netstat's text when
 * the dump fails or holds none. Writing fills in one message and hands it to a route interface
 * obtained for that call.
 */
#include "helper/routes/darwin_netapi.h"

#include "helper/base/format.h"
#include "helper/base/tools.h"
#include "platform/net/interfaces.h"

#include <cerrno>
#include <sstream>
#include <unistd.h>

namespace vorn::helper {
namespace {

// The device of an interface index, from a list already read or else read now.
std::string deviceOf(unsigned index, const std::vector<net::NetInterface> *interfaces)
{
    if (!interfaces) {
        const auto interface = net::interfaceByIndex(index);
        return interface ? interface->name : std::string();
    }
    // A list that was passed in is final: an index it lacks gives an empty name, with no second
    // look-up.
    for (const auto &interface : *interfaces)
        if (interface.index == index)
            return interface.name;
    return {};
}

// Addresses of another family are treated as absent, so a link-level gateway leaves the gateway
// text empty while the route itself is still returned.
std::optional<darwinRouteInfo> parseRoute(const net::RouteMessage &message, net::Family family,
                                          const std::vector<net::NetInterface> *interfaces = nullptr)
{
    if (!message.hasAnyAddress())
        return std::nullopt;
    darwinRouteInfo info;
    std::optional<net::IpAddress> destination;
    if (message.destination && message.destination->isFamily(family))
        destination = message.destination->ip;
    if (message.gateway && message.gateway->isFamily(family))
        info.gateway = routeAddressText(message.gateway->ip);
    int length = 0;
    if (message.netmask && message.netmask->isFamily(family))
        length = net::maskLength(message.netmask->ip);
    else
        length = destination && destination->isZero() ? 0 : net::IpAddress::zero(family).width();
    info.isDefault = destination && destination->isZero() && length == 0;
    // The index in the message header wins; the link address is asked only when that is 0. If both
    // give nothing, the index stays 0 and the device name empty.
    if (message.ifIndex > 0)
        info.ifIndex = message.ifIndex;
    else if (message.interfaceLink && message.interfaceLink->kind == net::SockAddr::Kind::Link)
        info.ifIndex = message.interfaceLink->linkIndex;
    if (info.ifIndex > 0)
        info.dev = deviceOf(info.ifIndex, interfaces);
    return info;
}

} // namespace

std::string routeAddressText(const net::IpAddress &address)
{
    if (address.isV4Mapped())
        return address.unmapped()->text();
    return address.text();
}

std::optional<darwinRouteInfo> darwinParseRoute(const net::RouteMessage &message)
{
    return parseRoute(message, net::Family::V4);
}

std::optional<darwinRouteInfo> darwinParseRouteV6(const net::RouteMessage &message)
{
    return parseRoute(message, net::Family::V6);
}

std::optional<net::SysError>
darwinWithRouteSocket(const std::function<std::optional<net::SysError>(net::RouteApi &)> &write)
{
    // Held here until the write has returned, so the callback must not keep the reference it is
    // given.
    const auto api = net::routeApi();
    return write(*api);
}

std::optional<net::SysError> darwinWriteRoute(int type, int flags, unsigned ifIndex,
                                              std::optional<net::SockAddr> destination,
                                              std::optional<net::SockAddr> gateway,
                                              std::optional<net::SockAddr> netmask,
                                              std::optional<net::SockAddr> interfaceLink)
{
    net::RouteMessage message;
    message.version = net::kRouteMessageVersion;
    message.type = type;
    message.flags = flags;
    message.ifIndex = ifIndex;
    message.pid = int(::getpid());
    message.seq = 1;
    message.destination = std::move(destination);
    message.gateway = std::move(gateway);
    message.netmask = std::move(netmask);
    message.interfaceLink = std::move(interfaceLink);
    auto error = darwinWithRouteSocket([&](net::RouteApi &api) { return api.write(message); });
    // ESRCH means the table has no such route, so removing one that is already gone succeeds. The
    // test looks at the error code alone, not at the message type.
    if (error && error->code == ESRCH)
        return std::nullopt;
    return error;
}

Result<std::vector<defaultRoute>> darwinListDefaultRoutesAPI()
{
    const auto messages = net::routeApi()->dump(net::Family::V4);
    if (!messages)
        return messages.error();
    const auto interfaces = net::listInterfaces();
    const std::vector<net::NetInterface> none;
    std::vector<defaultRoute> routes;
    for (const auto &message : *messages) {
        // The interfaces are read once for the whole dump. If that failed, an empty list is passed
        // and not a null pointer, which would make parseRoute look up the interface anew for each
        // route; the routes then keep their index but have no device name.
        const auto info = parseRoute(message, net::Family::V4, interfaces ? &*interfaces : &none);
        if (info && info->isDefault)
            routes.push_back({info->gateway, info->dev, info->ifIndex});
    }
    return routes;
}

std::vector<defaultRoute> parseNetstatDefaultRoutes(const std::string &output)
{
    std::vector<defaultRoute> routes;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string field; words >> field;)
            fields.push_back(field);
        if (fields.size() <= 3 || fields[0] != "default")
            continue;
        defaultRoute route{fields[1], fields[3], 0};
        // The text carries no index, so it is looked up by name; a device that is not found keeps
        // index 0 and its route is still listed.
        if (const auto interface = net::interfaceByName(route.dev))
            route.ifIndex = interface->index;
        routes.push_back(route);
    }
    return routes;
}

std::vector<defaultRoute> listDarwinDefaultRoutes()
{
    // An empty dump is treated like a failed one. If netstat fails too, the result is an empty
    // list, so callers cannot tell "no default route" from "could not be read".
    if (auto routes = darwinListDefaultRoutesAPI(); routes && !routes->empty())
        return *routes;
    const auto run = runTool("netstat", {"-rn", "-f", "inet"});
    if (!run.ok())
        return {};
    return parseNetstatDefaultRoutes(run.output);
}

} // namespace vorn::helper
