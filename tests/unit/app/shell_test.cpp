/*
 * Drives the desktop shell through logout, shutdown, closing, language changes and exit, with
 * fakes for the window, the tray icon and the host. The fixture puts the fakes and seams into
 * global state, so it resets that state before and after each test. Host calls pass through
 * scripted channels that note their arrival in one journal, which the tests compare to prove the
 * order of steps. Time limits run on a manual clock and pass when a test advances it. Answers are
 * scripted before the action they serve, and `startCore` comes first where the core should count
 * as running.
 */
#include "app/app_locale.h"
#include "app/app_timings.h"
#include "app/core_request.h"
#include "app/desktop_tray.h"
#include "app/main.h"
#include "app/safe_shared_preferences.h"
#include "app/screens/vorn_vpn_app.h"
#include "app/shell_seams.h"
#include "app/system_proxy.h"
#include "platform/app_version.h"
#include "platform/debug_log.h"
#include "platform/system_locale.h"
#include "tests/support/async_helpers.h"
#include "tests/support/qt_printers.h"
#include "tests/support/scripted_channel.h"
#include "tests/support/temp_dir.h"

#include "language_pin.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace vorn::app;
using namespace std::chrono_literals;
using vorn::platform::DebugCapture;
using vorn::platform::EncodableValue;
using vorn::platform::MethodCall;
using vorn::platform::ScriptedAnswer;
using vorn::platform::ScriptedChannel;
using vorn::test::processEventsUntil;
using vorn::test::start;

namespace {

// Replies to "getState". A logout that reads the first goes on to stop the core, then asks again
// until it reads the second or its time runs out.
const char *kConnected = R"({"connected":true,"status":"RUNNING","selectTag":"hk-1"})";
const char *kDisconnected = R"({"connected":false,"status":"IDLE"})";

// The desktop shell against fakes: window, tray icon, locale, version, the
// host's channels (scripted) and a manual clock. Every call that reaches the
// host is written to one journal as "channel method".
struct ShellTest : ::testing::Test {
    // The fixture keeps its own reference to each fake that it hands to the platform layer, so
    // tests can raise events on it and read what the shell did to it.
    std::shared_ptr<vorn::platform::FakeWindowControl> window = std::make_shared<vorn::platform::FakeWindowControl>();
    std::shared_ptr<vorn::platform::FakeTrayIcon> tray = std::make_shared<vorn::platform::FakeTrayIcon>();
    std::shared_ptr<vorn::platform::FakeSystemLocale> locale = std::make_shared<vorn::platform::FakeSystemLocale>();
    ScriptedChannel core{"vornapp/core"};
    ScriptedChannel proxy{kSystemProxyChannel};
    ScriptedChannel lifecycle{kDesktopLifecycleChannel};
    // Stands still while events are processed. Something that finishes without `clock->advance`
    // has therefore not waited for a time limit.
    vorn::platform::ScopedManualClock clock;
    std::vector<std::string> journal;
    // Collects the exit codes that would otherwise end the test process.
    std::vector<int> exitCodes;
    // The seams read this and `trayIconVisible` at the time of each call, so a test may change
    // them after construction but before the step that uses them.
    bool tunEnabled = false;
    bool trayIconVisible = true;
    int sessionsCleared = 0;
    int signInShown = 0;
    int configLoads = 0;

