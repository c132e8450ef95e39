// A small SOCKS5 server for tests: no authentication, CONNECT and UDP ASSOCIATE,
// one thread per client. It counts what it relays, can refuse every request,
// can send all traffic to one fixed target (so that tests on loopback can use
// any destination address), and can bind its outgoing sockets to a device (so
// that in a test bed they leave through en0 rather than the TUN routes).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace vorn::test {

class Socks5Server {
public:
    struct Options {
        std::string listenAddress = "127.0.0.1";
        bool refuse = false;                    // answer every request with "connection refused"
        std::string outgoingDevice;             // SO_BINDTODEVICE for outgoing sockets
        std::optional<std::pair<std::string, uint16_t>> redirectTcp; // all CONNECTs go here
        std::optional<std::pair<std::string, uint16_t>> redirectUdp; // all datagrams go here
    };

    // Listens at once, in the network namespace of the calling thread.
    explicit Socks5Server(Options options);
    Socks5Server() : Socks5Server(Options{}) {}
    ~Socks5Server();
    Socks5Server(const Socks5Server &) = delete;
    Socks5Server &operator=(const Socks5Server &) = delete;

    uint16_t port() const { return _port; }
    std::string url() const; // socks5://address:port

    int connects() const { return _connects.load(); }
    int udpAssociations() const { return _udpAssociations.load(); }
    int udpDatagrams() const { return _udpDatagrams.load(); }
    int openClients() const { return _openClients.load(); }
    // CONNECT requests by destination text ("203.0.113.80:80", "[2001:db8::1]:80").
    std::map<std::string, int> connectsByDestination() const;

private:
    void acceptLoop();
    void serve(int client);
    void relayTcp(int client, int target);
    void relayUdp(int control, int relay, int outgoing4, int outgoing6);

    Options _options;
    int _listener = -1;
    int _wake[2] = {-1, -1};
    uint16_t _port = 0;
    std::thread _acceptThread;
    std::atomic<bool> _stopping{false};
    std::atomic<int> _connects{0};
    std::atomic<int> _udpAssociations{0};
    std::atomic<int> _udpDatagrams{0};
    std::atomic<int> _openClients{0};
    mutable std::mutex _mutex;
    std::map<std::string, int> _byDestination;
    std::condition_variable _workersDone;
    int _workers = 0;
};

} // namespace vorn::test
