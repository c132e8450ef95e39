// The helper program on the simulated Mac: its command line, fatal lines and
// exit statuses, install and uninstall under the simulated launchd, a clean
// stop on SIGTERM and SIGINT, and an uncaught exception reported before the
// process ends.
#include "platform/process_runner.h"
#include "platform/sim_control.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_sentry.h"
#include "tests/support/loopback.h"
#include "tests/support/sim_mac.h"
#include "tests/support/wait_until.h"

#include <chrono>
#include <csignal>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A path as the Mac sees it. The tests pass it through sim->path before touching the file, so the
// real job file lies under the simulated root.
constexpr const char *kJobFile = "/Library/LaunchDaemons/com.vornpelto.vornhelper.plist";
constexpr const char *kInstalledProgram = "/Library/PrivilegedHelperTools/vornhelper";

using Outcome = ChildOutcome;

class HelperSim : public SimMacTest {
protected:
    // Runs the helper to its end against this test's simulated root. If it does not end in time,
    // the failure is recorded and a default Outcome comes back, so the test goes on and its later
    // checks run on empty output.
    Outcome run(const std::vector<std::string> &args, const std::string &program = VORN_HELPER_PROGRAM)
    {
        Child child(program, args, sim->root());
        auto outcome = child.wait();
        EXPECT_TRUE(outcome.has_value()) << "the helper did not end";
        return outcome.value_or(Outcome{});
    }

    // Places the helper where the host's install script puts it and runs it from there.
    std::string installedHelper()
    {
        const auto target = sim->path(kInstalledProgram);
        fs::copy_file(VORN_HELPER_PROGRAM, target, fs::copy_options::overwrite_existing);
        // Mode 0755 is set outright so that the installed copy does not depend on the mode of the
        // built program.
        fs::permissions(target, fs::perms(0755));
        return target.string();
    }

    // The argument lists in the order of the journal, without the program's name. The journal
    // grows through a test, so a later check has to look at its tail.
    std::vector<std::vector<std::string>> launchctlCalls()
    {
        std::vector<std::vector<std::string>> calls;
        for (const auto &entry : sim->journal("launchctl"))
            calls.push_back(entry.argv);
        return calls;
    }

    // Asks the simulated launchd for the job. The result is empty when the answer has no PID
    // entry, which is how the tests tell that no process runs.
    std::optional<long> runningPid()
    {
        const auto result = sim->launchctl({"list", "com.vornpelto.vornhelper"});
        std::smatch match;
        // A line such as "PID" = 412; gives 412. The match points into result.output, so result
        // has to outlive it.
        if (std::regex_search(result.output, match, std::regex(R"re("PID" = ([0-9]+);)re")))
            return std::stol(match[1]);
        return std::nullopt;
    }
};

// Polls every 10 ms until the process has ended or the limit passes. It works for a process that
// is not a child of the test, such as the daemon launchd started, for which waitpid is no use.
bool processGone(long pid, std::chrono::milliseconds limit = kStateDeadline)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Signal 0 delivers nothing and just asks whether the pid exists. A failure alone is not
        // enough: EPERM would mean a live process of another user, so ESRCH is required.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            return true;
        // A zombie of another parent still answers kill(); its state says it ended.
        const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // The name in parentheses may itself hold spaces or parentheses, so the search is for the
        // last one. In "412 (vornhelper) Z 1" it is at index 15 and the state letter two further
        // on, at 17. Text without a parenthesis leaves the answer to the next round.
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Trailing newlines go first, otherwise the last line would be empty: "Error: x\nFATAL[0000] x\n"
// gives "FATAL[0000] x". Text with a single line comes back whole, and empty text stays empty.
std::string lastLine(const std::string &text)
{
    auto trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n')
        trimmed.pop_back();
    const auto start = trimmed.rfind('\n');
    return start == std::string::npos ? trimmed : trimmed.substr(start + 1);
}

} // namespace

