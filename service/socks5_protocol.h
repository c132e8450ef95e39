// SOCKS5 wire format (RFC 1928, RFC 1929) shared by the server and the client:
// constants, address encoding and the UDP request header.
#pragma once

#include "platform/net/socks5_address.h"
#include "service/socket_util.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::service::socks5 {

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kAuthVersion = 0x01;

constexpr uint8_t kMethodNoAuth = 0x00;
constexpr uint8_t kMethodUserPassword = 0x02;
constexpr uint8_t kMethodNoneAcceptable = 0xFF;

constexpr uint8_t kCommandConnect = 0x01;
constexpr uint8_t kCommandBind = 0x02;
constexpr uint8_t kCommandUdpAssociate = 0x03;

using platform::socks5::kAddressDomain;
using platform::socks5::kAddressIPv4;
using platform::socks5::kAddressIPv6;

enum Reply : uint8_t {
    kSucceeded = 0x00,
    kGeneralFailure = 0x01,
    kNotAllowed = 0x02,
    kNetworkUnreachable = 0x03,
    kHostUnreachable = 0x04,
    kConnectionRefused = 0x05,
    kTtlExpired = 0x06,
    kCommandNotSupported = 0x07,
    kAddressTypeNotSupported = 0x08,
};

// A target as a SOCKS5 request carries it: a numeric address or a domain name.
struct Target {
    std::string host; // "127.0.0.1", "::1" or "example.com"
    uint16_t port = 0;
};

// ATYP, address and port of a target (numeric hosts become IPv4/IPv6, others a domain).
// Empty when a domain name is longer than 255 bytes.
std::optional<std::string> encodeAddress(const Target &target);
std::string encodeAddress(const SocketAddress &address);

// Reads ATYP, address and port from a stream; nullopt on a short read, an
// unknown type (*badType set) or an empty domain.
std::optional<Target> readAddress(int fd, bool *badType = nullptr);

// Parses ATYP, address and port at the start of data; returns the bytes used (0 on error).
size_t decodeAddress(std::string_view data, Target &target);

// UDP request header (RSV RSV FRAG) + address + payload.
std::optional<std::string> packUdp(const Target &target, std::string_view payload);
// Splits a UDP request; false for fragments and malformed headers.
bool unpackUdp(std::string_view datagram, Target &target, std::string &payload);

} // namespace vorn::service::socks5
