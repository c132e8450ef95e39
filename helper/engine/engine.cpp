// The forwarding engine: one thread waits on the device, the proxy-side sockets
// and a wake-up descriptor with epoll, and does all its work holding the stack's
// core lock, so that its state is shared safely with lwIP's timer thread, whose
// callbacks (retransmissions, time-outs) also run under that lock. A connection
// or association is freed only by the engine's thread, after the batch of events
// that may still name it.
#include "helper/engine/engine.h"

#include "helper/engine/packet.h"
#include "helper/engine/socks5.h"
#include "helper/engine/stack.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <deque>
#include <vector>

namespace vorn::helper::engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPacketsPerWake = 256;
constexpr size_t kUdpPendingDatagrams = 32;
constexpr auto kUdpSweepInterval = std::chrono::seconds(1);

std::atomic<bool> gEngineActive{false};

std::string errorText(int error) { return std::strerror(error); }

const char *levelWord(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    case LogLevel::Silent: break;
    }
    return "silent";
}

IpAddress addressOf(const ip_addr_t &address)
{
    IpAddress out;
    if (IP_IS_V6_VAL(address)) {
        out.family = 6;
        std::memcpy(out.bytes.data(), ip_2_ip6(&address)->addr, 16);
    } else {
        std::memcpy(out.bytes.data(), &ip_2_ip4(&address)->addr, 4);
    }
    return out;
}

std::string endpointText(const IpAddress &address, uint16_t port)
{
    return address.family == 6 ? "[" + address.text() + "]:" + std::to_string(port)
                               : address.text() + ":" + std::to_string(port);
}