TEST_F(HelperSim, FatalLinesAndExitStatuses)
{
    // Four digits or more, so a longer number still passes.
    const std::regex fatalPrefix(R"(^FATAL\[\d{4,}\] )");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string fatal; // the message after the prefix; empty: no fatal line
    };
    const std::string jobFile = sim->path(kJobFile).string();
    // The cases share one simulated Mac on which nothing was installed, which is why uninstall and
    // status are expected to fail here.
    const std::vector<Case> cases = {
        {{"frobnicate"}, 1, "unknown command \"frobnicate\" for \"vornapp\""},
        {{"--no-such-flag", "daemon"}, 1, ""},
        {{"uninstall"}, 1, "uninstall failed: remove " + jobFile + ": no such file or directory"},
        {{"daemon", "status"}, 1, "the service is not installed"},
        {{"daemon", "restart", "--log-level", "debug"}, 0, ""},
    };
    for (const auto &c : cases) {
        const auto outcome = run(c.args);
        EXPECT_EQ(outcome.status, c.status) << c.args.front();
        EXPECT_FALSE(outcome.signaled);
        // A successful run must leave the error output empty, so there is no last line to examine.
        if (c.status == 0) {
            EXPECT_EQ(outcome.err, "") << c.args.front();
            continue;
        }
        const auto line = lastLine(outcome.err);
        EXPECT_TRUE(std::regex_search(line, fatalPrefix)) << line;
        // The prefix has been checked by now for every failing case. An empty text, as for
        // --no-such-flag, just leaves the wording after it open.
        if (!c.fatal.empty()) {
            // Cuts after the first "] ", so the length of the number does not matter and a later
            // bracket in the message stays in the compared text.
            EXPECT_EQ(line.substr(line.find("] ") + 2), c.fatal);
        }
    }
    const auto unknown = run({"frobnicate"});
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // check. The fatal line follows later in the same output.
    EXPECT_EQ(unknown.err.rfind("Error: unknown command \"frobnicate\" for \"vornapp\"\n", 0), 0u) << unknown.err;

    const auto version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "vornapp version 1.0\n");
}

TEST_F(HelperSim, InstallRunsTheDaemonUnderLaunchdAndUninstallStopsIt)
{
    const auto helper = installedHelper();
    auto installed = run({"install"}, helper);
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out, "✅ service installed and started\n");

    const std::string jobFile = sim->path(kJobFile).string();
    const auto job = readFile(jobFile);
    // The job names the program by its Mac path, without the simulated root, although the helper
    // was run from the file under that root. The newline and the two tabs are part of the expected
    // layout, and they tie "daemon" to the program as its first argument.
    EXPECT_NE(job.find("<string>/Library/PrivilegedHelperTools/vornhelper</string>\n\t\t<string>daemon</string>"),
              std::string::npos)
        << job;
    // With no job present a first install has nothing to unload, so the whole journal is one query
    // and one load. The load carries the path under the simulated root.
    EXPECT_EQ(launchctlCalls(),
              (std::vector<std::vector<std::string>>{{"list", "com.vornpelto.vornhelper"}, {"load", jobFile}}));

    // Kept so that the second install can be shown to have ended this very process, not just to
    // have started another.
    const auto firstPid = runningPid();
    ASSERT_TRUE(firstPid.has_value());
    EXPECT_EQ(run({"daemon", "status"}, helper).status, 0);

    // Installing again replaces the running job: stop, remove, write, load.
    installed = run({"install"}, helper);
    ASSERT_EQ(installed.status, 0) << installed.err;
    const auto calls = launchctlCalls();
    // Guards the iterator arithmetic below, which would step before the beginning of a shorter
    // list.
    ASSERT_GE(calls.size(), 4u);
    // Earlier calls are still in the journal, so only the last four belong to this install.
    EXPECT_EQ(std::vector(calls.end() - 4, calls.end()),
              (std::vector<std::vector<std::string>>{
                  {"list", "com.vornpelto.vornhelper"}, {"unload", jobFile}, {"unload", jobFile}, {"load", jobFile}}));
    EXPECT_TRUE(processGone(*firstPid));
    const auto secondPid = runningPid();
    ASSERT_TRUE(secondPid.has_value());

    const auto uninstalled = run({"uninstall"}, helper);
    ASSERT_EQ(uninstalled.status, 0) << uninstalled.err;
    EXPECT_EQ(uninstalled.out, "✅ service stopped and uninstalled\n");
    EXPECT_FALSE(fs::exists(jobFile));
    EXPECT_TRUE(processGone(*secondPid));
    EXPECT_FALSE(runningPid().has_value());
    // Twelve characters are the length of "FATAL[0000] " with a four-digit number; what remains is
    // the message.
    EXPECT_EQ(lastLine(run({"daemon", "status"}, helper).err).substr(12), "the service is not installed");
}

