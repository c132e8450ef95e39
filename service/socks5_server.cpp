/*
 * Runs a SOCKS5 server with one accept thread and one thread per client. acceptLoop() creates a
 * Session for each connection, whose thread runs serve(): method choice, optional login, one
 * request, then a TCP or UDP relay until either side or the server ends it. stop() reaches these
 * threads in two ways: a wake pipe that the polling loops watch, and a shutdown of the sockets
 * listed in each session. _mutex guards the session list and those socket lists, while the
 * counters are atomics that session threads update directly.
 */
#include "service/socks5_server.h"

#include "service/socks5_protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace vorn::service {

using namespace socks5;

namespace {

constexpr size_t kRelayBuffer = 64 * 1024;
// A UDP length field has 16 bits, so an ordinary datagram fits without being cut.
constexpr size_t kMaxDatagram = 65535;

// Maps a connect error to the closest reply code. A timeout counts as an unreachable host, and
// errors without a code of their own become a general failure.
uint8_t replyForErrno(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return kConnectionRefused;
    case ENETUNREACH:
        return kNetworkUnreachable;
    case EHOSTUNREACH:
    case ETIMEDOUT:
        return kHostUnreachable;
    default:
        return kGeneralFailure;
    }
}

bool sendReply(int fd, uint8_t reply, const SocketAddress &bound)
{
    std::string out{static_cast<char>(kVersion), static_cast<char>(reply), 0};
    out += encodeAddress(bound);
    return writeAll(fd, out);
}

bool sendReply(int fd, uint8_t reply)
{
    return sendReply(fd, reply, SocketAddress::fromIPv4(std::array<uint8_t, 4>{}.data(), 0));
}

// A destination as the counts name it: "203.0.113.80:80", "[2001:db8::1]:80", "example.com:80".
std::string destinationText(const Target &target)
{
    // Numeric hosts go through SocketAddress so that IPv6 gets its brackets; a name is joined with
    // its port as it stands.
    if (auto numeric = SocketAddress::fromNumeric(target.host, target.port))
        return numeric->toString();
    return target.host + ":" + std::to_string(target.port);
}

Target redirected(const std::optional<std::pair<std::string, uint16_t>> &redirect, const Target &target)
{
    return redirect ? Target{redirect->first, redirect->second} : target;
}

} // namespace

// The atomics need no lock, but the map does, since session threads insert into it while
// connectsByDestination() copies it.
struct Socks5Server::Stats {
    std::atomic<uint64_t> connectRequests{0}, tcpFlows{0}, udpAssociations{0}, udpDatagrams{0};
    std::atomic<uint64_t> bytesUp{0}, bytesDown{0}, authFailures{0}, activeSessions{0};
    std::mutex mutex;
    std::map<std::string, int> byDestination; // guarded by mutex
};

// Held by unique_ptr in _sessions, so its address stays the same while its thread uses a reference
// to it, even when the pointer moves to another list. It may be destroyed only after the thread
// has been joined.
struct Socks5Server::Session {
    UniqueFd client;
    std::thread thread;
    // Set as the thread's last act, which tells reapFinished() that a join will not wait long.
    std::atomic<bool> done{false};
    std::vector<int> fds; // open sockets of the session, shut down by stop(); guarded by _mutex
    std::string username;
};

Socks5Server::Socks5Server(Socks5ServerOptions options)
    : _options(std::move(options)), _stats(std::make_unique<Stats>())
{
}

Socks5Server::~Socks5Server()
{
    // Destroying a std::thread that is still joinable terminates the program, so the threads must
    // be joined first.
    stop();
}

