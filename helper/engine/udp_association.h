// UDP through SOCKS5 UDP ASSOCIATE, on a thread of its own, so that setting up
// associations never holds up the device thread's TCP work. The device thread
// hands over each datagram it reads (submit); this thread keeps one association
// per client address and port: a control connection to the proxy, whose
// handshake is socks5::ClientHandshake with UDP ASSOCIATE, and a datagram socket
// connected to the relay the proxy names. Answers from the relay go back to the
// device as IP packets, in fragments when they are larger than the MTU.
//
// New associations are paced by a token bucket (a flood from new source ports
// would otherwise cost a proxy connection per datagram), and a full table gives
// up the association used least recently. The thread runs at a lower priority
// than the device thread.
#pragma once

#include "helper/engine/engine.h"
#include "helper/engine/packet.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/socket.h>

namespace vorn::helper::engine {

// Up to burst tokens, refilled at perSecond; each new association takes one.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;
    TokenBucket(double perSecond, double burst) : _rate(perSecond), _burst(burst), _tokens(burst) {}
    bool take(Clock::time_point now);

private:
    double _rate;
    double _burst;
    double _tokens;
    std::optional<Clock::time_point> _last;
};

struct UdpSettings {
    sockaddr_storage proxy{};
    socklen_t proxyLength = 0;
    size_t maxAssociations = 1024;
    std::chrono::milliseconds idleTimeout{60000};
    std::chrono::milliseconds handshakeTimeout{10000};
    double newPerSecond = 200;
    double newBurst = 200;
    size_t mtu = 1500;
    std::function<void(LogLevel, const std::string &)> log;
    // Writes one IP packet to the device (from this thread).
    std::function<void(std::span<const uint8_t>)> toDevice;
};

struct UdpCounters {
    std::atomic<size_t> associations{0};
    std::atomic<uint64_t> datagramsOut{0};
    std::atomic<uint64_t> datagramsIn{0};
    std::atomic<uint64_t> evicted{0};
    std::atomic<uint64_t> rateLimited{0}; // datagrams dropped for want of a new association
    std::atomic<uint64_t> dropped{0};     // over a queue's limit, unsendable, or a malformed answer
};

class UdpRelay {
public:
    UdpRelay(UdpSettings settings, UdpCounters &counters);
    ~UdpRelay(); // stops
    UdpRelay(const UdpRelay &) = delete;
    UdpRelay &operator=(const UdpRelay &) = delete;

    std::optional<std::string> start();
    // One datagram from a client, copied; dropped (and counted) when the
    // hand-over queue is full. The thread takes what was submitted at the next
    // flush, so that a batch read from the device wakes it once. From one thread.
    void submit(const IpAddress &client, uint16_t clientPort, const IpAddress &destination, uint16_t destinationPort,
                std::span<const uint8_t> payload);
    void flush();
    // Ends every association and joins the thread.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
};

} // namespace vorn::helper::engine
