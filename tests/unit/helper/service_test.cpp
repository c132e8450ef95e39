/*
 * Checks how the helper is installed, started, queried and removed as a launchd job, in two
 * layers. The lower layer drives LaunchdService against a temporary root folder and a fake
 * launchctl that records command lines and returns scripted results. The upper layer runs the
 * install, uninstall and daemon commands against a scripted control that logs its steps, with
 * pauses recorded instead of slept and fatal exits caught as text. The last test runs the real
 * supervisor and ends it with a signal to its own process. In both layers an empty MaybeError
 * means success, so EXPECT_FALSE on a call asserts that it worked.
 */
#include "helper/base/log.h"
#include "helper/base/timings.h"
#include "helper/base/tools.h"
#include "helper/daemon.h"
#include "helper/proxy/proxy_common.h"
#include "helper/service_runner.h"
#include "tests/support/temp_dir.h"

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using namespace vorn::helper;
using namespace std::chrono_literals;
using vorn::test::readFile;
using vorn::test::ScopedEnv;
using vorn::test::TempDir;

namespace {

// Records every tool run and answers launchctl as scripted.
struct LaunchctlFake {
    std::mutex mutex;
    std::vector<std::vector<std::string>> calls;
    std::function<ToolRun(const std::vector<std::string> &)> answer = [](const auto &) { return fakeToolRun(0); };

    // The runner keeps a pointer to this object, so the fake must outlive what install returns.
    // The tests hold the runner in a local variable and the fake in the fixture, which gives that
    // order.
    ScopedToolRunner install()
    {
        return ScopedToolRunner([this](const ToolRequest &request) {
            std::vector<std::string> line{request.program};
            line.insert(line.end(), request.arguments.begin(), request.arguments.end());
            // The lock stays held while the answer runs, so a scripted answer must not lock the
            // same mutex.
            std::lock_guard lock(mutex);
            calls.push_back(line);
            // The answer sees the arguments without the program's name, while the recorded line
            // starts with it.
            return answer(request.arguments);
        });
    }
};

// LaunchdService needs a service to refer to, but the fixture's tests never call Run, so these
// hooks only have to exist.
class NullService : public ServiceInterface {
public:
    MaybeError Start() override { return std::nullopt; }
    MaybeError Stop() override { return std::nullopt; }
};

// The order of the members matters: the root folder must exist before the environment variable
// takes its path, and the service before the launchd object that refers to it. The space in the
// folder's name puts a space into each path under test.
class LaunchdRunner : public ::testing::Test {
protected:
    TempDir root{"helper launchd"};
    ScopedEnv simRoot{"VORN_SIM_ROOT", root.path().string()};
    NullService service;
    LaunchdService launchd{svcConfig(), service};
    LaunchctlFake fake;
    std::string jobFile() const
    {
        return (root.path() / "Library/LaunchDaemons/com.vornpelto.vornhelper.plist").string();
    }
};

} // namespace

TEST(HelperJobFile, MatchesTheGoldenFile)
{
    const auto golden = readFile(vorn::test::sourceDir() / "tests/fixtures/helper/com.vornpelto.vornhelper.plist");
    // An empty fixture stops the test with a plain reason, ahead of a long text difference.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(launchdJobText(svcConfig(), "/Library/PrivilegedHelperTools/vornhelper"), golden);
}

// Both kinds of quotes become numeric entities, while the ampersand and angle brackets get named
// ones. The space in the path stays as it is.
TEST(HelperJobFile, EscapesTextValues)
{
    const auto text = launchdJobText(svcConfig(), "/tmp/a&b <c> 'd' \"e\"/vornhelper");
    EXPECT_NE(text.find("<string>/tmp/a&amp;b &lt;c&gt; &#39;d&#39; &#34;e&#34;/vornhelper</string>"),
              std::string::npos);
}

