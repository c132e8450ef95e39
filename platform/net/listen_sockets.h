// The kernel's listening TCP sockets of the calling thread's network namespace
// that take connections to the loopback addresses (127.0.0.1 and ::1) on a port:
// each socket's identity (its inode) and the user that owns it. They are asked
// of the kernel's socket diagnostics by the socket's id, one look for each
// address: the kernel finds the listener in its hash as it would for an
// arriving connection (one bound to the address, or a wildcard one), which
// costs microseconds and grows neither with the number of processes, nor with
// that of connections, nor with listeners on other ports or at other addresses
// of the port, so the supervisor asks on every tick and looks the owning
// process up only when they changed. A listener at another address of the
// port (127.0.0.2, a LAN address) takes no connection to the proxy's address
// and keeps no listener from binding to it (only from binding a wildcard), so
// it is not asked for.
// Without socket diagnostics the tables /proc/self/net/tcp and tcp6 are read
// instead (slower: the kernel walks every connection for them); they give every
// listener on the port bound to a loopback address, a wildcard, or either in
// the IPv4-mapped form.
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

// The listening sockets on the port that take loopback connections, in one
// table's text (the kernel's layout: a header line, then
// "sl local_address rem_address st ... uid timeout inode").
std::vector<ListenSocket> parseListenSockets(std::string_view table, int port);

// Those sockets, IPv4 then IPv6, from the tables under procNet; nothing when
// neither table can be read.
std::optional<std::vector<ListenSocket>> listeningTcpSocketsFromTables(int port, const std::filesystem::path &procNet);

// The sockets that would take a connection to 127.0.0.1, then to ::1, on the
// port (a wildcard one of both families once), from the socket diagnostics;
// nothing when they cannot be had.
std::optional<std::vector<ListenSocket>> listeningTcpSocketsFromDiagnostics(int port);

// From the diagnostics, else from the tables; nothing when neither answers.
std::optional<std::vector<ListenSocket>> listeningTcpSockets(int port);

} // namespace vorn::net
