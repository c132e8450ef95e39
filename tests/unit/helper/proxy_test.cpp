// The helper's system proxy against an in-process networksetup over a temporary
// network store: whose proxy, the physical filter, apply and clear with their
// failures, the bypass list and the applying flag.
#include "helper/base/log.h"
#include "helper/base/timings.h"
#include "helper/base/tools.h"
#include "helper/proxy/proxy_common.h"
#include "macsim/config_builder.h"
#include "macsim/networksetup.h"
#include "platform/debug_log.h"
#include "platform/mac_path.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace vorn::helper;
using namespace std::chrono_literals;
using vorn::macsim::ConfigBuilder;
using vorn::platform::Json;
using vorn::test::ScopedEnv;
using vorn::test::TempDir;
using vorn::test::waitUntil;

namespace {

using Args = std::vector<std::string>;

// networksetup in process over a store of the temporary root, with a journal
// and failures by first arguments.
class ProxyFixture : public ::testing::Test {
protected:
    // Declared before the members that use its path: members are built in order of declaration, so
    // the directory exists before simRoot and store are set up, and it is destroyed after them.
    TempDir root{"helper proxy"};
    ScopedEnv simRoot{"VORN_SIM_ROOT", root.path().string()};
    vorn::platform::NetworkConfigStore store{root.path() / "preferences.plist"};
    // Held by run() while it journals a call and picks an answer, and by callsStartingWith() while
    // it copies matches out.
    std::mutex mutex;
    std::vector<Args> calls;
    // A prefix is compared argument by argument, not letter by letter: {"-getwebproxy"} matches
    // the call for any service but not an option that merely begins with that text. The first
    // matching entry gives the status.
    std::vector<std::pair<Args, int>> failures; // argument prefix -> exit status
    std::optional<std::string> orderOutput;
    std::unique_ptr<ScopedToolRunner> runner;

    void SetUp() override
    {
        resetSystemProxyForTests();
        seed(ConfigBuilder::defaultMac());
        // From here on, tool requests land in run(). The store has been seeded by then, so the
        // first command finds a configuration.
        runner = std::make_unique<ScopedToolRunner>([this](const ToolRequest &request) { return run(request); });
    }
    void TearDown() override
    {
        // The runner's lambda holds this, so it is dropped while the fixture's members still
        // exist.
        runner.reset();
        resetSystemProxyForTests();
    }

    void seed(const ConfigBuilder &builder)
    {
        // The lock lives to the end of the function and so covers the write.
        vorn::platform::NetworkConfigLock lock(store.lockFile());
        store.writeLocked(builder.build());
    }

    // Answers one networksetup call. The journal comes first, then a planned failure, then a
    // canned service order, and last the simulator working on the store. A planned failure returns
    // before the simulator, so the call is recorded but the store stays as it was.
    ToolRun run(const ToolRequest &request)
    {
        EXPECT_EQ(request.program, "networksetup");
        {
            // The inner block releases the mutex before the simulator runs; only the journal and
            // the planned answers need it.
            std::lock_guard lock(mutex);
            calls.push_back(request.arguments);
            for (const auto &[prefix, status] : failures) {
                // The size test must come first, since std::equal would read past the end of an
                // argument list shorter than the prefix.
                if (request.arguments.size() >= prefix.size() &&
                    std::equal(prefix.begin(), prefix.end(), request.arguments.begin()))
                    return fakeToolRun(status, "** Error\n");
            }
            if (orderOutput && request.arguments.front() == "-listnetworkserviceorder")
                return fakeToolRun(0, *orderOutput);
        }
        const auto result = vorn::macsim::runNetworksetup(store, request.arguments);
        return fakeToolRun(result.status, result.out + result.err);
    }

    // Matches the beginning of the first argument as text, unlike the failure prefixes: "-set"
    // finds both "-setwebproxy" and "-setsecurewebproxystate". The result is a copy, so a test can
    // clear the journal afterwards.
    std::vector<Args> callsStartingWith(const std::string &option)
    {
        std::lock_guard lock(mutex);
        std::vector<Args> found;
        for (const auto &call : calls) {
            if (call.front().rfind(option, 0) == 0)
                found.push_back(call);
        }
        return found;
    }

