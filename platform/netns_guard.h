// The guard of every change to routes and interfaces: such changes run only in a
// network namespace other than the machine's own, unless VORN_ALLOW_HOST_NETNS=1.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vorn::platform {

// Whether the namespace file (by default the calling thread's own) is the
// network namespace of process 1. Unreadable files count as the machine's own.
bool isHostNetworkNamespace(const std::filesystem::path &namespaceFile = "/proc/thread-self/ns/net");

// Nothing when changes may run in that namespace; else the reason to refuse.
std::optional<std::string>
refuseHostNetworkNamespace(const std::filesystem::path &namespaceFile = "/proc/thread-self/ns/net");

} // namespace vorn::platform
