// The version of the (simulated) macOS: ProductVersion of
// /System/Library/CoreServices/SystemVersion.plist under the simulated root.
// Without that file the system counts as current (see kCurrentSystemMajor), so
// the program takes the roads of current systems.
#pragma once

#include <optional>
#include <string>

namespace vorn::platform {

inline constexpr const char *kSystemVersionPlistPath = "/System/Library/CoreServices/SystemVersion.plist";
inline constexpr int kCurrentSystemMajor = 14;

struct SystemVersion {
    int major = kCurrentSystemMajor;
    int minor = 0;
    int patch = 0;
};

// "12.6.1" -> 12, 6, 1; none for text that does not start with a number.
std::optional<SystemVersion> parseSystemVersion(const std::string &text);

// The system's version, read afresh on every call.
SystemVersion systemVersion();

// The system's version as its process information reports it: "Version 13.6.1
// (Build 22G313)"; without a build number "Version 13.6.1"; without the file
// the current system's "Version 14.0".
std::string systemVersionText();

// True on macOS 13 and later.
bool isSystemAtLeast(int major);

} // namespace vorn::platform
