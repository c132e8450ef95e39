// The local listener on one port (SOCKS5 and HTTP proxy, told apart by the
// first byte) and the registry of its flows. Runs on the core's IO pool.
#pragma once

#include "core/asio_common.h"
#include "core/route_table.h"

#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vorn::core {

struct Flow;

// The library's one pool of IO threads.
class IoPool {
public:
    explicit IoPool(unsigned threads);
    ~IoPool(); // stops and joins
    asio::io_context &context() { return _context; }
    void shutdown();

private:
    asio::io_context _context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> _guard;
    std::vector<std::thread> _threads;
};

class ProxyServer {
public:
    ProxyServer(asio::io_context &context, RouteTable &routes);

    // Opens the listener (127.0.0.1, or every address when LAN clients are
    // allowed). Answers a short Chinese error when the port cannot be had.
    std::optional<std::string> start(std::uint16_t port, bool allowLan);
    // Closes the listener and, with `closeAllFlows`, every flow it accepted;
    // the future is ready once the port is closed.
    std::shared_future<void> stopListening(bool closeAllFlows);
    bool listening() const;
    std::uint16_t port() const;
    bool allowLan() const;

    // Closes every flow, or only those that went through the node.
    void closeFlows(bool onlyThroughNode);
    // Closes the flows of clients that are not on loopback.
    void closeFlowsOfLanClients();
    std::size_t flowCount() const;

private:
    struct Listener;
    Task<void> acceptLoop(std::shared_ptr<Listener> listener);
    Task<void> serveFlow(std::shared_ptr<Flow> flow, std::uint64_t id);
    void closeFlowsWhere(const std::function<bool(const Flow &)> &which);

    asio::io_context &_context;
    RouteTable &_routes;
    mutable std::mutex _mutex;
    std::shared_ptr<Listener> _listener;
    std::unordered_map<std::uint64_t, std::weak_ptr<Flow>> _flows;
    std::uint64_t _nextFlowId = 1;
};

// True for loopback, private, link-local and unique-local addresses: the
// clients "allow LAN" admits (carrier-grade NAT addresses are not among them).
bool isLanClientAddress(const asio::ip::address &address);

} // namespace vorn::core
