/*
 * Dials TCP connections for flows, either straight to the destination or to a SOCKS5 node that is
 * asked to carry the command onward. Both ways go through connectSocket, which resolves the name,
 * binds a fresh socket for each address and stops at the first one that connects. For a node, the
 * method negotiation and then the command run over that same socket, in this order. Refusals and
 * failed dials surface as DialError with a SOCKS reply code, while a socket that breaks during the
 * handshake throws asio's own error. Time limits work by closing the socket, which wakes whatever
 * read or connect is suspended on it.
 */
#include "core/outbound.h"

#include "core/core_log.h"
#include "core/default_interface.h"
#include "platform/net/socks5_address.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vorn::core {
namespace {

// Serves the errors the system reports for a connect; the dial's own deadline is told apart
// earlier, by connectSocket's flag. Anything unlisted becomes a general failure.
std::uint8_t replyForError(const asio::error_code &error)
{
    if (error == asio::error::connection_refused)
        return socks_reply::kConnectionRefused;
    if (error == asio::error::network_unreachable)
        return socks_reply::kNetworkUnreachable;
    if (error == asio::error::host_unreachable || error == asio::error::host_not_found ||
        error == asio::error::host_not_found_try_again)
        return socks_reply::kHostUnreachable;
    if (error == asio::error::timed_out)
        return socks_reply::kTtlExpired;
    return socks_reply::kGeneralFailure;
}

void warnOnce(const std::string &iface, const std::string &detail)
{
    // Dials on several IO threads can land here together, so the remembered name needs the lock.
    // Only the latest name is kept: eth0, eth0, wlan0, eth0 logs three warnings.
    static std::mutex mutex;
    static std::string lastWarned;
    std::lock_guard lock(mutex);
    if (lastWarned == iface)
        return;
    lastWarned = iface;
    logWarn("cannot bind outbound sockets to " + iface + ": " + detail);
}

// Resolves and connects one TCP socket, within the dial time limit. With
// `refuseHostOwn`, addresses of this machine are skipped.
Task<void> connectSocket(Flow *flow, tcp::socket &socket, const std::string &host, std::uint16_t port,
                         const std::string &iface, bool refuseHostOwn = false)
{
    auto executor = co_await asio::this_coro::executor;
    // Both the time limit and a closed flow end a pending operation with an error that doesn't
    // tell which it was, so this flag records the first case.
    bool timedOut = false;
    tcp::resolver resolver(executor);
    // One limit covers the lookup and all connect attempts together. The watchdog is declared
    // after the flag and the resolver, so it is destroyed before the locals its callback refers
    // to.
    Watchdog watchdog(executor, kDialTimeout, [&] {
        timedOut = true;
        resolver.cancel();
        asio::error_code ignored;
        socket.close(ignored);
    });
    auto [resolveError, endpoints] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::experimental::as_tuple(asio::use_awaitable));
    if (resolveError)
        throw DialError(timedOut ? socks_reply::kTtlExpired : socks_reply::kHostUnreachable,
                        "resolve " + host + ": " + resolveError.message());
    // Doubles as the mark for "no address was tried": it survives an empty list and a list whose
    // entries were all skipped, and the refusal test after the loop relies on it.
    asio::error_code lastError = asio::error::host_not_found;
    bool refused = false;
    for (const auto &entry : endpoints) {
        // Without this check the next round would open the socket again after the watchdog or the
        // flow's closing had just closed it. A null flow, as the node checks pass, leaves only the
        // time limit.
        if ((flow != nullptr && flow->closed) || timedOut)
            break;
        if (refuseHostOwn && isHostOwnAddress(entry.endpoint().address())) {
            refused = true;
            continue;
        }
        // Opening an already open socket fails, and the next address may be of the other family,
        // so each attempt starts from a closed one.
        asio::error_code ignored;
        socket.close(ignored);
        socket.open(entry.endpoint().protocol(), lastError);
        if (lastError)
            continue;
        // Must stand between open and connect: the option needs a descriptor, and the route is
        // chosen when the connect starts.
        bindToInterface(socket.native_handle(), iface, entry.endpoint().address());
        std::tie(lastError) =
            co_await socket.async_connect(entry.endpoint(), asio::experimental::as_tuple(asio::use_awaitable));
        if (!lastError) {
            socket.set_option(tcp::no_delay(true), ignored);
            co_return;
        }
    }
    // These two causes are tested before lastError, which after a forced close would hold only a
    // cancellation and be reported as a general failure.
    if (flow != nullptr && flow->closed)
        throw DialError(socks_reply::kGeneralFailure, "flow closed");
    if (timedOut)
        throw DialError(socks_reply::kTtlExpired, "connect " + host + ": timed out");
    // Refused only when nothing else was tried. If a name gives one address of this machine and
    // one remote address that rejects the connect, the remote error is reported instead.
    if (refused && lastError == asio::error::host_not_found)
        throw DialError(socks_reply::kNotAllowed, "connect " + host + ": this machine is not reachable from the LAN");
    throw DialError(replyForError(lastError), "connect " + host + ": " + lastError.message());
}

