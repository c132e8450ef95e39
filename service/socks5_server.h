// A SOCKS5 server (RFC 1928) for loopback use: CONNECT and UDP ASSOCIATE to
// IPv4, IPv6 and domain targets, with or without username/password
// authentication (RFC 1929). It serves the demo nodes and tests of other
// components; one thread per client connection keeps it simple.
#pragma once

#include "service/socket_util.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace vorn::service {

struct Socks5ServerOptions {
    std::string host = "127.0.0.1"; // numeric; "::1" for IPv6 loopback
    uint16_t port = 0;              // 0: a free port
    // When set, clients must authenticate with a username and password that
    // this accepts; when empty, only "no authentication" is offered.
    std::function<bool(const std::string &username, const std::string &password)> checkCredentials;
    // Called when a relayed flow ends: the authenticated user (empty without
    // authentication) and the bytes sent to and received from the target.
    std::function<void(const std::string &username, uint64_t bytesUp, uint64_t bytesDown)> onFlowFinished;
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds handshakeTimeout{10000};
    // SO_BINDTODEVICE for the sockets towards targets (so that in a test bed
    // they leave through a chosen device rather than the routes); empty: none.
    std::string outgoingDevice;
    // For tests: answer every request with "connection refused".
    bool refuse = false;
    // For tests on loopback: every CONNECT goes to this target, every datagram
    // to that one (its answers come back as from the address the client named).
    std::optional<std::pair<std::string, uint16_t>> redirectTcp;
    std::optional<std::pair<std::string, uint16_t>> redirectUdp;
};

struct Socks5Counters {
    uint64_t connectRequests = 0; // CONNECT requests served (not refused), successful or not
    uint64_t tcpFlows = 0;        // successful CONNECTs
    uint64_t udpAssociations = 0; // successful UDP ASSOCIATEs
    uint64_t udpDatagrams = 0;    // datagrams relayed to targets
    uint64_t bytesUp = 0;         // client to target, TCP and UDP payload
    uint64_t bytesDown = 0;       // target to client
    uint64_t authFailures = 0;    // refused credentials or methods
    uint64_t activeSessions = 0;  // client connections open now
};

class Socks5Server {
public:
    explicit Socks5Server(Socks5ServerOptions options = {});
    ~Socks5Server();
    Socks5Server(const Socks5Server &) = delete;
    Socks5Server &operator=(const Socks5Server &) = delete;

    // Binds and starts serving; false with a reason when the port cannot be bound.
    bool start(std::string *error = nullptr);
    // Closes the listener and every client connection, then waits for them.
    void stop();

    bool running() const { return _running; }
    const std::string &host() const { return _options.host; }
    uint16_t port() const { return _port; }
    Socks5Counters counters() const;
    // CONNECT requests counted by destination as named ("203.0.113.80:80", "[2001:db8::1]:80").
    std::map<std::string, int> connectsByDestination() const;

private:
    struct Session;
    struct Stats;

    void acceptLoop();
    void serve(Session &session);
    void reapFinished();
    void track(Session &session, int fd);
    void untrack(Session &session, int fd);

    Socks5ServerOptions _options;
    UniqueFd _listener;
    UniqueFd _wakeRead;
    UniqueFd _wakeWrite;
    uint16_t _port = 0;
    std::atomic<bool> _running{false};
    std::thread _acceptThread;
    std::mutex _mutex;
    std::list<std::unique_ptr<Session>> _sessions;
    std::unique_ptr<Stats> _stats;
};

} // namespace vorn::service
