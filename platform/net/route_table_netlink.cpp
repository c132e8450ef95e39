/*
 * Reads and changes the kernel's main routing table over rtnetlink, turning kernel routes into Mac
 * route messages and messages into kernel requests. A dump goes through dumpKernel, which keeps
 * each translated message beside the kernel's own fields. A write passes the namespace guard, is
 * reduced to a Target and gets a fresh kernel dump: addRoute looks there for a clash, deleteRoute
 * for the fields its request must name. The protocol tag set by an add is what lets a later dump
 * rebuild the gateway and scope that were asked for.
 */
#include "platform/net/route_table_netlink.h"

#include "platform/net/interfaces.h"
#include "platform/net/netlink.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace vorn::net {
namespace {

// One route of the kernel: what it reads back as, and what identifies it for a delete.
struct KernelRoute {
    RouteMessage message;
    Family family = Family::V4;
    IpAddress destination;
    int length = 0;
    // Holds one of our tags for a translated route; a delete sends it back, as the kernel compares
    // it when it is not zero.
    uint8_t protocol = 0;
    uint8_t type = RTN_UNICAST;
    uint32_t metric = 0;
    unsigned oif = 0;
    std::optional<IpAddress> gateway; // the kernel's own gateway
    // Comes from the protocol tag alone; the metric is not looked at.
    bool scoped = false;
};

// kProtoLocalGatewayIfScope answers to this test and to ifScopeTag, so a scoped route through a
// local gateway gets both translations on reading.
bool localGatewayTag(uint8_t protocol)
{
    return protocol == kProtoLocalGateway || protocol == kProtoLocalGatewayIfScope;
}
bool ifScopeTag(uint8_t protocol)
{
    return protocol == kProtoIfScope || protocol == kProtoLocalGatewayIfScope;
}

int familyNumber(Family family)
{
    return family == Family::V4 ? AF_INET : AF_INET6;
}

Result<std::vector<KernelRoute>> dumpKernel(Family family)
{
    rtmsg header{};
    header.rtm_family = uint8_t(familyNumber(family));
    NetlinkRequest request(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, &header, sizeof header);
    std::vector<KernelRoute> routes;
    const auto error = netlinkTalk(request, [&](const nlmsghdr *message) {
        if (message->nlmsg_type != RTM_NEWROUTE)
            return;
        const auto *rtm = static_cast<const rtmsg *>(NLMSG_DATA(message));
        // RTM_F_CLONED marks cache entries derived from another route, which nobody added as
        // routes of their own.
        if (rtm->rtm_family != familyNumber(family) || (rtm->rtm_flags & RTM_F_CLONED) || rtm->rtm_type != RTN_UNICAST)
            return;
        const NetlinkAttributes attributes(RTM_RTA(rtm), RTM_PAYLOAD(message));
        // The header's table field has only 8 bits, so a number such as 1000 is found in RTA_TABLE
        // alone.
        const uint32_t table = attributes.u32(RTA_TABLE).value_or(rtm->rtm_table);
        if (table != RT_TABLE_MAIN)
            return;
        KernelRoute route;
        route.family = family;
        route.length = rtm->rtm_dst_len;
        route.protocol = rtm->rtm_protocol;
        route.type = rtm->rtm_type;
        // The kernel sends no RTA_DST for a default route; the zero address with length 0 stands
        // for it.
        route.destination = attributes.address(RTA_DST, family).value_or(IpAddress::zero(family));
        route.metric = attributes.u32(RTA_PRIORITY).value_or(0);
        route.oif = attributes.u32(RTA_OIF).value_or(0);
        route.gateway = attributes.address(RTA_GATEWAY, family);
        // A multipath route keeps its interface and gateway inside its hops, and a message has
        // room for one, so the first hop speaks for the route.
        if (const auto *multipath = attributes.find(RTA_MULTIPATH); multipath && !route.gateway) {
            const auto *hop = static_cast<const rtnexthop *>(RTA_DATA(multipath));
            if (RTA_PAYLOAD(multipath) >= sizeof(rtnexthop) && hop->rtnh_len >= sizeof(rtnexthop)) {
                route.oif = unsigned(hop->rtnh_ifindex);
                // rtnh_len counts the hop's own 8-byte header, which has to come off: a length of
                // 16 leaves 8 bytes of attributes.
                const NetlinkAttributes hopAttributes(RTNH_DATA(hop), hop->rtnh_len - RTNH_LENGTH(0));
                route.gateway = hopAttributes.address(RTA_GATEWAY, family);
            }
        }
        route.scoped = ifScopeTag(route.protocol);

        RouteMessage &out = route.message;
        out.type = kRouteGet;
        out.flags = kRouteFlagUp;
        out.ifIndex = route.oif;
        out.destination = SockAddr::inet(route.destination);
        if (route.length < route.destination.width())
            out.netmask = SockAddr::inet(*maskOfLength(family, route.length));
        else
            out.flags |= kRouteFlagHost;
        const auto source = attributes.address(RTA_PREFSRC, family);
        // The order matters: a real gateway wins, then the source address, but only under our tag.
        // On an untagged route the source is a mere preference, so that route reads back as a
        // direct one.
        if (route.gateway) {
            out.gateway = SockAddr::inet(*route.gateway);
            out.flags |= kRouteFlagGateway;
        } else if (localGatewayTag(route.protocol) && source) {
            out.gateway = SockAddr::inet(*source);
            out.flags |= kRouteFlagGateway;
        } else if (route.oif) {
            out.gateway = SockAddr::link(route.oif);
        }
        // Routes with other protocols, such as those the kernel makes for an interface address,
        // stay without the static flag.
        if (route.protocol == RTPROT_STATIC || route.protocol == RTPROT_BOOT || localGatewayTag(route.protocol) ||
            route.scoped)
            out.flags |= kRouteFlagStatic;
        if (route.scoped)
            out.flags |= kRouteFlagIfScope;
        if (route.oif)
            out.interfaceLink = SockAddr::link(route.oif);
        // The reference above points into this route, so the message has to be complete before the
        // move.
        routes.push_back(std::move(route));
    });
    if (error)
        return Error("route dump: " + error->text);
    return routes;
}

// What a message names once it is checked: the mask has become a prefix length and the destination
// is cut to that network.
struct Target {
    Family family = Family::V4;
    IpAddress destination;
    int length = 0;
    bool scoped = false;
};

// Returns nothing for a message that cannot name a Linux route, which write answers with EINVAL.
std::optional<Target> targetOf(const RouteMessage &message)
{
    if (!message.destination || !message.destination->isInet())
        return std::nullopt;
    Target target;
    target.family = message.destination->ip.family;
    if (message.netmask) {
        if (!message.netmask->isFamily(target.family) || !contiguousMask(message.netmask->ip))
            return std::nullopt;
        target.length = maskLength(message.netmask->ip);
    } else {
        target.length = (message.destination->ip.isZero() && !(message.flags & kRouteFlagHost))
                            ? 0
                            : message.destination->ip.width();
    }
    target.destination = networkOf(message.destination->ip, target.length);
    target.scoped = message.flags & kRouteFlagIfScope;
    return target;
}

// Whether a kernel route is the one a message names (the Mac's key: destination,
// netmask and, for a scoped route, its interface).
bool sameKey(const KernelRoute &route, const Target &target, unsigned ifIndex)
{
    if (route.family != target.family || route.length != target.length ||
        networkOf(route.destination, route.length) != target.destination || route.scoped != target.scoped)
        return false;
    // Index 0 accepts a scoped route on whichever interface it is; for unscoped routes the
    // interface is not compared.
    return !target.scoped || ifIndex == 0 || route.oif == ifIndex;
}

std::optional<SysError> addRoute(const RouteMessage &message, const Target &target,
                                 const std::vector<KernelRoute> &existing)
{
    for (const auto &route : existing)
        if (sameKey(route, target, message.ifIndex))
            return SysError::of(EEXIST);
    if (target.scoped && message.ifIndex == 0)
        return SysError::of(EINVAL);

    rtmsg header{};
    header.rtm_family = uint8_t(familyNumber(target.family));
    header.rtm_dst_len = uint8_t(target.length);
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_type = RTN_UNICAST;
    header.rtm_scope = RT_SCOPE_UNIVERSE;
    header.rtm_protocol = target.scoped ? kProtoIfScope : RTPROT_STATIC;
    // An IPv4 route straight to a device has link scope; one through a gateway needs the wider
    // universe scope. IPv6 makes no such difference.
    const uint8_t deviceScope = target.family == Family::V4 ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;

    unsigned oif = message.ifIndex;
    std::optional<IpAddress> gateway, source;
    if (message.gateway && message.gateway->kind == SockAddr::Kind::Link) {
        // The link gateway's index takes precedence over the message's own interface index.
        oif = message.gateway->linkIndex;
        header.rtm_scope = deviceScope;
    } else if (message.gateway && message.gateway->isInet()) {
        gateway = message.gateway->ip;
        if (gateway->family != target.family) {
            gateway = target.family == Family::V4 ? gateway->unmapped() : std::optional(gateway->mapped());
            if (!gateway)
                return SysError::of(EAFNOSUPPORT);
        }
        // If the interfaces cannot be listed, no owner is found and the gateway goes to the kernel
        // as it is.
        const auto interfaces = listSystemInterfaces();
        const auto owner = interfaces ? interfaceWithAddress(*interfaces, *gateway) : std::nullopt;
        if (owner) {
            // Linux refuses a local gateway: send the traffic out of the
            // interface with the address as its source instead.
            if (oif == 0)
                oif = owner->index;
            source = gateway;
            gateway.reset();
            // Replaces the protocol chosen above; without this tag a dump would show the
            // interface's link address as the gateway.
            header.rtm_protocol = target.scoped ? kProtoLocalGatewayIfScope : kProtoLocalGateway;
            header.rtm_scope = deviceScope;
        }
    } else if (oif != 0) {
        header.rtm_scope = deviceScope;
    } else {
        return SysError::of(EINVAL);
    }

    // NLM_F_EXCL still catches an identical route that another process adds after the dump was
    // taken.
    NetlinkRequest request(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, &header, sizeof header);
    request.addAddress(RTA_DST, target.destination);
    if (gateway)
        request.addAddress(RTA_GATEWAY, *gateway);
    if (source)
        request.addAddress(RTA_PREFSRC, *source);
    if (oif != 0)
        request.addU32(RTA_OIF, oif);
    // The index makes the metric differ per interface, so one destination can have scoped routes
    // on several: index 3 gives 0x40000003, index 4 gives 0x40000004.
    if (target.scoped)
        request.addU32(RTA_PRIORITY, kScopedRouteMetricBase + message.ifIndex);
    return netlinkTalk(request);
}

// Takes the first route with the message's key, unless a later one also has its gateway. A gateway
// that matches none does not stop the delete.
std::optional<SysError> deleteRoute(const RouteMessage &message, const Target &target,
                                    const std::vector<KernelRoute> &existing)
{
    const KernelRoute *chosen = nullptr;
    for (const auto &route : existing) {
        if (!sameKey(route, target, message.ifIndex))
            continue;
        const bool gatewayMatches =
            message.gateway && route.message.gateway && *message.gateway == *route.message.gateway;
        if (!chosen || gatewayMatches)
            chosen = &route;
        if (gatewayMatches)
            break;
    }
    if (!chosen)
        return SysError::of(ESRCH);

    rtmsg header{};
    header.rtm_family = uint8_t(familyNumber(chosen->family));
    header.rtm_dst_len = uint8_t(chosen->length);
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_type = chosen->type;
    // RT_SCOPE_NOWHERE works as a wildcard in an IPv4 delete, so the route's scope need not be
    // known.
    header.rtm_scope = RT_SCOPE_NOWHERE;
    header.rtm_protocol = chosen->protocol;
    NetlinkRequest request(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK, &header, sizeof header);
    request.addAddress(RTA_DST, chosen->destination);
    // These fields come from the kernel's route, not the message, whose gateway may be a local
    // address that the kernel holds as a source.
    if (chosen->oif)
        request.addU32(RTA_OIF, chosen->oif);
    if (chosen->gateway)
        request.addAddress(RTA_GATEWAY, *chosen->gateway);
    if (chosen->metric)
        request.addU32(RTA_PRIORITY, chosen->metric);
    const auto error = netlinkTalk(request);
    // Both codes mean that no such route exists; callers then have only ESRCH to test for.
    return error && error->code == ENOENT ? SysError::of(ESRCH) : error;
}

} // namespace

Result<std::vector<RouteMessage>> NetlinkRouteTable::dump(Family family)
{
    auto routes = dumpKernel(family);
    if (!routes)
        return routes.error();
    std::vector<RouteMessage> messages;
    messages.reserve(routes->size());
    for (auto &route : *routes)
        messages.push_back(std::move(route.message));
    return messages;
}

std::optional<SysError> NetlinkRouteTable::write(const RouteMessage &message)
{
    // Comes before everything else, so a refused write sends no request to the kernel.
    if (auto refusal = refuseHostNamespaceChange())
        return refusal;
    if (message.type != kRouteAdd && message.type != kRouteDelete)
        return SysError::of(EOPNOTSUPP);
    const auto target = targetOf(message);
    if (!target)
        return SysError::of(EINVAL);
    // Taken anew for each write, so the clash check and the delete work on the present table and
    // not on a remembered one.
    const auto existing = dumpKernel(target->family);
    if (!existing)
        return SysError{EIO, existing.error().text()};
    return message.type == kRouteAdd ? addRoute(message, *target, *existing) : deleteRoute(message, *target, *existing);
}

} // namespace vorn::net
