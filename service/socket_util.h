// Small POSIX socket helpers shared by the SOCKS5 server and client: an owning
// descriptor, socket-address conversion and whole-buffer reads and writes.
#pragma once

#include "platform/unique_fd.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::service {

using platform::UniqueFd;

// A socket address of either family.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
    sockaddr *get() { return reinterpret_cast<sockaddr *>(&storage); }
    int family() const { return storage.ss_family; }
    uint16_t port() const;
    void setPort(uint16_t port);
    // Numeric host text: "127.0.0.1" or "::1".
    std::string host() const;
    // "127.0.0.1:80" or "[::1]:80".
    std::string toString() const;

    static std::optional<SocketAddress> fromNumeric(const std::string &host, uint16_t port);
    static SocketAddress fromIPv4(const uint8_t bytes[4], uint16_t port);
    static SocketAddress fromIPv6(const uint8_t bytes[16], uint16_t port);
    static SocketAddress ofSocket(int fd);
    static SocketAddress ofPeer(int fd);
};

bool sameHost(const SocketAddress &a, const SocketAddress &b);

// Resolves a host name or numeric address (getaddrinfo); empty when it fails.
std::vector<SocketAddress> resolveHost(const std::string &host, uint16_t port, int socketType);

// Reads or writes exactly size bytes (retrying on EINTR and short transfers).
bool readExact(int fd, void *buffer, size_t size);
bool writeAll(int fd, const void *buffer, size_t size);
inline bool writeAll(int fd, std::string_view data)
{
    return writeAll(fd, data.data(), data.size());
}

// A listening TCP socket on host:port (port 0: a free one).
UniqueFd listenTcp(const std::string &host, uint16_t port, int backlog = 128);

// A TCP connection with a time limit; errno-style error in *error on failure.
// A device name binds the socket to that device (SO_BINDTODEVICE) first.
UniqueFd connectTcp(const SocketAddress &address, std::chrono::milliseconds limit, int *error = nullptr,
                    const std::string &device = {});

// Binds a socket to a device (SO_BINDTODEVICE); an empty name leaves it as it is.
bool bindToDevice(int fd, const std::string &device);

// Sets or clears a receive time limit on a socket (0 clears it).
void setReceiveTimeout(int fd, std::chrono::milliseconds limit);

} // namespace vorn::service