    // Reads the store directly instead of through the runner, so looking at the result adds
    // nothing to the journal. An unknown service gives an empty object, and a test then sees its
    // own default value.
    Json proxies(const std::string &service) const
    {
        const auto config = store.read();
        const auto *found = config.serviceNamed(service);
        return found ? found->protocols.value("Proxies", Json::object()) : Json::object();
    }
};

} // namespace

TEST(HelperProxyParsers, ServiceListAndOrder)
{
    // The heading, the blank line and the starred, disabled service are left out, and the spaces
    // around the last name are trimmed.
    EXPECT_EQ(parseNetworkServiceList("An asterisk (*) denotes that a network service is disabled.\n"
                                      "Wi-Fi\n\n*Bluetooth PAN\n  USB 10/100/1000 LAN  \n"),
              (std::vector<std::string>{"Wi-Fi", "USB 10/100/1000 LAN"}));

    // Each name line is paired with the port line after it. A starred service is kept here, unlike
    // in the plain list; a port line with no name before it is ignored; a port without a device
    // gives an empty string. Parentheses inside a name survive.
    const auto devices =
        parseDarwinNetworkServiceDevices("An asterisk (*) denotes that a network service is disabled.\n"
                                         "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
                                         "(2) Corp VPN\n(Hardware Port: VPN, Device: )\n\n"
                                         "(*) Old Tunnel\n(Hardware Port: VPN, Device: utun3)\n\n"
                                         "(Hardware Port: Orphan, Device: en9)\n"
                                         "(3) Bridge (Thunderbolt)\n(Hardware Port: Thunderbolt Bridge)\n");
    EXPECT_EQ(devices, (std::vector<std::pair<std::string, std::string>>{
                           {"Wi-Fi", "en0"}, {"Corp VPN", ""}, {"Old Tunnel", "utun3"}, {"Bridge (Thunderbolt)", ""}}));
    EXPECT_EQ(parseDarwinServiceOrderDevice("(Hardware Port: Wi-Fi, Device: en0 )"), "en0");
}

TEST(HelperProxyParsers, PhysicalFilter)
{
    const struct {
        const char *device;
        bool physical;
    } devices[] = {{"en0", true},    {" en5 ", true}, {"bridge0", true}, {"", false},
                   {"utun4", false}, {"tap0", false}, {"ipsec0", false}, {"ppp0", false}};
    for (const auto &c : devices)
        EXPECT_EQ(darwinPhysicalNetworkDevice(c.device), c.physical) << c.device;

    // A service missing from the order has no device and is dropped.
    std::vector<std::string> skipped;
    // The result follows the order of the first list, not of the device pairs: LAN comes first
    // among the pairs but last in the result. The callback receives each refused service, with an
    // empty device for the one that has no pair.
    const auto physical = physicalServices(
        {"Wi-Fi", "Tunnel", "Missing", "LAN"}, {{"LAN", "en5"}, {"Tunnel", "utun2"}, {"Wi-Fi", "en0"}},
        [&](const std::string &service, const std::string &device) { skipped.push_back(service + "=" + device); });
    EXPECT_EQ(physical, (std::vector<std::string>{"Wi-Fi", "LAN"}));
    EXPECT_EQ(skipped, (std::vector<std::string>{"Tunnel=utun2", "Missing="}));
}

