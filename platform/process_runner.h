// Runs a program as a child process without a shell: an argv vector, standard
// output and error joined (or output alone), optional standard input, the exit
// status. A program that cannot be started is a std::system_error carrying the
// system's error, which callers tell apart from a program that ran and failed.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::platform {

struct ProcessOptions {
    // Written to the child's standard input, which is then closed. Without it the
    // child's standard input is /dev/null.
    std::optional<std::string> input;
    // Standard error joins standard output (the default), or goes to /dev/null,
    // or, with captureStandardError, to ProcessResult::errorOutput.
    bool joinStandardError = true;
    bool captureStandardError = false;
    // A program named without a slash is looked up in this search path (a
    // PATH-style list); empty means the process's own PATH.
    std::string searchPath;
    // Variables set (or, with no value, removed) in the child's environment.
    std::map<std::string, std::optional<std::string>> environment;
    // The whole run, the wait for the child's exit included (a child may close
    // its output and go on), is limited to this: then the child (or its group) is
    // killed with SIGKILL and reaped. Nothing means no limit.
    std::optional<std::chrono::milliseconds> timeout;
    // The child leads a process group of its own, and a time-out kills the whole
    // group, so that programs a script started end with it.
    bool ownProcessGroup = false;
};

struct ProcessResult {
    int exitStatus = 0;      // the exit code; 128 + signal number when a signal ended it
    bool signaled = false;   // a signal ended the child
    bool timedOut = false;   // the time limit ended it
    std::string output;      // standard output (and error when joined)
    std::string errorOutput; // standard error when captured apart

    bool succeeded() const { return !signaled && exitStatus == 0; }
};

// Throws std::system_error when the program cannot be found or started.
ProcessResult runProcess(const std::string &program, const std::vector<std::string> &arguments,
                         const ProcessOptions &options = {});

// The full path of a program named without a slash, found in a PATH-style list;
// a name with a slash is returned as it is when it exists and is executable.
std::optional<std::filesystem::path> findProgram(const std::string &program, const std::string &searchPath);

} // namespace vorn::platform
