/*
 * Serves one SOCKS5 client from its method list to the end of its traffic. serveSocks5 negotiates
 * under a watchdog, reads the request, then either opens an upstream and relays the stream or
 * hands over to serveUdpAssociate. For UDP, one loop reads the client's datagrams and picks a
 * route for each, while separate tasks carry answers back. These tasks share the Flow, which owns
 * the sockets, and are spawned on its strand; they stop when a receive is aborted or the flow is
 * marked closed.
 */
#include "core/socks5_server.h"

#include "core/core_log.h"
#include "core/outbound.h"
#include "core/relay.h"
#include "platform/net/socks5_address.h"

#include <map>

namespace vorn::core {
namespace {

constexpr auto kHandshakeTimeout = 20s;
constexpr std::uint8_t kCommandConnect = 0x01;
constexpr std::uint8_t kCommandUdpAssociate = 0x03;
constexpr std::size_t kMaxDatagram = 65535;

// The family is tested on the result of plainAddress, not on the raw address, so that result
// decides whether 4 or 16 address bytes are encoded.
std::string encodeEndpoint(const asio::ip::address &rawAddress, std::uint16_t port)
{
    const auto address = plainAddress(rawAddress);
    if (address.is_v4())
        return platform::socks5::encodeAddress(address.to_v4().to_bytes(), port);
    return platform::socks5::encodeAddress(address.to_v6().to_bytes(), port);
}

// The socket and address are held by reference across the write, so the caller must await the call
// while both are alive.
Task<void> sendReply(tcp::socket &client, std::uint8_t code, const asio::ip::address &address, std::uint16_t port)
{
    // Layout: version, reply code, a reserved zero, then the encoded address and port.
    std::string reply("\x05", 1);
    reply += static_cast<char>(code);
    reply += '\x00';
    reply += encodeEndpoint(address, port);
    co_await asio::async_write(client, asio::buffer(reply), asio::use_awaitable);
}

struct Destination {
    std::string host;
    std::uint16_t port = 0;
};

// Reads ATYP, address and port from the stream.
Task<std::optional<Destination>> readDestination(tcp::socket &client)
{
    std::uint8_t type = 0;
    co_await asio::async_read(client, asio::buffer(&type, 1), asio::use_awaitable);
    Destination destination;
    if (type == 0x01) {
        asio::ip::address_v4::bytes_type bytes;
        co_await asio::async_read(client, asio::buffer(bytes), asio::use_awaitable);
        destination.host = asio::ip::address_v4(bytes).to_string();
    } else if (type == 0x04) {
        asio::ip::address_v6::bytes_type bytes;
        co_await asio::async_read(client, asio::buffer(bytes), asio::use_awaitable);
        destination.host = asio::ip::address_v6(bytes).to_string();
    } else if (type == 0x03) {
        // One length byte limits the name to 255 bytes. The string is resized first because
        // asio::buffer covers just its current size.
        std::uint8_t length = 0;
        co_await asio::async_read(client, asio::buffer(&length, 1), asio::use_awaitable);
        destination.host.resize(length);
        co_await asio::async_read(client, asio::buffer(destination.host), asio::use_awaitable);
    } else {
        // Without a known type the length of the address is unknown, so reading stops here and the
        // caller refuses the request.
        co_return std::nullopt;
    }
    std::uint8_t port[2];
    co_await asio::async_read(client, asio::buffer(port, 2), asio::use_awaitable);
    // The port arrives high byte first: 0x01 0xBB gives 443.
    destination.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
    co_return destination;
}

// Parses the SOCKS5 UDP header; answers the destination and the payload offset.
std::optional<std::pair<Destination, std::size_t>> parseDatagram(const std::uint8_t *data, std::size_t size)
{
    if (size < 4 || data[0] != 0 || data[1] != 0 || data[2] != 0) // fragments are not supported
        return std::nullopt;
    Destination destination;
    std::size_t offset = 4;
    // The 6 bytes are a 4-byte address plus the port; the IPv6 case needs 16 + 2 in the same way.
    // A header that is too short falls through to the refusal at the end.
    if (data[3] == 0x01 && size >= offset + 6) {
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), data + offset, 4);
        destination.host = asio::ip::address_v4(bytes).to_string();
        offset += 4;
    } else if (data[3] == 0x04 && size >= offset + 18) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), data + offset, 16);
        destination.host = asio::ip::address_v6(bytes).to_string();
        // The order of the tests matters: the length byte must be inside the datagram before it is
        // read. An 11-byte name needs 4 + 1 + 11 + 2 = 18 bytes in all, and an empty name is
        // refused.
        offset += 16;
    } else if (data[3] == 0x03 && size >= offset + 1 && size >= offset + 1 + data[offset] + 2 && data[offset] > 0) {
        destination.host.assign(reinterpret_cast<const char *>(data + offset + 1), data[offset]);
        offset += 1 + data[offset];
    } else {
        return std::nullopt;
    }
    destination.port = static_cast<std::uint16_t>(data[offset] << 8 | data[offset + 1]);
    // The payload starts after the port, at offset 10 for an IPv4 destination; it may be empty.
    return std::make_pair(destination, offset + 2);
}

