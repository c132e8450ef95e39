// The scripted SOCKS5 server; see scripted_socks5.h.
#include "tests/netns/support/scripted_socks5.h"

#include "tests/netns/support/sockets.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn::test {
namespace {

// Runs a SOCKS5 server that plays one script to its clients, on a port the system picks. One
// thread accepts and starts a worker for each connection; the worker does the handshake, then
// echoes, stalls, floods or closes as the script says, or echoes datagrams for a UDP request. The
// open descriptors, guarded by the mutex, let the destructor shut down sockets that workers are
// blocked on, while the stop flag ends the polling loops, so that the joins can return.
bool readExact(int fd, uint8_t *buffer, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, buffer + got, n - got);
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

// Reads a request's address and port; false on anything malformed.
bool readRequestAddress(int fd)
{
    uint8_t type = 0;
    if (!readExact(fd, &type, 1))
        return false;
    // The longest case is a 255-byte name and its two port bytes, 257 in all.
    uint8_t buffer[260];
    // Four address bytes and two of port; type 4 below has sixteen and two.
    if (type == 1)
        return readExact(fd, buffer, 6);
    if (type == 4)
        return readExact(fd, buffer, 18);
    if (type == 3) {
        uint8_t length = 0;
        return readExact(fd, &length, 1) && readExact(fd, buffer, size_t(length) + 2);
    }
    return false;
}

} // namespace

ScriptedSocks5::ScriptedSocks5(Script script, const std::string &address)
    : _script(std::move(script)), _address(address)
{
    // Port 0 lets the system choose; the real port is read back before the accept thread starts.
    _listener.reset(listenOn(SocketAddress::make(address, 0)));
    _port = localAddress(_listener.get()).port();
    _acceptThread = std::thread([this] { acceptLoop(); });
}

ScriptedSocks5::~ScriptedSocks5()
{
    _stopping = true;
    // Wakes the blocked accept4, which fails, and the flag set above then ends the loop. The
    // listener is closed only after the join, so the thread never uses a closed descriptor.
    shutdown(_listener.get(), SHUT_RDWR);
    _acceptThread.join();
    _listener.reset();
    {
        // With the accept thread gone, no descriptor or worker is added any more. The lock must be
        // released before the joins, because a finishing worker takes it to erase its descriptor.
        std::lock_guard lock(_mutex);
        for (int fd : _open)
            shutdown(fd, SHUT_RDWR);
    }
    for (auto &worker : _workers)
        worker.join();
}

std::string ScriptedSocks5::url() const
{
    return "socks5://" + _address + ":" + std::to_string(_port);
}

void ScriptedSocks5::acceptLoop()
{
    while (!_stopping) {
        const int fd = accept4(_listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (_stopping)
                return;
            continue;
        }
        ++_connections;
        std::lock_guard lock(_mutex);
        // Entered before the worker starts, so that the worker's own erase cannot come first.
        _open.insert(fd);
        _workers.emplace_back([this, fd] { serve(fd); });
    }
}

