// The stand-ins of /sbin/route and netstat: the Mac's syntax and output, acting
// on the real routing table of the calling network namespace through the
// helper's route layer (changes are refused in the machine's own namespace).
//
// route:   route [-n] add|delete [-inet|-inet6] [-net|-host] DESTINATION [GATEWAY]
//                [-netmask MASK | -prefixlen N] [-ifscope DEVICE] [-interface DEVICE]
//          DESTINATION is "default", an address or ADDRESS/LENGTH.
// netstat: netstat -rn [-f inet|inet6] (also -nr).
#pragma once

#include "macsim/tool_result.h"
#include "platform/net/interfaces.h"
#include "platform/net/route_message.h"

#include <vector>

namespace vorn::macsim {

ToolResult runRoute(const Arguments &args);
ToolResult runNetstat(const Arguments &args);

// The Mac's routing-table listing of one family ("Internet:" or "Internet6:"
// with its header and one line per route).
std::string netstatSection(net::Family family, const std::vector<net::RouteMessage> &routes,
                           const std::vector<net::NetInterface> &interfaces);

} // namespace vorn::macsim
