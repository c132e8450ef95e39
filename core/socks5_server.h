// The SOCKS5 side of the local listener (RFC 1928, no authentication):
// CONNECT and UDP ASSOCIATE to IPv4, IPv6 and domain-name destinations.
#pragma once

#include "core/flow.h"

namespace vorn::core {

// Serves a client whose first byte (the version, 5) has already been read.
Task<void> serveSocks5(std::shared_ptr<Flow> flow);

// Opens the flow's way to host:port by its route: the node or directly. Answers
// the local address of a direct connection (unspecified through the node).
Task<tcp::endpoint> openUpstream(Flow &flow, const std::string &host, std::uint16_t port);

} // namespace vorn::core
