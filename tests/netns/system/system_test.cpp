// The three programs as one system, in both connection modes, and what is left
// behind when one of them dies. Each fault test prints the time from the fault
// to a clean (or recovered) state.
#include "platform/netns_guard.h"
#include "tests/netns/system/system_bed.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <thread>

using namespace vorn::test;
using namespace std::chrono;

namespace {

constexpr int kPort = 7897;
// The conditions here run programs: asked every 50 ms. The time a fault took to
// be cleaned up is printed; the deadline only tells "never" from "late on a
// loaded machine", where each networksetup run can take half a second.
bool eventually(const std::function<bool()> &condition, milliseconds limit = kStateDeadline)
{
    return waitUntil(condition, limit, milliseconds(50));
}

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!NetnsBed::available(&why))
            GTEST_SKIP() << why;
        bed = std::make_unique<SystemBed>();
    }

    void TearDown() override
    {
        if (HasFailure() && bed)
            std::cerr << "helper log:\n" << bed->helperLog() << "\ncore log:\n" << bed->coreLog() << "\n";
        app.reset();
        bed.reset();
    }

    // Signs in and connects in system-proxy mode.
    void connectWithSystemProxy()
    {
        app = bed->startApp();
        ASSERT_EQ(app->send(bed->signInCommand()).rfind("ok connected=0", 0), 0u);
        ASSERT_EQ(app->send("connect").rfind("ok connected=1", 0), 0u);
        ASSERT_TRUE(eventually([&] { return bed->proxyOfOursSet(); }));
    }

    // Switches TUN mode on while connected and waits for the whole session.
    std::string turnTunOn()
    {
        const auto answer = app->send("tun on");
        EXPECT_EQ(answer.rfind("ok connected=1 tun=1", 0), 0u) << answer;
        std::string device;
        EXPECT_TRUE(eventually([&] {
            const auto devices = bed->tunDevices();
            device = devices.empty() ? std::string() : devices.front();
            return !device.empty() && bed->splitRoutes(device) == 16 && !bed->helperStoreKeys().empty();
        })) << bed->leftovers();
        return device;
    }

    int64_t flowsOf(const std::string &node) { return bed->nodeFlows()[node]; }

    std::string connectedNode()
    {
        const auto state = app->send("state");
        const auto at = state.find("node=");
        return at == std::string::npos ? std::string() : state.substr(at + 5);
    }

    std::unique_ptr<SystemBed> bed;
    std::unique_ptr<AppDriver> app;
};

TEST_F(SystemTest, SystemProxyThenTunNodeSwitchDisconnectAndSignOut)
{
    connectWithSystemProxy();
    const std::string first = connectedNode();
    ASSERT_FALSE(first.empty());

    // System-proxy mode: the proxy of the simulated Mac points at the local port,
    // and a fetch through it reaches the server by the node.
    auto before = flowsOf(first);
    EXPECT_EQ(bed->fetchThroughProxy(kPort), HttpServer::kPage);
    EXPECT_EQ(flowsOf(first), before + 1);
    EXPECT_TRUE(bed->tunDevices().empty());

    // TUN mode: a plain fetch and a DNS lookup with no proxy settings go through
    // the device, the core and the node.
    const std::string device = turnTunOn();
    ASSERT_FALSE(device.empty());
    before = flowsOf(first);
    EXPECT_EQ(bed->fetchPlain(), HttpServer::kPage);
    EXPECT_EQ(flowsOf(first), before + 1);
    const int answered = bed->dnsAnswered();
    EXPECT_TRUE(bed->lookUp());
    EXPECT_EQ(bed->dnsAnswered(), answered + 1);

    // Another node while connected in TUN mode: the traffic moves to it.
    const auto switched = app->send("node 1");
    ASSERT_EQ(switched.rfind("ok connected=1", 0), 0u) << switched;
    const std::string second = connectedNode();
    ASSERT_NE(second, first);
    const auto firstBefore = flowsOf(first);
    before = flowsOf(second);
    EXPECT_EQ(bed->fetchPlain(), HttpServer::kPage);
    EXPECT_EQ(flowsOf(second), before + 1);
    EXPECT_EQ(flowsOf(first), firstBefore);

    // Disconnect: device, routes, registration and proxy are gone.
    const auto start = steady_clock::now();
    ASSERT_EQ(app->send("disconnect").rfind("ok connected=0", 0), 0u);
    EXPECT_EQ(bed->waitClean(), "");
    std::cout << "disconnect to clean: " << millisSince(start) << " ms" << std::endl;
    EXPECT_EQ(bed->fetchPlain(), HttpServer::kPage) << "plain traffic goes directly again";

    EXPECT_EQ(app->send("signout"), "ok signed out");
    EXPECT_EQ(bed->leftovers(), "");
}

