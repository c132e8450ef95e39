// The route layer, the interface queries and the simulated Mac's ifconfig,
// route and netstat on the real kernel, inside the namespace test bed: routes
// via a TUN device's own addresses, scoped defaults, the device's configuration
// and registration, the physical network, and the guard of the machine's own
// network namespace.
#include "helper/base/log.h"
#include "helper/routes/darwin_netapi.h"
#include "helper/routes/routes_clean.h"
#include "helper/routes/routes_link.h"
#include "helper/tun/darwin_tun.h"
#include "helper/tun/tun_util.h"
#include "macsim/scutil.h"
#include "platform/debug_log.h"
#include "platform/net/interfaces.h"
#include "platform/net/route_table_netlink.h"
#include "platform/netns_guard.h"
#include "tests/netns/support/netns_bed.h"
#include "tests/support/sim_mac.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

using namespace vorn::test;
using namespace vorn::helper;
using namespace vorn::net;
using namespace std::chrono_literals;

namespace {

// The flags routeMessage gives a route unless told otherwise. The read-back test masks with the
// same set, so a route may come back with more flags but must have all three of these.
constexpr int kUGS = kRouteFlagUp | kRouteFlagGateway | kRouteFlagStatic;

// Opens a TUN device in the calling thread's namespace and keeps it open, so
// that its link is up as under the engine.
int openTun(const std::string &name)
{
    // Close-on-exec keeps the descriptor out of programs such as ip that the tests start. A
    // non-persistent TUN device lives as long as a descriptor holds it, so an inherited copy would
    // keep it alive after TearDown closed ours.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open /dev/net/tun");
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    // IFNAMSIZ counts the terminating zero, so a name longer than 15 characters would be cut here
    // and the device would not have the name the test looks for.
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
    // The device appears in the network namespace in which /dev/net/tun was opened, which is why
    // makeTun runs the whole function inside the client. On failure nothing else owns the
    // descriptor yet, so it is closed before the throw.
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot create " + name);
    }
    // The caller owns the descriptor; closing it removes the device.
    return fd;
}

// Takes a literal IPv4 or IPv6 address, and the family follows from the text. The parse result is
// dereferenced unchecked, so the text has to be a valid address.
SockAddr inet(const char *text)
{
    return SockAddr::inet(*IpAddress::parse(text));
}

// Builds a message for NetlinkRouteTable::write. Without a length the netmask stays unset, as for
// a host route; without a gateway that field stays unset, as in the deletes below, which name a
// route by destination and length alone.
RouteMessage routeMessage(int type, const char *destination, std::optional<int> length, const char *gateway,
                          int flags = kUGS, unsigned ifIndex = 0)
{
    RouteMessage message;
    message.type = type;
    message.flags = flags;
    message.ifIndex = ifIndex;
    message.destination = inet(destination);
    if (length)
        message.netmask = SockAddr::inet(*maskOfLength(message.destination->ip.family, *length));
    if (gateway)
        message.gateway = inet(gateway);
    return message;
}

std::optional<RouteMessage> findRoute(NetlinkRouteTable &table, const char *destination, int length,
                                      bool scoped = false)
{
    const auto address = *IpAddress::parse(destination);
    const auto routes = table.dump(address.family);
    EXPECT_TRUE(routes) << (routes ? "" : routes.error().text());
    if (!routes)
        return std::nullopt;
    for (const auto &route : *routes)
        if (route.destination->ip == address && routePrefixLength(route) == length &&
            bool(route.flags & kRouteFlagIfScope) == scoped)
            return route;
    return std::nullopt;
}

class RoutesNetnsTest : public ::testing::Test {
protected:
    // When the assertion fails, the test body is skipped but TearDown still runs, with no
    // descriptors to close and a null bed to reset, both of which are harmless.
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(NetnsBed::available(&why)) << why;
        bed = std::make_unique<NetnsBed>();
    }

    void TearDown() override
    {
        // Closing the descriptors removes the devices while the bed still stands; the bed goes
        // last.
        for (const int fd : tunFds)
            ::close(fd);
        bed.reset();
    }

    // A TUN device in the client namespace, open for the test's whole run.
    void makeTun(const std::string &name)
    {
        bed->inClient([&] { tunFds.push_back(openTun(name)); });
        run({"ip", "link", "set", name, "up"});
    }

    // Runs a program in the client namespace and records a failure if it does not succeed. The
    // assertion leaves this function alone: the calling test goes on after a failed command.
    void run(const std::vector<std::string> &argv) const
    {
        const auto result = NetnsBed::runIn(bed->clientNamespace(), argv);
        ASSERT_TRUE(result.succeeded()) << result.output;
    }

    // Interface indexes belong to a namespace, so the lookup has to happen inside the client. An
    // unknown name gives 0.
    unsigned indexOf(const std::string &name) const
    {
        unsigned index = 0;
        bed->inClient([&] { index = ::if_nametoindex(name.c_str()); });
        return index;
    }

    std::unique_ptr<NetnsBed> bed;
    // Keeps the devices of makeTun alive until TearDown.
    std::vector<int> tunFds;
};

} // namespace