TEST_F(LaunchdRunner, InstallWritesTheJobFileOnceWithItsMode)
{
    auto scoped = fake.install();
    ASSERT_FALSE(launchd.Install());
    struct stat info {};
    ASSERT_EQ(::stat(jobFile().c_str(), &info), 0);
    // The mask drops the file type from the mode and leaves the permission bits, so a regular file
    // with 0644 compares equal.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    const auto text = readFile(jobFile());
    // The program is this test executable, found outside the simulated root.
    EXPECT_NE(text.find("<string>" + xmlEscape(runningExecutableMacPath()) + "</string>"), std::string::npos);

    const auto again = launchd.Install();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text(), "Init already exists: " + jobFile());
    // Install only writes the file. Loading the job is left to Start, so neither the first nor the
    // refused second call runs launchctl.
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(LaunchdRunner, LaunchctlCommandLines)
{
    auto scoped = fake.install();
    ASSERT_FALSE(launchd.Install());
    EXPECT_FALSE(launchd.Start());
    EXPECT_FALSE(launchd.Stop());
    // Uninstall unloads the job itself before it removes the file, whether or not Stop came first.
    // That accounts for the second unload line below.
    EXPECT_FALSE(launchd.Uninstall());
    const std::vector<std::vector<std::string>> expected = {
        {"launchctl", "load", jobFile()},
        {"launchctl", "unload", jobFile()},
        {"launchctl", "unload", jobFile()},
    };
    EXPECT_EQ(fake.calls, expected);
    EXPECT_FALSE(std::filesystem::exists(jobFile()));
    const auto missing = launchd.Uninstall();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->text(), "remove " + jobFile() + ": no such file or directory");
}

// The exit status alone does not decide. With status 0, "Load failed" on the error stream is a
// failure, "Operation now in progress" there is not, and text on standard output does not count. A
// non-zero status fails even without any text.
TEST_F(LaunchdRunner, LaunchctlFailureRule)
{
    auto scoped = fake.install();
    struct Case {
        ToolRun run;
        bool fails;
    };
    // This run has an error of its own because the program never started, so there is no exit
    // status to judge.
    ToolRun notStarted;
    notStarted.error = Error("exec: \"launchctl\": executable file not found in $PATH");
    const std::vector<Case> cases = {
        {fakeToolRun(0), false},
        {fakeToolRun(0, "", "Operation now in progress\n"), false},
        {fakeToolRun(0, "", "Load failed: 5: Input/output error\n"), true},
        {fakeToolRun(0, "stdout chatter\n"), false},
        {fakeToolRun(1), true},
        {notStarted, true},
    };
    for (const auto &c : cases) {
        fake.answer = [&](const auto &) { return c.run; };
        EXPECT_EQ(launchd.Start().has_value(), c.fails) << c.run.errors;
    }
}

TEST_F(LaunchdRunner, StatusRule)
{
    auto scoped = fake.install();
    // launchctl does not know the job, and with no job file on disk either, that means not
    // installed.
    fake.answer = [](const auto &) { return fakeToolRun(113, "", "Could not find service \"x\" in domain\n"); };
    auto status = launchd.Status();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), kNotInstalled);

    std::filesystem::create_directories(std::filesystem::path(jobFile()).parent_path());
    // The answer of launchctl is unchanged; the file alone turns "not installed" into "stopped".
    // Its content is no valid job, which shows that only its presence counts.
    std::ofstream(jobFile()) << "x";
    status = launchd.Status();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, ServiceStatus::Stopped);

    // A listing with a process number means the job runs. A job that is loaded without a process
    // has no such line.
    fake.answer = [](const auto &) {
        return fakeToolRun(0, "{\n\t\"LimitLoadToSessionType\" = \"System\";\n\t\"Label\" = "
                              "\"com.vornpelto.vornhelper\";\n\t\"PID\" = 4242;\n};\n");
    };
    status = launchd.Status();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, ServiceStatus::Running);
    EXPECT_EQ(fake.calls.back(), (std::vector<std::string>{"launchctl", "list", "com.vornpelto.vornhelper"}));

    ToolRun notStarted;
    notStarted.error = Error("exec: \"launchctl\": executable file not found in $PATH");
    fake.answer = [&](const auto &) { return notStarted; };
    // The job file still exists, yet the result is an error and not "stopped": when launchctl
    // cannot run, nothing is known about the job's state.
    status = launchd.Status();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), notStarted.error->text());
    // The key without digits is not enough to count as a running process.
    EXPECT_FALSE(launchctlListShowsPid("\"PID\" = ;"));
}