TEST_F(SystemTest, AppKilledInTunModeLeavesNothingAndTheNextStartIsDisconnected)
{
    connectWithSystemProxy();
    ASSERT_FALSE(turnTunOn().empty());

    const auto start = steady_clock::now();
    app->kill();
    EXPECT_EQ(bed->waitClean(), "");
    std::cout << "app killed in TUN mode to clean: " << millisSince(start) << " ms" << std::endl;
    EXPECT_GT(bed->helperPid(), 0) << "the helper itself stays";

    app = bed->startApp();
    const auto answer = app->send(bed->signInCommand());
    EXPECT_EQ(answer.rfind("ok connected=0", 0), 0u) << answer;
    EXPECT_EQ(bed->leftovers(), "");
}

TEST_F(SystemTest, HelperKilledInTunModeTakesItsDeviceAlongAndKeepAliveBringsTheSessionBack)
{
    connectWithSystemProxy();
    const std::string device = turnTunOn();
    ASSERT_FALSE(device.empty());
    const long helper = bed->helperPid();
    ASSERT_GT(helper, 0);

    // launchd holds the restart back until the device is seen gone: a restart at
    // once would bring the device back before a loaded machine's look at it.
    bed->setRestartThrottle(seconds(120));
    const auto start = steady_clock::now();
    ASSERT_EQ(::kill(static_cast<pid_t>(helper), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return bed->splitRoutes(device) == 0 && bed->tunDevices().empty(); }))
        << bed->leftovers();
    std::cout << "helper killed to device gone: " << millisSince(start) << " ms" << std::endl;

    // launchd starts it again; the app is still connected, so the session returns.
    bed->setRestartThrottle(seconds(0));
    ASSERT_TRUE(eventually([&] {
        const auto devices = bed->tunDevices();
        return !devices.empty() && bed->splitRoutes(devices.front()) == 16;
    })) << bed->leftovers();
    std::cout << "helper killed to session back: " << millisSince(start) << " ms" << std::endl;
    EXPECT_NE(bed->helperPid(), helper);
    const std::string node = connectedNode();
    const auto before = flowsOf(node);
    EXPECT_EQ(bed->fetchPlain(), HttpServer::kPage);
    EXPECT_EQ(flowsOf(node), before + 1);
}

TEST_F(SystemTest, HelperStoppedWithSigtermOrSighupWhileConnectedLeavesNoProxy)
{
    connectWithSystemProxy();
    ASSERT_FALSE(turnTunOn().empty());

    // SIGTERM: the whole session goes, the proxy it set included. launchd's
    // restart would bring the session back at once when the helper's last start
    // lies further back than the throttle: hold it back until after the check.
    bed->setRestartThrottle(seconds(120));
    long helper = bed->helperPid();
    ASSERT_GT(helper, 0);
    auto start = steady_clock::now();
    ASSERT_EQ(::kill(static_cast<pid_t>(helper), SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return bed->helperPid() != helper; }));
    EXPECT_EQ(bed->waitClean(), "");
    std::cout << "helper SIGTERM to clean: " << millisSince(start) << " ms" << std::endl;

    // launchd brings it back; with TUN mode off the app sets the system proxy.
    bed->setRestartThrottle(seconds(0));
    // Someone switches it off: the helper puts it back, and SIGHUP then clears
    // the proxy that the helper set.
    ASSERT_EQ(app->send("tun off").rfind("ok connected=1 tun=0", 0), 0u);
    ASSERT_TRUE(eventually([&] { return bed->helperPid() > 0 && bed->proxyOfOursSet(); }));
    helper = bed->helperPid();
    for (const char *service : {"Wi-Fi", "USB 10/100/1000 LAN"})
        for (const char *state : {"-setwebproxystate", "-setsecurewebproxystate"})
            bed->sim().networksetup({state, service, "off"});
    ASSERT_TRUE(eventually([&] { return bed->proxyOfOursSet(); })) << "the helper re-applies it";
    // launchd would start it again at once and it would set the proxy again:
    // hold the restart back to see what the stop itself left.
    bed->setRestartThrottle(seconds(120));
    start = steady_clock::now();
    ASSERT_EQ(::kill(static_cast<pid_t>(helper), SIGHUP), 0);
    EXPECT_TRUE(eventually([&] { return bed->helperPid() != helper; }));
    EXPECT_FALSE(bed->proxyOfOursSet());
    std::cout << "helper SIGHUP to proxy cleared: " << millisSince(start) << " ms" << std::endl;
}

