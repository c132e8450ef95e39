/*
 * Appends redacted records to a set of log files and hooks into two process-wide error handlers so
 * that uncaught errors are recorded too. Init resolves the files, writes a start line and installs
 * the hooks; recordError also works without it, because writeLine resolves the files when none are
 * known. One State is shared by the whole process and guarded by its mutex. Failures of the log
 * itself go to the debug log instead of the caller.
 */
#include "app/crash_logger.h"
#include "app/error_text.h"

#include "app/filesystem_errors.h"
#include "app/sentry_reporting.h"
#include "platform/async/task.h"
#include "platform/debug_log.h"
#include "platform/environment.h"
#include "platform/redaction.h"
#include "platform/uncaught_errors.h"
#include "platform/user_folders.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace vorn::app {
namespace {

// The mutex guards all the other fields. It is not recursive, so code that holds it must not call
// writeLine or recordError.
struct State {
    std::mutex mutex;
    bool started = false;
    // The files still in use. Empty means that the next writeLine resolves the paths again.
    std::vector<std::filesystem::path> targets;
    // No value means the default log file; an empty list means no file at all.
    std::optional<std::vector<std::filesystem::path>> pathsOverride;
    bool hooksInstalled = false;
    platform::FrameworkErrorHandler previousFramework;
    platform::ErrorHook previousAsync;
};

State &state()
{
    static State s;
    return s;
}

std::string localTimestamp()
{
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder of the milliseconds since the epoch is the part within the second:
    // 1709629622045 leaves 45, printed as "045".
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[96];
    // The tm fields count years from 1900 and months from 0, so March 2024 arrives as 124 and 2.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
    return buffer;
}

std::vector<std::filesystem::path> pathsToResolve(const State &s)
{
    if (s.pathsOverride)
        return *s.pathsOverride;
    return {CrashLogger::logFilePath()};
}

// Creates each target's folder (0700); a failing path is left out.
void resolveTargets(State &s)
{
    std::vector<std::filesystem::path> resolved;
    for (const auto &path : pathsToResolve(s)) {
        try {
            platform::createDirectories(path.parent_path(), 0700);
            resolved.push_back(path);
        } catch (const std::exception &error) {
            platform::debugLog("[CrashLogger] skip " + path.string() + ": " + error.what());
        }
    }
    s.targets = std::move(resolved);
}

void appendTo(const std::filesystem::path &path, const std::string &record)
{
    // O_APPEND puts each write at the end of the file even if another process writes to it.
    // O_NOFOLLOW makes the open fail when the path's last part is a symbolic link. The mode
    // applies only when the file is created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    size_t done = 0;
    // One write may take only part of the record, so the loop continues from the bytes already
    // done. A call interrupted by a signal is simply repeated.
    while (done < record.size()) {
        const auto count = ::write(fd, record.data() + done, record.size() - done);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            // Saved first because close may overwrite errno.
            const int code = errno;
            ::close(fd);
            throw std::system_error(code, std::generic_category(), "cannot write " + path.string());
        }
        done += static_cast<size_t>(count);
    }
    ::fsync(fd);
    ::close(fd);
}

void writeLine(const std::string &record)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (s.targets.empty()) {
        try {
            resolveTargets(s);
        } catch (const std::exception &error) {
            platform::debugLog(std::string("[CrashLogger] resolve failed: ") + error.what());
            return;
        }
    }
    bool written = false;
    // Refused files are collected and removed after the loop, since erasing from the vector while
    // iterating would invalidate the iteration. Other failures keep the file for the next record.
    std::set<std::filesystem::path> refused;
    for (const auto &target : s.targets) {
        try {
            appendTo(target, record);
            written = true;
        } catch (const std::exception &error) {
            platform::debugLog("[CrashLogger] write failed (" + target.string() + "): " + error.what());
            if (isFilesystemAccessDeniedError(error))
                refused.insert(target);
        }
    }
    std::erase_if(s.targets, [&](const auto &path) { return refused.count(path) != 0; });
    if (!written)
        platform::debugLog("[CrashLogger] all log targets failed: " + record);
}

