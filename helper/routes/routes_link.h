// Whether a physical network is up: some IPv4 default route leads out through
// an interface that is not a utun device and is both up and running.
#pragma once

#include "helper/routes/darwin_netapi.h"

#include <optional>
#include <string>
#include <vector>

namespace vorn::helper {

// The device, trimmed and lower-cased, starts with "utun".
bool isForeignTunnelDefaultDev(const std::string &dev);
// A default route whose device is not empty and is not a utun device.
bool isPhysicalDefaultRouteCandidate(const defaultRoute &route);
// The route's interface index, else that of its device name; nothing when neither is known.
std::optional<unsigned> defaultRouteEgressInterfaceIndex(const defaultRoute &route);
// The egress interface exists and is both up and running.
bool defaultRouteInterfaceLinkReady(const defaultRoute &route);
// Some candidate among the routes has a ready link.
bool hasPhysicalDefaultRoute(const std::vector<defaultRoute> &routes);
// Logs the link-down warning at most once per 30 s.
void maybeLogStaleDefaultRoute();
// Forgets when the warning was last given (tests).
void resetStaleDefaultRouteWarning();

bool physicalNetworkAvailable();

} // namespace vorn::helper
