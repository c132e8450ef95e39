// A library that makes any program it is preloaded into listen: when the
// variable VORN_PRELOAD_LISTEN_PORT names a port, it listens on 127.0.0.1 and
// that port before the program's own code runs, prints "preload listening" and
// leaves the socket open for the life of the process. For the helper's tests:
// another user running the recorded program with a listener of their own.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void listenOnThePort()
{
    const char *port = std::getenv("VORN_PRELOAD_LISTEN_PORT");
    if (port == nullptr)
        return;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    ::inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::listen(listener, 16) != 0) {
        std::perror("preload listen");
        return;
    }
    std::printf("preload listening\n");
    std::fflush(stdout);
}

} // namespace