// The caller holds the mutex. The handlers installed here run later and lock it themselves.
void installHooks(State &s)
{
    // The handlers installed before (error reporting's) are remembered and called.
    s.previousFramework = platform::setFrameworkErrorHandler([](std::exception_ptr error, const std::string &stack) {
        // Remote is off because the error is passed on to the remembered handler just below.
        CrashLogger::recordError(kCrashSourceFramework, error, stack, {.fatal = true, .remote = false});
        platform::FrameworkErrorHandler previous;
        {
            // The handler is copied under the lock and called after its release, so it may itself
            // record an error without deadlocking.
            std::lock_guard lock(state().mutex);
            previous = state().previousFramework;
        }
        return previous ? previous(error, stack) : true;
    });
    // Must be read before the new hook is set, or the hook would remember itself and call itself
    // without end.
    s.previousAsync = platform::errorHook();
    platform::setErrorHook([](std::exception_ptr error) {
        CrashLogger::recordError(kCrashSourceAsync, error, {}, {.fatal = true, .remote = false});
        platform::ErrorHook previous;
        {
            std::lock_guard lock(state().mutex);
            previous = state().previousAsync;
        }
        if (previous)
            previous(error);
    });
    s.hooksInstalled = true;
}

} // namespace

std::filesystem::path CrashLogger::logFilePath()
{
    return platform::appSupportFolderOrTemp() / "logs" / "vornapp.log";
}

std::string CrashLogger::formatRecord(const std::string &timestamp, const std::string &source, bool fatal,
                                      const std::string &text, const std::string &stackTrace)
{
    std::string record = timestamp + " [" + kCrashLayerTag + "/" + source + (fatal ? "/fatal" : "") + "] " +
                         platform::redactSecrets(text);
    if (!stackTrace.empty())
        record += "\n" + platform::redactSecrets(stackTrace);
    return record + "\r\n";
}

void CrashLogger::init()
{
    if (platform::isTestEnvironment())
        return;
    auto &s = state();
    size_t targetCount = 0;
    {
        // This block ends the lock before writeLine, which takes the same mutex. Setting the
        // started flag inside it lets only one of several concurrent calls go on.
        std::lock_guard lock(s.mutex);
        if (s.started)
            return;
        s.started = true;
        try {
            resolveTargets(s);
        } catch (const std::exception &error) {
            platform::debugLog(std::string("[CrashLogger] init failed: ") + error.what());
        }
        targetCount = s.targets.size();
    }
    writeLine(formatRecord(
        localTimestamp(), kCrashSourceApp, false,
        "vornapp started pid=" + std::to_string(::getpid()) + " targets=" + std::to_string(targetCount), {}));
    std::lock_guard lock(s.mutex);
    installHooks(s);
}

void CrashLogger::recordError(const std::string &source, std::exception_ptr error, const std::string &stackTrace,
                              RecordOptions options)
{
    if (platform::isTestEnvironment())
        return;
    // The hooks call this while another error is being handled, so standard exceptions from
    // writing or reporting stop here. An access refusal is logged locally but not reported.
    try {
        writeLine(formatRecord(localTimestamp(), source, options.fatal, errorText(error), stackTrace));
        if (options.remote && !isFilesystemAccessDeniedError(error))
            reportErrorToSentry(error, stackTrace, source);
    } catch (const std::exception &failure) {
        platform::debugLog(std::string("[CrashLogger] record failed: ") + failure.what());
    }
}

// Takes effect at the next resolve; files already resolved stay in use until the list is empty.
void CrashLogger::setTargetPathsForTesting(std::vector<std::filesystem::path> paths)
{
    std::lock_guard lock(state().mutex);
    state().pathsOverride = std::move(paths);
}

std::vector<std::filesystem::path> CrashLogger::targetsForTesting()
{
    std::lock_guard lock(state().mutex);
    return state().targets;
}

void CrashLogger::resetForTesting()
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    // Without this test, a reset before init would replace the process's handlers with empty ones.
    // They are put back before the remembered copies are cleared.
    if (s.hooksInstalled) {
        platform::setFrameworkErrorHandler(s.previousFramework);
        platform::setErrorHook(s.previousAsync);
    }
    s.started = false;
    s.hooksInstalled = false;
    s.targets.clear();
    s.pathsOverride.reset();
    s.previousFramework = nullptr;
    s.previousAsync = nullptr;
}

} // namespace vorn::app
