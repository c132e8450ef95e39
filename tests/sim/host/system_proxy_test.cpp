// The system-proxy manager and its channel over the simulated Mac: the two
// listings, the tool runs and their failures, enable and disable on both roads
// with their roll-back, the preferences road's transaction, the active test and
// the stale scan on both roads, the clean-ups, and the registered channel.
#include "macos/Runner/network_setup_proxy.h"
#include "macos/Runner/system_proxy_channel.h"
#include "macos/Runner/system_proxy_manager.h"
#include "macos/Runner/vpn_tunnel_channel.h"
#include "platform/channels/binary_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/dispatch/main_queue.h"
#include "platform/preferences_store.h"
#include "tests/support/sim_mac.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <system_error>

using namespace vorn::host;
using namespace std::chrono_literals;
using vorn::macsim::ConfigBuilder;
using vorn::platform::EncodableValue;
using vorn::platform::Json;
using vorn::platform::MethodResponse;
using vorn::platform::stringMap;
using vorn::platform::sim::Fault;
using vorn::platform::sim::JournalEntry;

namespace {

// These two names must match the services the simulated Mac holds after SetUp, because several
// tests look them up without seeding anything first. The second name holds blanks and slashes, so
// it also travels through command lines that need quoting.
const std::string kWifi = "Wi-Fi";
const std::string kUsb = "USB 10/100/1000 LAN";

// With prefix set, argv is compared with the leading arguments only. {"-setwebproxy"} therefore
// hits that option on every service, while {"-setsecurewebproxy", kUsb} hits it on one. The output
// becomes the text after "failed: " in the error, with surrounding white space removed.
Fault toolFault(std::vector<std::string> argv, int status = 4, std::string output = "boom\n")
{
    Fault fault;
    fault.tool = "networksetup";
    fault.argv = std::move(argv);
    fault.prefix = true;
    fault.status = status;
    fault.output = std::move(output);
    return fault;
}

// Sets no status, so the matching call is only held up and still does its work. Tests use it to
// widen a time window in which another call must start, overlap or fail.
Fault slowTool(std::vector<std::string> argv, int delayMs)
{
    Fault fault;
    fault.tool = "networksetup";
    fault.argv = std::move(argv);
    fault.prefix = true;
    fault.delayMs = delayMs;
    return fault;
}

// The operation comes first and the preferences name second. journalCount relies on the same
// layout when it counts "commit" entries of "SCPreferences". The operations the tests break are
// create, lock, setConfiguration, commit and apply.
Fault preferencesFault(const std::string &operation)
{
    Fault fault;
    fault.tool = "SCPreferences";
    fault.argv = {operation, kNetworkPreferencesName};
    fault.status = 1;
    return fault;
}

// Joins with single blanks and without quoting, so the result is for comparing and searching, not
// for running: {"-setwebproxystate", "Wi-Fi", "off"} gives "-setwebproxystate Wi-Fi off". A
// service name with blanks cannot be split out again.
std::string joined(const std::vector<std::string> &argv)
{
    std::string text;
    for (const auto &a : argv)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

// Base of all tests here. The manager and the channel are process-wide, so what one test leaves in
// them would reach the next; TearDown resets both. HOME and TMPDIR point into the simulated root
// for the length of a test.
class SystemProxySim : public vorn::test::SimMacTest {
protected:
    void SetUp() override
    {
        SimMacTest::SetUp();
        // Has to follow the base SetUp, because the path is built from the root of the simulated
        // Mac. From here on, whatever is resolved through HOME lands below that root and not in
        // the home directory of whoever runs the tests.
        home = std::make_unique<vorn::test::ScopedEnv>("HOME", (sim->root() / "Users/me").string());
        // The single-instance lock of this test only, never the machine's.
        tmp = std::make_unique<vorn::test::ScopedEnv>("TMPDIR", (sim->root() / "private/tmp").string());
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse. The channel and the manager are reset while the redirected
        // variables and the simulated Mac are still there, then TMPDIR and HOME get their old
        // values back, and the base goes last.
        SystemProxyChannel::resetForTesting();
        SystemProxyManager::resetForTesting();
        tmp.reset();
        home.reset();
        SimMacTest::TearDown();
    }

    SystemProxyManager &manager() { return SystemProxyManager::shared(); }

    // The networksetup calls that change something, as "option service [rest]".
    std::vector<std::string> changeLines() const
    {
        // Reading options such as "-getwebproxy" and "-listallhardwareports" do not start with
        // "-set" and are dropped, so an empty result means the tool was not asked to change
        // anything. Services run in parallel, so callers search this list for a line and do not
        // rely on the order between services.
        std::vector<std::string> lines;
        for (const auto &entry : sim->journal("networksetup"))
            if (!entry.argv.empty() && entry.argv[0].starts_with("-set"))
                lines.push_back(joined(entry.argv));
        return lines;
    }
    std::vector<JournalEntry> callsFor(const std::string &service) const
    {
        // The service is the second argument of the per-service options. The size is tested first
        // because the listing calls have a single argument, and argv[1] would be out of range for
        // them.
        auto entries = sim->journal("networksetup");
        std::erase_if(entries, [&](const JournalEntry &e) { return e.argv.size() < 2 || e.argv[1] != service; });
        return entries;
    }
    // Compares the whole first argument: an option for "networksetup", an operation for
    // "SCPreferences". Asking for "-setwebproxy" does not count "-setwebproxystate".
    size_t journalCount(const std::string &tool, const std::string &first) const
    {
        const auto entries = sim->journal(tool);
        return std::count_if(entries.begin(), entries.end(),
                             [&](const JournalEntry &e) { return !e.argv.empty() && e.argv[0] == first; });
    }
    void writePortMarker(const std::string &text) const
    {
        // The marker's folder need not exist yet, so it is made first, and an older marker is
        // overwritten. The tests write the port both with and without a final newline, and both
        // forms have to be read as the same port.
        const auto file = sim->path(kProxyPortMarkerPath);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::trunc) << text;
    }
    void expectOurs(const std::string &service, const std::string &host, int port) const
    {
        // The defaults -1 and "" are values no expectation here asks for, so a missing key fails
        // the check just as a wrong value does. SOCKS is left out on purpose of the check:
        // enabling does not set it.
        const Json proxies = sim->proxies(service);
        EXPECT_EQ(proxies.value("HTTPEnable", -1), 1) << service;
        EXPECT_EQ(proxies.value("HTTPProxy", ""), host) << service;
        EXPECT_EQ(proxies.value("HTTPPort", -1), port) << service;
        EXPECT_EQ(proxies.value("HTTPSEnable", -1), 1) << service;
        EXPECT_EQ(proxies.value("HTTPSProxy", ""), host) << service;
        EXPECT_EQ(proxies.value("HTTPSPort", -1), port) << service;
    }
    void expectAllOff(const std::string &service) const
    {
        // Here a missing key counts as off, hence the default 0, unlike in expectOurs. Only the
        // three switches are looked at; server names and ports may stay in the store after a proxy
        // is switched off.
        const Json proxies = sim->proxies(service);
        for (const auto *key : {"HTTPEnable", "HTTPSEnable", "SOCKSEnable"})
            EXPECT_EQ(proxies.value(key, 0), 0) << service << " " << key;
    }
    bool lockIsFree() const
    {
        // Tries to take the configuration lock and reads a NetworkConfigError as "somebody still
        // holds it". The probe lock is local to the try block, so it is given back before the
        // caller goes on. An exception of another type would pass through and fail the test.
        try {
            vorn::platform::NetworkConfigLock lock(sim->store().lockFile(), false);
            return true;
        } catch (const vorn::platform::NetworkConfigError &) {
            return false;
        }
    }

    // Held by pointer because they can only be made once the base SetUp has built the simulated
    // Mac, and because TearDown must end them at a chosen point, before the base TearDown runs.
    std::unique_ptr<vorn::test::ScopedEnv> home;
    std::unique_ptr<vorn::test::ScopedEnv> tmp;
};

// ---- listings and tool runs ---------------------------------------------------

TEST_F(SystemProxySim, PhysicalServicesFromTheToolAndFromThePreferences)
{
    EXPECT_EQ(NetworkSetupProxy::listPhysicalNetworkServicesViaNetworkSetup(), (std::vector<std::string>{kWifi, kUsb}));
    // The two listings give the same services in a different order: the tool names Wi-Fi first,
    // the preferences USB first. The vectors are compared in order, so a change of either order
    // shows up here.
    EXPECT_EQ(NetworkSetupProxy::listPhysicalNetworkServicesViaSCPreferences(),
              (std::vector<std::string>{kUsb, kWifi}));

    // A second service on the Wi-Fi port is physical only in the preferences;
    // a disabled one in neither.
    sim->seed(ConfigBuilder()
                  .wifi("Wi-Fi", "en0")
                  .wifi("Wi-Fi 2", "en0")
                  .onPort("Wi-Fi")
                  .ethernet("Office", "en3")
                  .disabled());
    EXPECT_EQ(NetworkSetupProxy::listPhysicalNetworkServicesViaNetworkSetup(), std::vector<std::string>{kWifi});
    EXPECT_EQ(NetworkSetupProxy::listPhysicalNetworkServicesViaSCPreferences(),
              (std::vector<std::string>{"Wi-Fi", "Wi-Fi 2"}));

    // No qualifying service is no answer, not an empty list.
    sim->seed(ConfigBuilder().bluetooth("Bluetooth PAN", "en6").vpn("Corp VPN").ethernet("Bridged", "bridge0"));
    EXPECT_EQ(NetworkSetupProxy::listPhysicalNetworkServicesViaSCPreferences(), std::nullopt);
    // The tool's listing does return an empty list in the same situation. Code that uses both
    // listings has to treat nullopt from one and an empty vector from the other as "no physical
    // service".
    EXPECT_TRUE(NetworkSetupProxy::listPhysicalNetworkServicesViaNetworkSetup().empty());
    // The Mac is seeded with its physical services again, so the nullopt now comes from the failed
    // create alone. A caller cannot tell unreadable preferences from preferences without a
    // qualifying service by this answer.
    sim->addFault(preferencesFault("create"));
    sim->seed(ConfigBuilder::defaultMac());
    EXPECT_EQ(NetworkSetupProxy::listPhysicalNetworkServicesViaSCPreferences(), std::nullopt);
}

TEST_F(SystemProxySim, ToolFailuresCarryTheToolsTextOrTheSystemsError)
{
    sim->seed(ConfigBuilder().wifi(kWifi, "en0").ethernet(kUsb, "en5").webProxy("proxy.corp", 3128));
    // The fields are the web proxy's switch, host and port, then the same three for the secure web
    // proxy. Only the web proxy was seeded, so the second half must read false, "" and 0.
    EXPECT_EQ(NetworkSetupProxy::readProxySettings(kUsb),
              (ServiceProxySettings{true, "proxy.corp", 3128, false, "", 0}));
    try {
        NetworkSetupProxy::readProxySettings("Ethernet 9");
        FAIL() << "no failure";
    } catch (const SystemProxyError &error) {
        // No fault is set yet: the simulated tool itself refuses the unknown service. The message
        // is built from the tool's name, its arguments joined by blanks, "failed:" and what the
        // tool printed.
        EXPECT_STREQ(error.what(), "networksetup -getwebproxy Ethernet 9 failed: Ethernet 9 is not a recognized "
                                   "network service.");
        EXPECT_STREQ(error.domain(), "SystemProxy");
        EXPECT_EQ(error.code(), 1);
    }
    // The padding is there to be removed: "  no ports \n" must arrive in the message as "no
    // ports". Ports are asked for before services, so this failure ends the listing at its first
    // step.
    sim->addFault(toolFault({"-listallhardwareports"}, 1, "  no ports \n"));
    try {
        NetworkSetupProxy::listPhysicalNetworkServicesViaNetworkSetup();
        FAIL() << "no failure";
    } catch (const SystemProxyError &error) {
        EXPECT_STREQ(error.what(), "networksetup -listallhardwareports failed: no ports");
    }
    // The listing of services is never asked after the ports failed.
    EXPECT_EQ(journalCount("networksetup", "-listallnetworkservices"), 0u);
    sim->makeUnstartable(kNetworkSetupPath);
    // A tool that runs and fails gives a SystemProxyError, but one that cannot be started surfaces
    // as std::system_error. Callers that report failures have to be ready for both.
    EXPECT_THROW(NetworkSetupProxy::runNetworkSetup({"-listallnetworkservices"}), std::system_error);
}

// ---- enable and disable ----------------------------------------------------------

TEST_F(SystemProxySim, EnableRunsEachServicesLinesInOrderAndTheServicesInParallel)
{
    // The builder's proxy setters apply to the service added last, which is Thunderbolt Bridge in
    // the default Mac. It is not a physical service, so enabling must leave its SOCKS setting as
    // it is.
    sim->seed(ConfigBuilder::defaultMac().socksProxy("socks.corp", 1080));
    // Both services begin with this option. Holding it up for half a second makes their first
    // calls overlap clearly when they run in parallel; quick calls might miss each other and fail
    // the check below by chance.
    sim->addFault(slowTool({"-setwebproxy"}, 500));
    manager().enable("127.0.0.1", 7897);
    expectOurs(kWifi, "127.0.0.1", 7897);
    expectOurs(kUsb, "127.0.0.1", 7897);
    // SOCKS is not touched by enabling; other keys stay.
    EXPECT_EQ(sim->proxies("Thunderbolt Bridge").value("SOCKSEnable", 0), 1);
    EXPECT_EQ(sim->proxies(kWifi)["ExceptionsList"], Json::array({"*.local", "169.254/16"}));

    // Each service first gets both servers and then both switches. The order within one service
    // matters, so its four lines may not overlap, while lines of different services may.
    const std::vector<std::string> options = {"-setwebproxy", "-setsecurewebproxy", "-setwebproxystate",
                                              "-setsecurewebproxystate"};
    std::vector<JournalEntry> firsts;
    for (const auto &service : {kWifi, kUsb}) {
        const auto calls = callsFor(service);
        ASSERT_EQ(calls.size(), 4u) << service;
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].argv[0], options[i]);
            if (i > 0) {
                EXPECT_GE(calls[i].start, calls[i - 1].end) << "lines of one service overlap";
            }
        }
        firsts.push_back(calls[0]);
    }
    // Two spans overlap exactly when each starts before the other ends. Spans 0-500 and 20-520
    // pass, since 0 < 520 and 20 < 500; one after the other, 0-500 and 500-1000, they fail because
    // 500 < 500 is false.
    EXPECT_LT(firsts[0].start, firsts[1].end);
    EXPECT_LT(firsts[1].start, firsts[0].end);
    EXPECT_EQ(journalCount("SCPreferences", "commit"), 0u); // the tool road did it
}

