// The helper's log level: chosen by the flag log-level or HELPER_LOG_LEVEL, one
// of "silent" (the default), "info" and "debug".
#pragma once

#include <string>
#include <string_view>

namespace vorn::helper {

inline constexpr const char *kHelperLogLevelVariable = "HELPER_LOG_LEVEL";
inline constexpr const char *kEngineLogLevelVariable = "TUN2SOCKS_LOG_LEVEL";

// The flag's value, trimmed, when not empty; else HELPER_LOG_LEVEL unchanged.
std::string resolveLogLevel(std::string_view flagValue);
// "silent", "info" or "debug": empty, "off", "none" and "silent" are silent;
// "info" and "debug" stay; anything else is "info".
std::string normalizeLogLevel(std::string_view level);
// Puts the normalized level in force; a level other than silent is also handed
// to the TUN engine through TUN2SOCKS_LOG_LEVEL when that is not set.
void configureLogging(std::string_view level);
// The level in force ("silent" until configureLogging ran).
std::string activeLogLevel();

} // namespace vorn::helper