// The relay of one UDP association: client datagrams go out directly or through
// the node's own UDP association; answers come back with the SOCKS5 header.
class UdpAssociation : public std::enable_shared_from_this<UdpAssociation> {
public:
    explicit UdpAssociation(std::shared_ptr<Flow> flow) : _flow(std::move(flow)) {}

    // The relay's frame holds the association: the tasks that receive answers
    // hold it too and may end first when the flow closes.
    static Task<void> run(std::shared_ptr<UdpAssociation> self, asio::ip::address clientAddress)
    {
        co_await self->relayClientDatagrams(std::move(clientAddress));
    }

private:
    Task<void> relayClientDatagrams(asio::ip::address clientAddress)
    {
        // Kept in the same form as the sender addresses compared with it below, so that equal
        // hosts compare equal.
        _clientAddress = plainAddress(clientAddress);
        std::vector<std::uint8_t> buffer(kMaxDatagram);
        udp::endpoint sender;
        for (;;) {
            // Errors come back as values, so a failed receive can be skipped without leaving the
            // loop; only an abort or a closed flow ends it.
            auto [error, size] = co_await _flow->udpClient->async_receive_from(
                asio::buffer(buffer), sender, asio::experimental::as_tuple(asio::use_awaitable));
            if (error == asio::error::operation_aborted || _flow->closed)
                co_return;
            if (error)
                continue;
            if (plainAddress(sender.address()) != _clientAddress)
                continue; // only the client that asked for the association may use it
            // Answers go to the port the client last sent from, so this is set only after the
            // address check and before anything is forwarded.
            _clientEndpoint = sender;
            auto parsed = parseDatagram(buffer.data(), size);
            if (!parsed)
                continue;
            const auto &[destination, payloadOffset] = *parsed;
            // UDP has no reply to carry a failure, so an exception costs this one datagram and the
            // association goes on.
            try {
                refuseHostOwnDestination(*_flow, destination.host);
                // The node gets the packet with its SOCKS5 header, which names the destination; a
                // direct target gets only the payload.
                if (decideRoute(_flow->route->mode, _flow->route->rules, destination.host) == Route::Node)
                    co_await sendThroughNode(buffer.data(), size);
                else
                    co_await sendDirect(destination, buffer.data() + payloadOffset, size - payloadOffset);
            } catch (const std::exception &error) {
                logWarn(std::string("udp datagram dropped: ") + error.what());
            }
        }
    }

    // The first datagram for the node opens the association there, and later ones reuse it. With
    // no node selected the datagram is dropped silently.
    Task<void> sendThroughNode(const std::uint8_t *packet, std::size_t size)
    {
        if (!_flow->route->node)
            co_return;
        if (!_nodeRelay) {
            // A failed dial is not repeated for the life of this association; otherwise every
            // further datagram would start another one.
            if (_nodeFailed)
                co_return;
            try {
                udp::endpoint bound = co_await dialViaNode(*_flow, _flow->nodeControl, *_flow->route->node,
                                                           kCommandUdpAssociate, "0.0.0.0", 0);
                if (bound.address().is_unspecified())
                    bound.address(_flow->nodeControl.remote_endpoint().address());
                // The socket is opened for the family of this address, so it must have its final
                // form before open.
                bound.address(plainAddress(bound.address()));
                _flow->udpNode.emplace(_flow->strand);
                _flow->udpNode->open(bound.protocol());
                bindToInterface(_flow->udpNode->native_handle(), _flow->route->iface, bound.address());
                // Set last, so that a value here means the socket is open and set up.
                _nodeRelay = bound;
            } catch (...) {
                _nodeFailed = true;
                throw;
            }
            // Both tasks start once, after _nodeRelay is set, because receiveFromNode dereferences
            // it. Each holds a shared pointer that keeps this object alive.
            asio::co_spawn(_flow->strand, receiveFromNode(shared_from_this()), asio::detached);
            asio::co_spawn(_flow->strand, watchNodeControl(shared_from_this()), asio::detached);
        }
        co_await _flow->udpNode->async_send_to(asio::buffer(packet, size), *_nodeRelay, asio::use_awaitable);
    }

