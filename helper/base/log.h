// The helper's own log: lines on standard error (through the program's one
// debug sink) at the levels info and debug, nothing at silent, each beginning
// with the local date and time ("2006/01/02 15:04:05 "). Fatal errors are one
// line, "FATAL[0042] message", and end the process with status 1.
#pragma once

#include "helper/base/format.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace vorn::helper {

enum class LogLevel { Silent, Info, Debug };

void setLogLevel(LogLevel level);
LogLevel logLevel();
bool logDebugEnabled();

// Writes one line at info level (shown at info and debug).
void logLine(std::string_view message);
// Writes one line only at debug level.
void logDebugLine(std::string_view message);

template <typename... Args> void logf(std::string_view fmt, const Args &...args)
{
    if (logLevel() != LogLevel::Silent)
        logLine(format(fmt, args...));
}

template <typename... Args> void logDebugf(std::string_view fmt, const Args &...args)
{
    if (logDebugEnabled())
        logDebugLine(format(fmt, args...));
}

// "2006/01/02 15:04:05 " for a local time.
std::string logTimestamp(std::time_t when);

// "FATAL[0042] message".
std::string fatalLine(std::chrono::seconds sinceStart, std::string_view message);

// The whole seconds since the process started.
std::chrono::seconds secondsSinceStart();

// Writes the fatal line to standard error and ends the process with status 1 at
// once (no error reports are flushed). Tests may replace what happens.
[[noreturn]] void fatal(std::string_view message);

template <typename... Args> [[noreturn]] void fatalf(std::string_view fmt, const Args &...args)
{
    fatal(format(fmt, args...));
}

// Thrown by fatal() while a FatalCapture is alive, in place of ending the process.
struct FatalCalled {
    std::string message;
};

class FatalCapture {
public:
    FatalCapture();
    ~FatalCapture();
    FatalCapture(const FatalCapture &) = delete;
    FatalCapture &operator=(const FatalCapture &) = delete;
};

} // namespace vorn::helper
