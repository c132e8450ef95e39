// The `vorn-sim` command: lays out a simulated Mac and shows and edits its
// state for manual runs (services, proxies, prompt answer, faults, jobs).
#pragma once

#include "macsim/tool_result.h"

namespace vorn::macsim {

int vornSimMain(const Arguments &args);

} // namespace vorn::macsim
