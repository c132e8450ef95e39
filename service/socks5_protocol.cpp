/*
 * Converts SOCKS5 addresses and UDP headers between wire bytes and Target values. Encoding is
 * delegated to the platform helper, while decoding exists twice: readAddress() pulls bytes from a
 * socket and decodeAddress() parses a buffer already in memory. packUdp() and unpackUdp() put the
 * three leading header bytes around that address format.
 */
#include "service/socks5_protocol.h"

#include "platform/net/socks5_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <span>

namespace vorn::service::socks5 {

std::optional<std::string> encodeAddress(const Target &target)
{
    return platform::socks5::encodeAddress(target.host, target.port);
}

std::string encodeAddress(const SocketAddress &address)
{
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address.storage);
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address.storage);
    // Stays empty for a family other than IPv4 and IPv6, and is passed on like that.
    std::span<const uint8_t> ip;
    if (address.family() == AF_INET6)
        ip = std::span(reinterpret_cast<const uint8_t *>(&v6->sin6_addr), 16);
    else if (address.family() == AF_INET)
        ip = std::span(reinterpret_cast<const uint8_t *>(&v4->sin_addr), 4);
    return platform::socks5::encodeAddress(ip, address.port());
}

std::optional<Target> readAddress(int fd, bool *badType)
{
    if (badType)
        *badType = false;
    // Reads field by field and never past the port, so bytes that follow the address stay in the
    // stream for the next reader.
    uint8_t type = 0;
    if (!readExact(fd, &type, 1))
        return std::nullopt;
    Target target;
    uint8_t bytes[256];
    if (type == kAddressIPv4) {
        if (!readExact(fd, bytes, 4))
            return std::nullopt;
        // Only the host text is wanted here; the port comes later on the wire, hence the 0.
        target.host = SocketAddress::fromIPv4(bytes, 0).host();
    } else if (type == kAddressIPv6) {
        if (!readExact(fd, bytes, 16))
            return std::nullopt;
        target.host = SocketAddress::fromIPv6(bytes, 0).host();
    } else if (type == kAddressDomain) {
        uint8_t length = 0;
        if (!readExact(fd, &length, 1) || length == 0 || !readExact(fd, bytes, length))
            return std::nullopt;
        target.host.assign(reinterpret_cast<const char *>(bytes), length);
    } else {
        if (badType)
            *badType = true;
        return std::nullopt;
    }
    uint8_t port[2];
    if (!readExact(fd, port, 2))
        return std::nullopt;
    // The port is in network byte order: 01 BB gives 1 * 256 + 187 = 443.
    target.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
    return target;
}

size_t decodeAddress(std::string_view data, Target &target)
{
    if (data.empty())
        return 0;
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.data());
    // Offset of the port once the address is skipped. Sizes are checked before target is written,
    // so a 0 return leaves it unchanged.
    size_t used = 1;
    switch (bytes[0]) {
    case kAddressIPv4:
        if (data.size() < 1 + 4 + 2)
            return 0;
        target.host = SocketAddress::fromIPv4(bytes + 1, 0).host();
        used += 4;
        break;
    case kAddressIPv6:
        if (data.size() < 1 + 16 + 2)
            return 0;
        target.host = SocketAddress::fromIPv6(bytes + 1, 0).host();
        used += 16;
        break;
    case kAddressDomain:
        // The length byte may be read only once two bytes are known to exist. "example.com" needs
        // 2 + 11 + 2 = 15 bytes, with the port at offset 13.
        if (data.size() < 2 || bytes[1] == 0 || data.size() < 2u + bytes[1] + 2u)
            return 0;
        target.host.assign(data.data() + 2, bytes[1]);
        used += 1 + bytes[1];
        break;
    default:
        return 0;
    }
    target.port = static_cast<uint16_t>(bytes[used] << 8 | bytes[used + 1]);
    return used + 2;
}

std::optional<std::string> packUdp(const Target &target, std::string_view payload)
{
    auto address = encodeAddress(target);
    if (!address)
        return std::nullopt;
    std::string out(3, '\0');
    out += *address;
    out.append(payload);
    return out;
}

bool unpackUdp(std::string_view datagram, Target &target, std::string &payload)
{
    // The fourth byte is the address type. A nonzero third byte marks a fragment, and there is no
    // reassembly.
    if (datagram.size() < 4 || datagram[0] != 0 || datagram[1] != 0 || datagram[2] != 0)
        return false;
    size_t used = decodeAddress(datagram.substr(3), target);
    if (used == 0)
        return false;
    // For an IPv4 address used is 7, so the payload starts at offset 10; it may be empty.
    payload.assign(datagram.substr(3 + used));
    return true;
}

} // namespace vorn::service::socks5
