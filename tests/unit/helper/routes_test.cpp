// The default routes, the physical network, the clean-up of scoped defaults and
// the stand-ins' formats, over an in-memory route table with fake interfaces
// and tools.
#include "helper/routes/darwin_netapi.h"
#include "helper/routes/routes_clean.h"
#include "helper/routes/routes_link.h"
#include "helper/tun/tun_util.h"
#include "macsim/ifconfig.h"
#include "macsim/route.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/helper/net_fixture.h"

#include <cerrno>
#include <chrono>
#include <net/if.h>
#include <unistd.h>

using namespace vorn::helper;
using namespace vorn::net;
using namespace std::chrono_literals;
using vorn::test::golden;
using vorn::test::NetFixture;
using vorn::test::ToolCall;

namespace {

constexpr int kUGS = kRouteFlagUp | kRouteFlagGateway | kRouteFlagStatic;
constexpr int kScoped = kUGS | kRouteFlagIfScope;

// The interfaces and routes behind the golden netstat listings.
std::vector<NetInterface> goldenInterfaces()
{
    // The numbers 6, 12 and 17 recur as interface indexes in the seeded routes below. A netstat
    // row names its device only, so the indexes 6 and 12 that the first test expects have to be
    // looked up among these interfaces.
    auto en0 = fakeInterface("en0", 6, {interfaceAddress("192.168.1.23/24")});
    auto utun3 = fakeInterface("utun3", 12, {interfaceAddress("10.8.0.2/32")});
    auto utun5 = fakeInterface("utun5", 17, {interfaceAddress("198.18.0.1/32")});
    return {en0, utun3, utun5};
}

} // namespace

class DefaultRoutes : public NetFixture {};

// Two sources feed the list of defaults: the table dump, and netstat's text when the dump shows no
// default.
TEST_F(DefaultRoutes, ParsesTheNetstatListingWhenTheDumpHasNoDefault)
{
    setInterfaces(goldenInterfaces());
    // This route keeps the dump from being empty, so it is the lack of a default that sends the
    // listing on to netstat, not the lack of routes.
    table->seed("1.0.0.0/8", "198.18.0.1", kUGS, 17);
    answer("netstat", 0, golden("macnet/netstat-rn-inet.txt"));
    // The default through utun3 is a scoped one in the golden listing, as the format test at the
    // end builds it with kScoped. The listing keeps scoped defaults, so both rows are expected.
    const std::vector<defaultRoute> expected = {{"192.168.1.1", "en0", 6}, {"10.8.0.1", "utun3", 12}};
    EXPECT_EQ(listDarwinDefaultRoutes(), expected);
    ASSERT_EQ(calls("netstat").size(), 1u);
    EXPECT_EQ(calls("netstat")[0].args, (std::vector<std::string>{"-rn", "-f", "inet"}));

    // A failed netstat gives no routes; a working dump never asks netstat.
    answer("netstat", 1, "netstat: sysctl: operation not permitted");
    EXPECT_TRUE(listDarwinDefaultRoutes().empty());
    table->seed("default", "192.168.1.1", kUGS, 6);
    EXPECT_EQ(listDarwinDefaultRoutes(), (std::vector<defaultRoute>{{"192.168.1.1", "en0", 6}}));
    // The first listing and the failed one each ran netstat once. The third found its default in
    // the dump and left the count at 2.
    EXPECT_EQ(calls("netstat").size(), 2u);
}

