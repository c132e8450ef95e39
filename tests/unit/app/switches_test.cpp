/*
 * Tests the calls that switch the system proxy, the tunnel helper and launch at login over
 * scripted platform channels, and the export lines for a terminal. Proxy changes go through one
 * queue, where a call waits for the one before it whether that succeeds or fails. A permission
 * failure starts a back-off of 60 seconds in which enable, disable and restore complete without
 * reaching the host, while the launch cleanup and the status query still go out. Port, queue and
 * back-off are shared by the process, so the fixture resets them around each test and uses a
 * manual clock for the time.
 */
#include "app/app_timings.h"
#include "app/desktop_launch.h"
#include "app/shell_seams.h"
#include "app/system_proxy.h"
#include "app/terminal_proxy.h"
#include "app/vpn_tunnel.h"
#include "platform/debug_log.h"
#include "tests/support/async_helpers.h"
#include "tests/support/qt_printers.h"
#include "tests/support/scripted_channel.h"
#include "tests/support/temp_dir.h"

#include "language_pin.h"

#include <QLocale>
#include <gtest/gtest.h>

using namespace vorn::app;
using namespace std::chrono_literals;
using vorn::platform::DebugCapture;
using vorn::platform::ScriptedAnswer;
using vorn::platform::ScriptedChannel;
using vorn::test::processEventsUntil;
using vorn::test::start;

namespace {

class Language : public vorn::test::PinnedLanguage {
public:
    explicit Language(QLocale::Language language) : PinnedLanguage(QLocale(language)) {}
};

// Processes events until the task is done. ASSERT_TRUE returns from this function alone, so after
// a timeout the calling test still runs on; it also requires the return type to be void.
template <typename T> void finish(const std::shared_ptr<vorn::test::Outcome<T>> &outcome)
{
    ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
}

struct SystemProxyTest : ::testing::Test {
    ScriptedChannel proxy{kSystemProxyChannel};
    // Stands still until a test advances it, so the back-off cannot run out by itself.
    vorn::platform::ScopedManualClock clock;

    SystemProxyTest()
    {
        // Both resets come before the overrides below, which they would otherwise wipe out.
        SystemProxy::resetForTesting();
        resetShellSeamsForTesting();
        // No store and no marker files in these tests.
        shellSeams().saveProxyPort = [](int) {};
        shellSeams().syncPortMarker = [](int) {};
        // Success is the standing answer for the four changing methods, and answerOnce puts a
        // single answer ahead of it. isActive is not in the list, so a test that asks for it
        // scripts the answer itself.
        for (const char *method : {"enable", "disable", "restoreIfNeeded", "clearOnLaunch"})
            proxy.answer(method, ScriptedAnswer::value());
    }
    ~SystemProxyTest() override
    {
        SystemProxy::resetForTesting();
        resetShellSeamsForTesting();
    }

    // Runs the call to its end and gives whether it failed.
    bool fails(QCoro::Task<> task)
    {
        auto outcome = start(std::move(task));
        processEventsUntil([&] { return outcome->done; });
        EXPECT_TRUE(outcome->done);
        return outcome->error != nullptr;
    }

    // Gets into the back-off by one failed enable. That call is then cleared from the record, so
    // tests count from zero. The message text matters, since the log lines expected by the
    // back-off test quote it.
    void startPermissionBackoff()
    {
        proxy.answerOnce("enable", ScriptedAnswer::error("enable_failed", "networksetup -setwebproxy failed: denied"));
        EXPECT_TRUE(fails(SystemProxy::enable()));
        ASSERT_TRUE(SystemProxy::isPermissionBlocked());
        proxy.clearCalls();
    }
};

} // namespace

TEST_F(SystemProxyTest, DisableReachesTheHostOnlyAfterEnableHasAnswered)
{
    // The delay opens a gap of 30 ms in which a disable that did not wait would arrive while
    // enable is still unanswered.
    proxy.answerOnce("enable", ScriptedAnswer::value().after(30ms));
    auto enabled = start(SystemProxy::enable());
    bool enableDoneWhenDisableArrived = false;
    // Noted at the moment the host receives disable; once the test has waited for the end, both
    // calls would be done in either order.
    proxy.answerWith("disable", [&](const vorn::platform::MethodCall &) {
        enableDoneWhenDisableArrived = enabled->done;
        return ScriptedAnswer::value();
    });
    auto disabled = start(SystemProxy::disable());
    finish(disabled);
    EXPECT_TRUE(enableDoneWhenDisableArrived);
    EXPECT_EQ(proxy.methods(), (std::vector<std::string>{"enable", "disable"}));
}

