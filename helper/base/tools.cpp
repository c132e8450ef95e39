#include "helper/base/tools.h"

#include "helper/base/format.h"
#include "platform/mac_path.h"
#include "platform/process_runner.h"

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

ToolRun runForReal(const ToolRequest &request)
{
    platform::ProcessOptions options;
    options.input = request.input;
    options.searchPath = helperSearchPath();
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
        if (result.signaled)
            run.error = Error("signal: " + signalWord(result.exitStatus - 128));
        else if (result.exitStatus != 0)
            run.error = errorf("exit status %d", result.exitStatus);
    } catch (const std::system_error &error) {
        if (error.code() == std::errc::no_such_file_or_directory && request.program.find('/') == std::string::npos)
            run.error = errorf("exec: %q: executable file not found in $PATH", request.program);
        else
            run.error = errorf("fork/exec %s: %s", request.program, errnoText(error.code().value()));
        run.exitStatus = -1;
    }
    return run;
}

} // namespace

std::string helperSearchPath()
{
    const std::string macDirs = kMacSearchPath;
    if (platform::simRoot().empty())
        return macDirs;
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