TEST_F(RoutesNetnsTest, RoutesViaTheDevicesOwnAddressesReadBackWithTheirGateway)
{
    makeTun("utun5");
    // The addresses come before the routes, because the gateways used below are the device's own
    // addresses.
    bed->addressDevice("utun5");
    const unsigned utun5 = indexOf("utun5");
    // An ASSERT in a lambda given to inClient returns from the lambda, not from the test, so the
    // checks after the block still run.
    bed->inClient([&] {
        NetlinkRouteTable table;
        // write returns an error or nothing, so EXPECT_FALSE here means that the route went in.
        EXPECT_FALSE(table.write(routeMessage(kRouteAdd, "1.0.0.0", 8, "198.18.0.1")));
        EXPECT_FALSE(table.write(routeMessage(kRouteAdd, "100::", 8, "fdfe:dcba:9876::1")));
        // The same destination and length with another gateway still counts as a duplicate: the
        // add is refused with EEXIST, and the loop below finds the first gateway unchanged.
        const auto again = table.write(routeMessage(kRouteAdd, "1.0.0.0", 8, "10.203.0.2"));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->code, EEXIST);

        for (const auto &[destination, gateway] :
             {std::pair{"1.0.0.0", "198.18.0.1"}, {"100::", "fdfe:dcba:9876::1"}}) {
            const auto route = findRoute(table, destination, 8);
            ASSERT_TRUE(route) << destination;
            ASSERT_TRUE(route->gateway && route->gateway->isInet()) << destination;
            EXPECT_EQ(route->gateway->ip.text(), gateway);
            EXPECT_EQ(route->flags & kUGS, kUGS) << destination;
            EXPECT_EQ(route->ifIndex, utun5);
            ASSERT_TRUE(route->netmask);
            EXPECT_EQ(maskLength(route->netmask->ip), 8);
        }

        // A host route reads back without a netmask slot.
        EXPECT_FALSE(
            table.write(routeMessage(kRouteAdd, "203.0.113.7", std::nullopt, "198.18.0.1", kUGS | kRouteFlagHost)));
        // The lookup by length 32 succeeds although the message has no netmask, so
        // routePrefixLength has to take the full address length for such a route.
        const auto host = findRoute(table, "203.0.113.7", 32);
        ASSERT_TRUE(host);
        EXPECT_FALSE(host->netmask);
        EXPECT_TRUE(host->flags & kRouteFlagHost);
    });
    // The kernel holds them as routes out of the device from its own addresses.
    const auto routes = bed->routesVia("utun5");
    // Searches each line for a fragment. Separate calls may match different lines, so the device
    // and the source address are not tied to one route here.
    const auto has = [&](const std::string &fragment) {
        return std::any_of(routes.begin(), routes.end(),
                           [&](const auto &line) { return line.find(fragment) != std::string::npos; });
    };
    EXPECT_TRUE(has("1.0.0.0/8 dev utun5 proto 177"));
    EXPECT_TRUE(has("src 198.18.0.1"));
    EXPECT_TRUE(has("100::/8 dev utun5 proto 177"));

    // Each route is deleted twice. The first delete has to find it without being given a gateway;
    // the second has to report ESRCH, which shows that the first removed it and that a missing
    // route is not passed off as success.
    bed->inClient([&] {
        NetlinkRouteTable table;
        for (const auto &[destination, length] : {std::pair{"1.0.0.0", 8}, {"100::", 8}}) {
            EXPECT_FALSE(table.write(routeMessage(kRouteDelete, destination, length, nullptr)));
            const auto gone = table.write(routeMessage(kRouteDelete, destination, length, nullptr));
            ASSERT_TRUE(gone);
            EXPECT_EQ(gone->code, ESRCH);
            EXPECT_FALSE(findRoute(table, destination, length));
        }
    });
}