TEST_F(SystemProxyTest, OneFailureDoesNotBlockTheNextMutation)
{
    // The message says "other error" and names no permission problem, so no back-off starts and
    // the restore is really sent.
    proxy.answerOnce("enable", ScriptedAnswer::error("enable_failed", "其他错误").after(10ms));
    auto enabled = start(SystemProxy::enable());
    auto restored = start(SystemProxy::restoreIfNeeded());
    finish(restored);
    // Nothing waited for enabled directly. It has to be done because restored stood behind it in
    // the queue.
    ASSERT_TRUE(enabled->done);
    EXPECT_THROW(enabled->get(), vorn::platform::PlatformError);
    EXPECT_NO_THROW(restored->get());
    EXPECT_FALSE(SystemProxy::isPermissionBlocked());
}

TEST_F(SystemProxyTest, EnableSendsTheHostAndThePortOfTheMomentItRuns)
{
    // The slow cleanup holds the queue for 20 ms, so setPort runs while enable is still waiting.
    // Seeing 1080 below shows that the port is read when the turn of enable comes, not when it is
    // called.
    proxy.answerOnce("clearOnLaunch", ScriptedAnswer::value().after(20ms));
    start(SystemProxy::clearOnLaunch());
    auto enabled = start(SystemProxy::enable());
    SystemProxy::setPort(1080);
    finish(enabled);
    const auto call = proxy.lastCall("enable");
    ASSERT_TRUE(call);
    EXPECT_EQ(*call->argument("host"), vorn::platform::EncodableValue("127.0.0.1"));
    EXPECT_EQ(*call->argument("port"), vorn::platform::EncodableValue(int32_t(1080)));
}

TEST_F(SystemProxyTest, APortOutsideTheRangeIsTheDefault)
{
    std::vector<int> saved;
    shellSeams().saveProxyPort = [&](int port) { saved.push_back(port); };
    // Just outside both ends of 1 to 65535, and far outside. What gets saved is the default and
    // not the rejected number.
    for (const int port : {0, -1, 65536, 1 << 30})
        SystemProxy::setPort(port);
    SystemProxy::setPort(65535);
    EXPECT_EQ(saved, (std::vector<int>{7897, 7897, 7897, 7897, 65535}));
    // The port was 65535 until here, so 7897 shows that a bad value brings back the default
    // instead of keeping the previous port.
    SystemProxy::setPort(70000);
    EXPECT_EQ(SystemProxy::port(), 7897);
}

TEST_F(SystemProxyTest, PermissionFailuresByCodeAndWord)
{
    // An error counts when its code is enable_failed or disable_failed and its message also holds
    // one of the known words. Neither is enough by itself, as the last rows show.
    struct Case {
        const char *code;
        const char *message; // nullptr: none
        bool counts;
    };
    const Case cases[] = {
        {"enable_failed", "networksetup -setwebproxy Wi-Fi failed: x", true},
        {"enable_failed", "没有网络权限", true},
        {"disable_failed", "permission denied", true},
        {"disable_failed", "SCPreferences commit failed", true},
        {"enable_failed", "Permission denied", false}, // the words are case-sensitive
        {"enable_failed", "其他错误", false},
        {"enable_failed", nullptr, false},
        {"failed", "networksetup failed", false},
    };
    for (const auto &c : cases) {
        // A std::string cannot be built from nullptr, so that row becomes an error without a
        // message.
        const auto message = c.message ? std::optional<std::string>(c.message) : std::nullopt;
        EXPECT_EQ(
            SystemProxy::isPermissionFailure(std::make_exception_ptr(vorn::platform::PlatformError(c.code, message))),
            c.counts)
            << c.code << " " << (c.message ? c.message : "<none>");
    }
    // The word fits but the type does not: an exception other than PlatformError does not count.
    EXPECT_FALSE(SystemProxy::isPermissionFailure(std::make_exception_ptr(std::runtime_error("permission"))));
}

