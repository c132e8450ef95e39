// Small blocking-socket helpers for the test servers and clients.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace vorn::test {

struct SocketAddress {
    sockaddr_storage storage{};

    // host is an IPv4 or IPv6 address; throws for anything else.
    static SocketAddress make(const std::string &host, uint16_t port);
    uint16_t port() const;
    std::string host() const;
    socklen_t length() const;
};

// A listening TCP socket (SO_REUSEADDR) at the address; throws on failure.
int listenOn(const SocketAddress &address, int backlog = 1024);
// A UDP socket bound to the address; throws on failure.
int bindUdp(const SocketAddress &address);
// A connected TCP socket, or -1. device: SO_BINDTODEVICE when not empty.
int connectTo(const SocketAddress &address, const std::string &device = {}, int timeoutMs = 5000);
SocketAddress localAddress(int fd);
bool writeAll(int fd, const void *data, size_t length);
// Reads until the peer closes or `limit` bytes arrived; false on an error or time-out.
bool readAll(int fd, std::string &out, size_t limit = size_t(-1), int timeoutMs = 10000);

// Reads until `want` bytes are in `out` (1), the peer's end (0) or an error
// (-1, errno kept); -2 when the time is up.
int readUntil(int fd, std::string &out, size_t want, std::chrono::milliseconds limit);

// A fetch of "/bytes/<size>" from an HTTP server that closes first, from a
// fixed client port (SO_REUSEADDR), and what became of it. While the client's
// own socket of an earlier fetch from that port still waits for the
// acknowledgement of its FIN, the port is busy a moment longer: the connect is
// tried again for up to 2 s.
struct PortFetch {
    int connectError = 0; // errno of a failed connect
    int readError = 0;    // errno that ended the answer early
    size_t received = 0;  // body bytes
};
PortFetch fetchFromPort(const SocketAddress &server, uint16_t clientPort, size_t size);

// An endless download ("/bytes/" of 100 GB) from a fixed client port, as
// fetchFromPort, that the client resets (a close with a zero linger time) once
// `before` bytes (the answer's head included) have come, with more on their way.
// An early end of the answer is the read error ECONNABORTED.
PortFetch abortDownloadFromPort(const SocketAddress &server, uint16_t clientPort, size_t before);

// How many downloads end: a thread reads every client socket (non-blocking)
// as fast as it gives, a few reads each per turn, and records how each ended:
// 0 while open, the error that ended it, or -1 for an orderly end; when, and
// whether before markStopping(). It reads on until `patience` after finish(),
// or until every socket has ended. A socket that the kernel has closed while
// data it received waits unread before its end (a reader cannot keep up with
// a thousand downloads of megabytes each) counts as ended at finish(), with
// the error the kernel keeps.
class ClientEnds {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        int readsPerTurn = 4;
        std::chrono::milliseconds pollFor{20};
        std::chrono::milliseconds patience{3000};
    };
    ClientEnds(std::vector<int> clients, Options options);
    ~ClientEnds(); // finishes
    ClientEnds(const ClientEnds &) = delete;
    ClientEnds &operator=(const ClientEnds &) = delete;

    // Whether every socket has received something or ended; its bytes so far.
    bool allReceivingOrEnded() const { return _allReceiving.load(); }
    uint64_t received(size_t client) const { return _received[client].load(); }
    // Ends from now on come at or after the stop.
    void markStopping() { _stopping = true; }
    // Reads on for the patience, then the thread ends; the figures below hold after it.
    void finish();
    int ended(size_t client) const { return _ended[client]; }
    bool endedEarly(size_t client) const { return _early[client]; }
    bool endedBehindUnreadData(size_t client) const { return _unread[client]; }
    Clock::time_point endedAt(size_t client) const { return _endedAt[client]; }

private:
    void run();

    std::vector<int> _clients;
    Options _options;
    std::vector<int> _ended;
    std::vector<bool> _early, _unread;
    std::vector<Clock::time_point> _endedAt;
    std::vector<std::atomic<uint64_t>> _received;
    std::atomic<bool> _stopping{false}, _finishing{false}, _allReceiving{false};
    std::thread _thread;
};

} // namespace vorn::test
