/*
 * Works out the egress interface in two stages: the routing table gives the local address used
 * towards a probe target, and the interface list gives the name that holds this address.
 * preferredEgressInterface accepts that name only if the path lists it, and otherwise chooses by
 * interface type. The route lookup is IPv4 only, so a machine with just IPv6 ends up with the
 * choice by type. No state is kept between calls, and failures come back as an empty optional.
 */
#include "macos/Runner/network_path.h"

#include "platform/numbers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn::host {
namespace {

constexpr const char *kDefaultRouteProbeAddress = "10.255.255.255";
constexpr unsigned short kDefaultRouteProbePort = 1;

// Earlier types win. Loopback is absent, so the fallback cannot return an interface of that type.
constexpr InterfaceType kFallbackOrder[] = {InterfaceType::wiredEthernet, InterfaceType::wifi, InterfaceType::cellular,
                                            InterfaceType::other};

} // namespace

bool isIgnoredInterfaceName(std::string_view name)
{
    // A case-sensitive prefix test: "lo", "lo0" and any longer name that begins with "lo" are all
    // ignored.
    return name.starts_with("utun") || name.starts_with("lo");
}

bool isIgnoredLocalAddress(std::string_view address)
{
    return address.empty() || address.starts_with("127.") || address.starts_with("169.254.");
}

std::optional<std::string> localAddressForRoute(const std::string &target, unsigned short port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> result;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    // Connecting a UDP socket only picks the route and the local address.
    if (inet_pton(AF_INET, target.c_str(), &remote.sin_addr) == 1 &&
        connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) == 0) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        char text[INET_ADDRSTRLEN] = {};
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0 &&
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr)
            result = std::string(text);
    }
    // Every path after the socket was opened passes here, so a failed lookup does not leak the
    // descriptor.
    close(fd);
    return result;
}

std::optional<std::string> defaultRouteInterfaceName()
{
    const auto address = localAddressForRoute(kDefaultRouteProbeAddress, kDefaultRouteProbePort);
    if (!address || isIgnoredLocalAddress(*address))
        return std::nullopt;
    // When the route leads through a utun device, its address is found on no accepted interface.
    // The result is then empty and the caller falls back to the type order.
    return interfaceNameForIPv4(*address);
}

std::optional<std::string> interfaceNameForIPv4(const std::string &address)
{
    in_addr wanted{};
    if (inet_pton(AF_INET, address.c_str(), &wanted) != 1)
        return std::nullopt;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<std::string> result;
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr || isIgnoredInterfaceName(entry->ifa_name))
            continue;
        // The list has one entry per address, of mixed families and sometimes with none, so this
        // test has to precede the cast below.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto *in = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        if (in->sin_addr.s_addr == wanted.s_addr) {
            // Copies the name, because freeifaddrs releases the memory it points to.
            result = entry->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    return result;
}

std::optional<std::string> fallbackEgressInterface(const NetworkPath &path)
{
    // Type is the outer loop, so it outranks the order in the path: Wi-Fi "en1" listed before
    // wired "en0" still gives "en0". Within one type the path's order decides.
    for (const auto type : kFallbackOrder) {
        for (const auto &interface : path.availableInterfaces) {
            if (interface.type != type)
                continue;
            const auto name = platform::trimBlanks(interface.name);
            if (!name.empty() && !isIgnoredInterfaceName(name))
                return std::string(name);
        }
    }
    return std::nullopt;
}

std::optional<std::string> preferredEgressInterface(const NetworkPath &path,
                                                    const std::optional<std::string> &defaultRouteInterface)
{
    // The real lookup never names utun or lo (it skips them); kept as a guard.
    if (defaultRouteInterface && !isIgnoredInterfaceName(*defaultRouteInterface)) {
        const auto &available = path.availableInterfaces;
        if (std::any_of(available.begin(), available.end(),
                        [&](const PathInterface &i) { return i.name == *defaultRouteInterface; }))
            return defaultRouteInterface;
    }
    return fallbackEgressInterface(path);
}

} // namespace vorn::host
