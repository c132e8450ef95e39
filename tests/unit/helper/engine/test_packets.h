// Hand-built IP packets for the engine's tests.
#pragma once

#include "helper/engine/packet.h"

#include <cstring>
#include <string>
#include <vector>

namespace vorn::helper::engine::testing {

using engine::read32;
using engine::write16;
using engine::write32;

// An IP packet carrying one TCP segment (with a window of 65,535 and the given
// options, padded to whole words), checksums filled in.
inline std::vector<uint8_t> tcpPacket(const IpAddress &source, uint16_t sourcePort, const IpAddress &destination,
                                      uint16_t destinationPort, uint32_t seq, uint32_t ack, uint8_t flags,
                                      const std::string &payload = {}, std::vector<uint8_t> options = {})
{
    // Rounds up to a multiple of four: 5 bytes become 8, 4 stay 4, none stay none. The zeros added
    // read as the end of the option list.
    options.resize((options.size() + 3) / 4 * 4, 0);
    const size_t ipHeader = source.family == 4 ? 20 : 40;
    const size_t tcpHeader = 20 + options.size();
    // Zero-filled, so the checksum fields count as zero while the sums are taken.
    std::vector<uint8_t> out(ipHeader + tcpHeader + payload.size(), 0);
    uint8_t *ip = out.data();
    uint8_t *tcp = ip + ipHeader;
    write16(tcp, sourcePort);
    write16(tcp + 2, destinationPort);
    write32(tcp + 4, seq);
    write32(tcp + 8, ack);
    // The header length in 32-bit words sits in the upper four bits: 20 bytes give 0x50, 24 give
    // 0x60.
    tcp[12] = uint8_t(tcpHeader / 4 << 4);
    tcp[13] = flags;
    write16(tcp + 14, 65535);
    if (!options.empty())
        std::memcpy(tcp + 20, options.data(), options.size());
    std::memcpy(tcp + tcpHeader, payload.data(), payload.size());
    // Must follow every other write to the segment, as the sum covers header, options and payload.
    write16(tcp + 16, transportChecksum(source, destination, kProtocolTcp, {tcp, tcpHeader + payload.size()}));
    if (source.family == 4) {
        // Version 4 and a header of five words, so no IP options.
        ip[0] = 0x45;
        write16(ip + 2, uint16_t(out.size()));
        ip[8] = 64;
        ip[9] = kProtocolTcp;
        std::memcpy(ip + 12, source.bytes.data(), 4);
        std::memcpy(ip + 16, destination.bytes.data(), 4);
        // The header checksum: a UDP-style sum over the header alone.
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += uint32_t(ip[i] << 8 | ip[i + 1]);
        // Adds the carries back into the low 16 bits until none is left: 0x2fffe becomes 0x10000,
        // then 1.
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        write16(ip + 10, uint16_t(~sum));
    } else {
        ip[0] = 0x60;
        // Unlike IPv4's total length, this leaves out the 40-byte IP header; IPv6 has no header
        // checksum to fill in either.
        write16(ip + 4, uint16_t(tcpHeader + payload.size()));
        ip[6] = kProtocolTcp;
        ip[7] = 64;
        std::memcpy(ip + 8, source.bytes.data(), 16);
        std::memcpy(ip + 24, destination.bytes.data(), 16);
    }
    return out;
}

} // namespace vorn::helper::engine::testing
