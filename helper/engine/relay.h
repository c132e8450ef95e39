// The TCP relay: each connection that the kernel accepted for a translated flow
// is joined to a new connection to the SOCKS5 proxy (greeting, CONNECT to the
// flow's original destination), and the two sockets are then joined with splice
// through a pipe per direction, so that the bytes stay in the kernel. A worker is
// one thread with its own epoll set; every worker waits on the shared listeners
// (EPOLLEXCLUSIVE), so connections spread over the workers.
//
// The handshake (socks5::ClientHandshake) reads until each message is complete
// and has a time-out; the client's socket is not read before the proxy is ready,
// so the kernel's window holds the client back meanwhile. Memory per connection
// is the kernel's socket buffers and, only while data flows, a pipe per
// direction: a direction with nothing in flight gives its empty pipe back to
// the worker, which keeps a few for the next. Pipes have a budget of their
// own: a direction that finds none free copies through the worker's buffer.
#pragma once

#include "helper/engine/engine.h"
#include "helper/engine/packet.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>

namespace vorn::helper::engine {

struct RelayTarget {
    IpAddress address;
    uint16_t port = 0;
    std::string label;  // for the log, e.g. "198.18.0.1:40000 -> 203.0.113.80:80"
    uint64_t token = 0; // handed back to release
    uint16_t natPort = 0;
};

// The hops of a relayed connection, as far as their receive buffers go.
enum class Hop { Client, LocalProxy, RemoteProxy };

// The receive buffer (SO_RCVBUF, which the kernel doubles) of a relay socket,
// or 0 for the kernel's tuning: the configured size when tuning is off; else a
// small fixed one for a hop on this machine, which answers within microseconds.
// The kernel's tuning grew those to megabytes a connection, all of it held by a
// download whose client, or an upload whose server, stops reading. Toward a
// proxy on loopback 128 KiB kept full speed with the proxy's server 0 and 80 ms
// away. The client's is an upload's window over the device, whose round trip
// takes the engine's device thread twice: 256 KiB, where 128 KiB cost a single
// upload a quarter to a half of its speed, and a stalled upload holds a quarter
// of a MiB more. A proxy elsewhere keeps the tuning, which its distance needs.
int receiveBufferFor(uint64_t configured, bool moderate, Hop hop);

struct RelaySettings {
    sockaddr_storage proxy{};
    socklen_t proxyLength = 0;
    uint64_t sendBufferSize = 0;    // 0: the system's default
    uint64_t receiveBufferSize = 0; // see receiveBufferFor
    bool moderateReceiveBuffer = false;
    std::chrono::milliseconds handshakeTimeout{10000};
    size_t maxConnections = 4096; // over all workers
    // Pipes over all workers (two descriptors each); a direction with data to
    // move when they are all in use copies it through the worker's buffer.
    size_t maxPipes = 8192;
    std::function<void(LogLevel, const std::string &)> log;
    // The flow behind an accepted socket (by its peer address), or nothing.
    std::function<std::optional<RelayTarget>(const sockaddr_storage &peer)> claim;
    // A claimed flow's relay has ended.
    std::function<void(const RelayTarget &)> release;
};

struct RelayCounters {
    std::atomic<size_t> live{0};
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> refused{0}; // accepted sockets without a flow, or over the cap
    std::atomic<size_t> pipes{0};     // in use or kept spare
};

class RelayWorker {
public:
    RelayWorker(const RelaySettings &settings, RelayCounters &counters);
    ~RelayWorker(); // stops
    RelayWorker(const RelayWorker &) = delete;
    RelayWorker &operator=(const RelayWorker &) = delete;

    // Waits on a listening socket (non-blocking) too. Before start.
    void addListener(int fd);
    // Starts the worker's thread; the reason when it cannot.
    std::optional<std::string> start();
    // Relays an already connected client socket (the worker owns it) to the
    // target through the proxy. Safe from any thread.
    void adopt(int clientFd, RelayTarget target);
    // Asks the thread to reset every connection and end, without waiting, so
    // that several workers stop at once.
    void requestStop();
    // Resets every connection and joins the thread.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
};

} // namespace vorn::helper::engine
