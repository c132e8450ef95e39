/*
 * Runs an HTTP server on a loopback port picked by the system, with its accept loop on a thread of
 * its own. Handlers are added through server() first, then start() binds, starts the thread and
 * returns once the loop runs; the destructor stops the loop and joins the thread. PageServer is
 * such a server with two fixed routes.
 */
#include "tests/support/loopback.h"

#include <httplib.h>

#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vorn::test {

uint16_t freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the kernel to pick a free one at bind, and getsockname() then reads
    // which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

struct LoopbackHttpServer::Impl {
    httplib::Server server;
    std::thread thread;
};

LoopbackHttpServer::LoopbackHttpServer() : _impl(std::make_unique<Impl>()) {}

LoopbackHttpServer::~LoopbackHttpServer()
{
    _impl->server.stop();
    // A server that was never started has no thread to join.
    if (_impl->thread.joinable())
        _impl->thread.join();
}

httplib::Server &LoopbackHttpServer::server()
{
    return _impl->server;
}

void LoopbackHttpServer::start()
{
    // Bound on the caller's thread, so the port is known and a failure can be thrown from here.
    const int port = _impl->server.bind_to_any_port("127.0.0.1");
    if (port <= 0)
        throw std::runtime_error("the loopback HTTP server cannot bind");
    _port = static_cast<uint16_t>(port);
    _impl->thread = std::thread([impl = _impl.get()] { impl->server.listen_after_bind(); });
    // stop() is ignored until the accept loop runs.
    while (!_impl->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LoopbackHttpServer::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(_port);
}

PageServer::PageServer()
{
    _http.server().Get("/page", [](const httplib::Request &, httplib::Response &response) {
        response.set_content(kPageText, "text/plain");
    });
    _http.server().Get("/bytes", [](const httplib::Request &request, httplib::Response &response) {
        // The query sets the size: /bytes?n=5 answers "xxxxx". A missing or non-numeric n makes
        // stoul throw.
        const size_t size = std::stoul(request.get_param_value("n"));
        response.set_content(std::string(size, 'x'), "application/octet-stream");
    });
    _http.start();
}

} // namespace vorn::test