// A socket address from an IP address and port.
socklen_t toSockaddr(const IpAddress &address, uint16_t port, sockaddr_storage &out)
{
    std::memset(&out, 0, sizeof out);
    if (address.family == 4) {
        auto *in = reinterpret_cast<sockaddr_in *>(&out);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        std::memcpy(&in->sin_addr, address.bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

bool isUnspecified(const IpAddress &address)
{
    for (size_t i = 0; i < address.size(); ++i)
        if (address.bytes[i] != 0)
            return false;
    return true;
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

void setNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Something the engine's thread waits on.
struct Watch {
    virtual ~Watch() = default;
    virtual void onEvent(uint32_t events) = 0;
};

} // namespace

struct Conn;
struct Assoc;

struct Engine::Impl {
    Config config;
    LogLevel level = LogLevel::Silent;
    sockaddr_storage proxyAddress{};
    socklen_t proxyLength = 0;
    uint64_t sendBufferSize = 0;
    uint64_t receiveBufferSize = 0;

    int tunFd = -1;
    int epollFd = -1;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    bool isRunning = false;
    mutable std::mutex controlMutex; // start and stop

    std::unordered_set<Conn *> conns;
    std::vector<Conn *> deadConns;
    std::map<std::pair<IpAddress, uint16_t>, std::unique_ptr<Assoc>, bool (*)(const std::pair<IpAddress, uint16_t> &,
                                                                              const std::pair<IpAddress, uint16_t> &)>
        assocs{[](const auto &a, const auto &b) {
            if (a.first.family != b.first.family)
                return a.first.family < b.first.family;
            if (a.first.bytes != b.first.bytes)
                return a.first.bytes < b.first.bytes;
            return a.second < b.second;
        }};
    std::vector<std::unique_ptr<Assoc>> deadAssocs;
    Clock::time_point lastSweep{};
    Stats counters;
    std::optional<size_t> stackConnectionsThisBatch;

    std::vector<uint8_t> inBuffer = std::vector<uint8_t>(65536 + 64);
    std::vector<uint8_t> scratch = std::vector<uint8_t>(65536);
    std::vector<uint8_t> outBuffer = std::vector<uint8_t>(65536);

    struct DeviceWatch : Watch {
        Impl *engine;
        explicit DeviceWatch(Impl *e) : engine(e) {}
        void onEvent(uint32_t events) override { engine->readDevice(events); }
    } deviceWatch{this};
    struct WakeWatch : Watch {
        Impl *engine;
        explicit WakeWatch(Impl *e) : engine(e) {}
        void onEvent(uint32_t) override
        {
            uint64_t value;
            [[maybe_unused]] ssize_t n = read(engine->wakeFd, &value, sizeof value);
        }
    } wakeWatch{this};

    template <typename... Parts> void log(LogLevel at, const Parts &...parts);
    std::optional<std::string> prepare(const Config &config);
    std::optional<std::string> launch(int fd);
    void run();
    void shutDown();

    void readDevice(uint32_t events);
    void handlePacket(std::span<const uint8_t> data);
    void writePacket(const uint8_t *data, size_t length);
    static void stackOutput(void *context, const struct pbuf *packet);

    // TCP
    static err_t onAccept(void *arg, struct tcp_pcb *pcb, err_t err);
    err_t accept(struct tcp_pcb *pcb);
    int openProxySocket(int family);
    void updateInterest(Conn *conn);
    void setInterest(int fd, Watch *watch, uint32_t &current, uint32_t wanted);
    void connEvent(Conn *conn, uint32_t events);
    bool readHandshake(Conn *conn);
    bool sendMessage(Conn *conn, const std::vector<uint8_t> &message);
    void flushToProxy(Conn *conn);
    void pumpToClient(Conn *conn);
    void maybeFinish(Conn *conn);
    void fail(Conn *conn, const std::string &reason);
    void abortConn(Conn *conn);
    void kill(Conn *conn, bool reset);

    // UDP
    void handleUdp(const ParsedPacket &packet, std::span<const uint8_t> data);
    void assocControlEvent(Assoc *assoc, uint32_t events);
    void assocDatagramEvent(Assoc *assoc);
    void sendDatagram(Assoc *assoc, const IpAddress &address, uint16_t port, std::span<const uint8_t> payload);
    void killAssoc(Assoc *assoc, const std::string &reason);
    void sweepAssocs();
    void reapDead();
};

namespace {

enum class ProxyState { Connecting, Greeting, Requesting, Ready };

} // namespace

struct Conn : Watch {
    Engine::Impl *engine = nullptr;
    struct tcp_pcb *pcb = nullptr;
    int fd = -1;
    ProxyState state = ProxyState::Connecting;
    std::string label;
    IpAddress destination;
    uint16_t destinationPort = 0;
    std::vector<uint8_t> handshake;
    struct pbuf *toProxy = nullptr;  // from the client, not yet written to the proxy
    std::vector<uint8_t> toClient;   // from the proxy, not yet taken by the stack
    size_t toClientOffset = 0;
    bool clientEof = false;
    bool proxyEof = false;
    bool proxyWriteShut = false;
    bool dead = false;
    bool aborted = false;
    uint32_t interest = 0;

    void onEvent(uint32_t events) override
    {
        if (!dead)
            engine->connEvent(this, events);
    }
};

struct Assoc {
    Engine::Impl *engine = nullptr;
    IpAddress client;
    uint16_t clientPort = 0;
    int controlFd = -1;
    int datagramFd = -1;
    ProxyState state = ProxyState::Connecting;
    std::vector<uint8_t> handshake;
    struct Pending {
        IpAddress address;
        uint16_t port;
        std::vector<uint8_t> payload;
    };
    std::deque<Pending> pending;
    Clock::time_point lastActive;
    bool dead = false;
    uint32_t controlInterest = 0;
    uint32_t datagramInterest = 0;

    struct ControlWatch : Watch {
        Assoc *assoc;
        explicit ControlWatch(Assoc *a) : assoc(a) {}
        void onEvent(uint32_t events) override
        {
            if (!assoc->dead)
                assoc->engine->assocControlEvent(assoc, events);
        }
    } controlWatch{this};
    struct DatagramWatch : Watch {
        Assoc *assoc;
        explicit DatagramWatch(Assoc *a) : assoc(a) {}
        void onEvent(uint32_t) override
        {
            if (!assoc->dead)
                assoc->engine->assocDatagramEvent(assoc);
        }
    } datagramWatch{this};
};

template <typename... Parts> void Engine::Impl::log(LogLevel at, const Parts &...parts)
{
    if (level == LogLevel::Silent || at < level)
        return;
    std::string line = std::string("[tun] ") + levelWord(at) + ": ";
    (line.append(parts), ...);
    if (config.logSink)
        config.logSink(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

// ---- configuration, start and stop ----

std::optional<std::string> Engine::Impl::prepare(const Config &given)
{
    config = given;
    const auto parsedLevel = parseLogLevel(config.logLevel);
    if (!parsedLevel)
        return "unknown log level \"" + config.logLevel + "\"";
    level = *parsedLevel;
    if (config.mtu < 1 || config.mtu > 65535)
        return "MTU " + std::to_string(config.mtu) + " is out of range 1 to 65535";
    const auto sendSize = parseBufferSize(config.tcpSendBufferSize);
    if (!sendSize)
        return "invalid TCP send buffer size \"" + config.tcpSendBufferSize + "\"";
    const auto receiveSize = parseBufferSize(config.tcpReceiveBufferSize);
    if (!receiveSize)
        return "invalid TCP receive buffer size \"" + config.tcpReceiveBufferSize + "\"";
    sendBufferSize = *sendSize;
    receiveBufferSize = *receiveSize;
    if (config.maxConnections == 0 || config.maxUdpAssociations == 0)
        return "connection limits must be positive";
    std::string reason;
    const auto proxy = parseProxyUrl(config.proxy, &reason);
    if (!proxy)
        return "invalid proxy \"" + config.proxy + "\": " + reason;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(proxy->host.c_str(), std::to_string(proxy->port).c_str(), &hints, &found);
    if (rc != 0 || !found)
        return "cannot resolve proxy host \"" + proxy->host + "\": " + gai_strerror(rc);
    std::memcpy(&proxyAddress, found->ai_addr, found->ai_addrlen);
    proxyLength = found->ai_addrlen;
    freeaddrinfo(found);
    return std::nullopt;
}

std::optional<std::string> Engine::Impl::launch(int fd)
{
    setNonBlocking(fd);
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epollFd < 0 || wakeFd < 0) {
        const int error = errno;
        if (epollFd >= 0)
            close(epollFd);
        if (wakeFd >= 0)
            close(wakeFd);
        epollFd = wakeFd = -1;
        close(fd);
        return "cannot create the event loop: " + errorText(error);
    }
    tunFd = fd;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = static_cast<Watch *>(&deviceWatch);
    epoll_ctl(epollFd, EPOLL_CTL_ADD, tunFd, &event);
    event.data.ptr = static_cast<Watch *>(&wakeWatch);
    epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);

    counters = Stats{};
    stack::initialise();
    {
        stack::CoreLock lock;
        stack::attach(uint16_t(config.mtu), stackOutput, this);
    }
    stopping = false;
    isRunning = true;
    thread = std::thread([this] { run(); });
    char proxyText[INET6_ADDRSTRLEN] = {};
    if (proxyAddress.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&proxyAddress)->sin_addr, proxyText, sizeof proxyText);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&proxyAddress)->sin6_addr, proxyText, sizeof proxyText);
    log(LogLevel::Info, "engine started on ", config.device, " (MTU ", std::to_string(config.mtu), ") via SOCKS5 ",
        proxyText);
    return std::nullopt;
}

