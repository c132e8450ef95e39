// Copies bytes between two connected sockets until both directions end. An end
// of stream on one side is passed on as a half-close to the other.
#pragma once

#include "core/asio_common.h"

namespace vorn::core {

constexpr std::size_t kRelayBufferBytes = 64 * 1024;

// One direction: from → to, then shuts down `to` for sending.
Task<void> pump(tcp::socket &from, tcp::socket &to);

// Both directions at once; a failure in one ends the other.
Task<void> relayBoth(tcp::socket &a, tcp::socket &b);

} // namespace vorn::core
