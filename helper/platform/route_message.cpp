/*
 * Keeps one route API for the whole process behind a mutex, created as a netlink table on first
 * use, and lets a scope object swap in another for its lifetime.
 */
#include "helper/platform/route_message.h"

#include "helper/platform/route_table_netlink.h"

#include <cstring>
#include <mutex>

namespace vorn::helper::net {
namespace {

std::mutex &apiMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<RouteApi> &installedApi()
{
    static std::shared_ptr<RouteApi> api;
    return api;
}

} // namespace

SysError SysError::of(int code)
{
    return {code, errnoText(code)};
}

int routePrefixLength(const RouteMessage &message)
{
    if (message.netmask && message.netmask->isInet())
        return maskLength(message.netmask->ip);
    // Without a usable netmask, a zero destination is the default route and any other a single
    // host, so an IPv4 address gives 32.
    if (message.destination && message.destination->isInet())
        return message.destination->ip.isZero() ? 0 : message.destination->ip.width();
    return 0;
}

std::shared_ptr<RouteApi> routeApi()
{
    std::lock_guard lock(apiMutex());
    if (!installedApi())
        installedApi() = std::make_shared<NetlinkRouteTable>();
    return installedApi();
}

ScopedRouteApi::ScopedRouteApi(std::shared_ptr<RouteApi> api)
{
    std::lock_guard lock(apiMutex());
    _previous = installedApi();
    installedApi() = std::move(api);
}

ScopedRouteApi::~ScopedRouteApi()
{
    std::lock_guard lock(apiMutex());
    // Each scope puts back what it found, so nested scopes must end in reverse order.
    installedApi() = std::move(_previous);
}

} // namespace vorn::helper::net
