// IP packets as they cross the TUN device: parsing of the headers the engine
// routes on (IPv4, IPv6, TCP, UDP) with every length and checksum checked, and
// the building of the UDP packets written back to the device. Pure functions on
// byte spans, so that malformed input can be tested without a device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace vorn::helper::engine {

// Numbers in network byte order.
inline uint16_t read16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t read32(const uint8_t *p)
{
    return uint32_t(read16(p)) << 16 | read16(p + 2);
}
inline void write16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void write32(uint8_t *p, uint32_t v)
{
    write16(p, uint16_t(v >> 16));
    write16(p + 2, uint16_t(v));
}

// An IPv4 or IPv6 address in network byte order (IPv4 uses the first 4 bytes).
struct IpAddress {
    int family = 4; // 4 or 6
    std::array<uint8_t, 16> bytes{};

    bool operator==(const IpAddress &) const = default;
    size_t size() const { return family == 4 ? 4 : 16; }
    std::string text() const;
    static std::optional<IpAddress> parse(const std::string &text);
};

// "address:port", or "[address]:port" for IPv6, for the log.
std::string endpointText(const IpAddress &address, uint16_t port);
// To and from the socket layer's addresses (IPv4 and IPv6 only).
socklen_t toSockaddr(const IpAddress &address, uint16_t port, sockaddr_storage &out);
std::optional<std::pair<IpAddress, uint16_t>> fromSockaddr(const sockaddr_storage &in);

enum : uint8_t { kProtocolTcp = 6, kProtocolUdp = 17 };
enum : uint8_t { kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10 };

struct ParsedPacket {
    int version = 4;
    uint8_t protocol = 0;
    IpAddress source;
    IpAddress destination;
    size_t length = 0;          // the IP packet's own length (trailing bytes beyond it are ignored)
    size_t transportOffset = 0; // where the TCP or UDP header starts
    bool fragment = false;      // an IPv4 fragment (TCP and UDP fields are then unset)
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    uint8_t tcpFlags = 0;
    size_t payloadOffset = 0; // UDP payload
    size_t payloadLength = 0;

    bool isSyn() const { return protocol == kProtocolTcp && (tcpFlags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn; }
};

// Nothing when the packet is truncated, has inconsistent lengths or a wrong IPv4
// header or UDP checksum, or carries TCP or UDP headers that do not fit. Other
// protocols are returned with their number (the caller drops them). IPv6 packets
// whose first next-header is not TCP or UDP are returned with that number too.
// A packet whose transport checksum is still to be completed (a device's
// checksum offload: the field holds the pseudo header's sum) is read with
// partialChecksum, which skips the UDP checksum check.
std::optional<ParsedPacket> parsePacket(std::span<const uint8_t> packet, bool partialChecksum = false);

// An IPv4 or IPv6 packet carrying one UDP datagram, checksums filled in. Both
// addresses must be of one family.
std::vector<uint8_t> buildUdpPacket(const IpAddress &source, uint16_t sourcePort, const IpAddress &destination,
                                    uint16_t destinationPort, std::span<const uint8_t> payload);

// The reset that answers a TCP segment of no connection (RFC 793): from its
// destination to its source, with the sequence number it acknowledged, or else
// acknowledging it. Nothing for a reset. Checksums filled in.
std::optional<std::vector<uint8_t>> buildTcpReset(const ParsedPacket &parsed, std::span<const uint8_t> packet);

// A bare reset from source to destination with the given sequence number.
std::vector<uint8_t> buildTcpReset(const IpAddress &source, uint16_t sourcePort, const IpAddress &destination,
                                   uint16_t destinationPort, uint32_t seq);

// The ones'-complement checksum of bytes (an IPv4 header's, with its field zero).
uint16_t internetChecksum(std::span<const uint8_t> data);

// The ones'-complement checksum of the transport layer with its pseudo header.
uint16_t transportChecksum(const IpAddress &source, const IpAddress &destination, uint8_t protocol,
                           std::span<const uint8_t> segment);

} // namespace vorn::helper::engine
