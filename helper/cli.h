// The helper's command line: a root command named after the product with the
// persistent flag log-level (before or after the subcommand) and the
// subcommands "daemon", "install" and "uninstall"; and the process's main flow.
#pragma once

#include "helper/daemon.h"
#include "helper/sentry.h"

#include <string>
#include <vector>

namespace vorn::helper {

inline constexpr const char *kVersion = "1.0";
inline constexpr const char *kLogLevelHelp = "log verbosity: silent (default), info, debug; also HELPER_LOG_LEVEL";

// What the command line runs with; tests replace the supervisor and the sleeper.
struct CommandLineContext {
    Supervisor supervisor = defaultSupervisor();
    Sleeper sleep = realSleep;
    // Used in place of the client that the build settings give, when set.
    std::shared_ptr<ErrorReportClient> reportClient;
};

// Parses the arguments (without the program's name) and runs the command; the
// exit status. Errors of the command line and failed steps are fatal.
int runCommandLine(const std::vector<std::string> &arguments, const CommandLineContext &context = {});

// The whole process: error reports, the product-name check, the command line
// inside recoverAndReport, then a short flush of pending reports.
int helperMain(int argc, char **argv, const CommandLineContext &context = {});

} // namespace vorn::helper
