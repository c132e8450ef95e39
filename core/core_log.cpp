/*
 * Appends timestamped lines to a log file and keeps one older file beside it. Opening, writing and
 * rotating share one process-wide LogFile under its mutex. Lines logged before openCoreLog, or
 * after a failed open, are dropped silently.
 */
#include "core/core_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace vorn::core {
namespace {

constexpr const char *kLogName = "core.log";
constexpr const char *kRotatedName = "core.log.1";
constexpr long kMaxLogBytes = 2 * 1024 * 1024;

struct LogFile {
    std::mutex mutex;
    std::filesystem::path directory;
    FILE *file = nullptr;
};

// Never destroyed: IO threads may still log while the process exits.
LogFile &logFile()
{
    static LogFile *instance = new LogFile;
    return *instance;
}

// The descriptor is opened by hand to set mode 0600 and close-on-exec. Once fdopen succeeds, the
// FILE owns the descriptor; if it fails, it must be closed here.
FILE *openPrivate(const std::filesystem::path &path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE *file = ::fdopen(fd, "a");
    if (file == nullptr)
        ::close(fd);
    return file;
}

// Call with the mutex held and after a flush. The rename replaces the previous rotated file; if it
// fails, the reopened log simply goes on growing.
void rotateIfLarge(LogFile &log)
{
    if (log.file == nullptr || std::ftell(log.file) < kMaxLogBytes)
        return;
    std::fclose(log.file);
    std::error_code error;
    std::filesystem::rename(log.directory / kLogName, log.directory / kRotatedName, error);
    log.file = openPrivate(log.directory / kLogName);
}

std::string timestamp()
{
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
    return text;
}

} // namespace

// May be called again to move the log to another directory; the earlier file is closed first.
void openCoreLog(const std::filesystem::path &directory)
{
    LogFile &log = logFile();
    std::lock_guard lock(log.mutex);
    if (log.file != nullptr)
        std::fclose(log.file);
    log.directory = directory;
    log.file = openPrivate(directory / kLogName);
}

void coreLog(std::string_view level, std::string_view message)
{
    LogFile &log = logFile();
    // The line is built before locking to keep the critical section short.
    std::string line = timestamp() + " [" + std::string(level) + "] " + std::string(message) + "\n";
    std::lock_guard lock(log.mutex);
    if (log.file == nullptr)
        return;
    std::fwrite(line.data(), 1, line.size(), log.file);
    // Flushing each line means it survives a crash of the process.
    std::fflush(log.file);
    rotateIfLarge(log);
}

} // namespace vorn::core