TEST_F(ProxyFixture, WhoseProxy)
{
    struct Case {
        const char *name;
        ConfigBuilder builder;
        bool ours;
    };
    // A lambda rather than one shared builder, so each case starts from a Wi-Fi service with no
    // proxy set.
    const auto wifi = [] { return ConfigBuilder().wifi("Wi-Fi", "en0"); };
    const std::vector<Case> cases = {
        {"web elsewhere decides before SOCKS ours",
         wifi().webProxy("proxy.example", 8080).socksProxy("127.0.0.1", 7897), false},
        {"empty web host passed over, secure web ours", wifi().webProxy("", 7897).secureWebProxy("127.0.0.1", 7897),
         true},
        {"LOCALHOST in capitals", wifi().webProxy("LOCALHOST", 7897), true},
        {"::1", wifi().secureWebProxy("::1", 7897), true},
        {"another loopback address", wifi().webProxy("127.0.0.2", 7897), false},
        {"another port", wifi().webProxy("127.0.0.1", 7898), false},
        {"ours but switched off", wifi().webProxy("127.0.0.1", 7897, false), false},
        {"disabled web elsewhere, SOCKS ours",
         wifi().webProxy("proxy.example", 8080, false).socksProxy("localhost", 7897), true},
        {"nothing set", wifi(), false},
    };
    for (const auto &c : cases) {
        seed(c.builder);
        EXPECT_EQ(serviceHasOurProxy("Wi-Fi", 7897), c.ours) << c.name;
    }

    // The port is the one asked about.
    seed(wifi().webProxy("127.0.0.1", 8080));
    EXPECT_FALSE(serviceHasOurProxy("Wi-Fi", 7897));
    EXPECT_TRUE(serviceHasOurProxy("Wi-Fi", 8080));
    // A kind that cannot be read counts as not enabled.
    failures.push_back({{"-getwebproxy"}, 4});
    EXPECT_FALSE(serviceHasOurProxy("Wi-Fi", 7897));
}

TEST_F(ProxyFixture, ApplySetsOnlyPhysicalServicesAndRemembersThem)
{
    // Only Wi-Fi and LAN qualify. Tunnel and PPPoE fall to the device filter, while Unplugged has
    // a physical device, en7, but is disabled.
    seed(ConfigBuilder()
             .wifi("Wi-Fi", "en0")
             .ethernet("LAN", "en5")
             .service("Tunnel", vorn::platform::kSCNetworkInterfaceTypeVPN, "utun3")
             .ppp("PPPoE", "ppp0")
             .vpn("Corp VPN")
             .ethernet("Unplugged", "en7")
             .disabled());
    vorn::platform::DebugCapture log;
    setLogLevel(LogLevel::Info);
    // setProxy returns an error or nothing, so a false result means success.
    EXPECT_FALSE(setProxy(7897));
    setLogLevel(LogLevel::Silent);
    EXPECT_EQ(proxyTouchedServices(), (std::vector<std::string>{"Wi-Fi", "LAN"}));
    for (const char *service : {"Wi-Fi", "LAN"}) {
        const auto set = proxies(service);
        for (const char *kind : {"HTTP", "HTTPS", "SOCKS"}) {
            // The defaults used here differ from the expected values, so a missing key fails the
            // check instead of passing unnoticed.
            EXPECT_EQ(set.value(std::string(kind) + "Enable", 0), 1) << service << kind;
            EXPECT_EQ(set.value(std::string(kind) + "Proxy", ""), "127.0.0.1") << service << kind;
            EXPECT_EQ(set.value(std::string(kind) + "Port", 0), 7897) << service << kind;
        }
        EXPECT_TRUE(log.contains(std::string("Proxy enabled for network service: ") + service));
    }
    for (const char *service : {"Tunnel", "PPPoE", "Corp VPN", "Unplugged"})
        EXPECT_FALSE(proxies(service).contains("HTTPProxy")) << service;
    EXPECT_TRUE(log.contains("Setting system proxy..."));
    EXPECT_TRUE(gracefulShutdownInstalled());
    EXPECT_TRUE(systemProxyConfiguredCorrectly(7897));
}

TEST_F(ProxyFixture, ApplyFailuresPerServiceAreLoggedAndTheApplySucceeds)
{
    // Only the call that sets the address for this service fails; the separate option
    // "-setsecurewebproxystate" is a different argument and does not match.
    failures.push_back({{"-setsecurewebproxy", "USB 10/100/1000 LAN"}, 4});
    failures.push_back({{"-setproxybypassdomains", "Wi-Fi"}, 4});
    vorn::platform::DebugCapture log;
    setLogLevel(LogLevel::Info);
    EXPECT_FALSE(setProxy(7897));
    setLogLevel(LogLevel::Silent);
    EXPECT_TRUE(log.contains("Failed to set HTTPS proxy for USB 10/100/1000 LAN: exit status 4"));
    EXPECT_TRUE(log.contains("Failed to set proxy bypass domains for Wi-Fi: exit status 4"));
    // The steps after a failed one still ran.
    EXPECT_EQ(proxies("USB 10/100/1000 LAN").value("SOCKSEnable", 0), 1);
    EXPECT_TRUE(log.contains("Proxy enabled for network service: Wi-Fi"));
}

