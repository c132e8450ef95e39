// Socket helpers; see sockets.h.
#include "tests/netns/support/sockets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace vorn::test {

SocketAddress SocketAddress::make(const std::string &host, uint16_t port)
{
    SocketAddress out;
    auto *in = reinterpret_cast<sockaddr_in *>(&out.storage);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&out.storage);
    // Only numeric addresses are taken and no name is looked up. The family is set once the text
    // has parsed; port(), host() and length() all choose the layout by it.
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
    } else {
        throw std::invalid_argument("not an address: " + host);
    }
    return out;
}

uint16_t SocketAddress::port() const
{
    return storage.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in *>(&storage)->sin_port)
                                        : ntohs(reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_port);
}

std::string SocketAddress::host() const
{
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&storage)->sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_addr, text, sizeof text);
    return text;
}

socklen_t SocketAddress::length() const
{
    // bind() and connect() are given the size of the family's own structure, not that of the
    // larger storage.
    return storage.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

int listenOn(const SocketAddress &address, int backlog)
{
    const int fd = socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Lets a server take a port again while connections of an earlier one still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address.storage), address.length()) < 0 ||
        listen(fd, backlog) < 0)
        throw std::runtime_error("cannot listen on " + address.host() + ": " + std::strerror(errno));
    return fd;
}

int bindUdp(const SocketAddress &address)
{
    const int fd = socket(address.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address.storage), address.length()) < 0)
        throw std::runtime_error("cannot bind UDP to " + address.host() + ": " + std::strerror(errno));
    return fd;
}

int connectTo(const SocketAddress &address, const std::string &device, int timeoutMs)
{
    // Non-blocking only for the connect, so that poll() can limit it to timeoutMs; the caller gets
    // a blocking socket.
    const int fd = socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // Must come before connect(), which chooses the route.
    if (!device.empty())
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), socklen_t(device.size()));
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address.storage), address.length()) < 0) {
        if (errno != EINPROGRESS) {
            close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // A socket turns writable when the connect fails as well as when it succeeds; SO_ERROR
        // tells the two apart.
        if (poll(&p, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0 || error) {
            close(fd);
            // Set after close(), which may change errno. error is still 0 when poll() reported
            // nothing in time, and that becomes ETIMEDOUT.
            errno = error ? error : ETIMEDOUT;
            return -1;
        }
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

SocketAddress localAddress(int fd)
{
    SocketAddress out;
    socklen_t length = sizeof out.storage;
    getsockname(fd, reinterpret_cast<sockaddr *>(&out.storage), &length);
    return out;
}

bool writeAll(int fd, const void *data, size_t length)
{
    const auto *p = static_cast<const uint8_t *>(data);
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the whole test process.
        const ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // send() may take only part of the data, so the rest goes out in the next round.
        p += n;
        length -= size_t(n);
    }
    return true;
}

bool readAll(int fd, std::string &out, size_t limit, int timeoutMs)
{
    char buffer[65536];
    // Bytes already in out count towards the limit. As the loop runs only below it, read() is
    // never asked for 0 bytes, and a result of 0 can only mean the peer's end.
    while (out.size() < limit) {
        pollfd p{fd, POLLIN, 0};
        // The time-out starts anew with each wait: a peer that sends one byte every 9 s never
        // reaches the default 10 s.
        if (poll(&p, 1, timeoutMs) != 1)
            return false;
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        out.append(buffer, size_t(n));
    }
    return true;
}

int readUntil(int fd, std::string &out, size_t want, std::chrono::milliseconds limit)
{
    // One deadline for the whole call, unlike readAll(), so a slow trickle of data cannot prolong
    // it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[16384];
    while (out.size() < want) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        // The time left is cut to whole milliseconds, so less than one counts as none; poll() thus
        // never gets a negative value, which would mean waiting forever.
        if (left.count() <= 0 || poll(&ready, 1, int(left.count())) == 0)
            return -2;
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, want - out.size()));
        if (n == 0)
            return 0;
        if (n < 0) {
            // Nothing was lost in either case; the next round waits again under the same deadline.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        out.append(buffer, size_t(n));
    }
    return 1;
}

