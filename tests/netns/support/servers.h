// Tiny servers for the test bed: a TCP echo server, an HTTP server that serves
// a fixed page and generated bodies ("/bytes/N"), and a DNS responder that
// answers every A query with 192.0.2.1. Each listens at once in the network
// namespace of the calling thread and serves on its own threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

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
    int _listener = -1;
    int _wake[2] = {-1, -1};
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

class DnsResponder {
public:
    explicit DnsResponder(const std::string &address, uint16_t port = 53);
    ~DnsResponder();
    uint16_t port() const { return _port; }
    int answered() const { return _answered.load(); }

private:
    int _fd = -1;
    int _wake[2] = {-1, -1};
    uint16_t _port = 0;
    std::thread _thread;
    std::atomic<int> _answered{0};
};

// A DNS query for an A record of name, with the given id.
std::string dnsQuery(uint16_t id, const std::string &name);

} // namespace vorn::test
