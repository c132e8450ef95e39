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
// variables starting with VORN_ and the sanitizers' options. Keep-alive
// restarts are not simulated.
#pragma once

#include "macsim/tool_result.h"

namespace vorn::macsim {

ToolResult runLaunchctl(const Arguments &args);

} // namespace vorn::macsim