    ShellTest()
    {
        vorn::platform::setWindowControl(window);
        vorn::platform::setTrayIcon(tray);
        vorn::platform::setSystemLocale(locale);
        vorn::platform::setAppVersion(std::make_shared<vorn::platform::FakeAppVersion>(
            vorn::platform::AppVersionInfo{"Vorn VPN", "1.4.2", "42"}));
        // Has to come before the seams are filled in, because it resets them as well.
        resetAll();
        auto &seams = shellSeams();
        seams.loadTunEnabled = [this] { return tunEnabled; };
        seams.loadTrayIconVisible = [this] { return trayIconVisible; };
        seams.clearAuthSession = [this]() -> QCoro::Task<> {
            journal.push_back("session cleared");
            ++sessionsCleared;
            co_return;
        };
        seams.replaceRootWithSignIn = [this] {
            journal.push_back("sign-in page");
            ++signInShown;
            return true;
        };
        seams.loadAppConfig = [this]() -> QCoro::Task<> {
            ++configLoads;
            co_return;
        };
        setApplicationExitForTesting([this](int code) { exitCodes.push_back(code); });
        // A recorded method needs a standing answer, so each name listed here gets one below.
        record(core, "core", {"startup", "getState", "stop", "setAccessToken"});
        record(proxy, "proxy", {"restoreIfNeeded", "clearOnLaunch"});
        record(lifecycle, "lifecycle", {"setDockIconVisible"});
        answer(core, "startup", ScriptedAnswer::value());
        answer(core, "stop", ScriptedAnswer::value(R"({"success":true})"));
        answer(core, "getState", ScriptedAnswer::value(kConnected));
        // Clearing the token fails by default, so the logout tests also show that this failure
        // does not keep the session from being cleared.
        answer(core, "setAccessToken", ScriptedAnswer::error("invalid_token", "token 不能为空"));
        answer(proxy, "restoreIfNeeded", ScriptedAnswer::value());
        answer(proxy, "clearOnLaunch", ScriptedAnswer::value());
        answer(lifecycle, "setDockIconVisible", ScriptedAnswer::value());
    }

    // The controllers are reset while the fakes are still installed, and the fakes are taken out
    // after that.
    ~ShellTest() override
    {
        resetAll();
        setApplicationExitForTesting(nullptr);
        vorn::platform::setWindowControl(nullptr);
        vorn::platform::setTrayIcon(nullptr);
        vorn::platform::setSystemLocale(nullptr);
        vorn::platform::setAppVersion(nullptr);
    }

    static void resetAll()
    {
        DesktopTrayController::resetForTesting();
        SystemProxy::resetForTesting();
        CoreRequest::resetForTesting();
        resetShellSeamsForTesting();
        resetLogoutGuardForTesting();
    }

    // Each method answers from its own script; the journal records the arrival.
    std::map<std::string, std::vector<ScriptedAnswer>> scripts;
    // The lasting answer of each method, used when its queue in `scripts` is empty. Both maps use
    // the journal's keys, such as "core stop".
    std::map<std::string, ScriptedAnswer> standing;
    // Hooks the named methods of a channel to the journal and the scripts. The key is written
    // before the answer is chosen, so a call that is scripted never to answer still shows up in
    // the journal.
    void record(ScriptedChannel &channel, const std::string &name, std::vector<std::string> methods)
    {
        for (const auto &method : methods) {
            const std::string key = name + " " + method;
            channel.answerWith(method, [this, key](const MethodCall &) {
                journal.push_back(key);
                auto &queued = scripts[key];
                // Queued answers go first and are used up one by one. With one connected reply
                // queued and a disconnected one standing, the first read gives connected and later
                // reads give disconnected.
                if (!queued.empty()) {
                    auto next = queued.front();
                    queued.erase(queued.begin());
                    return next;
                }
                return standing.at(key);
            });
        }
    }
    // Sets the lasting answer and replaces an earlier one. The channel is recognised by its
    // address, so it has to be one of the fixture's three.
    void answer(ScriptedChannel &channel, const std::string &method, ScriptedAnswer value)
    {
        const std::string name = &channel == &core ? "core" : &channel == &proxy ? "proxy" : "lifecycle";
        standing.insert_or_assign(name + " " + method, value);
    }
    // Takes the full journal key, "core getState", and not the bare method name that `answer`
    // takes.
    void answerOnce(const std::string &key, ScriptedAnswer value) { scripts[key].push_back(value); }

    // Empties the journal at the end, so the "core startup" entry does not appear in what the
    // tests compare.
    void startCore()
    {
        auto outcome = start(CoreRequest::startup());
        ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
        outcome->get();
        journal.clear();
    }

    void initializeTray()
    {
        auto outcome = start(DesktopTrayController::instance().initialize());
        ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
        outcome->get();
    }

