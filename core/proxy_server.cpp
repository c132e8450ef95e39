/*
 * Runs the IO threads, accepts clients on one port and gives each its own coroutine, which picks
 * the protocol from the first byte. The accept loop runs on the listener's strand and each flow on
 * a strand of its own. The mutex guards the current listener, the flow registry and the id
 * counter, and it is held neither across a suspension nor while flows are being closed. The
 * registry holds weak pointers: serving coroutines keep the flows alive and erase their entries at
 * the end. These coroutines use the server's members, so the server must outlive them.
 */
#include "core/proxy_server.h"

#include "core/core_log.h"
#include "core/flow.h"
#include "core/http_proxy.h"
#include "core/outbound.h"
#include "core/socks5_server.h"

namespace vorn::core {

// The guard keeps run() from returning while there is no work, so threads started before the first
// listener stay available.
IoPool::IoPool(unsigned threads) : _guard(asio::make_work_guard(_context))
{
    for (unsigned i = 0; i < threads; ++i)
        _threads.emplace_back([this] {
            // An exception from a handler leaves run() and would end the thread; the loop logs it
            // and goes back in. A normal return means the context was stopped.
            for (;;) {
                try {
                    _context.run();
                    return;
                } catch (const std::exception &error) {
                    logWarn(std::string("io thread: ") + error.what());
                }
            }
        });
}

IoPool::~IoPool()
{
    shutdown();
}

// May be called again, as the destructor does after an explicit shutdown: by then the guard is
// empty and no threads are left. Stopping doesn't drain the queue, so handlers still waiting are
// not run.
void IoPool::shutdown()
{
    _guard.reset();
    _context.stop();
    for (auto &thread : _threads)
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
    _threads.clear();
}

// Shared by the accept loop and the closing handler, so the acceptor outlives whichever ends
// first. Port and LAN flag are written before the loop starts and not changed later.
struct ProxyServer::Listener {
    Listener(Strand strand_) : strand(strand_), acceptor(strand_) {}
    Strand strand;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    bool allowLan = false;
};

ProxyServer::ProxyServer(asio::io_context &context, RouteTable &routes) : _context(context), _routes(routes) {}

bool isLanClientAddress(const asio::ip::address &raw)
{
    asio::ip::address address = raw;
    // A dual-stack listener reports IPv4 clients in mapped form, which the IPv6 prefixes below
    // would reject.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (address.is_loopback())
        return true;
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        // Carrier-grade NAT (100.64.0.0/10) is the provider's network, not a LAN.
        return bytes[0] == 10 || (bytes[0] == 172 && (bytes[1] & 0xf0) == 16) || (bytes[0] == 192 && bytes[1] == 168) ||
               (bytes[0] == 169 && bytes[1] == 254);
    }
    auto bytes = address.to_v6().to_bytes();
    // Unique-local covers fc and fd, as 0xfd & 0xfe is 0xfc. Link-local fixes ten bits: fe80 and
    // febf pass, fec0 gives 0xc0 and fails.
    return (bytes[0] & 0xfe) == 0xfc || (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80);
}

std::optional<std::string> ProxyServer::start(std::uint16_t port, bool allowLan)
{
    auto listener = std::make_shared<Listener>(asio::make_strand(_context));
    listener->port = port;
    listener->allowLan = allowLan;
    asio::error_code error;
    // Leaves its outcome in the outer error. It closes the acceptor first so that a second try can
    // open it with the other address family.
    auto open = [&](const tcp::endpoint &endpoint, bool dualStack) {
        error.clear();
        asio::error_code ignored;
        listener->acceptor.close(ignored);
        listener->acceptor.open(endpoint.protocol(), error);
        if (error)
            return;
        // Has to precede the bind. It lets the one IPv6 socket take IPv4 clients too.
        if (dualStack)
            listener->acceptor.set_option(asio::ip::v6_only(false), ignored);
        // Lets the port be bound again while old connections of an earlier listener linger in
        // TIME_WAIT.
        listener->acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
        listener->acceptor.bind(endpoint, error);
        if (!error)
            listener->acceptor.listen(asio::socket_base::max_listen_connections, error);
    };
    if (allowLan) {
        open(tcp::endpoint(asio::ip::address_v6::any(), port), true);
        // The IPv4 retry is for systems where the IPv6 socket can't be had. A port in use is not
        // retried, so that cause is what gets reported.
        if (error && error != asio::error::address_in_use)
            open(tcp::endpoint(asio::ip::address_v4::any(), port), false);
    } else {
        open(tcp::endpoint(asio::ip::address_v4::loopback(), port), false);
    }
    if (error) {
        logWarn("listen on port " + std::to_string(port) + " failed: " + error.message());
        asio::error_code ignored;
        listener->acceptor.close(ignored);
        if (error == asio::error::address_in_use)
            return "端口 " + std::to_string(port) + " 已被占用，请更换端口后重试";
        if (error == asio::error::access_denied)
            return "没有权限使用端口 " + std::to_string(port) + "，请更换端口后重试";
        return "无法监听端口 " + std::to_string(port) + "，请更换端口后重试";
    }
    {
        // Published only after listening has succeeded, so a failed start leaves the getters as
        // they were.
        std::lock_guard lock(_mutex);
        _listener = listener;
    }
    logInfo("listening on port " + std::to_string(port) + (allowLan ? " (LAN allowed)" : ""));
    asio::co_spawn(listener->strand, acceptLoop(listener), asio::detached);
    return std::nullopt;
}

