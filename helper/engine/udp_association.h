// UDP through SOCKS5 UDP ASSOCIATE, on a thread of its own, so that setting up
// associations never holds up the device thread's TCP work. The device thread
// hands over each datagram it reads (submit); this thread keeps one association
// per client address and port: a control connection to the proxy, whose
// handshake is socks5::ClientHandshake with UDP ASSOCIATE, and a datagram socket
// connected to the relay the proxy names. Answers from the relay go back to the
// device as IP packets, in fragments when they are larger than the MTU.
//
// A destination is an address and a port, so that a flood at one port of a
// host leaves its other services alone. New associations are paced (a flood
// from new source ports would otherwise cost a proxy connection per datagram),
// with a share for each destination so that a flood towards one leaves room
// for others, and with part of the pace kept for destinations that answer, so
// that a flood towards hosts that never do, however spread, leaves a resolver
// its new ports. A destination's standing follows the share of its recent
// associations that had an answer, so that hosts that answered once and then
// no more count as silent. An association that has had an answer lives until it has been idle for
// the idle time-out unless its place is wanted; one that never had an answer
// ends the shorter unanswered time-out after it opened, whatever the client
// sends meanwhile, so that the proxy's sessions for datagrams nobody answers
// stay within what the pace opens in that time, also when the same ports send
// again and again. The unanswered hold at most half of the table, and the
// associations opened towards one destination a quarter. A new port that finds
// the table or the unanswered half full takes the place of one whose time is
// up, else of the unanswered one opened longest ago, once it has had a quarter
// of its time, of a destination that does not answer (a miss of it, so that
// a flood's hosts stay silent); when the table is full, else of a query
// whose answers all came back a second ago or more, else of an answered
// association quiet both ways for the unanswered time-out, the one idle
// longest, first of the new port's destination. A new port that finds its
// destination's quarter full takes the place of one of that destination's
// alike. Else it waits. So a finished exchange leaves its place, an
// association that keeps talking both ways keeps its relay port, and a query
// towards a destination that answers keeps its whole unanswered time. By
// default the table holds what the pace can open within the idle time-out, so
// it does not fill. The thread runs at a lower priority than the device
// thread.
#pragma once

#include "helper/engine/engine.h"
#include "helper/engine/packet.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/socket.h>
#include <tuple>

namespace vorn::helper::engine {

// Up to burst tokens, refilled at perSecond; each new association takes one.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;
    TokenBucket(double perSecond, double burst) : _rate(perSecond), _burst(burst), _tokens(burst) {}
    // A token, if one is there beyond the kept ones.
    bool take(Clock::time_point now, double keep = 0);
    // Whether a token is there beyond the kept ones (refilling up to now first).
    bool ready(Clock::time_point now, double keep = 0);
    bool full(Clock::time_point now);

private:
    void refill(Clock::time_point now);

    double _rate;
    double _burst;
    double _tokens;
    std::optional<Clock::time_point> _last;
};

// An address and a port: a client's or a destination's.
struct Endpoint {
    IpAddress address;
    uint16_t port = 0;
};

struct EndpointLess {
    bool operator()(const Endpoint &a, const Endpoint &b) const
    {
        return std::tie(a.address.family, a.address.bytes, a.port) <
               std::tie(b.address.family, b.address.bytes, b.port);
    }
};

// What a destination has shown lately: it answered within the last second, or
// of its associations open or ended in the last minute or so (a fading count)
// at least half had an answer; none at all; or fewer than half (those open and
// still unanswered count as such).
enum class Standing { Answering, Unknown, Silent };

// The pace of new associations: all of them at most perSecond after a burst,
// and those towards one destination (address and port) at most half of that, so that a
// flood from new ports towards one destination leaves the other half to the
// rest (a resolver that takes a new port per query, a new QUIC connection).
// Destinations that answer may take the whole pace; one that holds no
// association leaves a quarter of the burst to them, and one whose
// associations were never answered half of it. So a flood towards hosts that
// never answer, a new one each time or the same ones in turn, takes only what
// the destinations that answer leave, and a host asked for the first time still
// goes before hosts that the flood already holds.
class AssociationPace {
public:
    using Clock = TokenBucket::Clock;
    AssociationPace(double perSecond, double burst);
    bool take(const Endpoint &destination, Standing standing, Clock::time_point now);
    // Forgets the destinations whose share is whole again.
    void sweep(Clock::time_point now);
    size_t destinations() const { return _byDestination.size(); }

private:
    double _rate;
    double _burst;
    double _burstAll;
    TokenBucket _all;
    std::map<Endpoint, TokenBucket, EndpointLess> _byDestination;
};

// As many associations as the pace opens within the idle time-out and one sweep
// more (at most 65,536), so that the table never has to end one still in use.
size_t associationsForPace(double perSecond, double burst, std::chrono::milliseconds idleTimeout);

struct UdpSettings {
    sockaddr_storage proxy{};
    socklen_t proxyLength = 0;
    size_t maxAssociations = 1024; // see associationsForPace
    std::chrono::milliseconds idleTimeout{60000};
    // While an association has never had an answer, from its opening (at most the idle time-out).
    std::chrono::milliseconds unansweredTimeout{10000};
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
    std::atomic<uint64_t> evicted{0};     // ended to make room: time up before the sweep, never answered
                                          // towards a destination that does not answer, a finished query,
                                          // or answered and quiet
    std::atomic<uint64_t> rateLimited{0}; // datagrams dropped for want of a new association
    std::atomic<uint64_t> tableFull{0};   // datagrams from new ports dropped while the table, or their destination's
                                          // quarter of it, was full of associations in use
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
    // hand-over queue is full: 4 MiB, counting each datagram with its entry and
    // its payload's allocation, so that empty ones fill it too. The thread
    // takes what was submitted at the next flush, so that a batch read from
    // the device wakes it once. From one thread.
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
