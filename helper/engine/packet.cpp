// Header parsing and UDP packet building; see packet.h.
#include "helper/engine/packet.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace vorn::helper::engine {
namespace {

// Adds the bytes as big-endian 16-bit words and leaves the carries in the upper half, so that
// calls can be chained through sum. Each call starts a new word, so every chained piece but the
// last must have an even length. 32 bits are enough for a whole packet: 65,535 bytes make at most
// 32,768 words, which sum to less than 2^31.
uint32_t sumBytes(std::span<const uint8_t> data, uint32_t sum = 0)
{
    size_t i = 0;
    for (; i + 1 < data.size(); i += 2)
        sum += read16(data.data() + i);
    // An odd last byte is the high half of a word padded with zero: 01 02 03 sums to 0x0102 +
    // 0x0300 = 0x0402.
    if (i < data.size())
        sum += uint32_t(data[i]) << 8;
    return sum;
}

uint16_t fold(uint32_t sum)
{
    // Adding the carries back can carry once more, hence the loop: 0x2fffe becomes 0x10000, then
    // 0x0001, and the result is 0xfffe. Data that includes its own correct checksum folds to
    // 0xffff and so returns 0, which is what the parsing code tests for.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// Fills the transport fields of a TCP or UDP packet; false when they do not fit.
bool parseTransport(ParsedPacket &out, std::span<const uint8_t> packet, bool partialChecksum)
{
    // Room is measured to the IP packet's own end, not the span's. parsePacket has made sure that
    // the offset is not beyond that length, so the subtraction cannot wrap.
    const size_t offset = out.transportOffset;
    const size_t available = out.length - offset;
    const uint8_t *t = packet.data() + offset;
    if (out.protocol == kProtocolTcp) {
        if (available < 20)
            return false;
        // The upper four bits count 32-bit words: 0x50 means 5 words, or 20 bytes. buildTcpReset
        // subtracts this length again and relies on the bounds checked here.
        const size_t dataOffset = size_t(t[12] >> 4) * 4;
        if (dataOffset < 20 || dataOffset > available)
            return false;
        out.sourcePort = read16(t);
        out.destinationPort = read16(t + 2);
        out.tcpFlags = t[13];
        return true;
    }
    if (out.protocol == kProtocolUdp) {
        if (available < 8)
            return false;
        const size_t udpLength = read16(t + 4);
        // The UDP length may be shorter than the room in the IP packet; the bytes after it are
        // then left out of both checksum and payload. A length of exactly 8 is an empty datagram.
        if (udpLength < 8 || udpLength > available)
            return false;
        const uint16_t checksum = read16(t + 6);
        // IPv4 may leave the checksum out; IPv6 may not.
        if (!partialChecksum && (checksum != 0 || out.version == 6)) {
            if (checksum == 0)
                return false;
            // The sum runs over the checksum field as well, so an intact datagram gives 0.
            if (transportChecksum(out.source, out.destination, kProtocolUdp, {t, udpLength}) != 0)
                return false;
        }
        out.sourcePort = read16(t);
        out.destinationPort = read16(t + 2);
        out.payloadOffset = offset + 8;
        out.payloadLength = udpLength - 8;
        return true;
    }
    return true;
}

} // namespace

std::string IpAddress::text() const
{
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(family == 4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

std::optional<IpAddress> IpAddress::parse(const std::string &text)
{
    IpAddress address;
    if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1)
        return address;
    address.family = 6;
    if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1)
        return address;
    return std::nullopt;
}

std::string endpointText(const IpAddress &address, uint16_t port)
{
    return address.family == 6 ? "[" + address.text() + "]:" + std::to_string(port)
                               : address.text() + ":" + std::to_string(port);
}

socklen_t toSockaddr(const IpAddress &address, uint16_t port, sockaddr_storage &out)
{
    // Clears what is not set below, such as the IPv6 flow information and scope.
    std::memset(&out, 0, sizeof out);
    if (address.family == 4) {
        auto *in = reinterpret_cast<sockaddr_in *>(&out);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        std::memcpy(&in->sin_addr, address.bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

std::optional<std::pair<IpAddress, uint16_t>> fromSockaddr(const sockaddr_storage &in)
{
    // IPv4 fills only the first 4 bytes. The other 12 must stay zero, because IpAddress compares
    // all 16.
    IpAddress address;
    if (in.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&in);
        std::memcpy(address.bytes.data(), &v4->sin_addr, 4);
        return std::make_pair(address, ntohs(v4->sin_port));
    }
    if (in.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&in);
        address.family = 6;
        std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
        return std::make_pair(address, ntohs(v6->sin6_port));
    }
    return std::nullopt;
}

uint16_t internetChecksum(std::span<const uint8_t> data)
{
    return fold(sumBytes(data));
}

uint16_t transportChecksum(const IpAddress &source, const IpAddress &destination, uint8_t protocol,
                           std::span<const uint8_t> segment)
{
    // Both addresses have an even length, so the chained sums stay aligned to 16-bit words.
    uint32_t sum = sumBytes({source.bytes.data(), source.size()});
    sum = sumBytes({destination.bytes.data(), destination.size()}, sum);
    sum += protocol;
    // The length goes in as two 16-bit halves, as in the IPv6 pseudo header. For IPv4 the upper
    // half is zero, so one formula serves both families.
    sum += uint32_t(segment.size() & 0xffff) + uint32_t(segment.size() >> 16);
    sum = sumBytes(segment, sum);
    return fold(sum);
}

std::optional<ParsedPacket> parsePacket(std::span<const uint8_t> packet, bool partialChecksum)
{
    if (packet.empty())
        return std::nullopt;
    ParsedPacket out;
    const uint8_t *p = packet.data();
    out.version = p[0] >> 4;
    if (out.version == 4) {
        if (packet.size() < 20)
            return std::nullopt;
        const size_t headerLength = size_t(p[0] & 0x0f) * 4;
        const size_t totalLength = read16(p + 2);
        // Together these keep header length <= total length <= span size, which the checksum below
        // and parseTransport need to stay within the bytes.
        if (headerLength < 20 || totalLength < headerLength || totalLength > packet.size())
            return std::nullopt;
        if (fold(sumBytes({p, headerLength})) != 0)
            return std::nullopt;
        out.length = totalLength;
        out.protocol = p[9];
        out.source.family = out.destination.family = 4;
        std::memcpy(out.source.bytes.data(), p + 12, 4);
        std::memcpy(out.destination.bytes.data(), p + 16, 4);
        out.transportOffset = headerLength;
        const uint16_t fragmentField = read16(p + 6);
        // Either the more-fragments bit or a nonzero offset marks a fragment; the don't-fragment
        // bit (0x4000) does not count.
        out.fragment = (fragmentField & 0x2000) != 0 || (fragmentField & 0x1fff) != 0;
        // Leaves before the transport layer is read: a later fragment has no TCP or UDP header,
        // and a first one carries the UDP length of the whole datagram, which would not fit.
        if (out.fragment)
            return out;
    } else if (out.version == 6) {
        if (packet.size() < 40)
            return std::nullopt;
        const size_t payloadLength = read16(p + 4);
        // The IPv6 length field does not count the fixed 40-byte header.
        if (40 + payloadLength > packet.size())
            return std::nullopt;
        out.length = 40 + payloadLength;
        out.protocol = p[6];
        out.source.family = out.destination.family = 6;
        std::memcpy(out.source.bytes.data(), p + 8, 16);
        std::memcpy(out.destination.bytes.data(), p + 24, 16);
        out.transportOffset = 40;
    } else {
        return std::nullopt;
    }
    if (!parseTransport(out, packet, partialChecksum))
        return std::nullopt;
    return out;
}

std::vector<uint8_t> buildUdpPacket(const IpAddress &source, uint16_t sourcePort, const IpAddress &destination,
                                    uint16_t destinationPort, std::span<const uint8_t> payload)
{
    static uint16_t nextId = 1;
    const size_t ipHeader = source.family == 4 ? 20 : 40;
    // The length fields hold 16 bits, so the payload must not exceed 65,507 bytes for IPv4 (65,535
    // - 20 - 8) or 65,527 for IPv6.
    const size_t udpLength = 8 + payload.size();
    // The zero fill matters: both checksum fields must be zero while their sums are taken.
    std::vector<uint8_t> out(ipHeader + udpLength, 0);
    uint8_t *ip = out.data();
    if (source.family == 4) {
        ip[0] = 0x45;
        write16(ip + 2, uint16_t(out.size()));
        write16(ip + 4, nextId++);
        ip[8] = 64;
        ip[9] = kProtocolUdp;
        std::memcpy(ip + 12, source.bytes.data(), 4);
        std::memcpy(ip + 16, destination.bytes.data(), 4);
        // Comes after the other header fields, since it covers them all.
        write16(ip + 10, fold(sumBytes({ip, 20})));
    } else {
        ip[0] = 0x60;
        write16(ip + 4, uint16_t(udpLength));
        ip[6] = kProtocolUdp;
        ip[7] = 64;
        std::memcpy(ip + 8, source.bytes.data(), 16);
        std::memcpy(ip + 24, destination.bytes.data(), 16);
    }
    uint8_t *udp = ip + ipHeader;
    write16(udp, sourcePort);
    write16(udp + 2, destinationPort);
    write16(udp + 4, uint16_t(udpLength));
    // An empty span may have a null pointer, which memcpy must not be given.
    if (!payload.empty())
        std::memcpy(udp + 8, payload.data(), payload.size());
    uint16_t checksum = transportChecksum(source, destination, kProtocolUdp, {udp, udpLength});
    // Zero in this field means "no checksum", so a computed zero is sent as 0xffff, which is equal
    // to it in ones'-complement arithmetic.
    write16(udp + 6, checksum == 0 ? 0xffff : checksum);
    return out;
}

namespace {

std::vector<uint8_t> tcpHeaderOnly(const IpAddress &source, uint16_t sourcePort, const IpAddress &destination,
                                   uint16_t destinationPort, uint32_t seq, uint32_t ack, uint8_t flags)
{
    const size_t ipHeader = source.family == 4 ? 20 : 40;
    std::vector<uint8_t> out(ipHeader + 20, 0);
    uint8_t *ip = out.data();
    uint8_t *tcp = ip + ipHeader;
    write16(tcp, sourcePort);
    write16(tcp + 2, destinationPort);
    write32(tcp + 4, seq);
    write32(tcp + 8, ack);
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    // Ports, numbers and flags must be in place by now. Unlike in UDP, a result of zero has no
    // special meaning and is sent as it is.
    write16(tcp + 16, transportChecksum(source, destination, kProtocolTcp, {tcp, 20}));
    if (source.family == 4) {
        ip[0] = 0x45;
        write16(ip + 2, uint16_t(out.size()));
        ip[8] = 64;
        ip[9] = kProtocolTcp;
        std::memcpy(ip + 12, source.bytes.data(), 4);
        std::memcpy(ip + 16, destination.bytes.data(), 4);
        write16(ip + 10, fold(sumBytes({ip, 20})));
    } else {
        ip[0] = 0x60;
        write16(ip + 4, 20);
        ip[6] = kProtocolTcp;
        ip[7] = 64;
        std::memcpy(ip + 8, source.bytes.data(), 16);
        std::memcpy(ip + 24, destination.bytes.data(), 16);
    }
    return out;
}

} // namespace

std::optional<std::vector<uint8_t>> buildTcpReset(const ParsedPacket &parsed, std::span<const uint8_t> packet)
{
    if (parsed.protocol != kProtocolTcp || (parsed.tcpFlags & kTcpRst) || parsed.fragment)
        return std::nullopt;
    // packet must be the span that parsed was read from; its offsets are used here without another
    // check.
    const uint8_t *in = packet.data() + parsed.transportOffset;
    const size_t dataOffset = size_t(in[12] >> 4) * 4;
    uint32_t segmentLength = uint32_t(parsed.length - parsed.transportOffset - dataOffset);
    // SYN and FIN each take up one sequence number. A bare SYN with sequence number 1000 in a
    // 40-byte IPv4 packet has 40 - 20 - 20 = 0 bytes of data, counts as 1, and is acknowledged
    // with 1001.
    if (parsed.tcpFlags & kTcpSyn)
        ++segmentLength;
    if (parsed.tcpFlags & kTcpFin)
        ++segmentLength;
    if (parsed.tcpFlags & kTcpAck)
        return tcpHeaderOnly(parsed.destination, parsed.destinationPort, parsed.source, parsed.sourcePort,
                             read32(in + 8), 0, kTcpRst);
    // The sum wraps at 2^32, as TCP sequence numbers do.
    return tcpHeaderOnly(parsed.destination, parsed.destinationPort, parsed.source, parsed.sourcePort, 0,
                         read32(in + 4) + segmentLength, kTcpRst | kTcpAck);
}

std::vector<uint8_t> buildTcpReset(const IpAddress &source, uint16_t sourcePort, const IpAddress &destination,
                                   uint16_t destinationPort, uint32_t seq)
{
    return tcpHeaderOnly(source, sourcePort, destination, destinationPort, seq, 0, kTcpRst);
}

} // namespace vorn::helper::engine
