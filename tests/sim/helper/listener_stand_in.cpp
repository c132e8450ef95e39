// A stand-in for the core's local listener, for the helper's tests: it listens
// on 127.0.0.1 and the given port and, when a target is given, relays every
// connection to it byte for byte (so that a SOCKS5 server behind it serves the
// clients). Its executable's name is the product's, so that the helper takes it
// for the product's listener; a copy under another name plays a foreign one.
//
// Usage: vornapp-listener-stand-in PORT [TARGET-ADDRESS TARGET-PORT]
// Prints "listening" once it accepts connections; ends on SIGTERM or SIGKILL.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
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

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s PORT [TARGET-ADDRESS TARGET-PORT]\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto local = address("127.0.0.1", std::atoi(argv[1]));
    if (::bind(listener, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 || ::listen(listener, 128) != 0) {
        std::perror("listen");
        return 1;
    }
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
