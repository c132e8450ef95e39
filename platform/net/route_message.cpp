/*
 * Holds the route table in force in a replaceable slot, which a scoped object swaps and later
 * restores, and derives prefix lengths from route messages.
 */
#include "platform/net/route_message.h"

#include "platform/net/route_table_netlink.h"
#include "platform/replaceable.h"

#include <cstring>

namespace vorn::net {
namespace {

using ApiSeam = platform::Replaceable<RouteApi, platform::madeAfresh<RouteApi, NetlinkRouteTable>>;

} // namespace

SysError SysError::of(int code)
{
    return {code, errnoText(code)};
}

int routePrefixLength(const RouteMessage &message)
{
    if (message.netmask && message.netmask->isInet())
        return maskLength(message.netmask->ip);
    if (message.destination && message.destination->isInet())
        return message.destination->ip.isZero() ? 0 : message.destination->ip.width();
    return 0;
}

std::shared_ptr<RouteApi> routeApi()
{
    return ApiSeam::current();
}

ScopedRouteApi::ScopedRouteApi(std::shared_ptr<RouteApi> api) : _previous(ApiSeam::exchange(std::move(api))) {}

ScopedRouteApi::~ScopedRouteApi()
{
    // Nested scopes must end in reverse order, since each puts back the table it displaced.
    ApiSeam::set(std::move(_previous));
}

} // namespace vorn::net