bool Socks5Server::start(std::string *error)
{
    if (_running)
        return true;
    _listener = listenTcp(_options.host, _options.port);
    if (!_listener) {
        if (error)
            *error =
                "cannot listen on " + _options.host + ":" + std::to_string(_options.port) + ": " + std::strerror(errno);
        return false;
    }
    // Read back from the socket because port 0 in the options lets the system choose one.
    _port = SocketAddress::ofSocket(_listener.get()).port();
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        if (error)
            *error = std::string("pipe: ") + std::strerror(errno);
        _listener.reset();
        return false;
    }
    _wakeRead.reset(pipeFds[0]);
    _wakeWrite.reset(pipeFds[1]);
    // Must be set before the thread starts, as acceptLoop() leaves at once when it finds false.
    _running = true;
    _acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void Socks5Server::stop()
{
    // The exchange lets one caller do the work; a second call returns immediately, possibly before
    // the first has finished.
    if (!_running.exchange(false))
        return;
    // Nobody reads this byte, so the pipe stays readable and wakes every loop that polls it,
    // however many there are.
    char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(_wakeWrite.get(), &byte, 1);
    // Joined before the sweep below, so that no session can be added or reaped afterwards.
    if (_acceptThread.joinable())
        _acceptThread.join();
    std::list<std::unique_ptr<Session>> sessions;
    {
        // Descriptors are removed from the lists under this lock before they are closed, so each
        // number here still belongs to its session. The shutdown also ends reads that do not watch
        // the pipe, such as those of the handshake.
        std::lock_guard lock(_mutex);
        for (auto &session : _sessions)
            for (int fd : session->fds)
                ::shutdown(fd, SHUT_RDWR);
        sessions.swap(_sessions);
    }
    // Joined without _mutex, because each session thread takes it to clear its sockets and would
    // otherwise deadlock with this one.
    for (auto &session : sessions)
        if (session->thread.joinable())
            session->thread.join();
    // Closed last, since the relays poll the read end until their threads end.
    _listener.reset();
    _wakeRead.reset();
    _wakeWrite.reset();
}

Socks5Counters Socks5Server::counters() const
{
    // Each value is loaded separately, so the result is not a snapshot of a single moment while
    // sessions are running.
    Socks5Counters c;
    c.connectRequests = _stats->connectRequests;
    c.tcpFlows = _stats->tcpFlows;
    c.udpAssociations = _stats->udpAssociations;
    c.udpDatagrams = _stats->udpDatagrams;
    c.bytesUp = _stats->bytesUp;
    c.bytesDown = _stats->bytesDown;
    c.authFailures = _stats->authFailures;
    c.activeSessions = _stats->activeSessions;
    return c;
}

std::map<std::string, int> Socks5Server::connectsByDestination() const
{
    std::lock_guard lock(_stats->mutex);
    return _stats->byDestination;
}

void Socks5Server::track(Session &session, int fd)
{
    std::lock_guard lock(_mutex);
    session.fds.push_back(fd);
    // stop() clears _running before it takes the lock. A socket added after its sweep therefore
    // sees false here and is shut down now; one added earlier is found by the sweep.
    if (!_running)
        ::shutdown(fd, SHUT_RDWR);
}

void Socks5Server::untrack(Session &session, int fd)
{
    // Call this before closing the descriptor: the system may reuse the number, and stop() would
    // then shut down an unrelated socket.
    std::lock_guard lock(_mutex);
    std::erase(session.fds, fd);
}

