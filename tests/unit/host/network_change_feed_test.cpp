// The network-change feed with a fake monitor, a fake wake observer and a manual
// clock; and the lookups of the egress interface on the real machine.
#include "macos/Runner/network_change_feed.h"
#include "platform/dispatch/main_queue.h"
#include "tests/unit/host/fake_network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vorn::host;
using namespace std::chrono_literals;
using vorn::test::path;

namespace {

// The type ranks the candidates and the name decides whether an interface is ignored, so both
// matter in these samples.
const PathInterface en0{"en0", InterfaceType::wifi};
const PathInterface en5{"en5", InterfaceType::wiredEthernet};
const PathInterface utun3{"utun3", InterfaceType::other};
const PathInterface lo0{"lo0", InterfaceType::loopback};

// Swaps the feed's surroundings for fakes and a virtual clock, so a debounce can be tested to the
// millisecond without sleeping.
class NetworkChangeFeedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NetworkChangeEnvironment environment;
        environment.makeMonitor = [this] {
            auto monitor = std::make_unique<vorn::test::FakePathMonitor>();
            // This is what `currentPath()` returns until a test changes it. No update is sent for
            // it.
            monitor->path = path({en0});
            // The feed owns the fake; the fixture keeps a plain pointer to drive it. The local
            // variable hides the member of the same name, hence `this->`.
            this->monitor = monitor.get();
            return monitor;
        };
        environment.makeWakeObserver = [this] {
            auto observer = std::make_unique<vorn::test::FakeWakeObserver>();
            this->observer = observer.get();
            return observer;
        };
        environment.runOnMainAfter = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
            main.asyncAfter(delay, std::move(fn));
        };
        // Read at the moment of the lookup, so a test can change `defaultRoute` between steps.
        environment.defaultRouteInterfaceName = [this] { return defaultRoute; };
        // A missing name is recorded as the empty text, so "" in `notified` stands for a
        // notification without an interface.
        feed = std::make_shared<NetworkChangeFeed>(
            environment, [this](const std::optional<std::string> &name) { notified.push_back(name.value_or("")); },
            500ms);
    }

    // Work for the main thread after a delay, run when the virtual clock passes it.
    vorn::platform::ManualMainQueue main;
    // Both pointers are null until the feed calls the factories, and must not be used once the
    // feed is gone.
    vorn::test::FakePathMonitor *monitor = nullptr;
    vorn::test::FakeWakeObserver *observer = nullptr;
    std::optional<std::string> defaultRoute;
    std::vector<std::string> notified;
    std::shared_ptr<NetworkChangeFeed> feed;
};

TEST_F(NetworkChangeFeedTest, StartsMonitorAndObserverOnce)
{
    feed->start();
    auto *first = monitor;
    feed->start();
    // A second monitor would have overwritten the pointer in the factory.
    EXPECT_EQ(monitor, first);
    EXPECT_TRUE(feed->hasNetworkMonitor());
    EXPECT_TRUE(feed->hasWakeObserver());
}

TEST_F(NetworkChangeFeedTest, SwitchIsReportedOnceAfterTheDebounce)
{
    feed->start();
    // Both updates arrive at time 0, so one step is due at 500 ms and it carries the later path.
    monitor->send(path({en0, en5}));
    monitor->send(path({en5}));
    main.advance(499ms);
    EXPECT_TRUE(notified.empty());
    main.advance(1ms);
    EXPECT_EQ(notified, std::vector<std::string>{"en5"});
    main.advance(5s);
    EXPECT_EQ(notified, std::vector<std::string>{"en5"});
    EXPECT_EQ(feed->lastNotifiedPhysicalInterface(), "en5");
}

TEST_F(NetworkChangeFeedTest, OnlyTheLastOfABurstCountsAndAnUnchangedNameIsDropped)
{
    feed->start();
    // The first en0 is reported although the monitor already began with en0: starting does not
    // count as having notified a name.
    monitor->send(path({en0}));
    main.advance(600ms);
    ASSERT_EQ(notified, std::vector<std::string>{"en0"});
    // Updates come at 0, 200 and 400 ms, each replacing the pending step before its 500 ms are
    // over. The one left fires at 900 ms with en0, the name last notified, so nothing is sent and
    // en5 is never seen.
    monitor->send(path({en0}));
    main.advance(200ms);
    monitor->send(path({en5}));
    main.advance(200ms);
    monitor->send(path({en0}));
    main.advance(2s);
    EXPECT_EQ(notified, std::vector<std::string>{"en0"});
}

TEST_F(NetworkChangeFeedTest, UnsatisfiedPathIsIgnoredAndLeavesThePendingStep)
{
    feed->start();
    monitor->send(path({en5}));
    main.advance(300ms);
    // The step for en5 stays due at 500 ms. Had this update restarted the delay, nothing would
    // have been sent by 600 ms; had it cancelled the step, nothing would come at all.
    monitor->send(path({}, false));
    main.advance(300ms);
    EXPECT_EQ(notified, std::vector<std::string>{"en5"});
}

TEST_F(NetworkChangeFeedTest, TunnelAndLoopbackAreNeverNamed)
{
    feed->start();
    defaultRoute = "utun3"; // the default route points into the tunnel
    // utun3 is both the default route and part of the path, so the ignored names must be filtered
    // out before the default route gets its preference.
    monitor->send(path({utun3, lo0, en0}));
    main.advance(500ms);
    EXPECT_EQ(notified, std::vector<std::string>{"en0"});
    // With no usable interface left the result is the empty text, which differs from en0 and is
    // therefore sent.
    monitor->send(path({utun3, lo0}));
    main.advance(500ms);
    EXPECT_EQ(notified, (std::vector<std::string>{"en0", ""}));
}

