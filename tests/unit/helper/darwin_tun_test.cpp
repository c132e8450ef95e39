// The TUN device's configuration and network-service registration with fake
// interfaces and tools: the ifconfig steps, the listing parser, the scutil
// scripts and the registration's memory.
#include "helper/tun/darwin_tun.h"
#include "helper/tun/tun_util.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/helper/net_fixture.h"

#include <chrono>

using namespace vorn::helper;
using namespace vorn::net;
using namespace std::chrono_literals;
using vorn::test::golden;
using vorn::test::NetFixture;
using vorn::test::ToolCall;

namespace {

using Args = std::vector<std::string>;

} // namespace

// Each test scripts the answers of ifconfig and scutil, calls the code under test, and then reads
// the recorded tool calls, the log and the registration memory. Tool calls and log lines pile up
// over a whole test, so later counts include earlier steps. The device functions take a device
// name at most; the addresses to look for and set come from the session held as a member. The code
// under test keeps state outside the fixture, so it is reset before and after each test.
class DarwinTun : public NetFixture {
protected:
    void SetUp() override
    {
        NetFixture::SetUp();
        // A utun5 still remembered from an earlier test would make darwinEnsureTUNStack skip
        // scutil, and the script checks would find no call.
        resetDarwinTunState();
        // With the device name as its only argument ifconfig lists the device; with more it
        // changes it. Changes succeed here unless a test puts its own answer in place of this one.
        answer("ifconfig", [](const ToolCall &call) {
            return call.args.size() == 1 ? fakeToolRun(0, golden("macnet/ifconfig-utun5.txt")) : fakeToolRun(0);
        });
    }
    void TearDown() override
    {
        resetDarwinTunState();
        NetFixture::TearDown();
    }

    // utun5 with the session's addresses (or without them).
    void device(bool withAddresses, bool up = true)
    {
        std::vector<InterfaceAddress> addresses;
        if (withAddresses)
            addresses = {interfaceAddress("198.18.0.1/32"), interfaceAddress("fdfe:dcba:9876::1/126")};
        setInterfaces({fakeInterface("en0", 6), fakeInterface("utun5", 17, addresses, up, up)});
    }

    // Listings have a single argument and are left out, so an empty result means that nothing
    // tried to alter the device. The order of the calls is kept, which the step tests rely on.
    std::vector<Args> ifconfigChanges() const
    {
        std::vector<Args> result;
        for (const auto &call : calls("ifconfig"))
            if (call.args.size() > 1)
                result.push_back(call.args);
        return result;
    }

    // As a member it is in place before SetUp and lasts beyond TearDown, so every test body runs
    // inside this session.
    ScopedTunSession session{"utun5", "198.18.0.1", "fdfe:dcba:9876::1"};
};

TEST_F(DarwinTun, ReadsTheGoldenListingAndBuildsTheRegistrationScripts)
{
    const auto parsed = parseIfconfigTunnelOutput("utun5", golden("macnet/ifconfig-utun5.txt"));
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->v4.Addresses, Args{"198.18.0.1"});
    EXPECT_EQ(parsed->v4.DestAddresses, Args{"198.18.0.2"});
    // The link-local address is published with the Mac's link-local destination.
    EXPECT_EQ(parsed->v6.Addresses, (Args{"fe80::8a1:2bff:fe3c:4d5e", "fdfe:dcba:9876::1"}));
    // The IPv6 lists run in parallel: entry 0 of each describes the link-local address (prefix
    // 64), entry 1 the session's (prefix 126). An entry missing from one list would shift the
    // others against it.
    EXPECT_EQ(parsed->v6.DestAddresses, (Args{"::ffff:ffff:ffff:ffff:0:0", "::"}));
    EXPECT_EQ(parsed->v6.Flags, (Args{"0", "0"}));
    EXPECT_EQ(parsed->v6.PrefixLengths, (Args{"64", "126"}));
    EXPECT_EQ(darwinRegisterScript("utun5", *parsed), golden("helper/scutil-register-utun5.txt"));
    EXPECT_EQ(darwinUnregisterScript("utun5"), golden("helper/scutil-unregister-utun5.txt"));
    EXPECT_EQ(darwinSCServiceName("utun5"), "vornapp-helper-utun5");
}

