#include "platform/command_runner.h"

namespace vorn::platform {

ProcessResult SystemCommandRunner::run(const std::string &program, const std::vector<std::string> &arguments)
{
    ProcessOptions options;
    options.joinStandardError = false;
    options.timeout = std::chrono::seconds(10);
    return runProcess(program, arguments, options);
}

ProcessResult FakeCommandRunner::run(const std::string &program, const std::vector<std::string> &arguments)
{
    std::vector<std::string> call{program};
    call.insert(call.end(), arguments.begin(), arguments.end());
    calls.push_back(std::move(call));
    return _script(program, arguments);
}

namespace {

std::shared_ptr<CommandRunner> &replacementSlot()
{
    static std::shared_ptr<CommandRunner> replacement;
    return replacement;
}

} // namespace

CommandRunner &commandRunner()
{
    if (auto &replacement = replacementSlot())
        return *replacement;
    static SystemCommandRunner runner;
    return runner;
}

void setCommandRunner(std::shared_ptr<CommandRunner> replacement)
{
    replacementSlot() = std::move(replacement);
}

} // namespace vorn::platform