TEST_F(HelperSim, InstallRefusesAProgramOthersCanReplace)
{
    const auto helper = installedHelper();
    // Only the folder is opened to everyone; the program keeps mode 0755. Write access to the
    // folder is enough to swap the file in it, and that alone has to make install refuse.
    fs::permissions(sim->path("/Library/PrivilegedHelperTools"), fs::perms(0777));
    const auto outcome = run({"install"}, helper);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(lastLine(outcome.err).find("] refusing to install: the folder "), std::string::npos) << outcome.err;
    // The refusal has to come before any effect: no job file is written and launchctl is not
    // called even for a query.
    EXPECT_FALSE(fs::exists(sim->path(kJobFile)));
    EXPECT_TRUE(launchctlCalls().empty());
}

TEST_F(HelperSim, DaemonStopsCleanlyOnSigtermAndSigint)
{
    for (int signalNumber : {SIGTERM, SIGINT}) {
        Child daemon(VORN_HELPER_PROGRAM, {"daemon", "--log-level", "info"}, sim->root());
        // kill() with pid 0 or -1 would signal a whole process group or nearly every process, so a
        // failed start must stop the test here.
        ASSERT_GT(daemon.pid(), 0);
        // A signal sent before the daemon catches it would end it by default.
        ASSERT_TRUE(catchesSignal(daemon.pid(), signalNumber)) << "the daemon never caught signal " << signalNumber;
        std::this_thread::sleep_for(100ms);
        // A wait of 0 ms just looks. No outcome means the daemon is still running, so the exit
        // seen below is the answer to the signal.
        ASSERT_FALSE(daemon.wait(0ms).has_value()) << "the daemon ended by itself";
        ::kill(daemon.pid(), signalNumber);
        const auto outcome = daemon.wait();
        ASSERT_TRUE(outcome.has_value()) << "no stop after signal " << signalNumber;
        // A process ended by the signal's default action would be reported as signaled. An
        // ordinary exit with status 0 shows that the daemon handled it.
        EXPECT_FALSE(outcome->signaled);
        EXPECT_EQ(outcome->status, 0) << outcome->err;
    }
}

TEST_F(HelperSim, UncaughtExceptionIsReportedBeforeTheProcessEnds)
{
    FakeSentry endpoint;
    // The probe gets the endpoint through its environment, and its supervisor throws as soon as
    // the daemon command starts it.
    Child probe(VORN_HELPER_CRASH_PROBE, {"daemon"}, sim->root(), {"VORN_TEST_SENTRY_DSN=" + endpoint.dsn()});
    const auto outcome = probe.wait();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->signaled);
    // For a signaled child, status holds the signal number. SIGABRT is what std::terminate raises
    // by default for an uncaught exception, so the reporting did not swallow the crash.
    EXPECT_EQ(outcome->status, SIGABRT);
    // The event reached the endpoint before the process ended: nothing is left to send.
    const auto received = endpoint.received();
    ASSERT_EQ(received.size(), 1u);
    const auto &event = received.front().event;
    EXPECT_EQ(event.value("release", ""), "vornapp@1.0");
    EXPECT_EQ(event.value("environment", ""), "darwin");
    // The whole event is searched as text, so the check does not depend on the field that holds
    // the message or on how the type name is spelled: "std::runtime_error" and "St13runtime_error"
    // both match.
    const auto text = event.dump();
    EXPECT_NE(text.find("supervisor start exploded"), std::string::npos) << text;
    EXPECT_NE(text.find("runtime_error"), std::string::npos) << text;
}

} // namespace vorn::test