bool ScriptedSocks5::sendPieces(int fd, const std::vector<uint8_t> &message)
{
    const int one = 1;
    // Without this the kernel could hold back a small piece and join it with the next.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    size_t offset = 0, turn = 0;
    while (offset < message.size()) {
        size_t size = message.size() - offset;
        // The sizes are used in turn, over and over: pieces of 1 and 3 cut a 10-byte reply into 1,
        // 3, 1, 3, 1 and 1. They must be above zero, or the offset would not advance.
        if (!_script.pieces.empty())
            size = std::min(size, _script.pieces[turn++ % _script.pieces.size()]);
        if (!writeAll(fd, message.data() + offset, size))
            return false;
        offset += size;
        // Apart in time, so that the pieces arrive in reads of their own.
        if (offset < message.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    return true;
}

void ScriptedSocks5::serve(int fd)
{
    auto finish = [&] {
        {
            // Erased before the close, since a closed descriptor's number can go to a new
            // connection at once, and a late erase would drop that one.
            std::lock_guard lock(_mutex);
            _open.erase(fd);
        }
        close(fd);
    };
    uint8_t head[3];
    if (!readExact(fd, head, 2) || !readExact(fd, head + 2, head[1]) || !_script.answer) {
        // Say nothing; hold the connection until the client or the test ends it.
        char byte;
        while (read(fd, &byte, 1) > 0) {
        }
        return finish();
    }
    uint8_t request[3];
    if (!sendPieces(fd, {5, 0}) || !readExact(fd, request, 3) || !readRequestAddress(fd))
        return finish();
    int udp = -1;
    uint16_t boundPort = 0;
    // Command 3 is UDP associate. Any other command is answered as a success without connecting
    // anywhere: the script plays the remote side.
    if (request[1] == 3) {
        udp = bindUdp(SocketAddress::make(_address, 0));
        boundPort = localAddress(udp).port();
    }
    // The port goes high byte first, 18080 as 0x46 0xA0, and stays 0 without a UDP socket.
    // inet_pton fills the four address bytes from index 4.
    std::vector<uint8_t> reply{5, 0, 0, 1, 0, 0, 0, 0, uint8_t(boundPort >> 8), uint8_t(boundPort)};
    inet_pton(AF_INET, _address.c_str(), reply.data() + 4);
    if (!sendPieces(fd, reply))
        return finish();
    ++_ready;
    if (udp >= 0) {
        echoDatagrams(fd, udp);
        close(udp);
        return finish();
    }
    if (!_script.early.empty())
        writeAll(fd, _script.early.data(), _script.early.size());
    char buffer[65536];
    switch (_script.after) {
    case After::Echo:
        while (true) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0 || !writeAll(fd, buffer, size_t(n)))
                break;
        }
        break;
    case After::Stall: {
        // Never reads: wait for the test to end the connection.
        pollfd p{fd, POLLRDHUP, 0};
        // Unread data does not wake this poll, as only the peer's hang-up is asked for; the 100 ms
        // limit lets the stop flag be seen.
        while (!_stopping && poll(&p, 1, 100) == 0) {
        }
        break;
    }
    case After::Send: {
        // A download that never ends, as fast as the other side takes it.
        std::memset(buffer, 'd', sizeof buffer);
        pollfd p{fd, POLLOUT, 0};
        while (!_stopping && poll(&p, 1, 100) >= 0 && !(p.revents & (POLLERR | POLLHUP))) {
            // MSG_DONTWAIT keeps the worker from blocking where it could not see the flag, so
            // EAGAIN only means a full buffer. MSG_NOSIGNAL turns a closed peer into an error
            // instead of a SIGPIPE.
            if ((p.revents & POLLOUT) && send(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
                errno != EAGAIN)
                break;
        }
        break;
    }
    case After::CloseAfterReading: {
        size_t got = 0;
        while (got < _script.readBeforeClose) {
            // Never takes more than is left: for 100000 bytes, at most 65536 and then 34464.
            const ssize_t n = read(fd, buffer, std::min(sizeof buffer, _script.readBeforeClose - got));
            if (n <= 0)
                break;
            got += size_t(n);
        }
        break;
    }
    }
    finish();
}

void ScriptedSocks5::echoDatagrams(int control, int udp)
{
    uint8_t buffer[65536];
    while (!_stopping) {
        pollfd fds[2] = {{control, POLLIN, 0}, {udp, POLLIN, 0}};
        if (poll(fds, 2, 100) < 0)
            return;
        // Data on the control connection ends the association just as its closing does.
        if (fds[0].revents)
            return; // the association's end
        if (!(fds[1].revents & POLLIN))
            continue;
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
        // The datagram goes back unchanged, whatever header it carries; an empty one gets no
        // answer.
        if (n > 0)
            sendto(udp, buffer, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), length);
    }
}

} // namespace vorn::test
