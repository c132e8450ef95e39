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
#include <vector>

namespace vorn::helper::engine {

// An IPv4 or IPv6 address in network byte order (IPv4 uses the first 4 bytes).
struct IpAddress {
    int family = 4; // 4 or 6
    std::array<uint8_t, 16> bytes{};

    bool operator==(const IpAddress &) const = default;
    size_t size() const { return family == 4 ? 4 : 16; }
    std::string text() const;
    static std::optional<IpAddress> parse(const std::string &text);
};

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

// The ones'-complement checksum of the transport layer with its pseudo header.
uint16_t transportChecksum(const IpAddress &source, const IpAddress &destination, uint8_t protocol,
                           std::span<const uint8_t> segment);

} // namespace vorn::helper::engine