TEST_F(SystemProxyTest, BackoffSkipsMutationsForSixtySecondsButNotCleanupOrStatus)
{
    // Has to exist before the back-off starts, because the first expected line is logged at that
    // moment.
    DebugCapture debug;
    startPermissionBackoff();
    EXPECT_TRUE(debug.contains("[SystemProxy] Permission failure; backing off mutations for 60s: enable_failed: "
                               "networksetup -setwebproxy failed: denied"));

    // A skipped call ends without an error, so its caller cannot tell it from one that was carried
    // out.
    EXPECT_FALSE(fails(SystemProxy::enable()));
    EXPECT_FALSE(fails(SystemProxy::disable()));
    EXPECT_FALSE(fails(SystemProxy::restoreIfNeeded()));
    EXPECT_TRUE(debug.contains("[SystemProxy] Skipping disable during permission backoff (last: enable_failed: "
                               "networksetup -setwebproxy failed: denied)"));
    proxy.answer("isActive", ScriptedAnswer::value(true));
    EXPECT_FALSE(fails(SystemProxy::clearOnLaunch()));
    auto active = start(SystemProxy::isActive());
    finish(active);
    EXPECT_TRUE(active->get());
    // The record was emptied when the back-off began, so this list also proves that the three
    // skipped calls sent nothing.
    EXPECT_EQ(proxy.methods(), (std::vector<std::string>{"clearOnLaunch", "isActive"}));

    // Checks both sides of the limit: still blocked at 59 s, free at exactly 60 s. It also shows
    // that the successful cleanup above did not end the back-off.
    clock->advance(59s);
    EXPECT_TRUE(SystemProxy::isPermissionBlocked());
    clock->advance(1s);
    EXPECT_FALSE(SystemProxy::isPermissionBlocked());
    EXPECT_FALSE(fails(SystemProxy::enable()));
    EXPECT_EQ(proxy.callCount("enable"), 1u);
}

TEST_F(SystemProxyTest, ClearingTheBackoffLetsTheNextEnableOutAtOnce)
{
    startPermissionBackoff();
    // The clock has not moved, so the next enable gets out because of this call and not because
    // the time ran out.
    SystemProxy::clearPermissionBackoff();
    EXPECT_FALSE(fails(SystemProxy::enable()));
    EXPECT_EQ(proxy.callCount("enable"), 1u);
}

TEST_F(SystemProxyTest, ASuccessfulSwitchEndsABackoffStartedWhileItWaited)
{
    // "disable" is queued (no back-off yet) behind an "enable" that fails for
    // missing rights; its success ends the back-off.
    proxy.answerOnce("enable", ScriptedAnswer::error("enable_failed", "permission denied").after(10ms));
    auto enabled = start(SystemProxy::enable());
    auto disabled = start(SystemProxy::disable());
    finish(disabled);
    EXPECT_NO_THROW(disabled->get());
    // The clock stands still, so the back-off would still hold here if disable had been skipped
    // when its turn came. The check for a back-off thus applies when a call is queued.
    EXPECT_FALSE(SystemProxy::isPermissionBlocked());
}

TEST_F(SystemProxyTest, RestoreFailurePassesOnAndClearOnLaunchFailurePassesOnAsItIs)
{
    proxy.answerOnce("restoreIfNeeded", ScriptedAnswer::error("disable_failed", "permission"));
    EXPECT_TRUE(fails(SystemProxy::restoreIfNeeded()));
    EXPECT_TRUE(SystemProxy::isPermissionBlocked());
    // Cleared by hand, so that the last check speaks for clearOnLaunch alone.
    SystemProxy::clearPermissionBackoff();
    // From enable, an error with this code and text would start a back-off. From the cleanup it
    // reaches the caller and starts none.
    proxy.answerOnce("clearOnLaunch", ScriptedAnswer::error("enable_failed", "networksetup failed"));
    EXPECT_TRUE(fails(SystemProxy::clearOnLaunch()));
    EXPECT_FALSE(SystemProxy::isPermissionBlocked());
}

TEST_F(SystemProxyTest, IsActiveSendsThePortAndReadsNullAsFalse)
{
    // value() without an argument is the null answer.
    proxy.answerOnce("isActive", ScriptedAnswer::value());
    auto active = start(SystemProxy::isActive());
    finish(active);
    EXPECT_FALSE(active->get());
    // No port was set since the reset in the fixture, so the default is sent.
    EXPECT_EQ(*proxy.lastCall("isActive")->argument("port"), vorn::platform::EncodableValue(int32_t(7897)));

    // Unlike a null answer, an error is not read as false but thrown to the caller.
    proxy.answerOnce("isActive", ScriptedAnswer::error("failed", "x"));
    auto failed = start(SystemProxy::isActive());
    finish(failed);
    EXPECT_THROW(failed->get(), vorn::platform::PlatformError);
}

