// The kernel's listening TCP sockets of the calling thread's network namespace:
// for a port, each listening socket's identity (its inode) and the user that
// owns it. They are asked of the kernel's socket diagnostics for the listening
// sockets of that port only (a filter the kernel runs on the source port), which
// costs microseconds and grows neither with the number of processes, nor with
// that of connections, nor with listeners on other ports, so the supervisor
// asks on every tick and looks the owning process up only when they changed.
// Without socket diagnostics the tables /proc/self/net/tcp and tcp6 are read
// instead (slower: the kernel walks every connection for them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vorn::net {

struct ListenSocket {
    uint64_t inode = 0;
    uid_t uid = 0;
    bool operator==(const ListenSocket &) const = default;
};

// The listening sockets on the port in one table's text (the kernel's layout:
// a header line, then "sl local_address rem_address st ... uid timeout inode").
std::vector<ListenSocket> parseListenSockets(std::string_view table, int port);

// The listening sockets on the port, IPv4 then IPv6, from the tables under
// procNet; nothing when neither table can be read.
std::optional<std::vector<ListenSocket>> listeningTcpSocketsFromTables(int port, const std::filesystem::path &procNet);

// The listening sockets on the port, IPv4 then IPv6, from the socket
// diagnostics; nothing when they cannot be had.
std::optional<std::vector<ListenSocket>> listeningTcpSocketsFromDiagnostics(int port);

// From the diagnostics, else from the tables; nothing when neither answers.
std::optional<std::vector<ListenSocket>> listeningTcpSockets(int port);

} // namespace vorn::net
