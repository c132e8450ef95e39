// A replaceable way to run a command-line tool and read its output, for code
// whose tests must not depend on the processes of the machine (the UI code's
// pgrep). The system runner uses runProcess: no shell, the program found through
// the search path, standard error dropped.
#pragma once

#include "platform/process_runner.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn::platform {

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Throws std::system_error when the program cannot be started.
    virtual ProcessResult run(const std::string &program, const std::vector<std::string> &arguments) = 0;
};

class SystemCommandRunner final : public CommandRunner {
public:
    ProcessResult run(const std::string &program, const std::vector<std::string> &arguments) override;
};

class FakeCommandRunner final : public CommandRunner {
public:
    using Script = std::function<ProcessResult(const std::string &, const std::vector<std::string> &)>;
    explicit FakeCommandRunner(Script script) : _script(std::move(script)) {}
    ProcessResult run(const std::string &program, const std::vector<std::string> &arguments) override;

    // Every command run: the program followed by its arguments.
    std::vector<std::vector<std::string>> calls;

private:
    Script _script;
};

// The process-wide runner (the system's unless replaced).
CommandRunner &commandRunner();
// Replaces it; nullptr restores the system's. For tests.
void setCommandRunner(std::shared_ptr<CommandRunner> replacement);

} // namespace vorn::platform
