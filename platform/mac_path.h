// Every absolute macOS path the system uses ("/Library/...", "/usr/sbin/networksetup")
// goes through macPath. A build of the simulated Mac (the CMake option
// VORN_SIMULATED_MAC, on for Linux builds) puts it under the simulated root
// VORN_SIM_ROOT; with the variable unset or empty, and in every build without
// that option, the literal Mac path is used.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vorn::platform {

inline constexpr const char *kSimRootVariable = "VORN_SIM_ROOT";

// Whether this build runs on the simulated Mac.
bool simulatedMacBuild();

// The simulated root, or empty when the literal paths apply.
std::filesystem::path simRoot();

// The real location of an absolute Mac path. A relative path is returned
// unchanged. The path is resolved lexically first, so ".." never leads out of
// the simulated root ("/Library/../../etc" is "/etc" of the simulated Mac).
std::filesystem::path macPath(std::string_view absoluteMacPath);

} // namespace vorn::platform