void Engine::Impl::run()
{
    std::vector<epoll_event> events(256);
    while (!stopping.load()) {
        const int count = epoll_wait(epollFd, events.data(), int(events.size()), 1000);
        if (count < 0 && errno != EINTR) {
            log(LogLevel::Error, "event loop failed: ", errorText(errno));
            break;
        }
        stack::CoreLock lock;
        stackConnectionsThisBatch.reset();
        for (int i = 0; i < count; ++i)
            static_cast<Watch *>(events[size_t(i)].data.ptr)->onEvent(events[size_t(i)].events);
        const auto now = Clock::now();
        if (now - lastSweep >= kUdpSweepInterval) {
            lastSweep = now;
            sweepAssocs();
        }
        reapDead();
    }
}

void Engine::Impl::shutDown()
{
    stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
    if (thread.joinable())
        thread.join();
    {
        stack::CoreLock lock;
        // The device goes first, so that nothing more arrives and the aborts below
        // send nothing into it.
        close(tunFd);
        tunFd = -1;
        const std::vector<Conn *> open(conns.begin(), conns.end());
        for (Conn *conn : open)
            abortConn(conn);
        std::vector<Assoc *> associations;
        for (auto &[key, assoc] : assocs)
            associations.push_back(assoc.get());
        for (Assoc *assoc : associations)
            killAssoc(assoc, "engine stopped");
        stack::detach();
        reapDead();
    }
    close(epollFd);
    close(wakeFd);
    epollFd = wakeFd = -1;
    isRunning = false;
    log(LogLevel::Info, "engine stopped on ", config.device);
}

// ---- the device ----

void Engine::Impl::readDevice(uint32_t events)
{
    for (size_t i = 0; i < kPacketsPerWake && tunFd >= 0; ++i) {
        const ssize_t n = read(tunFd, inBuffer.data(), inBuffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (!wouldBlock(errno))
                log(LogLevel::Error, "reading ", config.device, " failed: ", errorText(errno));
            return;
        }
        if (n == 0) {
            // A device never reads empty; a socket pair (in tests) does for an
            // empty datagram, and when its other end has gone.
            if (events & EPOLLHUP) {
                epoll_ctl(epollFd, EPOLL_CTL_DEL, tunFd, nullptr);
                return;
            }
            ++counters.packetsDropped;
            continue;
        }
        handlePacket({inBuffer.data(), size_t(n)});
    }
}

void Engine::Impl::handlePacket(std::span<const uint8_t> data)
{
    const auto packet = parsePacket(data);
    if (!packet || packet->fragment) {
        ++counters.packetsDropped;
        return;
    }
    if (packet->protocol == kProtocolTcp) {
        if (packet->isSyn()) {
            if (!stackConnectionsThisBatch)
                stackConnectionsThisBatch = stack::activeConnections();
            if (*stackConnectionsThisBatch >= config.maxConnections) {
                ++counters.synDropped;
                return;
            }
            ++*stackConnectionsThisBatch;
        }
        stack::input(*packet, data, onAccept, this);
    } else if (packet->protocol == kProtocolUdp) {
        handleUdp(*packet, data);
    } else {
        ++counters.packetsDropped;
    }
}

void Engine::Impl::writePacket(const uint8_t *data, size_t length)
{
    if (tunFd < 0)
        return;
    if (write(tunFd, data, length) < 0)
        ++counters.packetsDropped;
}

void Engine::Impl::stackOutput(void *context, const struct pbuf *packet)
{
    auto *self = static_cast<Impl *>(context);
    if (packet->next == nullptr) {
        self->writePacket(static_cast<const uint8_t *>(packet->payload), packet->len);
        return;
    }
    const u16_t copied = pbuf_copy_partial(packet, self->outBuffer.data(), packet->tot_len, 0);
    self->writePacket(self->outBuffer.data(), copied);
}

// ---- TCP ----

err_t Engine::Impl::onAccept(void *arg, struct tcp_pcb *pcb, err_t err)
{
    if (err != ERR_OK || !pcb || !arg)
        return ERR_VAL;
    return static_cast<Impl *>(arg)->accept(pcb);
}