TEST_F(NetworkChangeFeedTest, DefaultRouteInterfaceWinsWhenThePathHasIt)
{
    defaultRoute = "en0";
    // The feed is not started here, as the choice needs only the given path and the default route.
    // en0 wins although en5 is wired and listed first.
    EXPECT_EQ(feed->preferredEgressInterface(path({en5, en0})), "en0");
    defaultRoute = "en9"; // not among the path's interfaces: wired first
    EXPECT_EQ(feed->preferredEgressInterface(path({en0, en5})), "en5");
    defaultRoute.reset(); // e.g. a 169.254 local address
    // Type outranks position: Wi-Fi is chosen over the cellular interface listed before it.
    EXPECT_EQ(feed->preferredEgressInterface(path({{"pdp_ip0", InterfaceType::cellular}, en0})), "en0");
    // Names are trimmed before use. The wired entry is blank after trimming and drops out despite
    // its rank, and the other comes back as "bridge0".
    EXPECT_EQ(feed->preferredEgressInterface(
                  path({{" \n", InterfaceType::wiredEthernet}, {" bridge0\n", InterfaceType::other}})),
              "bridge0");
    EXPECT_EQ(feed->preferredEgressInterface(path({utun3, lo0})), std::nullopt);
}

TEST_F(NetworkChangeFeedTest, WakeSendsTheEmptyTextAtOnceAndReseeds)
{
    feed->start();
    monitor->send(path({en0}));
    main.advance(500ms);
    ASSERT_EQ(notified, std::vector<std::string>{"en0"});
    observer->didWake();
    // The clock has not moved since the wake, so this notification skips the debounce. The
    // remembered name is then taken from the monitor's current path, not from the empty text sent,
    // which is why the next en0 is dropped.
    EXPECT_EQ(notified, (std::vector<std::string>{"en0", ""}));
    EXPECT_EQ(feed->lastNotifiedPhysicalInterface(), "en0");
    monitor->send(path({en0}));
    main.advance(1s);
    EXPECT_EQ(notified, (std::vector<std::string>{"en0", ""}));
}

TEST_F(NetworkChangeFeedTest, ConnectSendsTheEmptyTextAndReseeds)
{
    feed->start();
    // Set directly instead of through `send`, so no update handler runs and the feed can learn of
    // en5 only by asking for the current path.
    monitor->path = path({en5});
    feed->notifyCoreNetworkChangeAfterConnect();
    EXPECT_EQ(notified, std::vector<std::string>{""});
    EXPECT_EQ(feed->lastNotifiedPhysicalInterface(), "en5");
    monitor->send(path({en5}));
    main.advance(1s);
    EXPECT_EQ(notified, std::vector<std::string>{""});
}

TEST_F(NetworkChangeFeedTest, ConnectWithoutMonitorReseedsToTheEmptyText)
{
    // The feed was never started, so there is no path to ask; the notification still goes out.
    feed->notifyCoreNetworkChangeAfterConnect();
    EXPECT_EQ(notified, std::vector<std::string>{""});
    EXPECT_EQ(feed->lastNotifiedPhysicalInterface(), "");
}

TEST_F(NetworkChangeFeedTest, PendingStepOfAGoneFeedDoesNothing)
{
    feed->start();
    monitor->send(path({en5}));
    // The queue still holds the delayed step, which must notice that its feed has gone before it
    // touches it.
    feed.reset();
    main.advance(1s);
    EXPECT_TRUE(notified.empty());
}

TEST(NetworkEgressTest, IgnoredNamesAndAddresses)
{
    for (const char *name : {"utun0", "utun12", "lo", "lo0"})
        EXPECT_TRUE(isIgnoredInterfaceName(name)) << name;
    // tun0 is not ignored: the match covers the utun and loopback names, not everything that looks
    // like a tunnel.
    for (const char *name : {"en0", "eth0", "wlan0", "tun0"})
        EXPECT_FALSE(isIgnoredInterfaceName(name)) << name;
    for (const char *address : {"", "127.0.0.1", "169.254.3.4"})
        EXPECT_TRUE(isIgnoredLocalAddress(address)) << address;
    EXPECT_FALSE(isIgnoredLocalAddress("192.168.1.20"));
}

TEST(NetworkEgressTest, RouteLookupConnectsWithoutSending)
{
    // A receiver on loopback: the lookup picks its route and local address but
    // must not send it anything.
    const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so the system picks a free one and the test cannot clash with
    // another program.
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    // Reads back the chosen port, in network byte order, hence `ntohs` below.
    ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr *>(&address), &length), 0);

    EXPECT_EQ(localAddressForRoute("127.0.0.1", ntohs(address.sin_port)), "127.0.0.1");
    EXPECT_EQ(localAddressForRoute("not an address", 1), std::nullopt);

    pollfd fd{receiver, POLLIN, 0};
    // Connecting a UDP socket fixes its route and local address without any traffic, so poll must
    // time out after 50 ms and return 0; a datagram would make it return 1.
    EXPECT_EQ(poll(&fd, 1, 50), 0) << "the lookup sent a datagram";
    close(receiver);
}

TEST(NetworkEgressTest, InterfaceOfAnAddressSkipsLoopback)
{
    // The loopback interface does hold this address, so the empty result comes from skipping it.
    EXPECT_EQ(interfaceNameForIPv4("127.0.0.1"), std::nullopt);
    EXPECT_EQ(interfaceNameForIPv4("not an address"), std::nullopt);
    // This address is from a range reserved for documentation, so no interface is expected to have
    // it.
    EXPECT_EQ(interfaceNameForIPv4("203.0.113.254"), std::nullopt);
}

} // namespace