TEST_F(SystemTest, PhysicalLinkDownTearsTheSessionDownAndItReturnsWithTheLink)
{
    connectWithSystemProxy();
    ASSERT_FALSE(turnTunOn().empty());

    const auto start = steady_clock::now();
    ASSERT_TRUE(NetnsBed::runIn(bed->net().clientNamespace(), {"ip", "link", "set", "en0", "down"}).succeeded());
    EXPECT_TRUE(eventually([&] { return bed->tunDevices().empty(); })) << bed->leftovers();
    std::cout << "link down to teardown: " << millisSince(start) << " ms" << std::endl;

    const auto back = steady_clock::now();
    ASSERT_TRUE(NetnsBed::runIn(bed->net().clientNamespace(), {"ip", "link", "set", "en0", "up"}).succeeded());
    NetnsBed::runIn(bed->net().clientNamespace(), {"ip", "route", "replace", "default", "via", NetnsBed::kServerV4});
    ASSERT_TRUE(eventually([&] {
        const auto devices = bed->tunDevices();
        return !devices.empty() && bed->splitRoutes(devices.front()) == 16;
    })) << bed->leftovers();
    std::cout << "link up to session back: " << millisSince(back) << " ms" << std::endl;
    const std::string node = connectedNode();
    const auto before = flowsOf(node);
    EXPECT_TRUE(eventually([&] { return bed->fetchPlain() == HttpServer::kPage; }));
    EXPECT_GT(flowsOf(node), before);
}

// The program a user starts: vornapp on a virtual display in the client
// namespace, signed in and switched on and off by synthetic clicks, with TUN
// mode chosen in its settings beforehand.
TEST_F(SystemTest, TheRealAppSignsInAndConnectsInTunModeByClicks)
{
    constexpr int kSwitch[] = {274, 147}; // the home tab's switch
    const auto preferences = bed->sim().root() / "Users/me/Library/Application Support/vornapp/preferences.json";
    std::filesystem::create_directories(preferences.parent_path());
    writeFile(preferences, R"({"desktop_tun_enabled": true})");

    VirtualDisplay display;
    RealApp real(bed->net().clientNamespace(), display, bed->dir() / "vornapp.log");
    ASSERT_TRUE(real.findWindow()) << readFile(bed->dir() / "vornapp.log");
    ASSERT_TRUE(signInByClicks(real.window(), bed->service().demoEmail(), bed->service().demoPassword(), [&] {
        return bed->coreLog();
    })) << bed->coreLog();

    // The main screen comes up after the data (its page slides in): one click
    // once it is at rest starts the connection, the helper's installation first.
    ASSERT_TRUE(waitForMainScreen(real.window()));
    const auto start = steady_clock::now();
    real.click(kSwitch[0], kSwitch[1]);
    ASSERT_TRUE(eventually([&] { return bed->coreLog().find("connecting:") != std::string::npos; })) << bed->coreLog();
    ASSERT_TRUE(eventually([&] {
        const auto devices = bed->tunDevices();
        return !devices.empty() && bed->splitRoutes(devices.front()) == 16;
    })) << bed->leftovers()
        << readFile(bed->dir() / "vornapp.log");
    std::cout << "click to TUN session: " << millisSince(start) << " ms" << std::endl;
    const auto flows = bed->nodeFlows();
    EXPECT_EQ(bed->fetchPlain(), HttpServer::kPage);
    int64_t grown = 0;
    for (const auto &[node, count] : bed->nodeFlows())
        grown += count - (flows.contains(node) ? flows.at(node) : 0);
    EXPECT_EQ(grown, 1) << "the plain fetch went through one node";

    // Off again: nothing left, and the app ends cleanly.
    real.click(kSwitch[0], kSwitch[1]);
    EXPECT_EQ(bed->waitClean(), "");
    EXPECT_EQ(real.terminate(), 0);
}

