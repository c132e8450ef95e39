// The session supervisor's ticks against fake dependencies: how the system
// proxy and the TUN session follow the listener, the markers and the physical
// network; its proxy runs; its stop; and which listeners on the port it kills.
#include "helper/base/log.h"
#include "helper/base/timings.h"
#include "helper/base/tools.h"
#include "helper/proxy_common.h"
#include "helper/tun2socks.h"
#include "helper/tun2socks_port_unix.h"
#include "platform/debug_log.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>
#include <mutex>

using namespace vorn::helper;

namespace {

using Events = std::vector<std::string>;

class FakeDeps : public SupervisorDeps {
public:
    // The world the supervisor looks at.
    std::atomic<bool> portOwned{false};
    std::atomic<bool> tunMode{false};
    std::atomic<bool> proxyDisabled{false};
    std::atomic<bool> physical{true};
    std::atomic<bool> setupSucceeds{true};
    std::atomic<bool> acceptableReady{true};
    std::atomic<bool> readyAfterWait{true};
    std::atomic<bool> configuredCorrectly{false};
    std::atomic<bool> proxyIsOurs{false};
    std::optional<Error> applyError;
    std::function<void()> duringApply;

    Events session() { return take(_session); }
    Events proxy() { return take(_proxy); }

    bool isTunMode() override { return tunMode; }
    bool systemProxyDisabled() override { return proxyDisabled; }
    bool socks5PortOwnedByProduct() override { return portOwned; }
    void clearForeignSocks5Listeners() override { note(_session, "clearForeign"); }

    bool systemProxyConfiguredCorrectly() override { return configuredCorrectly; }
    bool systemProxyIsOurs() override
    {
        note(_proxy, "isOurs?");
        return proxyIsOurs;
    }
    MaybeError setProxy() override
    {
        note(_proxy, "setProxy");
        return std::nullopt;
    }
    MaybeError clearProxy() override
    {
        note(_proxy, "clearProxy");
        return std::nullopt;
    }
    void startSystemProxyWatcher(const StopSignalPtr &, ProxySupervision &, ThreadGroup &) override
    {
        note(_session, "watcher");
    }

    bool physicalNetworkAvailable() override { return physical; }
    void cleanForeignDefaultRoutes() override { note(_session, "cleanForeignDefaults"); }
    bool setupTUNEngine(const StopSignalPtr &) override
    {
        note(_session, "setupEngine");
        return setupSucceeds;
    }
    void teardownTUNEngine() override { note(_session, "teardownEngine"); }
    bool tunAcceptableReady() override { return acceptableReady; }
    bool waitTunReady(std::chrono::milliseconds, const StopSignalPtr &) override
    {
        note(_session, "waitReady");
        return readyAfterWait;
    }
    std::string tunDeviceName() override { return "utun7"; }
    MaybeError applySplitRoutes() override
    {
        note(_session, "applyRoutes");
        if (duringApply)
            duringApply();
        return applyError;
    }
    void removeSplitRoutes() override { note(_session, "removeRoutes"); }

private:
    void note(Events &events, const std::string &event)
    {
        std::lock_guard lock(_mutex);
        events.push_back(event);
    }
    Events take(Events &events)
    {
        std::lock_guard lock(_mutex);
        return std::exchange(events, {});
    }
    std::mutex _mutex;
    Events _session;
    Events _proxy;
};

class Supervisor : public ::testing::Test {
protected:
    void SetUp() override { resetSystemProxyForTests(); }
    void TearDown() override
    {
        supervisor.waitForProxyRuns();
        resetSystemProxyForTests();
    }

    // One tick, then the proxy runs it started.
    void tick()
    {
        supervisor.tickOnce(stop);
        supervisor.waitForProxyRuns();
    }
    // Ticks until the session is up (proxy active, engine and routes) and forgets what happened.
    void bringUp(bool tun)
    {
        deps.portOwned = true;
        deps.tunMode = tun;
        tick();
        deps.session();
        deps.proxy();
    }

    FakeDeps deps;
    SessionSupervisor supervisor{deps};
    StopSignalPtr stop = makeStopSignal();
};

using State = SessionSupervisor::State;

} // namespace

