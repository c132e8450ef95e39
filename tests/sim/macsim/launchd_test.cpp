// launchd of the simulated Mac through its launchctl.
#include "macsim/processes.h"
#include "macsim/sim_root.h"
#include "platform/sim_control.h"
#include "tests/support/sim_mac.h"

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// The job file written by writeJobFile repeats this label and the program path as literal text, so
// a change to one of these constants has to be made there as well.
constexpr const char *kLabel = "com.vornpelto.vornhelper";
constexpr const char *kJobFile = "/Library/LaunchDaemons/com.vornpelto.vornhelper.plist";
constexpr const char *kProgram = "/Library/PrivilegedHelperTools/vorn helper";

// Each test begins with the helper program and its job file in place under the simulated root but
// with nothing loaded, so a test chooses for itself how and when the job starts.
class LaunchdTest : public SimMacTest {
protected:
    void SetUp() override
    {
        SimMacTest::SetUp();
        const auto program = sim->path(kProgram);
        // The temporary stream closes at the end of this statement, so the script is complete
        // before it is made executable. The exec turns the shell itself into sleep: the process id
        // launchd recorded stays that of the long-lived process, and killing it leaves no child
        // behind.
        std::ofstream(program) << "#!/bin/sh\necho \"started $*\"\necho \"to stderr\" >&2\nexec sleep 1000\n";
        fs::permissions(program, fs::perms(0755));
        writeJobFile(false);
    }

    // Truncates what is there, so a test can call it again to switch the Disabled key. Only that
    // key varies.
    void writeJobFile(bool disabled)
    {
        std::ofstream(sim->path(kJobFile), std::ios::trunc)
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n<dict>\n"
               "\t<key>Disabled</key>\n\t<"
            << (disabled ? "true" : "false")
            << "/>\n"
               "\t<key>KeepAlive</key>\n\t<true/>\n"
               "\t<key>Label</key>\n\t<string>com.vornpelto.vornhelper</string>\n"
               "\t<key>ProgramArguments</key>\n\t<array>\n"
               "\t\t<string>/Library/PrivilegedHelperTools/vorn helper</string>\n"
               "\t\t<string>daemon</string>\n\t</array>\n"
               "\t<key>RunAtLoad</key>\n\t<true/>\n"
               "\t<key>SessionCreate</key>\n\t<false/>\n"
               "\t<key>StandardErrorPath</key>\n\t<string>/var/log/com.vornpelto.vornhelper.err.log</string>\n"
               "\t<key>StandardOutPath</key>\n\t<string>/var/log/com.vornpelto.vornhelper.out.log</string>\n"
               "</dict>\n</plist>\n";
    }

    std::string jobFile() const { return sim->path(kJobFile).string(); }
    std::string target() const { return std::string("system/") + kLabel; }

    // Picks the number out of a line such as "PID" = 4321; and returns 0 when there is none, be it
    // that the job is not loaded or that it is loaded without a process. The tests rely on 0
    // meaning "not running".
    long runningPid()
    {
        const auto listed = sim->launchctl({"list", kLabel});
        std::smatch match;
        static const std::regex pidLine("\"PID\" = ([0-9]+);");
        return std::regex_search(listed.output, match, pidLine) ? std::stol(match[1]) : 0;
    }

    static bool alive(long pid) { return macsim::processStartTime(pid).has_value(); }