TEST_F(LaunchdRunner, RefusesAProgramOthersCouldReplace)
{
    const auto folder = root.path() / "open folder";
    std::filesystem::create_directories(folder);
    const auto program = folder / "vornhelper";
    // The mode of a new file or folder depends on the process's umask, so the test sets each mode
    // explicitly before it checks.
    std::ofstream(program) << "#!/bin/sh\n";
    ::chmod(program.c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    EXPECT_FALSE(checkExecutableIsProtected(program));

    ::chmod(folder.c_str(), 0777);
    // The program itself is still 0755, but whoever can write to its folder can put another file
    // in its place, so the folder is checked too.
    auto refused = checkExecutableIsProtected(program);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text(), "refusing to install: the folder " + folder.string() + " is writable by other users");
    ::chmod(folder.c_str(), 01777); // sticky: others cannot replace what is ours
    EXPECT_FALSE(checkExecutableIsProtected(program));

    ::chmod(folder.c_str(), 0755);
    ::chmod(program.c_str(), 0775);
    // Mode 0775 gives write access to the group only, and that already counts as other users.
    refused = checkExecutableIsProtected(program);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text(), "refusing to install: the program " + program.string() + " is writable by other users");

    // Only root may give a file to another user, so the ownership rule is tested just when the
    // tests run as root. The mode goes back to 0755 first, so that the owner is the only reason
    // left to refuse.
    if (::geteuid() == 0) {
        ::chmod(program.c_str(), 0755);
        ASSERT_EQ(::chown(program.c_str(), 4321, 0), 0);
        refused = checkExecutableIsProtected(program);
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->text().find("is owned by user 4321, not by root"), std::string::npos);
    }
}

namespace {

// A runner whose every step is scripted, for the command tests.
class ScriptedControl : public ServiceControl {
public:
    std::vector<std::string> steps;
    Result<ServiceStatus> status = Error(kNotInstalled);
    int installFailures = 0;
    MaybeError startError, uninstallError, runError;

    MaybeError Install() override
    {
        steps.push_back("install");
        // The counter drops with each call: a value of 2 gives two failures and then success. It
        // goes below zero after that, which still means success.
        if (installFailures-- > 0)
            return Error("Init already exists: /Library/LaunchDaemons/x.plist");
        return std::nullopt;
    }
    MaybeError Uninstall() override
    {
        steps.push_back("uninstall");
        return uninstallError;
    }
    MaybeError Start() override
    {
        steps.push_back("start");
        return startError;
    }
    MaybeError Stop() override
    {
        steps.push_back("stop");
        // Stop fails each time, so a command that gave up on a failed stop would show it in its
        // steps.
        return Error("stop fails, ignored");
    }
    Result<ServiceStatus> Status() override
    {
        steps.push_back("status");
        return status;
    }
    MaybeError Run() override
    {
        steps.push_back("run");
        return runError;
    }
    Result<std::shared_ptr<ServiceLogger>> Logger() override
    {
        return std::shared_ptr<ServiceLogger>(makeConsoleLogger());
    }
};

// While the capture lives, a fatal error arrives as an exception instead of ending the process, so
// the step is cut off where the program would have ended. The text returned for a step that
// finishes matches no expected message.
std::string fatalMessage(const std::function<void()> &step)
{
    FatalCapture capture;
    try {
        step();
    } catch (const FatalCalled &called) {
        return called.message;
    }
    return "(no fatal error)";
}

} // namespace

TEST(HelperInstall, RetriesWithGrowingPausesThenFails)
{
    ScriptedControl control;
    // More failures than the command has attempts, so the limit comes from the command and not
    // from the script.
    control.installFailures = 99;
    std::vector<std::chrono::milliseconds> pauses;
    const auto message = fatalMessage([&] { installCommand(control, [&](auto d) { pauses.push_back(d); }); });
    EXPECT_EQ(message, "install failed after retries: Init already exists: /Library/LaunchDaemons/x.plist");
    // A pause follows each of the five failed attempts, the last one included, and grows by one
    // unit each time. Start is never reached.
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1s, 2s, 3s, 4s, 5s}));
    EXPECT_EQ(control.steps,
              (std::vector<std::string>{"status", "install", "install", "install", "install", "install"}));
}

TEST(HelperInstall, ReplacesARunningJobAndRetriesUntilItWorks)
{
    ScriptedControl control;
    control.status = ServiceStatus::Running;
    control.installFailures = 2;
    std::vector<std::chrono::milliseconds> pauses;
    testing::internal::CaptureStdout();
    EXPECT_EQ(installCommand(control, [&](auto d) { pauses.push_back(d); }), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "✅ service installed and started\n");
    // The 500 ms follow the stop and the first 1 s follows the uninstall. The remaining 1 s and 2
    // s are the retry pauses after the two failed installs.
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{500ms, 1s, 1s, 2s}));
    EXPECT_EQ(control.steps,
              (std::vector<std::string>{"status", "stop", "uninstall", "install", "install", "install", "start"}));

    ScriptedControl stopped;
    stopped.status = ServiceStatus::Stopped;
    stopped.startError = Error("launchctl load x: exit status 5");
    pauses.clear();
    EXPECT_EQ(fatalMessage([&] { installCommand(stopped, [&](auto d) { pauses.push_back(d); }); }),
              "start failed: launchctl load x: exit status 5");
    // A stopped job needs no stop and so no 500 ms pause; the one second after the uninstall
    // remains. A failed start is fatal at once, without a retry.
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1s}));
    EXPECT_EQ(stopped.steps, (std::vector<std::string>{"status", "uninstall", "install", "start"}));
}