TEST_F(RoutesNetnsTest, AScopedDefaultReadsBackWithItsFlagAndNeverWinsOverTheDefault)
{
    makeTun("utun3");
    run({"ip", "addr", "add", "10.8.0.2", "peer", "10.8.0.1", "dev", "utun3"});
    const unsigned utun3 = indexOf("utun3");
    bed->inClient([&] {
        NetlinkRouteTable table;
        // The scope flag goes with an interface index, here that of utun3, which the read-back
        // must return.
        EXPECT_FALSE(table.write(routeMessage(kRouteAdd, "0.0.0.0", 0, "10.8.0.1", kUGS | kRouteFlagIfScope, utun3)));
        const auto scoped = findRoute(table, "0.0.0.0", 0, true);
        ASSERT_TRUE(scoped);
        EXPECT_EQ(scoped->ifIndex, utun3);
        const auto info = darwinParseRoute(*scoped);
        EXPECT_TRUE(info->isDefault);
        EXPECT_EQ(info->dev, "utun3");
        EXPECT_EQ(info->gateway, "10.8.0.1");
        EXPECT_TRUE(findRoute(table, "0.0.0.0", 0, false)) << "the bed's default is still there";
    });
    // Asks the kernel for its actual choice of route instead of reading the table: with both
    // defaults present, the remote address must still leave by en0.
    const auto via = NetnsBed::runIn(bed->clientNamespace(), {"ip", "route", "get", NetnsBed::kRemoteV4});
    EXPECT_NE(via.output.find("dev en0"), std::string::npos) << via.output;
}

TEST_F(RoutesNetnsTest, ForeignScopedDefaultsAreCleanedAndThePhysicalNetworkFollowsTheLink)
{
    SimMac sim;
    makeTun("utun3");
    makeTun("utun5");
    run({"ip", "addr", "add", "10.8.0.2", "peer", "10.8.0.1", "dev", "utun3"});
    bed->addressDevice("utun5");
    // The removal is checked through its log message, so the level has to be raised and the
    // capture in place before the cleaning starts.
    setLogLevel(LogLevel::Info);
    vorn::platform::DebugCapture capture;
    // Makes utun5 the session's own device. That is what separates its scoped default, which must
    // survive, from the one on utun3, which must go.
    ScopedTunSession session("utun5", NetnsBed::kTunV4, NetnsBed::kTunV6);
    bed->inClient([&] {
        // Planted with the route stand-in, as another VPN would.
        const auto planted = sim.run("/sbin/route", {"-n", "add", "-net", "default", "10.8.0.1", "-ifscope", "utun3"});
        ASSERT_TRUE(planted.succeeded()) << planted.output;
        const auto own = sim.run("/sbin/route", {"-n", "add", "-net", "default", "198.18.0.1", "-ifscope", "utun5"});
        ASSERT_TRUE(own.succeeded()) << own.output;
        EXPECT_TRUE(physicalNetworkAvailable());
        cleanForeignDefaultRoutes();
        // Compares the whole list, so a leftover utun3 entry, a lost en0 or utun5 entry or a
        // changed order fails. The expected indexes are looked up inside the client, where they
        // are valid.
        const auto defaults = listDarwinDefaultRoutes();
        const std::vector<defaultRoute> expected = {{NetnsBed::kServerV4, "en0", ::if_nametoindex("en0")},
                                                    {"198.18.0.1", "utun5", ::if_nametoindex("utun5")}};
        EXPECT_EQ(defaults, expected);
    });
    EXPECT_TRUE(capture.contains("[tun2socks] removed foreign default route 0.0.0.0/0 via 10.8.0.1 (dev utun3 if "));
    EXPECT_FALSE(capture.contains("physical default route missing"));

    // Without a carrier on en0 there is no physical network.
    ASSERT_TRUE(NetnsBed::runIn(bed->serverNamespace(), {"ip", "link", "set", "eth0", "down"}).succeeded());
    bool available = true;
    bed->inClient([&] {
        // The carrier change need not be visible on en0 at once, so the state is polled every 50
        // ms for up to 10 seconds. If it never changes, available stays true and the check after
        // the block fails.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while ((available = physicalNetworkAvailable()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
    });
    EXPECT_FALSE(available);
    // The default route itself is still present, so the message has to name the link as the cause
    // and not a missing route.
    EXPECT_TRUE(capture.contains("default route present but egress interface link down"));
    setLogLevel(LogLevel::Silent);
}

