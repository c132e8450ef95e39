// The kernel's routing table of the calling thread's network namespace, over
// rtnetlink, seen through the Mac's route messages. Only the main table's
// unicast routes are dumped. Writes refuse the machine's own namespace unless
// VORN_ALLOW_HOST_NETNS=1.
//
// Where Linux and the Mac differ, routes are translated and tagged with a route
// protocol value of ours so that they read back as they were written:
// - a gateway that is a local address of interface I (Linux refuses it: "Gateway
//   can not be a local address") becomes a route "dev I src <address>", tagged
//   kProtoLocalGateway, and reads back with that gateway and the gateway flag
//   (IPv4 is treated the same way, so both families look alike);
// - an interface-scoped route (kRouteFlagIfScope) of device D becomes a route
//   bound to D with a large metric (so that it never wins over an unscoped one),
//   tagged kProtoIfScope, and reads back with the scope flag;
// - host routes (/32, /128) read back without a netmask slot; routes without a
//   gateway read back with the interface's link address as their gateway.
// Adds follow the Mac's rule for existing routes (same destination, netmask and
// scope: EEXIST), deletes the Mac's matching (ESRCH when nothing matches).
#pragma once

#include "platform/net/route_message.h"

#include <cstdint>

namespace vorn::net {

inline constexpr uint8_t kProtoLocalGateway = 0xb1;
inline constexpr uint8_t kProtoIfScope = 0xb2;
inline constexpr uint8_t kProtoLocalGatewayIfScope = 0xb3;
// Scoped routes get this metric plus their interface index.
inline constexpr uint32_t kScopedRouteMetricBase = 0x40000000;

class NetlinkRouteTable final : public RouteApi {
public:
    Result<std::vector<RouteMessage>> dump(Family family) override;
    std::optional<SysError> write(const RouteMessage &message) override;
};

} // namespace vorn::net