    // Polls for at most 200 rounds of 10 ms, about two seconds, and returns quietly when the text
    // never comes. The caller's own comparison then reports the failure along with what the file
    // holds.
    static void waitForText(const fs::path &file, const std::string &text)
    {
        for (int i = 0; i < 200 && readFile(file).find(text) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

TEST_F(LaunchdTest, LoadStartsTheJobDetachedAndUnloadStopsIt)
{
    const auto missing = sim->launchctl({"print", target()});
    EXPECT_EQ(missing.exitStatus, 113);
    EXPECT_NE(missing.output.find("Could not find service \"com.vornpelto.vornhelper\""), std::string::npos);
    EXPECT_EQ(sim->launchctl({"list", kLabel}).exitStatus, 113);

    const auto load = sim->launchctl({"load", jobFile()});
    ASSERT_EQ(load.exitStatus, 0) << load.output;
    const auto printed = sim->launchctl({"print", target()});
    EXPECT_EQ(printed.exitStatus, 0);
    EXPECT_NE(printed.output.find("state = running"), std::string::npos) << printed.output;

    const long pid = runningPid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(alive(pid));
    // An argument of 0 asks for the session of the calling process, here the test.
    EXPECT_NE(getsid(static_cast<pid_t>(pid)), getsid(0)) << "the job runs in a session of its own";
    // The load can return before the script has written its first line, so the log is awaited
    // before it is compared.
    waitForText(sim->path("/var/log/com.vornpelto.vornhelper.out.log"), "started daemon");
    EXPECT_EQ(readFile(sim->path("/var/log/com.vornpelto.vornhelper.out.log")), "started daemon\n");
    EXPECT_EQ(readFile(sim->path("/var/log/com.vornpelto.vornhelper.err.log")), "to stderr\n");
    // The plain listing separates its columns with tabs: process id 4321 gives 4321, 0 and the
    // label.
    EXPECT_NE(sim->launchctl({"list"}).output.find(std::to_string(pid) + "\t0\t" + kLabel), std::string::npos);

    // A second load of a loaded job is refused and must leave the first in place, which the
    // successful unload below depends on.
    const auto again = sim->launchctl({"load", jobFile()});
    EXPECT_NE(again.exitStatus, 0);

    ASSERT_EQ(sim->launchctl({"unload", jobFile()}).exitStatus, 0);
    // There is no wait here: unload has to have ended the process by the time it returns.
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(sim->launchctl({"print", target()}).exitStatus, 113);
    EXPECT_NE(sim->launchctl({"unload", jobFile()}).exitStatus, 0);
}

TEST_F(LaunchdTest, KeepAliveStartsAJobThatDiedAgainUntilItIsBootedOut)
{
    auto settings = macsim::readSettings(sim->root());
    // Shortens the pause before a restart. The 600 ms sleep at the end of the test is twice this
    // value, so a restart still pending after bootout would have happened by then; raise both
    // together.
    settings.throttleIntervalMs = 300;
    macsim::writeSettings(sim->root(), settings);
    ASSERT_EQ(sim->launchctl({"bootstrap", "system", jobFile()}).exitStatus, 0);
    const long first = runningPid();
    ASSERT_GT(first, 0);

    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    long second = 0;
    // Goes on both while the old id is still listed, because the death has not been noticed yet,
    // and while the id is 0, because the restart is still being held back. It gives up after 500
    // rounds.
    for (int i = 0; i < 500 && (second == 0 || second == first); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        second = runningPid();
    }
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    // The bootstrap is the first run and the restart after the kill the second.
    EXPECT_NE(sim->launchctl({"print", target()}).output.find("runs = 2"), std::string::npos);

    ASSERT_EQ(sim->launchctl({"bootout", target()}).exitStatus, 0);
    EXPECT_FALSE(alive(second));
    // Nothing of the job or its keeper is left to start it again.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // Searches by label because a restarted job would have a new process id that the test does not
    // know.
    for (const auto &process : macsim::liveProcesses(sim->root()))
        EXPECT_NE(process.label, kLabel) << process.pid;
}

TEST_F(LaunchdTest, BootstrapKickstartAndBootout)
{
    ASSERT_EQ(sim->launchctl({"bootstrap", "system", jobFile()}).exitStatus, 0);
    const long first = runningPid();
    ASSERT_GT(first, 0);

    // With -k the running process is replaced. The new id is read without polling, so kickstart
    // must return only after the old process is gone and the new one is recorded.
    ASSERT_EQ(sim->launchctl({"kickstart", "-k", target()}).exitStatus, 0);
    const long second = runningPid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_FALSE(alive(first));

    ASSERT_EQ(sim->launchctl({"bootout", target()}).exitStatus, 0);
    EXPECT_FALSE(alive(second));
    const auto gone = sim->launchctl({"bootout", target()});
    EXPECT_EQ(gone.exitStatus, 113);
    EXPECT_EQ(sim->launchctl({"kickstart", target()}).exitStatus, 113);
}

TEST_F(LaunchdTest, DisabledJobDoesNotLoad)
{
    // The override is set by label, before the job has ever been loaded, and has to stop both load
    // and bootstrap.
    ASSERT_EQ(sim->launchctl({"disable", target()}).exitStatus, 0);
    const auto load = sim->launchctl({"load", jobFile()});
    EXPECT_NE(load.exitStatus, 0);
    EXPECT_NE(load.output.find("Load failed"), std::string::npos);
    EXPECT_NE(sim->launchctl({"bootstrap", "system", jobFile()}).exitStatus, 0);
    EXPECT_EQ(sim->launchctl({"print", target()}).exitStatus, 113);
    // Shows that the refused commands did not start a process before they failed.
    EXPECT_TRUE(macsim::liveProcesses(sim->root()).empty());

    ASSERT_EQ(sim->launchctl({"enable", target()}).exitStatus, 0);
    EXPECT_EQ(sim->launchctl({"load", jobFile()}).exitStatus, 0);
    EXPECT_GT(runningPid(), 0);

    // A job file that says Disabled loads only with -w.
    ASSERT_EQ(sim->launchctl({"unload", jobFile()}).exitStatus, 0);
    sim->launchctl({"disable", target()});
    sim->launchctl({"enable", target()});
    writeJobFile(true);
    // An explicit enable outranks the file's key, as launchd's overrides do.
    EXPECT_EQ(sim->launchctl({"load", jobFile()}).exitStatus, 0);
}

TEST_F(LaunchdTest, ReusedProcessIdIsNotTakenForTheJob)
{
    ASSERT_EQ(sim->launchctl({"load", jobFile()}).exitStatus, 0);
    const long pid = runningPid();
    ASSERT_GT(pid, 0);
    // Point the record at a live process with another start time: ours.
    const auto state = platform::sim::controlDir(sim->root()) / "launchd.json";
    // Only the process id in the record is changed. The rest stays that of the real job, so the id
    // now belongs to a live process that does not fit the record.
    auto text = readFile(state);
    text =
        std::regex_replace(text, std::regex("\"pid\": " + std::to_string(pid)), "\"pid\": " + std::to_string(getpid()));
    std::ofstream(state, std::ios::trunc) << text;
    const auto printed = sim->launchctl({"print", target()});
    EXPECT_NE(printed.output.find("state = not running"), std::string::npos) << printed.output;
    EXPECT_EQ(runningPid(), 0);
    // Unload succeeds but must not signal the recorded id, which would kill the test itself.
    ASSERT_EQ(sim->launchctl({"unload", jobFile()}).exitStatus, 0);
    EXPECT_TRUE(alive(getpid()));
    EXPECT_TRUE(alive(pid)) << "the real job is left to the teardown";
}

TEST_F(LaunchdTest, TeardownEndsWhatTheSimulationStarted)
{
    ASSERT_EQ(sim->launchctl({"load", jobFile()}).exitStatus, 0);
    const long pid = runningPid();
    ASSERT_GT(pid, 0);
    // Destroys the simulation ahead of the fixture's own teardown. The process id was copied out
    // first, and alive needs nothing else.
    sim.reset();
    EXPECT_FALSE(alive(pid));
}

} // namespace
} // namespace vorn::test