TEST_F(SystemProxySim, OneFailedToolLineHandsAllLinesToThePreferencesWithoutRollBack)
{
    // The delay fixes who is doing what at the moment of failure: USB finishes its first line and
    // fails at its second while Wi-Fi is still in its first. That is why exactly two USB calls and
    // one Wi-Fi call are expected.
    sim->addFault(slowTool({"-setwebproxy", kWifi}, 1000));
    sim->addFault(toolFault({"-setsecurewebproxy", kUsb}));
    manager().enable("127.0.0.1", 7897);

    // Nothing started after the failure: USB stops at its failed line, Wi-Fi after
    // the line it was running.
    const auto usb = callsFor(kUsb);
    ASSERT_EQ(usb.size(), 2u);
    EXPECT_NE(usb[1].status, 0);
    EXPECT_EQ(callsFor(kWifi).size(), 1u);
    // The preferences took all eight lines; no roll-back ran.
    expectOurs(kWifi, "127.0.0.1", 7897);
    expectOurs(kUsb, "127.0.0.1", 7897);
    // Four lines for each of two services go into one transaction, so one commit is right; two
    // would mean the services were written separately. Lines the tool had already carried out are
    // simply applied again.
    EXPECT_EQ(journalCount("SCPreferences", "commit"), 1u);
    // A roll-back would show as state lines ending in "off", which enabling never sends. The
    // commit count alone would not reveal it, because the roll-back works through the tool.
    for (const auto &line : changeLines())
        EXPECT_EQ(line.find(" off"), std::string::npos) << line;
    EXPECT_TRUE(lockIsFree());
}

