// The relay workers; see relay.h. Sockets are registered edge-triggered once,
// for input and output, so that every event runs both directions of its
// connection until the kernel says "try again" and no interest ever has to
// change.
#include "helper/engine/relay.h"

#include "helper/engine/socks5.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace vorn::helper::engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPipeSize = 256 << 10; // asked for; the kernel may give less
// What a socket may hold that it has not sent yet, whatever its send buffer:
// enough to keep the line busy between two wakes (the kernel wakes the writer
// when half of it is left; both hops the relay writes to are local, the client
// over the device and the proxy over loopback), while what is in flight is the
// send buffer's business. A client or proxy that stops reading so holds this
// much in the send queue, not the whole send buffer (which the kernel doubles,
// or grows up to its own limit). Half a MiB keeps the throughput of a whole one
// with the proxy's server 0 and 80 ms away; a quarter lost downloads at 0 ms.
constexpr int kUnsentLimit = 512 << 10;
// Empty pipes a worker keeps for the next connection that has data to move, so
// that an idle connection holds none and a busy one makes none.
constexpr size_t kSparePipes = 32;
constexpr size_t kSpliceChunk = 1 << 20;
constexpr int kAcceptsPerWake = 64;
constexpr auto kDeadlineCheck = std::chrono::milliseconds(50);
// What a direction without a pipe moves through the worker's own buffer at a time.
constexpr size_t kCopyChunk = 64 << 10;

enum class Stage { Connecting, Handshaking, Ready };

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

void resetAndClose(int fd)
{
    if (fd < 0)
        return;
    const linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

struct Relay;

struct Handle {
    enum Kind { Listener, Client, Proxy, Wake } kind;
    Relay *relay = nullptr;
    int fd = -1;
};

struct Direction {
    int pipeRead = -1;
    int pipeWrite = -1;
    size_t inPipe = 0;
    bool eof = false;  // the source has ended
    bool shut = false; // and the destination has been told
};

struct Relay {
    explicit Relay(RelayTarget t)
        : target(std::move(t)), handshake(socks5::kCommandConnect, target.address, target.port)
    {
    }
    Handle clientHandle{Handle::Client, this};
    Handle proxyHandle{Handle::Proxy, this};
    RelayTarget target;
    Stage stage = Stage::Connecting;
    Clock::time_point deadline;
    socks5::ClientHandshake handshake;
    std::vector<uint8_t> early; // from the proxy right after its reply, for the client
    size_t earlySent = 0;
    Direction up;   // client to proxy
    Direction down; // proxy to client
    bool dead = false;

    int client() const { return clientHandle.fd; }
    int proxy() const { return proxyHandle.fd; }
};

enum class Pump { Ok, Failed };

bool isLoopback(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in &>(address).sin_addr.s_addr) >> 24) == 127;
    if (address.ss_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr);
    return false;
}

} // namespace

int receiveBufferFor(uint64_t configured, bool moderate, Hop hop)
{
    if (configured && !moderate)
        return int(std::min<uint64_t>(configured, INT32_MAX));
    switch (hop) {
    case Hop::Client:
        return 256 << 10;
    case Hop::LocalProxy:
        return 128 << 10;
    case Hop::RemoteProxy:
        break;
    }
    return 0;
}

struct RelayWorker::Impl {
    RelaySettings settings;
    RelayCounters &counters;
    const bool proxyIsLocal;
    platform::UniqueFd epollFd;
    platform::UniqueFd wakeFd;
    Handle wake{Handle::Wake};
    std::vector<std::unique_ptr<Handle>> listeners;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Given up for a moment when the process runs out of descriptors, so that a
    // waiting connection can still be taken off the listener and reset rather
    // than wake the worker again and again.
    platform::UniqueFd reserveFd;
    std::mutex stopMutex;
    bool started = false;

    std::mutex adoptMutex;
    std::deque<std::pair<int, RelayTarget>> adoptions;

    std::unordered_set<Relay *> relays;
    std::unordered_set<Relay *> handshaking;
    std::vector<Relay *> dead;
    std::vector<std::pair<int, int>> sparePipes; // read end, write end; all empty
    std::vector<uint8_t> copyBuffer;             // for directions without a pipe
    Clock::time_point nextDeadlineCheck{};

    Impl(const RelaySettings &s, RelayCounters &c) : settings(s), counters(c), proxyIsLocal(isLoopback(s.proxy)) {}

    void log(LogLevel level, const std::string &text)
    {
        if (settings.log)
            settings.log(level, text);
    }

