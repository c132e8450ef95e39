// The test SOCKS5 server; see socks5_server.h.
#include "tests/netns/support/socks5_server.h"

#include "tests/netns/support/sockets.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace vorn::test {
namespace {

constexpr uint8_t kVersion = 5;

// Reads exactly n bytes unless the peer ends or the server stops.
bool readExact(int fd, int wake, uint8_t *buffer, size_t n)
{
    size_t got = 0;
    while (got < n) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            return false;
        if (fds[1].revents)
            return false;
        const ssize_t r = read(fd, buffer + got, n - got);
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

// Reads ATYP, address and port; the address as text for the counts.
bool readAddress(int fd, int wake, SocketAddress &address, std::string &text)
{
    uint8_t type = 0;
    if (!readExact(fd, wake, &type, 1))
        return false;
    uint8_t bytes[16];
    uint8_t port[2];
    if (type == 1) {
        if (!readExact(fd, wake, bytes, 4) || !readExact(fd, wake, port, 2))
            return false;
        char buffer[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, bytes, buffer, sizeof buffer);
        address = SocketAddress::make(buffer, uint16_t(port[0] << 8 | port[1]));
        text = std::string(buffer) + ":" + std::to_string(port[0] << 8 | port[1]);
        return true;
    }
    if (type == 4) {
        if (!readExact(fd, wake, bytes, 16) || !readExact(fd, wake, port, 2))
            return false;
        char buffer[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, bytes, buffer, sizeof buffer);
        address = SocketAddress::make(buffer, uint16_t(port[0] << 8 | port[1]));
        text = "[" + std::string(buffer) + "]:" + std::to_string(port[0] << 8 | port[1]);
        return true;
    }
    return false;
}

std::vector<uint8_t> replyWith(uint8_t code, const SocketAddress &bound)
{
    std::vector<uint8_t> out{kVersion, code, 0};
    if (bound.storage.ss_family == AF_INET6) {
        out.push_back(4);
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&bound.storage);
        out.insert(out.end(), in6->sin6_addr.s6_addr, in6->sin6_addr.s6_addr + 16);
    } else {
        out.push_back(1);
        const auto *in = reinterpret_cast<const sockaddr_in *>(&bound.storage);
        const auto *b = reinterpret_cast<const uint8_t *>(&in->sin_addr);
        out.insert(out.end(), b, b + 4);
    }
    const uint16_t port = bound.port();
    out.push_back(uint8_t(port >> 8));
    out.push_back(uint8_t(port));
    return out;
}

} // namespace

