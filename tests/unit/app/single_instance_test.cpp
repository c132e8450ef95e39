/*
 * Tests that a running copy of the app makes later launches give way, from the lock and
 * registration files up to the start sequence of the whole application. The fixture points TMPDIR
 * at a fresh folder and puts fakes behind the window, the command runner and the exit call, so a
 * guard made by a test and the one made by ensure() meet in the same folder. A guard that comes
 * second asks the first for focus with the port and token from vornapp.pid, and tests rewrite that
 * file to steer the request. The calls are asynchronous, so a test starts one and processes events
 * until it is done.
 */
#include "app/app_timings.h"
#include "app/desktop_single_instance.h"
#include "app/desktop_tray.h"
#include "app/main.h"
#include "app/shell_seams.h"
#include "app/system_proxy.h"
#include "platform/command_runner.h"
#include "platform/debug_log.h"
#include "platform/single_instance.h"
#include "platform/system_locale.h"
#include "platform/tray_icon.h"
#include "platform/window_control.h"
#include "tests/support/async_helpers.h"
#include "tests/support/scripted_channel.h"
#include "tests/support/temp_dir.h"

#include <QTcpServer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorn::app;
using namespace std::chrono_literals;
using vorn::platform::SingleInstanceGuard;
using vorn::test::readFile;
using vorn::test::ScopedEnv;
using vorn::test::TempDir;

namespace fs = std::filesystem;

namespace {

void writeText(const fs::path &path, const std::string &text)
{
    std::ofstream(path) << text;
}

mode_t modeOf(const fs::path &path)
{
    // Zeroed so that a file that cannot be read gives mode 0, which then fails the comparison with
    // 0600.
    struct stat info {};
    ::stat(path.c_str(), &info);
    // Drops the file type bits: a regular file with 0100600 gives 0600.
    return info.st_mode & 0777;
}

// Gives whether the focus request succeeded.
bool focusSucceeds(SingleInstanceGuard &guard, vorn::platform::Duration limit = 2s)
{
    auto outcome = vorn::test::start(guard.requestFocus(limit));
    EXPECT_TRUE(vorn::test::processEventsUntil([&] { return outcome->done; }));
    // The error is read only once the task is done, so a request that does not finish in time
    // counts as failed too.
    return outcome->done && !outcome->error;
}

// Builds what pgrep would answer: one id per line, and exit status 1 for no match. {12, 34}
// becomes "12\n34\n" with status 0.
vorn::platform::ProcessResult pgrepLists(std::vector<int> pids)
{
    vorn::platform::ProcessResult result;
    result.exitStatus = pids.empty() ? 1 : 0;
    for (int pid : pids)
        result.output += std::to_string(pid) + "\n";
    return result;
}

struct SingleInstanceTest : ::testing::Test {
    TempDir dir{"vorn single instance"};
    // Declared after dir, whose path it uses.
    ScopedEnv tmpdir{"TMPDIR", dir.path().string() + "/"};
    std::shared_ptr<vorn::platform::FakeWindowControl> window = std::make_shared<vorn::platform::FakeWindowControl>();
    // Read by the fake pgrep at the moment of each call, so a test can change it at any point.
    // Empty means that no process matches.
    std::vector<int> otherPids;
    std::shared_ptr<vorn::platform::FakeCommandRunner> pgrep = std::make_shared<vorn::platform::FakeCommandRunner>(
        [this](const std::string &, const std::vector<std::string> &) { return pgrepLists(otherPids); });
    // Codes given to the replaced exit call, which returns instead of ending the test process.
    std::vector<int> exitCodes;

    SingleInstanceTest()
    {
        vorn::platform::setWindowControl(window);
        vorn::platform::setCommandRunner(pgrep);
        setApplicationExitForTesting([this](int code) { exitCodes.push_back(code); });
        DesktopSingleInstance::resetForTesting();
    }
    ~SingleInstanceTest() override
    {
        // The exit hook and the fake pgrep both hold this, so they are taken out before the
        // members they use are destroyed.
        DesktopSingleInstance::resetForTesting();
        setApplicationExitForTesting(nullptr);
        vorn::platform::setCommandRunner(nullptr);
        vorn::platform::setWindowControl(nullptr);
    }

    // True lets this launch go on; false means it has handed over to a running instance.
    bool ensure()
    {
        auto outcome = vorn::test::start(DesktopSingleInstance::ensureFirstInstanceOrExit());
        EXPECT_TRUE(vorn::test::processEventsUntil([&] { return outcome->done; }));
        return outcome->get();
    }
};

} // namespace