TEST_F(DefaultRoutes, ReadsRouteMessagesAsTheMacDoes)
{
    setInterfaces(goldenInterfaces());
    struct Case {
        const char *destination;
        const char *gateway;
        unsigned ifIndex;
        bool isDefault;
        const char *dev;
    };
    const Case cases[] = {
        {"default", "192.168.1.1", 6, true, "en0"},
        {"0.0.0.0/255.0.255.0", "192.168.1.1", 6, true, "en0"}, // a mask that is not contiguous counts as /0
        {"10.0.0.0/255.0.255.0", "192.168.1.1", 6, false, "en0"},
        {"0.0.0.0/8", "192.168.1.1", 6, false, "en0"},
        {"192.168.1.1", "link#6", 6, false, "en0"}, // a host route: no netmask, full width
        {"default", "10.8.0.1", 99, true, ""},      // an unknown interface index: no device
    };
    for (const auto &c : cases) {
        const auto info = darwinParseRoute(routeFromText(c.destination, c.gateway, kUGS, c.ifIndex));
        // The checks that follow dereference the result, so a message that does not parse has to
        // end the test here.
        ASSERT_TRUE(info) << c.destination;
        EXPECT_EQ(info->isDefault, c.isDefault) << c.destination;
        EXPECT_EQ(info->dev, c.dev) << c.destination;
    }

    // The interface slot gives the index when the message carries none; a
    // gateway that is no address of the family reads as empty.
    RouteMessage linkOnly = routeFromText("default", "link#12", kRouteFlagUp, 0);
    linkOnly.interfaceLink = SockAddr::link(12);
    const auto info = darwinParseRoute(linkOnly);
    EXPECT_EQ(info->ifIndex, 12u);
    EXPECT_EQ(info->dev, "utun3");
    EXPECT_EQ(info->gateway, "");

    // IPv6: an IPv4-mapped gateway prints in its IPv4 form.
    const auto v6 = darwinParseRouteV6(routeFromText("default", "::ffff:198.18.0.1", kUGS, 17));
    EXPECT_TRUE(v6->isDefault);
    EXPECT_EQ(v6->gateway, "198.18.0.1");
    // A message with no fields filled in gives no route at all. Were it read as zero address and
    // zero width, it would pass for a default.
    EXPECT_FALSE(darwinParseRoute(RouteMessage{}));
}

class PhysicalNetwork : public NetFixture {};

// One good default is enough, as the case with a tunnel and Wi-Fi shows, but it must lead to a
// known device that is up, running and not named like a tunnel in either letter case.
TEST_F(PhysicalNetwork, NeedsADefaultRouteThroughARunningInterfaceThatIsNoTunnel)
{
    struct Case {
        const char *name;
        std::vector<NetInterface> interfaces;
        std::vector<std::pair<const char *, unsigned>> defaults; // gateway, interface index
        bool available;
    };
    // The last two arguments of fakeInterface are "up" and "running", both true when left out. In
    // the case without a device, en0 itself is fine, but the route's index 0 leads to no
    // interface, so the route does not count.
    const Case cases[] = {
        {"en0 up and running", {fakeInterface("en0", 6)}, {{"192.168.1.1", 6}}, true},
        {"only a utun default", {fakeInterface("en0", 6), fakeInterface("utun3", 12)}, {{"10.8.0.1", 12}}, false},
        {"upper-case tunnel name", {fakeInterface("UTUN3", 12)}, {{"10.8.0.1", 12}}, false},
        {"en0 up, not running", {fakeInterface("en0", 6, {}, true, false)}, {{"192.168.1.1", 6}}, false},
        {"en0 down", {fakeInterface("en0", 6, {}, false, false)}, {{"192.168.1.1", 6}}, false},
        {"no device for the route", {fakeInterface("en0", 6)}, {{"192.168.1.1", 0}}, false},
        {"a tunnel and Wi-Fi",
         {fakeInterface("utun3", 12), fakeInterface("en0", 6)},
         {{"10.8.0.1", 12}, {"192.168.1.1", 6}},
         true},
        {"no default at all", {fakeInterface("en0", 6)}, {}, false},
    };
    // The last case has no default in its table, which makes the listing ask netstat. A failing
    // netstat keeps that answer at no routes.
    answer("netstat", 1);
    for (const auto &c : cases) {
        // Each case gets its own table, installed until the end of the loop's turn, so defaults
        // seeded for one case cannot make the next one look connected.
        auto fresh = std::make_shared<MemoryRouteTable>();
        ScopedRouteApi routes(fresh);
        setInterfaces(c.interfaces);
        for (const auto &[gateway, index] : c.defaults)
            fresh->seed("default", gateway, kUGS, index);
        EXPECT_EQ(physicalNetworkAvailable(), c.available) << c.name;
    }
}