TEST_F(RoutesNetnsTest, TheIfconfigStandInConfiguresARealDeviceAndItsListingParses)
{
    SimMac sim;
    makeTun("utun5");
    resetDarwinTunState();
    ScopedTunSession session("utun5", NetnsBed::kTunV4, NetnsBed::kTunV6);
    bed->inClient([&] {
        // Shows that the address is absent beforehand, so finding it later is the work of
        // darwinEnsureTUNStack.
        EXPECT_FALSE(darwinTunHasIPv4("utun5", NetnsBed::kTunV4));
        const auto error = darwinEnsureTUNStack("utun5");
        ASSERT_FALSE(error) << error->text();
        EXPECT_TRUE(darwinTunHasIPv4("utun5", NetnsBed::kTunV4));
        EXPECT_TRUE(darwinTunHasIPv6("utun5"));
        EXPECT_EQ(interfaceByName("utun5")->mtu, 9000);
        const auto tunnel = darwinParseIfconfigTunnel("utun5");
        ASSERT_TRUE(tunnel) << tunnel.error().text();
        EXPECT_EQ(tunnel->v4.Addresses, std::vector<std::string>{NetnsBed::kTunV4});
        EXPECT_EQ(tunnel->v4.DestAddresses, std::vector<std::string>{NetnsBed::kTunPeerV4});
        // IPv6 is searched where IPv4 is compared as a whole list, since the kernel may give the
        // device a link-local address besides the configured one.
        EXPECT_NE(std::find(tunnel->v6.Addresses.begin(), tunnel->v6.Addresses.end(), NetnsBed::kTunV6),
                  tunnel->v6.Addresses.end());

        // Routes via the addresses the stand-in gave work at once (no tentative IPv6 address).
        EXPECT_FALSE(darwinWriteRoute(kRouteAdd, kUGS, 0, inet("8000::"), inet(NetnsBed::kTunV6),
                                      SockAddr::inet(*maskOfLength(Family::V6, 1))));
    });
    // The registration is read back from the simulated Mac's files: a State and a Setup entry for
    // each address family.
    const auto store = vorn::macsim::readDynamicStore(sim.root());
    for (const char *key :
         {"State:/Network/Service/vornapp-helper-utun5/IPv4", "Setup:/Network/Service/vornapp-helper-utun5/IPv4",
          "State:/Network/Service/vornapp-helper-utun5/IPv6", "Setup:/Network/Service/vornapp-helper-utun5/IPv6"})
        EXPECT_TRUE(store.contains(key)) << key;
    EXPECT_EQ(store["State:/Network/Service/vornapp-helper-utun5/IPv4"]["Addresses"][0], NetnsBed::kTunV4);
    EXPECT_EQ(sim.journal("ifconfig").size(), 5u); // the three steps and two listings

    darwinUnregisterTunnelNetworkService("utun5");
    EXPECT_TRUE(vorn::macsim::readDynamicStore(sim.root()).empty());
}

TEST_F(RoutesNetnsTest, AHostWithoutIPv6NeverRegistersTheDevice)
{
    SimMac sim;
    // Both settings come before makeTun, because the default one applies to devices created
    // afterwards.
    for (const char *setting : {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"})
        run({"sysctl", "-qw", setting});
    makeTun("utun5");
    resetDarwinTunState();
    ScopedTunSession session("utun5", NetnsBed::kTunV4, NetnsBed::kTunV6);
    bed->inClient([&] {
        // Repeated because the tunnel code keeps state between calls: a later attempt must not
        // register a device that still lacks its IPv6 address. Each call has to return an error,
        // although IPv4 is in place.
        for (int check = 0; check < 3; ++check)
            EXPECT_TRUE(darwinEnsureTUNStack("utun5"));
        EXPECT_TRUE(darwinTunHasIPv4("utun5", NetnsBed::kTunV4));
        EXPECT_FALSE(darwinTunHasIPv6("utun5"));
    });
    EXPECT_EQ(darwinSCRegisteredDevice(), "");
    EXPECT_TRUE(vorn::macsim::readDynamicStore(sim.root()).empty());
}

// Uses no fixture, so the thread stays in the namespace the test program was started in.
TEST(RouteLayerGuard, RefusesChangesInTheMachinesOwnNamespace)
{
    // Fixes the variable for this test, so that a value set in the calling environment cannot
    // change the outcome.
    ScopedEnv noOverride("VORN_ALLOW_HOST_NETNS", "0");
    ASSERT_TRUE(vorn::platform::isHostNetworkNamespace());
    // Messages that would change nothing even if they went through.
    NetlinkRouteTable table;
    const auto refused = table.write(routeMessage(kRouteDelete, "203.0.113.0", 24, nullptr));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, EPERM);
    // The kernel also answers EPERM to a process without the needed rights. The text shows that
    // the refusal came from the guard.
    EXPECT_NE(refused->text.find("own network namespace"), std::string::npos);
    const auto address = addInterfaceAddress(0, interfaceAddress("203.0.113.1/32"), false);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->code, EPERM);
    // The name is meant to match no device, so EPERM instead of an unknown-device error shows that
    // the refusal comes before the device matters.
    EXPECT_EQ(setInterfaceMtu("vorn-none0", 1500)->code, EPERM);
    EXPECT_EQ(setInterfaceUp("vorn-none0", true)->code, EPERM);
    // Reading stays allowed.
    EXPECT_TRUE(table.dump(Family::V4));
}
