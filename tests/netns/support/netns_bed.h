// The network-namespace test bed (needs root). It makes two namespaces of its
// own: a client namespace with a veth named en0 and a default route through it,
// and a server namespace at the other end of the veth that holds the "remote"
// addresses (on its loopback device) where tests run their servers. Everything
// is removed when the bed is destroyed, also when a test fails; beds left behind
// by a crashed run (their process gone) are removed by the next bed.
//
// Route changes go through routeIntoDevice only, inside the client namespace,
// and refuse the machine's own namespace unless VORN_ALLOW_HOST_NETNS=1.
#pragma once

#include "platform/process_runner.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vorn::test {

class NetnsBed {
public:
    // The client's end of the veth (en0) and the server's end (eth0).
    static constexpr const char *kClientV4 = "10.203.0.1";
    static constexpr const char *kServerV4 = "10.203.0.2";
    static constexpr const char *kClientV6 = "fd00:203::1";
    static constexpr const char *kServerV6 = "fd00:203::2";
    // Addresses of the server namespace that are not on the veth's subnet, so
    // that the client reaches them through its routes.
    static constexpr const char *kRemoteV4 = "203.0.113.80";
    static constexpr const char *kRemoteV6 = "2001:db8:80::80";
    static constexpr const char *kResolverV4 = "203.0.113.53";
    static constexpr const char *kResolverV6 = "2001:db8:53::53";
    // The addresses the helper gives a TUN device (see addressDevice).
    static constexpr const char *kTunV4 = "198.18.0.1";
    static constexpr const char *kTunPeerV4 = "198.18.0.2";
    static constexpr const char *kTunV6 = "fdfe:dcba:9876::1";

    // Throws std::runtime_error when the bed cannot be made (nothing is left then).
    NetnsBed();
    ~NetnsBed();
    NetnsBed(const NetnsBed &) = delete;
    NetnsBed &operator=(const NetnsBed &) = delete;

    // Whether beds can be made here (root, ip, network namespaces).
    static bool available(std::string *why = nullptr);

    const std::string &clientNamespace() const { return _client; }
    const std::string &serverNamespace() const { return _server; }

    // Runs fn on a new thread that has entered the namespace, and waits for it.
    // Sockets made there stay in that namespace wherever they are used later;
    // threads started there (an engine's, a server's) are in it too.
    static void inNamespace(const std::string &name, const std::function<void()> &fn);
    void inClient(const std::function<void()> &fn) const { inNamespace(_client, fn); }
    void inServer(const std::function<void()> &fn) const { inNamespace(_server, fn); }

    // Runs a program inside a namespace ("ip netns exec"), without a shell.
    static platform::ProcessResult runIn(const std::string &name, const std::vector<std::string> &argv,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Gives a device in the client namespace the helper's TUN addresses.
    void addressDevice(const std::string &device) const;
    // Routes 0.0.0.0/1, 128.0.0.0/1, ::/1 and 8000::/1 into the device, in the
    // client namespace only.
    void routeIntoDevice(const std::string &device) const;
    // The client namespace's routes (IPv4 and IPv6) that use the device.
    std::vector<std::string> routesVia(const std::string &device) const { return routesVia(_client, device); }
    // The same in a namespace by name.
    static std::vector<std::string> routesVia(const std::string &name, const std::string &device);
    bool hasDevice(const std::string &device) const;

private:
    void ip(const std::string &name, const std::vector<std::string> &arguments) const;
    void removeAll() noexcept;

    std::string _client;
    std::string _server;
    bool _made = false;
};

} // namespace vorn::test