std::shared_future<void> ProxyServer::stopListening(bool closeAllFlows)
{
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard lock(_mutex);
        // The move empties the member, so the getters report a stopped listener at once, before
        // the acceptor is closed on its strand.
        listener = std::move(_listener);
    }
    auto closed = std::make_shared<std::promise<void>>();
    std::shared_future<void> done = closed->get_future().share();
    if (!listener) {
        // Flows can outlive their listener, since an earlier stop without closeAllFlows leaves
        // them running.
        if (closeAllFlows)
            closeFlows(false);
        closed->set_value();
        return done;
    }
    // On the listener's strand, after any accept already under way, so that
    // no flow slips past the closing.
    asio::post(listener->strand, [this, listener, closed, closeAllFlows] {
        // The returned future becomes ready only when this handler runs, so the IO pool must not
        // be shut down before a caller has finished waiting on it.
        asio::error_code ignored;
        listener->acceptor.close(ignored);
        if (closeAllFlows)
            closeFlows(false);
        logInfo("listener on port " + std::to_string(listener->port) + " closed");
        closed->set_value();
    });
    return done;
}

bool ProxyServer::listening() const
{
    std::lock_guard lock(_mutex);
    return _listener != nullptr;
}

std::uint16_t ProxyServer::port() const
{
    std::lock_guard lock(_mutex);
    return _listener ? _listener->port : 0;
}

bool ProxyServer::allowLan() const
{
    std::lock_guard lock(_mutex);
    return _listener && _listener->allowLan;
}

void ProxyServer::closeFlows(bool onlyThroughNode)
{
    // With false the first half of the test holds for each flow; with true only flows marked by a
    // dial through the node match.
    closeFlowsWhere([onlyThroughNode](const Flow &flow) { return !onlyThroughNode || flow.usesNode; });
}

void ProxyServer::closeFlowsOfLanClients()
{
    closeFlowsWhere([](const Flow &flow) { return flow.lanClient; });
}

void ProxyServer::closeFlowsWhere(const std::function<bool(const Flow &)> &which)
{
    // Matches are collected under the lock and closed after it is released; the shared pointers
    // keep them alive in between. The predicate runs under the lock, so it must not call back into
    // the server.
    std::vector<std::shared_ptr<Flow>> flows;
    {
        std::lock_guard lock(_mutex);
        for (auto &[id, weak] : _flows)
            if (auto flow = weak.lock(); flow && which(*flow))
                flows.push_back(std::move(flow));
    }
    for (auto &flow : flows)
        flow->closeFromOutside();
}

std::size_t ProxyServer::flowCount() const
{
    std::lock_guard lock(_mutex);
    // Counts from accept until serving ends, so clients that have sent nothing yet are included.
    return _flows.size();
}

Task<void> ProxyServer::acceptLoop(std::shared_ptr<Listener> listener)
{
    for (;;) {
        // Made before the accept so that the new socket is tied to the flow's strand from the
        // start.
        Strand flowStrand = asio::make_strand(_context);
        auto [error, socket] =
            co_await listener->acceptor.async_accept(flowStrand, asio::experimental::as_tuple(asio::use_awaitable));
        // The second test catches an accept that succeeded just before the acceptor was closed:
        // its socket is dropped here instead of becoming a flow after the closing.
        if (error == asio::error::operation_aborted || !listener->acceptor.is_open())
            co_return;
        if (error) {
            // Out of descriptors and the like: pause briefly instead of spinning.
            logWarn("accept failed: " + error.message());
            asio::steady_timer pause(listener->strand, 100ms);
            co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            continue;
        }
        asio::error_code endpointError;
        auto peer = socket.remote_endpoint(endpointError);
        // The peer's address can't be read if it has already disconnected. Without LAN access the
        // acceptor is bound to loopback, so no address filter is needed.
        if (endpointError || (listener->allowLan && !isLanClientAddress(peer.address()))) {
            asio::error_code ignored;
            socket.close(ignored);
            continue;
        }
        socket.set_option(tcp::no_delay(true), endpointError);
        const bool lanClient = !plainAddress(peer.address()).is_loopback();
        auto flow = std::make_shared<Flow>(flowStrand, std::move(socket), _routes.snapshot());
        flow->lanClient = lanClient;
        std::uint64_t id;
        {
            // Registered before the coroutine is spawned; otherwise a short flow could erase its
            // id first and leave a stale entry behind.
            std::lock_guard lock(_mutex);
            id = _nextFlowId++;
            _flows.emplace(id, flow);
        }
        asio::co_spawn(flowStrand, serveFlow(flow, id), asio::detached);
    }
}

Task<void> ProxyServer::serveFlow(std::shared_ptr<Flow> flow, std::uint64_t id)
{
    try {
        char first = 0;
        co_await asio::async_read(flow->client, asio::buffer(&first, 1), asio::use_awaitable);
        // The byte is already consumed. For SOCKS5 its value is known, but for HTTP it is the
        // first letter of the method, such as the C of CONNECT, and must be passed on. Any other
        // byte ends the connection without an answer.
        if (first == 0x05)
            co_await serveSocks5(flow);
        else if (first >= 'A' && first <= 'Z')
            co_await serveHttpProxy(flow, first);
    } catch (const std::exception &) {
        // Resets and closed sockets end a flow; nothing to tell anyone.
    }
    // Reached after a normal end and after a caught error alike, so sockets are closed and the
    // registry entry goes in both cases.
    flow->closeAll();
    std::lock_guard lock(_mutex);
    _flows.erase(id);
}

} // namespace vorn::core
