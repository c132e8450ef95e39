// The TUN-to-SOCKS5 forwarding engine: opens a TUN device and forwards every TCP
// connection and UDP datagram it sees there to a SOCKS5 proxy (CONNECT, UDP
// ASSOCIATE; no authentication). Everything else that arrives on the device is
// dropped. TCP is terminated by the kernel's own TCP stack: the engine rewrites
// each segment so that the kernel takes it for a connection to a listener of the
// engine's (see translation.h), and relays each accepted socket to the proxy
// (see relay.h). UDP is relayed datagram by datagram in user space. The engine
// brings the device up but gives it no address and touches no route: that is its
// caller's business; TCP is forwarded once the device has an address of the
// flow's family.
//
// One engine runs at a time in a process; a second start while one runs fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::helper::engine {

enum class LogLevel { Debug, Info, Warning, Error, Silent };

// The known level words: "debug", "info", "warn", "warning", "error", "silent"
// (exactly these, in lower case). Anything else is unknown and fails a start.
std::optional<LogLevel> parseLogLevel(std::string_view word);

// A buffer size "N[k|m|g]" (binary multiples, "1m" is 1 MiB; an upper-case unit
// is accepted too). Empty text means the system's default (0). Nothing for other
// text, for 0 and for sizes beyond 1 GiB.
std::optional<uint64_t> parseBufferSize(std::string_view text);

struct ProxyAddress {
    std::string host; // an IPv4 or IPv6 address, or a host name resolved at start
    uint16_t port = 0;
};

// "socks5://host:port" with host an address, "[IPv6]" or a name; no user part,
// path or query. On failure the reason goes to error.
std::optional<ProxyAddress> parseProxyUrl(std::string_view url, std::string *error = nullptr);

struct Config {
    std::string device;               // the TUN device to create, e.g. "utun4"
    int mtu = 9000;                   // 1 to 65535 (the kernel may ask for more)
    std::string proxy;                // "socks5://127.0.0.1:7897"
    std::string logLevel = "silent";  // see parseLogLevel
    std::string tcpSendBufferSize;    // of the proxy-side sockets; empty: system default
    std::string tcpReceiveBufferSize; // of the proxy-side sockets; empty: system default
    // On: the kernel tunes the proxy-side receive buffers itself (the receive size
    // is then not fixed on the socket). Off: the receive size is fixed.
    bool tcpModerateReceiveBuffer = false;

    // Limits of the engine itself.
    // TCP connections, half-open ones included; when they are all taken, a new
    // SYN takes the place of the half-open one that has waited longest (one the
    // kernel has not handed over yet; after a few seconds it is given up anyway,
    // after a minute once its client has answered the kernel's SYN-ACK, and such
    // a client then hears a reset), and when none is half-open, it is answered
    // with a reset.
    size_t maxConnections = 4096;
    // UDP associations, one per client address and port. One that has had an
    // answer lives until it has been idle for udpIdleTimeout unless its place is
    // wanted; one that never had an answer ends udpUnansweredTimeout after it
    // opened, whatever the client sends (so that datagrams nobody answers hold
    // the proxy's sessions only briefly). The unanswered hold at most half of the
    // table and those towards one destination (address and port) a quarter; a
    // new port that finds no room takes the place of one whose time is up, else
    // of an unanswered one of a destination that does not answer, else of a
    // finished query or a quiet answered association (see udp_association.h);
    // else it is dropped (logged once). 0: as many as the pace below opens
    // within the idle time-out (12,400 by default).
    size_t maxUdpAssociations = 0;
    std::chrono::milliseconds udpIdleTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds udpUnansweredTimeout{std::chrono::seconds(10)};
    // New UDP associations, each a connection to the proxy, are paced: at most
    // this many a second after a burst of this many, and towards one destination
    // (address and port) at most half of that, so that a flood towards one destination
    // leaves the rest to others; towards destinations not seen lately, only
    // while a quarter of the burst is left, and towards those fewer than half of
    // whose recent associations had an answer (those open and unanswered
    // counting as such) and that has not answered within the last second only
    // while half is left, so that a flood towards hosts
    // that never answer, or answered once, leaves the rest to those that do;
    // datagrams from further new ports are dropped meanwhile (logged once).
    double udpNewAssociationsPerSecond = 200;
    double udpNewAssociationsBurst = 200;
    // How long the proxy may take to answer a SOCKS5 handshake (TCP and UDP).
    std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
    // Threads that relay TCP connections; 0: half the processors the process
    // may run on, one to four.
    unsigned relayThreads = 0;

    // Where the engine's log lines go (each without line end); unset: standard error.
    std::function<void(std::string_view)> logSink;
};

struct Stats {
    size_t tcpConnections = 0;   // connections being relayed or set up
    size_t stackConnections = 0; // translated flows not yet closed (half-open ones too)
    size_t listeners = 0;        // the engine's kernel listeners (one per address family)
    size_t udpAssociations = 0;
    uint64_t tcpAccepted = 0;
    uint64_t tcpFailed = 0;      // SOCKS5 or proxy failures, answered with a reset
    uint64_t synDropped = 0;     // SYNs beyond the connection cap, answered with a reset
    uint64_t flowsEvicted = 0;   // unaccepted flows that gave way to new SYNs in a full table
    uint64_t packetsDropped = 0; // malformed, unknown protocol, special address, or over a limit
    uint64_t udpDatagramsOut = 0;
    uint64_t udpDatagramsIn = 0;
    uint64_t udpEvicted = 0;     // associations ended to make room for new ones: time up before the sweep,
                                 // never answered towards a destination that does not answer, a finished
                                 // query, or answered and quiet
    uint64_t udpRateLimited = 0; // datagrams from new ports dropped while new associations were over their pace
    uint64_t udpTableFull = 0;   // datagrams from new ports dropped while the table, or their destination's
                                 // quarter of it, was full of associations in use
    size_t closedFlows = 0;      // closed flows kept for their last segments
};

class Engine {
public:
    Engine();
    ~Engine(); // stops a running engine
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Checks the configuration, raises the process's descriptor limit to what the
    // connection caps need (or lowers the caps to what the limit allows), opens
    // the TUN device (IFF_TUN|IFF_NO_PI) with the name given, sets its MTU,
    // brings it up and starts forwarding. Returns the reason on failure (also
    // logged at error level unless silent); nothing is left open then.
    std::optional<std::string> start(const Config &config);

    // As start, on a packet descriptor that is already open (the engine owns it
    // from now on): a TUN device opened elsewhere, or in tests one end of a
    // datagram socket pair. The device name names the device whose addresses TCP
    // is translated to; without such a device only UDP is forwarded.
    std::optional<std::string> startOnDescriptor(const Config &config, int packetFd);

    // Resets every connection, closes the device, ends every association and
    // joins the engine's threads. Every client of a connection gets its reset:
    // the engine passes on the kernel's resets, sends its own from the
    // translation table and answers every segment a client sends meanwhile with
    // a reset, for up to a second. Does nothing when not running.
    void stop();

    // False once stopped, and also when the device was lost (a read error other
    // than "try again"): the engine then logs one line and stops forwarding; stop
    // still has to be called.
    bool running() const;
    std::string device() const;
    Stats stats() const;

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
};

} // namespace vorn::helper::engine
