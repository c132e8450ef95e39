// The SOCKS5 server of the namespace tests: the demo nodes' server
// (service/socks5_server.h) with no authentication, listening at once. It
// counts what it relays, can refuse every request, can send all traffic to one
// fixed target (so that tests on loopback can use any destination address),
// and can bind its outgoing sockets to a device (so that in a test bed they
// leave through en0 rather than the TUN routes).
#pragma once

#include "service/socks5_server.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vorn::test {

class Socks5Server {
public:
    struct Options {
        std::string listenAddress = "127.0.0.1";
        bool refuse = false;                                         // answer every request with "connection refused"
        std::string outgoingDevice;                                  // SO_BINDTODEVICE for outgoing sockets
        std::optional<std::pair<std::string, uint16_t>> redirectTcp; // all CONNECTs go here
        std::optional<std::pair<std::string, uint16_t>> redirectUdp; // all datagrams go here
    };

    // Listens at once, in the network namespace of the calling thread.
    explicit Socks5Server(Options options);
    Socks5Server() : Socks5Server(Options{}) {}
    ~Socks5Server();
    Socks5Server(const Socks5Server &) = delete;
    Socks5Server &operator=(const Socks5Server &) = delete;

    uint16_t port() const { return _server->port(); }
    std::string url() const; // socks5://address:port

    int connects() const { return int(_server->counters().connectRequests); }
    int udpAssociations() const { return int(_server->counters().udpAssociations); }
    int udpDatagrams() const { return int(_server->counters().udpDatagrams); }
    int openClients() const { return int(_server->counters().activeSessions); }
    // CONNECT requests by destination text ("203.0.113.80:80", "[2001:db8::1]:80").
    std::map<std::string, int> connectsByDestination() const { return _server->connectsByDestination(); }

private:
    std::string _listenAddress;
    std::unique_ptr<service::Socks5Server> _server;
};

} // namespace vorn::test
