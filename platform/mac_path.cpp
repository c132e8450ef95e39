/*
 * Maps literal Mac paths to their place under a simulated root when both the build and the
 * environment provide for one.
 */
#include "platform/mac_path.h"

#include <cstdlib>

#ifndef VORN_SIMULATED_MAC
#error "VORN_SIMULATED_MAC must be defined to 0 or 1 by the build"
#endif

namespace vorn::platform {

bool simulatedMacBuild()
{
    return VORN_SIMULATED_MAC != 0;
}

std::filesystem::path simRoot()
{
    if (!simulatedMacBuild())
        return {};
    const char *root = std::getenv(kSimRootVariable);
    if (root == nullptr || *root == '\0')
        return {};
    return std::filesystem::path(root);
}

std::filesystem::path macPath(std::string_view absoluteMacPath)
{
    std::filesystem::path path(absoluteMacPath);
    if (!path.is_absolute())
        return path;
    // Below the root "/" a ".." stays at "/".
    path = path.lexically_normal();
    const auto root = simRoot();
    if (root.empty())
        return path;
    // relative_path drops the leading '/', since joining an absolute path would discard the root:
    // "/Library/x" under "/sim" becomes "/sim/Library/x".
    return root / path.relative_path();
}

} // namespace vorn::platform
