// The physical interface of the machine's default route, found by the core
// itself when the host names none (right after a connect or a wake): the device
// of the main table's IPv4 default route with the lowest metric, else of the
// IPv6 one, never a tunnel (utun*) or loopback device. Binding outbound sockets
// to it keeps the core's own traffic out of a TUN device whose split routes
// cover the whole address space.
#pragma once

#include <string>
#include <string_view>

namespace vorn::core {

// From the texts of /proc/net/route and /proc/net/ipv6_route; "" when none.
std::string defaultRouteInterface(std::string_view ipv4Routes, std::string_view ipv6Routes);
// The same for this network namespace, read now.
std::string currentDefaultRouteInterface();

} // namespace vorn::core
