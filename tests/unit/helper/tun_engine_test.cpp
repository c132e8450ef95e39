// The engine's helper side with a fake engine, fake interfaces and tools:
// addresses, device names, the log level, start with retries, readiness and stop.
#include "helper/base/timings.h"
#include "helper/tun/darwin_tun.h"
#include "helper/tun/tun_platform_darwin.h"
#include "helper/tun/tun_util.h"
#include "tests/unit/helper/net_fixture.h"

#include <cstdlib>

using namespace vorn::helper;
using namespace vorn::net;
using namespace std::chrono_literals;
using vorn::test::NetFixture;
using vorn::test::ScopedEnv;
using vorn::test::ToolCall;

namespace {

// Interfaces named utun<N> (and en0), without addresses.
std::vector<NetInterface> withUtuns(std::initializer_list<int> numbers)
{
    // en0 takes 2 and utun n takes 10 + n, so utun7 gets 17 and the numbers never clash. The
    // address of en0 lies outside the 198.18 and fdfe ranges, so it makes no TUN candidate count
    // as in use.
    std::vector<NetInterface> list{fakeInterface("en0", 2, {interfaceAddress("10.203.0.1/30")})};
    for (const int n : numbers)
        list.push_back(fakeInterface("utun" + std::to_string(n), unsigned(10 + n)));
    return list;
}

// A variable unset for the test's lifetime.
class UnsetEnv {
public:
    // The name is kept as a pointer, so it must outlive the object; the tests pass string
    // literals.
    explicit UnsetEnv(const char *name) : _name(name)
    {
        // The value is copied before unsetenv, because the pointer from getenv may no longer be
        // valid once the environment changes.
        if (const char *value = std::getenv(name))
            _old = value;
        ::unsetenv(name);
    }
    ~UnsetEnv()
    {
        // The optional tells a variable that was set to an empty string, which comes back empty,
        // from one that was absent, which is removed again even if the test has set it meanwhile.
        if (_old)
            ::setenv(_name, _old->c_str(), 1);
        else
            ::unsetenv(_name);
    }

private:
    const char *_name;
    std::optional<std::string> _old;
};

} // namespace

class TunUtil : public NetFixture {};

TEST_F(TunUtil, NamesTheNextFreeUtunDevice)
{
    // The expected number is one above the highest utun in the list plus the attempt. Devices 7
    // and 2 with attempt 2 give 7 + 1 + 2 = 10, so gaps below the highest are not filled. Names
    // without a plain number after "utun" do not count.
    struct Case {
        std::vector<NetInterface> interfaces;
        // With an unreadable list the count starts at zero, so the attempt alone gives the number:
        // attempt 3 is utun3.
        bool unreadable;
        int attempt;
        const char *device;
    };
    const Case cases[] = {
        {withUtuns({}), false, 0, "utun0"},
        {withUtuns({}), false, 1, "utun1"},
        {withUtuns({0, 1, 2, 3}), false, 0, "utun4"},
        {withUtuns({7, 2}), false, 2, "utun10"},
        {{fakeInterface("utunx", 3), fakeInterface("utun", 4), fakeInterface("myutun9", 5)}, false, 0, "utun0"},
        {{}, true, 3, "utun3"},
    };
    for (const auto &c : cases) {
        setInterfaces(c.interfaces);
        failInterfaceList(c.unreadable);
        EXPECT_EQ(configureTUNDevice(c.attempt), c.device);
    }
}

