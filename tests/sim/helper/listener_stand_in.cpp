// A stand-in for the core's local listener, for the helper's tests: it listens
// on 127.0.0.1 and the given port and, when a target is given, relays every
// connection to it byte for byte (so that a SOCKS5 server behind it serves the
// clients). Its executable's name is the product's, so that the helper takes it
// for the product's listener; a copy under another name plays a foreign one.
//
// With --in-flight it plays a socket that no process can be tied to: it listens
// on [::1] and the port, sends the socket over a socket pair to itself without
// ever receiving it, and closes its own descriptor, so that the listening socket
// lives only in a message in flight (lsof names nobody for it).
//
// With --reopen-every it listens on [::1] and the port, and closes the socket
// and listens on a new one every MS milliseconds (the set of sockets on the
// port keeps changing while the same process holds it).
//
// With --ipv6 it listens on [::1] and the port instead and closes every
// connection. With --hold-descriptors it plays a process that holds COUNT open
// descriptors (copies of one, so they cost the kernel little) and listens on nothing.
// With --listen-on-ports it listens on ADDRESS (127.0.0.1 unless given) and
// each of COUNT ports from FIRST on (a machine full of other servers) and
// accepts nothing; with --listen-on-addresses it listens on the port and each
// of COUNT IPv4 addresses from FIRST-ADDRESS on (127.1.0.1, 127.1.0.2 ...: the
// port taken at every other loopback address) and accepts nothing.
//
// Usage: vornapp-listener-stand-in PORT [TARGET-ADDRESS TARGET-PORT]
//        vornapp-listener-stand-in --in-flight PORT
//        vornapp-listener-stand-in --reopen-every MS PORT
//        vornapp-listener-stand-in --ipv6 PORT
//        vornapp-listener-stand-in --hold-descriptors COUNT
//        vornapp-listener-stand-in --forked PORT
//        vornapp-listener-stand-in --listen-on-ports FIRST COUNT [ADDRESS]
//        vornapp-listener-stand-in --listen-on-addresses FIRST-ADDRESS COUNT PORT
// With --forked it listens on 127.0.0.1 and the port and forks a child that
// shares the socket (as a server with workers does), prints "listening
// child=<pid>" and accepts nothing; the child ends by itself after two minutes.
// Prints "listening" once it accepts connections (or holds the socket in
// flight); ends on SIGTERM or SIGKILL.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

sockaddr_in address(const char *host, int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    return addr;
}

void pump(int from, int to)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t sent = 0; sent < n;) {
            const ssize_t w = ::write(to, buffer + sent, static_cast<size_t>(n - sent));
            if (w <= 0)
                return;
            sent += w;
        }
    }
    ::shutdown(to, SHUT_WR);
}

void relay(int client, sockaddr_in target)
{
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0) {
        ::close(client);
        if (upstream >= 0)
            ::close(upstream);
        return;
    }
    std::thread back(pump, upstream, client);
    pump(client, upstream);
    back.join();
    ::close(client);
    ::close(upstream);
}

// A socket listening on [::1] (ipv6) or 127.0.0.1 and the port; -1 on failure.
int listenOn(bool ipv6, int port)
{
    const int listener = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 local6{};
    local6.sin6_family = AF_INET6;
    local6.sin6_port = htons(static_cast<uint16_t>(port));
    local6.sin6_addr = in6addr_loopback;
    auto local4 = address("127.0.0.1", port);
    const auto *local = ipv6 ? reinterpret_cast<sockaddr *>(&local6) : reinterpret_cast<sockaddr *>(&local4);
    if (listener < 0 || ::bind(listener, local, ipv6 ? sizeof local6 : sizeof local4) != 0 ||
        ::listen(listener, 128) != 0) {
        std::perror("listen");
        return -1;
    }
    return listener;
}

int holdInFlight(int port)
{
    const int listener = listenOn(true, port);
    int pair[2];
    if (listener < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::perror("socketpair");
        return 1;
    }
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &listener, sizeof(int));
    if (::sendmsg(pair[0], &message, 0) != 1) {
        std::perror("sendmsg");
        return 1;
    }
    ::close(listener);
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}

int listenOnIpv6Loopback(int port)
{
    const int listener = listenOn(true, port);
    if (listener < 0)
        return 1;
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            ::close(client);
    }
}

int listenWithAChild(int port)
{
    if (listenOn(false, port) < 0)
        return 1;
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        ::alarm(120);
        for (;;)
            ::pause();
    }
    std::printf("listening child=%d\n", static_cast<int>(child));
    std::fflush(stdout);
    for (;;)
        ::pause();
}

int reopenEvery(int milliseconds, int port)
{
    int listener = listenOn(true, port);
    if (listener < 0)
        return 1;
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        ::close(listener);
        listener = listenOn(true, port);
        if (listener < 0)
            return 1;
    }
}

// As many descriptors as the hard limit allows.
void allowAllDescriptors()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

int holdDescriptors(int count)
{
    allowAllDescriptors();
    // Copies of one descriptor until COUNT are open (the standard three included).
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int last = fd; last >= 0 && last < count - 1;) {
        last = ::dup(fd);
        if (last < 0) {
            std::perror("dup");
            return 1;
        }
    }
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}

// COUNT listening sockets at the addresses and ports from the first on, one
// step of each at a time.
int listenOnMany(const char *firstAddress, int firstPort, int count, uint32_t addressStep, int portStep)
{
    allowAllDescriptors();
    in_addr first{};
    if (::inet_pton(AF_INET, firstAddress, &first) != 1) {
        std::fprintf(stderr, "not an IPv4 address: %s\n", firstAddress);
        return 2;
    }
    for (int i = 0; i < count; ++i) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(ntohl(first.s_addr) + addressStep * static_cast<uint32_t>(i));
        addr.sin_port = htons(static_cast<uint16_t>(firstPort + portStep * i));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
            char text[INET_ADDRSTRLEN] = "?";
            ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
            std::fprintf(stderr, "listen on %s port %d: %s\n", text, ntohs(addr.sin_port), std::strerror(errno));
            return 1;
        }
    }
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--in-flight")
        return holdInFlight(std::atoi(argv[2]));
    if (argc == 4 && std::string(argv[1]) == "--reopen-every")
        return reopenEvery(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc == 3 && std::string(argv[1]) == "--ipv6")
        return listenOnIpv6Loopback(std::atoi(argv[2]));
    if (argc == 3 && std::string(argv[1]) == "--forked")
        return listenWithAChild(std::atoi(argv[2]));
    if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--listen-on-ports")
        return listenOnMany(argc == 5 ? argv[4] : "127.0.0.1", std::atoi(argv[2]), std::atoi(argv[3]), 0, 1);
    if (argc == 5 && std::string(argv[1]) == "--listen-on-addresses")
        return listenOnMany(argv[2], std::atoi(argv[4]), std::atoi(argv[3]), 1, 0);
    if (argc == 3 && std::string(argv[1]) == "--hold-descriptors")
        return holdDescriptors(std::atoi(argv[2]));
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s PORT [TARGET-ADDRESS TARGET-PORT]\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const int listener = listenOn(false, std::atoi(argv[1]));
    if (listener < 0)
        return 1;
    std::printf("listening\n");
    std::fflush(stdout);
    const bool forward = argc == 4;
    const auto target = forward ? address(argv[2], std::atoi(argv[3])) : sockaddr_in{};
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        if (forward)
            std::thread(relay, client, target).detach();
        else
            ::close(client);
    }
}