Socks5Server::Socks5Server(Options options) : _options(std::move(options))
{
    if (pipe2(_wake, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe");
    const SocketAddress address = SocketAddress::make(_options.listenAddress, 0);
    _listener = listenOn(address);
    _port = localAddress(_listener).port();
    _acceptThread = std::thread([this] { acceptLoop(); });
}

Socks5Server::~Socks5Server()
{
    _stopping = true;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(_wake[1], &byte, 1);
    _acceptThread.join();
    std::unique_lock lock(_mutex);
    _workersDone.wait(lock, [&] { return _workers == 0; });
    close(_listener);
    close(_wake[0]);
    close(_wake[1]);
}

std::string Socks5Server::url() const
{
    const bool v6 = _options.listenAddress.find(':') != std::string::npos;
    return "socks5://" + (v6 ? "[" + _options.listenAddress + "]" : _options.listenAddress) + ":" +
           std::to_string(_port);
}

std::map<std::string, int> Socks5Server::connectsByDestination() const
{
    std::lock_guard lock(_mutex);
    return _byDestination;
}

void Socks5Server::acceptLoop()
{
    while (!_stopping) {
        pollfd fds[2] = {{_listener, POLLIN, 0}, {_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || fds[1].revents)
            break;
        const int client = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        {
            std::lock_guard lock(_mutex);
            ++_workers;
        }
        std::thread([this, client] {
            ++_openClients;
            serve(client);
            close(client);
            --_openClients;
            std::lock_guard lock(_mutex);
            if (--_workers == 0)
                _workersDone.notify_all();
        }).detach();
    }
}

void Socks5Server::serve(int client)
{
    const int wake = _wake[0];
    uint8_t head[2];
    if (!readExact(client, wake, head, 2) || head[0] != kVersion)
        return;
    std::vector<uint8_t> methods(head[1]);
    if (!readExact(client, wake, methods.data(), methods.size()))
        return;
    const uint8_t choice[2] = {kVersion, 0};
    if (!writeAll(client, choice, 2))
        return;
    uint8_t request[3];
    if (!readExact(client, wake, request, 3) || request[0] != kVersion)
        return;
    SocketAddress destination;
    std::string text;
    if (!readAddress(client, wake, destination, text))
        return;
    const SocketAddress local = localAddress(client);
    if (_options.refuse) {
        const auto reply = replyWith(5, local);
        writeAll(client, reply.data(), reply.size());
        return;
    }
    if (request[1] == 1) { // CONNECT
        ++_connects;
        {
            std::lock_guard lock(_mutex);
            ++_byDestination[text];
        }
        if (_options.redirectTcp)
            destination = SocketAddress::make(_options.redirectTcp->first, _options.redirectTcp->second);
        const int target = connectTo(destination, _options.outgoingDevice);
        if (target < 0) {
            const auto reply = replyWith(5, local);
            writeAll(client, reply.data(), reply.size());
            return;
        }
        const auto reply = replyWith(0, localAddress(target));
        if (writeAll(client, reply.data(), reply.size()))
            relayTcp(client, target);
        close(target);
        return;
    }
    if (request[1] == 3) { // UDP ASSOCIATE
        ++_udpAssociations;
        const int relay = bindUdp(SocketAddress::make(local.host(), 0));
        int outgoing[2];
        for (int i = 0; i < 2; ++i) {
            outgoing[i] = socket(i == 0 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (!_options.outgoingDevice.empty())
                setsockopt(outgoing[i], SOL_SOCKET, SO_BINDTODEVICE, _options.outgoingDevice.c_str(),
                           socklen_t(_options.outgoingDevice.size()));
        }
        const auto reply = replyWith(0, localAddress(relay));
        if (writeAll(client, reply.data(), reply.size()))
            relayUdp(client, relay, outgoing[0], outgoing[1]);
        close(relay);
        close(outgoing[0]);
        close(outgoing[1]);
        return;
    }
    const auto reply = replyWith(7, local);
    writeAll(client, reply.data(), reply.size());
}

void Socks5Server::relayTcp(int client, int target)
{
    std::vector<uint8_t> buffer(65536);
    bool clientOpen = true, targetOpen = true;
    while (clientOpen || targetOpen) {
        pollfd fds[3] = {{client, short(clientOpen ? POLLIN : 0), 0},
                         {target, short(targetOpen ? POLLIN : 0), 0},
                         {_wake[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0 || fds[2].revents)
            return;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents)
                continue;
            const int from = i == 0 ? client : target;
            const int to = i == 0 ? target : client;
            const ssize_t n = read(from, buffer.data(), buffer.size());
            if (n < 0)
                return; // a reset: closing both ends passes it on
            if (n == 0) {
                shutdown(to, SHUT_WR);
                (i == 0 ? clientOpen : targetOpen) = false;
                continue;
            }
            if (!writeAll(to, buffer.data(), size_t(n)))
                return;
        }
    }
}

void Socks5Server::relayUdp(int control, int relay, int outgoing4, int outgoing6)
{
    std::vector<uint8_t> buffer(65536);
    std::optional<SocketAddress> clientAddress;
    std::optional<SocketAddress> redirectedFrom; // replies to a redirect seem to come from here
    while (true) {
        pollfd fds[5] = {{control, POLLIN, 0}, {relay, POLLIN, 0},      {outgoing4, POLLIN, 0},
                         {outgoing6, POLLIN, 0}, {_wake[0], POLLIN, 0}};
        if (poll(fds, 5, -1) < 0 || fds[4].revents)
            return;
        if (fds[0].revents) {
            const ssize_t n = read(control, buffer.data(), buffer.size());
            if (n <= 0)
                return;
        }
        if (fds[1].revents) {
            SocketAddress from;
            socklen_t length = sizeof from.storage;
            const ssize_t n =
                recvfrom(relay, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from.storage), &length);
            if (n >= 10 && buffer[0] == 0 && buffer[1] == 0 && buffer[2] == 0) {
                clientAddress = from;
                size_t offset = 0;
                SocketAddress destination;
                if (buffer[3] == 1 && n >= 10) {
                    char text[INET_ADDRSTRLEN];
                    inet_ntop(AF_INET, buffer.data() + 4, text, sizeof text);
                    destination = SocketAddress::make(text, uint16_t(buffer[8] << 8 | buffer[9]));
                    offset = 10;
                } else if (buffer[3] == 4 && n >= 22) {
                    char text[INET6_ADDRSTRLEN];
                    inet_ntop(AF_INET6, buffer.data() + 4, text, sizeof text);
                    destination = SocketAddress::make(text, uint16_t(buffer[20] << 8 | buffer[21]));
                    offset = 22;
                }
                if (offset) {
                    ++_udpDatagrams;
                    if (_options.redirectUdp) {
                        redirectedFrom = destination;
                        destination = SocketAddress::make(_options.redirectUdp->first, _options.redirectUdp->second);
                    }
                    sendto(destination.storage.ss_family == AF_INET ? outgoing4 : outgoing6, buffer.data() + offset, size_t(n) - offset, 0,
                               reinterpret_cast<const sockaddr *>(&destination.storage), destination.length());
                }
            }
        }
        for (int i = 2; i < 4; ++i) {
            if (!fds[i].revents)
                continue;
            SocketAddress from;
            socklen_t length = sizeof from.storage;
            const ssize_t n = recvfrom(fds[i].fd, buffer.data() + 32, buffer.size() - 32, 0,
                                       reinterpret_cast<sockaddr *>(&from.storage), &length);
            if (n >= 0 && clientAddress) {
                auto header = replyWith(0, redirectedFrom ? *redirectedFrom : from);
                header[0] = header[1] = 0; // RSV RSV FRAG
                std::vector<uint8_t> datagram(header.begin(), header.end());
                datagram.insert(datagram.end(), buffer.data() + 32, buffer.data() + 32 + n);
                sendto(relay, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr *>(&clientAddress->storage), clientAddress->length());
            }
        }
    }
}

} // namespace vorn::test
