// The stand-in of /usr/sbin/networksetup over the network configuration store,
// with the real tool's output formats for the options the system runs.
#pragma once

#include "macsim/tool_result.h"
#include "platform/network_config.h"

namespace vorn::macsim {

ToolResult runNetworksetup(platform::NetworkConfigStore &store, const Arguments &args);

} // namespace vorn::macsim