TEST_F(TunUtil, ChoosesTheFirstCandidateWithBothAddressesFree)
{
    // The /16 prefix covers every 198.18.x.1 candidate, yet the second one is expected to be free:
    // addresses are compared, not networks.
    setInterfaces({fakeInterface("en1", 3, {interfaceAddress("198.18.0.1/16")})});
    pickTUNAddresses();
    EXPECT_EQ(tunIPv4(), "198.18.1.1");
    EXPECT_EQ(tunIPv6(), "fdfe:dcba:9877::1");
    EXPECT_EQ(logCount("[tun2socks] first 1 TUN address candidate(s) in use, using 198.18.1.1 (v6 fdfe:dcba:9877::1)"),
              1u);

    // An IPv6 candidate in use elsewhere skips its IPv4 partner too.
    setInterfaces(
        {fakeInterface("en1", 3, {interfaceAddress("fdfe:dcba:9876::1/64"), interfaceAddress("198.18.1.1/32")})});
    // Candidate 0 is lost through its IPv6 half and candidate 1 through its IPv4 half. That leaves
    // index 2, whose IPv6 group is 9876 + 2 = 9878 in hexadecimal.
    pickTUNAddresses();
    EXPECT_EQ(tunIPv4(), "198.18.2.1");
    EXPECT_EQ(tunIPv6(), "fdfe:dcba:9878::1");

    // All 64 in use: the base addresses.
    std::vector<InterfaceAddress> all;
    for (const auto &candidate : tunIPv4Candidates())
        all.push_back(interfaceAddress(candidate + "/32"));
    EXPECT_EQ(tunIPv4Candidates().back(), "198.18.63.1");
    // Index 63 is 3f in hexadecimal, and 9876 + 3f = 98b5.
    EXPECT_EQ(tunIPv6ForCandidateIndex(63), "fdfe:dcba:98b5::1");
    setInterfaces({fakeInterface("en1", 3, all)});
    pickTUNAddresses();
    EXPECT_EQ(tunIPv4(), "198.18.0.1");
    EXPECT_EQ(tunIPv6(), "fdfe:dcba:9876::1");
    EXPECT_EQ(logCount("[tun2socks] all TUN IPv4 candidates in use, falling back to 198.18.0.1"), 1u);

    // Nothing in use, or no interface list: the first candidate, without a line.
    failInterfaceList(true);
    pickTUNAddresses();
    EXPECT_EQ(tunIPv4(), "198.18.0.1");
    EXPECT_FALSE(isIPAssignedOnSystem("198.18.0.1"));
    EXPECT_FALSE(isIPAssignedOnSystem("not an address"));
}

TEST_F(TunUtil, ThePeerIsTheNextAddressBelow254)
{
    // The last number goes up by one as long as the result stays at 254 or below: 253 gives 254,
    // while 254 and 255 come back unchanged. Spaces around the address are dropped, and text that
    // is not an IPv4 address gives the fixed peer 198.18.0.2.
    const std::pair<const char *, const char *> cases[] = {
        {"198.18.0.1", "198.18.0.2"},     {"198.18.3.253", "198.18.3.254"}, {"198.18.0.254", "198.18.0.254"},
        {"198.18.0.255", "198.18.0.255"}, {" 198.18.5.1 ", "198.18.5.2"},   {"nonsense", "198.18.0.2"},
        {"fdfe::1", "198.18.0.2"},
    };
    for (const auto &[address, peer] : cases)
        EXPECT_EQ(tunPeerAddress(address), peer) << address;
}

TEST_F(TunUtil, TakesTheEngineLogLevelFromTheEnvironment)
{
    struct Case {
        const char *engine; // nullptr: unset
        const char *helper;
        const char *level;
    };
    const Case cases[] = {
        {"warn", "debug", "warn"},     // passed on unchanged
        {" Bogus ", nullptr, "Bogus"}, // unknown words too: the engine refuses them
        {"  ", "Debug", "debug"},      // blank counts as unset
        {nullptr, "verbose", "info"},  // the helper's level, normalized
        {nullptr, "off", "silent"},    {nullptr, nullptr, "silent"},
    };
    for (const auto &c : cases) {
        // Both guards live for one round of the loop. They clear the variables before the row sets
        // its own, and put the former values back at the end, so no row sees what an earlier one
        // set.
        UnsetEnv engine("TUN2SOCKS_LOG_LEVEL"), helper("HELPER_LOG_LEVEL");
        if (c.engine)
            ::setenv("TUN2SOCKS_LOG_LEVEL", c.engine, 1);
        if (c.helper)
            ::setenv("HELPER_LOG_LEVEL", c.helper, 1);
        EXPECT_EQ(tun2socksLogLevel(), c.level);
    }
}

