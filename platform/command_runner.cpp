/*
 * Runs commands through a process-wide runner: the system one starts real processes, the fake
 * answers from a script.
 */
#include "platform/command_runner.h"

#include "platform/replaceable.h"

namespace vorn::platform {

ProcessResult SystemCommandRunner::run(const std::string &program, const std::vector<std::string> &arguments)
{
    ProcessOptions options;
    options.joinStandardError = false;
    // Sets a ten-second limit, so that a tool that hangs cannot hold up the caller indefinitely.
    options.timeout = std::chrono::seconds(10);
    return runProcess(program, arguments, options);
}

ProcessResult FakeCommandRunner::run(const std::string &program, const std::vector<std::string> &arguments)
{
    std::vector<std::string> call{program};
    call.insert(call.end(), arguments.begin(), arguments.end());
    // Recorded before the script runs, so a call whose script throws is still listed.
    calls.push_back(std::move(call));
    return _script(program, arguments);
}

using RunnerSeam = Replaceable<CommandRunner, keptForProcess<CommandRunner, SystemCommandRunner>>;

CommandRunner &commandRunner()
{
    return *RunnerSeam::current();
}

void setCommandRunner(std::shared_ptr<CommandRunner> replacement)
{
    RunnerSeam::set(std::move(replacement));
}

} // namespace vorn::platform