TEST(HelperInstall, PausesComeFromTheTimings)
{
    Timings shrunk;
    // The first retry waits one unit, so a single failure with a unit of 1 ms gives a single pause
    // of 1 ms. The job is not installed, so no pause for a stop or an uninstall joins in.
    shrunk.installRetryUnit = 1ms;
    ScopedHelperTimings scoped(shrunk);
    ScriptedControl control;
    control.installFailures = 1;
    std::vector<std::chrono::milliseconds> pauses;
    testing::internal::CaptureStdout();
    installCommand(control, [&](auto d) { pauses.push_back(d); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1ms}));
}

TEST(HelperInstall, AnUnprotectedProgramIsRefusedBeforeAnythingChanges)
{
    class Unprotected : public ScriptedControl {
    public:
        MaybeError CheckProgram() override
        {
            return Error("refusing to install: the folder /x is writable by other users");
        }
    } control;
    // With a running job, the install would begin by stopping it. The empty step list shows that
    // the program check comes first, before even the status is asked.
    control.status = ServiceStatus::Running;
    EXPECT_EQ(fatalMessage([&] { installCommand(control, [](auto) {}); }),
              "refusing to install: the folder /x is writable by other users");
    EXPECT_TRUE(control.steps.empty());
}

TEST(HelperUninstallAndStatus, FatalLinesAndQuietSuccess)
{
    ScriptedControl control;
    control.uninstallError = Error("remove /Library/LaunchDaemons/x.plist: no such file or directory");
    EXPECT_EQ(fatalMessage([&] { uninstallCommand(control); }),
              "uninstall failed: remove /Library/LaunchDaemons/x.plist: no such file or directory");
    // The failed stop did not keep the uninstall from running; only the uninstall's own error is
    // fatal.
    EXPECT_EQ(control.steps, (std::vector<std::string>{"stop", "uninstall"}));

    ScriptedControl missing;
    // Only a running service makes the status command return 0. One that is missing and one that
    // is stopped both end in a fatal line, each with its own text.
    EXPECT_EQ(fatalMessage([&] { daemonCommand(missing, {"status"}); }), "the service is not installed");
    ScriptedControl stopped;
    stopped.status = ServiceStatus::Stopped;
    EXPECT_EQ(fatalMessage([&] { daemonCommand(stopped, {"status"}); }), "服务未运行");
    ScriptedControl running;
    running.status = ServiceStatus::Running;
    EXPECT_EQ(daemonCommand(running, {"status"}), 0);
    ScriptedControl other;
    // A word the command does not know, such as "restart" here, returns 0 and touches nothing.
    EXPECT_EQ(daemonCommand(other, {"restart"}), 0);
    EXPECT_TRUE(other.steps.empty());
}

TEST(HelperDaemon, RunStartsTheSupervisorAndStopsItOnSigterm)
{
    std::vector<std::string> events;
    std::mutex mutex;
    std::condition_variable changed;
    // The supervisor's callbacks and the stopper thread share the event list, so each entry is
    // added under the lock and then announced.
    const auto note = [&](const char *event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
        changed.notify_all();
    };
    program service({[&] { note("start"); }, [&] { note("stop"); }});
    LaunchdService launchd(svcConfig(), service);
    // The signal goes once the supervisor has started, when the run is known to
    // catch it (before that it would end the test's own process).
    std::thread stopper([&] {
        std::unique_lock lock(mutex);
        // The condition looks at the list itself, so a start noted before the wait begins is not
        // missed. The 20 s bound keeps the thread from waiting for ever.
        changed.wait_for(lock, 20s, [&] { return !events.empty(); });
        ::kill(::getpid(), SIGTERM);
    });
    // Run blocks this thread until the signal arrives, which is why the signal has to come from
    // another thread. A stop by SIGTERM is a normal end and gives no error.
    EXPECT_FALSE(launchd.Run());
    stopper.join();
    EXPECT_EQ(events, (std::vector<std::string>{"start", "stop"}));
    // The stop limited the process's tool runs and proxy applies.
    resetSystemProxyForTests();
}
