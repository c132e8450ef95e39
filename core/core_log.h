// The core's own log file, "core.log" in its data directory. Technical detail
// of failures goes here; texts for the user stay short. Never log secrets
// (tokens, passwords, request bodies).
#pragma once

#include <filesystem>
#include <string_view>

namespace vorn::core {

// Opens (or reopens) the log in the given directory. Until then lines are dropped.
void openCoreLog(const std::filesystem::path &directory);

// One line: local time, level and message. Thread-safe.
void coreLog(std::string_view level, std::string_view message);

inline void logInfo(std::string_view message)
{
    coreLog("INFO", message);
}
inline void logWarn(std::string_view message)
{
    coreLog("WARN", message);
}

} // namespace vorn::core