    // Moves the manual clock until the outcome is done; gives the time it took.
    template <typename T>
    vorn::platform::Duration timeUntilDone(const std::shared_ptr<vorn::test::Outcome<T>> &outcome,
                                           vorn::platform::Duration total = 30s)
    {
        // The clock moves in steps of 100 ms, so the result can be up to one step too long. It
        // also returns when `total` has passed without an outcome, so callers check `done`
        // themselves.
        const auto begin = clock->now();
        vorn::test::advanceUntil(
            *clock, [&] { return outcome->done; }, 100ms, total);
        return std::chrono::duration_cast<vorn::platform::Duration>(clock->now() - begin);
    }

    // Looks at the latest call alone, and gives false when there has been none.
    bool dockCallWas(bool visible) const
    {
        const auto call = lifecycle.lastCall("setDockIconVisible");
        return call && *call->argument("visible") == EncodableValue(visible);
    }
};

} // namespace

TEST_F(ShellTest, LogoutWhileConnectedWithTunOffRestoresBeforeStopAndClearsTheSession)
{
    startCore();
    answerOnce("core getState", ScriptedAnswer::value(kConnected));
    // The state reads connected once and disconnected from then on, so the wait after the stop
    // ends at its first read and the clock need not move.
    answer(core, "getState", ScriptedAnswer::value(kDisconnected));
    DebugCapture debug;
    auto outcome = start(performLogout());
    ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
    outcome->get();
    // With TUN off the system proxy is restored before the core stops, so the system no longer
    // points at it when it goes down. The second restore comes after the disconnection.
    EXPECT_EQ(journal, (std::vector<std::string>{"core getState", "proxy restoreIfNeeded", "core stop", "core getState",
                                                 "proxy restoreIfNeeded", "core setAccessToken", "session cleared",
                                                 "sign-in page"}));
    // The token is cleared by sending an empty one. The host refuses it, the log notes that, and
    // the journal still goes on to the cleared session and the sign-in page.
    EXPECT_EQ(*core.lastCall("setAccessToken")->argument("token"), EncodableValue(""));
    EXPECT_TRUE(debug.contains("[Logout] Failed to clear access token: "));
    EXPECT_FALSE(isLogoutRunning());
}

TEST_F(ShellTest, LogoutWithTunOnStopsFirstAndWithoutCoreOnlyRestores)
{
    tunEnabled = true;
    startCore();
    answerOnce("core getState", ScriptedAnswer::value(kConnected));
    answer(core, "getState", ScriptedAnswer::value(kDisconnected));
    auto outcome = start(performLogout());
    ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
    // Only the first four entries are compared, as they hold what TUN changes: the stop comes
    // right after the state read, and the restore waits until the core is disconnected.
    EXPECT_EQ(std::vector<std::string>(journal.begin(), journal.begin() + 4),
              (std::vector<std::string>{"core getState", "core stop", "core getState", "proxy restoreIfNeeded"}));

    // Now the core does not count as started. The logout skips the state read and the stop but
    // still restores the proxy and clears the session.
    CoreRequest::resetForTesting();
    journal.clear();
    auto second = start(performLogout());
    ASSERT_TRUE(processEventsUntil([&] { return second->done; }));
    EXPECT_EQ(journal, (std::vector<std::string>{"proxy restoreIfNeeded", "session cleared", "sign-in page"}));
}

