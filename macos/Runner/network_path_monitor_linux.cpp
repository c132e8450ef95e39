// The network-path monitor on Linux: an rtnetlink socket subscribed to link,
// address and route changes, read on the monitor's own thread
// ("vornapp.core.network"). After each burst of messages the path is read afresh
// from the interface list and reported when it differs from the last report.
#include "macos/Runner/network_path.h"

#include "platform/debug_log.h"
#include "platform/unique_fd.h"

#include <net/if.h>
#include <net/if_arp.h>
// The kernel headers come after net/if.h, which they then leave alone.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vorn::host {
namespace {

bool samePath(const NetworkPath &a, const NetworkPath &b)
{
    return a.satisfied == b.satisfied && a.availableInterfaces == b.availableInterfaces;
}

InterfaceType interfaceType(const std::string &name, unsigned flags)
{
    if (flags & IFF_LOOPBACK)
        return InterfaceType::loopback;
    const std::filesystem::path sys = std::filesystem::path("/sys/class/net") / name;
    std::error_code error;
    if (std::filesystem::exists(sys / "wireless", error) || std::filesystem::exists(sys / "phy80211", error))
        return InterfaceType::wifi;
    if (name.starts_with("wwan"))
        return InterfaceType::cellular;
    int arpType = -1;
    std::ifstream(sys / "type") >> arpType;
    // A physical Ethernet device has a "device" link; bridges and veths count as other.
    if (arpType == ARPHRD_ETHER && std::filesystem::exists(sys / "device", error))
        return InterfaceType::wiredEthernet;
    return InterfaceType::other;
}

// The interfaces that are up and running with an address, loopback excluded, in
// the order of their index.
NetworkPath readPath()
{
    NetworkPath path;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return path;
    std::map<unsigned, PathInterface> byIndex;
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr)
            continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        const unsigned flags = entry->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK))
            continue;
        const std::string name = entry->ifa_name;
        const unsigned index = if_nametoindex(name.c_str());
        if (!byIndex.contains(index))
            byIndex[index] = {name, interfaceType(name, flags)};
    }
    freeifaddrs(list);
    for (auto &[index, interface] : byIndex)
        path.availableInterfaces.push_back(std::move(interface));
    path.satisfied = !path.availableInterfaces.empty();
    return path;
}

class NetlinkPathMonitor final : public NetworkPathMonitor {
public:
    ~NetlinkPathMonitor() override
    {
        if (_thread.joinable()) {
            const uint64_t one = 1;
            [[maybe_unused]] auto written = write(_stopFd.get(), &one, sizeof one);
            _thread.join();
        }
    }

    void start(std::function<void(const NetworkPath &)> updateHandler) override
    {
        if (_thread.joinable())
            return;
        _socket.reset(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
        _stopFd.reset(eventfd(0, EFD_CLOEXEC));
        if (!_socket || !_stopFd) {
            platform::debugLog(std::string("[CoreRequest] network monitor unavailable: ") + std::strerror(errno));
            return;
        }
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups =
            RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (bind(_socket.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            platform::debugLog(std::string("[CoreRequest] network monitor unavailable: ") + std::strerror(errno));
            return;
        }
        _thread = std::thread([this, handler = std::move(updateHandler)] { run(handler); });
    }

    NetworkPath currentPath() const override { return readPath(); }

private:
    void run(const std::function<void(const NetworkPath &)> &handler)
    {
        pthread_setname_np(pthread_self(), "vornapp.core.ne");
        NetworkPath last = readPath();
        handler(last);
        pollfd fds[2] = {{_socket.get(), POLLIN, 0}, {_stopFd.get(), POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents)
                return;
            drain();
            NetworkPath path = readPath();
            if (!samePath(path, last)) {
                last = path;
                handler(last);
            }
        }
    }

    // The messages only say that something changed; the path is read afresh.
    void drain()
    {
        char buffer[16384];
        while (recv(_socket.get(), buffer, sizeof buffer, 0) > 0 || errno == ENOBUFS) {
        }
    }

    platform::UniqueFd _socket;
    platform::UniqueFd _stopFd;
    std::thread _thread;
};

} // namespace

std::unique_ptr<NetworkPathMonitor> makeSystemNetworkPathMonitor()
{
    return std::make_unique<NetlinkPathMonitor>();
}

} // namespace vorn::host