    void run();
    void acceptFrom(int listener);
    void takeAdoptions();
    void begin(int clientFd, RelayTarget target);
    int openProxySocket();
    void applyBuffers(int fd, bool towardProxy);
    void event(Relay *relay, bool isProxy, uint32_t events);
    void handshakeStep(Relay *relay, uint32_t events);
    bool sendMessage(Relay *relay, const std::vector<uint8_t> &message);
    void becomeReady(Relay *relay);
    void pumpBoth(Relay *relay);
    Pump pump(Direction &direction, int source, int destination, std::string &why);
    Pump flushEarly(Relay *relay, std::string &why);
    void fail(Relay *relay, const std::string &reason, bool counts = true);
    void finish(Relay *relay);
    void retire(Relay *relay);
    void checkDeadlines();
    void closeAll();
    enum class Take { Taken, None, Failed };
    Take takePipe(Direction &direction, std::string &why);
    void givePipe(Direction &direction);
    void closePipe(Direction &direction);
    void closePipe(int readEnd, int writeEnd);
    Pump copy(Direction &direction, int source, int destination, std::string &why);
};

RelayWorker::RelayWorker(const RelaySettings &settings, RelayCounters &counters)
    : _impl(std::make_unique<Impl>(settings, counters))
{
    _impl->epollFd.reset(epoll_create1(EPOLL_CLOEXEC));
    _impl->wakeFd.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    _impl->wake.fd = _impl->wakeFd.get();
    _impl->reserveFd.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

RelayWorker::~RelayWorker()
{
    stop();
}

void RelayWorker::addListener(int fd)
{
    auto handle = std::make_unique<Handle>(Handle{Handle::Listener, nullptr, fd});
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = handle.get();
    epoll_ctl(_impl->epollFd.get(), EPOLL_CTL_ADD, fd, &event);
    _impl->listeners.push_back(std::move(handle));
}

std::optional<std::string> RelayWorker::start()
{
    if (!_impl->epollFd || !_impl->wakeFd)
        return std::string("cannot create the relay's event loop: ") + std::strerror(errno);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &_impl->wake;
    epoll_ctl(_impl->epollFd.get(), EPOLL_CTL_ADD, _impl->wake.fd, &event);
    _impl->stopping = false;
    _impl->thread = std::thread([impl = _impl.get()] { impl->run(); });
    _impl->started = true;
    return std::nullopt;
}

void RelayWorker::adopt(int clientFd, RelayTarget target)
{
    fcntl(clientFd, F_SETFL, fcntl(clientFd, F_GETFL) | O_NONBLOCK);
    {
        std::lock_guard lock(_impl->adoptMutex);
        _impl->adoptions.emplace_back(clientFd, std::move(target));
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(_impl->wake.fd, &one, sizeof one);
}

void RelayWorker::requestStop()
{
    _impl->stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(_impl->wake.fd, &one, sizeof one);
}

void RelayWorker::stop()
{
    std::lock_guard lock(_impl->stopMutex);
    if (!_impl->started)
        return;
    requestStop();
    if (_impl->thread.joinable())
        _impl->thread.join();
    _impl->closeAll();
    _impl->started = false;
}

void RelayWorker::Impl::run()
{
    // A write to a socket whose peer has gone must fail with EPIPE, not end the
    // process: splice has no MSG_NOSIGNAL, so the signal stays blocked here.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    std::vector<epoll_event> events(256);
    while (!stopping.load()) {
        int timeout = 1000;
        if (!handshaking.empty())
            timeout = int(kDeadlineCheck.count());
        const int count = epoll_wait(epollFd.get(), events.data(), int(events.size()), timeout);
        if (count < 0 && errno != EINTR) {
            log(LogLevel::Error, std::string("relay event loop failed: ") + std::strerror(errno));
            break;
        }
        for (int i = 0; i < count && !stopping.load(); ++i) {
            auto *handle = static_cast<Handle *>(events[size_t(i)].data.ptr);
            switch (handle->kind) {
            case Handle::Listener:
                acceptFrom(handle->fd);
                break;
            case Handle::Wake: {
                uint64_t value;
                [[maybe_unused]] ssize_t n = read(wake.fd, &value, sizeof value);
                takeAdoptions();
                break;
            }
            case Handle::Client:
            case Handle::Proxy:
                if (!handle->relay->dead)
                    event(handle->relay, handle->kind == Handle::Proxy, events[size_t(i)].events);
                break;
            }
        }
        if (!handshaking.empty() && Clock::now() >= nextDeadlineCheck) {
            nextDeadlineCheck = Clock::now() + kDeadlineCheck;
            checkDeadlines();
        }
        for (Relay *relay : dead)
            delete relay;
        dead.clear();
    }
    // The resets go out from here, so that all workers send theirs at once.
    closeAll();
}

void RelayWorker::Impl::acceptFrom(int listener)
{
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if ((errno == EMFILE || errno == ENFILE) && reserveFd) {
                reserveFd.reset();
                resetAndClose(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
                reserveFd.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
                ++counters.refused;
                log(LogLevel::Warning, "out of descriptors: a connection was reset");
                continue;
            }
            if (!wouldBlock(errno))
                log(LogLevel::Warning, std::string("accept failed: ") + std::strerror(errno));
            return;
        }
        std::optional<RelayTarget> target = settings.claim ? settings.claim(peer) : std::nullopt;
        if (!target) {
            ++counters.refused;
            resetAndClose(fd);
            continue;
        }
        begin(fd, std::move(*target));
    }
}

void RelayWorker::Impl::takeAdoptions()
{
    std::deque<std::pair<int, RelayTarget>> taken;
    {
        std::lock_guard lock(adoptMutex);
        taken.swap(adoptions);
    }
    for (auto &[fd, target] : taken)
        begin(fd, std::move(target));
}

void RelayWorker::Impl::applyBuffers(int fd, bool towardProxy)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLimit, sizeof kUnsentLimit);
    if (settings.sendBufferSize) {
        const int size = int(settings.sendBufferSize);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    const Hop hop = !towardProxy ? Hop::Client : proxyIsLocal ? Hop::LocalProxy : Hop::RemoteProxy;
    const int receive = receiveBufferFor(settings.receiveBufferSize, settings.moderateReceiveBuffer, hop);
    if (receive)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
}