TEST_F(PhysicalNetwork, WarnsOfALinkThatIsDownAtMostEveryThirtySeconds)
{
    const std::string warning =
        "[tun2socks] default route present but egress interface link down (Wi-Fi signal lost?), deferring TUN";
    // An earlier test may have warned at the same time of the manual clock.
    resetStaleDefaultRouteWarning();
    // Both interfaces are up but not running, so the two halves of the test differ only in which
    // of them holds a default route.
    setInterfaces({fakeInterface("en0", 6, {}, true, false), fakeInterface("utun3", 12, {}, true, false)});
    table->seed("default", "10.8.0.1", kUGS, 12);
    EXPECT_FALSE(physicalNetworkAvailable());
    EXPECT_EQ(logCount(warning), 0u) << "a tunnel's link is no physical network and warns of nothing";

    table->seed("default", "192.168.1.1", kUGS, 6);
    // The clock is manual and does not move between these two calls, so the second falls inside
    // the interval and stays silent. Both still answer false: only the log line is limited, not
    // the check.
    EXPECT_FALSE(physicalNetworkAvailable());
    EXPECT_FALSE(physicalNetworkAvailable());
    EXPECT_EQ(logCount(warning), 1u);
    clock.advance(29s);
    EXPECT_FALSE(physicalNetworkAvailable());
    EXPECT_EQ(logCount(warning), 1u);
    // 29 s and 1 s make exactly 30 s since the first warning, and that is enough for the next one.
    // The silent call at 29 s did not restart the interval, or this call would come only 1 s into
    // it.
    clock.advance(1s);
    EXPECT_FALSE(physicalNetworkAvailable());
    EXPECT_EQ(logCount(warning), 2u);
}

class ScopedDefaults : public NetFixture {
protected:
    void SetUp() override
    {
        NetFixture::SetUp();
        setInterfaces({fakeInterface("en0", 6), fakeInterface("utun3", 12), fakeInterface("utun5", 17),
                       fakeInterface("utun7", 19), fakeInterface("utun8", 20)});
        // Unless a test scripts otherwise, the command answers that the route is absent. The
        // clean-up treats that as nothing to do, so falling back to the command adds no log lines.
        answer("route", 1, "route: writing to routing socket: not in table\ndelete net default: not in table");
    }

    // The test looks at scope, interface and family but not at the destination's width. That is
    // enough here because the scoped routes seeded by these tests are all defaults.
    bool hasScopedDefault(unsigned ifIndex, Family family = Family::V4) const
    {
        for (const auto &route : table->routes())
            if ((route.flags & kRouteFlagIfScope) && route.ifIndex == ifIndex && route.destination->isFamily(family))
                return true;
        return false;
    }
};

TEST_F(ScopedDefaults, ForeignTunnelsLoseTheirScopedDefaultsButTheSessionKeepsItsOwn)
{
    // The session tells the clean-up which device and addresses are the engine's own, so it has to
    // be alive when cleanForeignDefaultRoutes runs.
    ScopedTunSession session("utun5", "198.18.0.1", "fdfe:dcba:9876::1");
    table->seed("default", "192.168.1.1", kUGS, 6);
    table->seed("default", "10.8.0.1", kScoped, 12);   // another VPN: removed
    table->seed("default", "fe80::1", kScoped, 12);    // its IPv6 scoped default goes too
    table->seed("default", "198.18.0.1", kScoped, 17); // the engine's own device: kept
    table->seed("default", "198.18.0.1", kScoped, 19); // gateway is the TUN address: kept
    table->seed("default", "10.9.0.1", kUGS, 20);      // unscoped foreign default: kept
    cleanForeignDefaultRoutes();

    EXPECT_FALSE(hasScopedDefault(12));
    EXPECT_FALSE(hasScopedDefault(12, Family::V6));
    EXPECT_TRUE(hasScopedDefault(17));
    EXPECT_TRUE(hasScopedDefault(19));
    // Six routes were seeded and the two on interface 12 are gone, one for each family, which
    // leaves four.
    EXPECT_EQ(table->routes().size(), 4u);
    EXPECT_EQ(logCount("[tun2socks] removed foreign default route 0.0.0.0/0 via 10.8.0.1 (dev utun3 if 12)"), 1u);
    EXPECT_EQ(logCount("removed foreign default route"), 1u) << "the unscoped default is not removed";
    // The default through en0 is still in the table, so the clean-up has no missing physical route
    // to report.
    EXPECT_EQ(logCount("physical default route missing"), 0u);
    // The unscoped one was tried with the command, which found nothing and logged nothing.
    ASSERT_FALSE(calls("route").empty());
    // The first command is already the one for utun8. The scoped defaults of utun3 went through
    // the route table, and no command was needed for them.
    EXPECT_EQ(calls("route")[0].args, (std::vector<std::string>{"-n", "delete", "default", "-ifscope", "utun8"}));
    EXPECT_EQ(logCount("route delete"), 0u);
}

