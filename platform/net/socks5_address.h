// The SOCKS5 address field (RFC 1928): ATYP, the address and the port in
// network order, as requests, replies and UDP headers carry it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn::platform::socks5 {

inline constexpr std::uint8_t kAddressIPv4 = 0x01;
inline constexpr std::uint8_t kAddressDomain = 0x03;
inline constexpr std::uint8_t kAddressIPv6 = 0x04;

// The field for host:port. An IPv4 or IPv6 literal (brackets and an IPv6 zone
// allowed) goes as its bytes, any other host as a domain name; nothing for an
// empty host or a name longer than the field's 255 bytes.
std::optional<std::string> encodeAddress(std::string_view host, std::uint16_t port);

// The field for an address given as its bytes: 4 for IPv4, 16 for IPv6; any
// other size goes as the IPv4 address 0.0.0.0.
std::string encodeAddress(std::span<const std::uint8_t> ip, std::uint16_t port);

} // namespace vorn::platform::socks5