int RelayWorker::Impl::openProxySocket()
{
    platform::UniqueFd proxy(socket(settings.proxy.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!proxy)
        return -1;
    applyBuffers(proxy.get(), true);
    if (connect(proxy.get(), reinterpret_cast<const sockaddr *>(&settings.proxy), settings.proxyLength) < 0 &&
        errno != EINPROGRESS) {
        const int error = errno;
        proxy.reset();
        errno = error;
        return -1;
    }
    return proxy.release();
}

void RelayWorker::Impl::begin(int clientFd, RelayTarget target)
{
    if (stopping.load() || counters.live.load() >= settings.maxConnections) {
        ++counters.refused;
        resetAndClose(clientFd);
        if (settings.release)
            settings.release(target);
        return;
    }
    const int proxyFd = openProxySocket();
    if (proxyFd < 0) {
        ++counters.failed;
        log(LogLevel::Warning, "tcp " + target.label + ": cannot reach the proxy: " + std::strerror(errno));
        resetAndClose(clientFd);
        if (settings.release)
            settings.release(target);
        return;
    }
    auto *relay = new Relay(std::move(target));
    relay->clientHandle.fd = clientFd;
    relay->proxyHandle.fd = proxyFd;
    relay->deadline = Clock::now() + settings.handshakeTimeout;
    applyBuffers(clientFd, false);
    relays.insert(relay);
    handshaking.insert(relay);
    ++counters.live;
    ++counters.accepted;
    for (Handle *handle : {&relay->clientHandle, &relay->proxyHandle}) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        event.data.ptr = handle;
        epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, handle->fd, &event);
    }
    log(LogLevel::Debug, "tcp " + relay->target.label + ": accepted");
}

void RelayWorker::Impl::event(Relay *relay, bool isProxy, uint32_t events)
{
    if (relay->stage != Stage::Ready) {
        // The client waits, unread, until the proxy is ready; only its reset or
        // hang-up matters meanwhile.
        if (!isProxy) {
            if (events & (EPOLLERR | EPOLLHUP))
                fail(relay, "the client went away during the handshake", false);
            return;
        }
        handshakeStep(relay, events);
        return;
    }
    pumpBoth(relay);
}