namespace {

// A TCP socket from a fixed client port (SO_REUSEADDR), connected to the server
// with 10 s limits on reads and writes, or -1 with the connect's errno in error.
// While the client's own socket of an earlier connection from that port still
// waits for the acknowledgement of its FIN, the port is busy a moment longer:
// the connect is tried again for up to 2 s.
int connectFromPort(const SocketAddress &server, uint16_t clientPort, int &error)
{
    const int fd = socket(server.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    SocketAddress local = SocketAddress::make(server.storage.ss_family == AF_INET ? "0.0.0.0" : "::", clientPort);
    // A read or write that stalls for 10 s fails with EAGAIN, which the callers record as
    // readError.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    bool connected = false;
    for (int attempt = 0; attempt < 2000 && !connected; ++attempt) {
        // A retry after a failed connect finds the socket bound already, which bind() reports as
        // EINVAL; that is no failure here, and the connect is simply tried again.
        if (bind(fd, reinterpret_cast<const sockaddr *>(&local.storage), local.length()) < 0 && errno != EINVAL) {
            error = errno;
            // Only a busy port is worth waiting for. 2000 attempts with 1 ms of sleep between them
            // make the 2 s.
            if (errno != EADDRINUSE)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        connected = connect(fd, reinterpret_cast<const sockaddr *>(&server.storage), server.length()) == 0;
        error = connected ? 0 : errno;
        // EADDRNOTAVAIL says that this pair of addresses and ports is still taken by the earlier
        // connection. Any other error, such as a refused connection, is final and goes to the
        // caller.
        if (connected || error != EADDRNOTAVAIL)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!connected) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

PortFetch fetchFromPort(const SocketAddress &server, uint16_t clientPort, size_t size)
{
    PortFetch out;
    const int fd = connectFromPort(server, clientPort, out.connectError);
    if (fd < 0)
        return out;
    const std::string request = "GET /bytes/" + std::to_string(size) + " HTTP/1.1\r\nHost: test\r\n\r\n";
    std::string reply;
    // A failed write also skips the read loop below, leaving received at 0.
    if (!writeAll(fd, request.data(), request.size()))
        out.readError = errno;
    char buffer[16384];
    while (!out.readError) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // The server ends its answer by closing, so this is the normal way out. An orderly end
        // that comes too soon looks the same: callers must compare received with size.
        if (n == 0)
            break;
        if (n < 0)
            out.readError = errno;
        else
            reply.append(buffer, size_t(n));
    }
    const size_t head = reply.find("\r\n\r\n");
    // The 4 is the blank line's length: with it found at 100, a reply of 1104 bytes has a body of
    // 1000. Without a complete head nothing counts as body.
    out.received = head == std::string::npos ? 0 : reply.size() - head - 4;
    close(fd);
    return out;
}

PortFetch abortDownloadFromPort(const SocketAddress &server, uint16_t clientPort, size_t before)
{
    PortFetch out;
    const int fd = connectFromPort(server, clientPort, out.connectError);
    if (fd < 0)
        return out;
    const std::string request = "GET /bytes/100000000000 HTTP/1.1\r\nHost: test\r\n\r\n";
    if (!writeAll(fd, request.data(), request.size()))
        out.readError = errno;
    char buffer[16384];
    // received counts raw bytes here, head included, and can pass `before` by almost one buffer,
    // since each read takes what is there.
    while (!out.readError && out.received < before) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // This answer is far too long to end by itself in a test, so an orderly end is recorded as
        // an error too, which also ends the loop.
        if (n <= 0)
            out.readError = n == 0 ? ECONNABORTED : errno;
        else
            out.received += size_t(n);
    }
    // A close with a zero linger time resets the connection.
    const linger immediate{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
    close(fd);
    return out;
}

// The sizes come from the member _clients, as the parameter has been moved from; _clients must
// therefore stay declared before the vectors. _received gets its full size at once because atomics
// cannot be moved as a growing vector would need. The sockets are read but never closed here.
ClientEnds::ClientEnds(std::vector<int> clients, Options options)
    : _clients(std::move(clients)), _options(options), _ended(_clients.size(), 0), _early(_clients.size(), false),
      _unread(_clients.size(), false), _endedAt(_clients.size()), _received(_clients.size())
{
    _thread = std::thread([this] { run(); });
}

ClientEnds::~ClientEnds()
{
    finish();
}

void ClientEnds::finish()
{
    _finishing = true;
    // A second call, such as the destructor's after an explicit finish(), finds the thread joined
    // and leaves the results alone.
    if (!_thread.joinable())
        return;
    _thread.join();
    // After the join this thread alone touches the results, so the plain vectors need no lock.
    for (size_t i = 0; i < _clients.size(); ++i) {
        tcp_info info{};
        socklen_t length = sizeof info;
        // Looks only at sockets whose end run() never reached. TCP_CLOSE means the kernel is done
        // with the connection although read() would still have given data.
        if (_ended[i] || getsockopt(_clients[i], IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
            info.tcpi_state != TCP_CLOSE)
            continue;
        int error = 0;
        length = sizeof error;
        getsockopt(_clients[i], SOL_SOCKET, SO_ERROR, &error, &length);
        // -1 stands for an end without an error, as in run(), because 0 would mean still open. The
        // time noted below is that of this check, not of the close, and endedEarly() stays false.
        _ended[i] = error ? error : -1;
        _unread[i] = true;
        _endedAt[i] = Clock::now();
    }
}

void ClientEnds::run()
{
    std::vector<char> buffer(1 << 16);
    std::vector<bool> receiving(_clients.size(), false);
    std::optional<Clock::time_point> giveUp;
    // Without a deadline until finish() is called; the patience then counts from the turn that
    // first sees the flag.
    while (!giveUp || Clock::now() < *giveUp) {
        if (_finishing && !giveUp)
            giveUp = Clock::now() + _options.patience;
        // Built anew each turn without the ended sockets, which would stay readable and make every
        // poll() return at once.
        std::vector<pollfd> polled;
        for (size_t i = 0; i < _clients.size(); ++i)
            if (!_ended[i])
                polled.push_back({_clients[i], POLLIN, 0});
        if (polled.empty())
            return;
        // Serves only as a pause until something arrives. Its result is not needed, since each
        // open socket is tried below and one without data answers EAGAIN; a blocking socket would
        // hold up all the others.
        poll(polled.data(), polled.size(), int(_options.pollFor.count()));
        bool all = true;
        for (size_t i = 0; i < _clients.size(); ++i) {
            // The limit keeps one fast download from starving the rest: with 4 reads of 64 KiB, a
            // socket gets at most 256 KiB per turn.
            for (int reads = 0; !_ended[i] && reads < _options.readsPerTurn; ++reads) {
                const ssize_t n = read(_clients[i], buffer.data(), buffer.size());
                if (n > 0) {
                    receiving[i] = true;
                    _received[i] += uint64_t(n);
                    continue;
                }
                // EAGAIN means drained for now, so the socket stays open and the next one has its
                // turn; any other failure is recorded as its end.
                if (n == 0 || errno != EAGAIN) {
                    _ended[i] = n == 0 ? -1 : errno;
                    // Judged when the end is read, not when it happened: an end still behind
                    // unread data at markStopping() does not count as early.
                    _early[i] = !_stopping;
                    _endedAt[i] = Clock::now();
                }
                break;
            }
            all = all && (receiving[i] || _ended[i]);
        }
        // Stored only after the full pass, so readers never see a half-computed answer.
        _allReceiving = all;
    }
}

} // namespace vorn::test
