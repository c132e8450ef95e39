/*
 * Converts addresses between text, bytes and netmasks for both families. An IPv4 address built
 * here fills the first four of the sixteen bytes and leaves the rest zero, which equality needs
 * because it compares the whole array. Network membership is built from smaller steps: a prefix
 * length becomes a mask, the mask is applied to both addresses, and the two results are compared.
 */
#include "platform/net/ip_address.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

namespace vorn::net {

IpAddress IpAddress::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    IpAddress address;
    address.bytes[0] = a;
    address.bytes[1] = b;
    address.bytes[2] = c;
    address.bytes[3] = d;
    return address;
}

IpAddress IpAddress::zero(Family family)
{
    IpAddress address;
    address.family = family;
    return address;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text)
{
    if (text.empty() || text.size() > 63)
        return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    IpAddress address;
    if (copy.find(':') == std::string::npos) {
        if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) != 1)
            return std::nullopt;
        return address;
    }
    address.family = Family::V6;
    if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1)
        return std::nullopt;
    return address;
}

bool IpAddress::isZero() const
{
    return std::all_of(bytes.begin(), bytes.begin() + long(size()), [](uint8_t b) { return b == 0; });
}

bool IpAddress::isLinkLocalV6() const
{
    // The test covers fe80::/10: 0xc0 keeps the top two bits of the second byte, so fe80 through
    // febf match and fec0 does not.
    return family == Family::V6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IpAddress::isV4Mapped() const
{
    if (family != Family::V6)
        return false;
    for (int i = 0; i < 10; ++i)
        if (bytes[size_t(i)] != 0)
            return false;
    return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::optional<IpAddress> IpAddress::unmapped() const
{
    if (family == Family::V4)
        return *this;
    if (!isV4Mapped())
        return std::nullopt;
    return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

IpAddress IpAddress::mapped() const
{
    if (family == Family::V6)
        return *this;
    IpAddress address = zero(Family::V6);
    address.bytes[10] = 0xff;
    address.bytes[11] = 0xff;
    std::memcpy(address.bytes.data() + 12, bytes.data(), 4);
    return address;
}

std::string IpAddress::text() const
{
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

std::optional<IpAddress> maskOfLength(Family family, int length)
{
    IpAddress mask = IpAddress::zero(family);
    if (length < 0 || length > mask.width())
        return std::nullopt;
    // Sets bits from the highest down. An IPv4 length of 20 fills two bytes with 0xff and gives
    // the third 0xf0, which is 255.255.240.0.
    for (int bit = 0; bit < length; ++bit)
        mask.bytes[size_t(bit / 8)] |= uint8_t(0x80 >> (bit % 8));
    return mask;
}

bool contiguousMask(const IpAddress &mask)
{
    bool zeroSeen = false;
    for (size_t i = 0; i < mask.size(); ++i)
        for (int bit = 7; bit >= 0; --bit) {
            const bool one = (mask.bytes[i] >> bit) & 1;
            if (one && zeroSeen)
                return false;
            if (!one)
                zeroSeen = true;
        }
    return true;
}

int maskLength(const IpAddress &mask)
{
    // 0 is also the true length of an all-zero mask, so a caller that must tell the two apart has
    // to ask contiguousMask.
    if (!contiguousMask(mask))
        return 0;
    int length = 0;
    for (size_t i = 0; i < mask.size(); ++i)
        for (int bit = 7; bit >= 0; --bit)
            length += (mask.bytes[i] >> bit) & 1;
    return length;
}

IpAddress networkOf(const IpAddress &address, int length)
{
    IpAddress network = address;
    // The clamp keeps the length within what maskOfLength accepts, so the mask always has a value:
    // -1 acts as 0, and 40 on IPv4 acts as 32.
    const auto mask = maskOfLength(address.family, std::clamp(length, 0, address.width()));
    for (size_t i = 0; i < address.size(); ++i)
        network.bytes[i] &= mask->bytes[i];
    return network;
}

bool inNetwork(const IpAddress &address, const IpAddress &network, int length)
{
    if (address.family != network.family)
        return false;
    return networkOf(address, length) == networkOf(network, length);
}

} // namespace vorn::net