// A fake engine whose device appears in the interface list while it runs.
class TunEngine : public NetFixture {
protected:
    // Stands in for the engine driver. A successful start puts the device into the fake interface
    // list and a stop takes it out, so the code under test finds it there as it would find a real
    // one.
    struct FakeEngine final : TunEngineDriver {
        // Not owned. SetUp must fill it before the first start, as start and stop go through it to
        // the fixture.
        TunEngine *test = nullptr;
        std::vector<engine::Config> starts;
        int stops = 0;
        std::optional<std::string> failure;

        std::optional<std::string> start(const engine::Config &config) override
        {
            // Recorded before the failure check, so that refused starts are counted too.
            starts.push_back(config);
            if (failure)
                return failure;
            // The name must be set before refresh, which builds the list from it.
            test->running = config.device;
            test->refresh();
            return std::nullopt;
        }
        void stop() override
        {
            ++stops;
            // With the name cleared, refresh also drops both address flags, so the next device
            // begins without addresses.
            test->running.clear();
            test->refresh();
        }
    };

    void SetUp() override
    {
        NetFixture::SetUp();
        // The tun state outlives a single test, so it is reset both here and in TearDown.
        resetDarwinTunState();
        fake->test = this;
        refresh();
        // ifconfig gives the device its addresses, unless told to fail.
        answer("ifconfig", [this](const ToolCall &call) {
            // A device name as the sole argument is a query. The answer shows the session's IPv4
            // address whatever has been configured so far, and leaves out the inet6 line when IPv6
            // is meant to fail.
            if (call.args.size() == 1)
                return fakeToolRun(0, "utun: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 9000\n\tinet " +
                                          tunIPv4() + " --> " + tunVirtualDNS() + " netmask 0xffffffff\n" +
                                          (v6Works ? "\tinet6 " + tunIPv6() + " prefixlen 126\n" : ""));
            // Failing here leaves both flags false, so the device exists but stays without
            // addresses.
            if (!ifconfigWorks)
                return fakeToolRun(1, "ifconfig: ioctl (SIOCAIFADDR): Invalid argument");
            if (call.args[1] == "inet6" && !v6Works)
                return fakeToolRun(1, "ifconfig: ioctl (SIOCAIFADDR_IN6): Operation not permitted");
            // The second argument tells the calls apart: inet6 assigns IPv6, mtu assigns nothing,
            // and anything else counts as the IPv4 assignment.
            if (call.args[1] == "inet6")
                v6 = true;
            else if (call.args[1] != "mtu")
                v4 = true;
            // The list is rebuilt before the tool returns, so a check made right after the call
            // already sees the address.
            refresh();
            return fakeToolRun(0);
        });
    }

    void TearDown() override
    {
        resetDarwinTunState();
        NetFixture::TearDown();
    }

    void refresh()
    {
        // Rebuilds the whole list from running, v4 and v6. Any change to these three takes effect
        // only after another call.
        auto list = withUtuns({});
        if (!running.empty()) {
            std::vector<InterfaceAddress> addresses;
            if (v4)
                addresses.push_back(interfaceAddress(tunIPv4() + "/32"));
            if (v6)
                addresses.push_back(interfaceAddress(tunIPv6() + "/126"));
            list.push_back(fakeInterface(running, 30, addresses));
        } else {
            v4 = v6 = false;
        }
        setInterfaces(list);
    }

