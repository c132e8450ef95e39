// The processes that the simulated Mac started (launchd jobs, programs that
// tests start through it), recorded under ROOT/.vorn-sim/procs. Each record
// keeps the process's start time from /proc, so a liveness check or a signal
// never hits a later process that reuses the id. pgrep and pkill of the
// simulated Mac see only these processes, never the machine's.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::macsim {

struct SimProcess {
    long pid = 0;
    unsigned long long startTime = 0; // clock ticks since boot, from /proc/PID/stat
    std::string name;                 // the program's file name, as pgrep matches it
    std::vector<std::string> argv;
    std::string label; // the launchd label of a job, else empty
};

// The start time of a live (not zombie) process; none when it is gone.
std::optional<unsigned long long> processStartTime(long pid);
bool isAlive(const SimProcess &process);

struct SpawnOptions {
    std::map<std::string, std::string> environment; // the child's whole environment
    std::filesystem::path standardOutput;           // appended to; empty: /dev/null
    std::filesystem::path standardError;
    std::filesystem::path workingDirectory = "/";
    std::string label;
};

// Starts a program fully detached (new session, not a child of the caller,
// standard input /dev/null) and records it. Throws std::system_error when it
// cannot be started.
SimProcess spawnDetached(const std::filesystem::path &root, const std::filesystem::path &program,
                         const std::vector<std::string> &argv, const SpawnOptions &options);

void recordProcess(const std::filesystem::path &root, const SimProcess &process);
// The recorded processes that still run; records of ended ones are dropped.
std::vector<SimProcess> liveProcesses(const std::filesystem::path &root);

// Sends a signal when the process is still the recorded one.
bool signalProcess(const SimProcess &process, int signal);
// SIGTERM, then SIGKILL after the timeout; true when it has ended.
bool stopProcess(const SimProcess &process, std::chrono::milliseconds timeout);
// Ends every recorded process of the root by id (SIGTERM, then SIGKILL).
void endSimProcesses(const std::filesystem::path &root, std::chrono::milliseconds timeout);

} // namespace vorn::macsim