void Socks5Server::reapFinished()
{
    // Finished sessions are moved out under the lock and joined after it is released, so other
    // sessions are not held up.
    std::list<std::unique_ptr<Session>> finished;
    {
        std::lock_guard lock(_mutex);
        for (auto it = _sessions.begin(); it != _sessions.end();) {
            if ((*it)->done) {
                finished.push_back(std::move(*it));
                it = _sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &session : finished)
        session->thread.join();
}

void Socks5Server::acceptLoop()
{
    while (_running) {
        pollfd items[2] = {{_listener.get(), POLLIN, 0}, {_wakeRead.get(), POLLIN, 0}};
        // The one-second limit lets finished threads be reaped even when no new client arrives.
        int ready = ::poll(items, 2, 1000);
        reapFinished();
        if (ready < 0 && errno != EINTR)
            break;
        if (items[1].revents)
            break;
        if (!(items[0].revents & POLLIN))
            continue;
        int fd = ::accept4(_listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto session = std::make_unique<Session>();
        session->client.reset(fd);
        Session &ref = *session;
        // Held until ref.thread is assigned. The new thread needs the same lock for its cleanup,
        // so it cannot set done before the thread object is in place.
        std::lock_guard lock(_mutex);
        ref.fds.push_back(fd);
        _sessions.push_back(std::move(session));
        ref.thread = std::thread([this, &ref] {
            ++_stats->activeSessions;
            serve(ref);
            {
                // Clearing the list and closing the client under one lock keeps stop() from seeing
                // a descriptor that is already closed.
                std::lock_guard lock(_mutex);
                ref.fds.clear();
                ref.client.reset();
            }
            --_stats->activeSessions;
            ref.done = true;
        });
    }
}

namespace {

// Relays a TCP connection both ways until both directions have ended or the
// server wakes everyone to stop.
void relayTcp(int client, int remote, int wake, uint64_t &up, uint64_t &down)
{
    std::vector<char> buffer(kRelayBuffer);
    bool clientOpen = true, remoteOpen = true;
    while (clientOpen || remoteOpen) {
        // poll ignores negative descriptors, so a direction that has ended no longer wakes the
        // loop while the other goes on.
        pollfd items[3] = {
            {clientOpen ? client : -1, POLLIN, 0}, {remoteOpen ? remote : -1, POLLIN, 0}, {wake, POLLIN, 0}};
        int ready = ::poll(items, 3, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (items[2].revents)
            return;
        // Moves one chunk and returns false when the whole relay should end. End of stream is
        // passed on as a write shutdown and the opposite direction continues; a receive error or a
        // failed write ends both.
        auto pump = [&](int from, int to, bool &open, uint64_t &count) {
            ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR)
                return true;
            if (n <= 0) {
                open = false;
                ::shutdown(to, SHUT_WR);
                return n == 0;
            }
            count += static_cast<uint64_t>(n);
            return writeAll(to, buffer.data(), static_cast<size_t>(n));
        };
        // Hang-ups and errors also lead to recv, which reports the end or the error to pump.
        if (items[0].revents & (POLLIN | POLLHUP | POLLERR))
            if (!pump(client, remote, clientOpen, up))
                return;
        if (items[1].revents & (POLLIN | POLLHUP | POLLERR))
            if (!pump(remote, client, remoteOpen, down))
                return;
    }
}

} // namespace

void Socks5Server::serve(Session &session)
{
    // Every early return below simply leaves; the thread that called serve() closes the client and
    // updates the session count.
    const int client = session.client.get();
    setReceiveTimeout(client, _options.handshakeTimeout);

    uint8_t head[2];
    if (!readExact(client, head, 2) || head[0] != kVersion)
        return;
    // The count is one byte, so 255 entries hold any list a client can announce.
    uint8_t methods[255];
    if (!readExact(client, methods, head[1]))
        return;
    const bool needAuth = static_cast<bool>(_options.checkCredentials);
    // Exactly one method is acceptable. With checkCredentials set, a client that offers only 00 is
    // answered 05 FF and dropped.
    const uint8_t wanted = needAuth ? kMethodUserPassword : kMethodNoAuth;
    const bool offered = std::find(methods, methods + head[1], wanted) != methods + head[1];
    // Counters change before the reply, so that a client that has read it sees them.
    if (!offered)
        ++_stats->authFailures;
    const uint8_t choice[2] = {kVersion, offered ? wanted : kMethodNoneAcceptable};
    if (!writeAll(client, choice, 2) || !offered)
        return;

    if (needAuth) {
        uint8_t version = 0, length = 0;
        char text[256];
        if (!readExact(client, &version, 1) || version != kAuthVersion || !readExact(client, &length, 1) ||
            !readExact(client, text, length))
            return;
        // Copied out before text is reused for the password.
        std::string username(text, length);
        if (!readExact(client, &length, 1) || !readExact(client, text, length))
            return;
        std::string password(text, length);
        // Runs on the session's thread, so the callback can be entered by several clients at the
        // same time.
        const bool accepted = _options.checkCredentials(username, password);
        if (!accepted)
            ++_stats->authFailures;
        const uint8_t status[2] = {kAuthVersion, static_cast<uint8_t>(accepted ? 0x00 : 0x01)};
        if (!writeAll(client, status, 2) || !accepted)
            return;
        session.username = std::move(username);
    }

    uint8_t request[3];
    if (!readExact(client, request, 3) || request[0] != kVersion)
        return;
    bool badType = false;
    // The address is read before the command is examined, so an unsupported command is answered
    // only after the whole request has been consumed.
    auto target = readAddress(client, &badType);
    if (!target) {
        // Only an unknown address type gets a reply; after a short read or an empty domain the
        // connection just closes.
        if (badType)
            sendReply(client, kAddressTypeNotSupported);
        return;
    }

    if (_options.refuse) {
        sendReply(client, kConnectionRefused, SocketAddress::ofSocket(client));
        return;
    }

    // Added to the shared counters when the flow ends, so counters() does not include the bytes of
    // running flows.
    uint64_t up = 0, down = 0;
    if (request[1] == kCommandConnect) {
        ++_stats->connectRequests;
        {
            std::lock_guard lock(_stats->mutex);
            // Counted under the name the client gave, before any redirect and whether or not the
            // connect succeeds.
            ++_stats->byDestination[destinationText(*target)];
        }
        const Target to = redirected(_options.redirectTcp, *target);
        auto addresses = resolveHost(to.host, to.port, SOCK_STREAM);
        // Stands when the name resolves to nothing, so the client is told that the host is
        // unreachable. Otherwise the addresses are tried in order and the last failure decides the
        // reply.
        int error = EHOSTUNREACH;
        UniqueFd remote;
        for (const auto &address : addresses) {
            remote = connectTcp(address, _options.connectTimeout, &error, _options.outgoingDevice);
            if (remote)
                break;
        }
        if (!remote) {
            sendReply(client, replyForErrno(error));
            return;
        }
        ++_stats->tcpFlows;
        if (!sendReply(client, kSucceeded, SocketAddress::ofSocket(remote.get())))
            return;
        setReceiveTimeout(client, std::chrono::milliseconds(0));
        // Lets stop() break a write to the target that is blocked and so not watching the wake
        // pipe.
        track(session, remote.get());
        relayTcp(client, remote.get(), _wakeRead.get(), up, down);
        untrack(session, remote.get());
    } else if (request[1] == kCommandUdpAssociate) {
        // The relay listens on the address the client reached us on; datagrams
        // are accepted only from the client's host (and port, once known).
        const SocketAddress local = SocketAddress::ofSocket(client);
        SocketAddress peer = SocketAddress::ofPeer(client);
        UniqueFd relay(::socket(local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
        SocketAddress bindAddress = local;
        // Same address as the control connection, but with a free port chosen by the system, which
        // the reply then reports.
        bindAddress.setPort(0);
        if (!relay || ::bind(relay.get(), bindAddress.get(), bindAddress.length) != 0) {
            sendReply(client, kGeneralFailure);
            return;
        }
        ++_stats->udpAssociations;
        if (!sendReply(client, kSucceeded, SocketAddress::ofSocket(relay.get())))
            return;
        setReceiveTimeout(client, std::chrono::milliseconds(0));

        std::optional<SocketAddress> clientEndpoint;
        if (target->port != 0) {
            SocketAddress expected = peer;
            expected.setPort(target->port);
            clientEndpoint = expected;
        }
        // One socket per family, because an IPv4 socket cannot send to an IPv6 address.
        UniqueFd outbound4(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        UniqueFd outbound6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        bindToDevice(outbound4.get(), _options.outgoingDevice);
        bindToDevice(outbound6.get(), _options.outgoingDevice);
        std::optional<Target> redirectedFrom; // answers to a redirect come back as from here
        // Spares a lookup per datagram. The first address found is kept for the whole association;
        // a failed lookup is not stored, so the next datagram tries again.
        std::map<std::string, SocketAddress> resolved;
        std::vector<char> buffer(kMaxDatagram);
        for (;;) {
            pollfd items[5] = {{client, POLLIN, 0},
                               {relay.get(), POLLIN, 0},
                               {outbound4.get(), POLLIN, 0},
                               {outbound6.get(), POLLIN, 0},
                               {_wakeRead.get(), POLLIN, 0}};
            int ready = ::poll(items, 5, -1);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (items[4].revents)
                break;
            if (items[0].revents) {
                // The association lasts as long as the control connection.
                char sink[256];
                // Data on the control connection is discarded; only its end or an error matters.
                ssize_t n = ::recv(client, sink, sizeof sink, 0);
                if (n <= 0 && !(n < 0 && errno == EINTR))
                    break;
            }
            if (items[1].revents & POLLIN) {
                SocketAddress from;
                // recvfrom takes the buffer size from this field and overwrites it with the real
                // address length.
                from.length = sizeof from.storage;
                ssize_t n = ::recvfrom(relay.get(), buffer.data(), buffer.size(), 0, from.get(), &from.length);
                if (n >= 0 && sameHost(from, peer) && (!clientEndpoint || clientEndpoint->port() == from.port())) {
                    // The first datagram from the client's host fixes the port, even if its header
                    // then proves malformed.
                    if (!clientEndpoint)
                        clientEndpoint = from;
                    Target destination;
                    std::string payload;
                    if (unpackUdp(std::string_view(buffer.data(), static_cast<size_t>(n)), destination, payload)) {
                        if (_options.redirectUdp) {
                            redirectedFrom = destination;
                            destination = redirected(_options.redirectUdp, destination);
                        }
                        // IPv6 hosts contain colons, so "#" separates the port: "::1" with port 53
                        // gives "::1#53".
                        const std::string key = destination.host + "#" + std::to_string(destination.port);
                        auto found = resolved.find(key);
                        if (found == resolved.end()) {
                            auto list = resolveHost(destination.host, destination.port, SOCK_DGRAM);
                            if (!list.empty())
                                found = resolved.emplace(key, list.front()).first;
                        }
                        if (found != resolved.end()) {
                            int out = found->second.family() == AF_INET6 ? outbound6.get() : outbound4.get();
                            // A failed send drops the datagram without ending the association, and
                            // only sent payload is counted.
                            if (::sendto(out, payload.data(), payload.size(), 0, found->second.get(),
                                         found->second.length) >= 0) {
                                ++_stats->udpDatagrams;
                                up += payload.size();
                            }
                        }
                    }
                }
            }
            for (int index : {2, 3}) {
                if (!(items[index].revents & POLLIN))
                    continue;
                SocketAddress from;
                from.length = sizeof from.storage;
                ssize_t n = ::recvfrom(items[index].fd, buffer.data(), buffer.size(), 0, from.get(), &from.length);
                // The datagram has already been taken from the socket, so without a known client
                // endpoint it is dropped.
                if (n < 0 || !clientEndpoint)
                    continue;
                // The header names the sender, so a client with several targets can tell the
                // answers apart. Only the n payload bytes count as down, not the header.
                auto packed = packUdp(redirectedFrom ? *redirectedFrom : Target{from.host(), from.port()},
                                      std::string_view(buffer.data(), static_cast<size_t>(n)));
                if (packed && ::sendto(relay.get(), packed->data(), packed->size(), 0, clientEndpoint->get(),
                                       clientEndpoint->length) >= 0)
                    down += static_cast<uint64_t>(n);
            }
        }
    } else {
        sendReply(client, kCommandNotSupported);
        return;
    }
    // Reached after both kinds of relay, but not by requests that failed earlier, so those never
    // trigger the callback.
    _stats->bytesUp += up;
    _stats->bytesDown += down;
    if (_options.onFlowFinished)
        _options.onFlowFinished(session.username, up, down);
}

} // namespace vorn::service