    std::string running;
    bool v4 = false, v6 = false;
    bool ifconfigWorks = true, v6Works = true;
    // Shared with the driver scope below, which is initialized from it and so has to be declared
    // after it. Tests read starts and stops through this pointer.
    std::shared_ptr<FakeEngine> fake = std::make_shared<FakeEngine>();
    ScopedTunEngineDriver driver{fake};
    // Limits of a few milliseconds keep the tests short that run into the readiness deadline or
    // through all eight attempts.
    vorn::helper::ScopedHelperTimings timings{[] {
        Timings t;
        t.tunCreateRetryDelay = 1ms;
        t.tunReadyTimeout = 30ms;
        t.tunReadyPoll = 1ms;
        return t;
    }()};
    // The session begins with an empty device name and no addresses, so a test starts from the
    // state before any set-up.
    ScopedTunSession session{"", "", ""};
    // Both variables are cleared because the expected level "silent" is the result for neither
    // being set.
    UnsetEnv engineLevel{"TUN2SOCKS_LOG_LEVEL"}, helperLevel{"HELPER_LOG_LEVEL"};
};

TEST_F(TunEngine, StartsOnTheFirstFreeDeviceWithTheRecordFilled)
{
    // The port given, whatever the port marker says.
    ASSERT_TRUE(setupTUNEngine(18080));
    ASSERT_EQ(fake->starts.size(), 1u);
    const auto config = tunEngineConfig();
    EXPECT_EQ(config.device, "utun0");
    EXPECT_EQ(config.mtu, 9000);
    EXPECT_EQ(config.proxy, "socks5://127.0.0.1:18080");
    EXPECT_EQ(config.logLevel, "silent");
    EXPECT_EQ(config.tcpSendBufferSize, "1m");
    EXPECT_EQ(config.tcpReceiveBufferSize, "2m");
    EXPECT_TRUE(config.tcpModerateReceiveBuffer);
    // The driver must have been given the same device that the record names.
    EXPECT_EQ(fake->starts[0].device, "utun0");
    EXPECT_EQ(logCount("[tun2socks] TUN engine started on utun0 (v4=198.18.0.1 v6=fdfe:dcba:9876::1)"), 1u);
    EXPECT_EQ(darwinSCRegisteredDevice(), "utun0");
    EXPECT_TRUE(tunAcceptableReady());

    teardownTUNEngine();
    EXPECT_EQ(fake->stops, 1);
    EXPECT_EQ(logCount("[tun2socks] TUN engine stopped"), 1u);
    // The device is gone, and so is its registration.
    EXPECT_EQ(darwinSCRegisteredDevice(), "");
    // The last scutil call has to be the removal; its input is compared over seven characters, the
    // space after the word included.
    EXPECT_EQ(calls("scutil").back().input.substr(0, 7), "remove ");
    EXPECT_FALSE(tunAcceptableReady());
}

