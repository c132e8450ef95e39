/*
 * Starts a program with its output going to files in a given folder, and lets a test wait for it,
 * read its output or see whether it handles a signal. Because files take the output, the child
 * never blocks on a full pipe and its text can be read while it runs. A child that wait() has not
 * reaped is killed by the destructor.
 */
#include "tests/support/child_process.h"

#include "tests/support/temp_dir.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace vorn::test {

Child::Child(const std::string &program, const std::vector<std::string> &args, const std::filesystem::path &folder,
             const std::vector<std::string> &extraEnv)
{
    static int sequence = 0;
    // The process id and the counter keep the files of several children, or of several test
    // processes, apart in one folder.
    const std::string stem = "child-" + std::to_string(::getpid()) + "-" + std::to_string(sequence++);
    _outFile = folder / (stem + ".out");
    _errFile = folder / (stem + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, _outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, _errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    // The pointers refer to the strings in argvText, which must stay unchanged until the spawn;
    // envp depends on envText in the same way.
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
    const int rc = posix_spawnp(&_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        _pid = -1;
}

Child::~Child()
{
    if (_pid > 0 && !_reaped) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
}

// Polls every 5 ms. Passing the limit gives no outcome and leaves the child running, so a later
// call can wait again.
std::optional<ChildOutcome> Child::wait(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Once reaped, the process id may be given to another process, so the destructor must not
    // signal it.
    _reaped = true;
    ChildOutcome outcome;
    outcome.signaled = WIFSIGNALED(status);
    // Holds the exit code or the signal number; signaled tells which.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
    outcome.out = readFile(_outFile);
    outcome.err = readFile(_errFile);
    return outcome;
}

std::string Child::output() const
{
    return readFile(_outFile);
}

std::string Child::errors() const
{
    return readFile(_errFile);
}

// Polls because a new child needs time to install its handler. SigCgt is a hexadecimal mask with
// signal n at bit n-1: SIGTERM is 15, so a mask of 4000 shifted right by 14 leaves 1.
bool catchesSignal(pid_t pid, int signalNumber, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigCgt:", 0) == 0 &&
                (std::stoull(line.substr(7), nullptr, 16) >> (signalNumber - 1) & 1) != 0)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace vorn::test