TEST_F(ScopedDefaults, DecidesWhichDefaultsAreForeign)
{
    struct Case {
        defaultRoute route;
        bool foreign;
    };
    const Case cases[] = {
        {{"10.8.0.1", "utun3", 12}, true},    {{"10.8.0.1", " UTUN3", 12}, true},
        {{"", "utun3", 12}, false},           // no gateway
        {{"198.18.0.1", "utun3", 12}, false}, // the session's TUN address
        {{"10.8.0.1", "UTUN5", 17}, false},   // the engine's device, any case
        {{"192.168.1.1", "en0", 6}, false},   // no tunnel
    };
    for (const auto &c : cases)
        EXPECT_EQ(shouldDeleteForeignDefault(c.route, "utun5", "198.18.0.1"), c.foreign) << c.route.dev;
}

TEST_F(ScopedDefaults, FallsBackToTheRouteCommandAndLogsOnlyRealFailures)
{
    // The table refuses deletes: the command runs for both families.
    table->seed("default", "10.8.0.1", kScoped, 12);
    // Every write is refused for lack of permission. Unlike a missing route, this does not count
    // as done, so the removal has to try the command.
    table->failWrites([](const RouteMessage &) { return SysError::of(EPERM); });
    answer("route", [](const ToolCall &call) {
        // The third argument tells the families apart: it is "-inet6" in the IPv6 command and
        // "default" in the IPv4 one. That lets one run report an absent route and the other a real
        // failure.
        if (call.args[2] == "-inet6")
            return fakeToolRun(1, "route: writing to routing socket: not in table\ndelete net default: not in table");
        return fakeToolRun(1, "route: writing to routing socket: Operation not permitted");
    });
    // The result speaks for the IPv4 default only, and here neither the table nor the command
    // could delete it.
    EXPECT_FALSE(darwinRemoveLegacyScopedDefaults("utun3"));
    const auto routeCalls = calls("route");
    ASSERT_EQ(routeCalls.size(), 2u);
    EXPECT_EQ(routeCalls[1].args, (std::vector<std::string>{"-n", "delete", "-inet6", "default", "-ifscope", "utun3"}));
    EXPECT_EQ(logCount("[tun2socks] route delete default -ifscope utun3: exit status 1 (route: writing to routing "
                       "socket: Operation not permitted)"),
              1u);
    EXPECT_EQ(logCount("route delete -inet6"), 0u) << "an absent route is no failure";

    // The command's success counts as the IPv4 default deleted; no device does nothing.
    answer("route", 0);
    EXPECT_TRUE(darwinRemoveLegacyScopedDefaults("utun3"));
    // This counts the runs of all tools, not just route, so an empty device name is shown to start
    // nothing whatever.
    const size_t before = calls().size();
    EXPECT_FALSE(darwinRemoveLegacyScopedDefaults(""));
    EXPECT_EQ(calls().size(), before);
}

