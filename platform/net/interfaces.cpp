/*
 * Lists network interfaces with their addresses and changes addresses, MTU and up state through
 * netlink and ioctl. Lookups by name or index go through listInterfaces, which asks an installed
 * source if there is one and the system otherwise, so a ScopedInterfaces object can stand in for
 * the real interfaces. The changing functions do not use that source: they act on the kernel, and
 * only after refuseHostNamespaceChange has let them. Their result is empty on success and holds
 * the error otherwise.
 */
#include "platform/net/interfaces.h"

#include "platform/net/netlink.h"
#include "platform/netns_guard.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <map>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn::net {
namespace {

// A static inside a function is built on first use, so the mutex is ready even for calls made
// during static initialisation elsewhere. It guards the source below.
std::mutex &sourceMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::function<Result<std::vector<NetInterface>>()> &installedSource()
{
    static std::function<Result<std::vector<NetInterface>>()> source;
    return source;
}

std::optional<IpAddress> fromSockaddr(const sockaddr *address)
{
    // A null address is normal here, since getifaddrs may give entries without one. The IPv4
    // branch fills only the first four bytes and relies on the family a new IpAddress starts with.
    if (!address)
        return std::nullopt;
    IpAddress ip;
    if (address->sa_family == AF_INET) {
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, 4);
        return ip;
    }
    if (address->sa_family == AF_INET6) {
        ip.family = Family::V6;
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, 16);
        return ip;
    }
    return std::nullopt;
}

int interfaceMtu(const std::string &name)
{
    // The socket carries no traffic; it is only a handle for the ioctl. An MTU that cannot be read
    // is reported as 0.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
    const int mtu = ::ioctl(fd, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : 0;
    ::close(fd);
    return mtu;
}

// One ioctl on an interface by name, with the request prepared by fill.
std::optional<SysError> interfaceIoctl(const std::string &name, unsigned long getRequest, unsigned long setRequest,
                                       const std::function<void(ifreq &)> &fill)
{
    // IFNAMSIZ includes the terminating zero. A longer name would be cut by snprintf and could
    // then match a different interface.
    if (name.empty() || name.size() >= IFNAMSIZ)
        return SysError::of(ENODEV);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return SysError::of(errno);
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
    std::optional<SysError> error;
    // A getRequest of 0 skips the read. Otherwise the current value is loaded first, so that fill
    // can change part of it, and a failed read prevents the write.
    if (getRequest && ::ioctl(fd, getRequest, &request) != 0)
        error = SysError::of(errno);
    if (!error) {
        fill(request);
        if (::ioctl(fd, setRequest, &request) != 0)
            error = SysError::of(errno);
    }
    ::close(fd);
    return error;
}

std::optional<SysError> changeAddress(uint16_t type, uint16_t flags, unsigned index, const InterfaceAddress &address,
                                      bool noDad)
{
    if (auto refusal = refuseHostNamespaceChange())
        return refusal;
    ifaddrmsg header{};
    header.ifa_family = address.address.family == Family::V4 ? AF_INET : AF_INET6;
    header.ifa_prefixlen = uint8_t(address.prefixLength);
    header.ifa_index = index;
    // Duplicate address detection is an IPv6 procedure, so the flag is left out for IPv4.
    header.ifa_flags = noDad && address.address.family == Family::V6 ? IFA_F_NODAD : 0;
    NetlinkRequest request(type, flags, &header, sizeof header);
    // On a point-to-point link IFA_LOCAL is the interface's own address and IFA_ADDRESS the far
    // end's. Without a peer both carry the same address.
    request.addAddress(IFA_LOCAL, address.address);
    request.addAddress(IFA_ADDRESS, address.peer ? *address.peer : address.address);
    return netlinkTalk(request);
}

} // namespace

bool NetInterface::up() const
{
    return flags & IFF_UP;
}
bool NetInterface::running() const
{
    return flags & IFF_RUNNING;
}
bool NetInterface::pointToPoint() const
{
    return flags & IFF_POINTOPOINT;
}
bool NetInterface::loopback() const
{
    return flags & IFF_LOOPBACK;
}

// The name decides the link type: "utun3" becomes point-to-point, "en0" does not.
NetInterface fakeInterface(std::string name, unsigned index, std::vector<InterfaceAddress> addresses, bool up,
                           bool running)
{
    NetInterface interface;
    interface.name = std::move(name);
    interface.index = index;
    interface.flags = (up ? unsigned(IFF_UP) : 0u) | (running ? unsigned(IFF_RUNNING) : 0u) |
                      (interface.name.starts_with("utun") ? unsigned(IFF_POINTOPOINT) : 0u);
    interface.mtu = 1500;
    interface.addresses = std::move(addresses);
    return interface;
}

InterfaceAddress interfaceAddress(const std::string &cidr)
{
    const auto slash = cidr.find('/');
    const auto address = IpAddress::parse(cidr.substr(0, slash));
    if (!address)
        throw std::invalid_argument("not an address: " + cidr);
    InterfaceAddress result{*address, address->width(), std::nullopt};
    if (slash != std::string::npos)
        result.prefixLength = std::stoi(cidr.substr(slash + 1));
    return result;
}

