// The crash log: one text record per failure appended to
// <Application Support>/vornapp/logs/vornapp.log (the temporary folder takes the
// home folder's place when HOME is unset), for the user and support staff. It
// also records every error that nothing else caught (the event-loop hook and the
// detached-task hook). Silent in the test environment (VORN_TEST).
//
// Record: "2024-03-05T09:07:02.045 [ui/<source>[/fatal]] <error text>"
//         ["\n" <stack trace>] "\r\n"
// Texts pass redactSecrets first: no token, password or sign-on link is written.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace vorn::app {

// Source tags of the records.
inline constexpr const char *kCrashLayerTag = "ui";
inline constexpr const char *kCrashSourceApp = "app";
inline constexpr const char *kCrashSourceFramework = "qt";
inline constexpr const char *kCrashSourceAsync = "async";
inline constexpr const char *kCrashSourcePreferences = "prefs";

struct RecordOptions {
    bool fatal = false;
    bool remote = true; // also hand the error to reportErrorToSentry
};

class CrashLogger {
public:
    // Starts the crash log once per process: resolves the targets, writes the
    // start line and installs the two hooks. Nothing in the test environment.
    static void init();

    // Writes one record and, when remote and not an access refusal, reports the
    // error without waiting. Never fails; nothing in the test environment.
    static void recordError(const std::string &source, std::exception_ptr error, const std::string &stackTrace = {},
                            RecordOptions options = {});

    // The log file of this platform.
    static std::filesystem::path logFilePath();
    // The timestamp and bracket of a record (exposed for tests).
    static std::string formatRecord(const std::string &timestamp, const std::string &source, bool fatal,
                                    const std::string &text, const std::string &stackTrace);

    // Test seams: the list of paths to resolve (default: logFilePath()), the
    // current targets, and a full reset of the process-wide state and hooks.
    static void setTargetPathsForTesting(std::vector<std::filesystem::path> paths);
    static std::vector<std::filesystem::path> targetsForTesting();
    static void resetForTesting();
};

} // namespace vorn::app