namespace vorn::helper {
void PrintTo(const SessionSupervisor::State &s, std::ostream *out)
{
    *out << "{engine " << s.engineActive << ", routes " << s.routesActive << ", proxy " << s.proxyActive << "}";
}
} // namespace vorn::helper

TEST_F(Supervisor, TicksFollowTheListenerTheMarkersAndTheNetwork)
{
    struct Case {
        const char *name;
        bool tunSessionBefore;               // the session is up before the change (else nothing is)
        std::function<void(FakeDeps &)> change;
        Events session;
        Events proxy;
        State after;
    };
    const std::vector<Case> cases = {
        {"listener up: proxy wanted and applied in the same tick", false, [](FakeDeps &d) { d.portOwned = true; },
         {}, {"setProxy"}, {false, false, true}},
        {"listener up with the TUN marker and a physical route: engine and routes in the same tick", false,
         [](FakeDeps &d) {
             d.portOwned = true;
             d.tunMode = true;
         },
         {"setupEngine", "cleanForeignDefaults", "applyRoutes"}, {"setProxy"}, {true, true, true}},
        {"listener gone: proxy cleared without the ownership test, session torn down, port freed", true,
         [](FakeDeps &d) { d.portOwned = false; },
         {"clearForeign", "removeRoutes", "teardownEngine"}, {"clearProxy"}, {false, false, false}},
        {"disabledSystemProxy appears: proxy cleared without the ownership test, TUN untouched", true,
         [](FakeDeps &d) { d.proxyDisabled = true; }, {}, {"clearProxy"}, {true, true, false}},
        {"TUN marker removed: routes removed and engine stopped, proxy untouched", true,
         [](FakeDeps &d) { d.tunMode = false; }, {"removeRoutes", "teardownEngine"}, {}, {false, false, true}},
        {"physical network lost during a session: torn down", true, [](FakeDeps &d) { d.physical = false; },
         {"removeRoutes", "teardownEngine"}, {}, {false, false, true}},
        {"nothing changes: nothing happens", true, [](FakeDeps &) {}, {}, {}, {true, true, true}},
        {"proxy already right: the apply run stops at the test", false,
         [](FakeDeps &d) {
             d.portOwned = true;
             d.configuredCorrectly = true;
         },
         {}, {}, {false, false, true}},
        {"engine start fails: the tick ends, nothing marked", false,
         [](FakeDeps &d) {
             d.portOwned = true;
             d.tunMode = true;
             d.setupSucceeds = false;
         },
         {"setupEngine"}, {"setProxy"}, {false, false, true}},
        {"not ready at once: waits for readiness, then routes", false,
         [](FakeDeps &d) {
             d.portOwned = true;
             d.tunMode = true;
             d.acceptableReady = false;
         },
         {"setupEngine", "waitReady", "cleanForeignDefaults", "applyRoutes"}, {"setProxy"}, {true, true, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeDeps fresh;
        FakeDeps &d = fresh;
        SessionSupervisor s(d);
        if (c.tunSessionBefore) {
            d.portOwned = true;
            d.tunMode = true;
            s.tickOnce(stop);
            s.waitForProxyRuns();
            ASSERT_EQ(s.state(), (State{true, true, true}));
            d.session();
            d.proxy();
        }
        c.change(d);
        s.tickOnce(stop);
        s.waitForProxyRuns();
        EXPECT_EQ(d.session(), c.session);
        EXPECT_EQ(d.proxy(), c.proxy);
        EXPECT_EQ(s.state(), c.after);
        resetSystemProxyForTests();
    }
}

TEST_F(Supervisor, LostReadinessRestartsTheEngineOnTheNextTick)
{
    deps.portOwned = true;
    deps.tunMode = true;
    deps.acceptableReady = false;
    deps.readyAfterWait = false;
    vorn::platform::DebugCapture log;
    setLogLevel(LogLevel::Info);
    tick();
    setLogLevel(LogLevel::Silent);
    EXPECT_EQ(deps.session(), (Events{"setupEngine", "waitReady", "teardownEngine"}));
    EXPECT_TRUE(log.contains("[tun2socks] TUN utun7 lost readiness, restarting engine"));
    EXPECT_EQ(supervisor.state(), (State{false, false, true}));
    deps.acceptableReady = true;
    tick();
    EXPECT_EQ(deps.session(), (Events{"setupEngine", "cleanForeignDefaults", "applyRoutes"}));
    EXPECT_EQ(supervisor.state(), (State{true, true, true}));
}

TEST_F(Supervisor, FailedRoutesAreLoggedAndAppliedAgainEveryTick)
{
    deps.applyError = Error("2 split route(s) failed");
    vorn::platform::DebugCapture log;
    setLogLevel(LogLevel::Info);
    bringUp(true);
    setLogLevel(LogLevel::Silent);
    EXPECT_TRUE(log.contains("[tun2socks] apply split routes failed: 2 split route(s) failed"));
    EXPECT_EQ(supervisor.state(), (State{true, false, true}));
    deps.applyError.reset();
    tick();
    EXPECT_EQ(deps.session(), (Events{"cleanForeignDefaults", "applyRoutes"}));
    EXPECT_EQ(supervisor.state(), (State{true, true, true}));
}

TEST_F(Supervisor, WaitingForAPhysicalNetworkIsLoggedAtMostEvery30Seconds)
{
    deps.physical = false;
    vorn::platform::DebugCapture log;
    setLogLevel(LogLevel::Info);
    bringUp(true);
    tick();
    tick();
    setLogLevel(LogLevel::Silent);
    int lines = 0;
    for (const auto &line : log.lines())
        lines += line.find("[tun2socks] physical network unavailable, deferring TUN startup") != std::string::npos;
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(deps.session().empty());
    // Back again: a new engine is started.
    deps.physical = true;
    tick();
    EXPECT_EQ(deps.session(), (Events{"setupEngine", "cleanForeignDefaults", "applyRoutes"}));
}

TEST_F(Supervisor, ProxyRunsTestTheStateAfreshWhenTheyRun)
{
    // A clear run that the watcher starts while the proxy is not wanted clears
    // only a proxy that is the helper's.
    supervisor.runSystemProxy(false, false);
    EXPECT_EQ(deps.proxy(), (Events{"isOurs?"}));
    deps.proxyIsOurs = true;
    supervisor.runSystemProxy(false, false);
    EXPECT_EQ(deps.proxy(), (Events{"isOurs?", "clearProxy"}));
    // An apply run overtaken by the listener going away does nothing.
    bringUp(false);
    deps.portOwned = false;
    supervisor.runSystemProxy(true, false);
    EXPECT_TRUE(deps.proxy().empty());
    // An apply with the marker present, or a clear while wanted, does nothing either.
    deps.portOwned = true;
    deps.proxyDisabled = true;
    supervisor.runSystemProxy(true, false);
    supervisor.runSystemProxy(false, true);
    EXPECT_TRUE(deps.proxy().empty());
    // Every run sets the applying flag, which is held after it.
    EXPECT_TRUE(systemProxyApplying());
}

TEST_F(Supervisor, AStopDuringTheRouteApplyLeavesNoRoutes)
{
    deps.duringApply = [this] { stop->close(); };
    bringUp(true);
    EXPECT_FALSE(supervisor.state().routesActive);
    deps.duringApply = nullptr;
    // The tick took the routes away itself; the stop then removes them again and ends the engine.
    supervisor.StopTun2Socks();
    EXPECT_EQ(deps.session(), (Events{"removeRoutes", "teardownEngine"}));
    EXPECT_EQ(deps.proxy(), (Events{"clearProxy"}));
    EXPECT_EQ(supervisor.state(), (State{false, false, false}));
}

TEST_F(Supervisor, StopWithoutALoopTearsDownFlagsAndClearsTheProxy)
{
    supervisor.StopTun2Socks();
    EXPECT_TRUE(deps.session().empty());
    EXPECT_EQ(deps.proxy(), (Events{"clearProxy"}));
}

TEST_F(Supervisor, TheLoopStartsClearsAStaleProxyTicksAndStops)
{
    Timings timings;
    timings.monitorTick = std::chrono::milliseconds(5);
    ScopedHelperTimings fast(timings);
    deps.proxyIsOurs = true;
    deps.portOwned = true;
    deps.tunMode = true;
    supervisor.StartTun2Socks();
    ASSERT_TRUE(vorn::test::waitUntil([&] { return supervisor.state().routesActive; }));
    supervisor.StopTun2Socks();
    const auto session = deps.session();
    ASSERT_GE(session.size(), 5u);
    EXPECT_EQ(Events(session.begin(), session.begin() + 2), (Events{"clearForeign", "watcher"}));
    EXPECT_EQ(Events(session.end() - 2, session.end()), (Events{"removeRoutes", "teardownEngine"}));
    EXPECT_EQ(supervisor.state(), (State{false, false, false}));
    const auto proxy = deps.proxy();
    EXPECT_EQ(proxy.back(), "clearProxy");
}

TEST(HelperPortListener, WhoIsKilledAndWhoIsLeftAlone)
{
    const int self = 4242;
    struct Case {
        const char *name;
        PortListener listener;
        int port;
        ListenerAction action;
    };
    const std::vector<Case> cases = {
        {"the product", {100, "vornapp", "/Applications/Vorn VPN.app/Contents/MacOS/vornapp", 501}, 7897,
         ListenerAction::None},
        {"the product's name with a suffix", {100, "vornapp-dev", "/opt/VornApp-Dev", 501}, 7897, ListenerAction::None},
        {"the helper itself", {self, "vornhelper", "/Library/PrivilegedHelperTools/vornhelper", 0}, 7897,
         ListenerAction::None},
        {"a user's process", {101, "python3", "/usr/bin/python3.11", 501}, 7897, ListenerAction::Kill},
        {"a process that calls itself vornapp", {102, "vornapp", "/usr/bin/python3.11", 501}, 7897,
         ListenerAction::Kill},
        {"an executable that only contains the name", {103, "myvornapp", "/usr/local/bin/myvornapp", 501}, 7897,
         ListenerAction::Kill},
        {"a replaced product executable", {104, "vornapp", "/opt/vornapp (deleted)", 501}, 7897, ListenerAction::Kill},
        {"a name that cannot be read", {105, std::nullopt, "/usr/bin/nc", 501}, 7897, ListenerAction::Kill},
        {"a process of root", {106, "nginx", "/usr/sbin/nginx", 0}, 7897, ListenerAction::LeaveAlone},
        {"a port below 1024", {107, "httpd", "/usr/sbin/httpd", 501}, 80, ListenerAction::LeaveAlone},
        {"an owner that cannot be read", {108, "gone", std::nullopt, std::nullopt}, 7897, ListenerAction::LeaveAlone},
    };
    for (const auto &c : cases)
        EXPECT_EQ(foreignListenerAction(c.listener, c.port, self), c.action) << c.name;
}

TEST(HelperPortListener, ListenerFromLsofAndPs)
{
    std::vector<std::vector<std::string>> calls;
    ScopedToolRunner runner([&](const ToolRequest &request) {
        calls.push_back(request.arguments);
        calls.back().insert(calls.back().begin(), request.program);
        if (request.program == "lsof")
            return fakeToolRun(0, "\n  not a pid\n4321\n4322\n");
        return fakeToolRun(0, "  /Applications/Vorn VPN.app/Contents/MacOS/vornapp \n");
    });
    EXPECT_EQ(getListeningPID(7897), 4321);
    EXPECT_EQ(getProcessName(4321), "/Applications/Vorn VPN.app/Contents/MacOS/vornapp");
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                         {"lsof", "-iTCP:7897", "-sTCP:LISTEN", "-n", "-P", "-t"},
                         {"ps", "-p", "4321", "-o", "comm="}}));
    ScopedToolRunner nothing([](const ToolRequest &) { return fakeToolRun(1); });
    EXPECT_FALSE(getListeningPID(7897));
    EXPECT_FALSE(getProcessName(4321));
}
