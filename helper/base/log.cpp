/*
 * Filters messages by one process-wide level, stamps them with the local time and hands them to
 * the platform's debug sink. The level starts at silent, so nothing is logged until setLogLevel()
 * raises it. fatal() ignores the level: it writes its own line straight to standard error and ends
 * the process, or throws while a FatalCapture is alive.
 */
#include "helper/base/log.h"

#include "platform/debug_log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace vorn::helper {
namespace {

std::atomic<LogLevel> gLevel{LogLevel::Silent};
std::atomic<bool> gFatalThrows{false};
const auto gProcessStart = std::chrono::steady_clock::now();

} // namespace

void setLogLevel(LogLevel level)
{
    gLevel = level;
}

LogLevel logLevel()
{
    return gLevel;
}

bool logDebugEnabled()
{
    return gLevel == LogLevel::Debug;
}

std::string logTimestamp(std::time_t when)
{
    std::tm local{};
    ::localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    return text;
}

void logLine(std::string_view message)
{
    if (gLevel == LogLevel::Silent)
        return;
    std::string line = logTimestamp(std::time(nullptr));
    line.append(message);
    platform::debugLog(line);
}

void logDebugLine(std::string_view message)
{
    if (gLevel == LogLevel::Debug)
        logLine(message);
}

std::string fatalLine(std::chrono::seconds sinceStart, std::string_view message)
{
    char seconds[32];
    // Four digits are the least width, not a limit: 42 seconds give 0042, 12345 seconds give
    // 12345.
    std::snprintf(seconds, sizeof seconds, "%04lld", static_cast<long long>(sinceStart.count()));
    std::string line = "FATAL[";
    line.append(seconds).append("] ").append(message);
    return line;
}

std::chrono::seconds secondsSinceStart()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - gProcessStart);
}

void fatal(std::string_view message)
{
    if (gFatalThrows)
        throw FatalCalled{std::string(message)};
    const std::string line = fatalLine(secondsSinceStart(), message) + "\n";
    // _Exit() runs no destructors or exit handlers and need not flush stdio, so text still
    // buffered for standard output is pushed out first.
    std::fflush(stdout);
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(1);
}

FatalCapture::FatalCapture()
{
    gFatalThrows = true;
}

FatalCapture::~FatalCapture()
{
    gFatalThrows = false;
}

} // namespace vorn::helper
