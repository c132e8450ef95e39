// The helper program on the simulated Mac: its command line, fatal lines and
// exit statuses, install and uninstall under the simulated launchd, a clean
// stop on SIGTERM and SIGINT, and an uncaught exception reported before the
// process ends.
#include "platform/process_runner.h"
#include "platform/sim_control.h"
#include "tests/support/fake_sentry.h"
#include "tests/support/sim_mac.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

extern char **environ;

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char *kJobFile = "/Library/LaunchDaemons/com.vornpelto.vornhelper.plist";
constexpr const char *kInstalledProgram = "/Library/PrivilegedHelperTools/vornhelper";

struct Outcome {
    int status = -1;
    bool signaled = false;
    std::string out;
    std::string err;
};

// Starts a program with its standard output and error in files; the caller waits.
class Child {
public:
    Child(const std::string &program, const std::vector<std::string> &args, const fs::path &folder,
          const std::vector<std::string> &extraEnv = {})
        : _outFile(folder / "child.out"), _errFile(folder / "child.err")
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, _outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, _errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> argvText{program};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &arg : argvText)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText;
        for (char **entry = environ; *entry; ++entry)
            envText.emplace_back(*entry);
        envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char *> envp;
        for (auto &entry : envText)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        const int rc = posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            _pid = -1;
    }
    ~Child()
    {
        if (_pid > 0 && !_reaped) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }

    pid_t pid() const { return _pid; }

    // Waits for the end, at most the given time; nothing when it still runs.
    std::optional<Outcome> wait(std::chrono::milliseconds limit = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        _reaped = true;
        Outcome outcome;
        outcome.signaled = WIFSIGNALED(status);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
        outcome.out = readFile(_outFile);
        outcome.err = readFile(_errFile);
        return outcome;
    }

private:
    pid_t _pid = -1;
    bool _reaped = false;
    fs::path _outFile;
    fs::path _errFile;
};

class HelperSim : public SimMacTest {
protected:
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
        fs::permissions(target, fs::perms(0755));
        return target.string();
    }

    std::vector<std::vector<std::string>> launchctlCalls()
    {
        std::vector<std::vector<std::string>> calls;
        for (const auto &entry : sim->journal("launchctl"))
            calls.push_back(entry.argv);
        return calls;
    }

    std::optional<long> runningPid()
    {
        const auto result = sim->launchctl({"list", "com.vornpelto.vornhelper"});
        std::smatch match;
        if (std::regex_search(result.output, match, std::regex(R"re("PID" = ([0-9]+);)re")))
            return std::stol(match[1]);
        return std::nullopt;
    }
};

// True once the process catches the signal (its handler is in place), as its
// status file's mask of caught signals says; false after the limit.
bool catchesSignal(pid_t pid, int signalNumber, std::chrono::milliseconds limit = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigCgt:", 0) == 0 &&
                (std::stoull(line.substr(7), nullptr, 16) >> (signalNumber - 1) & 1) != 0)
                return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