    Task<void> sendDirect(const Destination &destination, const std::uint8_t *payload, std::size_t size)
    {
        udp::endpoint target;
        // The cache is keyed by host alone. The port is filled in on the local copy below, so one
        // entry serves all ports of a host.
        if (auto cached = _resolved.find(destination.host); cached != _resolved.end()) {
            target = cached->second;
        } else {
            udp::resolver resolver(_flow->strand);
            auto results = co_await resolver.async_resolve(destination.host, "0", asio::use_awaitable);
            target = results.begin()->endpoint();
            target.address(plainAddress(target.address()));
            // Keeps the map to at most 257 entries by dropping them all at once; hosts still in
            // use are simply resolved again.
            if (_resolved.size() > 256)
                _resolved.clear();
            _resolved[destination.host] = target;
        }
        target.port(destination.port);
        // Checks the resolved address, so a name that leads to this machine is refused too, and
        // repeats the check for cached entries. The throw ends in the catch of
        // relayClientDatagrams.
        if (_flow->lanClient && isHostOwnAddress(target.address()))
            throw DialError(socks_reply::kNotAllowed,
                            destination.host + ": this machine is not reachable from the LAN");
        // Each family has its own socket, opened at its first datagram together with its receiving
        // task. The pointer given to that task refers into the Flow, which the shared association
        // keeps alive.
        std::optional<udp::socket> &socket = target.address().is_v4() ? _flow->udpDirect4 : _flow->udpDirect6;
        if (!socket) {
            socket.emplace(_flow->strand);
            socket->open(target.protocol());
            bindToInterface(socket->native_handle(), _flow->route->iface, target.address());
            asio::co_spawn(_flow->strand, receiveDirect(shared_from_this(), &*socket), asio::detached);
        }
        co_await socket->async_send_to(asio::buffer(payload, size), target, asio::use_awaitable);
    }

    static Task<void> receiveDirect(std::shared_ptr<UdpAssociation> self, udp::socket *socket)
    {
        std::vector<std::uint8_t> buffer(kMaxDatagram);
        udp::endpoint sender;
        for (;;) {
            auto [error, size] = co_await socket->async_receive_from(asio::buffer(buffer), sender,
                                                                     asio::experimental::as_tuple(asio::use_awaitable));
            if (error == asio::error::operation_aborted || self->_flow->closed)
                co_return;
            if (error || !self->_clientEndpoint)
                continue;
            // The explicit length is needed: built from the literal alone, the string would end at
            // the first zero byte and be empty.
            std::string packet("\x00\x00\x00", 3);
            // The header of an answer names the peer that sent it, so the client can tell its
            // destinations apart.
            packet += encodeEndpoint(sender.address(), sender.port());
            packet.append(reinterpret_cast<const char *>(buffer.data()), size);
            // The result is ignored, so a failed send loses one answer and not the receiving loop.
            co_await self->_flow->udpClient->async_send_to(asio::buffer(packet), *self->_clientEndpoint,
                                                           asio::experimental::as_tuple(asio::use_awaitable));
        }
    }

    static Task<void> receiveFromNode(std::shared_ptr<UdpAssociation> self)
    {
        std::vector<std::uint8_t> buffer(kMaxDatagram);
        udp::endpoint sender;
        for (;;) {
            auto [error, size] = co_await self->_flow->udpNode->async_receive_from(
                asio::buffer(buffer), sender, asio::experimental::as_tuple(asio::use_awaitable));
            if (error == asio::error::operation_aborted || self->_flow->closed || !self->_flow->udpNode->is_open())
                co_return;
            // Datagrams from an address other than the relay's are dropped. Accepted ones are
            // passed on unchanged, since they already carry the SOCKS5 header.
            if (error || !self->_clientEndpoint || plainAddress(sender.address()) != self->_nodeRelay->address())
                continue;
            co_await self->_flow->udpClient->async_send_to(asio::buffer(buffer.data(), size), *self->_clientEndpoint,
                                                           asio::experimental::as_tuple(asio::use_awaitable));
        }
    }

    // The node keeps its association while the control connection lives.
    static Task<void> watchNodeControl(std::shared_ptr<UdpAssociation> self)
    {
        std::uint8_t byte;
        // Any outcome of this single read, be it a byte, end of stream or an error, closes the
        // whole flow.
        co_await self->_flow->nodeControl.async_read_some(asio::buffer(&byte, 1),
                                                          asio::experimental::as_tuple(asio::use_awaitable));
        self->_flow->closeAll();
    }

    std::shared_ptr<Flow> _flow;
    asio::ip::address _clientAddress;
    // Empty until the client's first accepted datagram; before that there is nowhere to send
    // answers.
    std::optional<udp::endpoint> _clientEndpoint;
    std::optional<udp::endpoint> _nodeRelay;
    bool _nodeFailed = false;
    std::map<std::string, udp::endpoint> _resolved;
};