TEST(SingleInstanceGuard, TemporaryFolderFromTheEnvironmentWithOneTrailingSlashRemoved)
{
    {
        ScopedEnv tmpdir("TMPDIR", "/var/folders/x/T/");
        EXPECT_EQ(SingleInstanceGuard::temporaryDirectory(), fs::path("/var/folders/x/T"));
    }
    // An empty variable counts as not set, so the search moves on from TMPDIR to TEMP, then TMP,
    // then /tmp.
    ScopedEnv tmpdir("TMPDIR", "");
    ScopedEnv temp("TEMP", "/a/temp");
    EXPECT_EQ(SingleInstanceGuard::temporaryDirectory(), fs::path("/a/temp"));
    ScopedEnv noTemp("TEMP", "");
    ScopedEnv tmp("TMP", "/b/tmp");
    EXPECT_EQ(SingleInstanceGuard::temporaryDirectory(), fs::path("/b/tmp"));
    ScopedEnv noTmp("TMP", "");
    EXPECT_EQ(SingleInstanceGuard::temporaryDirectory(), fs::path("/tmp"));
}

TEST_F(SingleInstanceTest, SecondGuardReachesTheFirstWhoseFilesArePrivate)
{
    int focusRequests = 0;
    SingleInstanceGuard first(dir.path(), "vornapp", [&] { ++focusRequests; });
    ASSERT_TRUE(first.isFirstInstance());
    EXPECT_EQ(first.registrationFile(), dir / "vornapp.pid");
    EXPECT_EQ(modeOf(dir / "vornapp.pid"), 0600u);
    EXPECT_EQ(modeOf(dir / "vornapp.pid.lock"), 0600u);

    // Both guards live in this one process and the second is still turned away, so no child
    // process is needed.
    SingleInstanceGuard second(dir.path(), "vornapp", [] {});
    EXPECT_FALSE(second.isFirstInstance());
    EXPECT_TRUE(focusSucceeds(second));
    EXPECT_EQ(focusRequests, 1);

    // A request with another token is refused and never focuses.
    const std::string registration = readFile(dir / "vornapp.pid");
    // 9 is the length of "token":" with its quotes, so tokenAt is the first character of the token
    // itself.
    const auto tokenAt = registration.find("\"token\":\"") + 9;
    std::string forged = registration;
    // Keeps the length and changes one character: 'a' becomes 'b' and anything else becomes 'a',
    // so the result differs whatever the token was.
    forged[tokenAt] = forged[tokenAt] == 'a' ? 'b' : 'a';
    writeText(dir / "vornapp.pid", forged);
    ::chmod((dir / "vornapp.pid").c_str(), 0600);
    // The same guard succeeded a moment ago, so the refusal also shows that the registration is
    // read again for each request.
    EXPECT_FALSE(focusSucceeds(second));
    EXPECT_EQ(focusRequests, 1);
}

TEST_F(SingleInstanceTest, LinksAreNeverFollowed)
{
    const fs::path target = dir / "elsewhere";
    // The link points at nothing. Opening it for creation would make the target, which is what the
    // test looks for below.
    fs::create_symlink(target, dir / "vornapp.pid.lock");
    SingleInstanceGuard guard(dir.path(), "vornapp", [] {});
    EXPECT_TRUE(guard.isFirstInstance()); // goes on, without the guard
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(vorn::platform::removeOwnFile(dir / "vornapp.pid.lock"));
    // symlink_status looks at the link itself; a plain exists() on the path would be false for a
    // dangling link that is still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "vornapp.pid.lock")));
}

TEST_F(SingleInstanceTest, StaleFilesAreRemovedWhenNoOtherInstanceRuns)
{
    writeText(dir / "vornapp.pid", R"({"pid":1,"port":1,"token":"old"})");
    writeText(dir / "vornapp.pid.lock", "stale");
    // A search by name finds the caller as well, so ensure() has to leave its own id out before it
    // decides that nobody else runs.
    otherPids = {static_cast<int>(::getpid())}; // only this process
    vorn::platform::DebugCapture debug;
    EXPECT_TRUE(ensure());
    EXPECT_EQ(pgrep->calls, (std::vector<std::vector<std::string>>{{"pgrep", "-x", "vornapp"}}));
    EXPECT_TRUE(exitCodes.empty());
    // Both were removed before the guard made its own.
    EXPECT_EQ(readFile(dir / "vornapp.pid.lock"), "");
    EXPECT_EQ(readFile(dir / "vornapp.pid").find("\"old\""), std::string::npos);
}

