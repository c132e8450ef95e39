// Loopback endpoints for tests and benchmarks: a free TCP port on 127.0.0.1,
// an HTTP server (cpp-httplib) that serves on its own thread, and a page
// server that proxied fetches can reach.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace vorn::test {

// A TCP port on 127.0.0.1 that nothing listened on at the time of the call.
uint16_t freeLoopbackPort();

// An HTTP server on 127.0.0.1 at a port of its own. Routes go on server()
// before start(); it serves on its own thread until destroyed.
class LoopbackHttpServer {
public:
    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer &) = delete;
    LoopbackHttpServer &operator=(const LoopbackHttpServer &) = delete;

    httplib::Server &server();
    // Binds and serves; returns once the server accepts. Throws when it cannot bind.
    void start();
    uint16_t port() const { return _port; }
    std::string baseUrl() const; // http://127.0.0.1:<port>

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    uint16_t _port = 0;
};

// An HTTP server on 127.0.0.1 with "/page" (a fixed text) and "/bytes?n=N".
class PageServer {
public:
    PageServer();
    uint16_t port() const { return _http.port(); }
    static constexpr const char *kPageText = "hello from the loopback page";

private:
    LoopbackHttpServer _http;
};

} // namespace vorn::test
