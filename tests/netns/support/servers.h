// Tiny servers for the test bed: a TCP echo server, an HTTP server that serves
// a fixed page and generated bodies ("/bytes/N"), a UDP server that answers
// each datagram as a function says, a DNS responder that answers every A
// query with 192.0.2.1, and one that answers late when asked to. Each listens at once in the network namespace of the
// calling thread and serves on its own threads.
#pragma once

#include "platform/unique_fd.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

// Byte i of every generated body.
uint8_t patternByte(uint64_t index);
std::string patternBytes(uint64_t count);

class TcpServer {
public:
    ~TcpServer();
    uint16_t port() const { return _port; }
    int accepted() const { return _accepted.load(); }

protected:
    TcpServer(const std::string &address, uint16_t port);
    void startServing();
    virtual void serve(int client) = 0;

private:
    platform::UniqueFd _listener, _wakeRead, _wakeWrite;
    uint16_t _port = 0;
    std::thread _thread;
    std::atomic<int> _accepted{0};
    std::mutex _mutex;
    std::condition_variable _done;
    int _workers = 0;
    bool _stopping = false;
    void stopServing();
    friend class EchoServer;
    friend class HttpServer;
};

class EchoServer : public TcpServer {
public:
    explicit EchoServer(const std::string &address, uint16_t port = 0);
    ~EchoServer();

protected:
    void serve(int client) override;
};

class HttpServer : public TcpServer {
public:
    static constexpr const char *kPage = "hello from the remote side\n";
    explicit HttpServer(const std::string &address, uint16_t port = 0);
    ~HttpServer();

protected:
    void serve(int client) override;
};

// Sends back to the sender of each datagram what answer() makes of it, or
// nothing when it gives nothing. answer() runs on the server's thread.
class UdpServer {
public:
    using Answer = std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t> datagram)>;
    UdpServer(const std::string &address, uint16_t port, Answer answer);
    ~UdpServer();
    uint16_t port() const { return _port; }

private:
    platform::UniqueFd _fd, _wakeRead, _wakeWrite;
    uint16_t _port = 0;
    std::thread _thread;
};

class DnsResponder {
public:
    explicit DnsResponder(const std::string &address, uint16_t port = 53);
    uint16_t port() const { return _server.port(); }
    int answered() const { return _answered.load(); }

private:
    std::atomic<int> _answered{0};
    UdpServer _server;
};

// Answers a DNS query whose name begins with "late" and a number that many
// milliseconds late, any other at once (the query itself, flagged as an
// answer); a datagram "port?" with "port " and the port it came from (behind
// a proxy, the proxy's relay port); anything else not at all.
class DelayedResponder {
public:
    DelayedResponder(const std::string &address, uint16_t port);
    ~DelayedResponder();
    DelayedResponder(const DelayedResponder &) = delete;
    DelayedResponder &operator=(const DelayedResponder &) = delete;

private:
    void run();

    platform::UniqueFd _fd;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// A DNS query for an A record of name, with the given id.
std::string dnsQuery(uint16_t id, const std::string &name);

} // namespace vorn::test