Task<void> readExactly(tcp::socket &socket, void *data, std::size_t size)
{
    // Completes only once the whole buffer is filled; an end of stream or a closed socket before
    // that throws, so callers never see a partly filled field.
    co_await asio::async_read(socket, asio::buffer(data, size), asio::use_awaitable);
}

// The node's method negotiation and, when it asks, the user/password exchange.
Task<void> negotiateWithNode(tcp::socket &socket, const NodeEndpoint &node)
{
    // One non-empty field is enough to offer user/password. The lengths are given explicitly
    // because the greeting holds a zero byte, at which a plain literal would be cut to two bytes.
    bool haveCredentials = !node.username.empty() || !node.password.empty();
    std::string greeting = haveCredentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    co_await asio::async_write(socket, asio::buffer(greeting), asio::use_awaitable);
    std::uint8_t choice[2];
    co_await readExactly(socket, choice, 2);
    if (choice[0] != 0x05)
        throw DialError(socks_reply::kGeneralFailure, "node is not a SOCKS5 server");
    if (choice[1] == 0x00)
        co_return;
    // Covers a node that accepts none of the methods as well as one that picks user/password
    // though it was not offered.
    if (choice[1] != 0x02 || !haveCredentials)
        throw DialError(socks_reply::kGeneralFailure, "node refused every offered method");
    // Each length travels in one byte, so 256 would be sent as 0 and shift everything after it.
    if (node.username.size() > 255 || node.password.size() > 255)
        throw DialError(socks_reply::kGeneralFailure, "node credentials too long");
    // For user "bob" and password "xyz" this builds nine bytes: 01, 03, "bob", 03, "xyz".
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(node.username.size());
    auth += node.username;
    auth += static_cast<char>(node.password.size());
    auth += node.password;
    co_await asio::async_write(socket, asio::buffer(auth), asio::use_awaitable);
    std::uint8_t status[2];
    co_await readExactly(socket, status, 2);
    if (status[1] != 0x00)
        throw DialError(socks_reply::kGeneralFailure, "node rejected the credentials");
}

} // namespace

void bindToInterface(int fd, const std::string &named, const asio::ip::address &destination)
{
    if (destination.is_loopback())
        return;
    if (destination.is_v6() && destination.to_v6().is_v4_mapped() &&
        asio::ip::make_address_v4(asio::ip::v4_mapped, destination.to_v6()).is_loopback())
        return;
    // With no interface named by the host, the core finds the physical one itself.
    const std::string iface = named.empty() ? currentDefaultRouteInterface() : named;
    if (iface.empty())
        return;
    // IFNAMSIZ counts the terminating zero, so a name of exactly that length is already too long.
    if (iface.size() >= IFNAMSIZ) {
        warnOnce(iface, "name too long");
        return;
    }
    // A failure is only logged and the dial continues on an unbound socket, along the system's own
    // routing.
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(), static_cast<socklen_t>(iface.size())) != 0)
        warnOnce(iface, std::strerror(errno));
}

asio::ip::address plainAddress(const asio::ip::address &address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

bool isHostOwnAddress(const asio::ip::address &raw)
{
    const auto address = plainAddress(raw);
    if (address.is_loopback() || address.is_unspecified())
        return true;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool own = false;
    for (ifaddrs *entry = list; entry != nullptr && !own; entry = entry->ifa_next) {
        // An interface without an address is listed with a null pointer here.
        if (entry->ifa_addr == nullptr)
            continue;
        if (entry->ifa_addr->sa_family == AF_INET && address.is_v4()) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
            // The system keeps the address in network byte order while to_uint answers in host
            // order, hence the conversion.
            own = ntohl(in->sin_addr.s_addr) == address.to_v4().to_uint();
        } else if (entry->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
            const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
            // Both sides are rebuilt from bare bytes to drop the scope id, which takes part in
            // address comparison; a link-local address with a scope would otherwise not match its
            // own entry.
            own = asio::ip::address_v6(bytes) == asio::ip::address_v6(address.to_v6().to_bytes());
        }
    }
    ::freeifaddrs(list);
    return own;
}