bool processGone(long pid, std::chrono::milliseconds limit = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            return true;
        // A zombie of another parent still answers kill(); its state says it ended.
        const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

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
    const std::regex fatalPrefix(R"(^FATAL\[\d{4,}\] )");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string fatal; // the message after the prefix; empty: no fatal line
    };
    const std::string jobFile = sim->path(kJobFile).string();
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
        if (c.status == 0) {
            EXPECT_EQ(outcome.err, "") << c.args.front();
            continue;
        }
        const auto line = lastLine(outcome.err);
        EXPECT_TRUE(std::regex_search(line, fatalPrefix)) << line;
        if (!c.fatal.empty()) {
            EXPECT_EQ(line.substr(line.find("] ") + 2), c.fatal);
        }
    }
    const auto unknown = run({"frobnicate"});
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
    EXPECT_NE(job.find("<string>/Library/PrivilegedHelperTools/vornhelper</string>\n\t\t<string>daemon</string>"),
              std::string::npos)
        << job;
    EXPECT_EQ(launchctlCalls(), (std::vector<std::vector<std::string>>{
                                    {"list", "com.vornpelto.vornhelper"}, {"load", jobFile}}));

    const auto firstPid = runningPid();
    ASSERT_TRUE(firstPid.has_value());
    EXPECT_EQ(run({"daemon", "status"}, helper).status, 0);

    // Installing again replaces the running job: stop, remove, write, load.
    installed = run({"install"}, helper);
    ASSERT_EQ(installed.status, 0) << installed.err;
    const auto calls = launchctlCalls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(std::vector(calls.end() - 4, calls.end()),
              (std::vector<std::vector<std::string>>{{"list", "com.vornpelto.vornhelper"},
                                                     {"unload", jobFile},
                                                     {"unload", jobFile},
                                                     {"load", jobFile}}));
    EXPECT_TRUE(processGone(*firstPid));
    const auto secondPid = runningPid();
    ASSERT_TRUE(secondPid.has_value());

    const auto uninstalled = run({"uninstall"}, helper);
    ASSERT_EQ(uninstalled.status, 0) << uninstalled.err;
    EXPECT_EQ(uninstalled.out, "✅ service stopped and uninstalled\n");
    EXPECT_FALSE(fs::exists(jobFile));
    EXPECT_TRUE(processGone(*secondPid));
    EXPECT_FALSE(runningPid().has_value());
    EXPECT_EQ(lastLine(run({"daemon", "status"}, helper).err).substr(12), "the service is not installed");
}

TEST_F(HelperSim, InstallRefusesAProgramOthersCanReplace)
{
    const auto helper = installedHelper();
    fs::permissions(sim->path("/Library/PrivilegedHelperTools"), fs::perms(0777));
    const auto outcome = run({"install"}, helper);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(lastLine(outcome.err).find("] refusing to install: the folder "), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(sim->path(kJobFile)));
    EXPECT_TRUE(launchctlCalls().empty());
}

TEST_F(HelperSim, DaemonStopsCleanlyOnSigtermAndSigint)
{
    for (int signalNumber : {SIGTERM, SIGINT}) {
        Child daemon(VORN_HELPER_PROGRAM, {"daemon", "--log-level", "info"}, sim->root());
        ASSERT_GT(daemon.pid(), 0);
        // A signal sent before the daemon catches it would end it by default.
        ASSERT_TRUE(catchesSignal(daemon.pid(), signalNumber)) << "the daemon never caught signal " << signalNumber;
        std::this_thread::sleep_for(100ms);
        ASSERT_FALSE(daemon.wait(0ms).has_value()) << "the daemon ended by itself";
        ::kill(daemon.pid(), signalNumber);
        const auto outcome = daemon.wait(5s);
        ASSERT_TRUE(outcome.has_value()) << "no stop after signal " << signalNumber;
        EXPECT_FALSE(outcome->signaled);
        EXPECT_EQ(outcome->status, 0) << outcome->err;
    }
}

TEST_F(HelperSim, UncaughtExceptionIsReportedBeforeTheProcessEnds)
{
    FakeSentry endpoint;
    Child probe(VORN_HELPER_CRASH_PROBE, {"daemon"}, sim->root(), {"VORN_TEST_SENTRY_DSN=" + endpoint.dsn()});
    const auto outcome = probe.wait(10s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->signaled);
    EXPECT_EQ(outcome->status, SIGABRT);
    // The event reached the endpoint before the process ended: nothing is left to send.
    const auto received = endpoint.received();
    ASSERT_EQ(received.size(), 1u);
    const auto &event = received.front().event;
    EXPECT_EQ(event.value("release", ""), "vornapp@1.0");
    EXPECT_EQ(event.value("environment", ""), "darwin");
    const auto text = event.dump();
    EXPECT_NE(text.find("supervisor start exploded"), std::string::npos) << text;
    EXPECT_NE(text.find("runtime_error"), std::string::npos) << text;
}

} // namespace vorn::test