TEST_F(TunEngine, RetriesOnTheNextDeviceAndGivesUpAfterEightAttempts)
{
    // Each stop takes the device out of the list again, so the number grows by the attempt alone.
    // Were utun0 still listed, attempt 1 would give 0 + 1 + 1 = utun2 instead of utun1.
    ifconfigWorks = false;
    EXPECT_FALSE(setupTUNEngine(7897));
    ASSERT_EQ(fake->starts.size(), 8u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(fake->starts[size_t(i)].device, "utun" + std::to_string(i));
    // Every started engine is stopped, the last one too, so giving up leaves no device behind.
    EXPECT_EQ(fake->stops, 8);
    EXPECT_EQ(logCount("created but not ready, retrying with another device"), 8u);
    EXPECT_EQ(logCount("[tun2socks] TUN utun0 created but not ready, retrying with another device"), 1u);
    EXPECT_EQ(logCount("[tun2socks] failed to create TUN after 8 attempts"), 1u);
    EXPECT_TRUE(calls("scutil").empty()) << "nothing was registered";
}

TEST_F(TunEngine, AcceptsADeviceWithoutIPv6AtTheDeadline)
{
    // Without IPv6 the wait runs to its 30 ms deadline, and then the IPv4 address alone is enough
    // for success.
    v6Works = false;
    ASSERT_TRUE(setupTUNEngine(7897));
    EXPECT_EQ(
        logCount("[tun2socks] TUN utun0 ready with v4=198.18.0.1 but v6=fdfe:dcba:9876::1 missing (host disabled v6?)"),
        1u);
    EXPECT_EQ(darwinSCRegisteredDevice(), "") << "a device without IPv6 is never registered";
    EXPECT_EQ(logCount("TUN engine started on utun0"), 1u);
}

TEST_F(TunEngine, NoticesAResolverThatDoesNotAskForAAAA)
{
    // Just the query with --dns gets the resolver text without AAAA; other scutil calls succeed
    // with empty output. The missing record type is logged but does not fail the start.
    answer("scutil", [](const ToolCall &call) {
        return fakeToolRun(0, call.args == std::vector<std::string>{"--dns"} ? "flags : Request A records\n" : "");
    });
    ASSERT_TRUE(setupTUNEngine(7897));
    EXPECT_EQ(logCount("[tun2socks] TUN utun0 ready but scutil --dns still missing Request AAAA records"), 1u);
}

TEST_F(TunEngine, AStopDuringAStartEndsItAtOnce)
{
    ifconfigWorks = false;
    const auto stop = vorn::helper::makeStopSignal();
    // The stop arrives while the first device is being configured.
    answer("ifconfig", [&](const ToolCall &) {
        // Closing the signal inside the tool call places the stop in the middle of the first
        // attempt, without threads or timing.
        stop->close();
        return fakeToolRun(1, "ifconfig: ioctl (SIOCAIFADDR): Invalid argument");
    });
    // These longer limits replace the fixture's for this test. A wait that ignored the stop would
    // now be noticed as a delay of seconds.
    vorn::helper::ScopedHelperTimings slow([] {
        Timings t;
        t.tunCreateRetryDelay = 500ms;
        t.tunReadyTimeout = 5000ms;
        t.tunReadyPoll = 100ms;
        return t;
    }());
    EXPECT_FALSE(setupTUNEngine(7897, stop));
    EXPECT_EQ(fake->starts.size(), 1u);
    // The interrupted attempt still stops the engine it had started.
    EXPECT_EQ(fake->stops, 1);
    EXPECT_EQ(logCount("retrying with another device"), 0u);

    // A closed stop lets no start begin, and ends a wait at once, without
    // beginning a configuration pass (its tools could hang the stop).
    EXPECT_FALSE(setupTUNEngine(7897, stop));
    EXPECT_EQ(fake->starts.size(), 1u);
    const auto ifconfigRuns = calls("ifconfig").size();
    // The session needs a device name and the list needs that device without addresses. Otherwise
    // waitTunReady could return false for lack of a device, and the unchanged ifconfig count would
    // prove nothing.
    ScopedTunSession device("utun0", "198.18.0.1", "fdfe:dcba:9876::1");
    running = "utun0";
    refresh();
    EXPECT_FALSE(waitTunReady(5000ms, stop));
    EXPECT_EQ(calls("ifconfig").size(), ifconfigRuns);
}

TEST_F(TunEngine, AnEngineThatCannotStartEndsTheHelper)
{
    fake->failure = "unknown log level \"bogus\"";
    // While this object lives, a fatal end arrives as a FatalCalled exception that the test can
    // catch, instead of ending the test process.
    vorn::helper::FatalCapture capture;
    try {
        setupTUNEngine(7897);
        FAIL() << "the helper went on";
    } catch (const vorn::helper::FatalCalled &called) {
        EXPECT_EQ(called.message, "unknown log level \"bogus\"");
    }
    // An engine error is final after one start, unlike a device that does not become ready, which
    // leads to further attempts.
    EXPECT_EQ(fake->starts.size(), 1u);
}

TEST_F(TunEngine, ReadinessNeedsADevice)
{
    // The session has no device name here, so neither address counts as ready, and the last check
    // shows that no tool is run to find out.
    EXPECT_EQ(tunAddressesReady(true), std::make_pair(false, false));
    EXPECT_FALSE(waitTunReady(10ms));
    EXPECT_FALSE(tunAcceptableReady());
    EXPECT_TRUE(calls().empty());
}
