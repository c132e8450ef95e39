// The host-namespace guard; see netns_guard.h.
#include "platform/netns_guard.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace vorn::platform {

bool isHostNetworkNamespace(const std::filesystem::path &namespaceFile)
{
    struct stat own{}, host{};
    if (stat(namespaceFile.c_str(), &own) != 0 || stat("/proc/1/ns/net", &host) != 0)
        return true;
    return own.st_dev == host.st_dev && own.st_ino == host.st_ino;
}

std::optional<std::string> refuseHostNetworkNamespace(const std::filesystem::path &namespaceFile)
{
    const char *allow = std::getenv("VORN_ALLOW_HOST_NETNS");
    if (allow && std::strcmp(allow, "1") == 0)
        return std::nullopt;
    if (isHostNetworkNamespace(namespaceFile))
        return "refusing to change routes in the machine's own network namespace (set VORN_ALLOW_HOST_NETNS=1 to allow)";
    return std::nullopt;
}

} // namespace vorn::platform
