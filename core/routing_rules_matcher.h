// Which way a flow goes: through the node or directly, by the routing mode and
// the four rule lists. Domains match themselves and their subdomains; IP rules
// are single addresses or CIDR ranges, v4 and v6, and apply to destinations
// given as addresses (a name is never resolved just to match IP rules, so a
// proxied name does not leak to the local resolver).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::core {

enum class Route { Direct, Node };
enum class RoutingMode { Rule, Global };

std::optional<RoutingMode> parseRoutingMode(std::string_view text);
const char *routingModeName(RoutingMode mode);

// An address or range; IPv4 is kept as an IPv4-mapped IPv6 address so that
// one comparison serves both families.
struct IpRange {
    std::array<std::uint8_t, 16> bytes{};
    int prefix = 128;
};

// Parses "1.2.3.4", "10.0.0.0/8", "::1", "fd00::/8" (blanks around are ignored).
std::optional<IpRange> parseIpRange(std::string_view text);
// Parses a literal address, with or without brackets; IPv4-mapped forms count as IPv4.
std::optional<std::array<std::uint8_t, 16>> parseIpAddress(std::string_view text);
bool rangeContains(const IpRange &range, const std::array<std::uint8_t, 16> &address);

// A domain entry as matched: lower case, without a leading "*." or "." and a trailing ".".
std::string normalizeDomainEntry(std::string_view entry);
bool domainMatches(std::string_view host, std::string_view entry);

struct RoutingRules {
    std::vector<std::string> directDomains;
    std::vector<std::string> proxyDomains;
    std::vector<IpRange> directIPs;
    std::vector<IpRange> proxyIPs;
};

enum class RuleList { DirectDomains, ProxyDomains, DirectIPs, ProxyIPs };

// Reads one list as the host passes it: a JSON array of texts. Answers a short
// Chinese error when the text is not such an array or an IP entry is not an
// address or range; the rules are then left unchanged.
std::optional<std::string> applyRuleList(RoutingRules &rules, RuleList list, std::string_view json);

// Global: everything through the node. Rule: the proxy lists first, then the
// direct lists, the rest through the node.
Route decideRoute(RoutingMode mode, const RoutingRules &rules, std::string_view host);

} // namespace vorn::core