TEST_F(DarwinTun, TakesOnlyAddressesFromTheListingIntoTheScript)
{
    struct Case {
        const char *listing;
        const char *error; // empty: parsed
    };
    // Both families are required and IPv4 is reported first: the empty listing lacks both, yet its
    // error names IPv4. A bad prefix length, such as 126;set or 999 (IPv6 ends at 128), discards
    // the whole IPv6 address.
    const Case cases[] = {
        {"\tinet 198.18.0.1 --> 198.18.0.2 netmask 0xffffffff\n\tinet6 fdfe:dcba:9876::1 prefixlen 126\n", ""},
        {"", "ifconfig utun5: no IPv4 address"},
        {"\tinet 198.18.0.1 --> 198.18.0.2 netmask 0xffffffff\n", "ifconfig utun5: no IPv6 address"},
        // Tokens that are no addresses never reach scutil.
        {"\tinet 198.18.0.1\nquit --> 198.18.0.2 netmask 0xff\n\tinet6 fdfe::1 prefixlen 126\n",
         "ifconfig utun5: no IPv4 address"},
        {"\tinet 198.18.0.1;remove --> 198.18.0.2 netmask 0xffffffff\n\tinet6 fdfe::1 prefixlen 126\n",
         "ifconfig utun5: no IPv4 address"},
        {"\tinet 198.18.0.1 --> 198.18.0.2 netmask 0xffffffff\n\tinet6 fdfe::1 prefixlen 126;set\n",
         "ifconfig utun5: no IPv6 address"},
        {"\tinet 198.18.0.1 --> 198.18.0.2 netmask 0xffffffff\n\tinet6 fdfe::1 prefixlen 999\n",
         "ifconfig utun5: no IPv6 address"},
    };
    for (const auto &c : cases) {
        const auto parsed = parseIfconfigTunnelOutput("utun5", c.listing);
        // Success is mapped to an empty string, so one comparison covers both outcomes and a
        // failure prints the listing.
        EXPECT_EQ(parsed ? std::string() : parsed.error().text(), c.error) << c.listing;
    }
}

TEST_F(DarwinTun, ADeviceWithBothAddressesIsOnlyRegisteredAndOnlyOnce)
{
    device(true);
    // The result is an optional error, so false means success here and in the other configuration
    // calls.
    EXPECT_FALSE(darwinEnsureTUNStack("utun5"));
    EXPECT_TRUE(ifconfigChanges().empty());
    ASSERT_EQ(calls("scutil").size(), 1u);
    EXPECT_EQ(calls("scutil")[0].input, golden("helper/scutil-register-utun5.txt"));
    EXPECT_EQ(darwinSCRegisteredDevice(), "utun5");
    EXPECT_EQ(logCount("[tun2socks] darwin SC registered for utun5"), 1u);

    // The first call left utun5 in the registration memory, so this one succeeds without running
    // scutil again.
    EXPECT_FALSE(darwinEnsureTUNStack("utun5"));
    EXPECT_EQ(calls("scutil").size(), 1u);
}

TEST_F(DarwinTun, ConfiguresAMissingAddressInThreeSteps)
{
    device(false);
    EXPECT_FALSE(darwinConfigureTUNAddresses("utun5"));
    const std::vector<Args> expected = {
        {"utun5", "198.18.0.1", "198.18.0.2", "up"},
        {"utun5", "mtu", "9000"},
        {"utun5", "inet6", "fdfe:dcba:9876::1/126", "up"},
    };
    EXPECT_EQ(ifconfigChanges(), expected);
    EXPECT_EQ(calls("ifconfig")[0].tool, "ifconfig");
}

