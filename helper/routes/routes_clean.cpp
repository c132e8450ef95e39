/*
 * Deletes default routes bound to one interface, first through the route table and, where that
 * fails, with the route command. cleanForeignDefaultRoutes picks the devices from the listed
 * default routes and hands each to darwinRemoveLegacyScopedDefaults, which handles both families.
 * The listing is read again at the end to see whether a physical default route was lost on the
 * way.
 */
#include "helper/routes/routes_clean.h"

#include "helper/base/format.h"
#include "helper/base/log.h"
#include "helper/base/tools.h"
#include "helper/routes/routes_link.h"
#include "helper/tun/tun_util.h"
#include "platform/net/interfaces.h"

namespace vorn::helper {
namespace {

// Looks the device up, then searches a fresh dump for its scoped default. notFound is a format
// that takes the device name.
MaybeError deleteScopedDefault(const std::string &dev, net::Family family, const char *notFound)
{
    const auto interface = net::interfaceByName(dev);
    if (!interface)
        return errorf("route ip+net: no such network interface");
    const auto messages = net::routeApi()->dump(family);
    if (!messages)
        return messages.error();
    for (const auto &message : *messages) {
        const auto info = family == net::Family::V4 ? darwinParseRoute(message) : darwinParseRouteV6(message);
        // Only entries with the scope flag qualify; an unscoped default through the same device
        // stays.
        if (!info || !info->isDefault || !(message.flags & darwinRTFIFSCOPE))
            continue;
        // The index may stand in the message itself or in the parsed route; one match is enough.
        if (message.ifIndex != interface->index && info->ifIndex != interface->index)
            continue;
        const auto error = darwinWriteRoute(net::kRouteDelete, message.flags, message.ifIndex, message.destination,
                                            message.gateway, message.netmask, message.interfaceLink);
        if (error)
            return Error(error->text);
        // Ends at the first match, so one call deletes at most one route.
        return std::nullopt;
    }
    return errorf(notFound, dev);
}

// The command fallback: a failure is logged unless the route was simply absent.
bool deleteScopedDefaultCommand(const std::string &dev, const std::vector<std::string> &arguments,
                                const char *logFormat)
{
    const auto run = runMacTool(kRoutePath, arguments);
    if (run.ok())
        return true;
    const std::string output(trimSpace(run.output));
    // Silence and "not in table" both pass without a log line, since the table call has often just
    // failed for the same reason: there was no such route.
    if (!output.empty() && output.find("not in table") == std::string::npos)
        logf(logFormat, dev, *run.error, output);
    return false;
}

} // namespace

bool shouldDeleteForeignDefault(const defaultRoute &route, const std::string &engineDevice, const std::string &tunIPv4)
{
    if (route.gateway.empty() || route.gateway == tunIPv4)
        return false;
    if (toLower(route.dev) == toLower(engineDevice))
        return false;
    return isForeignTunnelDefaultDev(route.dev);
}

MaybeError darwinDeleteScopedDefaultAPI(const std::string &dev)
{
    return deleteScopedDefault(dev, net::Family::V4, "scoped default route on %s not found");
}

MaybeError darwinDeleteScopedDefaultV6API(const std::string &dev)
{
    return deleteScopedDefault(dev, net::Family::V6, "scoped ipv6 default route on %s not found");
}

bool darwinRemoveLegacyScopedDefaults(const std::string &dev)
{
    if (dev.empty())
        return false;
    // An empty MaybeError means success, hence the negation. Any error, "not found" included,
    // leads to the command.
    bool deleted = !darwinDeleteScopedDefaultAPI(dev);
    if (!deleted)
        deleted = deleteScopedDefaultCommand(dev, {"-n", "delete", "default", "-ifscope", dev},
                                             "[tun2socks] route delete default -ifscope %s: %v (%s)");
    // The IPv6 outcome is left out of the result, so a caller sees false when only that route was
    // deleted.
    if (darwinDeleteScopedDefaultV6API(dev))
        deleteScopedDefaultCommand(dev, {"-n", "delete", "-inet6", "default", "-ifscope", dev},
                                   "[tun2socks] route delete -inet6 default -ifscope %s: %v (%s)");
    return deleted;
}

void cleanForeignDefaultRoutes()
{
    const auto routes = listDarwinDefaultRoutes();
    // Taken before anything is deleted, so that the warning below appears only when the physical
    // route was there at the start.
    const bool physicalBefore = hasPhysicalDefaultRoute(routes);
    const std::string engineDevice = tunDeviceName();
    const std::string ipv4 = tunIPv4();
    for (const auto &route : routes) {
        if (!shouldDeleteForeignDefault(route, engineDevice, ipv4))
            continue;
        // Works by device name, not by this one route, so the device's scoped IPv6 default goes
        // too.
        if (darwinRemoveLegacyScopedDefaults(route.dev))
            logf("[tun2socks] removed foreign default route 0.0.0.0/0 via %s (dev %s if %d)", route.gateway, route.dev,
                 route.ifIndex);
    }
    if (physicalBefore && !hasPhysicalDefaultRoute(listDarwinDefaultRoutes()))
        logf("[tun2socks] warning: physical default route missing after foreign default cleanup");
}

} // namespace vorn::helper