TEST_F(SystemProxySim, BothRoadsFailedRollsBackAndSaysSo)
{
    // Wi-Fi starts with a SOCKS proxy switched on. Enabling never touches SOCKS, so finding it off
    // afterwards proves that the roll-back ran and took effect.
    sim->seed(ConfigBuilder().wifi(kWifi, "en0").socksProxy("127.0.0.1", 7897).ethernet(kUsb, "en5"));
    sim->addFault(toolFault({"-setwebproxy"}));
    sim->addFault(preferencesFault("commit"));
    try {
        manager().enable("127.0.0.1", 7897);
        FAIL() << "no failure";
    } catch (const SystemProxyError &error) {
        EXPECT_STREQ(error.what(), kEnableFailedMessage);
    }
    // The roll-back switched web, secure web and SOCKS off on every physical service.
    for (const auto &service : {kWifi, kUsb}) {
        const auto lines = changeLines();
        for (const auto *option : {"-setwebproxystate", "-setsecurewebproxystate", "-setsocksfirewallproxystate"})
            EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(option) + " " + service + " off"), lines.end())
                << option << " " << service;
        expectAllOff(service);
    }
    // The commit fails after the lock was taken, so this also checks that the failure path gives
    // the lock back. A lock left behind would block the next change of the configuration.
    EXPECT_TRUE(lockIsFree());
}