TEST_F(ProxyFixture, ApplyFailsOnlyWhenTheServicesCannotBeListed)
{
    seed(ConfigBuilder().vpn("Corp VPN").service("Tunnel", vorn::platform::kSCNetworkInterfaceTypeVPN, "utun3"));
    auto error = setProxy(7897);
    ASSERT_TRUE(error);
    // An empty result after the physical filter is an error, not a successful apply to nothing.
    EXPECT_EQ(error->text(), "failed to get network services: no physical network services found");
    EXPECT_TRUE(callsStartingWith("-set").empty());

    seed(ConfigBuilder::defaultMac());
    failures.push_back({{"-listallnetworkservices"}, 1});
    error = setProxy(7897);
    ASSERT_TRUE(error);
    // The text appears twice because setProxy puts its own prefix before the listing's error,
    // which already begins with the same words. clearProxy passes that error on without a second
    // prefix.
    EXPECT_EQ(error->text(), "failed to get network services: failed to get network services: exit status 1");
    // With the earlier failure gone the service list can be read again, so the next error comes
    // from the order call.
    failures.clear();
    failures.push_back({{"-listnetworkserviceorder"}, 1});
    error = setProxy(7897);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "failed to get network services: networksetup -listnetworkserviceorder: exit status 1");
    // The journal is not cleared within this test, so this covers all three attempts: none of them
    // changed a setting before failing.
    EXPECT_TRUE(callsStartingWith("-set").empty());
}

TEST_F(ProxyFixture, ClearWithoutRememberedServicesLooksAtEveryEnabledService)
{
    seed(ConfigBuilder()
             .wifi("Wi-Fi", "en0")
             .webProxy("127.0.0.1", 7897)
             .socksProxy("127.0.0.1", 7897)
             .ethernet("LAN", "en5")
             .webProxy("proxy.example", 3128)
             .service("Tunnel", vorn::platform::kSCNetworkInterfaceTypeVPN, "utun3")
             .secureWebProxy("localhost", 7897));
    // Nothing is remembered after SetUp, so ownership is read from the settings. The physical
    // filter plays no part: Tunnel on utun3 is cleared, while LAN keeps its proxy on another host.
    EXPECT_FALSE(clearProxy(7897));
    for (const char *service : {"Wi-Fi", "Tunnel"}) {
        for (const char *kind : {"HTTP", "HTTPS", "SOCKS"})
            EXPECT_EQ(proxies(service).value(std::string(kind) + "Enable", -1), 0) << service << kind;
    }
    // Only the states go off; the addresses stay.
    EXPECT_EQ(proxies("Wi-Fi").value("HTTPProxy", ""), "127.0.0.1");
    EXPECT_EQ(proxies("LAN").value("HTTPEnable", 0), 1);
    // Two services with three kinds each make six calls, including those for kinds that were not
    // enabled.
    EXPECT_TRUE(callsStartingWith("-set").size() == 6u);

    failures.push_back({{"-listallnetworkservices"}, 1});
    const auto error = clearProxy(7897);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "failed to get network services: exit status 1");
}

