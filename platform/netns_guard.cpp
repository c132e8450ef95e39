// The host-namespace guard; see netns_guard.h.
#include "platform/netns_guard.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::platform {

namespace {

// The machine's own namespace is that of process 1. Where that is hidden (in
// some containers), the namespace of the topmost ancestor that can be read
// stands in for it: the shell or service that started the process tree.
bool hostNamespace(struct stat &host)
{
    if (stat("/proc/1/ns/net", &host) == 0)
        return true;
    bool found = false;
    for (pid_t pid = getpid(); pid > 1;) {
        struct stat candidate {};
        if (stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &candidate) != 0)
            break;
        host = candidate;
        found = true;
        std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(statFile, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos)
            break;
        std::istringstream fields(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        pid = parent;
    }
    return found;
}

// Whether the namespace is one that `ip netns add` made and named under
// /run/netns: never the machine's own.
bool namedNamespace(const struct stat &own)
{
    std::error_code error;
    for (std::filesystem::directory_iterator it("/run/netns", error), end; !error && it != end; it.increment(error)) {
        struct stat candidate {};
        if (stat(it->path().c_str(), &candidate) == 0 && candidate.st_dev == own.st_dev &&
            candidate.st_ino == own.st_ino)
            return true;
    }
    return false;
}

} // namespace

bool isHostNetworkNamespace(const std::filesystem::path &namespaceFile)
{
    struct stat own {
    }, host{}, init{};
    if (stat(namespaceFile.c_str(), &own) != 0)
        return true;
    // Where process 1 is hidden, a detached process (whose parent is process 1)
    // is its own topmost ancestor; a named namespace still tells it apart.
    if (stat("/proc/1/ns/net", &init) != 0 && namedNamespace(own))
        return false;
    if (!hostNamespace(host))
        return true;
    return own.st_dev == host.st_dev && own.st_ino == host.st_ino;
}

std::optional<std::string> refuseHostNetworkNamespace(const std::filesystem::path &namespaceFile)
{
    const char *allow = std::getenv("VORN_ALLOW_HOST_NETNS");
    if (allow && std::strcmp(allow, "1") == 0)
        return std::nullopt;
    if (isHostNetworkNamespace(namespaceFile))
        return "refusing to change routes in the machine's own network namespace (set VORN_ALLOW_HOST_NETNS=1 to "
               "allow)";
    return std::nullopt;
}

} // namespace vorn::platform