TEST_F(SystemProxySim, EnableFailsWhenThePreferencesTookNoLine)
{
    // A service that the tool counts as physical (its port's device is en1) but
    // the preferences do not (a modem): after the tool failed nothing was set.
    sim->seed(ConfigBuilder().service("Modem", vorn::platform::kSCNetworkInterfaceTypePPP, "en1"));
    sim->addFault(toolFault({"-setwebproxy"}));
    try {
        manager().enable("127.0.0.1", 7897);
        FAIL() << "no failure";
    } catch (const SystemProxyError &error) {
        EXPECT_STREQ(error.what(), kEnableFailedMessage);
    }
    // The road itself works here: it answers 0 applied lines, not nullopt. enable must treat 0 as
    // a failure too, or it would report success although none of the four lines reached a service.
    EXPECT_EQ(manager().runViaSCPreferences(ProxyCommandBuilder::enableCommands("Modem", "127.0.0.1", 7897)), 0u);
}

TEST_F(SystemProxySim, NoPhysicalServiceAndFailedListings)
{
    sim->seed(
        ConfigBuilder().bluetooth("Bluetooth PAN", "en6").vpn("Corp VPN").bridge("Thunderbolt Bridge", "bridge0"));
    try {
        manager().enable("127.0.0.1", 7897);
        FAIL() << "no failure";
    } catch (const SystemProxyError &error) {
        EXPECT_STREQ(error.what(), kNoPhysicalServiceMessage);
    }
    // Without a physical service there is nothing to switch off, so disable returns quietly,
    // whereas enable throws for the same configuration.
    EXPECT_NO_THROW(manager().disable());
    EXPECT_TRUE(changeLines().empty());

    sim->addFault(toolFault({"-listallnetworkservices"}, 1, "boom"));
    // The ports can be listed but the services cannot. Both operations pass this error on in its
    // own words and do not replace it with their general failure messages, since no change was
    // tried yet.
    for (const auto &change : std::vector<std::function<void()>>{[&] { manager().enable("127.0.0.1", 7897); },
                                                                 [&] { manager().disable(); }}) {
        try {
            change();
            FAIL() << "no failure";
        } catch (const SystemProxyError &error) {
            EXPECT_STREQ(error.what(), "networksetup -listallnetworkservices failed: boom");
        }
    }
    sim->makeUnstartable(kNetworkSetupPath);
    EXPECT_THROW(manager().enable("127.0.0.1", 7897), std::system_error);
    // Covers the whole test: none of the attempts above, with either kind of listing failure, may
    // have sent a changing line, not even for a roll-back.
    EXPECT_TRUE(changeLines().empty());
}

TEST_F(SystemProxySim, DisableSwitchesEveryProxyOffOnEitherRoad)
{
    const auto seed = ConfigBuilder()
                          .wifi("Wi-Fi", "en0")
                          .webProxy("127.0.0.1", 7897)
                          .secureWebProxy("127.0.0.1", 7897)
                          .ethernet(kUsb, "en5")
                          .webProxy("proxy.corp", 3128)
                          .socksProxy("socks.corp", 1080);
    struct Case {
        const char *name;
        std::vector<Fault> faults;
        const char *failure; // nullptr: success
    };
    // The fault sits on the SOCKS line, so web lines may already have run through the tool when
    // disable turns to the preferences. In the last case the preferences cannot be locked either,
    // and both roads are used up.
    const std::vector<Case> cases = {
        {"tool", {}, nullptr},
        {"preferences", {toolFault({"-setsocksfirewallproxystate"})}, nullptr},
        {"neither", {toolFault({"-setsocksfirewallproxystate"}), preferencesFault("lock")}, kDisableFailedMessage},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim->seed(seed);
        // Faults stay in force until they are cleared, so those of the previous case must go
        // before the next ones are added. Otherwise the order of the cases would change their
        // outcome.
        vorn::platform::sim::clearFaults(sim->root());
        for (const auto &fault : c.faults)
            sim->addFault(fault);
        if (c.failure) {
            try {
                manager().disable();
                ADD_FAILURE() << "no failure";
            } catch (const SystemProxyError &error) {
                EXPECT_STREQ(error.what(), c.failure);
            }
            // The settings are not checked after a failure, because lines that ran before the
            // failing one may already have switched something off.
            continue;
        }
        manager().disable();
        expectAllOff(kWifi);
        expectAllOff(kUsb);
        // Servers and ports stay.
        EXPECT_EQ(sim->proxies(kUsb).value("HTTPProxy", ""), "proxy.corp");
        EXPECT_EQ(sim->proxies(kUsb).value("SOCKSPort", 0), 1080);
        EXPECT_EQ(sim->proxies(kWifi).value("HTTPSPort", 0), 7897);
    }
}

TEST_F(SystemProxySim, FlatLinesStopStartingAfterAFailure)
{
    // More lines than a run has threads: the first wave runs (the failing line
    // fast, the others slowly); the lines that wait for a thread find the
    // failure recorded and start nothing.
    sim->addFault(toolFault({"-setwebproxystate"}));
    sim->addFault(slowTool({"-setsocksfirewallproxystate"}, 1000));
    // In the list from disableCommands, index 0 is the web proxy's switch and index 2 the SOCKS
    // switch. One line that fails at once is followed by slow lines until there are eight more
    // than threads.
    std::vector<std::string> lines = {ProxyCommandBuilder::disableCommands(kWifi)[0]};
    while (lines.size() < kSystemProxyRunThreads + 8)
        lines.push_back(ProxyCommandBuilder::disableCommands(kUsb)[2]);
    const auto error = manager().runFlatViaNetworkSetup(lines);
    ASSERT_TRUE(error);
    // runFlatViaNetworkSetup hands its failure back as an exception pointer and does not throw; a
    // null pointer means that no line failed. The error has to be rethrown to see its type.
    EXPECT_THROW(std::rethrow_exception(error), SystemProxyError);
    const auto entries = sim->journal("networksetup");
    // An upper bound and not an exact count, because a thread of the first wave may come up late,
    // find the failure recorded and start nothing. With four threads, say, twelve lines would be
    // queued and at most four journaled.
    EXPECT_LE(entries.size(), kSystemProxyRunThreads);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const JournalEntry &e) { return e.status != 0; }), 1);
}

