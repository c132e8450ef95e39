/*
 * Builds the SOCKS5 address field as raw bytes. The text overload tries the host as an IPv4 and
 * then an IPv6 literal, handing the bytes to the other overload, and falls back to a domain name.
 */
#include "platform/net/socks5_address.h"

#include <arpa/inet.h>

#include <array>

namespace vorn::platform::socks5 {
namespace {

// High byte first: port 443 becomes 0x01 0xBB.
void appendPort(std::string &out, std::uint16_t port)
{
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xFF));
}

} // namespace

std::optional<std::string> encodeAddress(std::string_view host, std::uint16_t port)
{
    std::string bare(host);
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET, bare.c_str(), bytes.data()) == 1)
        return encodeAddress(std::span(bytes.data(), 4), port);
    // inet_pton knows no zones, so fe80::1%eth0 is parsed as fe80::1 and the zone is dropped.
    if (inet_pton(AF_INET6, bare.substr(0, bare.find('%')).c_str(), bytes.data()) == 1)
        return encodeAddress(std::span(bytes.data(), 16), port);
    if (host.empty() || host.size() > 255)
        return std::nullopt;
    std::string out;
    out.push_back(static_cast<char>(kAddressDomain));
    // The length takes one byte, hence the limit of 255 above.
    out.push_back(static_cast<char>(host.size()));
    out += host;
    appendPort(out, port);
    return out;
}

std::string encodeAddress(std::span<const std::uint8_t> ip, std::uint16_t port)
{
    std::string out;
    if (ip.size() == 16) {
        out.push_back(static_cast<char>(kAddressIPv6));
        out.append(reinterpret_cast<const char *>(ip.data()), 16);
    } else {
        // The type byte must agree with the four bytes that follow, whatever size came in.
        out.push_back(static_cast<char>(kAddressIPv4));
        if (ip.size() == 4)
            out.append(reinterpret_cast<const char *>(ip.data()), 4);
        else
            out.append(4, '\0');
    }
    appendPort(out, port);
    return out;
}

} // namespace vorn::platform::socks5
