/*
 * Turns a tool request into a finished ToolRun, either through a real child process or through a
 * fake installed by ScopedToolRunner. runTool() and runMacTool() build the request and
 * runToolRequest() picks the path, so both meet the same fake. A real run gets a time-out by tool
 * name, cut down by a process-wide deadline that limitToolRunsFor() sets. A refused run, or a
 * start that fails with std::system_error, comes back in ToolRun::error. The fake and the deadline
 * are globals, each with its own mutex.
 */
#include "helper/base/tools.h"

#include "helper/base/format.h"
#include "helper/base/log.h"
#include "helper/base/timings.h"
#include "platform/mac_path.h"
#include "platform/process_runner.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

namespace vorn::helper {
namespace {

std::mutex &runnerMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::function<ToolRun(const ToolRequest &)> &fakeRunner()
{
    static std::function<ToolRun(const ToolRequest &)> runner;
    return runner;
}

std::string signalWord(int signalNumber)
{
    const char *text = ::strsignal(signalNumber);
    return text ? toLower(text) : format("signal %d", signalNumber);
}

struct Deadline {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> at;
};

Deadline &deadline()
{
    static Deadline value;
    return value;
}

ToolRun runForReal(const ToolRequest &request)
{
    platform::ProcessOptions options;
    options.input = request.input;
    options.searchPath = helperSearchPath();
    options.ownProcessGroup = true;
    auto limit = toolTimeout(request.program);
    {
        // The lock covers only the check, so a long run does not hold up limitToolRunsFor().
        auto &stop = deadline();
        std::lock_guard lock(stop.mutex);
        if (stop.at) {
            // The cast drops part milliseconds: with 0.9 ms left the count is 0 and the run is
            // refused. With 3000 ms left, a 5000 ms limit becomes 3000.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*stop.at - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ToolRun refused;
                refused.exitStatus = -1;
                refused.error = errorf("%s not run: the helper is stopping", request.program);
                return refused;
            }
            limit = std::min(limit, left);
        }
    }
    options.timeout = limit;
    if (request.separateErrors) {
        options.joinStandardError = false;
        options.captureStandardError = true;
    }
    ToolRun run;
    try {
        const auto result = platform::runProcess(request.program, request.arguments, options);
        run.started = true;
        run.output = result.output;
        run.errors = result.errorOutput;
        run.exitStatus = result.exitStatus;
        run.timedOut = result.timedOut;
        // The order matters: a time-out is reported as such even if the result also tells of a
        // signal. For a signaled run the status is 128 plus the signal's number, so 137 gives
        // signal 9.
        if (result.timedOut) {
            run.error = errorf("timed out after %d ms", static_cast<long long>(limit.count()));
            logf("%s %v timed out after %d ms; killed", request.program, request.arguments,
                 static_cast<long long>(limit.count()));
        } else if (result.signaled)
            run.error = Error("signal: " + signalWord(result.exitStatus - 128));
        else if (result.exitStatus != 0)
            run.error = errorf("exit status %d", result.exitStatus);
    } catch (const std::system_error &error) {
        // Only a bare name is looked up along the search path, so only then can the message name
        // $PATH; anything else gets the system's error text.
        if (error.code() == std::errc::no_such_file_or_directory && request.program.find('/') == std::string::npos)
            run.error = errorf("exec: %q: executable file not found in $PATH", request.program);
        else
            run.error = errorf("fork/exec %s: %s", request.program, errnoText(error.code().value()));
        run.exitStatus = -1;
    }
    return run;
}

} // namespace

std::chrono::milliseconds toolTimeout(const std::string &program)
{
    const auto &timings = helperTimings();
    // Compares the last path part, so "/sbin/route" and "route" share one limit.
    const auto slash = program.rfind('/');
    const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
    if (name == "networksetup")
        return timings.networksetupTimeout;
    if (name == "scutil")
        return timings.scutilTimeout;
    if (name == "ifconfig" || name == "route" || name == "netstat")
        return timings.routeToolTimeout;
    return timings.otherToolTimeout;
}

void limitToolRunsFor(std::chrono::milliseconds within)
{
    auto &stop = deadline();
    std::lock_guard lock(stop.mutex);
    const auto at = std::chrono::steady_clock::now() + within;
    // A later call can only shorten the time: with 8000 ms just set, asking for 10000 changes
    // nothing.
    if (!stop.at || at < *stop.at)
        stop.at = at;
}

void clearToolRunDeadline()
{
    auto &stop = deadline();
    std::lock_guard lock(stop.mutex);
    stop.at.reset();
}

std::string helperSearchPath()
{
    const std::string macDirs = kMacSearchPath;
    if (platform::simRoot().empty())
        return macDirs;
    // Each folder is mapped by itself, because macPath() takes one path and not a colon list. The
    // order is kept, and the mapped folders come before the machine's own, so simulated tools are
    // found first.
    std::string path;
    size_t start = 0;
    while (start <= macDirs.size()) {
        const auto end = macDirs.find(':', start);
        const auto dir = macDirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!path.empty())
            path.push_back(':');
        path.append(platform::macPath(dir).string());
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return path + ":" + macDirs;
}

void installHelperSearchPath()
{
    ::setenv("PATH", helperSearchPath().c_str(), 1);
}

ToolRun runToolRequest(const ToolRequest &request)
{
    std::function<ToolRun(const ToolRequest &)> fake;
    {
        // The fake is copied out and called without the lock, so it may run tools itself or take
        // long without blocking others.
        std::lock_guard lock(runnerMutex());
        fake = fakeRunner();
    }
    return fake ? fake(request) : runForReal(request);
}

ToolRun runTool(const std::string &name, const std::vector<std::string> &arguments, std::optional<std::string> input)
{
    return runToolRequest({name, arguments, std::move(input), false});
}

ToolRun runMacTool(const std::string &macPath, const std::vector<std::string> &arguments)
{
    return runToolRequest({platform::macPath(macPath).string(), arguments, std::nullopt, false});
}

ScopedToolRunner::ScopedToolRunner(std::function<ToolRun(const ToolRequest &)> runner)
{
    std::lock_guard lock(runnerMutex());
    fakeRunner() = std::move(runner);
}

ScopedToolRunner::~ScopedToolRunner()
{
    // Later runs are real again; a run that already copied the fake still finishes with it.
    std::lock_guard lock(runnerMutex());
    fakeRunner() = nullptr;
}

ToolRun fakeToolRun(int exitStatus, std::string output, std::string errors)
{
    ToolRun run;
    run.started = true;
    run.exitStatus = exitStatus;
    run.output = std::move(output);
    run.errors = std::move(errors);
    if (exitStatus != 0)
        run.error = errorf("exit status %d", exitStatus);
    return run;
}

} // namespace vorn::helper
