/*
 * Turns a flag or environment value into one of three words and applies it to the process-wide
 * level that activeLogLevel reads back. configureLogging normalizes its argument but does not look
 * at HELPER_LOG_LEVEL, so resolveLogLevel has to run first.
 */
#include "helper/loglevel.h"

#include "helper/base/format.h"
#include "helper/base/log.h"

#include <cstdlib>

namespace vorn::helper {

std::string resolveLogLevel(std::string_view flagValue)
{
    const auto flag = trimSpace(flagValue);
    if (!flag.empty())
        return std::string(flag);
    const char *env = std::getenv(kHelperLogLevelVariable);
    return env ? env : "";
}

std::string normalizeLogLevel(std::string_view level)
{
    // Case and outer blanks do not matter: " OFF " gives "silent", and an unknown word such as
    // "warn" gives "info".
    const std::string value = toLower(trimSpace(level));
    if (value.empty() || value == "off" || value == "none" || value == "silent")
        return "silent";
    if (value == "info" || value == "debug")
        return value;
    return "info";
}

void configureLogging(std::string_view level)
{
    const std::string normalized = normalizeLogLevel(level);
    setLogLevel(normalized == "debug" ? LogLevel::Debug : normalized == "info" ? LogLevel::Info : LogLevel::Silent);
    const char *engineLevel = std::getenv(kEngineLogLevelVariable);
    // A variable holding only blanks counts as not set and is overwritten.
    if (normalized != "silent" && trimSpace(engineLevel ? engineLevel : "").empty())
        ::setenv(kEngineLogLevelVariable, normalized.c_str(), 1);
}

std::string activeLogLevel()
{
    switch (logLevel()) {
    case LogLevel::Debug:
        return "debug";
    case LogLevel::Info:
        return "info";
    case LogLevel::Silent:
        break;
    }
    return "silent";
}

} // namespace vorn::helper