TEST_F(DarwinTun, RetriesTheIPv6AddressWithPrefixlenOnce)
{
    device(false);
    int v6Attempts = 0;
    bool retryWorks = true;
    // The locals are captured by reference, so setting retryWorks to false further down changes
    // this answer without installing a new one.
    answer("ifconfig", [&](const ToolCall &call) {
        if (call.args.size() > 1 && call.args[1] == "inet6") {
            ++v6Attempts;
            // The first attempt has address and prefix in one word; the retry passes the bare
            // address here and the prefix after prefixlen, so only the first form is refused.
            if (call.args[2].ends_with("/126"))
                return fakeToolRun(1, "ifconfig: fdfe:dcba:9876::1/126: bad value");
            return retryWorks ? fakeToolRun(0) : fakeToolRun(1, "ifconfig: ioctl (SIOCAIFADDR_IN6): File exists");
        }
        return fakeToolRun(0);
    });
    EXPECT_FALSE(darwinConfigureTUNAddresses("utun5"));
    EXPECT_EQ(ifconfigChanges().back(), (Args{"utun5", "inet6", "fdfe:dcba:9876::1", "prefixlen", "126"}));
    EXPECT_EQ(v6Attempts, 2);

    retryWorks = false;
    // Both attempts fail now, and the error must carry both reasons, since the second alone would
    // hide why the retry was needed. The count goes from 2 to 4: one retry per call, not a loop.
    const auto error = darwinConfigureTUNAddresses("utun5");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(),
              "ifconfig v6: exit status 1 (ifconfig: fdfe:dcba:9876::1/126: bad value); prefixlen retry: "
              "exit status 1 (ifconfig: ioctl (SIOCAIFADDR_IN6): File exists)");
    EXPECT_EQ(v6Attempts, 4);
}

TEST_F(DarwinTun, StopsAtTheFirstFailingStep)
{
    struct Case {
        bool exists;
        bool up;
        const char *failingArg; // the ifconfig call (by its second word) that fails
        const char *error;
        size_t changes;
    };
    // The rows follow the order of the checks: the interface exists, it is up, then the IPv4
    // address, then the MTU. The changes include the failing call itself, so a failing mtu gives
    // 2: the address that worked and the mtu that did not. An empty failingArg matches no call.
    const Case cases[] = {
        {false, true, "", "lookup interface: route ip+net: no such network interface", 0},
        {true, false, "", "interface utun5 is down", 0},
        {true, true, "198.18.0.1", "ifconfig v4: exit status 1 (ifconfig: ioctl (SIOCAIFADDR): File exists)", 1},
        {true, true, "mtu", "ifconfig mtu: exit status 1 (ifconfig: ioctl (SIOCAIFADDR): File exists)", 2},
    };
    for (const auto &c : cases) {
        if (c.exists)
            device(false, c.up);
        else
            setInterfaces({fakeInterface("en0", 6)});
        const std::string failing = c.failingArg;
        answer("ifconfig", [failing](const ToolCall &call) {
            const bool fails = call.args.size() > 1 && call.args[1] == failing;
            return fails ? fakeToolRun(1, "ifconfig: ioctl (SIOCAIFADDR): File exists\n") : fakeToolRun(0);
        });
        // Calls from earlier rows stay recorded, so only the difference belongs to this row.
        const size_t before = ifconfigChanges().size();
        const auto error = darwinConfigureTUNAddresses("utun5");
        ASSERT_TRUE(error) << c.error;
        EXPECT_EQ(error->text(), c.error);
        EXPECT_EQ(ifconfigChanges().size() - before, c.changes) << c.error;
    }
}

TEST_F(DarwinTun, UnregisteringRunsTheRemoveScriptAndForgetsOnlyThatDevice)
{
    // Sets the memory without running scutil, so the single call counted below is the removal of
    // utun5.
    darwinMarkSCRegistered("utun4");
    darwinUnregisterTunnelNetworkService("utun5");
    ASSERT_EQ(calls("scutil").size(), 1u);
    EXPECT_EQ(calls("scutil")[0].input, golden("helper/scutil-unregister-utun5.txt"));
    EXPECT_EQ(darwinSCRegisteredDevice(), "utun4");

    // Even when scutil fails the device is forgotten; the failure shows up in the log.
    answer("scutil", 1, "");
    darwinUnregisterTunnelNetworkService("utun4");
    EXPECT_EQ(darwinSCRegisteredDevice(), "");
    EXPECT_EQ(logCount("[tun2socks] unregister darwin SC service vornapp-helper-utun4: exit status 1"), 1u);

    // An empty device name must not reach scutil: the count stays at the 2 runs made above.
    darwinUnregisterTunnelNetworkService("");
    EXPECT_EQ(calls("scutil").size(), 2u);
}

