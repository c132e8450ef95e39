// The stand-in of /sbin/ifconfig: the Mac's syntax and listing format, acting on
// the real interfaces of the calling network namespace (changes are refused in
// the machine's own namespace). It lists interfaces ("ifconfig", "-a", "-l",
// one device), sets an IPv4 address with its point-to-point peer or netmask,
// adds and deletes IPv6 addresses (always without duplicate address detection,
// so that they are usable at once), sets the MTU and brings a device up or down.
#pragma once

#include "macsim/tool_result.h"
#include "platform/net/interfaces.h"

#include <vector>

namespace vorn::macsim {

ToolResult runIfconfig(const Arguments &args);

// The Mac's listing of one interface ("utun5: flags=8051<UP,...> mtu 9000" and
// its address lines).
std::string ifconfigListing(const net::NetInterface &interface);

} // namespace vorn::macsim
