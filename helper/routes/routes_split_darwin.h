// The split routes as the session supervisor uses them: applied once the TUN
// device is ready (through the route table, else through a shell script of
// `route` commands), removed when the session ends.
#pragma once

#include "helper/base/error.h"

#include <string>

namespace vorn::helper {

// Cleans foreign split routes and the device's scoped defaults, then adds the
// sixteen routes through the route table; "%d split route(s) failed" when any add failed.
MaybeError applyDarwinSplitRoutesAPI();

// The fallback script: "sudo bash -c" with one `route -n add` line per prefix.
// Both addresses are checked as IPv4 and IPv6 addresses first.
Result<std::string> darwinBuildSplitRouteShell(const std::string &tunIPv4, const std::string &tunIPv6);

// Applies the split routes through the route table, else through the script.
// The script counts as success only when afterwards every prefix has its route
// via the TUN address of its family.
MaybeError applySplitRoutes();

// Deletes the sixteen routes and the device's scoped defaults, and unregisters
// the device's network service; reports nothing. With no device it does nothing.
void removeSplitRoutes();

} // namespace vorn::helper