TEST_F(SystemTest, AppKilledInSystemProxyModeHasTheProxyClearedByTheNextStart)
{
    connectWithSystemProxy();
    app->kill();
    // No helper is installed in plain system-proxy mode: the stale proxy stays
    // until the app starts again.
    EXPECT_TRUE(bed->proxyOfOursSet());

    const auto start = steady_clock::now();
    app = bed->startApp();
    EXPECT_FALSE(bed->proxyOfOursSet()) << "cleared before the app reports ready";
    std::cout << "next start to clean proxy: " << millisSince(start) << " ms" << std::endl;
    EXPECT_EQ(app->send(bed->signInCommand()).rfind("ok connected=0", 0), 0u);
}

TEST_F(SystemTest, ANodeThatDiesFailsTheReconnectWithANoticeAndAnotherNodeWorks)
{
    connectWithSystemProxy();
    const std::string first = connectedNode();
    ASSERT_TRUE(bed->stopNode(first));
    EXPECT_EQ(bed->fetchThroughProxy(kPort), "") << "the node is gone";

    // Connecting to it again fails, and the user is told.
    ASSERT_EQ(app->send("disconnect").rfind("ok connected=0", 0), 0u);
    EXPECT_EQ(app->send("connect"), "error not connected");
    const auto notice = app->send("notice");
    EXPECT_GT(notice.size(), std::string("ok ").size()) << notice;
    EXPECT_FALSE(bed->proxyOfOursSet());

    // Another node works.
    ASSERT_EQ(app->send("node 1").rfind("ok connected=0", 0), 0u);
    ASSERT_EQ(app->send("connect").rfind("ok connected=1", 0), 0u);
    const std::string second = connectedNode();
    ASSERT_NE(second, first);
    const auto before = flowsOf(second);
    EXPECT_EQ(bed->fetchThroughProxy(kPort), HttpServer::kPage);
    EXPECT_EQ(flowsOf(second), before + 1);
}

// A plain `scripts/run` runs the app in the machine's own network namespace,
// where the helper cannot make a TUN session (it refuses to change routes
// there). Turning TUN mode on shows the notice and leaves it off; no helper is
// installed, so none fails at its first session and is started again and again
// by launchd; the program's output says once why.
TEST(PlainRun, TunModeInTheMachinesOwnNamespaceShowsTheNoticeStaysOffAndInstallsNoHelper)
{
    ASSERT_TRUE(vorn::platform::isHostNetworkNamespace()) << "the test runs in the machine's own network namespace";
    ScopedEnv noOverride("VORN_ALLOW_HOST_NETNS", "");
    SimMac sim;
    TempDir dir("vorn plain tun");
    ScopedEnv home("HOME", (sim.root() / "Users/me").string());
    ScopedEnv tmp("TMPDIR", (sim.root() / "private/tmp").string());
    std::filesystem::create_directories(sim.root() / "Users/me");
    std::filesystem::create_directories(sim.root() / "private/tmp");
    ServiceProcess service(dir.path() / "service", {"--create-demo-account"});
    ASSERT_TRUE(service.started());
    ScopedEnv api("VORN_API_BASE", service.baseUrl());
    const auto log = dir.path() / "driver.log";
    {
        AppDriver app("", log);
        const auto signedIn = app.send("signin " + service.demoEmail() + " " + service.demoPassword());
        ASSERT_EQ(signedIn.rfind("ok connected=0 tun=0", 0), 0u) << signedIn;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE(attempt);
            EXPECT_EQ(app.send("tun on"), "error TUN mode not switched");
            EXPECT_EQ(app.send("notice"), "ok TUN 服务未就绪，请重试或关闭 TUN 模式");
            EXPECT_EQ(app.send("state").rfind("ok connected=0 tun=0", 0), 0u);
        }
    }
    EXPECT_TRUE(sim.journal("osascript.prompt").empty()) << "no administrator prompt";
    EXPECT_FALSE(std::filesystem::exists(sim.path("/Library/LaunchDaemons/com.vornpelto.vornhelper.plist")));
    EXPECT_NE(sim.launchctl({"list", "com.vornpelto.vornhelper"}).exitStatus, 0) << "no job for launchd";
    const std::string output = readFile(log);
    const std::string line = "TUN mode runs under scripts/run --netns";
    const auto first = output.find(line);
    EXPECT_NE(first, std::string::npos) << output;
    EXPECT_EQ(output.find(line, first + 1), std::string::npos) << "said once:\n" << output;
}

} // namespace
