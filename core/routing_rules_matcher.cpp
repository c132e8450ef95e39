/*
 * Turns rule texts into comparable forms and decides a flow's route from them. applyRuleList fills
 * one list at a time, storing domains normalized and IP entries as 16-byte ranges. decideRoute
 * brings the destination into the same form and tests it against either the domain lists or the IP
 * lists, depending on whether it parses as an address. Matching relies on both sides having gone
 * through the same normalization.
 */
#include "core/routing_rules_matcher.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

namespace vorn::core {
namespace {

std::string_view trim(std::string_view text)
{
    // isspace is undefined for negative values, so a plain char must go through unsigned char
    // first.
    auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

} // namespace

std::optional<RoutingMode> parseRoutingMode(std::string_view text)
{
    if (text == "rule")
        return RoutingMode::Rule;
    if (text == "global")
        return RoutingMode::Global;
    return std::nullopt;
}

const char *routingModeName(RoutingMode mode)
{
    return mode == RoutingMode::Global ? "global" : "rule";
}

std::optional<std::array<std::uint8_t, 16>> parseIpAddress(std::string_view text)
{
    text = trim(text);
    // Brackets go before the zone is cut, because inet_pton accepts neither: "[fe80::1%en0]"
    // becomes "fe80::1".
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    std::string literal(text);
    if (auto percent = literal.find('%'); percent != std::string::npos)
        literal.erase(percent); // zone of a link-local address
    std::array<std::uint8_t, 16> bytes{};
    in_addr v4{};
    if (inet_pton(AF_INET, literal.c_str(), &v4) == 1) {
        bytes[10] = 0xff;
        bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &v4, 4);
        return bytes;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, literal.c_str(), &v6) == 1) {
        std::memcpy(bytes.data(), &v6, 16);
        return bytes;
    }
    return std::nullopt;
}

std::optional<IpRange> parseIpRange(std::string_view text)
{
    text = trim(text);
    std::string_view addressPart = text;
    std::optional<int> prefix;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
        addressPart = text.substr(0, slash);
        std::string_view digits = text.substr(slash + 1);
        int value = -1;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The number must fill the whole text after the slash: "/", "/8x" and overflowing values
        // fail here, while "/-1" parses and is refused by the range check below.
        if (error != std::errc() || end != digits.data() + digits.size() || digits.empty())
            return std::nullopt;
        prefix = value;
    }
    auto address = parseIpAddress(addressPart);
    if (!address)
        return std::nullopt;
    // The family comes from the text, since the parsed bytes look the same for IPv4 and its mapped
    // IPv6 spelling.
    bool isV4 = addressPart.find(':') == std::string_view::npos;
    int maxPrefix = isV4 ? 32 : 128;
    int bits = prefix.value_or(maxPrefix);
    if (bits < 0 || bits > maxPrefix)
        return std::nullopt;
    IpRange range;
    range.bytes = *address;
    range.prefix = isV4 ? bits + 96 : bits;
    return range;
}

bool rangeContains(const IpRange &range, const std::array<std::uint8_t, 16> &address)
{
    int bits = range.prefix;
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
        if ((range.bytes[i] & mask) != (address[i] & mask))
            return false;
    }
    return true;
}

std::string normalizeDomainEntry(std::string_view entry)
{
    std::string out = lower(trim(entry));
    // Only one leading "*." is dropped, so "*.Example.COM." ends as "example.com"; an entry of
    // "*." alone becomes empty and applyRuleList skips it.
    if (out.rfind("*.", 0) == 0)
        out.erase(0, 2);
    while (!out.empty() && out.front() == '.')
        out.erase(0, 1);
    while (!out.empty() && out.back() == '.')
        out.pop_back();
    return out;
}

bool domainMatches(std::string_view host, std::string_view entry)
{
    if (entry.empty() || host.size() < entry.size())
        return false;
    if (host.size() == entry.size())
        return host == entry;
    return host.substr(host.size() - entry.size()) == entry && host[host.size() - entry.size() - 1] == '.';
}

std::optional<std::string> applyRuleList(RoutingRules &rules, RuleList list, std::string_view json)
{
    // With exceptions turned off, broken JSON comes back as a discarded value instead of a throw.
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        return std::string("规则格式不正确，应为文本列表");
    std::vector<std::string> entries;
    for (const auto &item : parsed) {
        if (!item.is_string())
            return std::string("规则格式不正确，应为文本列表");
        std::string_view text = trim(item.get_ref<const std::string &>());
        if (!text.empty())
            entries.emplace_back(text);
    }
    if (list == RuleList::DirectDomains || list == RuleList::ProxyDomains) {
        std::vector<std::string> domains;
        for (const auto &entry : entries)
            if (auto domain = normalizeDomainEntry(entry); !domain.empty())
                domains.push_back(std::move(domain));
        (list == RuleList::DirectDomains ? rules.directDomains : rules.proxyDomains) = std::move(domains);
        return std::nullopt;
    }
    // Ranges are collected aside and moved in only after the last entry has parsed, so one bad
    // entry keeps the old list. An empty array clears the list.
    std::vector<IpRange> ranges;
    for (const auto &entry : entries) {
        auto range = parseIpRange(entry);
        if (!range)
            return "IP 规则格式不正确：" + entry;
        ranges.push_back(*range);
    }
    (list == RuleList::DirectIPs ? rules.directIPs : rules.proxyIPs) = std::move(ranges);
    return std::nullopt;
}

Route decideRoute(RoutingMode mode, const RoutingRules &rules, std::string_view host)
{
    if (mode == RoutingMode::Global)
        return Route::Node;
    auto address = parseIpAddress(host);
    // An address is tested only against the ranges and a name only against the domains.
    auto matches = [&](const std::vector<std::string> &domains, const std::vector<IpRange> &ranges) {
        if (address)
            return std::any_of(ranges.begin(), ranges.end(),
                               [&](const IpRange &r) { return rangeContains(r, *address); });
        std::string name = normalizeDomainEntry(host);
        return std::any_of(domains.begin(), domains.end(),
                           [&](const std::string &d) { return domainMatches(name, d); });
    };
    if (matches(rules.proxyDomains, rules.proxyIPs))
        return Route::Node;
    if (matches(rules.directDomains, rules.directIPs))
        return Route::Direct;
    return Route::Node;
}

} // namespace vorn::core