TEST_F(SystemProxyTest, InitializeLoadsThePortAndSyncsItsMarker)
{
    // Starts at a value other than 8080, so the check below fails if the marker is not synced.
    int synced = 0;
    shellSeams().loadProxyPort = [] { return 8080; };
    shellSeams().syncPortMarker = [&](int port) { synced = port; };
    SystemProxy::initialize();
    EXPECT_EQ(SystemProxy::port(), 8080);
    EXPECT_EQ(synced, 8080);
}

TEST(VpnTunnel, AnswersTrueOnlyForATrueAnswer)
{
    // A true answer writes the markers again: in a simulated root.
    vorn::test::TempDir root{"vorn root"};
    vorn::test::ScopedEnv simRoot{"VORN_SIM_ROOT", root.path().string()};
    vorn::test::ScopedEnv home{"HOME", root.path().string()};
    ScriptedChannel tunnel{kVpnTunnelChannel};
    DebugCapture debug;
    struct Case {
        ScriptedAnswer answer;
        bool expected;
    };
    const Case cases[] = {
        {ScriptedAnswer::value(true), true},       {ScriptedAnswer::value(false), false},
        {ScriptedAnswer::value(), false},          {ScriptedAnswer::error("install_failed", "安装失败"), false},
        {ScriptedAnswer::notImplemented(), false},
    };
    for (const auto &c : cases) {
        tunnel.answerOnce("ensureHelperService", c.answer);
        // Neither a platform error nor an unimplemented method throws here. Both give false, and
        // the error's code and message go to the log.
        auto outcome = start(VpnTunnel::ensureHelperService());
        ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
        EXPECT_EQ(outcome->get(), c.expected);
    }
    EXPECT_TRUE(debug.contains("[VpnTunnel] ensureHelperService failed: install_failed: 安装失败"));
}

TEST(DesktopLaunch, SendsTheChoiceAndTurnsPlatformErrorsIntoUserMessages)
{
    ScriptedChannel launch{kDesktopLaunchChannel};
    auto failureOf = [](bool enabled) {
        auto outcome = start(DesktopLaunch::setLaunchAtLoginEnabled(enabled));
        processEventsUntil([&] { return outcome->done; });
        try {
            outcome->get();
        } catch (const DesktopLaunchException &e) {
            return e.message();
        }
        return QStringLiteral("<none>");
    };

    launch.answerOnce("setLaunchAtLoginEnabled", ScriptedAnswer::value());
    EXPECT_EQ(failureOf(true), QStringLiteral("<none>"));
    EXPECT_EQ(*launch.lastCall("setLaunchAtLoginEnabled")->argument("enabled"), vorn::platform::EncodableValue(true));

    // A message from the host is passed on unchanged. The translated texts below apply when the
    // error carries none.
    launch.answerOnce("setLaunchAtLoginEnabled", ScriptedAnswer::error("failed", "无法写入登录项"));
    EXPECT_EQ(failureOf(false), QStringLiteral("无法写入登录项"));
    {
        // Each language is pinned in a block of its own, so the first pin ends before the second
        // begins.
        Language english(QLocale::English);
        launch.answerOnce("setLaunchAtLoginEnabled", ScriptedAnswer::error("failed"));
        EXPECT_EQ(failureOf(true), QStringLiteral("Failed to set launch at login"));
    }
    {
        Language chinese(QLocale::Chinese);
        launch.answerOnce("setLaunchAtLoginEnabled", ScriptedAnswer::error("failed"));
        EXPECT_EQ(failureOf(true), QStringLiteral("设置开机启动失败"));
    }
    EXPECT_EQ(DesktopLaunchException(QStringLiteral("x")).toString(), QStringLiteral("DesktopLaunchException: x"));
}

TEST(TerminalProxy, FormatsThreeExportLinesWithoutAFinalLineEnd)
{
    // The first two variables use the http scheme and all_proxy uses socks5, all on the same port.
    // Line ends stand between the lines and not after the last.
    EXPECT_EQ(TerminalProxy::format(7897), QStringLiteral("export http_proxy=http://127.0.0.1:7897\n"
                                                          "export https_proxy=http://127.0.0.1:7897\n"
                                                          "export all_proxy=socks5://127.0.0.1:7897"));
    EXPECT_TRUE(TerminalProxy::format(1080).endsWith(QStringLiteral("socks5://127.0.0.1:1080")));
}