Task<void> serveUdpAssociate(std::shared_ptr<Flow> flow)
{
    tcp::endpoint local = flow->client.local_endpoint();
    asio::ip::address clientAddress = flow->client.remote_endpoint().address();
    flow->udpClient.emplace(flow->strand);
    // Uses the local address the client already reached over TCP, and port 0 lets the system
    // choose a free port. The bind must come before the reply, which reports that port.
    udp::endpoint relayEndpoint(local.address(), 0);
    flow->udpClient->open(relayEndpoint.protocol());
    flow->udpClient->bind(relayEndpoint);
    co_await sendReply(flow->client, socks_reply::kSucceeded, local.address(),
                       flow->udpClient->local_endpoint().port());
    auto association = std::make_shared<UdpAssociation>(flow);
    asio::co_spawn(flow->strand, UdpAssociation::run(association, clientAddress), asio::detached);
    // The association lasts as long as the client's TCP connection.
    std::uint8_t byte;
    // Bytes on the control connection are read and discarded; end of stream arrives as an error
    // and leaves the loop.
    for (;;) {
        auto [error, bytes] = co_await flow->client.async_read_some(asio::buffer(&byte, 1),
                                                                    asio::experimental::as_tuple(asio::use_awaitable));
        if (error)
            break;
    }
    flow->closeAll();
}

} // namespace

// Fills flow.upstream or throws; a missing node is a DialError, which serveSocks5 turns into a
// reply.
Task<tcp::endpoint> openUpstream(Flow &flow, const std::string &host, std::uint16_t port)
{
    refuseHostOwnDestination(flow, host);
    if (decideRoute(flow.route->mode, flow.route->rules, host) == Route::Node) {
        if (!flow.route->node)
            throw DialError(socks_reply::kGeneralFailure, "no node selected");
        co_await dialViaNode(flow, flow.upstream, *flow.route->node, kCommandConnect, host, port);
        co_return tcp::endpoint();
    }
    co_await dialDirect(flow, flow.upstream, host, port);
    co_return flow.upstream.local_endpoint();
}

Task<void> serveSocks5(std::shared_ptr<Flow> flow)
{
    tcp::socket &client = flow->client;
    std::optional<Watchdog> watchdog;
    // The limit covers the negotiation and the dial together. The callback holds its own reference
    // to the flow, so the flow exists whenever it fires.
    watchdog.emplace(flow->strand, kHandshakeTimeout, [flow] { flow->closeAll(); });

    std::uint8_t methodCount = 0;
    co_await asio::async_read(client, asio::buffer(&methodCount, 1), asio::use_awaitable);
    std::vector<std::uint8_t> methods(methodCount);
    co_await asio::async_read(client, asio::buffer(methods), asio::use_awaitable);
    // An empty method list also ends up here as not offered and gets 0xff, after which the
    // connection is given up.
    bool noAuthOffered = std::find(methods.begin(), methods.end(), 0x00) != methods.end();
    std::uint8_t choice[2] = {0x05, static_cast<std::uint8_t>(noAuthOffered ? 0x00 : 0xff)};
    co_await asio::async_write(client, asio::buffer(choice), asio::use_awaitable);
    if (!noAuthOffered)
        co_return;

    std::uint8_t head[3];
    // Version, command and a reserved byte. The destination is read before the command is judged,
    // so a refusal follows a fully read request.
    co_await asio::async_read(client, asio::buffer(head), asio::use_awaitable);
    auto destination = co_await readDestination(client);
    asio::ip::address none = asio::ip::address_v4::any();
    if (head[0] != 0x05 || !destination) {
        co_await sendReply(client, socks_reply::kAddressTypeNotSupported, none, 0);
        co_return;
    }
    if (head[1] == kCommandUdpAssociate) {
        // An association may outlast the handshake limit, so the watchdog must go first. The
        // requested destination is not used for UDP.
        watchdog.reset();
        co_await serveUdpAssociate(flow);
        co_return;
    }
    if (head[1] != kCommandConnect) {
        co_await sendReply(client, socks_reply::kCommandNotSupported, none, 0);
        co_return;
    }
    tcp::endpoint bound;
    // co_await is not allowed inside a catch handler, so the reply code is carried out of it and
    // sent below.
    std::optional<std::uint8_t> failure;
    try {
        bound = co_await openUpstream(*flow, destination->host, destination->port);
    } catch (const DialError &error) {
        logWarn(std::string("socks connect failed: ") + error.what());
        failure = error.reply;
    }
    if (failure) {
        // The flow may have been closed during the dial, for example by the watchdog; then no
        // reply is attempted.
        if (!flow->closed)
            co_await sendReply(client, *failure, none, 0);
        co_return;
    }
    // The reply must be written before the relay starts, or upstream bytes could reach the client
    // ahead of it.
    co_await sendReply(client, socks_reply::kSucceeded, bound.address(), bound.port());
    watchdog.reset();
    co_await relayBoth(client, flow->upstream);
}

} // namespace vorn::core