namespace vorn::test {
namespace {

constexpr const char *kDataDir = "/Library/Application Support/vornapp";

// The daemon on the simulated Mac with a stand-in of the core's listener on a
// free loopback port named in the port marker.
class HelperDaemonSim : public HelperSim {
protected:
    void SetUp() override
    {
        // The base set-up comes first because everything below uses sim. No listener runs yet;
        // each test chooses when the port becomes busy.
        HelperSim::SetUp();
        port = freeLoopbackPort();
        writeFile(sim->path(std::string(kDataDir) + "/port"), std::to_string(port));
        sim->recordInstalledApp(fs::canonical(VORN_LISTENER_STAND_IN).string(), ::geteuid());
    }

    // Returns once SIGTERM is caught, so a test may signal the daemon straight away. That says
    // nothing about other signals or about the proxy, which callers wait for themselves.
    std::unique_ptr<Child> startDaemon()
    {
        auto daemon = std::make_unique<Child>(VORN_HELPER_PROGRAM,
                                              std::vector<std::string>{"daemon", "--log-level", "info"}, sim->root());
        EXPECT_TRUE(catchesSignal(daemon->pid(), SIGTERM)) << "the daemon never caught SIGTERM";
        return daemon;
    }

    // Without a prefix the program runs directly with the port as its one argument. With one, the
    // prefix's first word is the executable and the rest come before the program: {"setpriv",
    // "--clear-groups"} runs setpriv with --clear-groups, the program and the port. It returns
    // after the listener has printed "listening".
    std::unique_ptr<Child> startListener(const std::string &program = VORN_LISTENER_STAND_IN,
                                         const std::vector<std::string> &prefix = {})
    {
        std::vector<std::string> args = prefix;
        if (!prefix.empty())
            args.push_back(program);
        args.push_back(std::to_string(port));
        auto listener = std::make_unique<Child>(
            prefix.empty() ? program : prefix.front(),
            std::vector<std::string>(args.begin() + (prefix.empty() ? 0 : 1), args.end()), sim->root());
        EXPECT_TRUE(waitUntil([&] { return listener->output().find("listening") != std::string::npos; }));
        return listener;
    }

    // Not the opposite of the check below: while the daemon works through the services, some may
    // have the proxy and others not. Tests wait for this one after a set and for none at all after
    // a clear.
    bool proxySetEverywhere() const { return sim->localProxySetOn(SimMac::defaultServices(), port); }
    bool anyProxyOnOurPort() const { return sim->anyLocalProxyOn(port); }

    int port = 0;
};

} // namespace

TEST_F(HelperDaemonSim, TheProxyFollowsTheListenerAndTheMarkerAndGoesOnSigterm)
{
    auto daemon = startDaemon();
    auto listener = startListener();
    ASSERT_TRUE(waitUntil([&] { return proxySetEverywhere(); })) << "the proxy never came" << daemon->errors();

    // The listener goes: the proxy goes.
    listener.reset();
    ASSERT_TRUE(waitUntil([&] { return !anyProxyOnOurPort(); }))
        << "the proxy stayed after the listener went" << daemon->errors();

    // Back again, then the marker that turns the helper's proxy off.
    listener = startListener();
    ASSERT_TRUE(waitUntil([&] { return proxySetEverywhere(); }));
    // The file is empty because its presence is what counts. The listener keeps running, so the
    // proxy's going and its return after the removal come from the marker alone.
    writeFile(sim->path(std::string(kDataDir) + "/disabledSystemProxy"), "");
    ASSERT_TRUE(waitUntil([&] { return !anyProxyOnOurPort(); })) << "the marker did not clear the proxy";
    fs::remove(sim->path(std::string(kDataDir) + "/disabledSystemProxy"));
    ASSERT_TRUE(waitUntil([&] { return proxySetEverywhere(); }));

    // Someone points one service's web proxy elsewhere (so the service no longer
    // has the helper's proxy): the watcher sets it again. A change within the
    // hold that follows the helper's own run passes for the helper's own and is
    // ignored, so it is made again until one lands after the hold.
    bool restored = false;
    for (int attempt = 0; attempt < 5 && !restored; ++attempt) {
        ASSERT_EQ(sim->networksetup({"-setwebproxy", "Wi-Fi", "proxy.example", "3128"}).exitStatus, 0);
        // The change above makes this false at once, so it turns true only when the proxy is back
        // on every service. Five attempts of up to 5 s each bound the wait at about 25 s.
        restored = waitUntil([&] { return proxySetEverywhere(); }, 5s);
    }
    ASSERT_TRUE(restored) << "the watcher did not restore the proxy" << daemon->errors();

    ::kill(daemon->pid(), SIGTERM);
    const auto outcome = daemon->wait();
    ASSERT_TRUE(outcome.has_value()) << "no stop after SIGTERM";
    EXPECT_FALSE(outcome->signaled);
    EXPECT_EQ(outcome->status, 0) << outcome->err;
    EXPECT_FALSE(anyProxyOnOurPort());
    EXPECT_NE(outcome->err.find("Received exit signal: terminated, cleaning up proxy settings..."), std::string::npos)
        << outcome->err;
    EXPECT_NE(outcome->err.find("Proxy cleanup completed, exiting..."), std::string::npos);
}

TEST_F(HelperDaemonSim, SighupEndsTheDaemonTheOrderlyWayBeforeAndAfterTheProxyWasSet)
{
    // Before the first proxy set too.
    auto early = startDaemon();
    // startDaemon waited for SIGTERM only. A SIGHUP sent before its own handler is in place would
    // kill the daemon by default.
    ASSERT_TRUE(catchesSignal(early->pid(), SIGHUP));
    ::kill(early->pid(), SIGHUP);
    auto outcome = early->wait();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->signaled);
    EXPECT_EQ(outcome->status, 0) << outcome->err;