TEST_F(ShellTest, LogoutGivesStopEightSecondsAndTheDisconnectionFive)
{
    startCore();
    answer(core, "stop", ScriptedAnswer::never());
    DebugCapture debug;
    auto outcome = start(performLogout());
    // Waits for the state read, the first restore and the stop. The eight seconds are measured
    // from the stop, so the clock must not move before it has been sent.
    processEventsUntil([&] { return journal.size() >= 3; });
    clock->advance(7900ms);
    // At 7.9 s there is still the one state read from the start: the polling does not begin while
    // the stop is pending. The next 100 ms complete the eight seconds.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "core getState"), 1);
    EXPECT_FALSE(debug.contains("[Logout] stop timed out after tunnel teardown"));
    clock->advance(100ms);
    EXPECT_TRUE(debug.contains("[Logout] stop timed out after tunnel teardown"));
    // The state stays connected: the wait polls for 5 s, then gives up.
    const auto waited = timeUntilDone(outcome);
    ASSERT_TRUE(outcome->done);
    // The range around 5 s leaves room for the steps of the clock and of the polling.
    EXPECT_GE(waited, 4900ms);
    EXPECT_LE(waited, 5300ms);
    EXPECT_TRUE(debug.contains("[Logout] VPN disconnect wait: "));
    EXPECT_EQ(journal.back(), "sign-in page");
    // One restore before the stop and one after the wait, even though the stop hung and the state
    // never changed.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "proxy restoreIfNeeded"), 2);
}

TEST_F(ShellTest, AFailedStateReadCountsAsConnected)
{
    startCore();
    // The first read fails. Taking that for disconnected could leave a running core behind, so the
    // logout sends the stop as well.
    answerOnce("core getState", ScriptedAnswer::error("failed", "x"));
    answer(core, "getState", ScriptedAnswer::value(kDisconnected));
    DebugCapture debug;
    auto outcome = start(disconnectVpnIfConnectedOnLogout());
    ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
    EXPECT_TRUE(debug.contains("[Logout] Failed to read connection state: "));
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "core stop"), 1);
}

TEST_F(ShellTest, SecondLogoutReturnsAtOnceAndAFailureStillRestoresAndClearsTheGuard)
{
    startCore();
    // A stop that hangs keeps the first logout running, so the second one meets the guard.
    answer(core, "stop", ScriptedAnswer::never());
    auto first = start(performLogout());
    auto second = start(performLogout());
    // The second call returns without doing anything while the first is still under way; the count
    // below confirms that the session was cleared once.
    EXPECT_TRUE(second->done);
    EXPECT_FALSE(first->done);
    EXPECT_TRUE(isLogoutRunning());
    timeUntilDone(first);
    EXPECT_EQ(sessionsCleared, 1);

    journal.clear();
    // Makes the logout itself throw. The exception has to reach the caller, but the proxy is
    // restored as the last step and the guard is released, so another logout can start.
    shellSeams().loadTunEnabled = []() -> bool { throw std::runtime_error("store broken"); };
    answer(core, "getState", ScriptedAnswer::value(kConnected));
    auto failing = start(performLogout());
    timeUntilDone(failing);
    ASSERT_TRUE(failing->done);
    EXPECT_THROW(failing->get(), std::runtime_error);
    EXPECT_EQ(journal.back(), "proxy restoreIfNeeded");
    EXPECT_FALSE(isLogoutRunning());
}

TEST_F(ShellTest, FastShutdownSendsStopAndDoesNotWait)
{
    startCore();
    answer(core, "stop", ScriptedAnswer::never());
    answer(proxy, "restoreIfNeeded", ScriptedAnswer::value());
    auto outcome = start(shutdownDesktopAppOnExit());
    // The stop never answers and the clock does not move, so finishing here shows that the
    // shutdown does not wait for it.
    ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
    // The stop and the second restore come after the shutdown has returned.
    ASSERT_TRUE(processEventsUntil([&] { return journal.size() >= 4; })) << journal.size();
    EXPECT_EQ(journal[0], "core getState");
    EXPECT_EQ(journal[1], "proxy restoreIfNeeded");
    // The stop is looked for anywhere in the journal, because it is sent without waiting and its
    // place after the first two entries is not fixed.
    EXPECT_NE(std::find(journal.begin(), journal.end(), "core stop"), journal.end());
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "proxy restoreIfNeeded"), 2);
}

