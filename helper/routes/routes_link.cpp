/*
 * Decides from the default routes whether a physical network can carry traffic. A route passes
 * when its device is no utun device and the interface behind it is up and running, looked up
 * afresh at each check. When candidates exist but none has a ready link, physicalNetworkAvailable
 * gives a warning through a limiter shared by the whole process.
 */
#include "helper/routes/routes_link.h"

#include "helper/base/clock.h"
#include "helper/base/format.h"
#include "helper/base/log.h"
#include "helper/base/timings.h"
#include "platform/net/interfaces.h"

namespace vorn::helper {
namespace {

RateLimiter &staleDefaultRouteWarning()
{
    // One limiter for all callers, so repeated polling does not fill the log.
    static RateLimiter limiter; // lastStaleDefaultRouteWarn
    return limiter;
}

} // namespace

bool isForeignTunnelDefaultDev(const std::string &dev)
{
    return toLower(trimSpace(dev)).starts_with("utun");
}

bool isPhysicalDefaultRouteCandidate(const defaultRoute &route)
{
    return !route.dev.empty() && !isForeignTunnelDefaultDev(route.dev);
}

std::optional<unsigned> defaultRouteEgressInterfaceIndex(const defaultRoute &route)
{
    // Index 0 means the route names no interface; only then is the device name looked up.
    if (route.ifIndex > 0)
        return route.ifIndex;
    if (const auto interface = net::interfaceByName(route.dev))
        return interface->index;
    return std::nullopt;
}

bool defaultRouteInterfaceLinkReady(const defaultRoute &route)
{
    const auto index = defaultRouteEgressInterfaceIndex(route);
    if (!index)
        return false;
    const auto interface = net::interfaceByIndex(*index);
    // Both flags are needed: an interface can be up by configuration while its link is down.
    return interface && interface->up() && interface->running();
}

bool hasPhysicalDefaultRoute(const std::vector<defaultRoute> &routes)
{
    for (const auto &route : routes)
        if (isPhysicalDefaultRouteCandidate(route) && defaultRouteInterfaceLinkReady(route))
            return true;
    return false;
}

void maybeLogStaleDefaultRoute()
{
    if (staleDefaultRouteWarning().allow(helperTimings().staleDefaultRouteLogEvery))
        logf("[tun2socks] default route present but egress interface link down (Wi-Fi signal lost?), deferring TUN");
}

void resetStaleDefaultRouteWarning()
{
    staleDefaultRouteWarning().reset();
}

bool physicalNetworkAvailable()
{
    const auto routes = listDarwinDefaultRoutes();
    if (hasPhysicalDefaultRoute(routes))
        return true;
    // Reached only when no candidate has a ready link. The first candidate is enough for one
    // warning; with no default route, or only utun ones, nothing is logged.
    for (const auto &route : routes)
        if (isPhysicalDefaultRouteCandidate(route)) {
            maybeLogStaleDefaultRoute();
            break;
        }
    return false;
}

} // namespace vorn::helper