// ---- the preferences road ----------------------------------------------------------

TEST_F(SystemProxySim, PreferencesRoadAppliesLinesToExactlyTheirService)
{
    // Wi-Fi and Wi-Fi 2 share one port and device, so a line must find its service by name and not
    // by device. The other services bring an apostrophe in the name, two kinds that are not
    // physical, and an Ethernet service without a device.
    const auto seed = ConfigBuilder()
                          .wifi("Wi-Fi", "en0")
                          .wifi("Wi-Fi 2", "en0")
                          .onPort("Wi-Fi")
                          .wifi("Lab's Wi-Fi", "en1")
                          .bluetooth("Bluetooth PAN", "en6")
                          .ethernet("Bridged", "bridge0")
                          .service("Dock", vorn::platform::kSCNetworkInterfaceTypeEthernet, "");
    const std::string tool = kNetworkSetupCommandPrefix;
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        // Counts lines that found a physical service, not lines that changed something. The line
        // with too few arguments counts as 1 although Wi-Fi stays as it was, and the two lines for
        // services that are not physical count as 0.
        size_t applied;
        std::map<std::string, Json> expected; // service -> Proxies members that must hold
        std::vector<std::string> untouched;
    };
    // The lines are whole command strings with quoted names, so each case also tests how they are
    // taken apart. Only lower-case "on" switches on: "On" stores 0. A port must be a number
    // throughout: "80a" becomes 0, not 80, yet server and switch are still set.
    const std::vector<Case> cases = {
        {"Wi-Fi 2 only",
         ProxyCommandBuilder::enableCommands("Wi-Fi 2", "127.0.0.1", 7897),
         4,
         {{"Wi-Fi 2", {{"HTTPEnable", 1}, {"HTTPProxy", "127.0.0.1"}, {"HTTPSPort", 7897}}}},
         {"Wi-Fi"}},
        {"Wi-Fi only",
         ProxyCommandBuilder::enableCommands("Wi-Fi", "127.0.0.1", 7897),
         4,
         {{"Wi-Fi", {{"HTTPSEnable", 1}}}},
         {"Wi-Fi 2"}},
        {"quoted name",
         ProxyCommandBuilder::enableCommands("Lab's Wi-Fi", "it's", 8080),
         4,
         {{"Lab's Wi-Fi", {{"HTTPProxy", "it's"}, {"HTTPPort", 8080}}}},
         {"Wi-Fi"}},
        {"On is not on",
         {tool + "-setwebproxystate 'Wi-Fi' On", tool + "-setsocksfirewallproxystate 'Wi-Fi' on"},
         2,
         {{"Wi-Fi", {{"HTTPEnable", 0}, {"SOCKSEnable", 1}}}},
         {}},
        {"three arguments", {tool + "-setwebproxy 'Wi-Fi' '127.0.0.1'"}, 1, {}, {"Wi-Fi"}},
        {"port not a number",
         {tool + "-setsecurewebproxy 'Wi-Fi' 'h' 80a"},
         1,
         {{"Wi-Fi", {{"HTTPSEnable", 1}, {"HTTPSProxy", "h"}, {"HTTPSPort", 0}}}},
         {}},
        {"not physical",
         {tool + "-setwebproxystate 'Bluetooth PAN' on", tool + "-setwebproxystate 'Bridged' on"},
         0,
         {},
         {"Bluetooth PAN", "Bridged"}},
        {"no device", {tool + "-setwebproxystate 'Dock' on"}, 1, {{"Dock", {{"HTTPEnable", 1}}}}, {}},
        {"no lines", {}, 0, {}, {"Wi-Fi"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim->seed(seed);
        // Taken after seeding, so that the comparison covers the road's own work only. It supplies
        // both the old Proxies of untouched services and the generation, which must grow by
        // exactly one.
        const auto before = sim->config();
        EXPECT_EQ(manager().runViaSCPreferences(c.lines), c.applied);
        for (const auto &[service, members] : c.expected)
            for (const auto &[key, value] : members.items())
                EXPECT_EQ(sim->proxies(service)[key], value) << service << " " << key;
        for (const auto &service : c.untouched)
            EXPECT_EQ(sim->proxies(service), before.serviceNamed(service)->protocols["Proxies"]) << service;
        // Other keys are carried over.
        EXPECT_EQ(sim->proxies("Wi-Fi")["ExceptionsList"], Json::array({"*.local", "169.254/16"}));
        EXPECT_EQ(sim->config().generation, before.generation + 1); // committed, also with nothing to change
        EXPECT_TRUE(lockIsFree());
    }
}

TEST_F(SystemProxySim, PreferencesRoadIsAllOrNothingAndAlwaysUnlocks)
{
    const auto lines = ProxyCommandBuilder::enableCommands(kWifi, "127.0.0.1", 7897);
    // The steps in the order the road takes them. Breaking each in turn shows that every one can
    // end the transaction with nullopt and that none leaves the lock held.
    for (const auto *operation : {"create", "lock", "setConfiguration", "commit", "apply"}) {
        SCOPED_TRACE(operation);
        vorn::platform::sim::clearFaults(sim->root());
        sim->addFault(preferencesFault(operation));
        const auto before = sim->config();
        EXPECT_EQ(manager().runViaSCPreferences(lines), std::nullopt);
        // apply comes after commit, so when it fails the new generation is already stored. The
        // answer is nullopt all the same, which means nullopt does not prove that the preferences
        // are unchanged.
        if (std::string(operation) != "apply") {
            EXPECT_EQ(sim->config().generation, before.generation);
        }
        EXPECT_TRUE(lockIsFree());
    }
    // An empty list of services still commits and applies.
    vorn::platform::sim::clearFaults(sim->root());
    sim->seed(ConfigBuilder());
    const auto before = sim->config().generation;
    EXPECT_EQ(manager().runViaSCPreferences(lines), 0u);
    EXPECT_EQ(sim->config().generation, before + 1);
}

// ---- the active test and the stale scan -----------------------------------------------

TEST_F(SystemProxySim, ActiveTestOnBothRoads)
{
    struct Case {
        const char *name;
        ConfigBuilder seed;
        bool active;
    };
    // A lambda, so that each case starts from its own builder. A proxy added to base() lands on
    // the USB service, the last one added.
    const auto base = [] { return ConfigBuilder().wifi("Wi-Fi", "en0").ethernet(kUsb, "en5"); };
    const std::vector<Case> cases = {
        {"SOCKS only", base().socksProxy("localhost", 7897), true},
        {"LOCALHOST", base().webProxy("LOCALHOST", 7897), true},
        {"secure web", base().secureWebProxy("127.0.0.1", 7897), true},
        {"127.0.0.2", base().webProxy("127.0.0.2", 7897), false},
        {"another port", base().webProxy("127.0.0.1", 7898), false},
        {"switched off", base().webProxy("127.0.0.1", 7897, false), false},
        {"elsewhere", base().webProxy("proxy.corp", 7897).socksProxy("10.0.0.1", 7897), false},
        {"disabled service", base().wifi("Wi-Fi 3", "en2").disabled().webProxy("127.0.0.1", 7897), false},
        {"not physical", base().bridge("Thunderbolt Bridge", "bridge0").webProxy("127.0.0.1", 7897), false},
        {"nothing", base(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim->seed(c.seed);
        EXPECT_EQ(manager().isOurProxyActiveViaSCPreferences(7897), c.active);
        EXPECT_EQ(manager().isOurProxyActiveViaNetworkSetup(7897), c.active);
        EXPECT_EQ(manager().isOurProxyActive(7897), c.active);
    }
    // A service without a name counts for the test, but gives no stale lines.
    sim->seed(ConfigBuilder().wifi("Wi-Fi", "en0").wifi("Nameless", "en1").unnamed().webProxy("127.0.0.1", 7897));
    EXPECT_EQ(manager().isOurProxyActiveViaSCPreferences(7897), true);
    // A disable line needs a service name, so the nameless service yields none. The answer is an
    // empty list and not nullopt, because the preferences could be read.
    EXPECT_EQ(manager().collectStaleLocalhostDisableCommandsViaSCPreferences(7897), std::vector<std::string>{});
    // Unreadable preferences: no answer, and the tool decides.
    sim->seed(ConfigBuilder().wifi("Wi-Fi", "en0").socksProxy("127.0.0.1", 7897));
    sim->addFault(preferencesFault("create"));
    EXPECT_EQ(manager().isOurProxyActiveViaSCPreferences(7897), std::nullopt);
    EXPECT_TRUE(manager().isOurProxyActive(7897));
    sim->makeUnstartable(kNetworkSetupPath);
    // The failed create is still in force, so now neither road can answer. The test then says
    // false and does not throw, so a caller cannot tell "not active" from "could not find out".
    EXPECT_FALSE(manager().isOurProxyActive(7897));
}

TEST_F(SystemProxySim, StaleScanFindsOurProxiesOnBothRoads)
{
    sim->seed(ConfigBuilder()
                  .wifi("Wi-Fi", "en0")
                  .webProxy("127.0.0.1", 8080)
                  .ethernet(kUsb, "en5")
                  .socksProxy("localhost", 8080)
                  .ethernet("Thunderbolt Ethernet", "en7")
                  .webProxy("127.0.0.1", 7897));
    // A service with one matching proxy gets its full set of disable lines, not just the line for
    // the proxy that matched. The third service uses 7897 while the scan asks for 8080, so it adds
    // nothing.
    auto expected = ProxyCommandBuilder::disableCommands(kWifi);
    const auto usb = ProxyCommandBuilder::disableCommands(kUsb);
    expected.insert(expected.end(), usb.begin(), usb.end());
    EXPECT_EQ(manager().collectStaleLocalhostDisableCommandsViaSCPreferences(8080), expected);
    auto viaTool = manager().collectStaleLocalhostDisableCommandsViaNetworkSetup(8080);
    // Both sides are sorted because the order of the services in the tool's result is not part of
    // what is checked here. The result from the preferences was compared in order above.
    std::sort(viaTool.begin(), viaTool.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(viaTool, expected);
    // The scan reads SOCKS on every service, also after a matching web proxy.
    EXPECT_EQ(journalCount("networksetup", "-getsocksfirewallproxy"), 3u);
}

// ---- clean-ups ---------------------------------------------------------------------------

TEST_F(SystemProxySim, CleanUpsLeaveTheUsersOwnProxyAndClearOurs)
{
    // The user's proxy has the same port as ours, 7897, which also applies while no marker is
    // written. Only its host sets it apart, so a clean-up that compared ports alone would switch
    // it off.
    const auto users = ConfigBuilder().wifi("Wi-Fi", "en0").webProxy("proxy.corp", 7897).ethernet(kUsb, "en5");
    sim->seed(users);
    auto defaults = vorn::platform::PreferencesStore::open();
    defaults->setString(kSystemProxyBackupKey, "{}");
    defaults->setBool("remember_password", true);

    manager().clearOnLaunch();
    manager().restoreIfNeeded();
    EXPECT_EQ(sim->proxies(kWifi).value("HTTPEnable", 0), 1);
    EXPECT_TRUE(changeLines().empty());
    // Reads the store again, so that the checks see what the clean-ups left in it. Only the backup
    // key may be gone; the unrelated setting beside it has to survive.
    defaults->reload();
    EXPECT_FALSE(defaults->containsKey(kSystemProxyBackupKey));
    EXPECT_TRUE(defaults->containsKey("remember_password"));

    // A proxy of ours at the configured port is cleared by either, the user's with it.
    writePortMarker("8080\n");
    for (const auto &cleanUp :
         std::vector<std::function<void()>>{[&] { manager().clearOnLaunch(); }, [&] { manager().restoreIfNeeded(); }}) {
        // The copied builder ends with the USB service, so that one gets our SOCKS proxy while the
        // user's web proxy sits on Wi-Fi. Both must end up off: one match anywhere clears every
        // physical service.
        sim->seed(ConfigBuilder(users).socksProxy("127.0.0.1", 8080));
        cleanUp();
        expectAllOff(kWifi);
        expectAllOff(kUsb);
    }
    // Disable always switches the user's proxy off.
    sim->seed(users);
    manager().disable();
    expectAllOff(kWifi);
}

TEST_F(SystemProxySim, LaunchCleanUpWorksThroughTheToolAlone)
{
    // The preferences cannot be read at all: both steps ask the tool.
    writePortMarker("8080");
    sim->seed(ConfigBuilder().wifi("Wi-Fi", "en0").socksProxy("localhost", 8080));
    sim->addFault(preferencesFault("create"));
    manager().clearOnLaunch();
    // The default -1 makes a missing key fail, so the switch has to be stored as 0. Off by absence
    // would not show that the tool was really told to switch it off.
    EXPECT_EQ(sim->proxies(kWifi).value("SOCKSEnable", -1), 0);
}

TEST_F(SystemProxySim, LaunchCleanUpSkippedWhileAnotherInstanceRuns)
{
    sim->seed(ConfigBuilder().wifi("Wi-Fi", "en0").webProxy("127.0.0.1", 7897));
    // The check answers whether this is the only running instance; false makes the queued
    // clean-ups leave the proxy alone.
    SystemProxyManager::setRunningInstanceCheck([] { return false; });
    manager().clearOnLaunchAsync();
    manager().restoreIfNeededAsync();
    // Waits until the clean-ups queued before it are done. Without this, the next line could look
    // before they had run and would pass even if they did switch the proxy off.
    SystemProxyManager::cleanupQueue().sync([] {});
    EXPECT_EQ(sim->proxies(kWifi).value("HTTPEnable", 0), 1);
    SystemProxyManager::setRunningInstanceCheck([] { return true; });
    manager().clearOnLaunchAsync();
    SystemProxyManager::cleanupQueue().sync([] {});
    EXPECT_EQ(sim->proxies(kWifi).value("HTTPEnable", -1), 0);
}

// ---- the channel ---------------------------------------------------------------------------

class SystemProxyChannelSim : public SystemProxySim {
protected:
    void SetUp() override
    {
        // The base comes first, as the simulated Mac must be in place before the channel is
        // registered. No TearDown is needed here: the inherited one already resets this channel.
        SystemProxySim::SetUp();
        SystemProxyChannel::registerWith(vorn::platform::hostMessenger());
    }
    MethodResponse send(const std::string &method, EncodableValue arguments = {})
    {
        std::optional<MethodResponse> answer;
        // The answer arrives through the main queue, which in these tests moves only when it is
        // run by hand. runUntil does that for up to 20 seconds; without an answer the test fails
        // and "not implemented" stands in, so the empty optional is never read.
        ui.invokeMethod(method, arguments, [&](const MethodResponse &response) { answer = response; });
        EXPECT_TRUE(main->runUntil([&] { return answer.has_value(); }, 20s)) << method;
        return answer.value_or(MethodResponse::ofNotImplemented());
    }
    // Returns void because ASSERT_TRUE needs that. The assertion leaves only this helper, but it
    // keeps error() from being read on an answer that is not an error.
    static void expectError(const MethodResponse &response, const std::string &code, const std::string &message)
    {
        ASSERT_TRUE(response.isError());
        EXPECT_EQ(response.error()->code(), code);
        EXPECT_EQ(response.error()->message(), message);
        EXPECT_TRUE(response.error()->details().isNull());
    }
    // Takes both members as EncodableValue and not as string and int, so that tests can send wrong
    // types, such as the port as text.
    static EncodableValue endpoint(EncodableValue host, EncodableValue port)
    {
        vorn::platform::EncodableMap map;
        map[EncodableValue(std::string("host"))] = std::move(host);
        map[EncodableValue(std::string("port"))] = std::move(port);
        return EncodableValue(std::move(map));
    }

    // A member, so it is in place before SetUp registers the channel, and it outlives the channel
    // object declared after it.
    vorn::platform::ScopedManualMainQueue main;
    const vorn::platform::MethodChannel ui{kSystemProxyChannelName, vorn::platform::uiMessenger()};
};

TEST_F(SystemProxyChannelSim, EnableIsActiveDisableThroughTheChannel)
{
    sim->seed(ConfigBuilder::defaultMac().socksProxy("socks.corp", 1080));
    // A SOCKS proxy is switched on, but on a foreign host and on a service that is not physical,
    // so it does not count as ours.
    EXPECT_EQ(send("isActive").value(), EncodableValue(false));
    const auto enabled = send("enable", endpoint(EncodableValue(std::string("127.0.0.1")), EncodableValue(7897)));
    ASSERT_TRUE(enabled.isSuccess());
    EXPECT_TRUE(enabled.value().isNull());
    // Without arguments the port is the default 7897, the one just enabled. The two calls below
    // name the port themselves, and 7898 must give false although a proxy of ours is on.
    EXPECT_EQ(send("isActive").value(), EncodableValue(true));
    EXPECT_EQ(send("isActive", EncodableValue(stringMap({{"port", 7897}}))).value(), EncodableValue(true));
    EXPECT_EQ(send("isActive", EncodableValue(stringMap({{"port", 7898}}))).value(), EncodableValue(false));
    // The store holds what a Mac holds after networksetup set it.
    for (const auto &service : {kWifi, kUsb}) {
        const Json proxies = sim->proxies(service);
        EXPECT_EQ(proxies["HTTPEnable"], 1);
        EXPECT_EQ(proxies["HTTPProxy"], "127.0.0.1");
        EXPECT_EQ(proxies["HTTPPort"], 7897);
        EXPECT_EQ(proxies["HTTPSEnable"], 1);
        EXPECT_EQ(proxies["HTTPSProxy"], "127.0.0.1");
        EXPECT_EQ(proxies["HTTPSPort"], 7897);
        EXPECT_EQ(proxies["ExceptionsList"], Json::array({"*.local", "169.254/16"}));
    }
    EXPECT_EQ(sim->proxies("Bluetooth PAN").value("HTTPEnable", 0), 0);

    EXPECT_TRUE(send("disable").value().isNull());
    EXPECT_EQ(send("isActive").value(), EncodableValue(false));
    for (const auto &service : {kWifi, kUsb}) {
        expectAllOff(service);
        EXPECT_EQ(sim->proxies(service)["HTTPProxy"], "127.0.0.1");
    }
    EXPECT_TRUE(send("restoreIfNeeded").value().isNull());
    EXPECT_TRUE(send("clearOnLaunch").value().isNull());
    EXPECT_TRUE(send("setProxy").isNotImplemented());
}

TEST_F(SystemProxyChannelSim, UpdateStateOfTheTunnelChannelGoesThroughTheRealManager)
{
    VpnTunnelChannel::registerWith(vorn::platform::hostMessenger());
    const vorn::platform::MethodChannel tunnel{kVpnTunnelChannelName, vorn::platform::uiMessenger()};
    // The port is a separate parameter because the test varies its value and width; the other
    // arguments stay fixed apart from the connection state.
    const auto update = [&](bool connected, EncodableValue port) {
        std::optional<MethodResponse> answer;
        auto arguments = stringMap({{"connected", connected}, {"wintunEnabled", false}, {"mode", "rule"}});
        arguments[EncodableValue(std::string("port"))] = std::move(port);
        tunnel.invokeMethod("updateState", EncodableValue(arguments),
                            [&](const MethodResponse &response) { answer = response; });
        EXPECT_TRUE(main->runUntil([&] { return answer.has_value(); }, 20s));
        return answer.value_or(MethodResponse::ofNotImplemented());
    };
    ASSERT_TRUE(update(true, EncodableValue(8080)).isSuccess());
    for (const auto &service : {kWifi, kUsb}) {
        const Json proxies = sim->proxies(service);
        EXPECT_EQ(proxies["HTTPEnable"], 1) << service;
        EXPECT_EQ(proxies["HTTPProxy"], "127.0.0.1") << service;
        EXPECT_EQ(proxies["HTTPPort"], 8080) << service;
        EXPECT_EQ(proxies["HTTPSPort"], 8080) << service;
    }
    // A port no proxy can have is the default.
    ASSERT_TRUE(update(true, EncodableValue(int64_t{1} << 31)).isSuccess());
    // 1 << 31 is 2147483648, one more than a signed 32-bit integer can hold. updateState falls
    // back to 7897 for it and still succeeds, whereas "enable" on the proxy channel answers a port
    // out of range with an error.
    EXPECT_EQ(sim->proxies(kWifi)["HTTPPort"], 7897);
    // With connected false the proxies go off on both services; the port sent along makes no
    // difference to that.
    ASSERT_TRUE(update(false, EncodableValue(8080)).isSuccess());
    for (const auto &service : {kWifi, kUsb})
        expectAllOff(service);
    VpnTunnelChannel::resetForTesting();
}

TEST_F(SystemProxyChannelSim, InvalidArgumentsAreAnsweredAtOnce)
{
    // In order: no arguments at all, a port below the range, a port of the wrong type, a port
    // above 65535 and an empty host. All share one code and one message, so a caller cannot tell
    // which part was wrong.
    const std::vector<EncodableValue> invalid = {
        EncodableValue(),
        endpoint(EncodableValue(std::string("127.0.0.1")), EncodableValue(0)),
        endpoint(EncodableValue(std::string("127.0.0.1")), EncodableValue(std::string("7897"))),
        endpoint(EncodableValue(std::string("127.0.0.1")), EncodableValue(70000)),
        endpoint(EncodableValue(std::string()), EncodableValue(7897)),
    };
    for (const auto &arguments : invalid)
        expectError(send("enable", arguments), "invalid_arguments", kInvalidHostAndPortMessage);
    EXPECT_TRUE(changeLines().empty());
    // Stronger than the check before it: not even a listing was asked for, so the arguments are
    // refused before the manager is reached.
    EXPECT_TRUE(sim->journal("networksetup").empty()); // nothing was queued
}

TEST_F(SystemProxyChannelSim, FailuresAndBrokenRoads)
{
    sim->seed(ConfigBuilder().bluetooth("Bluetooth PAN", "en6"));
    expectError(send("enable", endpoint(EncodableValue(std::string("127.0.0.1")), EncodableValue(7897))),
                "enable_failed", kNoPhysicalServiceMessage);

    sim->seed(ConfigBuilder::defaultMac());
    // The roll-back also sends this option, so it fails as well. The caller must still get the
    // message about enabling and not an error from the roll-back.
    sim->addFault(toolFault({"-setwebproxystate"}));
    sim->addFault(preferencesFault("commit"));
    expectError(send("enable", endpoint(EncodableValue(std::string("127.0.0.1")), EncodableValue(7897))),
                "enable_failed", kEnableFailedMessage);
    // Adds to the faults already set. The commit is still broken, so disable has no road left once
    // the tool fails.
    sim->addFault(toolFault({"-setsocksfirewallproxystate"}));
    expectError(send("disable"), "disable_failed", kDisableFailedMessage);

    // Neither networksetup nor the preferences work: the clean-ups still answer null.
    sim->makeUnstartable(kNetworkSetupPath);
    // Now neither the listing by the tool nor the one from the preferences can work. The clean-ups
    // and isActive swallow that, while disable must report it, because its caller asked for a
    // change that did not happen.
    sim->addFault(preferencesFault("create"));
    EXPECT_TRUE(send("clearOnLaunch").value().isNull());
    EXPECT_TRUE(send("restoreIfNeeded").value().isNull());
    EXPECT_EQ(send("isActive").value(), EncodableValue(false));
    const auto failed = send("disable");
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.error()->code(), "disable_failed");
    EXPECT_NE(failed.error()->message()->find("networksetup"),
              std::string::npos); // the system's error names the tool
}

} // namespace
