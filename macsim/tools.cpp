#include "macsim/tools.h"

#include "macsim/networksetup.h"

namespace vorn::macsim {

bool readsInput(const std::string &tool)
{
    return tool == "scutil";
}

ToolResult runStandIn(const std::string &tool, const Arguments &args, const std::string &input)
{
    (void)input;
    if (tool == "networksetup") {
        platform::NetworkConfigStore store;
        return runNetworksetup(store, args);
    }
    return {127, {}, tool + ": not a stand-in of the simulated Mac\n"};
}

} // namespace vorn::macsim
