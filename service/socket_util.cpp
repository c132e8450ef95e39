/*
 * Wraps IPv4 and IPv6 addresses and the TCP calls built on them: parsing, name lookup, listening,
 * connecting within a time limit, and moving whole buffers. A SocketAddress holds either family in
 * one storage with its length, and its methods pick the layout by family(). resolveHost turns
 * names into addresses fit for connectTcp, while listenTcp takes numeric text only. Failures come
 * back as empty results or false, with an error code from connectTcp if asked for.
 */
#include "service/socket_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorn::service {
namespace {

// The address that getsockname or getpeername gives for the socket; empty on failure.
SocketAddress addressBy(int (*query)(int, sockaddr *, socklen_t *), int fd)
{
    SocketAddress address;
    // Must be set before the query, which reads it as the room available and overwrites it with
    // the size of the address.
    address.length = sizeof address.storage;
    if (query(fd, address.get(), &address.length) != 0)
        address = {};
    return address;
}

// Calls `step` (one recv or send of the `rest` after the first `done` bytes)
// until all `size` bytes have moved, again after EINTR; false when a call
// fails or the peer has closed.
template <typename Step> bool moveAll(size_t size, Step step)
{
    // A size of 0 succeeds without calling step.
    size_t done = 0;
    while (done < size) {
        const ssize_t n = step(done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero from recv means the peer has closed. An expired receive timeout also ends here, as
        // EAGAIN. The caller does not learn how many bytes had moved, so the position in the
        // stream is unknown after false.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// Converts from network byte order; 0 also stands for an address of neither family.
uint16_t SocketAddress::port() const
{
    if (family() == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(&storage)->sin_port);
    if (family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_port);
    return 0;
}

void SocketAddress::setPort(uint16_t port)
{
    if (family() == AF_INET)
        reinterpret_cast<sockaddr_in *>(&storage)->sin_port = htons(port);
    else if (family() == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port = htons(port);
}

std::string SocketAddress::host() const
{
    // Sized for the longest IPv6 text, which IPv4 fits as well. The zero fill makes the result
    // empty for another family.
    char text[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&storage)->sin_addr, text, sizeof text);
    else if (family() == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_addr, text, sizeof text);
    return text;
}

std::string SocketAddress::toString() const
{
    if (family() == AF_INET6)
        return "[" + host() + "]:" + std::to_string(port());
    return host() + ":" + std::to_string(port());
}

// Never asks a resolver: "::1" and "[::1]" give the same address, while a name such as "localhost"
// gives nullopt.
std::optional<SocketAddress> SocketAddress::fromNumeric(const std::string &host, uint16_t port)
{
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    uint8_t bytes[16] = {};
    if (inet_pton(AF_INET, bare.c_str(), bytes) == 1)
        return fromIPv4(bytes, port);
    if (inet_pton(AF_INET6, bare.c_str(), bytes) == 1)
        return fromIPv6(bytes, port);
    return std::nullopt;
}

// The bytes are in network order already and are copied as they are; only the port is converted.
// The length is that of the IPv4 structure, not of the whole storage, as bind and connect are
// given it.
SocketAddress SocketAddress::fromIPv4(const uint8_t bytes[4], uint16_t port)
{
    SocketAddress address;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, bytes, 4);
    address.length = sizeof(sockaddr_in);
    return address;
}

SocketAddress SocketAddress::fromIPv6(const uint8_t bytes[16], uint16_t port)
{
    SocketAddress address;
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    std::memcpy(&v6->sin6_addr, bytes, 16);
    address.length = sizeof(sockaddr_in6);
    return address;
}

SocketAddress SocketAddress::ofSocket(int fd)
{
    return addressBy(getsockname, fd);
}

SocketAddress SocketAddress::ofPeer(int fd)
{
    return addressBy(getpeername, fd);
}

bool sameHost(const SocketAddress &a, const SocketAddress &b)
{
    return a.family() == b.family() && a.host() == b.host();
}

// Numeric hosts skip the lookup and give one entry. Names give their IPv4 and IPv6 addresses in
// the resolver's order, and a failed lookup gives an empty list.
std::vector<SocketAddress> resolveHost(const std::string &host, uint16_t port, int socketType)
{
    std::vector<SocketAddress> result;
    if (auto numeric = SocketAddress::fromNumeric(host, port)) {
        result.push_back(*numeric);
        return result;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list an address once for each type it supports.
    hints.ai_socktype = socketType;
    addrinfo *list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0)
        return result;
    for (addrinfo *item = list; item; item = item->ai_next) {
        if (item->ai_family != AF_INET && item->ai_family != AF_INET6)
            continue;
        SocketAddress address;
        std::memcpy(&address.storage, item->ai_addr, item->ai_addrlen);
        address.length = item->ai_addrlen;
        // The lookup was made without a service, so the port is still unset in each entry.
        address.setPort(port);
        result.push_back(address);
    }
    freeaddrinfo(list);
    return result;
}

bool readExact(int fd, void *buffer, size_t size)
{
    auto *bytes = static_cast<uint8_t *>(buffer);
    return moveAll(size, [&](size_t done, size_t rest) { return ::recv(fd, bytes + done, rest, 0); });
}

bool writeAll(int fd, const void *buffer, size_t size)
{
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that could end the process.
    return moveAll(size, [&](size_t done, size_t rest) { return ::send(fd, bytes + done, rest, MSG_NOSIGNAL); });
}

UniqueFd listenTcp(const std::string &host, uint16_t port, int backlog)
{
    auto address = SocketAddress::fromNumeric(host, port);
    if (!address)
        return {};
    UniqueFd fd(::socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return {};
    int one = 1;
    // Lets a restarted service bind its port again while connections of the previous run are still
    // in TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), address->get(), address->length) != 0 || ::listen(fd.get(), backlog) != 0)
        return {};
    return fd;
}

bool bindToDevice(int fd, const std::string &device)
{
    // An empty name means no binding and counts as success.
    return device.empty() ||
           setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) == 0;
}

UniqueFd connectTcp(const SocketAddress &address, std::chrono::milliseconds limit, int *error,
                    const std::string &device)
{
    auto fail = [&](int code) {
        if (error)
            *error = code;
        return UniqueFd();
    };
    // Opened non-blocking so that connect returns at once and poll can enforce the limit; a
    // blocking connect would wait as long as the kernel likes.
    UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || !bindToDevice(fd.get(), device))
        return fail(errno);
    if (::connect(fd.get(), address.get(), address.length) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect; other codes are final.
        if (errno != EINPROGRESS)
            return fail(errno);
        pollfd item{fd.get(), POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&item, 1, static_cast<int>(limit.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0)
            return fail(ETIMEDOUT);
        // Becoming writable only says that the attempt is over. SO_ERROR tells how it ended: 0
        // when connected, or a code such as ECONNREFUSED.
        int code = 0;
        socklen_t length = sizeof code;
        getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &code, &length);
        if (ready < 0 || code != 0)
            return fail(ready < 0 ? errno : code);
    }
    // Back to blocking mode, because readExact and writeAll would take the EAGAIN of a
    // non-blocking socket for a failure.
    int flags = fcntl(fd.get(), F_GETFL);
    fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

void setReceiveTimeout(int fd, std::chrono::milliseconds limit)
{
    timeval value{};
    // Split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 us. A
    // limit of 0 switches the timeout off, so receives wait without end.
    value.tv_sec = static_cast<time_t>(limit.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

} // namespace vorn::service