TEST_F(DarwinTun, AtStartOnlyTheRegistrationsOfDevicesThatAreGoneAreRemoved)
{
    device(true);
    // Only utun9 qualifies. utun5 still exists, other-helper-utun8 has another prefix, and utun7x
    // is not utun followed by digits alone. utun9 is listed twice, under State and Setup, but must
    // be removed once.
    answer("scutil", 0,
           "  subKey [0] = State:/Network/Global/IPv4\n"
           "  subKey [1] = State:/Network/Service/vornapp-helper-utun9/IPv4\n"
           "  subKey [2] = Setup:/Network/Service/vornapp-helper-utun9/IPv6\n"
           "  subKey [3] = State:/Network/Service/vornapp-helper-utun5/IPv4\n"
           "  subKey [4] = State:/Network/Service/other-helper-utun8/IPv4\n"
           "  subKey [5] = State:/Network/Service/vornapp-helper-utun7x/IPv4\n");
    darwinRemoveStaleRegistrations();
    const auto runs = calls("scutil");
    // One run for the list and one for the removal.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].input, "list\nquit\n");
    EXPECT_EQ(runs[1].input, darwinUnregisterScript("utun9"));
    EXPECT_EQ(logCount("[tun2socks] removing the stale registration of utun9"), 1u);
}

TEST_F(DarwinTun, ARegistrationFailureCarriesScutilsOutput)
{
    device(true);
    answer("scutil", 1, "  No such key\n");
    const auto error = darwinEnsureTUNStack("utun5");
    ASSERT_TRUE(error);
    // The blanks and the line break around the tool's output are trimmed before it goes into the
    // brackets.
    EXPECT_EQ(error->text(), "exit status 1 (No such key)");
    // A failed registration must not be remembered, or the device would pass for registered.
    EXPECT_EQ(darwinSCRegisteredDevice(), "");
}

TEST_F(DarwinTun, LogsAConfigurationFailureAtMostEveryTwoSeconds)
{
    device(false, false);
    const std::string line = "[tun2socks] configure darwin TUN utun5: interface utun5 is down";
    maybeConfigureDarwinTUN();
    maybeConfigureDarwinTUN();
    EXPECT_EQ(logCount(line), 1u);
    // Exactly two seconds are enough for the next line; the clock is the fixture's, so nothing
    // really waits.
    clock.advance(2s);
    maybeConfigureDarwinTUN();
    EXPECT_EQ(logCount(line), 2u);
    // This inner session takes over from the fixture's and names no device. The clock moves on
    // once more so that the silence comes from the empty name and not from the two-second limit.
    ScopedTunSession none("", "198.18.0.1", "fdfe:dcba:9876::1");
    clock.advance(2s);
    maybeConfigureDarwinTUN();
    EXPECT_EQ(logCount(line), 2u);
}

TEST_F(DarwinTun, TestsTheSessionsAddressesOnTheDevice)
{
    setInterfaces(
        {fakeInterface("utun5", 17, {interfaceAddress("198.18.0.1/32"), interfaceAddress("fdfe:dcba:9876::2/64")}),
         fakeInterface("utun6", 18, {interfaceAddress("198.18.0.10/32"), interfaceAddress("fdfe:dcba:9876::5/128")})});
    EXPECT_TRUE(darwinTunHasIPv4("utun5", "198.18.0.1"));
    // The IPv4-mapped IPv6 spelling counts as the same address.
    EXPECT_TRUE(darwinTunHasIPv4("utun5", "::ffff:198.18.0.1"));
    EXPECT_FALSE(darwinTunHasIPv4("utun6", "198.18.0.1"));
    EXPECT_FALSE(darwinTunHasIPv4("utun9", "198.18.0.1"));
    EXPECT_FALSE(darwinTunHasIPv4("utun5", "not an address"));
    EXPECT_TRUE(darwinTunHasIPv6("utun5"));  // fdfe:dcba:9876::2 lies in ::1/126
    EXPECT_FALSE(darwinTunHasIPv6("utun6")); // ::5 does not
}

TEST_F(DarwinTun, AsksTheResolverWhetherItRequestsAAAARecords)
{
    answer("scutil", 0, "resolver #1\n  flags    : Request A records, Request AAAA records\n");
    EXPECT_TRUE(darwinResolverRequestsAAAA());
    EXPECT_EQ(calls("scutil").back().args, Args{"--dns"});
    answer("scutil", 0, "resolver #1\n  flags    : Request A records\n");
    EXPECT_FALSE(darwinResolverRequestsAAAA());
    // The output holds the wanted words, but the run failed, so it must not count as a yes.
    answer("scutil", 1, "Request AAAA records");
    EXPECT_FALSE(darwinResolverRequestsAAAA());
}
