// Every absolute macOS path the system uses ("/Library/...", "/usr/sbin/networksetup")
// goes through macPath, which puts it under the simulated root VORN_SIM_ROOT.
// With the variable unset or empty the literal path is used.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vorn::platform {

inline constexpr const char *kSimRootVariable = "VORN_SIM_ROOT";

// The simulated root, or empty when the literal paths apply.
std::filesystem::path simRoot();

// The real location of an absolute Mac path. A relative path is returned unchanged.
std::filesystem::path macPath(std::string_view absoluteMacPath);

} // namespace vorn::platform