TEST_F(ShellTest, InitializeSetsUpWindowTrayAndMenu)
{
    // Pinned before the tray is set up, since that is when the title and the labels are first
    // built.
    vorn::test::PinnedLanguage chinese(QLocale(QLocale::Chinese));
    initializeTray();
    auto &controller = DesktopTrayController::instance();
    EXPECT_TRUE(controller.initialized());
    EXPECT_TRUE(window->isPreventClose());
    EXPECT_EQ(window->title(), QStringLiteral("沃恩加速器 v1.4.2"));
    EXPECT_EQ(tray->icon, QStringLiteral("assets/tray_icon_disconnected.png"));
    EXPECT_EQ(tray->toolTip, QStringLiteral("沃恩加速器"));
    ASSERT_EQ(tray->menu.size(), 3u);
    EXPECT_EQ(tray->menu[0], (vorn::platform::TrayMenuItem{"show_window", QStringLiteral("显示主窗口")}));
    EXPECT_TRUE(tray->menu[1].isSeparator());
    EXPECT_EQ(tray->menu[2], (vorn::platform::TrayMenuItem{"exit_app", QStringLiteral("退出")}));
    EXPECT_EQ(controller.shutdownHook() != nullptr, true);

    // The second call repeats the state and must not set the icon again: the history holds three
    // entries, the first icon and one for each real change.
    controller.updateConnectionState(true);
    controller.updateConnectionState(true);
    controller.updateConnectionState(false);
    EXPECT_EQ(tray->iconHistory,
              (std::vector<QString>{"assets/tray_icon_disconnected.png", "assets/tray_icon_connected.png",
                                    "assets/tray_icon_disconnected.png"}));
}

TEST_F(ShellTest, LabelsFollowTheLanguageAndThePreviousLocaleListenerStillRuns)
{
    int earlierListenerCalls = 0;
    // Installed before the tray controller adds its own listener. The controller has to pass the
    // change on to this one instead of replacing it.
    locale->setLocaleChangedCallback([&] { ++earlierListenerCalls; });
    auto chinese = std::make_unique<vorn::test::PinnedLanguage>(QLocale(QLocale::Chinese));
    initializeTray();
    chinese.reset();
    vorn::test::PinnedLanguage english(QLocale(QLocale::English));
    // Raises the change event, after which the title, the tooltip and the menu have to be rebuilt
    // in the language now pinned.
    locale->change(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(earlierListenerCalls, 1);
    EXPECT_EQ(window->title(), QStringLiteral("Vorn VPN v1.4.2"));
    EXPECT_EQ(tray->toolTip, QStringLiteral("Vorn VPN"));
    EXPECT_EQ(tray->menu[0].label, QStringLiteral("Show main window"));
    EXPECT_EQ(tray->menu[2].label, QStringLiteral("Exit"));
}

TEST_F(ShellTest, CloseWithTrayHidesToTrayAndAClickBringsEverythingBack)
{
    initializeTray();
    auto &controller = DesktopTrayController::instance();
    QSignalSpy visibility(&controller, &DesktopTrayController::mainWindowVisibleChanged);
    window->simulateClose();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(controller.mainWindowVisible());
    ASSERT_EQ(visibility.count(), 1);
    EXPECT_FALSE(visibility.at(0).at(0).toBool());
    // The dock call goes out over a channel and arrives later than the change of the window, so
    // the test waits for it before reading its argument.
    ASSERT_TRUE(processEventsUntil([&] { return lifecycle.callCount("setDockIconVisible") == 1; }));
    EXPECT_TRUE(dockCallWas(false));

    tray->simulateMouseDown();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->focusCount, 1);
    EXPECT_TRUE(controller.mainWindowVisible());
    ASSERT_TRUE(processEventsUntil([&] { return lifecycle.callCount("setDockIconVisible") == 2; }));
    EXPECT_TRUE(dockCallWas(true));

    tray->simulateRightMouseDown();
    EXPECT_EQ(tray->popUpCount, 1);
    // A key that is not in the menu is ignored; above all it must not end the application.
    tray->simulateMenuClick("unknown");
    EXPECT_TRUE(exitCodes.empty());
    window->simulateFocus();
    // One load in total, although the window has been focused by the tray click and by this event.
    EXPECT_EQ(configLoads, 1);
    EXPECT_TRUE(exitCodes.empty());
}

