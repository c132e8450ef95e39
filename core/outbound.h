// Outbound connections of a flow: directly to the destination, or through the
// node's SOCKS5 server (RFC 1928, with RFC 1929 user/password when the node
// asks for it). Sockets bind to the interface named by the host's network feed,
// or, when it names none, to the interface of the default route.
#pragma once

#include "core/flow.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vorn::core {

// SOCKS5 reply codes, also used to tell why a dial failed.
namespace socks_reply {
constexpr std::uint8_t kSucceeded = 0x00;
constexpr std::uint8_t kGeneralFailure = 0x01;
constexpr std::uint8_t kNotAllowed = 0x02;
constexpr std::uint8_t kNetworkUnreachable = 0x03;
constexpr std::uint8_t kHostUnreachable = 0x04;
constexpr std::uint8_t kConnectionRefused = 0x05;
constexpr std::uint8_t kTtlExpired = 0x06;
constexpr std::uint8_t kCommandNotSupported = 0x07;
constexpr std::uint8_t kAddressTypeNotSupported = 0x08;
} // namespace socks_reply

struct DialError : std::runtime_error {
    DialError(std::uint8_t reply_, const std::string &what) : std::runtime_error(what), reply(reply_) {}
    std::uint8_t reply;
};

constexpr auto kDialTimeout = 10s;
constexpr auto kNodeHandshakeTimeout = 10s;

// An IPv4 address in IPv6's mapped form as the IPv4 address; others unchanged.
asio::ip::address plainAddress(const asio::ip::address &address);

// Whether the address leads to this machine: loopback, unspecified, or an
// address of one of its interfaces. A LAN client may not reach these.
bool isHostOwnAddress(const asio::ip::address &address);

// Throws DialError(kNotAllowed) when the flow is a LAN client's and the host is
// an address of this machine (a name is checked once resolved, by the dial).
void refuseHostOwnDestination(const Flow &flow, const std::string &host);

// Binds a socket to an interface (SO_BINDTODEVICE). Loopback destinations are
// never bound: they cannot loop into a tunnel and would become unreachable.
void bindToInterface(int fd, const std::string &iface, const asio::ip::address &destination);

// Connects `socket` to host:port (a name is resolved; each address is tried in turn).
Task<void> dialDirect(Flow &flow, tcp::socket &socket, const std::string &host, std::uint16_t port);

// Connects `socket` to the node and runs the SOCKS5 handshake up to the reply
// of the given command (CONNECT 1, UDP ASSOCIATE 3); answers the bound address.
Task<udp::endpoint> dialViaNode(Flow &flow, tcp::socket &socket, const NodeEndpoint &node, std::uint8_t command,
                                const std::string &host, std::uint16_t port);

// Connects to the node and completes the method negotiation (and authentication):
// the node answers like a SOCKS5 server. Used before a connect is reported done.
Task<void> checkNode(NodeEndpoint node, std::string iface);

// Time of one TCP connect to the node. Both run on a strand.
Task<std::chrono::microseconds> measureNodeConnect(NodeEndpoint node, std::string iface);

} // namespace vorn::core