void refuseHostOwnDestination(const Flow &flow, const std::string &host)
{
    if (!flow.lanClient)
        return;
    // A name fails to parse and passes without a lookup; for a direct dial, connectSocket then
    // checks the addresses it resolves to.
    asio::error_code error;
    const auto address = asio::ip::make_address(host, error);
    if (!error && isHostOwnAddress(address))
        throw DialError(socks_reply::kNotAllowed, "connect " + host + ": this machine is not reachable from the LAN");
}

Task<void> dialDirect(Flow &flow, tcp::socket &socket, const std::string &host, std::uint16_t port)
{
    co_await connectSocket(&flow, socket, host, port, flow.route->iface, flow.lanClient);
}

Task<udp::endpoint> dialViaNode(Flow &flow, tcp::socket &socket, const NodeEndpoint &node, std::uint8_t command,
                                const std::string &host, std::uint16_t port)
{
    // Set before the first suspension, so that closing the flows through the node also reaches one
    // that is still dialing.
    flow.usesNode = true;
    // A name longer than the address field holds is refused, never cut short.
    const auto address = platform::socks5::encodeAddress(host, port);
    if (!address)
        throw DialError(socks_reply::kGeneralFailure, "host name too long for the node");
    // Addresses of this machine are not refused here, since the host dialed is the node's and not
    // the client's destination.
    co_await connectSocket(&flow, socket, node.host, node.port, flow.route->iface);
    // The handshake gets its own limit after the connect's, so the two together may take up to 20
    // seconds.
    Watchdog watchdog(socket.get_executor(), kNodeHandshakeTimeout, [&socket] {
        asio::error_code ignored;
        socket.close(ignored);
    });
    co_await negotiateWithNode(socket, node);
    std::string request("\x05", 1);
    request += static_cast<char>(command);
    // Appended as a character, because appending a literal holding only a zero would add nothing.
    // The port is already part of the encoded address.
    request += '\x00';
    request += *address;
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::uint8_t head[4];
    co_await readExactly(socket, head, 4);
    if (head[0] != 0x05)
        throw DialError(socks_reply::kGeneralFailure, "bad reply from node");
    // Read the bound address even on failure, to keep the stream in step.
    udp::endpoint bound;
    if (head[3] == 0x01) {
        asio::ip::address_v4::bytes_type bytes;
        co_await readExactly(socket, bytes.data(), bytes.size());
        bound.address(asio::ip::address_v4(bytes));
    } else if (head[3] == 0x04) {
        asio::ip::address_v6::bytes_type bytes;
        co_await readExactly(socket, bytes.data(), bytes.size());
        bound.address(asio::ip::address_v6(bytes));
    } else if (head[3] == 0x03) {
        // A bound name is read only to consume it; the result then keeps its default address and
        // gets just the port.
        std::uint8_t length = 0;
        co_await readExactly(socket, &length, 1);
        std::string name(length, '\0');
        co_await readExactly(socket, name.data(), length);
    } else {
        throw DialError(socks_reply::kGeneralFailure, "bad address type from node");
    }
    std::uint8_t portBytes[2];
    co_await readExactly(socket, portBytes, 2);
    // High byte first: 0x1F and 0x90 give 7936 + 144 = 8080.
    bound.port(static_cast<std::uint16_t>(portBytes[0] << 8 | portBytes[1]));
    // The node's own code is passed on, so a refusal there reaches the catcher of the DialError
    // unchanged.
    if (head[1] != socks_reply::kSucceeded)
        throw DialError(head[1], "node answered " + std::to_string(head[1]) + " for " + host);
    co_return bound;
}

// Returning normally is the success; each failure throws. The arguments are taken by value because
// the coroutine uses them after suspending, when a caller's temporaries could be gone.
Task<void> checkNode(NodeEndpoint node, std::string iface)
{
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    co_await connectSocket(nullptr, socket, node.host, node.port, iface);
    Watchdog watchdog(executor, kNodeHandshakeTimeout, [&socket] {
        asio::error_code ignored;
        socket.close(ignored);
    });
    co_await negotiateWithNode(socket, node);
}

Task<std::chrono::microseconds> measureNodeConnect(NodeEndpoint node, std::string iface)
{
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    // Resolve first so that the figure is the connect alone.
    tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(node.host, std::to_string(node.port), asio::use_awaitable);
    auto started = std::chrono::steady_clock::now();
    // Only the first address is measured. It is passed as text, so the resolver inside
    // connectSocket merely parses a literal. A failed connect throws and gives no figure.
    co_await connectSocket(nullptr, socket, endpoints.begin()->endpoint().address().to_string(), node.port, iface);
    co_return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
}

} // namespace vorn::core