    auto daemon = startDaemon();
    auto listener = startListener();
    ASSERT_TRUE(waitUntil([&] { return proxySetEverywhere(); }));
    ASSERT_TRUE(catchesSignal(daemon->pid(), SIGHUP));
    ::kill(daemon->pid(), SIGHUP);
    outcome = daemon->wait();
    ASSERT_TRUE(outcome.has_value()) << "no end after SIGHUP";
    EXPECT_FALSE(outcome->signaled);
    EXPECT_EQ(outcome->status, 0) << outcome->err;
    EXPECT_FALSE(anyProxyOnOurPort());
    EXPECT_NE(outcome->err.find("Received exit signal: hangup, cleaning up proxy settings..."), std::string::npos)
        << outcome->err;
}

TEST_F(HelperDaemonSim, AForeignListenerOfTheMarkersUserIsKilled)
{
    // A copy of the stand-in under another name, run as an unprivileged user
    // (who installed the app and owns the port marker) when the test runs as root.
    const auto holder = sim->root() / "port-holder";
    fs::copy_file(VORN_LISTENER_STAND_IN, holder);
    fs::permissions(holder, fs::perms(0755));
    // The unprivileged user needs the execute bit on the root folder to reach the copy inside it.
    fs::permissions(sim->root(), fs::perms::others_exec, fs::perm_options::add);
    std::vector<std::string> prefix;
    // Changing user needs root. Otherwise the prefix stays empty and the listener runs as the
    // test's user, whom SetUp already recorded and who wrote the port marker.
    if (::geteuid() == 0) {
        prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        ASSERT_EQ(::chown(sim->path(std::string(kDataDir) + "/port").c_str(), 65534, 65534), 0);
        sim->recordInstalledApp(fs::canonical(VORN_LISTENER_STAND_IN).string(), 65534);
    }
    // The foreign listener starts first, so the daemon finds the port taken. setpriv replaces
    // itself with the program, so the outcome below is that of the listener itself.
    auto foreign = startListener(holder.string(), prefix);
    auto daemon = startDaemon();
    const auto ended = foreign->wait();
    ASSERT_TRUE(ended.has_value()) << "the foreign listener was not killed";
    EXPECT_TRUE(ended->signaled);
    // SIGKILL cannot be caught, so this tells the daemon's kill from an exit of the listener's
    // own.
    EXPECT_EQ(ended->status, SIGKILL);
    EXPECT_FALSE(anyProxyOnOurPort());
    ::kill(daemon->pid(), SIGTERM);
    const auto outcome = daemon->wait();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_NE(outcome->err.find("[socks5] killing "), std::string::npos) << outcome->err;
    EXPECT_NE(outcome->err.find(" occupying port " + std::to_string(port)), std::string::npos);
}

} // namespace vorn::test