TEST_F(ScopedDefaults, AWriteThatFindsNoRouteCountsAsDone)
{
    const auto gone = darwinWriteRoute(kRouteDelete, kUGS, 0, SockAddr::inet(*IpAddress::parse("1.0.0.0")),
                                       std::nullopt, SockAddr::inet(*maskOfLength(Family::V4, 8)));
    EXPECT_FALSE(gone);
    // The table records a write even when it matches no route, so the header fields of the delete
    // can be checked here.
    const auto write = table->writes().back();
    EXPECT_EQ(write.version, 5);
    EXPECT_EQ(write.pid, int(::getpid()));
    EXPECT_EQ(write.seq, 1);

    table->seed("1.0.0.0/8", "198.18.0.1", kUGS, 17);
    const auto exists =
        darwinWriteRoute(kRouteAdd, kUGS, 0, SockAddr::inet(*IpAddress::parse("1.0.0.0")),
                         SockAddr::inet(*IpAddress::parse("10.0.0.1")), SockAddr::inet(*maskOfLength(Family::V4, 8)));
    ASSERT_TRUE(exists);
    EXPECT_EQ(exists->code, EEXIST);
    EXPECT_EQ(exists->text, "file exists");
}

// The stand-ins print the golden listings that the parsers read.
TEST(MacNetFormats, TheStandInsPrintTheGoldenListings)
{
    NetInterface utun5 = fakeInterface("utun5", 17);
    utun5.flags |= IFF_MULTICAST;
    utun5.mtu = 9000;
    auto v4 = interfaceAddress("198.18.0.1/32");
    // A point-to-point address is listed with both its ends. The peer differs from the local
    // address so that swapping the two would change the text.
    v4.peer = IpAddress::parse("198.18.0.2");
    utun5.addresses = {v4, interfaceAddress("fe80::8a1:2bff:fe3c:4d5e/64"), interfaceAddress("fdfe:dcba:9876::1/126")};
    EXPECT_EQ(vorn::macsim::ifconfigListing(utun5), golden("macnet/ifconfig-utun5.txt"));

    NetInterface en0 = fakeInterface(
        "en0", 6, {interfaceAddress("192.168.1.23/24"), interfaceAddress("fe80::1c2d:3e4f:5a6b:7c8d/64")});
    // These bits are added to those fakeInterface has set already. Assigning instead would lose
    // the up and running flags from the listing.
    en0.flags |= IFF_BROADCAST | IFF_MULTICAST;
    en0.hardwareAddress = "3c:22:fb:12:34:56";
    EXPECT_EQ(vorn::macsim::ifconfigListing(en0), golden("macnet/ifconfig-en0.txt"));

    const auto interfaces = goldenInterfaces();
    // These rows are also the input of the netstat parser test at the top. A change to the golden
    // file has to keep its two defaults in line with the routes expected there.
    const std::vector<RouteMessage> v4Routes = {
        routeFromText("default", "192.168.1.1", kUGS, 6),
        routeFromText("default", "10.8.0.1", kScoped, 12),
        routeFromText("1.0.0.0/8", "198.18.0.1", kUGS, 17),
        routeFromText("128.0.0.0/1", "198.18.0.1", kUGS, 17),
        routeFromText("192.168.1.0/24", "link#6", kRouteFlagUp, 6),
        routeFromText("192.168.1.1", "link#6", kRouteFlagUp, 6),
    };
    // A section covers one family and leaves out the title that netstat prints once above its
    // sections, so the test puts the title in front before comparing whole files.
    EXPECT_EQ("Routing tables\n\n" + vorn::macsim::netstatSection(Family::V4, v4Routes, interfaces),
              golden("macnet/netstat-rn-inet.txt"));
    const std::vector<RouteMessage> v6Routes = {
        routeFromText("default", "fe80::1", kUGS, 6),
        routeFromText("100::/8", "fdfe:dcba:9876::1", kUGS, 17),
        routeFromText("fe80::/64", "link#6", kRouteFlagUp, 6),
    };
    EXPECT_EQ("Routing tables\n\n" + vorn::macsim::netstatSection(Family::V6, v6Routes, interfaces),
              golden("macnet/netstat-rn-inet6.txt"));
}
