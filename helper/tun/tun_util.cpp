/*
 * One mutex-guarded session state holds the engine configuration and the two TUN addresses, and
 * accessors hand out copies of it. Before a start, configureTUNDevice derives a device name from
 * the interfaces present, then configureTUNEngineKey chooses an unused address pair, fills a
 * configuration and stores it for later readers. Addresses are stored before the configuration,
 * under separate locks. The mutex is not recursive, so code holding it must not call the
 * accessors.
 */
#include "helper/tun/tun_util.h"

#include "helper/base/format.h"
#include "helper/base/log.h"
#include "helper/buildconfig/config.h"
#include "helper/loglevel.h"
#include "platform/net/interfaces.h"

#include <cstdlib>
#include <mutex>
#include <regex>

namespace vorn::helper {
namespace {

struct SessionState {
    std::mutex mutex;
    engine::Config config;
    std::string ipv4;
    std::string ipv6;
};

SessionState &session()
{
    static SessionState state;
    return state;
}

std::string baseTunIPv4()
{
    return std::string(trimSpace(buildconfig::settings().DarwinTunIPv4));
}

std::optional<net::IpAddress> parseIPv4(std::string_view text)
{
    const auto address = net::IpAddress::parse(trimSpace(text));
    if (!address || address->family != net::Family::V4)
        return std::nullopt;
    return address;
}

} // namespace

std::string tunIPv4()
{
    std::lock_guard lock(session().mutex);
    return session().ipv4;
}

std::string tunIPv6()
{
    std::lock_guard lock(session().mutex);
    return session().ipv6;
}

void setTunAddresses(const std::string &ipv4, const std::string &ipv6)
{
    std::lock_guard lock(session().mutex);
    session().ipv4 = ipv4;
    session().ipv6 = ipv6;
}

engine::Config tunEngineConfig()
{
    std::lock_guard lock(session().mutex);
    return session().config;
}

void setTunEngineConfig(const engine::Config &config)
{
    std::lock_guard lock(session().mutex);
    session().config = config;
}

std::string tunDeviceName()
{
    std::lock_guard lock(session().mutex);
    return session().config.device;
}

ScopedTunSession::ScopedTunSession(const std::string &device, const std::string &ipv4, const std::string &ipv6)
{
    std::lock_guard lock(session().mutex);
    // The whole configuration is saved although only the device is replaced, so the destructor
    // also undoes any other change made to it meanwhile.
    _config = session().config;
    _ipv4 = session().ipv4;
    _ipv6 = session().ipv6;
    session().config.device = device;
    session().ipv4 = ipv4;
    session().ipv6 = ipv6;
}

ScopedTunSession::~ScopedTunSession()
{
    std::lock_guard lock(session().mutex);
    session().config = _config;
    session().ipv4 = _ipv4;
    session().ipv6 = _ipv6;
}

std::vector<std::string> tunIPv4Candidates()
{
    const std::string prefix = buildconfig::TunIPv4Prefix();
    std::vector<std::string> candidates;
    for (int i = 0; i < tunIPv4CandidateCount; ++i)
        candidates.push_back(format("%s.%d.1", prefix, i));
    return candidates;
}

std::string tunIPv6ForCandidateIndex(int index)
{
    char group[16];
    // The index is added in hexadecimal: 0 gives 9876, the same address as kTunIPv6Base, 10 gives
    // 9880 and 63 gives 98b5.
    std::snprintf(group, sizeof group, "%x", 0x9876 + index);
    return format("fdfe:dcba:%s::1", group);
}

bool isIPAssignedOnSystem(const std::string &address)
{
    // Parsed addresses are compared rather than text, so a different spelling of the same IPv6
    // address still matches.
    const auto wanted = net::IpAddress::parse(trimSpace(address));
    if (!wanted)
        return false;
    const auto interfaces = net::listInterfaces();
    if (!interfaces)
        return false;
    return net::interfaceWithAddress(*interfaces, *wanted).has_value();
}

void pickTUNAddresses()
{
    const auto candidates = tunIPv4Candidates();
    for (int i = 0; i < int(candidates.size()); ++i) {
        const std::string ipv6 = tunIPv6ForCandidateIndex(i);
        if (isIPAssignedOnSystem(candidates[size_t(i)]) || isIPAssignedOnSystem(ipv6))
            continue;
        setTunAddresses(candidates[size_t(i)], ipv6);
        if (i > 0)
            logf("[tun2socks] first %d TUN address candidate(s) in use, using %s (v6 %s)", i, candidates[size_t(i)],
                 ipv6);
        return;
    }
    // The base pair is used without testing whether it is free, so a session always ends up with a
    // choice.
    const std::string fallback = baseTunIPv4();
    setTunAddresses(fallback, kTunIPv6Base);
    logf("[tun2socks] all TUN IPv4 candidates in use, falling back to %s", fallback);
}

std::string tunPeerAddress(const std::string &ipv4)
{
    auto address = parseIPv4(ipv4);
    if (!address)
        address = parseIPv4(baseTunIPv4());
    if (!address)
        return buildconfig::settings().DarwinTunIPv4;
    if (address->bytes[3] < 254)
        ++address->bytes[3];
    return address->text();
}

std::string tunVirtualDNS()
{
    // Before the first choice the session address is empty, and the result then comes from the
    // configured base address.
    return tunPeerAddress(tunIPv4());
}

std::optional<int> getLastUtunIndexForDarwin()
{
    const auto interfaces = net::listInterfaces();
    if (!interfaces)
        return std::nullopt;
    static const std::regex pattern("^utun(\\d+)$");
    int highest = -1;
    for (const auto &interface : *interfaces) {
        std::smatch match;
        // At most nine digits are accepted because a longer number could exceed an int and make
        // std::stoi throw.
        if (std::regex_match(interface.name, match, pattern) && match[1].length() <= 9)
            highest = std::max(highest, std::stoi(match[1]));
    }
    return highest;
}

std::string configureTUNDevice(int attempt)
{
    const auto last = getLastUtunIndexForDarwin();
    // With utun3 the highest, attempt 0 gives utun4 and attempt 2 gives utun6. With no utun
    // present the highest is -1, so attempt 0 gives utun0.
    return format("utun%d", last ? *last + 1 + attempt : attempt);
}

std::string tun2socksLogLevel()
{
    const char *engineLevel = std::getenv(kEngineLogLevelVariable);
    // getenv returns null for an unset variable, hence the empty text; a variable holding only
    // blanks counts as unset too.
    if (const auto level = trimSpace(engineLevel ? engineLevel : ""); !level.empty())
        return std::string(level);
    const char *helperLevel = std::getenv(kHelperLogLevelVariable);
    if (const auto level = trimSpace(helperLevel ? helperLevel : ""); !level.empty())
        return normalizeLogLevel(level);
    return "silent";
}

engine::Config configureTUNEngineKey(const std::string &device, int proxyPort)
{
    // Starting from a fresh configuration keeps values of an earlier attempt from carrying over.
    engine::Config config;
    config.device = device;
    config.mtu = tunMTU;
    pickTUNAddresses();
    config.proxy = "socks5://" + buildconfig::joinHostPort(buildconfig::kListenHost, std::to_string(proxyPort));
    config.logLevel = tun2socksLogLevel();
    config.tcpSendBufferSize = kTunSendBufferSize;
    config.tcpReceiveBufferSize = kTunReceiveBufferSize;
    config.tcpModerateReceiveBuffer = true;
    // Stored before the caller starts the engine, because tunDeviceName reads the device from this
    // copy.
    setTunEngineConfig(config);
    return config;
}

} // namespace vorn::helper
