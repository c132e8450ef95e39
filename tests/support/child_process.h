// A child process for tests: started without a shell, with its standard output
// and error in files of a folder, waited for with a limit, and killed by its
// process id when the test ends first. Also the check that a process catches a
// signal (its handler is in place), for tests that signal a daemon.
#pragma once

#include "tests/support/wait_until.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vorn::test {

struct ChildOutcome {
    int status = -1; // the exit status, or the signal that ended it
    bool signaled = false;
    std::string out;
    std::string err;
};

class Child {
public:
    // The child gets this process's environment plus extraEnv ("NAME=value").
    Child(const std::string &program, const std::vector<std::string> &args, const std::filesystem::path &folder,
          const std::vector<std::string> &extraEnv = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return _pid; }
    // Waits for the end, at most the given time; nothing when it still runs.
    std::optional<ChildOutcome> wait(std::chrono::milliseconds limit = kStateDeadline);
    // What it has written to standard output and error so far.
    std::string output() const;
    std::string errors() const;

private:
    pid_t _pid = -1;
    bool _reaped = false;
    std::filesystem::path _outFile;
    std::filesystem::path _errFile;
};

// True once the process catches the signal, as its status file's mask of caught
// signals says; false after the limit.
bool catchesSignal(pid_t pid, int signalNumber, std::chrono::milliseconds limit = kStateDeadline);

} // namespace vorn::test
