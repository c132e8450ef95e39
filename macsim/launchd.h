// launchd of the simulated Mac and its `launchctl`: a job registry under
// ROOT/.vorn-sim (loaded jobs with their job file, process id and start time,
// and the disabled labels), the subcommands the system runs (load, unload,
// bootstrap, bootout, enable, disable, kickstart, print, list) with launchctl's
// output formats, and jobs started fully detached from the job file's
// ProgramArguments with their StandardOutPath and StandardErrorPath.
//
// A job runs with the environment launchd would give it, pointed at the
// simulated root: PATH (the root's folders first), VORN_SIM_ROOT, HOME (the
// root's /var/root), the job file's EnvironmentVariables, and, for tests, the
// variables starting with VORN_, the sanitizers' options and the helper's log
// levels (HELPER_LOG_LEVEL, TUN2SOCKS_LOG_LEVEL). A job whose file
// asks for KeepAlive gets a keeper process that starts it again after it ended,
// no sooner than its ThrottleInterval (or the root's setting) after its last
// start.
#pragma once

#include "macsim/tool_result.h"

namespace vorn::macsim {

ToolResult runLaunchctl(const Arguments &args);

// The keeper of one keep-alive job (`vorn-sim keep-alive LABEL`): runs until the
// job is unloaded or another keeper took over.
int runKeeper(const std::string &label);

} // namespace vorn::macsim
