// The stand-in of /usr/sbin/scutil as far as the helper uses it: "--dns"
// (whether the resolver asks for AAAA records follows the root's settings) and
// scripts on standard input that build dictionaries and set, get, show and
// remove keys of the dynamic store (kept in ROOT/.vorn-sim/dynamic-store.json).
#pragma once

#include "macsim/tool_result.h"

#include "platform/network_config.h"

namespace vorn::macsim {

ToolResult runScutil(const Arguments &args, const std::string &input);

// The dynamic store's keys and their dictionaries, for tests.
platform::Json readDynamicStore(const std::filesystem::path &root);

} // namespace vorn::macsim
