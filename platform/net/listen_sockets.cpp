#include "platform/net/listen_sockets.h"

#include "platform/net/netlink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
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
        if (colon == std::string_view::npos || number<int>(f[1].substr(colon + 1), 16) != port)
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
    if (port < 1 || port > 65535)
        return std::vector<ListenSocket>{};
    // The port in the request's socket id makes the kernel pass over the
    // listeners of other ports at the first look; the filter (source port at
    // least the port, then at most the port) holds to it as well. Each
    // comparison takes two operations, the second holding the port in its "no"
    // field; one that holds goes on by "yes" bytes to the next, one that fails
    // jumps by "no" bytes past the end of the 16, which rejects the socket; only
    // a socket that reaches the end exactly is answered.
    const auto wanted = static_cast<uint16_t>(port);
    const inet_diag_bc_op filter[] = {
        {INET_DIAG_BC_S_GE, 8, 16 + 4},
        {0, 0, wanted},
        {INET_DIAG_BC_S_LE, 8, 8 + 4},
        {0, 0, wanted},
    };
    std::vector<ListenSocket> sockets;
    for (const uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
        inet_diag_req_v2 request{};
        request.sdiag_family = family;
        request.sdiag_protocol = IPPROTO_TCP;
        request.idiag_states = 1u << kTcpListen;
        request.id.idiag_sport = htons(wanted);
        NetlinkRequest message(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, &request, sizeof request);
        message.add(INET_DIAG_REQ_BYTECODE, filter, sizeof filter);
        const auto error = netlinkTalk(
            message,
            [&](const nlmsghdr *answer) {
                if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                    answer->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    return;
                const auto *socket = static_cast<const inet_diag_msg *>(NLMSG_DATA(answer));
                if (socket->idiag_state == kTcpListen)
                    sockets.push_back({socket->idiag_inode, socket->idiag_uid});
            },
            NETLINK_SOCK_DIAG);
        if (error)
            return std::nullopt;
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