Result<std::vector<NetInterface>> listSystemInterfaces()
{
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return Error("route ip+net: " + errnoText(errno));
    // getifaddrs gives a separate entry for each address, so one interface can turn up several
    // times; the map gathers its entries under the name.
    std::map<std::string, NetInterface> byName;
    for (auto *entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name)
            continue;
        auto &interface = byName[entry->ifa_name];
        // An empty name marks an interface just added to the map, so its index and MTU are looked
        // up once.
        if (interface.name.empty()) {
            interface.name = entry->ifa_name;
            interface.index = ::if_nametoindex(entry->ifa_name);
            interface.mtu = interfaceMtu(interface.name);
        }
        interface.flags = entry->ifa_flags;
        // The AF_PACKET entry holds the link's hardware address, not an IP address. Only six-byte
        // addresses are kept, written like "02:00:00:00:00:01".
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_PACKET) {
            const auto *link = reinterpret_cast<const sockaddr_ll *>(entry->ifa_addr);
            std::string hardware;
            for (int i = 0; i < link->sll_halen; ++i) {
                char part[4];
                std::snprintf(part, sizeof part, "%02x", link->sll_addr[i]);
                hardware += (i ? ":" : "") + std::string(part);
            }
            if (link->sll_halen == 6)
                interface.hardwareAddress = hardware;
            continue;
        }
        const auto address = fromSockaddr(entry->ifa_addr);
        if (!address)
            continue;
        InterfaceAddress item{*address, address->width(), std::nullopt};
        if (const auto mask = fromSockaddr(entry->ifa_netmask); mask && mask->family == address->family)
            item.prefixLength = maskLength(*mask);
        // On Linux ifa_dstaddr shares its storage with the broadcast address, so it means a peer
        // only when the point-to-point flag is set.
        if ((entry->ifa_flags & IFF_POINTOPOINT) && entry->ifa_dstaddr)
            item.peer = fromSockaddr(entry->ifa_dstaddr);
        interface.addresses.push_back(item);
    }
    ::freeifaddrs(list);
    std::vector<NetInterface> interfaces;
    for (auto &[name, interface] : byName)
        interfaces.push_back(std::move(interface));
    // The map yields the interfaces by name; callers get them by index.
    std::sort(interfaces.begin(), interfaces.end(), [](const auto &a, const auto &b) { return a.index < b.index; });
    return interfaces;
}

Result<std::vector<NetInterface>> listInterfaces()
{
    std::function<Result<std::vector<NetInterface>>()> source;
    {
        // The source is copied under the lock and called after it is released, so a source that
        // itself calls listInterfaces does not block on the mutex.
        std::lock_guard lock(sourceMutex());
        source = installedSource();
    }
    return source ? source() : listSystemInterfaces();
}

std::optional<NetInterface> interfaceByName(const std::string &name)
{
    const auto interfaces = listInterfaces();
    if (!interfaces)
        return std::nullopt;
    for (const auto &interface : *interfaces)
        if (interface.name == name)
            return interface;
    return std::nullopt;
}

std::optional<NetInterface> interfaceByIndex(unsigned index)
{
    const auto interfaces = listInterfaces();
    // if_nametoindex returns 0 when it fails, so 0 names no interface and must not match one
    // listed with it.
    if (!interfaces || index == 0)
        return std::nullopt;
    for (const auto &interface : *interfaces)
        if (interface.index == index)
            return interface;
    return std::nullopt;
}

// Compares the address alone, not the prefix length or the peer, and returns the first match in
// the given order.
std::optional<NetInterface> interfaceWithAddress(const std::vector<NetInterface> &interfaces, const IpAddress &address)
{
    for (const auto &interface : interfaces)
        for (const auto &item : interface.addresses)
            if (item.address == address)
                return interface;
    return std::nullopt;
}

ScopedInterfaces::ScopedInterfaces(std::function<Result<std::vector<NetInterface>>()> source)
{
    std::lock_guard lock(sourceMutex());
    installedSource() = std::move(source);
}

ScopedInterfaces::~ScopedInterfaces()
{
    // Clears the source instead of restoring an earlier one, so when two of these objects overlap,
    // the end of either brings back the system's list.
    std::lock_guard lock(sourceMutex());
    installedSource() = nullptr;
}

std::optional<SysError> refuseHostNamespaceChange()
{
    // The refusal becomes an EPERM error, so callers handle it like a refusal by the kernel.
    if (auto refusal = platform::refuseHostNetworkNamespace())
        return SysError{EPERM, *refusal};
    return std::nullopt;
}

std::optional<SysError> addInterfaceAddress(unsigned index, const InterfaceAddress &address, bool noDad)
{
    // With NLM_F_CREATE and NLM_F_REPLACE together, an address that is already there is updated
    // instead of failing as a duplicate.
    return changeAddress(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, index, address, noDad);
}

std::optional<SysError> removeInterfaceAddress(unsigned index, const InterfaceAddress &address)
{
    return changeAddress(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK, index, address, false);
}

std::optional<SysError> setInterfaceMtu(const std::string &name, int mtu)
{
    if (auto refusal = refuseHostNamespaceChange())
        return refusal;
    // The MTU is written as a whole, so no earlier value has to be read.
    return interfaceIoctl(name, 0, SIOCSIFMTU, [&](ifreq &request) { request.ifr_mtu = mtu; });
}

std::optional<SysError> setInterfaceUp(const std::string &name, bool up)
{
    if (auto refusal = refuseHostNamespaceChange())
        return refusal;
    // The flags are set as one word, so they are read first and only IFF_UP is changed; the others
    // would be lost otherwise.
    return interfaceIoctl(name, SIOCGIFFLAGS, SIOCSIFFLAGS, [&](ifreq &request) {
        if (up)
            request.ifr_flags = short(request.ifr_flags | IFF_UP);
        else
            request.ifr_flags = short(request.ifr_flags & ~IFF_UP);
    });
}

} // namespace vorn::net
