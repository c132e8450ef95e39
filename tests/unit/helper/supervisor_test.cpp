// The session supervisor's ticks against fake dependencies: how the system
// proxy and the TUN session follow the listener, the markers and the physical
// network; its proxy runs; its stop; and which listeners on the port it kills.
#include "helper/base/log.h"
#include "helper/base/timings.h"
#include "helper/base/tools.h"
#include "helper/buildconfig/config.h"
#include "helper/proxy/proxy_common.h"
#include "helper/supervisor/tun2socks.h"
#include "helper/supervisor/tun2socks_port_unix.h"
#include "platform/debug_log.h"
#include "platform/installed_app.h"
#include "platform/mac_path.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorn::net {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// ListenSocket. Without it a failed comparison would show the raw bytes of the sockets.
void PrintTo(const ListenSocket &socket, std::ostream *out)
{
    *out << "{inode " << socket.inode << ", uid " << socket.uid << "}";
}
} // namespace vorn::net

using namespace vorn::helper;

namespace {

using Events = std::vector<std::string>;

// A TCP socket bound to a free port of 127.0.0.1, not listening yet; -1 on failure.
int loopbackSocket(int port = 0)
{
    // A failed socket call skips the bind and its -1 is returned at the end, so callers have one
    // failure value to test.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which localPort reads back afterwards.
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The port a socket is bound to; 0 when it cannot be read.
int localPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // A negative descriptor is accepted and gives 0, so the result of loopbackSocket can be passed
    // on unchecked and one test for 0 covers both failures.
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// Stands in for everything outside the supervisor. Tests set the answers and read back what was
// called. Session and proxy events are kept apart because proxy runs are waited for separately
// from the tick, so no order between the two lists is promised. The answers are atomic since the
// supervisor's own loop may read them while a test runs.
class FakeDeps : public SupervisorDeps {
public:
    // The world the supervisor looks at.
    std::atomic<bool> portOwned{false};
    std::atomic<int> port{0}; // the decided port; events name it when it is not 0
    std::atomic<bool> tunMode{false};
    std::atomic<bool> proxyDisabled{false};
    std::atomic<bool> physical{true};
    std::atomic<bool> setupSucceeds{true};
    std::atomic<bool> acceptableReady{true};
    std::atomic<bool> readyAfterWait{true};
    std::atomic<bool> configuredCorrectly{false};
    std::atomic<bool> proxyIsOurs{false};
    // The error and the two hooks are plain members without a lock, so they may be changed only
    // while no loop or proxy run can read them.
    std::optional<Error> applyError;
    std::function<void()> duringApply;
    std::function<void(const StopSignalPtr &)> duringSetup;

    // Reading a list also empties it, so an expectation covers what happened since the previous
    // read. A call whose result is ignored is there to forget earlier events.
    Events session() { return take(_session); }
    Events proxy() { return take(_proxy); }

    PortDecision lookAtPort() override
    {
        // The real look frees the port when the product does not listen.
        if (!portOwned)
            note(_session, "clearForeign");
        // The TUN marker counts only together with a listening product: with tunMode true and
        // portOwned false the decision says no TUN. The marker for the disabled proxy is passed on
        // in both cases.
        return {port, portOwned, portOwned && tunMode, proxyDisabled};
    }

    // Leaves no event, so a run that ends at this test shows up as an empty proxy list.
    bool systemProxyConfiguredCorrectly(int) override { return configuredCorrectly; }
    bool systemProxyIsOurs(int at) override
    {
        note(_proxy, named("isOurs?", at));
        return proxyIsOurs;
    }
    MaybeError setProxy(int at) override
    {
        note(_proxy, named("setProxy", at));
        return std::nullopt;
    }
    MaybeError clearProxy(int at) override
    {
        note(_proxy, named("clearProxy", at));
        return std::nullopt;
    }
    // Starts no thread. Tests that need a run of the watcher call runSystemProxy themselves, at a
    // moment they choose.
    void startSystemProxyWatcher(const StopSignalPtr &, ProxySupervision &, ThreadGroup &) override
    {
        note(_session, "watcher");
    }

    bool physicalNetworkAvailable() override { return physical; }
    void cleanForeignDefaultRoutes() override { note(_session, "cleanForeignDefaults"); }
    bool setupTUNEngine(int at, const StopSignalPtr &stop) override
    {
        // Noted before the hook runs, so the event is there even while a test holds the engine
        // start inside the hook. The hook gets the stop signal that the supervisor passed in,
        // which can be another one than the fixture's.
        note(_session, named("setupEngine", at));
        if (duringSetup)
            duringSetup(stop);
        return setupSucceeds;
    }
    void teardownTUNEngine() override { note(_session, "teardownEngine"); }
    bool tunAcceptableReady() override { return acceptableReady; }
    // Answers at once and ignores the timeout, so a test for an engine that does not become ready
    // takes no time.
    bool waitTunReady(std::chrono::milliseconds, const StopSignalPtr &) override
    {
        note(_session, "waitReady");
        return readyAfterWait;
    }
    std::string tunDeviceName() override { return "utun7"; }
    MaybeError applySplitRoutes() override
    {
        note(_session, "applyRoutes");
        // The hook runs after the event and before the answer, which is where a test lets a stop
        // arrive in the middle of the apply.
        if (duringApply)
            duringApply();
        return applyError;
    }
    void removeSplitRoutes() override { note(_session, "removeRoutes"); }
    void removeStaleRegistrations() override { note(_session, "removeStale"); }

private:
    static std::string named(const std::string &event, int at)
    {
        // With port 0 the event is the bare name, so tests that do not care about ports can leave
        // it out. With 17897 it becomes "setProxy 17897".
        return at == 0 ? event : event + " " + std::to_string(at);
    }
    void note(Events &events, const std::string &event)
    {
        // Needed because proxy runs and the supervisor's loop can add events while the test thread
        // takes them.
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

// Drives a supervisor by hand, one tick at a time, without its loop unless a test starts it. The
// state of the system proxy lies outside the supervisor object, so it is reset before and after
// each test.
class Supervisor : public ::testing::Test {
protected:
    void SetUp() override { resetSystemProxyForTests(); }
    void TearDown() override
    {
        // A proxy run still under way would use the fake dependencies and the shared proxy state,
        // so it has to end before the reset and before the members go.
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
        // Waits for the tick's proxy runs and then drops both lists, so a test that follows sees
        // nothing of the start. It does not check that the session came up: with failing routes or
        // no physical network it leaves a partial one.
        deps.portOwned = true;
        deps.tunMode = tun;
        tick();
        deps.session();
        deps.proxy();
    }

    // Declared before the supervisor that refers to it, so it is built first and destroyed last.
    FakeDeps deps;
    SessionSupervisor supervisor{deps};
    StopSignalPtr stop = makeStopSignal();
};

using State = SessionSupervisor::State;

} // namespace

namespace vorn::helper {
// Must be in the namespace of SessionSupervisor for GoogleTest to find it, and therefore stands
// outside the unnamed namespace above.
void PrintTo(const SessionSupervisor::State &s, std::ostream *out)
{
    *out << "{engine " << s.engineActive << ", routes " << s.routesActive << ", proxy " << s.proxyActive
         << ", engine port " << s.enginePort << ", proxy port " << s.proxyPort << "}";
}
} // namespace vorn::helper

TEST_F(Supervisor, TicksFollowTheListenerTheMarkersAndTheNetwork)
{
    // A row makes one change and then one tick. The expected state begins with engine, routes and
    // proxy; the ports are left at their defaults because the fake decides for port 0 here.
    struct Case {
        const char *name;
        bool tunSessionBefore; // the session is up before the change (else nothing is)
        std::function<void(FakeDeps &)> change;
        Events session;
        Events proxy;
        State after;
    };
    const std::vector<Case> cases = {
        {"listener up: proxy wanted and applied in the same tick",
         false,
         [](FakeDeps &d) { d.portOwned = true; },
         {},
         {"setProxy"},
         {false, false, true}},
        {"listener up with the TUN marker and a physical route: engine and routes in the same tick",
         false,
         [](FakeDeps &d) {
             d.portOwned = true;
             d.tunMode = true;
         },
         {"setupEngine", "cleanForeignDefaults", "applyRoutes"},
         {"setProxy"},
         {true, true, true}},
        {"listener gone: proxy cleared without the ownership test, session torn down, port freed",
         true,
         [](FakeDeps &d) { d.portOwned = false; },
         {"clearForeign", "removeRoutes", "teardownEngine"},
         {"clearProxy"},
         {false, false, false}},
        {"disabledSystemProxy appears: proxy cleared without the ownership test, TUN untouched",
         true,
         [](FakeDeps &d) { d.proxyDisabled = true; },
         {},
         {"clearProxy"},
         {true, true, false}},
        {"TUN marker removed: routes removed and engine stopped, proxy untouched",
         true,
         [](FakeDeps &d) { d.tunMode = false; },
         {"removeRoutes", "teardownEngine"},
         {},
         {false, false, true}},
        {"physical network lost during a session: torn down",
         true,
         [](FakeDeps &d) { d.physical = false; },
         {"removeRoutes", "teardownEngine"},
         {},
         {false, false, true}},
        {"nothing changes: nothing happens", true, [](FakeDeps &) {}, {}, {}, {true, true, true}},
        {"proxy already right: the apply run stops at the test",
         false,
         [](FakeDeps &d) {
             // The run finds the setting in place and writes nothing, yet the proxy counts as
             // active afterwards. That is what makes a later tick clear it when the listener goes.
             d.portOwned = true;
             d.configuredCorrectly = true;
         },
         {},
         {},
         {false, false, true}},
        {"engine start fails: the tick ends, nothing marked",
         false,
         [](FakeDeps &d) {
             // A failed start ends the TUN part of the tick before routes are touched. The proxy
             // does not depend on the engine and is set all the same.
             d.portOwned = true;
             d.tunMode = true;
             d.setupSucceeds = false;
         },
         {"setupEngine"},
         {"setProxy"},
         {false, false, true}},
        {"not ready at once: waits for readiness, then routes",
         false,
         [](FakeDeps &d) {
             // When the TUN is not ready straight after the start, the wait comes in between, and
             // routes follow in the same tick because the wait succeeds.
             d.portOwned = true;
             d.tunMode = true;
             d.acceptableReady = false;
         },
         {"setupEngine", "waitReady", "cleanForeignDefaults", "applyRoutes"},
         {"setProxy"},
         {true, true, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every row gets its own dependencies and supervisor in place of the fixture's, so no
        // engine, route or port state passes from one row to the next.
        FakeDeps fresh;
        FakeDeps &d = fresh;
        SessionSupervisor s(d);
        if (c.tunSessionBefore) {
            d.portOwned = true;
            d.tunMode = true;
            s.tickOnce(stop);
            s.waitForProxyRuns();
            // Stops the test when the session did not come up, since the events of the row would
            // then prove nothing about a teardown.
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
        // The shared proxy state would otherwise carry over into the next row, as SetUp runs once
        // for the whole table.
        resetSystemProxyForTests();
    }
}

// The engine starts but is ready neither at once nor after the wait, so it is torn down before any
// route is added. The next tick begins again with setupEngine, and as the TUN is ready this time,
// there is no waitReady among its events.
TEST_F(Supervisor, LostReadinessRestartsTheEngineOnTheNextTick)
{
    deps.portOwned = true;
    deps.tunMode = true;
    deps.acceptableReady = false;
    deps.readyAfterWait = false;
    vorn::platform::DebugCapture log;
    // The level is raised just around the tick whose log lines are read, and set back to Silent
    // before the checks.
    setLogLevel(LogLevel::Info);
    tick();
    setLogLevel(LogLevel::Silent);
    EXPECT_EQ(deps.session(), (Events{"setupEngine", "waitReady", "teardownEngine"}));
    EXPECT_TRUE(log.contains("[tun2socks] TUN utun7 lost readiness, restarting engine"));
    // Losing the engine leaves the proxy alone, as it serves the listener with or without a TUN.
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
    // The engine is up after this tick while the routes are not, a state that the next tick has to
    // recognise as half done.
    bringUp(true);
    setLogLevel(LogLevel::Silent);
    EXPECT_TRUE(log.contains("[tun2socks] apply split routes failed: 2 split route(s) failed"));
    EXPECT_EQ(supervisor.state(), (State{true, false, true}));
    deps.applyError.reset();
    tick();
    // No setupEngine here: the running engine is kept and just the route step is repeated.
    EXPECT_EQ(deps.session(), (Events{"cleanForeignDefaults", "applyRoutes"}));
    EXPECT_EQ(supervisor.state(), (State{true, true, true}));
}

TEST_F(Supervisor, WaitingForAPhysicalNetworkIsLoggedAtMostEvery30Seconds)
{
    deps.physical = false;
    vorn::platform::DebugCapture log;
    setLogLevel(LogLevel::Info);
    // This makes the first of three ticks that find no physical network. They follow each other
    // far faster than 30 seconds, so one line is expected for all three.
    bringUp(true);
    tick();
    tick();
    setLogLevel(LogLevel::Silent);
    int lines = 0;
    // The comparison adds 1 for a line that contains the text and 0 for another.
    for (const auto &line : log.lines())
        lines += line.find("[tun2socks] physical network unavailable, deferring TUN startup") != std::string::npos;
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(deps.session().empty());
    // Back again: a new engine is started.
    deps.physical = true;
    tick();
    EXPECT_EQ(deps.session(), (Events{"setupEngine", "cleanForeignDefaults", "applyRoutes"}));
}

// Calls runs directly, as if they had been queued earlier and got their turn late. The first
// argument of runSystemProxy chooses between apply and clear. What a run may still do depends on
// what the latest tick decided and not on what was true when it was started.
TEST_F(Supervisor, ProxyRunsTestTheStateAfreshWhenTheyRun)
{
    // A clear run that the watcher starts while the proxy is not wanted clears
    // only a proxy that is the helper's.
    supervisor.runSystemProxy(false, false);
    // The ownership test says no and the run ends there. After the answer changes to yes, the same
    // call goes on to the clear.
    EXPECT_EQ(deps.proxy(), (Events{"isOurs?"}));
    deps.proxyIsOurs = true;
    supervisor.runSystemProxy(false, false);
    EXPECT_EQ(deps.proxy(), (Events{"isOurs?", "clearProxy"}));
    // An apply run overtaken by a tick that saw the listener go does nothing.
    bringUp(false);
    deps.portOwned = false;
    tick();
    // A clear that a tick decides on skips the ownership test, unlike the watcher's run above:
    // there is no "isOurs?" before it.
    EXPECT_EQ(deps.proxy(), (Events{"clearProxy"}));
    supervisor.runSystemProxy(true, false);
    EXPECT_TRUE(deps.proxy().empty());
    // Nor does an apply after a tick that saw the marker, or a clear while wanted.
    deps.portOwned = true;
    tick();
    deps.proxyDisabled = true;
    tick();
    EXPECT_EQ(deps.proxy(), (Events{"setProxy", "clearProxy"}));
    supervisor.runSystemProxy(true, false);
    deps.proxyDisabled = false;
    tick();
    // Drops the setProxy of the tick that made the proxy wanted again, so that the check below
    // speaks for the clear run.
    deps.proxy();
    supervisor.runSystemProxy(false, true);
    EXPECT_TRUE(deps.proxy().empty());
    // Every run sets the applying flag, which is held after it.
    EXPECT_TRUE(systemProxyApplying());
}

TEST_F(Supervisor, AStopDuringTheRouteApplyLeavesNoRoutes)
{
    // Closes the signal that the tick itself was given, at the point where the routes are being
    // added. The tick has to look at the signal again after the apply, or it would mark routes
    // active after a stop.
    deps.duringApply = [this] { stop->close(); };
    bringUp(true);
    EXPECT_FALSE(supervisor.state().routesActive);
    deps.duringApply = nullptr;
    // The tick took the routes away itself; the stop then removes them again and ends the engine.
    supervisor.StopTun2Socks();
    // The events of the tick were dropped by bringUp, so both entries come from StopTun2Socks. The
    // engine had stayed up and is ended only here.
    EXPECT_EQ(deps.session(), (Events{"removeRoutes", "teardownEngine"}));
    EXPECT_EQ(deps.proxy(), (Events{"clearProxy"}));
    EXPECT_EQ(supervisor.state(), (State{false, false, false}));
}

TEST_F(Supervisor, AStopReachesAnEngineStartThatHoldsTheStateLock)
{
    Timings timings;
    timings.monitorTick = std::chrono::milliseconds(5);
    ScopedHelperTimings fast(timings);
    // The start goes on until the stop reaches it (as the real one does while
    // its devices never get their addresses), or gives up after a long while.
    std::atomic<bool> starting{false}, stopSeen{false};
    // The start reports failure once the hook returns, so no routes follow and the final state can
    // be all false.
    deps.setupSucceeds = false;
    deps.duringSetup = [&](const StopSignalPtr &stop) {
        starting = true;
        // Blocks until the signal closes or 20 seconds pass; the result is true when it was
        // closed. If StopTun2Socks waited for the state lock before closing the signal, the two
        // would wait for each other until this time ran out and the result would be false.
        stopSeen = stop->waitFor(std::chrono::seconds(20));
    };
    deps.portOwned = true;
    deps.tunMode = true;
    supervisor.StartTun2Socks();
    // The stop must come while the start is under way. Stopping earlier could end the loop before
    // it ever reached the engine.
    ASSERT_TRUE(vorn::test::waitUntil([&] { return starting.load(); }));
    supervisor.StopTun2Socks();
    EXPECT_TRUE(stopSeen) << "the stop waited for the engine start to give up by itself";
    EXPECT_EQ(supervisor.state(), (State{false, false, false}));
}

// No tick has run, so neither engine nor routes are marked active and no session event may appear.
// The proxy is cleared regardless, without the ownership test, since an earlier setting may still
// be in place.
TEST_F(Supervisor, StopWithoutALoopTearsDownFlagsAndClearsTheProxy)
{
    supervisor.StopTun2Socks();
    EXPECT_TRUE(deps.session().empty());
    EXPECT_EQ(deps.proxy(), (Events{"clearProxy"}));
}

TEST_F(Supervisor, TheLoopStartsClearsAStaleProxyTicksAndStops)
{
    Timings timings;
    // Shortens the loop's pause so that several ticks can pass within the wait. The scoped object
    // makes the values hold for this test alone.
    timings.monitorTick = std::chrono::milliseconds(5);
    ScopedHelperTimings fast(timings);
    deps.proxyIsOurs = true;
    deps.portOwned = true;
    deps.tunMode = true;
    supervisor.StartTun2Socks();
    ASSERT_TRUE(vorn::test::waitUntil([&] { return supervisor.state().routesActive; }));
    supervisor.StopTun2Socks();
    const auto session = deps.session();
    // Two events from the start of the loop and three from the tick that brings up the session
    // make five. The check also keeps the iterators below inside the list.
    ASSERT_GE(session.size(), 5u);
    EXPECT_EQ(Events(session.begin(), session.begin() + 2), (Events{"removeStale", "watcher"}));
    EXPECT_EQ(Events(session.end() - 2, session.end()), (Events{"removeRoutes", "teardownEngine"}));
    EXPECT_EQ(supervisor.state(), (State{false, false, false}));
    const auto proxy = deps.proxy();
    // Just the last event is fixed: the clear of the stale proxy and the set of a tick come before
    // it.
    EXPECT_EQ(proxy.back(), "clearProxy");
}

// The port is part of one decision per tick and is handed to both proxy and engine. A change
// between ticks must reach both, and a clear has to name the port for which the proxy was set.
TEST_F(Supervisor, OneDecisionsPortGoesToTheProxyAndTheEngineAndANewPortRestartsBoth)
{
    deps.port = 17897;
    bringUp(false);
    deps.tunMode = true;
    tick();
    EXPECT_EQ(deps.session(), (Events{"setupEngine 17897", "cleanForeignDefaults", "applyRoutes"}));
    EXPECT_EQ(supervisor.state(), (State{true, true, true, 17897, 17897}));
    // Proxy runs started later (the watcher's) test and clear for the same port.
    deps.proxy();
    // The proxy is wanted at this point, so a clear run ends without even asking whose proxy is
    // set.
    supervisor.runSystemProxy(false, false);
    EXPECT_TRUE(deps.proxy().empty());

    // The user moves the app to another port: the proxy is set anew at once, the
    // session is taken down and comes back on the new port in the next tick.
    deps.port = 18080;
    vorn::platform::DebugCapture log;
    setLogLevel(LogLevel::Info);
    tick();
    setLogLevel(LogLevel::Silent);
    EXPECT_TRUE(log.contains("[tun2socks] proxy port changed from 17897 to 18080, restarting engine"));
    // This tick only takes the session down. The engine for port 18080 starts in the following
    // tick, so one tick does not run two engines after each other.
    EXPECT_EQ(deps.session(), (Events{"removeRoutes", "teardownEngine"}));
    // The proxy goes straight from the old port to the new one, with no clear in between that
    // would leave the system without a proxy.
    EXPECT_EQ(deps.proxy(), (Events{"setProxy 18080"}));
    tick();
    EXPECT_EQ(deps.session(), (Events{"setupEngine 18080", "cleanForeignDefaults", "applyRoutes"}));
    EXPECT_TRUE(deps.proxy().empty());
    EXPECT_EQ(supervisor.state(), (State{true, true, true, 18080, 18080}));

    // The listener goes: the clear is for the port of that decision.
    deps.portOwned = false;
    tick();
    EXPECT_EQ(deps.proxy(), (Events{"clearProxy 18080"}));
    supervisor.runSystemProxy(false, false);
    // The port 18080 is remembered after the clear, so a later run of the watcher still asks about
    // the right setting. It stops there because the fake says that the proxy is not the helper's.
    EXPECT_EQ(deps.proxy(), (Events{"isOurs? 18080"}));
}

// Two questions are put to each listener: is it the product, and if not, may it be killed. In
// these rows Kill needs a known name, path, file and owner, an owner who is the markers' user and
// not root, a port of 1024 or more, and a recorded product. Where one of these is missing the
// process is left alone.
TEST(HelperPortListener, WhoIsTheProductWhoIsKilledAndWhoIsLeftAlone)
{
    const int self = 4242;
    const std::string app = "/Applications/Vorn VPN.app/Contents/MacOS/vornapp";
    // Both identities share the first number and differ in the second, so code that compares just
    // one half could take them for the same file.
    const FileIdentity appFile{1, 100};
    const FileIdentity other{1, 200};
    const ListenerPolicy policy{7897, ProductFile{app, appFile, 501}, 501};
    // Changes what is recorded about the product and who owns the markers, and keeps port 7897, so
    // a row can show the effect of a missing part of the policy.
    const auto withProduct = [&](std::optional<ProductFile> product, std::optional<uid_t> markersUser) {
        return ListenerPolicy{7897, std::move(product), markersUser};
    };
    const auto listener = [](int pid, std::optional<std::string> name, std::optional<std::string> exe,
                             std::optional<FileIdentity> file, std::optional<uid_t> owner) {
        return PortListener{pid, std::move(name), std::move(exe), file, owner, 11};
    };
    struct Case {
        const char *name;
        PortListener listener;
        int port;
        ListenerPolicy policy;
        bool product;
        ListenerAction action;
    };
    // The name of a process protects nothing: python3 calling itself vornapp is killed, and so is
    // vornapp-anything. A path ending in the product's own file name does protect, as with the
    // moved copy. The suffix " (deleted)" is what Linux adds to the path of a running program
    // whose file was replaced, which is why that row still counts as the product.
    const std::vector<Case> cases = {
        {"the installed application", {100, "vornapp", app, appFile, 501}, 7897, policy, true, ListenerAction::None},
        {"the application run by another user",
         {100, "vornapp", app, appFile, 502},
         7897,
         policy,
         false,
         ListenerAction::LeaveAlone},
        {"the application run by another user who also owns the markers",
         {100, "vornapp", app, appFile, 502},
         7897,
         withProduct(ProductFile{app, appFile, 501}, 502),
         false,
         ListenerAction::LeaveAlone},
        {"the application with no user in the record",
         {100, "vornapp", app, appFile, 501},
         7897,
         withProduct(ProductFile{app, appFile, std::nullopt}, 501),
         false,
         ListenerAction::LeaveAlone},
        {"the application replaced on disk while it runs",
         {100, "vornapp", app + " (deleted)", other, 501},
         7897,
         policy,
         true,
         ListenerAction::None},
        {"a path that reads like the replaced application, of another user",
         {100, "vornapp", app + " (deleted)", other, 502},
         7897,
         policy,
         false,
         ListenerAction::LeaveAlone},
        {"another file at the recorded path (a private mount over it)",
         {100, "vornapp", app, other, 501},
         7897,
         policy,
         false,
         ListenerAction::LeaveAlone},
        {"the helper itself",
         {self, "vornhelper", "/Library/PrivilegedHelperTools/vornhelper", other, 0},
         7897,
         policy,
         false,
         ListenerAction::None},
        {"a program named after the product",
         {101, "vornapp-anything", "/tmp/vornapp-anything", other, 501},
         7897,
         policy,
         false,
         ListenerAction::Kill},
        {"a program of the product's name, of another user",
         {101, "vornapp", "/tmp/x/vornapp", other, 65534},
         7897,
         policy,
         false,
         ListenerAction::LeaveAlone},
        {"the application moved or another copy of it",
         {102, "vornapp", "/Users/x/Vorn VPN.app/Contents/MacOS/vornapp", other, 501},
         7897,
         policy,
         false,
         ListenerAction::LeaveAlone},
        {"nothing recorded at install",
         {100, "vornapp", app, appFile, 501},
         7897,
         withProduct(std::nullopt, 501),
         false,
         ListenerAction::LeaveAlone},
        {"a user's process with nothing recorded",
         {105, "python3", "/usr/bin/python3.11", other, 501},
         7897,
         withProduct(std::nullopt, 501),
         false,
         ListenerAction::LeaveAlone},
        {"the recorded file gone",
         {100, "vornapp", app, appFile, 501},
         7897,
         withProduct(ProductFile{app, std::nullopt, 501}, 501),
         false,
         ListenerAction::LeaveAlone},
        {"a user's process while the recorded file is gone",
         {105, "python3", "/usr/bin/python3.11", other, 501},
         7897,
         withProduct(ProductFile{app, std::nullopt, 501}, 501),
         false,
         ListenerAction::Kill},
        {"a process that calls itself vornapp",
         {103, "vornapp", "/usr/bin/python3.11", other, 501},
         7897,
         policy,
         false,
         ListenerAction::Kill},
        {"the application whose name cannot be read",
         {104, std::nullopt, app, appFile, 501},
         7897,
         policy,
         false,
         ListenerAction::LeaveAlone},
        {"a user's process whose name cannot be read",
         {104, std::nullopt, "/usr/bin/python3.11", other, 501},
         7897,
         policy,
         false,
         ListenerAction::LeaveAlone},
        {"an executable path that cannot be read",
         {104, "python3", std::nullopt, other, 501},
         7897,
         policy,
         false,
         ListenerAction::LeaveAlone},
        {"an executable file that cannot be looked at",
         {104, "python3", "/usr/bin/python3.11", std::nullopt, 501},
         7897,
         policy,
         false,
         ListenerAction::LeaveAlone},
        {"a user's process",
         {105, "python3", "/usr/bin/python3.11", other, 501},
         7897,
         policy,
         false,
         ListenerAction::Kill},
        {"another user's process",
         {106, "httpd", "/usr/sbin/httpd", other, 502},
         8080,
         policy,
         false,
         ListenerAction::LeaveAlone},
        {"a process of root",
         {107, "nginx", "/usr/sbin/nginx", other, 0},
         7897,
         withProduct(ProductFile{app, appFile, 0}, 0),
         false,
         ListenerAction::LeaveAlone},
        {"a port below 1024",
         {108, "httpd", "/usr/sbin/httpd", other, 501},
         80,
         policy,
         false,
         ListenerAction::LeaveAlone},
        {"an owner that cannot be read",
         {109, "gone", "/usr/bin/gone", other, std::nullopt},
         7897,
         policy,
         false,
         ListenerAction::LeaveAlone},
        {"no user known for the markers (an unusable port marker)",
         {110, "python3", "/usr/bin/python3.11", other, 501},
         7897,
         withProduct(ProductFile{app, appFile, 501}, std::nullopt),
         false,
         ListenerAction::LeaveAlone},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(listenerIsProduct(c.listener, c.policy), c.product) << c.name;
        // The helper's own process id is passed in, since its listener must be spared even though
        // it is not the product.
        EXPECT_EQ(foreignListenerAction(c.listener, c.port, self, c.policy), c.action) << c.name;
    }
    // The product is served when any of the recorded user's processes behind the port is it.
    const PortLook look{
        {{11, 501}},
        {listener(101, "helper", "/usr/bin/helper", other, 501), listener(100, "vornapp", app, appFile, 501)}};
    EXPECT_EQ(decidePort(policy, look), (PortDecision{7897, true, false, false}));
    EXPECT_EQ(decidePort(policy, PortLook{{{11, 501}}, {look.holders[0]}}), (PortDecision{7897, false, false, false}));
}

TEST(HelperPortListener, OnlyMarkersOfRootOrTheRecordedUserCount)
{
    vorn::test::TempDir root{"helper policy"};
    // Set before the data folder and the record path are asked for, because the test deletes and
    // rewrites what it finds at those paths.
    vorn::test::ScopedEnv simRoot{"VORN_SIM_ROOT", root.path().string()};
    const auto data = vorn::helper::buildconfig::DataDir();
    const auto marker = data / vorn::helper::buildconfig::kPortMarker;
    const int fallback = vorn::helper::buildconfig::defaultListenPort();
    const auto record = [&](bool present) {
        const auto file = vorn::platform::macPath(vorn::platform::kInstalledAppRecord);
        std::filesystem::create_directories(file.parent_path());
        if (present)
            vorn::test::writeFile(file, vorn::platform::installedAppRecordText({"/bin/sh", 501}));
        else
            std::filesystem::remove(file);
    };
    // Returns an action for the table instead of running it, as the folder is emptied before each
    // row. Giving a file to another user needs root rights, so the test has to run as root. A
    // failed assertion inside leaves just this lambda and not the test.
    const auto portOf = [&](uid_t owner) {
        return [&, owner] {
            vorn::test::writeFile(marker, "18080");
            ASSERT_EQ(::chown(marker.c_str(), owner, owner), 0);
        };
    };
    struct Case {
        const char *name;
        bool record;
        std::function<void()> place; // the marker
        int port;
        std::optional<uid_t> markersUser;
    };
    // A refused marker gives the same result as none: the default port and no user. A FIFO without
    // a writer would block a plain open for reading, so that row also needs the look to come back
    // at all.
    const std::vector<Case> cases = {
        {"the recorded user's marker", true, portOf(501), 18080, 501},
        {"root's marker", true, portOf(0), 18080, 0},
        {"another user's marker", true, portOf(4321), fallback, std::nullopt},
        {"the recorded user's marker without a record", false, portOf(501), fallback, std::nullopt},
        {"no marker: nobody", true, [] {}, fallback, std::nullopt},
        {"no marker and no record", false, [] {}, fallback, std::nullopt},
        {"a FIFO", true, [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0666), 0); }, fallback, std::nullopt},
        {"not a port", true, [&] { vorn::test::writeFile(marker, "eighteen"); }, fallback, std::nullopt},
        {"a link to a usable marker", true,
         [&] {
             // The target holds a usable port, so the fallback in this row is due to the link and
             // not to the content behind it.
             vorn::test::writeFile(data / "elsewhere", "18080");
             std::filesystem::create_symlink(data / "elsewhere", marker);
         },
         fallback, std::nullopt},
        {"a folder", true, [&] { std::filesystem::create_directories(marker); }, fallback, std::nullopt},
    };
    for (const auto &c : cases) {
        // Also clears away whatever the previous row put at the marker's name, be it a folder, a
        // FIFO or a link.
        std::filesystem::remove_all(data);
        std::filesystem::create_directories(data);
        record(c.record);
        c.place();
        const auto policy = currentListenerPolicy();
        EXPECT_EQ(policy.port, c.port) << c.name;
        EXPECT_EQ(policy.markersUser, c.markersUser) << c.name;
        // The record is judged apart from the marker: it is reported even in rows where the marker
        // is refused.
        EXPECT_EQ(policy.product.has_value(), c.record) << c.name;
    }

    // The presence markers likewise.
    record(true);
    // The three owners are root, the recorded user and a stranger. One marker is placed at a time,
    // so each check also shows that one marker does not switch on the other.
    for (const uid_t owner : {0u, 501u, 4321u}) {
        for (const char *name :
             {vorn::helper::buildconfig::kTunModeMarker, vorn::helper::buildconfig::kSystemProxyDisabledMarker}) {
            std::filesystem::remove_all(data);
            std::filesystem::create_directories(data);
            // The file is empty because these two markers say yes by being there; they have no
            // content to read.
            vorn::test::writeFile(data / name, "");
            ASSERT_EQ(::chown((data / name).c_str(), owner, owner), 0);
            const auto policy = currentListenerPolicy();
            const bool counts = owner != 4321;
            // Wrapping one side in a string makes this a comparison of the text; two plain
            // pointers would be compared by address.
            EXPECT_EQ(policy.tunMode, counts && name == std::string(vorn::helper::buildconfig::kTunModeMarker))
                << name << " of " << owner;
            EXPECT_EQ(policy.systemProxyDisabled,
                      counts && name == std::string(vorn::helper::buildconfig::kSystemProxyDisabledMarker))
                << name << " of " << owner;
        }
    }
}

// Arranges the data folder or the markers in one way per row and looks three times. An unsuitable
// folder takes all three markers away, while an unsuitable file takes away just its own. A second
// hard link to a marker has no effect.
TEST(HelperPortListener, MarkersCountOnlyFromATrustedFolderWhateverOtherNamesTheirFilesHave)
{
    namespace config = vorn::helper::buildconfig;
    vorn::test::TempDir root{"helper markers"};
    vorn::test::ScopedEnv simRoot{"VORN_SIM_ROOT", root.path().string()};
    const auto data = config::DataDir();
    const auto record = vorn::platform::macPath(vorn::platform::kInstalledAppRecord);
    std::filesystem::create_directories(record.parent_path());
    vorn::test::writeFile(record, vorn::platform::installedAppRecordText({"/bin/sh", 501}));
    const int fallback = config::defaultListenPort();
    const auto folderOf = [&](uid_t owner, std::filesystem::perms mode) {
        return [&, owner, mode] {
            ASSERT_EQ(::chown(data.c_str(), owner, owner), 0);
            // Replaces the whole mode, including the sticky bit, so a row does not inherit bits
            // from the default set up below.
            std::filesystem::permissions(data, mode);
        };
    };
    // A second name for the marker in another folder, as anyone able to write
    // in some folder of the same file system can give a file: it changes nothing.
    const auto linked = [&](const char *name) {
        // Made in the root folder, outside the data folder but on the same file system, as hard
        // links require. Owner and content stay the same and just the link count goes up.
        return [&, name] { std::filesystem::create_hard_link(data / name, root.path() / name); };
    };
    struct Case {
        const char *name;
        std::function<void()> arrange;     // the recorded user's three markers are in a folder of root (755)
        bool port, tunMode, proxyDisabled; // each marker counts
        const char *said;                  // in the line that says why not
    };
    using P = std::filesystem::perms;
    // The sticky bit restricts who may delete or rename files but still lets others create them,
    // so modes 1775 and 1777 are refused like 775. What matters is who can write in the folder,
    // and the recorded user's own folder with mode 755 is accepted.
    const std::vector<Case> cases = {
        {"a folder of root", [] {}, true, true, true, nullptr},
        {"a folder of the recorded user", folderOf(501, P(0755)), true, true, true, nullptr},
        {"a folder of another user", folderOf(4321, P(0755)), false, false, false, "the folder belongs to uid 4321"},
        {"writable by its group", folderOf(0, P(0775)), false, false, false, "write in the folder (mode 775)"},
        {"sticky and writable by its group", folderOf(0, P(01775)), false, false, false, "(mode 1775)"},
        {"sticky and writable by all", folderOf(0, P(01777)), false, false, false, "(mode 1777)"},
        {"the recorded user's, writable by others", folderOf(501, P(0757)), false, false, false, "(mode 757)"},
        {"a link to a folder of root",
         [&] {
             // The real folder keeps its owner, mode and markers under another name. The link is
             // relative to the parent they share, so the row differs from the accepted one just by
             // the link.
             std::filesystem::rename(data, data.string() + ".real");
             std::filesystem::create_directory_symlink(data.filename().string() + ".real", data);
         },
         false, false, false, "the folder is a link"},
        {"the port marker with a second name", linked(config::kPortMarker), true, true, true, nullptr},
        {"isTunMode with a second name", linked(config::kTunModeMarker), true, true, true, nullptr},
        {"disabledSystemProxy with a second name", linked(config::kSystemProxyDisabledMarker), true, true, true,
         nullptr},
        {"isTunMode a folder",
         [&] {
             std::filesystem::remove(data / config::kTunModeMarker);
             std::filesystem::create_directory(data / config::kTunModeMarker);
         },
         true, false, true, "isTunMode: not a regular file"},
    };
    vorn::platform::DebugCapture log;
    vorn::helper::setLogLevel(vorn::helper::LogLevel::Info);
    for (const auto &c : cases) {
        // Looks in both folders because the rows with a second name leave a hard link in the root
        // folder, and creating it again would fail on an existing name.
        for (const auto *path : {&data, &root.path()}) {
            for (const char *name : {config::kPortMarker, config::kTunModeMarker, config::kSystemProxyDisabledMarker})
                std::filesystem::remove_all(*path / name);
        }
        std::filesystem::remove_all(data);
        // The data path can be a link left by an earlier row. Removing it does not follow the
        // link, so the folder behind it needs a removal of its own.
        std::filesystem::remove_all(data.string() + ".real");
        std::filesystem::create_directories(data);
        // Set explicitly because the mode of a new folder depends on the umask of the process.
        std::filesystem::permissions(data, P(0755));
        vorn::test::writeFile(data / config::kPortMarker, "18080");
        vorn::test::writeFile(data / config::kTunModeMarker, "");
        vorn::test::writeFile(data / config::kSystemProxyDisabledMarker, "");
        for (const char *name : {config::kPortMarker, config::kTunModeMarker, config::kSystemProxyDisabledMarker})
            ASSERT_EQ(::chown((data / name).c_str(), 501, 501), 0);
        c.arrange();
        // The capture runs on through all rows. Remembering its length lets the count below start
        // with the lines of this row.
        const auto before = log.lines().size();
        for (int look = 0; look < 3; ++look) {
            const auto policy = currentListenerPolicy();
            EXPECT_EQ(policy.port, c.port ? 18080 : fallback) << c.name;
            // The markers' user is known only through an accepted port marker, so it follows that
            // column and not the other two.
            EXPECT_EQ(policy.markersUser, c.port ? std::optional<uid_t>(501) : std::nullopt) << c.name;
            EXPECT_EQ(policy.tunMode, c.tunMode) << c.name;
            EXPECT_EQ(policy.systemProxyDisabled, c.proxyDisabled) << c.name;
        }
        // Why, once for the three looks.
        std::string said;
        int lines = 0;
        const auto all = log.lines();
        for (auto line = all.begin() + static_cast<std::ptrdiff_t>(before); line != all.end(); ++line) {
            if (line->find("[markers]") != std::string::npos) {
                said += *line;
                ++lines;
            }
        }
        EXPECT_EQ(lines, c.said ? 1 : 0) << c.name << ": " << said;
        // For a row without a reason this searches for an empty text, which is found at once. The
        // line count of 0 above is the check that matters there.
        EXPECT_NE(said.find(c.said ? c.said : ""), std::string::npos) << c.name << ": " << said;
    }
    vorn::helper::setLogLevel(vorn::helper::LogLevel::Silent);
}

TEST(HelperPortListener, TheUsersProcessHoldingTheSocketIsFoundAndOnlyAHolderIsKilled)
{
    const int fd = loopbackSocket();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    // The inode number names the socket in the kernel's tables as well, so it links the descriptor
    // here to the processes that hold it.
    const auto socket = static_cast<uint64_t>(info.st_ino);
    // The listener holds the socket; the bystander does not.
    const auto child = [] {
        // The child inherits the descriptors open at this moment and then sleeps until it is
        // killed. Close-on-exec plays no part, since no exec follows.
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (;;)
                ::pause();
        }
        return pid;
    };
    const pid_t listenerPid = child();
    ::close(fd);
    // Forked after the parent closed the socket, so this child has no copy of it. With the two
    // steps swapped it would be a second holder, and the checks for one holder would fail.
    const pid_t bystander = child();
    ASSERT_GT(listenerPid, 0);
    ASSERT_GT(bystander, 0);
    // With WNOHANG a result of 0 means that the child has not ended. A child that has ended would
    // be collected by this call.
    const auto alive = [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; };

    // Inode 1 is a second number to search for, beside the real one. The single result must name
    // the socket that was actually found.
    const auto holders = socketHolders({socket, 1}, ::geteuid());
    ASSERT_EQ(holders.size(), 1u);
    const auto &found = holders.front();
    EXPECT_EQ(found.pid, listenerPid);
    EXPECT_EQ(found.socket, socket);
    EXPECT_TRUE(found.complete());
    EXPECT_EQ(found.owner, ::geteuid());
    EXPECT_EQ(found.executable, std::filesystem::read_symlink("/proc/self/exe").string());
    // Another user's processes are not looked at.
    EXPECT_TRUE(socketHolders({socket}, ::geteuid() + 4321).empty());

    // A process that took the listener's place (here: another id) is not killed.
    auto impostor = found;
    // Keeps everything recorded about the listener but the process id. The kill therefore has to
    // look at the process again and cannot rely on what the earlier walk found.
    impostor.pid = bystander;
    EXPECT_FALSE(killListener(impostor));
    EXPECT_TRUE(alive(bystander));
    EXPECT_TRUE(alive(listenerPid));
    // The holder is.
    EXPECT_TRUE(killListener(found));
    int status = 0;
    // Collects the child, so its process id no longer exists when the kill is tried a second time
    // and must report false.
    ASSERT_EQ(::waitpid(listenerPid, &status, 0), listenerPid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(killListener(found));
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
}

namespace {

// A scripted port for the owner watch: the kernel's sockets and the process
// behind them, found as the walk of the user's processes would find it.
struct ScriptedPort {
    // The start time tells two processes with the same id apart, and the executable tells when one
    // process has begun to run another program.
    struct Process {
        int pid;
        uint64_t startTime;
        std::string exe;
        uid_t owner;
        bool readable = true; // false: gone before the walk could read it whole
    };
    // No value means that the table could not be read, while an empty list means that nobody
    // listens. The watch gets to see both.
    std::optional<std::vector<vorn::net::ListenSocket>> sockets = std::vector<vorn::net::ListenSocket>{};
    std::optional<Process> holder;
    // Counts the costly searches through processes. Reading the sockets or asking for the identity
    // of one process is not counted.
    int walks = 0;
    // Stands still until a test moves it, so waiting times in the watch pass without real delay.
    std::chrono::steady_clock::time_point now{};

    // Derives the file from the path: equal paths give the same file, so switching the executable
    // changes the identity too.
    static FileIdentity fileOf(const std::string &exe) { return {1, std::hash<std::string>{}(exe)}; }
    std::vector<PortListener> holders(const std::vector<uint64_t> &inodes, uid_t user)
    {
        // Counted before the early return, because a walk that finds nothing costs as much as one
        // that succeeds.
        ++walks;
        if (!holder || !holder->readable || holder->owner != user || inodes.empty())
            return {};
        // The holder is reported for the first inode asked for, even when several were. The tests
        // compare process ids, so this is precise enough.
        return {PortListener{holder->pid, "x", holder->exe, fileOf(holder->exe), holder->owner, inodes.front()}};
    }
    std::optional<ProcessIdentity> identity(int pid) const
    {
        // A process that cannot be read has no identity, just as one that is gone.
        if (!holder || holder->pid != pid || !holder->readable)
            return std::nullopt;
        return ProcessIdentity{holder->startTime, holder->exe, fileOf(holder->exe)};
    }
    PortOwnerWatch::Sources sources()
    {
        // The functions refer back to this object, so it has to outlive the watch and must not be
        // moved. The port is ignored as there is just one.
        return {[this](int) { return sockets; },
                [this](const std::vector<uint64_t> &inodes, uid_t user) { return holders(inodes, user); },
                [this](int pid) { return identity(pid); }, [this] { return now; }};
    }
};

} // namespace

// The watch may remember its last result, but its answer must equal that of a new walk at every
// tick. Each step changes the world once and looks twice, so a walk count of 1 means that the
// first look searched and the second used what was remembered.
TEST(HelperPortListener, TheOwnerWatchDecidesAsAWalkOnEveryTickWouldAndWalksOnlyForTheUsersChangedSockets)
{
    const int port = 7897;
    const uid_t user = 501;
    const ListenerPolicy policy{port, ProductFile{"/opt/vornapp", ScriptedPort::fileOf("/opt/vornapp"), user}, user};
    using Socket = vorn::net::ListenSocket;
    const ScriptedPort::Process product{100, 5000, "/opt/vornapp", user};
    const ScriptedPort::Process foreign{200, 6000, "/usr/bin/python3", user};
    const ScriptedPort::Process rootOwned{300, 7000, "/usr/sbin/nginx", 0};
    // Runs the recorded program as another user, so the path alone would make it look like the
    // product.
    const ScriptedPort::Process otherUsers{400, 8000, "/opt/vornapp", 502};
    struct Step {
        const char *name;
        std::function<void(ScriptedPort &)> change;
        int walks; // walks the watch makes for this step's two ticks
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const auto listen = [](uint64_t inode, uid_t uid, std::optional<ScriptedPort::Process> holder) {
        // Captures by value, since the function is kept in the table and runs long after the
        // arguments of this call are gone.
        return [=](ScriptedPort &p) {
            p.sockets = std::vector<Socket>{{inode, uid}};
            p.holder = holder;
        };
    };
    const auto nothing = [](ScriptedPort &p) {
        p.sockets = std::vector<Socket>{};
        p.holder.reset();
    };
    // Steps of one row build on each other, as the world and the watch live for the whole row.
    // Reusing a process id or executing another program leaves the socket as it was, so those rows
    // need the identity of the remembered process to be checked on each look.
    const std::vector<Case> cases = {
        {"the product's listener",
         {{"comes up", listen(11, user, product), 1}, {"stays", [](ScriptedPort &) {}, 0}, {"goes", nothing, 0}}},
        {"a foreign listener of the user",
         {{"comes up", listen(21, user, foreign), 1}, {"is killed and its socket goes", nothing, 0}}},
        {"a listener of root", {{"comes up", listen(31, 0, rootOwned), 0}}},
        {"another user's listener, even of the recorded program",
         {{"comes up", listen(32, 502, otherUsers), 0},
          {"reopened again and again", listen(33, 502, otherUsers), 0},
          {"the product listens beside it",
           [&](ScriptedPort &p) {
               // A socket of the user has appeared beside the stranger's, which calls for one
               // walk.
               p.sockets->push_back({34, user});
               p.holder = product;
           },
           1},
          {"the other user's listener is reopened meanwhile",
           [&](ScriptedPort &p) {
               // Inode 33 gives way to 35, but the user's own socket 34 is unchanged. Changes
               // among other users' sockets must not cause a walk, or a stranger could cause one
               // per tick by reopening a port.
               p.sockets = std::vector<Socket>{{35, 502}, {34, user}};
           },
           0}}},
        {"a listener gone between the table and the walk",
         {{"is seen in the table only",
           [&](ScriptedPort &p) {
               listen(41, user, product)(p);
               // The socket is in the table but its process is not found. The first look walks in
               // vain, and the second does not try again because the clock has not moved.
               p.holder->readable = false;
           },
           1},
          {"its socket goes", nothing, 0}}},
        {"a socket that no process holds",
         {{"is seen in the table only", listen(42, user, std::nullopt), 1},
          {"a process listens beside it",
           [&](ScriptedPort &p) {
               // The new inode 43 brings a walk at once, although the wait for the unheld socket
               // 42 has not run out.
               p.sockets->push_back({43, user});
               p.holder = product;
           },
           1}}},
        {"the socket replaced by another process on the same port",
         {{"the product listens", listen(51, user, product), 1},
          {"a foreign process takes the port", listen(52, user, foreign), 1}}},
        {"the same process id reused",
         {{"the product listens", listen(71, user, product), 1},
          {"another process with the same id holds it", [&](ScriptedPort &p) { p.holder->startTime += 1; }, 1}}},
        {"the owner runs another program",
         {{"the product listens", listen(81, user, product), 1},
          {"it executes a foreign program", [&](ScriptedPort &p) { p.holder->exe = "/usr/bin/nc"; }, 1}}},
        {"an unreadable socket table",
         {{"the product listens",
           [&](ScriptedPort &p) {
               listen(91, user, product)(p);
               // The product still holds its socket, but without a table the watch has nothing to
               // search for: no walk, and an empty result.
               p.sockets.reset();
           },
           0}}},
    };
    for (const auto &c : cases) {
        ScriptedPort world;
        PortOwnerWatch watch(world.sources());
        for (const auto &step : c.steps) {
            SCOPED_TRACE(std::string(c.name) + ": " + step.name);
            step.change(world);
            const int before = world.walks;
            for (int tick = 0; tick < 2; ++tick) {
                const auto seen = watch.look(port, user);
                // The reference walk below goes through the same counter. Saving the value here
                // and putting it back afterwards keeps that walk out of the expected number.
                const int watchWalks = world.walks;
                std::vector<uint64_t> mine;
                for (const auto &socket : world.sockets.value_or(std::vector<Socket>{}))
                    if (socket.uid == user)
                        mine.push_back(socket.inode);
                // What a helper without memory would see: the sockets as they are now, and a new
                // walk only if one of them belongs to the user.
                const PortLook fresh{world.sockets.value_or(std::vector<Socket>{}),
                                     mine.empty() ? std::vector<PortListener>{} : world.holders(mine, user)};
                world.walks = watchWalks;
                EXPECT_EQ(seen.sockets, fresh.sockets);
                EXPECT_EQ(decidePort(policy, seen), decidePort(policy, fresh));
                // Must hold before the loop, which uses one index for both lists.
                ASSERT_EQ(seen.holders.size(), fresh.holders.size());
                for (size_t i = 0; i < seen.holders.size(); ++i)
                    EXPECT_EQ(seen.holders[i].pid, fresh.holders[i].pid);
            }
            EXPECT_EQ(world.walks - before, step.walks);
        }
    }
}

// An unheld or unreadable socket would cost a walk on every tick. The watch waits longer after
// each failure, up to a minute, but keeps trying, and it drops the wait when a new socket of the
// user appears.
TEST(HelperPortListener, ASocketWithNobodyBehindItIsLookedAtAgainLessAndLessOften)
{
    using namespace std::chrono_literals;
    const int port = 7897;
    const uid_t user = 501;
    const ScriptedPort::Process app{100, 5000, "/opt/vornapp", user};
    struct Case {
        const char *name;
        std::optional<ScriptedPort::Process> holder; // what the walk finds
    };
    const std::vector<Case> cases = {
        {"a socket in flight between processes (no process holds it)", std::nullopt},
        {"a listener that cannot be read whole", ScriptedPort::Process{100, 5000, "/opt/vornapp", user, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPort world;
        world.sockets = std::vector<vorn::net::ListenSocket>{{11, user}};
        world.holder = c.holder;
        PortOwnerWatch watch(world.sources());
        std::vector<int> lookedAtMs;
        // 600 ticks of 500 ms make 300 seconds on the scripted clock. Both looks of a tick see the
        // same time, so at most the first may walk.
        for (int tick = 0; tick < 600; ++tick) { // five minutes of 500 ms ticks, two looks each
            const int before = world.walks;
            for (int call = 0; call < 2; ++call)
                EXPECT_TRUE(watch.look(port, user).holders.empty());
            if (world.walks != before)
                lookedAtMs.push_back(tick * 500);
            world.now += 500ms;
        }
        // At once, then after 1, 2, 4, 8, 16 and 32 s, then every minute.
        EXPECT_EQ(lookedAtMs, (std::vector<int>{0, 1000, 3000, 7000, 15000, 31000, 63000, 123000, 183000, 243000}));
        // The same process, now seen whole: found in time, then kept.
        world.holder = app;
        // The sockets are unchanged, so the watch has no sign that a look would now succeed and
        // the clock must reach the next due time. Here that is 303 seconds, three after the loop
        // above ended.
        while (watch.look(port, user).holders.empty())
            world.now += 500ms;
        const int walks = world.walks;
        const ListenerPolicy policy{port, ProductFile{"/opt/vornapp", ScriptedPort::fileOf("/opt/vornapp"), user},
                                    user};
        // Ten more seconds with the holder known: each look answers from memory, and the count of
        // walks stays where it was.
        for (int tick = 0; tick < 20; ++tick, world.now += 500ms)
            EXPECT_TRUE(decidePort(policy, watch.look(port, user)).productListens);
        EXPECT_EQ(world.walks, walks);
        // Other sockets are looked at at once.
        world.sockets->push_back({12, user});
        world.holder.reset();
        watch.look(port, user);
        // The clock has not reached any waiting time, so this one walk comes from the new socket
        // 12 alone.
        EXPECT_EQ(world.walks, walks + 1);
    }
}

TEST(HelperPortListener, TheDiagnosticsAnswerWithTheListenersOfThePortOnly)
{
    // Listeners on a port and on the ports just below and above it.
    std::vector<int> fds;
    int port = 0;
    // The first port is the kernel's choice and its neighbours may be taken, so the search starts
    // over with another port, up to 100 times.
    for (int attempt = 0; attempt < 100 && fds.size() < 3; ++attempt) {
        for (const int fd : fds)
            ::close(fd);
        fds.clear();
        const int middle = loopbackSocket();
        port = localPort(middle);
        if (port == 0) {
            ::close(middle);
            // The list is already empty at this point, so the loop condition leads to another
            // attempt.
            continue;
        }
        fds.push_back(middle);
        for (const int beside : {port - 1, port + 1}) {
            const int fd = loopbackSocket(beside);
            // Leaves fewer than three descriptors in the list, which makes the outer loop close
            // them and try again.
            if (fd < 0)
                break;
            fds.push_back(fd);
        }
    }
    ASSERT_EQ(fds.size(), 3u) << "no three free ports in a row";
    for (const int fd : fds)
        ASSERT_EQ(::listen(fd, 4), 0);
    struct stat info {};
    // The first descriptor is the socket on the middle port. Those at both sides listen as well,
    // so a query that matched a range of ports would return more than this one inode.
    ASSERT_EQ(::fstat(fds[0], &info), 0);
    const std::vector<vorn::net::ListenSocket> expected{{static_cast<uint64_t>(info.st_ino), ::geteuid()}};
    EXPECT_EQ(vorn::net::listeningTcpSocketsFromDiagnostics(port), expected);
    EXPECT_EQ(vorn::net::listeningTcpSocketsFromTables(port, "/proc/self/net"), expected);
    for (const int fd : fds)
        ::close(fd);
    // An empty list is expected and not a missing value: the query worked and found nothing.
    EXPECT_EQ(vorn::net::listeningTcpSocketsFromDiagnostics(port), std::vector<vorn::net::ListenSocket>{});
}

namespace {

// A TCP socket listening on the address and port, sharing the port with the
// others (SO_REUSEPORT, so that wildcard and specific listeners can be there
// at once); -1 on failure.
int listenerOn(const std::string &address, int port, bool v6only = false, const char *device = nullptr)
{
    const bool ipv6 = address.find(':') != std::string::npos;
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    // This and the reuse options are set before the bind, since they decide whether the address
    // can be taken beside the other listeners. SO_REUSEPORT works only when every socket sharing
    // the port has set it.
    const int only = v6only ? 1 : 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // The length includes the terminating zero of the device name. The option is also set before
    // the bind, and its failure is reported instead of giving a listener on all devices.
    if (device && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, socklen_t(std::strlen(device) + 1)) != 0) {
        ::close(fd);
        return -1;
    }
    // Large enough for either family; the length passed to bind is that of the structure actually
    // filled in.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ipv6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
        length = sizeof *in6;
    } else {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
        length = sizeof *in;
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST(HelperPortListener, TheLookFindsOnlyTheListenersThatTakeTheLoopbackConnectionsOnThePort)
{
    struct Listener {
        std::string address;
        bool wanted = false; // takes connections to 127.0.0.1 or ::1 on the port
        bool v6only = false;
        const char *device = nullptr; // bound to it
    };
    struct Case {
        const char *name;
        std::vector<Listener> listeners;
    };
    std::vector<Listener> crowd{{"127.0.0.1", true}};
    for (int i = 2; i < 42; ++i)
        crowd.push_back({"127.0.0." + std::to_string(i)});
    crowd.push_back({"::ffff:127.0.1.1"});
    // The dual-stack wildcard serves both loopback addresses, so a look that asks once per address
    // could list it twice; one entry is expected.
    const std::vector<Case> cases = {
        {"the loopback listener among 41 at other loopback addresses", crowd},
        {"a wildcard listener beside listeners at other loopback addresses",
         {{"127.0.0.2"}, {"0.0.0.0", true}, {"127.0.0.3"}}},
        {"a dual-stack wildcard listener, seen once", {{"127.0.0.2"}, {"::", true}}},
        {"listeners at both loopback addresses", {{"127.0.0.1", true}, {"127.0.0.2"}, {"::1", true}}},
        {"an IPv4-mapped loopback listener", {{"::ffff:127.0.0.1", true}, {"127.0.0.2"}}},
        {"an IPv6-only wildcard beside the IPv4 loopback", {{"127.0.0.1", true}, {"::", true, true}}},
        {"a listener bound to the loopback device", {{"127.0.0.1", true, false, "lo"}, {"127.0.0.2"}}},
        {"listeners at other loopback addresses only", {{"127.0.0.2"}, {"127.0.0.3"}, {"::ffff:127.0.0.4"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> fds;
        int port = 0;
        for (int attempt = 0; attempt < 50 && fds.size() < c.listeners.size(); ++attempt) {
            for (const int fd : fds)
                ::close(fd);
            fds.clear();
            const int probe = loopbackSocket();
            port = localPort(probe);
            ::close(probe);
            if (port == 0)
                continue;
            for (const auto &listener : c.listeners) {
                const int fd = listenerOn(listener.address, port, listener.v6only, listener.device);
                if (fd < 0)
                    break;
                fds.push_back(fd);
            }
        }
        ASSERT_EQ(fds.size(), c.listeners.size()) << "no port free at every address";
        // IPv4 first, then IPv6, each as the kernel's tables list them.
        std::vector<vorn::net::ListenSocket> expected;
        // The lists are compared in order, so the expected one is built in two passes, IPv4 first,
        // whatever the order of the row.
        for (const bool ipv6 : {false, true}) {
            for (size_t i = 0; i < fds.size(); ++i) {
                const auto &listener = c.listeners[i];
                const bool inTcp6 = listener.address.find(':') != std::string::npos;
                if (!listener.wanted || inTcp6 != ipv6)
                    continue;
                struct stat info {};
                ASSERT_EQ(::fstat(fds[i], &info), 0);
                expected.push_back({static_cast<uint64_t>(info.st_ino), ::geteuid()});
            }
        }
        EXPECT_EQ(vorn::net::listeningTcpSocketsFromDiagnostics(port), expected);
        EXPECT_EQ(vorn::net::listeningTcpSocketsFromTables(port, "/proc/self/net"), expected);
        for (const int fd : fds)
            ::close(fd);
    }
}

TEST(HelperPortListener, ListeningSocketsFromTheKernelTable)
{
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1ED9 00000000:0000 0A 00000000:00000000 00:00000000 00000000   501        0 4711 1 0\n"
        "   1: 0100007F:1ED9 0100007F:C350 01 00000000:00000000 00:00000000 00000000   501        0 4712 1 0\n"
        "   2: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4713 1 0\n"
        "   3: 00000000000000000000000000000000:1ED9 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000    65534        0 4714 1 0\n"
        "   4: garbage\n"
        // Other loopback addresses take no connection to 127.0.0.1 or ::1.
        "   5: 0200007F:1ED9 00000000:0000 0A 00000000:00000000 00:00000000 00000000   502        0 4715 1 0\n"
        "   6: 0000000000000000FFFF00000200007F:1ED9 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000   502        0 4716 1 0\n"
        "   7: 0000000000000000FFFF00000100007F:1ED9 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000   503        0 4717 1 0\n"
        "   8: 00000000000000000000000001000000:1ED9 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000   504        0 4718 1 0\n";
    // Rows 0, 3, 7 and 8 remain. Row 1 is a connection, row 2 has port 1F90, which is 8080, row 4
    // cannot be read and is skipped without ending the parse, and rows 5 and 6 are at 127.0.0.2.
    EXPECT_EQ(vorn::net::parseListenSockets(table, 7897),
              (std::vector<vorn::net::ListenSocket>{{4711, 501}, {4714, 65534}, {4717, 503}, {4718, 504}}));
    EXPECT_TRUE(vorn::net::parseListenSockets(table, 80).empty());
    // A folder without the tables gives no value at all, so callers can tell an unreadable table
    // from a port without listeners.
    EXPECT_FALSE(vorn::net::listeningTcpSocketsFromTables(7897, "/nonexistent").has_value());
}

// Follows one socket from bound to listening to closed and asks both sources, so that either can
// stand in for the other.
TEST(HelperPortListener, TheDiagnosticsAndTheTablesSeeAListeningSocketAlike)
{
    const int fd = loopbackSocket();
    const int port = localPort(fd);
    // Also catches a socket that could not be opened or bound, as localPort gives 0 for it.
    ASSERT_NE(port, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    // The inode exists from the creation of the socket and stays the same when it starts to
    // listen, so the expectation can be built before that.
    const std::vector<vorn::net::ListenSocket> expected{{static_cast<uint64_t>(info.st_ino), ::geteuid()}};

    // Bound but not listening yet: nothing.
    EXPECT_EQ(vorn::net::listeningTcpSocketsFromDiagnostics(port), std::vector<vorn::net::ListenSocket>{});
    ASSERT_EQ(::listen(fd, 4), 0);
    EXPECT_EQ(vorn::net::listeningTcpSocketsFromDiagnostics(port), expected);
    EXPECT_EQ(vorn::net::listeningTcpSocketsFromTables(port, "/proc/self/net"), expected);
    // The function that callers use must agree with both sources, whichever of them it takes its
    // answer from.
    EXPECT_EQ(vorn::net::listeningTcpSockets(port), expected);
    ::close(fd);
    // The parent held the only descriptor, so closing it ends the listener, and the answer is an
    // empty list and not a missing one.
    EXPECT_EQ(vorn::net::listeningTcpSockets(port), std::vector<vorn::net::ListenSocket>{});
}
