// How the helper runs the system's tools: by name through a search path of its
// own (the Mac's standard folders), or, for ifconfig and route, by their absolute
// Mac paths. Output and errors are joined unless asked otherwise; an error is
// "exit status N", "signal: killed", "timed out after N ms" or the reason the
// program could not start. Every run has a time-out of its tool's own (see
// Timings); when it fires the run's process group is killed and reaped, and a
// line says so. Once the daemon stops, runs end by the stop's deadline.
#pragma once

#include "helper/base/error.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn::helper {

inline constexpr const char *kMacSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr const char *kIfconfigPath = "/sbin/ifconfig";
inline constexpr const char *kRoutePath = "/sbin/route";

struct ToolRequest {
    std::string program; // a name, or an absolute path already mapped to this machine
    std::vector<std::string> arguments;
    std::optional<std::string> input; // written to standard input
    bool separateErrors = false;      // keep standard error apart (in ToolRun::errors)
};

// The time-out of a tool, by its name or path.
std::chrono::milliseconds toolTimeout(const std::string &program);

// From now on, no tool run lasts past now + within (the earliest deadline set
// wins); runs that would start after it are refused. For the daemon's stop.
void limitToolRunsFor(std::chrono::milliseconds within);
// Back to no deadline (tests).
void clearToolRunDeadline();

struct ToolRun {
    std::string output; // standard output, with standard error unless kept apart
    std::string errors; // standard error when kept apart
    int exitStatus = 0;
    bool started = false; // false: the program could not be started at all
    bool timedOut = false;
    MaybeError error; // set when the run failed (not started, non-zero exit, signal)

    bool ok() const { return !error; }
};

// The helper's search path: the Mac's standard folders (under the simulated root
// when there is one; the machine's own folders then follow, for the tools that
// the simulation does not provide).
std::string helperSearchPath();

// Sets the process's PATH to helperSearchPath(), so that scripts the helper runs
// find the same tools.
void installHelperSearchPath();

// Runs a tool by name through helperSearchPath().
ToolRun runTool(const std::string &name, const std::vector<std::string> &arguments,
                std::optional<std::string> input = std::nullopt);

// Runs a tool by its absolute Mac path (kIfconfigPath, kRoutePath).
ToolRun runMacTool(const std::string &macPath, const std::vector<std::string> &arguments);

// Runs any request; the seam that tests replace.
ToolRun runToolRequest(const ToolRequest &request);

// Replaces how tools run while alive (for tests). The fake sees the request
// with the program as given (a name or the mapped path).
class ScopedToolRunner {
public:
    explicit ScopedToolRunner(std::function<ToolRun(const ToolRequest &)> runner);
    ~ScopedToolRunner();
    ScopedToolRunner(const ScopedToolRunner &) = delete;
    ScopedToolRunner &operator=(const ScopedToolRunner &) = delete;
};

// A finished run for fakes: status 0 is success, another is "exit status N".
ToolRun fakeToolRun(int exitStatus, std::string output = {}, std::string errors = {});

} // namespace vorn::helper
