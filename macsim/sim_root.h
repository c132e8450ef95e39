// The simulated root: where the stand-in programs sit (at their Mac paths),
// how a program finds the root, the layout `vorn-sim init ROOT` makes, and the
// root's settings for manual runs and tests (prompt answer, resolver).
//
// A stand-in finds the root from VORN_SIM_ROOT; when that is unset it takes it
// from its own invocation path (ROOT/usr/sbin/networksetup gives ROOT) and sets
// VORN_SIM_ROOT for its children. It refuses to run without a root, so that it
// never acts on the machine's own /Library.
#pragma once

#include "platform/network_config.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::macsim {

// A program at a Mac path: a stand-in of ours (tool names the stand-in), or the
// machine's own program of that name (tool empty), linked into the root.
struct ToolPlacement {
    std::string macPath;
    std::string tool;
};

const std::vector<ToolPlacement> &toolPlacements();
// The stand-in's name for a program name ("networksetup"), or none.
std::optional<std::string> standInFor(std::string_view programName);

// The root from VORN_SIM_ROOT, or from a stand-in's invocation path; none when
// neither gives one (or it would be "/").
std::optional<std::filesystem::path> findRoot(std::string_view argv0);

// A Mac path given to a stand-in: left as it is when it already lies under the
// simulated root (a caller that mapped it itself), else mapped with macPath.
std::filesystem::path resolveMacPath(std::string_view path);

// The search path of the simulated Mac's programs: the root's bin folders
// first, then the machine's.
std::string simSearchPath(const std::filesystem::path &root);

// Lays out a simulated Mac under root: folders, the stand-ins (symlinks to the
// multi-call program), the machine's basic tools, the network configuration
// and default settings. An existing configuration is replaced.
void initRoot(const std::filesystem::path &root, const std::filesystem::path &toolProgram,
              const platform::NetworkConfig &config);

// What a root laid out by initRoot with this tool program lacks: a folder, a
// stand-in that is missing or links elsewhere (another build's program), a
// wrapper of a machine program, the network configuration or the settings.
// One Mac path (or ".vorn-sim/...") for each; empty when the root is complete.
std::vector<std::string> missingFromRoot(const std::filesystem::path &root, const std::filesystem::path &toolProgram);

// Settings of a root, in ROOT/.vorn-sim/config.json.
struct SimSettings {
    std::string promptAnswer = "accept"; // "accept", "cancel" or "fail"
    bool resolverRequestsAAAA = true;    // scutil --dns mentions AAAA requests
    int jobStopTimeoutMs = 5000;         // launchd's wait after SIGTERM before SIGKILL
    int throttleIntervalMs = 10000;      // least time between two starts of a keep-alive job
};

SimSettings readSettings(const std::filesystem::path &root);
void writeSettings(const std::filesystem::path &root, const SimSettings &settings);

} // namespace vorn::macsim