TEST_F(ProxyFixture, ClearWithRememberedServicesDisablesThemBlindlyAndForgetsThem)
{
    ASSERT_FALSE(setProxy(7897));
    // Someone points Wi-Fi elsewhere meanwhile: the remembered list still switches it off.
    vorn::macsim::runNetworksetup(store, {"-setwebproxy", "Wi-Fi", "proxy.example", "3128"});
    // Drops the apply's calls, so the counts below belong to the clear alone. The change made just
    // above went straight to the simulator and was not journaled.
    calls.clear();
    failures.push_back({{"-setsecurewebproxystate", "Wi-Fi", "off"}, 4});
    vorn::platform::DebugCapture log;
    setLogLevel(LogLevel::Info);
    EXPECT_FALSE(clearProxy(7897));
    setLogLevel(LogLevel::Silent);
    EXPECT_TRUE(callsStartingWith("-get").empty());
    EXPECT_TRUE(callsStartingWith("-list").empty());
    // Four remembered services with three kinds each make twelve calls. The failing one is
    // included, because run() journals a call before it looks for a failure.
    EXPECT_EQ(callsStartingWith("-set").size(), 4u * 3u);
    EXPECT_EQ(proxies("Wi-Fi").value("HTTPEnable", -1), 0);
    EXPECT_TRUE(log.contains("Clearing system proxy settings..."));
    EXPECT_TRUE(log.contains("Failed to disable proxy -setsecurewebproxystate for Wi-Fi: exit status 4"));
    EXPECT_TRUE(log.contains("Proxy disabled for network service: Thunderbolt Bridge"));
    // The list is emptied even though one switch-off failed.
    EXPECT_TRUE(proxyTouchedServices().empty());

    // The next clear falls back to the services whose proxy is the helper's:
    // Wi-Fi, whose secure-web state stayed on.
    calls.clear();
    failures.clear();
    EXPECT_FALSE(clearProxy(7897));
    EXPECT_EQ(callsStartingWith("-set").size(), 3u);
    EXPECT_EQ(proxies("Wi-Fi").value("HTTPSEnable", -1), 0);
    calls.clear();
    // With the last enabled kind switched off, no service matches and a further clear changes
    // nothing.
    EXPECT_FALSE(clearProxy(7897));
    EXPECT_TRUE(callsStartingWith("-set").empty());
}

TEST(HelperProxyBypass, TwentyOneSeparateEntries)
{
    const auto entries = bypassDomainArguments();
    ASSERT_EQ(entries.size(), 21u);
    EXPECT_EQ(entries.front(), "localhost");
    EXPECT_EQ(entries[1], "127.*");
    // Indexes 4 to 19 are the sixteen entries from 172.16.* to 172.31.*, one for each second
    // number, which leaves the last index, 20, for *.local.
    EXPECT_EQ(entries[4], "172.16.*");
    EXPECT_EQ(entries[19], "172.31.*");
    EXPECT_EQ(entries.back(), "*.local");
    // Semicolons, spaces and tabs all separate entries, a run of spaces yields no empty entry, and
    // <local> is rewritten as *.local.
    EXPECT_EQ(bypassDomainArguments("a;b  <local>\tc"), (std::vector<std::string>{"a", "b", "*.local", "c"}));
}

TEST(HelperProxyApplying, HoldRestartsWithTheLastRunAndNeverEndsDuringARun)
{
    // This test has no fixture, so it resets the shared proxy state itself, here and at the end.
    resetSystemProxyForTests();
    Timings timings;
    // Long enough that the checks right after a run's end fall within its hold
    // on a loaded machine too.
    timings.systemProxyApplyingHold = 300ms;
    // Put in place before the first run ends, so that both holds last 300 ms.
    ScopedHelperTimings shrunk(timings);

    // A burst: the second run starts during the first one's hold.
    markSystemProxyApplying();
    // Ending a run does not lower the flag at once; it starts the hold, and the flag stays up
    // meanwhile.
    clearSystemProxyApplyingSoon();
    EXPECT_TRUE(systemProxyApplying());
    markSystemProxyApplying();
    // The first run's hold passes while the second run is in progress: the flag stays.
    ASSERT_TRUE(waitUntil([] { return !systemProxyApplyingHoldPending(); }));
    EXPECT_TRUE(systemProxyApplying());
    // Only now is no run in progress, so the hold started here is the one whose end lowers the
    // flag.
    clearSystemProxyApplyingSoon();
    EXPECT_TRUE(systemProxyApplying());
    ASSERT_TRUE(waitUntil([] { return !systemProxyApplyingHoldPending(); }));
    EXPECT_FALSE(systemProxyApplying());
    resetSystemProxyForTests();
}