TEST_F(SingleInstanceTest, ALaterLaunchFocusesTheFirstAndEndsWithCodeZero)
{
    int focusRequests = 0;
    SingleInstanceGuard running(dir.path(), "vornapp", [&] { ++focusRequests; });
    ASSERT_TRUE(running.isFirstInstance());
    // The guard above belongs to this process, whose own id would not count, so another id has to
    // stand for the running instance.
    otherPids = {12345};
    EXPECT_FALSE(ensure());
    EXPECT_EQ(focusRequests, 1);
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_TRUE(fs::exists(dir / "vornapp.pid")); // another instance runs: nothing cleared
}

TEST_F(SingleInstanceTest, AFailedFocusRequestLetsTheLaterLaunchGoOn)
{
    SingleInstanceGuard running(dir.path(), "vornapp", [] {});
    ASSERT_TRUE(running.isFirstInstance());
    // The registered instance does not answer: a listener that never replies.
    QTcpServer silent;
    // Port 0 lets the system pick a free one. Connecting works but no reply comes, so the request
    // ends by its time limit and not by a refused connection.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const std::string registration = readFile(dir / "vornapp.pid");
    nlohmann::json json = nlohmann::json::parse(registration);
    // The token stays valid, so the failure comes from silence and not from a refusal.
    json["port"] = silent.serverPort();
    writeText(dir / "vornapp.pid", json.dump());
    otherPids = {12345};
    vorn::platform::ScopedTimings<AppTimings> timings([] {
        AppTimings shrunk;
        shrunk.singleInstanceFocusLimit = 100ms;
        return shrunk;
    }());
    vorn::platform::DebugCapture debug;
    EXPECT_TRUE(ensure());
    EXPECT_TRUE(exitCodes.empty());
    EXPECT_TRUE(debug.contains("[DesktopSingleInstance] focus failed (no answer from the running instance), starting "
                               "new instance"));
}

TEST_F(SingleInstanceTest, TheFocusCallbackShowsTheWindowBeforeTheTrayExists)
{
    ASSERT_TRUE(ensure());
    // Hidden first, so that being visible at the end is the work of the focus callback.
    window->hide();
    SingleInstanceGuard later(dir.path(), "vornapp", [] {});
    ASSERT_FALSE(later.isFirstInstance());
    EXPECT_TRUE(focusSucceeds(later));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->focusCount, 1);
}

TEST_F(SingleInstanceTest, TheRunnerChecksForARunningInstanceBeforeTheLaunchCleanup)
{
    vorn::platform::ScriptedChannel proxy(kSystemProxyChannel);
    proxy.answer("clearOnLaunch", vorn::platform::ScriptedAnswer::value());
    vorn::platform::setTrayIcon(std::make_shared<vorn::platform::FakeTrayIcon>());
    vorn::platform::setSystemLocale(std::make_shared<vorn::platform::FakeSystemLocale>());
    int configLoads = 0;
    auto &seams = shellSeams();
    seams.loadPreferences = [] {};
    seams.loadTrayIconVisible = [] { return true; };
    seams.loadAppConfig = [&]() -> QCoro::Task<> {
        ++configLoads;
        co_return;
    };
    auto run = [] {
        auto outcome = vorn::test::start(runApplication());
        EXPECT_TRUE(vorn::test::processEventsUntil([&] { return outcome->done; }));
        return outcome->get();
    };

    SingleInstanceGuard running(dir.path(), "vornapp", [] {});
    ASSERT_TRUE(running.isFirstInstance());
    otherPids = {12345};
    EXPECT_FALSE(run());
    // A launch that gives way must leave the system proxy alone, as the running instance may be
    // using it.
    EXPECT_EQ(proxy.callCount("clearOnLaunch"), 0u);
    EXPECT_FALSE(DesktopTrayController::instance().initialized());
    EXPECT_EQ(exitCodes, std::vector<int>{0});

    DesktopSingleInstance::resetForTesting();
    otherPids.clear();
    std::filesystem::remove(dir / "vornapp.pid");
    // The guard named running still holds its lock in dir, so the second run needs another folder
    // to become the first instance.
    TempDir own("vorn single instance own");
    ScopedEnv ownTmp("TMPDIR", own.path().string());
    EXPECT_TRUE(run());
    EXPECT_EQ(proxy.callCount("clearOnLaunch"), 1u);
    EXPECT_TRUE(DesktopTrayController::instance().initialized());
    EXPECT_EQ(configLoads, 1);

    // The fixture does not undo these, and the config seam refers to configLoads, a local of this
    // test.
    DesktopTrayController::resetForTesting();
    resetShellSeamsForTesting();
    vorn::platform::setTrayIcon(nullptr);
    vorn::platform::setSystemLocale(nullptr);
}
