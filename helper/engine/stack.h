// The engine's hold on the process-wide lwIP stack: start-up, the core lock, the
// one network interface that faces the TUN device, and the work-around that lets
// the packaged lwIP accept connections to any address and port.
#pragma once

#include "helper/engine/lwip.h"
#include "helper/engine/packet.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorn::helper::engine::stack {

// Starts the stack's thread once per process; later calls do nothing.
void initialise();

// The stack's core lock; every call into lwIP is made holding it.
class CoreLock {
public:
    CoreLock() { LOCK_TCPIP_CORE(); }
    ~CoreLock() { UNLOCK_TCPIP_CORE(); }
    CoreLock(const CoreLock &) = delete;
    CoreLock &operator=(const CoreLock &) = delete;
};

using OutputFn = void (*)(void *context, const struct pbuf *packet);

// Adds the interface (up, default route of the stack) that hands every packet
// the stack sends to output. Under the lock.
void attach(uint16_t mtu, OutputFn output, void *context);

// Aborts every connection of the stack, closes the listeners and removes the
// interface, so that the next attach starts clean. Under the lock.
void detach();

// Feeds one inbound packet (already parsed) to the stack. A first SYN to a port
// creates a listener that hands its connections to accept. Under the lock.
void input(const ParsedPacket &packet, std::span<const uint8_t> data, tcp_accept_fn accept, void *acceptArg);

// The stack's connections that are not in TIME-WAIT (half-open and closing
// ones included), and its listeners. Under the lock.
size_t activeConnections();
size_t listenerCount();

} // namespace vorn::helper::engine::stack