bool RelayWorker::Impl::sendMessage(Relay *relay, const std::vector<uint8_t> &message)
{
    // A fresh socket's send buffer takes these few bytes whole.
    const ssize_t n = send(relay->proxy(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == ssize_t(message.size()))
        return true;
    fail(relay, "cannot write to the proxy: " + std::string(n < 0 ? std::strerror(errno) : "short write"));
    return false;
}

void RelayWorker::Impl::handshakeStep(Relay *relay, uint32_t events)
{
    auto sendAll = [&](const std::vector<uint8_t> &message) { return message.empty() || sendMessage(relay, message); };
    if (relay->stage == Stage::Connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(relay->proxy(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            fail(relay, std::string("cannot connect to the proxy: ") + std::strerror(error));
            return;
        }
        if (!(events & EPOLLOUT))
            return;
        if (!sendAll(relay->handshake.greeting()))
            return;
        relay->stage = Stage::Handshaking;
    }
    // Read until the kernel has nothing more (edge-triggered), taking each
    // message once it is whole, however the proxy cut it up.
    while (!relay->dead && relay->stage != Stage::Ready) {
        uint8_t buffer[socks5::ClientHandshake::kMaxReply];
        const ssize_t n = recv(relay->proxy(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (!wouldBlock(errno))
                fail(relay, std::string("proxy: ") + std::strerror(errno));
            return;
        }
        if (n == 0) {
            fail(relay, "the proxy closed the connection during the handshake");
            return;
        }
        auto step = relay->handshake.feed({buffer, size_t(n)});
        if (!sendAll(step.send))
            return;
        if (step.status == socks5::ClientHandshake::Status::Failed) {
            fail(relay, step.error);
            return;
        }
        if (step.status == socks5::ClientHandshake::Status::Ready) {
            relay->early = std::move(step.early);
            becomeReady(relay);
        }
    }
}

void RelayWorker::Impl::becomeReady(Relay *relay)
{
    relay->stage = Stage::Ready;
    handshaking.erase(relay);
    log(LogLevel::Debug, "tcp " + relay->target.label + ": relaying");
    pumpBoth(relay);
}

Pump RelayWorker::Impl::flushEarly(Relay *relay, std::string &why)
{
    while (relay->earlySent < relay->early.size()) {
        const ssize_t n = send(relay->client(), relay->early.data() + relay->earlySent,
                               relay->early.size() - relay->earlySent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (wouldBlock(errno))
                return Pump::Ok;
            why = std::string("cannot write to the client: ") + std::strerror(errno);
            return Pump::Failed;
        }
        relay->earlySent += size_t(n);
    }
    relay->early.clear();
    relay->early.shrink_to_fit();
    relay->earlySent = 0;
    return Pump::Ok;
}

Pump RelayWorker::Impl::pump(Direction &d, int source, int destination, std::string &why)
{
    while (true) {
        if (d.inPipe > 0) {
            const ssize_t n =
                splice(d.pipeRead, nullptr, destination, nullptr, d.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                d.inPipe -= size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && wouldBlock(errno))
                return Pump::Ok; // the destination's output event brings us back
            why = std::string("cannot write: ") + (n < 0 ? std::strerror(errno) : "no progress");
            return Pump::Failed;
        }
        if (d.eof)
            break;
        if (d.pipeRead < 0) {
            const Take taken = takePipe(d, why);
            if (taken == Take::Failed)
                return Pump::Failed;
            if (taken == Take::None) {
                if (copy(d, source, destination, why) == Pump::Failed)
                    return Pump::Failed;
                if (!d.eof)
                    return Pump::Ok; // an event of either socket brings us back
                break;
            }
        }
        const ssize_t n =
            splice(source, nullptr, d.pipeWrite, nullptr, kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            d.inPipe += size_t(n);
            continue;
        }
        if (n == 0) {
            d.eof = true;
            break;
        }
        if (errno == EINTR)
            continue;
        if (wouldBlock(errno)) {
            // Nothing in flight this way now: the pipe goes back until data comes.
            givePipe(d);
            return Pump::Ok; // the source's input event brings us back
        }
        why = std::string("cannot read: ") + std::strerror(errno);
        return Pump::Failed;
    }
    if (!d.shut) {
        shutdown(destination, SHUT_WR);
        d.shut = true;
        givePipe(d);
    }
    return Pump::Ok;
}

RelayWorker::Impl::Take RelayWorker::Impl::takePipe(Direction &d, std::string &why)
{
    if (!sparePipes.empty()) {
        std::tie(d.pipeRead, d.pipeWrite) = sparePipes.back();
        sparePipes.pop_back();
        return Take::Taken;
    }
    if (counters.pipes.fetch_add(1) >= settings.maxPipes) {
        --counters.pipes;
        return Take::None;
    }
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) < 0) {
        --counters.pipes;
        if (errno == EMFILE || errno == ENFILE)
            return Take::None;
        why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return Take::Failed;
    }
    d.pipeRead = fds[0];
    d.pipeWrite = fds[1];
    fcntl(d.pipeWrite, F_SETPIPE_SZ, kPipeSize);
    return Take::Taken;
}

void RelayWorker::Impl::givePipe(Direction &d)
{
    if (d.pipeRead < 0)
        return;
    if (d.inPipe == 0 && sparePipes.size() < kSparePipes) {
        sparePipes.emplace_back(d.pipeRead, d.pipeWrite);
        d.pipeRead = d.pipeWrite = -1;
        return;
    }
    closePipe(d);
}

void RelayWorker::Impl::closePipe(Direction &d)
{
    if (d.pipeRead < 0)
        return;
    closePipe(d.pipeRead, d.pipeWrite);
    d.pipeRead = d.pipeWrite = -1;
}

void RelayWorker::Impl::closePipe(int readEnd, int writeEnd)
{
    close(readEnd);
    close(writeEnd);
    --counters.pipes;
}

Pump RelayWorker::Impl::copy(Direction &d, int source, int destination, std::string &why)
{
    // Looked at, sent, and only then taken from the source: what the
    // destination does not take stays in the source's queue, as with a pipe.
    if (copyBuffer.empty())
        copyBuffer.resize(kCopyChunk);
    while (true) {
        const ssize_t n = recv(source, copyBuffer.data(), copyBuffer.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) {
            d.eof = true;
            return Pump::Ok;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (wouldBlock(errno))
                return Pump::Ok;
            why = std::string("cannot read: ") + std::strerror(errno);
            return Pump::Failed;
        }
        const ssize_t sent = send(destination, copyBuffer.data(), size_t(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (wouldBlock(errno))
                return Pump::Ok;
            why = std::string("cannot write: ") + std::strerror(errno);
            return Pump::Failed;
        }
        // TCP drops what MSG_TRUNC reads without copying it.
        if (recv(source, copyBuffer.data(), size_t(sent), MSG_TRUNC | MSG_DONTWAIT) != sent) {
            why = "cannot read what was sent";
            return Pump::Failed;
        }
    }
}

void RelayWorker::Impl::pumpBoth(Relay *relay)
{
    std::string why;
    if (flushEarly(relay, why) == Pump::Failed) {
        fail(relay, why, false);
        return;
    }
    if (pump(relay->up, relay->client(), relay->proxy(), why) == Pump::Failed) {
        fail(relay, "client to proxy: " + why, false);
        return;
    }
    if (relay->early.empty() && pump(relay->down, relay->proxy(), relay->client(), why) == Pump::Failed) {
        fail(relay, "proxy to client: " + why, false);
        return;
    }
    if (relay->up.shut && relay->down.shut)
        finish(relay);
}

void RelayWorker::Impl::fail(Relay *relay, const std::string &reason, bool counts)
{
    if (relay->dead)
        return;
    if (counts) {
        ++counters.failed;
        log(LogLevel::Info, "tcp " + relay->target.label + ": " + reason);
    } else {
        log(LogLevel::Debug, "tcp " + relay->target.label + ": " + reason);
    }
    // Either side's failure resets both, so that neither takes a cut-off
    // stream for a whole one.
    resetAndClose(relay->clientHandle.fd);
    resetAndClose(relay->proxyHandle.fd);
    relay->clientHandle.fd = relay->proxyHandle.fd = -1;
    retire(relay);
}

void RelayWorker::Impl::finish(Relay *relay)
{
    log(LogLevel::Debug, "tcp " + relay->target.label + ": closed");
    close(relay->clientHandle.fd);
    close(relay->proxyHandle.fd);
    relay->clientHandle.fd = relay->proxyHandle.fd = -1;
    retire(relay);
}

void RelayWorker::Impl::retire(Relay *relay)
{
    relay->dead = true;
    closePipe(relay->up);
    closePipe(relay->down);
    relays.erase(relay);
    handshaking.erase(relay);
    --counters.live;
    if (settings.release)
        settings.release(relay->target);
    dead.push_back(relay);
}

void RelayWorker::Impl::checkDeadlines()
{
    const auto now = Clock::now();
    std::vector<Relay *> late;
    for (Relay *relay : handshaking)
        if (now >= relay->deadline)
            late.push_back(relay);
    for (Relay *relay : late)
        fail(relay, "the proxy did not answer in time");
}

void RelayWorker::Impl::closeAll()
{
    takeAdoptions();
    const std::vector<Relay *> open(relays.begin(), relays.end());
    for (Relay *relay : open)
        fail(relay, "engine stopped", false);
    for (Relay *relay : dead)
        delete relay;
    dead.clear();
    for (const auto &[readEnd, writeEnd] : sparePipes)
        closePipe(readEnd, writeEnd);
    sparePipes.clear();
}

} // namespace vorn::helper::engine