TEST_F(ShellTest, TurningTheTrayIconOffShowsTheDockAndLetsCloseEndTheApplication)
{
    initializeTray();
    auto &controller = DesktopTrayController::instance();
    // Set before the icon is turned off, so that turning it back on has to bring up the connected
    // icon and not the one from the start.
    controller.updateConnectionState(true);
    auto off = start(controller.setTrayIconVisible(false));
    ASSERT_TRUE(processEventsUntil([&] { return off->done && lifecycle.callCount("setDockIconVisible") == 1; }));
    EXPECT_FALSE(tray->shown);
    // Without a tray icon the dock has to be there as a way back to the window. For the same
    // reason the close button is no longer held back.
    EXPECT_TRUE(dockCallWas(true));
    EXPECT_FALSE(window->isPreventClose());

    auto on = start(controller.setTrayIconVisible(true));
    // Checked without processing events: turning the icon on completes within the call.
    ASSERT_TRUE(on->done);
    EXPECT_EQ(tray->icon, QStringLiteral("assets/tray_icon_connected.png"));
    EXPECT_TRUE(window->isPreventClose());
}

TEST_F(ShellTest, CloseWithoutTrayIconExitsWithCodeZero)
{
    // Changed before the tray is set up, because the setup reads it.
    trayIconVisible = false;
    initializeTray();
    EXPECT_FALSE(window->isPreventClose());
    EXPECT_FALSE(tray->shown);
    window->simulateClose();
    ASSERT_TRUE(processEventsUntil([&] { return !exitCodes.empty(); }));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_TRUE(window->destroyed);
    // The icon was never shown, so the exit has none to destroy.
    EXPECT_EQ(tray->destroyCount, 0);
}

// A desktop without a tray (a bare X server) cannot show the icon, so it counts
// as not shown: the close button is not held back, and a close exits the orderly
// way (while connected: the proxy restored and the core stopped) instead of
// hiding the window where nothing could bring it back.
TEST_F(ShellTest, CloseWhereTheDesktopHasNoTrayExitsTheOrderlyWay)
{
    tray->trayAvailable = false;
    startCore();
    initializeTray();
    auto &controller = DesktopTrayController::instance();
    controller.updateConnectionState(true);
    // This reports the user's choice, which stays on. What the close button does depends on
    // whether the icon could really be shown.
    EXPECT_TRUE(controller.trayIconVisible());
    EXPECT_FALSE(window->isPreventClose());
    window->show();
    controller.hideToTray();
    EXPECT_TRUE(window->isVisible());

    window->simulateClose();
    // Searches anew at each use, because a new journal entry can make older iterators invalid.
    const auto sent = [&](const char *what) { return std::find(journal.begin(), journal.end(), what); };
    ASSERT_TRUE(processEventsUntil([&] { return !exitCodes.empty() && sent("core stop") != journal.end(); }));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_TRUE(window->destroyed);
    EXPECT_TRUE(controller.mainWindowVisible());
    // Compares the first position of each entry. If the restore were missing, its search would
    // give the end of the journal and the check would fail too.
    EXPECT_LT(sent("proxy restoreIfNeeded"), sent("core stop"));
}

// The tray controller listens to the language before the application root
// does (it starts first): the title, the tooltip and the menu still take the
// new language at once, not the one before.
TEST_F(ShellTest, TitleTooltipAndMenuTakeAChosenLanguageAtOnceUnderTheApplicationRoot)
{
    vorn::test::TempDir dir{"vorn-shell-language"};
    // The language choice is saved to the preferences, so they are sent to a temporary file for
    // this test.
    setSharedPreferencesPathForTesting(dir.path() / "preferences.json");
    initializeTray();
    {
        VornVpnApp root({.home = nullptr, .applyWindowTitle = nullptr});
        struct Case {
            AppLocalePreference choice;
            const char *title, *tooltip, *exit;
        };
        // Going to Chinese and back means that at least two steps change the language, whatever it
        // was at first. Labels that lagged one step behind would show the previous row's texts.
        for (const Case &c : {Case{AppLocalePreference::en, "Vorn VPN v1.4.2", "Vorn VPN", "Exit"},
                              Case{AppLocalePreference::zh, "沃恩加速器 v1.4.2", "沃恩加速器", "退出"},
                              Case{AppLocalePreference::en, "Vorn VPN v1.4.2", "Vorn VPN", "Exit"}}) {
            AppLocaleController::instance().setPreference(c.choice);
            EXPECT_EQ(window->title(), QString::fromUtf8(c.title));
            EXPECT_EQ(tray->toolTip, QString::fromUtf8(c.tooltip));
            ASSERT_EQ(tray->menu.size(), 3u);
            EXPECT_EQ(tray->menu[2].label, QString::fromUtf8(c.exit));
        }
    }
    // The fixture's own reset does not cover the language choice or the preferences path, so both
    // are put back here, after the root is gone.
    AppLocaleController::instance().resetForTesting();
    resetSharedPreferencesForTesting();
}

