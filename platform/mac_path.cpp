#include "platform/mac_path.h"

#include <cstdlib>

namespace vorn::platform {

std::filesystem::path simRoot()
{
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
    const auto root = simRoot();
    if (root.empty())
        return path;
    return root / path.relative_path();
}

} // namespace vorn::platform
