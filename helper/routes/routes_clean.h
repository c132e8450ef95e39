// Interface-scoped default routes: those of other tunnels are removed before the
// split routes go in, and those of the helper's own device when it applies or
// removes its routes.
#pragma once

#include "helper/routes/darwin_netapi.h"

#include <string>

namespace vorn::helper {

// Whether a default route is another tunnel's: it has a gateway, the gateway is
// not the session's TUN IPv4 address, the device is not the engine's (ignoring
// letter case) and is a utun device.
bool shouldDeleteForeignDefault(const defaultRoute &route, const std::string &engineDevice, const std::string &tunIPv4);

// Removes the interface-scoped default routes of other utun devices; logs what it removed.
void cleanForeignDefaultRoutes();

// Deletes the device's interface-scoped IPv4 default route through the route
// table; the error when there is none ("scoped default route on %s not found").
MaybeError darwinDeleteScopedDefaultAPI(const std::string &dev);
MaybeError darwinDeleteScopedDefaultV6API(const std::string &dev);

// Deletes the device's interface-scoped IPv4 and IPv6 default routes (through
// the table, else /sbin/route); true when the IPv4 one was deleted. An empty
// device name does nothing.
bool darwinRemoveLegacyScopedDefaults(const std::string &dev);

} // namespace vorn::helper