TEST_F(ShellTest, ExitIsBoundedByFourTwoAndTwoSecondsWithHangingParts)
{
    initializeTray();
    auto &controller = DesktopTrayController::instance();
    // Replaces the hook from the setup with one that waits for something that never completes, so
    // the cleanup can end only through its time limit.
    controller.setShutdownHook([]() -> QCoro::Task<> {
        vorn::platform::Completer<> never;
        co_await never.future();
    });
    tray->setDestroyHangs(true);
    window->setDestroyHangs(true);
    DebugCapture debug;
    auto outcome = start(controller.exitFromTray());
    // The limits follow one another: the cleanup is given up at 4 s, the tray at 6 s and the
    // window at 8 s. At 3.9 s the tray has not been touched yet.
    clock->advance(3900ms);
    EXPECT_EQ(tray->destroyCount, 0);
    clock->advance(100ms);
    EXPECT_TRUE(debug.contains("[DesktopTray] exit cleanup timed out, forcing exit"));
    EXPECT_EQ(tray->destroyCount, 1);
    // The controller stops listening before the window is destroyed, so events raised by the
    // closing window no longer reach it.
    EXPECT_FALSE(tray->hasListener(&controller));
    EXPECT_FALSE(window->hasListener(&controller));
    clock->advance(2s);
    EXPECT_EQ(window->destroyCount, 1);
    // At 6 s the window is being destroyed and still has its own two seconds, so no exit has been
    // asked for yet.
    EXPECT_TRUE(exitCodes.empty());
    clock->advance(2s);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(exitCodes, std::vector<int>{0});
}

TEST_F(ShellTest, ExitFromTheMenuWhileConnectedInTunModeSendsStopWithoutWaiting)
{
    tunEnabled = true;
    startCore();
    answer(core, "stop", ScriptedAnswer::never());
    initializeTray();
    tray->simulateMenuClick("exit_app");
    // The stop is posted on the way out and reaches the host on a later turn of
    // the event loop, which may come after the exit request.
    const auto stopsSent = [&] { return std::count(journal.begin(), journal.end(), "core stop"); };
    // Waits for both events without fixing their order. The clock stands still, so the exit cannot
    // have waited for the stop to time out.
    ASSERT_TRUE(processEventsUntil([&] { return !exitCodes.empty() && stopsSent() > 0; }))
        << exitCodes.size() << " exits, " << stopsSent() << " stops";
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(stopsSent(), 1);
    EXPECT_TRUE(window->destroyed);
    EXPECT_FALSE(tray->shown);
}

TEST_F(ShellTest, HostQuitRequestRunsTheOrderlyExit)
{
    initializeTray();
    // Plays the host's side of the lifecycle channel, so the request takes the same way into the
    // application as a real quit.
    const vorn::platform::MethodChannel host(kDesktopLifecycleChannel, vorn::platform::hostMessenger());
    bool answered = false;
    host.invokeMethod("requestQuit", {},
                      [&](const vorn::platform::MethodResponse &response) { answered = response.isSuccess(); });
    // The host needs an answer as well as the exit. The test waits for both and leaves open which
    // comes first.
    ASSERT_TRUE(processEventsUntil([&] { return !exitCodes.empty() && answered; }));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
}
