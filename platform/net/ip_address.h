// IP addresses as the route and interface layers carry them: a family and the
// address bytes, parsed and printed with the system's own functions, and the
// netmask arithmetic both layers need.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::net {

enum class Family { V4, V6 };

struct IpAddress {
    Family family = Family::V4;
    std::array<uint8_t, 16> bytes{}; // IPv4 uses the first four

    static IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
    static IpAddress zero(Family family);

    // Dotted IPv4 or textual IPv6 (no zone, no prefix); nothing for other text.
    static std::optional<IpAddress> parse(std::string_view text);

    size_t size() const { return family == Family::V4 ? 4 : 16; }
    int width() const { return family == Family::V4 ? 32 : 128; }
    bool isZero() const;
    bool isLinkLocalV6() const;
    // An IPv6 address of the form ::ffff:a.b.c.d.
    bool isV4Mapped() const;
    // The IPv4 address of an IPv4-mapped IPv6 address (or the IPv4 address itself).
    std::optional<IpAddress> unmapped() const;
    // The IPv4-mapped IPv6 form of an IPv4 address (an IPv6 address unchanged).
    IpAddress mapped() const;

    // The system's text form (inet_ntop).
    std::string text() const;

    bool operator==(const IpAddress &other) const = default;
};

// The netmask of a prefix length for a family; lengths beyond the width give nothing.
std::optional<IpAddress> maskOfLength(Family family, int length);
// The number of leading one bits of a netmask; a mask that is not a run of ones
// followed only by zeros counts as 0.
int maskLength(const IpAddress &mask);
// Whether the mask is a run of ones followed only by zeros.
bool contiguousMask(const IpAddress &mask);
// Whether address lies in network/length (same family).
bool inNetwork(const IpAddress &address, const IpAddress &network, int length);
// The network part of an address under a prefix length.
IpAddress networkOf(const IpAddress &address, int length);

} // namespace vorn::net
