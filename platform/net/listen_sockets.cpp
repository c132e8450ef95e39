#include "platform/net/listen_sockets.h"

#include "platform/net/netlink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn::net {
namespace {

constexpr std::string_view kListenState = "0A";
constexpr uint8_t kTcpListen = 10; // TCP_LISTEN
// The loopback device: index 1 in every network namespace.
constexpr uint32_t kLoopbackIndex = 1;

struct LoopbackAddress {
    uint8_t family;
    std::array<uint8_t, 16> address; // the first 4 bytes for IPv4
    size_t size;
};
constexpr LoopbackAddress kLoopback4{AF_INET, {127, 0, 0, 1}, 4};
constexpr LoopbackAddress kLoopback6{AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 16};

// The blank-separated fields of a line, up to max of them.
std::vector<std::string_view> fields(std::string_view line, size_t max)
{
    std::vector<std::string_view> out;
    size_t at = 0;
    while (out.size() < max) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos)
            break;
        const auto end = line.find(' ', at);
        out.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos)
            break;
        at = end;
    }
    return out;
}

template <typename T> std::optional<T> number(std::string_view text, int base)
{
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// An IPv4 address that takes connections to 127.0.0.1: itself or the wildcard.
bool takesLoopback4(const uint8_t *address)
{
    static constexpr uint8_t kAny[4] = {};
    return std::memcmp(address, kLoopback4.address.data(), 4) == 0 || std::memcmp(address, kAny, 4) == 0;
}

// A local address of the tables (the kernel's 32-bit words in hexadecimal, each
// as the machine holds it) that takes connections to 127.0.0.1 or ::1: one of
// them, a wildcard, or the IPv4 ones in their IPv4-mapped form.
bool takesLoopbackConnections(std::string_view hex)
{
    if (hex.size() != 8 && hex.size() != 32)
        return false;
    std::array<uint8_t, 16> bytes{};
    for (size_t word = 0; word * 8 < hex.size(); ++word) {
        const auto value = number<uint32_t>(hex.substr(word * 8, 8), 16);
        if (!value)
            return false;
        std::memcpy(bytes.data() + word * 4, &*value, 4);
    }
    if (hex.size() == 8)
        return takesLoopback4(bytes.data());
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0)
        return takesLoopback4(bytes.data() + 12);
    return bytes == kLoopback6.address || bytes == std::array<uint8_t, 16>{};
}

std::optional<std::string> readWhole(const std::filesystem::path &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    ::close(fd);
    return text;
}

} // namespace

std::vector<ListenSocket> parseListenSockets(std::string_view table, int port)
{
    std::vector<ListenSocket> sockets;
    size_t start = table.find('\n'); // the header
    while (start != std::string_view::npos && start < table.size()) {
        const auto end = table.find('\n', start + 1);
        const auto line =
            table.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
        start = end;
        const auto f = fields(line, 10);
        if (f.size() < 10 || f[3] != kListenState)
            continue;
        const auto colon = f[1].rfind(':');
        if (colon == std::string_view::npos || number<int>(f[1].substr(colon + 1), 16) != port ||
            !takesLoopbackConnections(f[1].substr(0, colon)))
            continue;
        const auto uid = number<uid_t>(f[7], 10);
        const auto inode = number<uint64_t>(f[9], 10);
        if (!uid || !inode)
            continue;
        sockets.push_back({*inode, *uid});
    }
    return sockets;
}

std::optional<std::vector<ListenSocket>> listeningTcpSocketsFromTables(int port, const std::filesystem::path &procNet)
{
    std::optional<std::vector<ListenSocket>> all;
    for (const char *name : {"tcp", "tcp6"}) {
        const auto table = readWhole(procNet / name);
        if (!table)
            continue;
        if (!all)
            all.emplace();
        for (const auto &socket : parseListenSockets(*table, port))
            all->push_back(socket);
    }
    return all;
}

std::optional<std::vector<ListenSocket>> listeningTcpSocketsFromDiagnostics(int port)
{
    std::vector<ListenSocket> sockets;
    if (port < 1 || port > 65535)
        return sockets;
    for (const auto &loopback : {kLoopback4, kLoopback6}) {
        // The socket's id as a connection from nowhere to the loopback address
        // and the port would find it: the kernel looks it up in its hash of
        // listeners (the established ones first, which no socket matches with a
        // zero peer), as it does for an arriving connection, so the answer is
        // the one socket that would take it, whatever else listens.
        inet_diag_req_v2 request{};
        request.sdiag_family = loopback.family;
        request.sdiag_protocol = IPPROTO_TCP;
        request.id.idiag_sport = htons(static_cast<uint16_t>(port));
        std::memcpy(request.id.idiag_src, loopback.address.data(), loopback.size);
        request.id.idiag_if = kLoopbackIndex;
        request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        NetlinkRequest message(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_ACK, &request, sizeof request);
        std::optional<ListenSocket> found;
        const auto error = netlinkTalk(
            message,
            [&](const nlmsghdr *answer) {
                if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                    answer->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    return;
                const auto *socket = static_cast<const inet_diag_msg *>(NLMSG_DATA(answer));
                if (socket->idiag_state == kTcpListen)
                    found = ListenSocket{socket->idiag_inode, socket->idiag_uid};
            },
            NETLINK_SOCK_DIAG);
        // Nothing takes connections there: "no such socket".
        if (error && error->code != ENOENT)
            return std::nullopt;
        // A wildcard listener of both families answers both looks.
        if (found && std::find(sockets.begin(), sockets.end(), *found) == sockets.end())
            sockets.push_back(*found);
    }
    return sockets;
}

std::optional<std::vector<ListenSocket>> listeningTcpSockets(int port)
{
    if (auto sockets = listeningTcpSocketsFromDiagnostics(port))
        return sockets;
    return listeningTcpSocketsFromTables(port, "/proc/self/net");
}

} // namespace vorn::net