int Engine::Impl::openProxySocket(int type)
{
    const int fd = socket(proxyAddress.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (type == SOCK_STREAM) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (sendBufferSize) {
            const int size = int(sendBufferSize);
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        // A fixed receive buffer turns the kernel's own tuning off; with
        // moderation the kernel grows the buffer as the flow needs.
        if (receiveBufferSize && !config.tcpModerateReceiveBuffer) {
            const int size = int(receiveBufferSize);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(&proxyAddress), proxyLength) < 0 && errno != EINPROGRESS) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

err_t Engine::Impl::accept(struct tcp_pcb *pcb)
{
    if (conns.size() >= config.maxConnections) {
        ++counters.synDropped;
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    auto *conn = new Conn;
    conn->engine = this;
    conn->pcb = pcb;
    conn->destination = addressOf(pcb->local_ip);
    conn->destinationPort = pcb->local_port;
    conn->label = endpointText(addressOf(pcb->remote_ip), pcb->remote_port) + " -> " +
                  endpointText(conn->destination, conn->destinationPort);
    conn->fd = openProxySocket(SOCK_STREAM);
    if (conn->fd < 0) {
        log(LogLevel::Warning, "tcp ", conn->label, ": cannot reach the proxy: ", errorText(errno));
        ++counters.tcpFailed;
        delete conn;
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    tcp_arg(pcb, conn);
    tcp_recv(pcb, [](void *arg, struct tcp_pcb *, struct pbuf *p, err_t) -> err_t {
        auto *c = static_cast<Conn *>(arg);
        if (!c) {
            if (p)
                pbuf_free(p);
            return ERR_OK;
        }
        Impl *self = c->engine;
        if (!p) {
            c->clientEof = true;
        } else if (c->toProxy) {
            pbuf_cat(c->toProxy, p);
        } else {
            c->toProxy = p;
        }
        if (c->state == ProxyState::Ready)
            self->flushToProxy(c);
        self->updateInterest(c);
        return c->aborted ? ERR_ABRT : ERR_OK;
    });
    tcp_sent(pcb, [](void *arg, struct tcp_pcb *, u16_t) -> err_t {
        auto *c = static_cast<Conn *>(arg);
        if (!c)
            return ERR_OK;
        if (c->state == ProxyState::Ready)
            c->engine->pumpToClient(c);
        c->engine->updateInterest(c);
        return c->aborted ? ERR_ABRT : ERR_OK;
    });
    tcp_err(pcb, [](void *arg, err_t) {
        auto *c = static_cast<Conn *>(arg);
        if (!c)
            return;
        c->pcb = nullptr; // already freed by the stack
        c->engine->log(LogLevel::Debug, "tcp ", c->label, ": reset by the client");
        c->engine->kill(c, true);
    });
    tcp_nagle_disable(pcb);
    conns.insert(conn);
    ++counters.tcpAccepted;
    log(LogLevel::Debug, "tcp ", conn->label, ": accepted");
    updateInterest(conn);
    return ERR_OK;
}

void Engine::Impl::setInterest(int fd, Watch *watch, uint32_t &current, uint32_t wanted)
{
    if (wanted == current)
        return;
    // A socket nobody waits on leaves the set, so that a hang-up is not
    // reported over and over while the stack has no room for its data.
    epoll_event event{};
    event.events = wanted;
    event.data.ptr = watch;
    if (wanted == 0)
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    else
        epoll_ctl(epollFd, current == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
    current = wanted;
}

void Engine::Impl::updateInterest(Conn *conn)
{
    if (conn->dead || conn->fd < 0)
        return;
    uint32_t wanted = 0;
    switch (conn->state) {
    case ProxyState::Connecting: wanted = EPOLLOUT; break;
    case ProxyState::Greeting:
    case ProxyState::Requesting: wanted = EPOLLIN; break;
    case ProxyState::Ready:
        if (conn->toProxy)
            wanted |= EPOLLOUT;
        if (!conn->proxyEof && conn->pcb && conn->toClientOffset >= conn->toClient.size() &&
            tcp_sndbuf(conn->pcb) > 0 && tcp_sndqueuelen(conn->pcb) < TCP_SND_QUEUELEN)
            wanted |= EPOLLIN;
        break;
    }
    setInterest(conn->fd, conn, conn->interest, wanted);
}

bool Engine::Impl::readHandshake(Conn *conn)
{
    uint8_t buffer[512];
    const ssize_t n = read(conn->fd, buffer, sizeof buffer);
    if (n > 0) {
        conn->handshake.insert(conn->handshake.end(), buffer, buffer + n);
        return true;
    }
    if (n < 0 && (wouldBlock(errno) || errno == EINTR))
        return false;
    fail(conn, n == 0 ? "the proxy closed the connection during the handshake" : "proxy: " + errorText(errno));
    return false;
}

bool Engine::Impl::sendMessage(Conn *conn, const std::vector<uint8_t> &message)
{
    const ssize_t n = send(conn->fd, message.data(), message.size(), MSG_NOSIGNAL);
    if (n == ssize_t(message.size()))
        return true;
    fail(conn, "cannot write to the proxy: " + (n < 0 ? errorText(errno) : std::string("short write")));
    return false;
}

void Engine::Impl::connEvent(Conn *conn, uint32_t events)
{
    switch (conn->state) {
    case ProxyState::Connecting: {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(conn->fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            fail(conn, "cannot connect to the proxy: " + errorText(error));
            return;
        }
        if (!(events & EPOLLOUT))
            return;
        if (!sendMessage(conn, socks5::greeting()))
            return;
        conn->state = ProxyState::Greeting;
        break;
    }
    case ProxyState::Greeting: {
        if (!readHandshake(conn))
            return;
        const auto choice = socks5::parseMethodChoice(conn->handshake);
        if (!choice)
            return;
        if (!*choice) {
            fail(conn, "the proxy wants authentication");
            return;
        }
        conn->handshake.erase(conn->handshake.begin(), conn->handshake.begin() + 2);
        if (!sendMessage(conn, socks5::request(socks5::kCommandConnect, conn->destination, conn->destinationPort)))
            return;
        conn->state = ProxyState::Requesting;
        if (conn->handshake.empty())
            break;
        [[fallthrough]];
    }
    case ProxyState::Requesting: {
        if (conn->handshake.empty() && !readHandshake(conn))
            return;
        socks5::Reply reply;
        const auto state = socks5::parseReply(conn->handshake, reply);
        if (state == socks5::ReplyState::Incomplete)
            return;
        if (state == socks5::ReplyState::Malformed) {
            fail(conn, "malformed SOCKS5 reply");
            return;
        }
        if (reply.code != 0) {
            fail(conn, "the proxy refused: " + socks5::replyText(reply.code));
            return;
        }
        conn->toClient.assign(conn->handshake.begin() + long(reply.length), conn->handshake.end());
        conn->toClientOffset = 0;
        conn->handshake.clear();
        conn->handshake.shrink_to_fit();
        conn->state = ProxyState::Ready;
        log(LogLevel::Debug, "tcp ", conn->label, ": relaying");
        flushToProxy(conn);
        if (!conn->dead)
            pumpToClient(conn);
        break;
    }
    case ProxyState::Ready:
        if (events & (EPOLLOUT | EPOLLERR))
            flushToProxy(conn);
        if (!conn->dead && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
            pumpToClient(conn);
        break;
    }
    updateInterest(conn);
}

void Engine::Impl::flushToProxy(Conn *conn)
{
    while (conn->toProxy && !conn->dead) {
        iovec vectors[64];
        int count = 0;
        for (struct pbuf *q = conn->toProxy; q && count < 64; q = q->next)
            if (q->len)
                vectors[count++] = {q->payload, q->len};
        const ssize_t written = count ? writev(conn->fd, vectors, count) : 0;
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if (wouldBlock(errno))
                break;
            fail(conn, "cannot write to the proxy: " + errorText(errno));
            return;
        }
        size_t left = size_t(written);
        if (count == 0) // only empty buffers: drop them
            left = conn->toProxy->tot_len;
        while (left > 0 || (conn->toProxy && conn->toProxy->tot_len == 0)) {
            const u16_t chunk = u16_t(std::min<size_t>(left, 0xffff));
            conn->toProxy = pbuf_free_header(conn->toProxy, chunk);
            if (conn->pcb && chunk)
                tcp_recved(conn->pcb, chunk);
            left -= chunk;
            if (!conn->toProxy)
                break;
        }
    }
    if (!conn->dead && !conn->toProxy && conn->clientEof && !conn->proxyWriteShut) {
        shutdown(conn->fd, SHUT_WR);
        conn->proxyWriteShut = true;
        maybeFinish(conn);
    }
}

void Engine::Impl::pumpToClient(Conn *conn)
{
    bool queued = false;
    while (conn->pcb && !conn->dead) {
        // What the stack did not take last time goes first.
        while (conn->toClientOffset < conn->toClient.size()) {
            size_t room = std::min<size_t>(tcp_sndbuf(conn->pcb), 0xffff);
            if (tcp_sndqueuelen(conn->pcb) >= TCP_SND_QUEUELEN)
                room = 0;
            const size_t n = std::min(room, conn->toClient.size() - conn->toClientOffset);
            if (n == 0 || tcp_write(conn->pcb, conn->toClient.data() + conn->toClientOffset, u16_t(n),
                                    TCP_WRITE_FLAG_COPY) != ERR_OK)
                goto done;
            conn->toClientOffset += n;
            queued = true;
        }
        conn->toClient.clear();
        conn->toClientOffset = 0;
        if (conn->proxyEof || tcp_sndbuf(conn->pcb) == 0 || tcp_sndqueuelen(conn->pcb) >= TCP_SND_QUEUELEN)
            break;
        const ssize_t n = read(conn->fd, scratch.data(), std::min<size_t>(scratch.size(), tcp_sndbuf(conn->pcb)));
        if (n > 0) {
            conn->toClient.assign(scratch.data(), scratch.data() + n);
            continue;
        }
        if (n == 0) {
            conn->proxyEof = true;
            if (tcp_shutdown(conn->pcb, 0, 1) != ERR_OK) {
                fail(conn, "cannot close towards the client");
                return;
            }
            queued = true;
            break;
        }
        if (errno == EINTR)
            continue;
        if (!wouldBlock(errno)) {
            fail(conn, "cannot read from the proxy: " + errorText(errno));
            return;
        }
        break;
    }
done:
    if (queued && conn->pcb)
        tcp_output(conn->pcb);
    maybeFinish(conn);
}

void Engine::Impl::maybeFinish(Conn *conn)
{
    if (conn->dead || !conn->clientEof || !conn->proxyEof || !conn->proxyWriteShut || conn->toProxy ||
        conn->toClientOffset < conn->toClient.size())
        return;
    if (struct tcp_pcb *pcb = conn->pcb) {
        conn->pcb = nullptr;
        tcp_arg(pcb, nullptr);
        tcp_recv(pcb, nullptr);
        tcp_sent(pcb, nullptr);
        tcp_err(pcb, nullptr);
        // The stack sends what is queued and the FIN, then frees the connection.
        if (tcp_close(pcb) != ERR_OK) {
            tcp_abort(pcb);
            conn->aborted = true;
        }
    }
    log(LogLevel::Debug, "tcp ", conn->label, ": closed");
    kill(conn, false);
}

void Engine::Impl::fail(Conn *conn, const std::string &reason)
{
    ++counters.tcpFailed;
    log(LogLevel::Info, "tcp ", conn->label, ": ", reason);
    abortConn(conn);
}

void Engine::Impl::abortConn(Conn *conn)
{
    if (struct tcp_pcb *pcb = conn->pcb) {
        conn->pcb = nullptr;
        tcp_arg(pcb, nullptr);
        tcp_recv(pcb, nullptr);
        tcp_sent(pcb, nullptr);
        tcp_err(pcb, nullptr);
        tcp_abort(pcb);
        conn->aborted = true;
    }
    kill(conn, true);
}

void Engine::Impl::kill(Conn *conn, bool reset)
{
    if (conn->dead)
        return;
    conn->dead = true;
    if (conn->fd >= 0) {
        if (conn->interest)
            epoll_ctl(epollFd, EPOLL_CTL_DEL, conn->fd, nullptr);
        if (reset) {
            const linger hard{1, 0};
            setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        close(conn->fd);
        conn->fd = -1;
    }
    if (conn->toProxy) {
        pbuf_free(conn->toProxy);
        conn->toProxy = nullptr;
    }
    conns.erase(conn);
    deadConns.push_back(conn);
}

// ---- UDP ----

void Engine::Impl::handleUdp(const ParsedPacket &packet, std::span<const uint8_t> data)
{
    const auto key = std::make_pair(packet.source, packet.sourcePort);
    auto found = assocs.find(key);
    Assoc *assoc = nullptr;
    if (found != assocs.end()) {
        assoc = found->second.get();
    } else {
        if (assocs.size() >= config.maxUdpAssociations) {
            ++counters.packetsDropped;
            return;
        }
        const int fd = openProxySocket(SOCK_STREAM);
        if (fd < 0) {
            log(LogLevel::Warning, "udp ", endpointText(packet.source, packet.sourcePort),
                ": cannot reach the proxy: ", errorText(errno));
            ++counters.packetsDropped;
            return;
        }
        auto created = std::make_unique<Assoc>();
        assoc = created.get();
        assoc->engine = this;
        assoc->client = packet.source;
        assoc->clientPort = packet.sourcePort;
        assoc->controlFd = fd;
        setInterest(fd, &assoc->controlWatch, assoc->controlInterest, EPOLLOUT);
        assocs.emplace(key, std::move(created));
        log(LogLevel::Debug, "udp ", endpointText(packet.source, packet.sourcePort), ": new association");
    }
    assoc->lastActive = Clock::now();
    const std::span<const uint8_t> payload = data.subspan(packet.payloadOffset, packet.payloadLength);
    if (assoc->state == ProxyState::Ready) {
        sendDatagram(assoc, packet.destination, packet.destinationPort, payload);
    } else if (assoc->pending.size() < kUdpPendingDatagrams) {
        assoc->pending.push_back({packet.destination, packet.destinationPort, {payload.begin(), payload.end()}});
    } else {
        ++counters.packetsDropped;
    }
}

void Engine::Impl::sendDatagram(Assoc *assoc, const IpAddress &address, uint16_t port, std::span<const uint8_t> payload)
{
    std::vector<uint8_t> datagram = socks5::udpHeader(address, port);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    if (send(assoc->datagramFd, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0)
        ++counters.packetsDropped;
    else
        ++counters.udpDatagramsOut;
}

void Engine::Impl::assocControlEvent(Assoc *assoc, uint32_t events)
{
    auto readMore = [&]() -> bool {
        uint8_t buffer[512];
        const ssize_t n = read(assoc->controlFd, buffer, sizeof buffer);
        if (n > 0) {
            if (assoc->state != ProxyState::Ready)
                assoc->handshake.insert(assoc->handshake.end(), buffer, buffer + n);
            return true;
        }
        if (n < 0 && (wouldBlock(errno) || errno == EINTR))
            return false;
        killAssoc(assoc, n == 0 ? "the proxy closed the association" : "proxy: " + errorText(errno));
        return false;
    };
    auto sendAll = [&](const std::vector<uint8_t> &message) {
        if (send(assoc->controlFd, message.data(), message.size(), MSG_NOSIGNAL) == ssize_t(message.size()))
            return true;
        killAssoc(assoc, "cannot write to the proxy");
        return false;
    };
    switch (assoc->state) {
    case ProxyState::Connecting: {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(assoc->controlFd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            killAssoc(assoc, "cannot connect to the proxy: " + errorText(error));
            return;
        }
        if (!(events & EPOLLOUT) || !sendAll(socks5::greeting()))
            return;
        assoc->state = ProxyState::Greeting;
        setInterest(assoc->controlFd, &assoc->controlWatch, assoc->controlInterest, EPOLLIN);
        return;
    }
    case ProxyState::Greeting: {
        if (!readMore())
            return;
        const auto choice = socks5::parseMethodChoice(assoc->handshake);
        if (!choice)
            return;
        if (!*choice) {
            killAssoc(assoc, "the proxy wants authentication");
            return;
        }
        assoc->handshake.erase(assoc->handshake.begin(), assoc->handshake.begin() + 2);
        IpAddress any;
        any.family = proxyAddress.ss_family == AF_INET ? 4 : 6;
        if (!sendAll(socks5::request(socks5::kCommandUdpAssociate, any, 0)))
            return;
        assoc->state = ProxyState::Requesting;
        if (assoc->handshake.empty())
            return;
        [[fallthrough]];
    }
    case ProxyState::Requesting: {
        if (assoc->handshake.empty() && !readMore())
            return;
        socks5::Reply reply;
        const auto state = socks5::parseReply(assoc->handshake, reply);
        if (state == socks5::ReplyState::Incomplete)
            return;
        if (state == socks5::ReplyState::Malformed || reply.code != 0 || !reply.boundAddress) {
            killAssoc(assoc, state == socks5::ReplyState::Malformed ? "malformed SOCKS5 reply"
                                                                    : "the proxy refused: " + socks5::replyText(reply.code));
            return;
        }
        // An unspecified relay address means the proxy's own.
        sockaddr_storage relay{};
        socklen_t relayLength = 0;
        if (isUnspecified(*reply.boundAddress)) {
            relay = proxyAddress;
            relayLength = proxyLength;
            if (relay.ss_family == AF_INET)
                reinterpret_cast<sockaddr_in *>(&relay)->sin_port = htons(reply.boundPort);
            else
                reinterpret_cast<sockaddr_in6 *>(&relay)->sin6_port = htons(reply.boundPort);
        } else {
            relayLength = toSockaddr(*reply.boundAddress, reply.boundPort, relay);
        }
        const int fd = socket(relay.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            killAssoc(assoc, "cannot open a UDP socket: " + errorText(errno));
            return;
        }
        assoc->datagramFd = fd;
        // The relay may admit only the address the association came from.
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        if (getsockname(assoc->controlFd, reinterpret_cast<sockaddr *>(&local), &localLength) == 0 &&
            local.ss_family == relay.ss_family) {
            if (local.ss_family == AF_INET)
                reinterpret_cast<sockaddr_in *>(&local)->sin_port = 0;
            else
                reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port = 0;
            bind(fd, reinterpret_cast<sockaddr *>(&local), localLength);
        }
        // Connected, the socket takes datagrams from the relay only.
        if (connect(fd, reinterpret_cast<sockaddr *>(&relay), relayLength) < 0) {
            killAssoc(assoc, "cannot reach the UDP relay: " + errorText(errno));
            return;
        }
        setInterest(fd, &assoc->datagramWatch, assoc->datagramInterest, EPOLLIN);
        assoc->state = ProxyState::Ready;
        assoc->handshake.clear();
        while (!assoc->pending.empty() && !assoc->dead) {
            const auto &first = assoc->pending.front();
            sendDatagram(assoc, first.address, first.port, first.payload);
            assoc->pending.pop_front();
        }
        return;
    }
    case ProxyState::Ready:
        // Nothing more comes on the control connection; its end ends the association.
        while (!assoc->dead && readMore()) {
        }
        return;
    }
}

void Engine::Impl::assocDatagramEvent(Assoc *assoc)
{
    for (size_t i = 0; i < kPacketsPerWake && !assoc->dead; ++i) {
        const ssize_t n = recv(assoc->datagramFd, scratch.data(), scratch.size(), 0);
        if (n < 0)
            return;
        const std::span<const uint8_t> datagram(scratch.data(), size_t(n));
        const auto parsed = socks5::parseUdpDatagram(datagram);
        if (!parsed || parsed->address.family != assoc->client.family) {
            ++counters.packetsDropped;
            continue;
        }
        const auto payload = datagram.subspan(parsed->payloadOffset);
        const size_t ipHeader = assoc->client.family == 4 ? 20 : 40;
        if (ipHeader + 8 + payload.size() > size_t(config.mtu)) {
            log(LogLevel::Debug, "udp ", endpointText(assoc->client, assoc->clientPort), ": reply of ",
                std::to_string(payload.size()), " bytes exceeds the MTU");
            ++counters.packetsDropped;
            continue;
        }
        const auto packet = buildUdpPacket(parsed->address, parsed->port, assoc->client, assoc->clientPort, payload);
        writePacket(packet.data(), packet.size());
        ++counters.udpDatagramsIn;
        assoc->lastActive = Clock::now();
    }
}

void Engine::Impl::killAssoc(Assoc *assoc, const std::string &reason)
{
    if (assoc->dead)
        return;
    assoc->dead = true;
    log(LogLevel::Debug, "udp ", endpointText(assoc->client, assoc->clientPort), ": ", reason);
    for (int fd : {assoc->controlFd, assoc->datagramFd})
        if (fd >= 0) {
            epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
            close(fd);
        }
    assoc->controlFd = assoc->datagramFd = -1;
    auto found = assocs.find(std::make_pair(assoc->client, assoc->clientPort));
    if (found != assocs.end() && found->second.get() == assoc) {
        deadAssocs.push_back(std::move(found->second));
        assocs.erase(found);
    }
}

void Engine::Impl::sweepAssocs()
{
    const auto now = Clock::now();
    std::vector<Assoc *> idle;
    for (auto &[key, assoc] : assocs)
        if (now - assoc->lastActive >= config.udpIdleTimeout)
            idle.push_back(assoc.get());
    for (Assoc *assoc : idle)
        killAssoc(assoc, "idle");
}

void Engine::Impl::reapDead()
{
    for (Conn *conn : deadConns)
        delete conn;
    deadConns.clear();
    deadAssocs.clear();
}

// ---- the public face ----

Engine::Engine() : _impl(std::make_unique<Impl>()) {}

Engine::~Engine() { stop(); }

std::optional<std::string> Engine::start(const Config &config)
{
    std::lock_guard lock(_impl->controlMutex);
    if (_impl->isRunning)
        return "the engine is already running";
    const std::string &name = config.device;
    if (name.empty() || name.size() >= IFNAMSIZ || name.find_first_of("/: \t\n") != std::string::npos)
        return "invalid device name \"" + name + "\"";
    auto failed = [&](const std::string &reason) {
        _impl->log(LogLevel::Error, reason);
        return std::optional<std::string>(reason);
    };
    if (auto error = _impl->prepare(config))
        return failed(*error);
    if (gEngineActive.exchange(true))
        return failed("another engine is running in this process");

    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        gEngineActive = false;
        return failed("cannot open /dev/net/tun: " + errorText(errno));
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(request.ifr_name, name.data(), name.size());
    std::string error;
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ioctl(fd, TUNSETIFF, &request) < 0) {
        error = "cannot create TUN device " + name + ": " + errorText(errno);
    } else {
        request.ifr_mtu = config.mtu;
        if (ioctl(control, SIOCSIFMTU, &request) < 0)
            error = "cannot set the MTU of " + name + " to " + std::to_string(config.mtu) + ": " + errorText(errno);
        else if (ioctl(control, SIOCGIFFLAGS, &request) < 0)
            error = "cannot read the flags of " + name + ": " + errorText(errno);
        else {
            request.ifr_flags = short(request.ifr_flags | IFF_UP | IFF_RUNNING);
            if (ioctl(control, SIOCSIFFLAGS, &request) < 0)
                error = "cannot bring " + name + " up: " + errorText(errno);
        }
    }
    if (control >= 0)
        close(control);
    if (!error.empty()) {
        close(fd);
        gEngineActive = false;
        return failed(error);
    }
    if (auto launchError = _impl->launch(fd)) {
        gEngineActive = false;
        return failed(*launchError);
    }
    return std::nullopt;
}

std::optional<std::string> Engine::startOnDescriptor(const Config &config, int packetFd)
{
    std::lock_guard lock(_impl->controlMutex);
    if (_impl->isRunning) {
        close(packetFd);
        return "the engine is already running";
    }
    auto failed = [&](const std::string &reason) {
        close(packetFd);
        _impl->log(LogLevel::Error, reason);
        return std::optional<std::string>(reason);
    };
    if (auto error = _impl->prepare(config))
        return failed(*error);
    if (gEngineActive.exchange(true))
        return failed("another engine is running in this process");
    if (auto error = _impl->launch(packetFd)) {
        gEngineActive = false;
        return error;
    }
    return std::nullopt;
}

void Engine::stop()
{
    std::lock_guard lock(_impl->controlMutex);
    if (!_impl->isRunning)
        return;
    _impl->shutDown();
    gEngineActive = false;
}

bool Engine::running() const
{
    std::lock_guard lock(_impl->controlMutex);
    return _impl->isRunning;
}

std::string Engine::device() const
{
    std::lock_guard lock(_impl->controlMutex);
    return _impl->config.device;
}

Stats Engine::stats() const
{
    std::lock_guard lock(_impl->controlMutex);
    if (!_impl->isRunning)
        return _impl->counters;
    stack::CoreLock core;
    Stats out = _impl->counters;
    out.tcpConnections = _impl->conns.size();
    out.stackConnections = stack::activeConnections();
    out.listeners = stack::listenerCount();
    out.udpAssociations = _impl->assocs.size();
    return out;
}

} // namespace vorn::helper::engine
