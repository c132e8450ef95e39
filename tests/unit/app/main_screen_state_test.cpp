/*
 * Drives MainScreenState through its start, connecting and disconnecting, switches, settings,
 * account refreshes and its end, and compares the calls that reach the channels with the state's
 * fields, the stored preferences, the marker files and the notices. A test usually stores its
 * preferences first, because the bootstrap reads them, then starts a screen, which clears the
 * journal, and runs one flow. Time moves only when the clock is advanced, so debounces, polls and
 * limits come due under the test's control. A one-shot answer replaces the fake core's reply for a
 * single call, and holding a method freezes a flow halfway so that another can meet it.
 */
#include "app/auth_service.h"
#include "app/core_error_sanitizer.h"
#include "app/desktop_launch.h"
#include "app/desktop_prefs.h"
#include "app/routing_rules.h"
#include "tests/unit/app/main_screen_scenario.h"

using namespace vorn::app;
using vorn::platform::ScriptedAnswer;
using vorn::test::appDataJson;
using vorn::test::appDataOf;
using vorn::test::Calls;
using vorn::test::MainScreenScenario;
using vorn::test::PinnedLanguage;
using vorn::test::runTask;

namespace {

// The rule calls of one connect, in the order sent. The journal is compared as an exact sequence,
// so a change of order in the controller shows up here.
const Calls kRulePush = {"core.setDirectDomains", "core.setProxyDomains", "core.setDirectIPs", "core.setProxyIPs"};

// Puts the shared rule sequence into the middle of an expected list, since a braced list of names
// can't take in another list.
Calls join(std::initializer_list<Calls> parts)
{
    Calls all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct MainScreenStateTest : MainScreenScenario {

    // The marker text tells a key that was never stored, or was removed, from one stored with an
    // empty value.
    std::string storedString(const char *key) const { return prefs()->getString(key).value_or("<absent>"); }
    std::string portMarker() const { return vorn::test::readFile(shared() / "port"); }
};

// ---- Bootstrap --------------------------------------------------------------------

TEST_F(MainScreenStateTest, BootstrapLoadsTheStoredSettingsAndSynchronisesWithTheCore)
{
    // Every value differs from its default, so a setting that the bootstrap failed to read would
    // show. The 42 in the server key is the id of testService().
    prefs()->setString("proxy_mode", "global");
    prefs()->setString("last_connected_server_42", "us-1");
    prefs()->setBool(kPrefTunEnabled, true);
    prefs()->setBool(kPrefSystemProxyAutoEnabled, false);
    prefs()->setBool(kPrefAllowLanEnabled, true);
    prefs()->setBool(kPrefTrayIconVisible, false);
    prefs()->setInt(kPrefProxyPort, 7900);
    // The core is already running before the screen exists, as after a restart of the UI alone;
    // the bootstrap has to find the connection and its server by itself.
    fakeCore->connected = true;
    fakeCore->tag = "us-1";
    *proxyActive = true;

    // Built by hand because startScreen() would clear the journal, and the bootstrap's own calls
    // are what is checked here.
    state = MainScreenState::create(appDataOf({"jp-1", "us-1", "sg-1"}), vorn::test::testService());
    state->start();
    run(state->bootstrapFinished());

    EXPECT_EQ(state->proxyMode(), "global");
    EXPECT_EQ(state->connectedProxyMode(), std::optional<QString>("global"));
    // "us-1" is second in the list, so both the saved name and the core's tag lead to index 1.
    EXPECT_EQ(state->selectedServerIndex(), 1);
    EXPECT_EQ(state->connectedServerIndex(), 1);
    EXPECT_TRUE(state->wintunEnabled());
    EXPECT_FALSE(state->systemProxyAutoEnabled());
    EXPECT_TRUE(state->allowLanEnabled());
    EXPECT_FALSE(state->trayIconVisible());
    EXPECT_EQ(state->proxyPort(), 7900);
    EXPECT_TRUE(state->isConnected());
    EXPECT_TRUE(state->systemProxyActive());
    EXPECT_TRUE(state->appDataWatchActive());
    EXPECT_TRUE(state->systemProxyPollActive());
    // Connected with TUN on: the state sync leaves the system proxy alone; the
    // allow-LAN push carries the stored value; then the update check.
    EXPECT_EQ(calls(), (Calls{"system_proxy.isActive", "core.getState", "core.setAllowLAN", "core.request"}));
    EXPECT_EQ(argumentOf(core, "setAllowLAN", "allow"), "true");
    // Both marker files are there for opposite reasons: TUN is on, and the automatic system proxy
    // is off.
    EXPECT_TRUE(std::filesystem::exists(shared() / "isTunMode"));
    EXPECT_TRUE(std::filesystem::exists(shared() / "disabledSystemProxy"));
    EXPECT_EQ(portMarker(), "7900");
}

TEST_F(MainScreenStateTest, WithoutAStoreTheSettingsKeepTheirDefaultsAndTheCoreIsNotTouched)
{
    vorn::test::writeFile(prefsFile(), "not json");
    // The fixture may already hold an opened store; dropping it makes the next access read the
    // broken file just written.
    resetSharedPreferencesForTesting();
    startScreen();
    settle();
    EXPECT_FALSE(state->wintunEnabled());
    EXPECT_TRUE(state->systemProxyAutoEnabled());
    EXPECT_FALSE(state->allowLanEnabled());
    EXPECT_TRUE(state->trayIconVisible());
    EXPECT_EQ(state->proxyMode(), "rule");
    // These counts come from the channel and not from the journal, so they still include the
    // bootstrap, which startScreen() has cleared from the journal.
    EXPECT_EQ(core.callCount("getState"), 0u);
    EXPECT_EQ(core.callCount("setAllowLAN"), 0u);
}

TEST_F(MainScreenStateTest, ConnectsAtLaunchAfterTheUpdateCheckWhenAsked)
{
    prefs()->setBool(kPrefAutoConnectOnLaunch, true);
    prefs()->setString("last_connected_server_42", "sg-1");
    state = MainScreenState::create(appDataOf({"jp-1", "us-1", "sg-1"}), vorn::test::testService());
    state->start();
    run(state->bootstrapFinished());
    EXPECT_TRUE(state->isConnected());
    EXPECT_EQ(fakeCore->tag, "sg-1");
    // calls() returns a new vector each time; the copy keeps both iterators in one vector, where
    // comparing them compares positions.
    const Calls all = calls();
    const auto update = std::find(all.begin(), all.end(), "core.request");
    const auto connect = std::find(all.begin(), all.end(), "core.connect");
    ASSERT_NE(update, all.end());
    EXPECT_LT(update, connect);
}

// The system proxy is read every 30 s and the account data every 60 s: the first half minute
// brings one call, the second brings both.
TEST_F(MainScreenStateTest, PollsTheSystemProxyAndTheAccountDataUntilTheScreenGoes)
{
    startScreen();
    clock->advance(std::chrono::seconds(30));
    settle();
    EXPECT_EQ(calls(), (Calls{"system_proxy.isActive"}));
    clearCalls();
    clock->advance(std::chrono::seconds(30));
    settle();
    EXPECT_EQ(calls(), (Calls{"core.getForceAppData", "system_proxy.isActive"}));
    state->dispose();
    // Disposing sends a last restore of the system proxy. It is let through and cleared first, so
    // that the two minutes after it can be expected to be silent.
    settle();
    clearCalls();
    clock->advance(std::chrono::seconds(120));
    EXPECT_TRUE(calls().empty());
}

// ---- Connect ----------------------------------------------------------------------

TEST_F(MainScreenStateTest, ConnectPushesRulesStartsSideEffectsAndSavesTheServer)
{
    prefs()->setInt(kPrefProxyPort, 7901);
    startScreen();
    state->_onSelectedServerIndexChanged(1);
    run(state->_toggleConnection("us-1"));

    // The order carries meaning: allow-LAN is set before the core starts, getState confirms the
    // connection, the rules go in next, and the system proxy is pointed at the port only once they
    // are accepted.
    EXPECT_EQ(calls(), join({{"core.setAllowLAN", "core.connect", "core.getState"},
                             kRulePush,
                             {"system_proxy.enable", "system_proxy.isActive"}}));
    EXPECT_EQ(argumentOf(core, "connect", "tag"), "us-1");
    EXPECT_EQ(argumentOf(core, "connect", "mode"), "rule");
    EXPECT_EQ(argumentOf(core, "connect", "port"), "7901");
    EXPECT_EQ(argumentOf(systemProxy, "enable", "host"), "127.0.0.1");
    EXPECT_EQ(argumentOf(systemProxy, "enable", "port"), "7901");
    EXPECT_EQ(portMarker(), "7901");
    EXPECT_TRUE(state->isConnected());
    EXPECT_FALSE(state->isConnecting());
    EXPECT_EQ(state->connectedServerIndex(), 1);
    EXPECT_EQ(state->connectedProxyMode(), std::optional<QString>("rule"));
    // The server is remembered at the end of a successful connect; a rejected rule push leaves
    // this key absent.
    EXPECT_EQ(storedString("last_connected_server_42"), "us-1");
    EXPECT_EQ(DesktopTrayController::instance().connected(), std::optional<bool>(true));
    EXPECT_TRUE(notices.empty());
}

TEST_F(MainScreenStateTest, AConnectWhileConnectingIsIgnored)
{
    startScreen();
    hold("core.connect");
    auto first = vorn::test::start(state->_toggleConnection("jp-1"));
    settle();
    EXPECT_TRUE(state->isConnecting());
    auto second = vorn::test::start(state->_connectToServer("us-1"));
    auto toggle = vorn::test::start(state->_toggleConnection("us-1"));
    // Both are done without the clock moving, so they are refused before waiting for anything. The
    // toggle doesn't act as a cancel either: the first connect goes on and wins.
    EXPECT_TRUE(second->done);
    EXPECT_FALSE(second->get());
    EXPECT_TRUE(toggle->done);
    release(0);
    settle();
    EXPECT_TRUE(first->done);
    EXPECT_EQ(core.callCount("connect"), 1u);
    EXPECT_EQ(fakeCore->tag, "jp-1");
    EXPECT_TRUE(state->isConnected());
}

TEST_F(MainScreenStateTest, TunModeWithoutTheHelperShowsTheChineseNoticeAndNeverConnects)
{
    prefs()->setBool(kPrefTunEnabled, true);
    startScreen();
    // Replaces the helper's standing "true" after the bootstrap. The helper is asked before the
    // core, so a refusal leaves allow-LAN and connect unsent. The notice is Chinese although the
    // language is pinned to English.
    vpnTunnel.answer("ensureHelperService", ScriptedAnswer::value(false));
    EXPECT_FALSE(run(state->_connectToServer("jp-1")));
    EXPECT_EQ(calls(), (Calls{"vpn_tunnel.ensureHelperService"}));
    EXPECT_EQ(notices, (std::vector<QString>{"TUN 服务未就绪，请重试或关闭 TUN 模式"}));
    EXPECT_FALSE(state->isConnecting());
    EXPECT_FALSE(state->isConnected());
}

// An install of the helper (or its repair) leaves the markers folder empty:
// once the helper is ready, every marker is written again from the settings,
// before the connect, so that the helper follows them at once.
TEST_F(MainScreenStateTest, ConnectingInTunModeWritesEveryMarkerAgainOnceTheHelperIsReady)
{
    prefs()->setBool(kPrefTunEnabled, true);
    prefs()->setBool(kPrefSystemProxyAutoEnabled, false);
    prefs()->setInt(kPrefProxyPort, 7901);
    startScreen();
    // Removes the markers that the bootstrap wrote, so those found below can only come from the
    // connect.
    std::filesystem::remove_all(shared());
    std::filesystem::create_directories(shared());
    EXPECT_TRUE(run(state->_connectToServer("jp-1")));
    EXPECT_TRUE(std::filesystem::exists(shared() / "isTunMode"));
    EXPECT_TRUE(std::filesystem::exists(shared() / "disabledSystemProxy"));
    EXPECT_EQ(portMarker(), "7901");
}

TEST_F(MainScreenStateTest, AFailedConnectShowsTheCoreMessageWithoutRollback)
{
    startScreen();
    // The call itself succeeds and the failure lies inside the answer's JSON. As the core never
    // accepted the connect, there is nothing to stop, and the journal ends at core.connect.
    core.answerOnce("connect", ScriptedAnswer::value(R"({"error":"节点不可用"})"));
    EXPECT_FALSE(run(state->_connectToServer("jp-1")));
    EXPECT_EQ(calls(), (Calls{"core.setAllowLAN", "core.connect"}));
    EXPECT_EQ(notices, (std::vector<QString>{"节点不可用"}));
    EXPECT_FALSE(state->isConnecting());
    EXPECT_FALSE(state->isConnected());
}

TEST_F(MainScreenStateTest, AStateThatEndsTheWaitRollsTheConnectionBack)
{
    struct Case {
        const char *name;
        std::string state;
        QString notice;
    };
    // An ERROR state brings its own message to the user; an IDLE state without one gets the
    // general text in the pinned language.
    const std::vector<Case> cases = {
        {"error", R"({"connected":false,"status":"ERROR","error":"节点握手失败"})", "节点握手失败"},
        {"idle", R"({"connected":false,"status":"IDLE","selectTag":""})", "Connection failed. Please try again later."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        startScreen();
        // Only the first getState is replaced. The fake core did accept the connect, so a stop is
        // needed, and the second getState is answered by the fake itself, now disconnected.
        core.answerOnce("getState", ScriptedAnswer::value(c.state));
        EXPECT_FALSE(run(state->_connectToServer("jp-1")));
        EXPECT_EQ(calls(), (Calls{"core.setAllowLAN", "core.connect", "core.getState", "core.stop", "core.getState"}));
        EXPECT_EQ(notices, (std::vector<QString>{c.notice}));
        EXPECT_FALSE(state->isConnected());
        EXPECT_FALSE(state->isConnecting());
        EXPECT_FALSE(fakeCore->connected);
        // startScreen() would also dispose the old state, but without waiting; settling here keeps
        // its last calls from running into the next case's bootstrap. That second dispose means
        // the method must bear being called twice.
        state->dispose();
        settle();
    }
}

// Here the channel answers with an error instead of a value that holds one. The outcome is the
// same as for an error inside the answer, except that a missing message is replaced by the text
// kept for the method.
TEST_F(MainScreenStateTest, AConnectRefusedByTheHostShowsItsMessageOrTheFixedOneWithoutRollback)
{
    struct Case {
        const char *name;
        std::optional<std::string> message;
        QString notice;
    };
    const std::vector<Case> cases = {
        {"with a message", "核心未就绪", "核心未就绪"},
        {"without a message", std::nullopt, CoreErrorSanitizer::fallbackForMethod("connect")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        startScreen();
        core.answerOnce("connect", ScriptedAnswer::error("failed", c.message));
        EXPECT_FALSE(run(state->_connectToServer("jp-1")));
        EXPECT_EQ(calls(), (Calls{"core.setAllowLAN", "core.connect"})); // no "stop": nothing was connected
        EXPECT_EQ(notices, (std::vector<QString>{c.notice}));
        EXPECT_FALSE(state->isConnecting());
        EXPECT_FALSE(state->isConnected());
        state->dispose();
        settle();
    }
}

TEST_F(MainScreenStateTest, ARollbackWhoseStopHangsGoesOnAfterItsLimit)
{
    startScreen();
    core.answerOnce("getState",
                    ScriptedAnswer::value(R"({"connected":false,"status":"ERROR","error":"节点握手失败"})"));
    // Nothing ever answers this stop, so only the flow's own limit can end the wait. It has to lie
    // within the 25 s of clock time that run() allows.
    core.answerOnce("stop", ScriptedAnswer::never());
    // Without the stop's limit the flow would never end and run() would throw.
    EXPECT_FALSE(run(state->_connectToServer("jp-1")));
    EXPECT_TRUE(debug.contains("[MainScreen] rollback stop timed out after failed connect"));
    EXPECT_EQ(notices, (std::vector<QString>{"节点握手失败"}));
    EXPECT_FALSE(state->isConnecting());
    EXPECT_FALSE(state->isConnected());
}

TEST_F(MainScreenStateTest, ConnectAtLaunchIsRefusedForAnExpiredServiceOrNoServers)
{
    prefs()->setBool(kPrefAutoConnectOnLaunch, true);
    // One account has a server but is expired, the other is valid but has no server; either alone
    // is enough to keep the launch from connecting.
    for (const auto &data : {appDataOf({"jp-1"}, true), appDataOf({})}) {
        state = MainScreenState::create(data, vorn::test::testService());
        state->start();
        run(state->bootstrapFinished());
        EXPECT_EQ(core.callCount("connect"), 0u);
        EXPECT_FALSE(state->isConnected());
        EXPECT_FALSE(state->isConnecting());
        state->dispose();
        settle();
    }
}

TEST_F(MainScreenStateTest, AConnectionFoundAtStartWithTunOffSetsTheSystemProxy)
{
    fakeCore->connected = true;
    fakeCore->tag = "us-1";
    state = MainScreenState::create(appDataOf({"jp-1", "us-1", "sg-1"}), vorn::test::testService());
    state->start();
    run(state->bootstrapFinished());
    EXPECT_TRUE(state->isConnected());
    const Calls all = calls();
    const auto read = std::find(all.begin(), all.end(), "core.getState");
    ASSERT_NE(read, all.end());
    // The search begins at getState, so an enable sent before the state was known wouldn't count.
    // A disable anywhere is ruled out as well: the proxy of a running connection must not be
    // switched off, even briefly.
    EXPECT_NE(std::find(read, all.end(), "system_proxy.enable"), all.end()) << "the proxy follows the found state";
    EXPECT_EQ(std::find(all.begin(), all.end(), "system_proxy.disable"), all.end());
}

TEST_F(MainScreenStateTest, ARejectedRulePushTakesTheConnectionDown)
{
    startScreen();
    // The first rejection ends the push: the other three rule calls are not sent. The connection
    // is already up by then, so it is stopped instead of being left running without its rules.
    core.answerOnce("setDirectDomains", ScriptedAnswer::value(R"({"error":"bad rule"})"));
    EXPECT_FALSE(run(state->_connectToServer("jp-1")));
    EXPECT_EQ(calls(), (Calls{"core.setAllowLAN", "core.connect", "core.getState", "core.setDirectDomains", "core.stop",
                              "core.getState"}));
    // The core's English text is no user text: the fixed rules message instead.
    EXPECT_EQ(notices, (std::vector<QString>{"Failed to apply custom rules. Please try again later."}));
    EXPECT_FALSE(state->isConnected());
    EXPECT_EQ(storedString("last_connected_server_42"), "<absent>");
}

// The refusal comes before the first call, so not even allow-LAN reaches the core.
TEST_F(MainScreenStateTest, TogglingAnExpiredServiceDoesNothing)
{
    startScreen(appDataOf({"jp-1"}, true));
    run(state->_toggleConnection("jp-1"));
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(state->isConnecting());
}

TEST_F(MainScreenStateTest, SystemProxyFollowsTunModeAndTheAutomaticSetting)
{
    struct Case {
        bool tun;
        bool autoProxy;
        Calls onConnect;
    };
    // With the automatic setting on, the proxy is enabled whether TUN is on or off. With it off,
    // TUN decides: without TUN the proxy is actively disabled, with TUN it is left as it is and
    // only read.
    const std::vector<Case> cases = {
        {false, true, {"system_proxy.enable", "system_proxy.isActive"}},
        {false, false, {"system_proxy.disable", "system_proxy.isActive"}},
        {true, true, {"system_proxy.enable", "system_proxy.isActive"}},
        {true, false, {"system_proxy.isActive"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("tun ") + (c.tun ? "on" : "off") + ", auto " + (c.autoProxy ? "on" : "off"));
        // The store outlives the cases, so both values are written each time; a value left from
        // the case before would otherwise decide this one.
        prefs()->setBool(kPrefTunEnabled, c.tun);
        prefs()->setBool(kPrefSystemProxyAutoEnabled, c.autoProxy);
        startScreen();
        run(state->_toggleConnection("jp-1"));
        Calls proxyCalls;
        // rfind() with position 0 can match only at the start, which makes this a prefix test.
        for (const auto &name : calls())
            if (name.rfind("system_proxy.", 0) == 0)
                proxyCalls.push_back(name);
        EXPECT_EQ(proxyCalls, c.onConnect);
        clearCalls();
        // The same call now disconnects. The sequence is the same for all four cases, even for
        // those where the connect had enabled nothing.
        run(state->_toggleConnection("jp-1"));
        EXPECT_EQ(calls(), (Calls{"core.stop", "core.getState", "system_proxy.disable", "system_proxy.isActive",
                                  "system_proxy.restoreIfNeeded"}));
        EXPECT_FALSE(state->isConnected());
        state->dispose();
        settle();
    }
}

// ---- Disconnect -------------------------------------------------------------------

TEST_F(MainScreenStateTest, DisconnectWhoseStopHangsTimesOutAndStillRestoresTheProxy)
{
    connectedScreen();
    core.answerOnce("stop", ScriptedAnswer::never());
    auto outcome = vorn::test::start(state->_toggleConnection("jp-1"));
    // The stop is given 10 s: at 9.9 s the flow still waits, and the next 200 ms take it past the
    // limit.
    clock->advance(std::chrono::milliseconds(9900));
    EXPECT_FALSE(outcome->done);
    clock->advance(std::chrono::milliseconds(200));
    settle();
    EXPECT_TRUE(outcome->done);
    // No getState and no disable follow a stop that never answered. The core may still be carrying
    // traffic, so the screen keeps saying connected; only the restore is sent.
    EXPECT_EQ(calls(), (Calls{"core.stop", "system_proxy.restoreIfNeeded"}));
    EXPECT_EQ(notices, (std::vector<QString>{"Disconnect timed out. Please try again later."}));
    EXPECT_TRUE(state->isConnected());
    EXPECT_FALSE(state->isConnecting());
}

TEST_F(MainScreenStateTest, DisconnectWaitsFiveSecondsForTheCoreToLetGo)
{
    connectedScreen();
    // The core answers "stop" but stays connected.
    core.answerOnce("stop", ScriptedAnswer::value(""));
    // The name passed matches no server, and the stop is sent all the same: the disconnect goes by
    // the connection and not by the name.
    const bool disconnected = run(state->_disconnectVpnIfConnected("unused"));
    EXPECT_FALSE(disconnected);
    const Calls all = calls();
    EXPECT_EQ(all.front(), "core.stop");
    EXPECT_EQ(all.back(), "system_proxy.restoreIfNeeded");
    // One poll every 300 ms for 5 s.
    const auto polls = std::count(all.begin(), all.end(), "core.getState");
    // 5000 / 300 is about 16.7, and the range leaves room for a poll at either end of the wait.
    EXPECT_TRUE(polls >= 16 && polls <= 18) << polls;
    EXPECT_EQ(notices, (std::vector<QString>{"Disconnect timed out. Please try again later."}));
    EXPECT_TRUE(state->isConnected());
}

TEST_F(MainScreenStateTest, DisconnectIsRefusedWhileSwitchingOrConnecting)
{
    connectedScreen();
    // Held so that the switch is still under way when the plan switch asks to disconnect.
    hold("core.setTagAndMode");
    state->_onSelectedServerIndexChanged(1);
    settle();
    EXPECT_TRUE(state->isSwitchingNode());
    EXPECT_FALSE(run(state->_prepareForPlanSwitch()));
    EXPECT_EQ(notices, (std::vector<QString>{"Switching node. Please try again later."}));
    release(0);
    settle();
    EXPECT_FALSE(state->isSwitchingNode());

    // The first half left the fake core connected, and a new screen would adopt that connection in
    // its bootstrap; the second half needs a disconnected start.
    fakeCore->connected = false;
    startScreen();
    hold("core.connect");
    vorn::platform::detach(state->_toggleConnection("jp-1"));
    settle();
    EXPECT_FALSE(run(state->_prepareForPlanSwitch()));
    EXPECT_EQ(notices, (std::vector<QString>{"Connecting. Please try again later."}));
    EXPECT_EQ(core.callCount("stop"), 0u);
    // Releasing a call leaves its place in the list, so number 0 is the switch already let go and
    // the connect is the last entry. It is let through so that no flow is left hanging at the end
    // of the test.
    release(parkedCount() - 1);
    settle();
}

TEST_F(MainScreenStateTest, PlanSwitchDisconnectsFirst)
{
    connectedScreen();
    EXPECT_TRUE(run(state->_prepareForPlanSwitch()));
    EXPECT_FALSE(state->isConnected());
    EXPECT_FALSE(fakeCore->connected);
    // A screen without a connection is ready for the switch at once, with no call to the core.
    startScreen();
    EXPECT_TRUE(run(state->_prepareForPlanSwitch()));
    EXPECT_TRUE(calls().empty());
}

// ---- Node and mode switches -------------------------------------------------------

TEST_F(MainScreenStateTest, ThreeModeChangesWithinTheDebounceSendOneSwitchWithTheLastMode)
{
    // Each run() also settles for 200 ms, so the changes lie about 400 ms apart and about a second
    // has passed when the journal is still found empty.
    connectedScreen();
    run(state->_onProxyModeChanged("global"));
    clock->advance(std::chrono::milliseconds(200));
    run(state->_onProxyModeChanged("rule"));
    clock->advance(std::chrono::milliseconds(200));
    run(state->_onProxyModeChanged("global"));
    EXPECT_TRUE(state->pendingModeSwitchActive());
    EXPECT_TRUE(calls().empty());
    clock->advance(std::chrono::milliseconds(500));
    settle();
    // A mode switch applies the system proxy again once the core has accepted it. The server stays
    // "jp-1"; only the mode changes.
    EXPECT_EQ(calls(), (Calls{"core.setTagAndMode", "system_proxy.enable", "system_proxy.isActive"}));
    EXPECT_EQ(argumentOf(core, "setTagAndMode", "mode"), "global");
    EXPECT_EQ(argumentOf(core, "setTagAndMode", "tag"), "jp-1");
    EXPECT_EQ(state->connectedProxyMode(), std::optional<QString>("global"));
    EXPECT_EQ(storedString("proxy_mode"), "global");
    EXPECT_FALSE(state->isSwitchingNode());
}

TEST_F(MainScreenStateTest, AFailedModeSwitchRevertsTheModeAndItsPreference)
{
    connectedScreen();
    core.answerOnce("setTagAndMode", ScriptedAnswer::error("failed", "切换失败"));
    run(state->_onProxyModeChanged("global"));
    // The choice is saved at once, before the debounced switch reaches the core. That is why a
    // failure has to write the old mode back, or the next start would load a mode that was
    // refused.
    EXPECT_EQ(storedString("proxy_mode"), "global");
    clock->advance(std::chrono::milliseconds(500));
    settle();
    EXPECT_EQ(calls(), (Calls{"core.setTagAndMode"}));
    EXPECT_EQ(state->proxyMode(), "rule");
    EXPECT_EQ(storedString("proxy_mode"), "rule");
    EXPECT_EQ(state->connectedProxyMode(), std::optional<QString>("rule"));
    EXPECT_EQ(notices, (std::vector<QString>{"切换失败"}));
    EXPECT_FALSE(state->isSwitchingNode());
}

// Without the cancel, the delayed switch would reach a core that has just been stopped. The second
// that passes here is longer than the debounce.
TEST_F(MainScreenStateTest, ADisconnectCancelsAPendingModeSwitch)
{
    connectedScreen();
    run(state->_onProxyModeChanged("global"));
    run(state->_toggleConnection("jp-1"));
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(core.callCount("setTagAndMode"), 0u);
    EXPECT_FALSE(state->pendingModeSwitchActive());
}

TEST_F(MainScreenStateTest, NodeSwitchMovesTheConnectionAndSavesTheServer)
{
    connectedScreen();
    state->_onSelectedServerIndexChanged(2);
    // Checked before the clock moves: the flag is set within the call itself, so a disconnect
    // asked for right afterwards is already refused.
    EXPECT_TRUE(state->isSwitchingNode());
    settle();
    EXPECT_EQ(calls(), (Calls{"core.setTagAndMode"}));
    EXPECT_EQ(argumentOf(core, "setTagAndMode", "tag"), "sg-1");
    EXPECT_EQ(state->connectedServerIndex(), 2);
    EXPECT_EQ(storedString("last_connected_server_42"), "sg-1");
    EXPECT_FALSE(state->isSwitchingNode());
}

TEST_F(MainScreenStateTest, AFailedNodeSwitchMovesTheSelectionBack)
{
    connectedScreen();
    // An error without a message, so the notice is the general text in the pinned language.
    // Compare the mode switch, where the core's Chinese message is shown as it came.
    core.answerOnce("setTagAndMode", ScriptedAnswer::error("failed"));
    state->_onSelectedServerIndexChanged(1);
    settle();
    EXPECT_EQ(state->selectedServerIndex(), 0);
    EXPECT_EQ(state->connectedServerIndex(), 0);
    EXPECT_EQ(notices, (std::vector<QString>{"Failed to switch node. Please try again later."}));
    EXPECT_FALSE(state->isSwitchingNode());
}

// The two replies arrive in the wrong order. A late failure may undo only its own switch; if it
// moved the selection back, the screen would show a server that the core has already left.
TEST_F(MainScreenStateTest, AnOlderNodeSwitchThatFailsAfterANewerOneDoesNotRevertTheSelection)
{
    connectedScreen();
    hold("core.setTagAndMode");
    state->_onSelectedServerIndexChanged(1);
    settle();
    state->_onSelectedServerIndexChanged(2);
    settle();
    // Both calls have reached the channel, so the second switch doesn't wait for the first.
    ASSERT_EQ(parkedCount(), 2u);
    EXPECT_EQ(state->serverSwitchGeneration(), 2);
    // The newer switch succeeds first, then the older one fails.
    release(1);
    settle();
    EXPECT_EQ(state->connectedServerIndex(), 2);
    EXPECT_FALSE(state->isSwitchingNode());
    // The answer is picked when a held call is released, so setting it now hits the older switch,
    // although that call was made first.
    core.answerOnce("setTagAndMode", ScriptedAnswer::error("failed", "旧的切换失败"));
    release(0);
    settle();
    EXPECT_EQ(state->selectedServerIndex(), 2);
    EXPECT_EQ(state->connectedServerIndex(), 2);
    EXPECT_FALSE(state->isSwitchingNode());
}

TEST_F(MainScreenStateTest, SelectingWhileDisconnectedOnlyMovesTheSelection)
{
    startScreen();
    state->_onSelectedServerIndexChanged(2);
    // The list has three servers, so the valid indexes are 0 to 2; the calls with 7 and -1 leave
    // the selection at 2.
    state->_onSelectedServerIndexChanged(7); // outside the list
    state->_onSelectedServerIndexChanged(-1);
    settle();
    EXPECT_EQ(state->selectedServerIndex(), 2);
    EXPECT_EQ(state->serverSwitchGeneration(), 0);
    EXPECT_TRUE(calls().empty());
}

// ---- Settings ---------------------------------------------------------------------

TEST_F(MainScreenStateTest, APortChangeWhileConnectedMovesTheSystemProxyAndAsksForAReconnect)
{
    connectedScreen();
    // The system proxy and the marker move to 7910 at once while the core still listens on the old
    // port, which is why the notice asks for a reconnect.
    run(state->_onProxyPortChanged(7910));
    EXPECT_EQ(calls(), (Calls{"system_proxy.enable", "system_proxy.isActive"}));
    EXPECT_EQ(argumentOf(systemProxy, "enable", "port"), "7910");
    EXPECT_EQ(state->proxyPort(), 7910);
    EXPECT_EQ(portMarker(), "7910");
    EXPECT_EQ(prefs()->getInt(kPrefProxyPort), std::optional<int64_t>(7910));
    EXPECT_EQ(notices, (std::vector<QString>{"Port updated. Reconnect for changes to take effect."}));
    // The running core keeps its port until the next connect.
    EXPECT_EQ(fakeCore->port, 7897);
}

TEST_F(MainScreenStateTest, APortChangeWhileDisconnectedOnlyStoresThePort)
{
    startScreen();
    // 7897 is the port already set, so this first call changes nothing. Both calls stay silent:
    // without a connection there is no proxy to move and no reconnect to ask for.
    run(state->_onProxyPortChanged(7897));
    run(state->_onProxyPortChanged(8080));
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(state->proxyPort(), 8080);
    EXPECT_EQ(portMarker(), "8080");
}

TEST_F(MainScreenStateTest, AFailedAllowLanPushSetsTheSwitchAndTheStoredValueBack)
{
    startScreen();
    core.answerOnce("setAllowLAN", ScriptedAnswer::value(R"({"error":"局域网设置失败"})"));
    run(state->_onAllowLanEnabledChanged(true));
    EXPECT_EQ(calls(), (Calls{"core.setAllowLAN"}));
    // The switch and the stored value are checked apart, because the rejection has to undo both; a
    // value left in the store would be pushed to the core again at the next start.
    EXPECT_FALSE(state->allowLanEnabled());
    EXPECT_FALSE(DesktopPrefs::loadAllowLanEnabled());
    EXPECT_EQ(notices, (std::vector<QString>{"局域网设置失败"}));

    // The rejection was used up by the first attempt, so this one meets the standing answer and is
    // kept.
    run(state->_onAllowLanEnabledChanged(true));
    EXPECT_TRUE(state->allowLanEnabled());
    EXPECT_TRUE(DesktopPrefs::loadAllowLanEnabled());
}

TEST_F(MainScreenStateTest, TurningTunOnNeedsTheHelper)
{
    connectedScreen();
    // A one-shot refusal: the second attempt below finds the helper ready. The refusal leaves the
    // setting and the marker untouched, so nothing has to be undone.
    vpnTunnel.answerOnce("ensureHelperService", ScriptedAnswer::value(false));
    run(state->_onWintunEnabledChanged(true));
    EXPECT_FALSE(state->wintunEnabled());
    EXPECT_FALSE(std::filesystem::exists(shared() / "isTunMode"));
    EXPECT_EQ(notices, (std::vector<QString>{"TUN 服务未就绪，请重试或关闭 TUN 模式"}));
    EXPECT_TRUE(debug.contains("[MainScreen] TUN helper service is not available"));

    clearCalls();
    run(state->_onWintunEnabledChanged(true));
    EXPECT_EQ(calls(), (Calls{"vpn_tunnel.ensureHelperService", "system_proxy.enable", "system_proxy.isActive"}));
    EXPECT_TRUE(state->wintunEnabled());
    EXPECT_EQ(prefs()->getBool(kPrefTunEnabled), std::optional<bool>(true));
    EXPECT_TRUE(std::filesystem::exists(shared() / "isTunMode"));

    clearCalls();
    run(state->_onWintunEnabledChanged(false));
    // Turning TUN off doesn't ask for the helper. The proxy is applied again both ways, because
    // its rule depends on TUN.
    EXPECT_EQ(calls(), (Calls{"system_proxy.enable", "system_proxy.isActive"}));
    EXPECT_EQ(prefs()->getBool(kPrefTunEnabled), std::optional<bool>(false));
    EXPECT_FALSE(std::filesystem::exists(shared() / "isTunMode"));
}

TEST_F(MainScreenStateTest, TheAutomaticSystemProxySwitchUpdatesTheProxyAndItsMarker)
{
    connectedScreen();
    run(state->_onSystemProxyAutoEnabledChanged(false));
    // TUN is off here, so switching the automatic proxy off sends a disable, as a connect with the
    // same two settings does.
    EXPECT_EQ(calls(), (Calls{"system_proxy.disable", "system_proxy.isActive"}));
    EXPECT_TRUE(std::filesystem::exists(shared() / "disabledSystemProxy"));
    EXPECT_FALSE(state->systemProxyAutoEnabled());
    EXPECT_FALSE(state->showsSystemProxyTag());
}

TEST_F(MainScreenStateTest, ConnectAtLaunchSwitchesLaunchAtLoginFirst)
{
    startScreen();
    run(state->_onAutoConnectOnLaunchChanged(true));
    EXPECT_EQ(calls(), (Calls{"desktop_launch.setLaunchAtLoginEnabled"}));
    EXPECT_EQ(argumentOf(desktopLaunch, "setLaunchAtLoginEnabled", "enabled"), "true");
    EXPECT_TRUE(state->autoConnectOnLaunch());
    EXPECT_EQ(prefs()->getBool(kPrefAutoConnectOnLaunch), std::optional<bool>(true));

    // The system's launch setting is changed before the preference is stored. When that fails, the
    // exception leaves the flow early and the switch and the stored value keep their old "true".
    desktopLaunch.answerOnce("setLaunchAtLoginEnabled", ScriptedAnswer::error("failed", "无法设置"));
    try {
        run(state->_onAutoConnectOnLaunchChanged(false));
        // Reached only if run() returned without throwing.
        ADD_FAILURE() << "no DesktopLaunchException";
    } catch (const DesktopLaunchException &e) {
        EXPECT_EQ(e.message(), "无法设置");
    }
    EXPECT_TRUE(state->autoConnectOnLaunch());
    EXPECT_EQ(prefs()->getBool(kPrefAutoConnectOnLaunch), std::optional<bool>(true));
}

// ---- Account data -----------------------------------------------------------------

TEST_F(MainScreenStateTest, ARefreshKeepsTheSelectedServerByName)
{
    struct Case {
        const char *name;
        std::vector<std::string> servers;
        int selectedBefore;
        int selectedAfter;
    };
    // The name decides first: "jp-1" moves from 0 to 2 in the reversed list. If the name is gone,
    // the index stays while it is inside the new list (1 of 3) and becomes 0 otherwise (2 of 1).
    // With an empty list it is 0 as well, so an index of 0 doesn't prove that a server exists.
    const std::vector<Case> cases = {
        {"reordered", {"sg-1", "us-1", "jp-1"}, 0, 2},
        {"gone, index still inside", {"de-1", "fr-1", "nl-1"}, 1, 1},
        {"gone, index outside", {"de-1"}, 2, 0},
        {"no server", {}, 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        startScreen();
        state->_onSelectedServerIndexChanged(c.selectedBefore);
        core.answerOnce("getForceAppData", ScriptedAnswer::value(appDataJson(c.servers).dump()));
        EXPECT_TRUE(run(state->_forceRefreshAppData()));
        EXPECT_EQ(state->selectedServerIndex(), c.selectedAfter);
        EXPECT_EQ(state->appData().visibleServers().size(), c.servers.size());
        EXPECT_FALSE(state->isRefreshingAppData());
        state->dispose();
        settle();
    }
}

TEST_F(MainScreenStateTest, RefreshShowsTheSpinnerAndRunsOneAtATime)
{
    startScreen();
    hold("core.getForceAppData");
    auto first = vorn::test::start(state->_forceRefreshAppData());
    settle();
    EXPECT_TRUE(state->isRefreshingAppData());
    // The second refresh is turned away and not queued: it returns false while the first is still
    // held, and the count below stays at one.
    EXPECT_FALSE(run(state->_refreshAppDataFromCore()));
    release(0);
    settle();
    EXPECT_TRUE(first->get());
    EXPECT_FALSE(state->isRefreshingAppData());
    EXPECT_EQ(core.callCount("getForceAppData"), 1u);
}

TEST_F(MainScreenStateTest, AnUnauthorizedRefreshSignsOutAndTellsWhy)
{
    for (const auto locale : {QLocale::English, QLocale::Chinese}) {
        // This pin takes over from the fixture's and clears the provider when it goes; the next
        // pass sets its own.
        PinnedLanguage pinned{QLocale(locale)};
        // The reset forgets that the core was started, so the startup has to be run again before a
        // screen can use it, as in the fixture's constructor.
        resetSingletons();
        runTask(CoreRequest::startup());
        kit::Navigator navigator;
        rootNavigatorKey.attach(&navigator);
        navigator.pushPage(new QWidget);
        bool signedOut = false;
        // Takes the place of the sign-in screen: it notes the request and swaps the root page. It
        // captures locals of this pass by reference, so it must not be called after the pass ends.
        shellSeams().replaceRootWithSignIn = [&] {
            signedOut = true;
            navigator.replaceAll(new QWidget);
            return true;
        };
        core.answer("setAccessToken", ScriptedAnswer::value(""));
        connectedScreen();
        // The 401 sits inside a successful channel answer, as the status of the account request.
        // Here it ends the whole session, unlike the 401 of the account session's own request,
        // which only drops a token.
        core.answerOnce("getForceAppData", ScriptedAnswer::value(R"({"status_code":401,"body":"{}"})"));
        EXPECT_FALSE(run(state->_refreshAppDataFromCore(), std::chrono::seconds(20)));
        // The sign-out goes on after the refresh has returned its false, so it gets a further
        // second to stop the core and replace the page.
        settle(std::chrono::seconds(1));
        EXPECT_TRUE(signedOut);
        EXPECT_FALSE(fakeCore->connected);
        EXPECT_EQ(core.lastCall("setAccessToken")->argument("token")->asString()->size(), 0u);
        ASSERT_FALSE(notices.empty());
        // Other notices may come before it, so only the last one is compared.
        EXPECT_EQ(notices.back(), locale == QLocale::English ? "Your session has expired. Please sign in again."
                                                             : "登录已过期，请重新登录");
        state->dispose();
        settle();
        notices.clear();
    }
}

TEST_F(MainScreenStateTest, AnExpiredAccountSessionOnlyForgetsItsToken)
{
    startScreen();
    run(saveAccountSessionToken("session-1"));
    run(saveSavedService(vorn::test::testService()));
    // The body is JSON carried as a string inside the envelope, so the status appears twice, once
    // for the transport and once in the answer itself.
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["status_code"] = 401;
    envelope["body"] = R"({"code":401,"message":"expired"})";
    core.answer("request", ScriptedAnswer::value(envelope.dump()));
    // The refresh still counts as successful, because the server list was loaded; the account
    // session is handled beside it and doesn't decide the result.
    EXPECT_TRUE(run(state->_forceRefreshAppData()));
    settle();
    EXPECT_EQ(run(loadAccountSessionToken()), std::nullopt);
    EXPECT_TRUE(run(loadSavedService()).has_value());
    EXPECT_TRUE(debug.contains("[MainScreen] Account session expired; WHMCS pages require re-login"));
    EXPECT_TRUE(state->shown());
}

// Without a connection no switch is armed. The stored mode reaches the core as an argument of the
// next connect.
TEST_F(MainScreenStateTest, AModeChangeWhileDisconnectedOnlyStoresTheMode)
{
    startScreen();
    run(state->_onProxyModeChanged("global"));
    settle(std::chrono::seconds(1)); // past the switch's debounce
    EXPECT_EQ(state->proxyMode(), "global");
    EXPECT_EQ(storedString("proxy_mode"), "global");
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(state->isSwitchingNode());
}

TEST_F(MainScreenStateTest, TheTrayIconSwitchStoresTheSettingBothWays)
{
    startScreen();
    run(state->_onTrayIconVisibleChanged(false));
    EXPECT_FALSE(state->trayIconVisible());
    EXPECT_EQ(prefs()->getBool(kPrefTrayIconVisible), std::optional<bool>(false));
    run(state->_onTrayIconVisibleChanged(true));
    EXPECT_TRUE(state->trayIconVisible());
    EXPECT_EQ(prefs()->getBool(kPrefTrayIconVisible), std::nullopt); // the default is kept by removing the key
    EXPECT_TRUE(calls().empty());
}

// Only a 401 says that the session is over. A 503 may pass, so the token is kept for a later try
// and the user needn't sign in again.
TEST_F(MainScreenStateTest, AFailedAccountSessionRefreshKeepsTheToken)
{
    startScreen();
    run(saveAccountSessionToken("session-1"));
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["status_code"] = 503;
    envelope["body"] = R"({"code":503,"message":"busy"})";
    core.answer("request", ScriptedAnswer::value(envelope.dump()));
    EXPECT_TRUE(run(state->_forceRefreshAppData()));
    settle();
    EXPECT_EQ(run(loadAccountSessionToken()), std::optional<QString>("session-1"));
    EXPECT_TRUE(debug.contains("[MainScreen] Account session refresh failed; will retry later"));
    EXPECT_TRUE(state->shown());
}

// ---- The screen going away --------------------------------------------------------

TEST_F(MainScreenStateTest, FlowsThatOutliveTheScreenTouchNothing)
{
    // Each flow is frozen at its held call, the screen is taken away, and the call is then let
    // through. What the flow does after that must not show in the state or in a notice.
    struct Flow {
        const char *name;
        const char *heldCall;
        bool connectedFirst;
        std::function<void(MainScreenState &)> begin;
    };
    const std::vector<Flow> flows = {
        {"connect", "core.connect", false,
         [](MainScreenState &s) { vorn::platform::detach(s._toggleConnection("jp-1")); }},
        {"disconnect", "core.stop", true,
         [](MainScreenState &s) { vorn::platform::detach(s._toggleConnection("jp-1")); }},
        {"node switch", "core.setTagAndMode", true, [](MainScreenState &s) { s._onSelectedServerIndexChanged(1); }},
        {"refresh", "core.getForceAppData", false,
         [](MainScreenState &s) { vorn::platform::detach(s._forceRefreshAppData()); }},
        {"tun on", "vpn_tunnel.ensureHelperService", false,
         [](MainScreenState &s) { vorn::platform::detach(s._onWintunEnabledChanged(true)); }},
        {"allow lan", "core.setAllowLAN", false,
         [](MainScreenState &s) { vorn::platform::detach(s._onAllowLanEnabledChanged(true)); }},
    };
    for (const auto &flow : flows) {
        SCOPED_TRACE(flow.name);
        // Held names and parked calls outlast a case. Left in place, they could stop the next
        // bootstrap, and release(0) would pick an old call.
        journal->held.clear();
        journal->parked.clear();
        auto screenObject = std::make_unique<QObject>();
        startScreen(appDataOf({"jp-1", "us-1", "sg-1"}), screenObject.get());
        if (flow.connectedFirst) {
            run(state->_toggleConnection("jp-1"));
            ASSERT_TRUE(state->isConnected());
        }
        // Set after the start, because the bootstrap sends allow-LAN too and would use the answer
        // up. A failure is chosen as it has the most to undo: the switch, the stored value and a
        // notice.
        if (std::string(flow.name) == "allow lan")
            core.answerOnce("setAllowLAN", ScriptedAnswer::value(R"({"error":"局域网设置失败"})"));
        hold(flow.heldCall);
        flow.begin(*state);
        settle();
        ASSERT_EQ(parkedCount(), 1u);

        // Taken in mid-flow, so some flags may be set: a held connect has connecting at true, and
        // it has to stay so, since no one is left to look at it.
        const bool connected = state->isConnected();
        const bool connecting = state->isConnecting();
        const bool switching = state->isSwitchingNode();
        const bool refreshing = state->isRefreshingAppData();
        const int selected = state->selectedServerIndex();
        const int connectedIndex = state->connectedServerIndex();
        const bool tun = state->wintunEnabled();
        const bool lan = state->allowLanEnabled();

        // The screen goes: its object is destroyed and the screen drops its state.
        int lateRedraws = 0;
        QObject::connect(state.get(), &MainScreenState::changed, [&lateRedraws] { ++lateRedraws; });
        std::weak_ptr<MainScreenState> weak = state;
        // The state learns that its screen is gone from the destruction of this object, not from a
        // call to dispose().
        screenObject.reset();
        EXPECT_FALSE(weak.lock()->shown());
        // Empties the fixture's pointer, so that neither the next startScreen() nor the destructor
        // keeps the state alive or disposes it.
        auto survivor = std::exchange(state, nullptr);
        notices.clear();
        survivor.reset();
        EXPECT_FALSE(weak.expired()) << "the suspended flow holds the state";
        // Kept here only to read the fields once the flow has ended.
        auto still = weak.lock();

        release(0);
        // Longer than the 10 s given to a stop, so a timer of that length can't be what still
        // holds the flow.
        settle(std::chrono::seconds(12));
        ASSERT_TRUE(still);
        // The one owner left is the local pointer; a higher count would mean that a flow, timer or
        // callback still holds the state.
        EXPECT_EQ(still.use_count(), 1) << "the flows let go of the state once they end";
        EXPECT_EQ(still->isConnected(), connected);
        EXPECT_EQ(still->isConnecting(), connecting);
        EXPECT_EQ(still->isSwitchingNode(), switching);
        EXPECT_EQ(still->isRefreshingAppData(), refreshing);
        EXPECT_EQ(still->selectedServerIndex(), selected);
        EXPECT_EQ(still->connectedServerIndex(), connectedIndex);
        EXPECT_EQ(still->wintunEnabled(), tun);
        EXPECT_EQ(still->allowLanEnabled(), lan);
        EXPECT_EQ(lateRedraws, 0);
        EXPECT_TRUE(notices.empty());
        still.reset();
        EXPECT_TRUE(weak.expired()) << "the state is freed once its flows end";
        // A connect let through above did reach the fake core; the next case's bootstrap would
        // otherwise find that connection and adopt it.
        fakeCore->connected = false;
    }
}

// Leaving the screen is not a disconnect: no stop is sent, and a later screen can find the running
// core again.
TEST_F(MainScreenStateTest, TheScreenGoingAwayRestoresTheSystemProxyAndKeepsTheConnection)
{
    connectedScreen();
    state->dispose();
    settle();
    EXPECT_EQ(calls(), (Calls{"system_proxy.restoreIfNeeded"}));
    EXPECT_TRUE(fakeCore->connected);
    EXPECT_FALSE(state->appDataWatchActive());
    EXPECT_FALSE(state->systemProxyPollActive());
}

TEST_F(MainScreenStateTest, ResumingReadsTheSystemProxyStatus)
{
    startScreen();
    *proxyActive = true;
    int redraws = 0;
    QObject::connect(state.get(), &MainScreenState::changed, [&redraws] { ++redraws; });
    // The proxy may have been changed while the app was in the background, so a resume reads it at
    // once instead of waiting for the 30 s poll. One changed value gives one redraw.
    state->didChangeAppLifecycleState(AppLifecycleState::resumed);
    settle();
    EXPECT_EQ(calls(), (Calls{"system_proxy.isActive"}));
    EXPECT_TRUE(state->systemProxyActive());
    EXPECT_TRUE(state->showsSystemProxyTag());
    EXPECT_EQ(redraws, 1);
    // On detach the system proxy is put back, so that the system isn't left pointing at a port
    // that no longer answers.
    state->didChangeAppLifecycleState(AppLifecycleState::detached);
    settle();
    EXPECT_EQ(calls().back(), "system_proxy.restoreIfNeeded");
}

} // namespace
