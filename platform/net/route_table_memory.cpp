/*
 * Keeps routes in an in-memory list that answers adds and deletes with routing-socket errors. Each
 * write is logged first, then offered to an optional failure rule, and only then checked and
 * applied to the list. Seeding appends to the list directly, and a dump picks out one family in
 * list order. The mutex guards the routes, the log and the failure settings.
 */
#include "platform/net/route_table_memory.h"

#include <cerrno>
#include <stdexcept>

namespace vorn::net {
namespace {

Family familyOf(const RouteMessage &message)
{
    // A route without an IP destination counts as IPv4. Writes refuse such a route, but a seeded
    // one can show up in an IPv4 dump.
    return message.destination && message.destination->isInet() ? message.destination->ip.family : Family::V4;
}

// The Mac's key of a route: destination, netmask and, when scoped, the interface.
bool sameKey(const RouteMessage &a, const RouteMessage &b)
{
    const bool scopedA = a.flags & kRouteFlagIfScope;
    const bool scopedB = b.flags & kRouteFlagIfScope;
    if (!(a.destination == b.destination) || scopedA != scopedB)
        return false;
    const auto maskOf = [](const RouteMessage &m) { return m.netmask ? std::optional(m.netmask->ip) : std::nullopt; };
    if (maskOf(a) != maskOf(b))
        return false;
    // Unscoped routes ignore the interface, so the same destination and mask through another
    // interface is a duplicate. Between scoped routes, index 0 on either side matches any
    // interface.
    return !scopedA || a.ifIndex == 0 || b.ifIndex == 0 || a.ifIndex == b.ifIndex;
}

} // namespace

RouteMessage routeFromText(const std::string &destination, const std::string &gateway, int flags, unsigned ifIndex)
{
    RouteMessage message;
    message.type = kRouteGet;
    message.flags = flags;
    message.ifIndex = ifIndex;
    // "default" names no family, so the gateway decides: fe80::1 makes it IPv6, while "link#4" or
    // an empty gateway leaves it IPv4.
    const bool v6 = destination.find(':') != std::string::npos || gateway.find(':') != std::string::npos;
    const Family family = v6 ? Family::V6 : Family::V4;
    if (destination == "default") {
        message.destination = SockAddr::inet(IpAddress::zero(family));
        message.netmask = SockAddr::inet(IpAddress::zero(family));
    } else {
        const auto slash = destination.find('/');
        const auto address = IpAddress::parse(destination.substr(0, slash));
        if (!address)
            throw std::invalid_argument("bad destination " + destination);
        message.destination = SockAddr::inet(*address);
        if (slash != std::string::npos) {
            const std::string mask = destination.substr(slash + 1);
            if (mask.find_first_of(".:") != std::string::npos)
                message.netmask = SockAddr::inet(*IpAddress::parse(mask));
            else
                message.netmask = SockAddr::inet(*maskOfLength(address->family, std::stoi(mask)));
        } else {
            // Without a slash the netmask stays absent and the route is marked as a host route, on
            // top of the caller's flags.
            message.flags |= kRouteFlagHost;
        }
    }
    if (gateway.starts_with("link#")) {
        message.gateway = SockAddr::link(unsigned(std::stoul(gateway.substr(5))));
    } else if (!gateway.empty()) {
        const auto address = IpAddress::parse(gateway);
        if (!address)
            throw std::invalid_argument("bad gateway " + gateway);
        message.gateway = SockAddr::inet(*address);
    }
    if (ifIndex)
        message.interfaceLink = SockAddr::link(ifIndex);
    return message;
}

Result<std::vector<RouteMessage>> MemoryRouteTable::dump(Family family)
{
    std::lock_guard lock(_mutex);
    if (_failDumps)
        return Error(*_failDumps);
    std::vector<RouteMessage> result;
    for (const auto &route : _routes)
        if (familyOf(route) == family)
            result.push_back(route);
    return result;
}

std::optional<SysError> MemoryRouteTable::write(const RouteMessage &message)
{
    std::function<std::optional<SysError>(const RouteMessage &)> rule;
    {
        std::lock_guard lock(_mutex);
        // Logged before any check, so the log also holds writes that are then refused.
        _writes.push_back(message);
        // The rule is copied under the lock and run after its release, so it may call back into
        // this table without deadlocking. The lock is taken again for the checks and the change,
        // which therefore happen as one step.
        rule = _failWrites;
    }
    if (rule)
        if (auto error = rule(message))
            return error;
    std::lock_guard lock(_mutex);
    if (!message.destination || !message.destination->isInet())
        return SysError::of(EINVAL);
    if (message.type == kRouteAdd) {
        for (const auto &route : _routes)
            if (sameKey(route, message))
                return SysError::of(EEXIST);
        RouteMessage stored = message;
        // The stored copy takes the form of a dumped route: the type becomes kRouteGet, and the
        // writer's pid and seq are cleared.
        stored.type = kRouteGet;
        stored.pid = 0;
        stored.seq = 0;
        if (stored.ifIndex && !stored.interfaceLink)
            stored.interfaceLink = SockAddr::link(stored.ifIndex);
        _routes.push_back(stored);
        return std::nullopt;
    }
    if (message.type == kRouteDelete) {
        // Only the first match goes. Seeding can create duplicates, and those need one delete
        // each.
        for (auto it = _routes.begin(); it != _routes.end(); ++it)
            if (sameKey(*it, message)) {
                _routes.erase(it);
                return std::nullopt;
            }
        return SysError::of(ESRCH);
    }
    return SysError::of(EOPNOTSUPP);
}

void MemoryRouteTable::seed(RouteMessage message)
{
    std::lock_guard lock(_mutex);
    // No duplicate check, log entry or failure rule applies here, and the message is kept exactly
    // as given.
    _routes.push_back(std::move(message));
}

void MemoryRouteTable::seed(const std::string &destination, const std::string &gateway, int flags, unsigned ifIndex)
{
    seed(routeFromText(destination, gateway, flags, ifIndex));
}

void MemoryRouteTable::failWrites(std::function<std::optional<SysError>(const RouteMessage &)> rule)
{
    std::lock_guard lock(_mutex);
    // An empty function turns the failures off again.
    _failWrites = std::move(rule);
}

void MemoryRouteTable::failDumps(std::optional<std::string> reason)
{
    std::lock_guard lock(_mutex);
    _failDumps = std::move(reason);
}

std::vector<RouteMessage> MemoryRouteTable::writes() const
{
    std::lock_guard lock(_mutex);
    return _writes;
}

std::vector<RouteMessage> MemoryRouteTable::routes() const
{
    std::lock_guard lock(_mutex);
    return _routes;
}

} // namespace vorn::net
