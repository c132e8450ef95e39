// The stand-in programs by name, as the multi-call program runs them.
#pragma once

#include "macsim/tool_result.h"

#include <string>

namespace vorn::macsim {

// Runs the stand-in `tool` with its arguments and standard input (read only by
// tools that take input). The simulated root is VORN_SIM_ROOT.
ToolResult runStandIn(const std::string &tool, const Arguments &args, const std::string &input);

// Whether the stand-in reads its standard input for these arguments.
bool readsInput(const std::string &tool, const Arguments &args);

} // namespace vorn::macsim
