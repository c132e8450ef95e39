// The forwarding engine: the device and the engine's life. One device thread
// reads the TUN device: TCP segments are translated in place and written
// straight back (the kernel terminates the connections, see translation.h), so
// its work per segment is small and never waits; fragments are put together
// first (fragments.h); UDP datagrams are handed to the UDP thread
// (udp_association.h), which sets up the associations and writes their answers
// to the device itself. Relay workers (relay.h) accept the translated
// connections and join them to the proxy.
#include "helper/engine/engine.h"

#include "helper/engine/fragments.h"
#include "helper/engine/packet.h"
#include "helper/engine/relay.h"
#include "helper/engine/translation.h"
#include "helper/engine/udp_association.h"
#include "platform/netns_guard.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <list>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vorn::helper::engine {
namespace {

constexpr size_t kPacketsPerWake = 256;
constexpr auto kSweepInterval = std::chrono::seconds(1);
constexpr auto kAddressRefreshMin = std::chrono::milliseconds(100);
// A flow whose connection nobody accepted within this time is given up: the
// kernel accepts at once whatever completes its handshake. One whose client
// answered the kernel's SYN-ACK is a connection that the kernel takes with that
// answer or the client's next segment, which a full queue may have lost: it
// waits as long as the kernel resends its SYN-ACK (five times, about a minute).
constexpr auto kPendingFlowTimeout = std::chrono::seconds(5);
constexpr auto kHandshakenFlowTimeout = std::chrono::seconds(60);
// A stop passes on the kernel's resets until quiet (at most kStopFirstLimit),
// sends the table's resets, sends them again kStopSecondResets later, and then
// answers what comes back for kStopAnswers, or longer until quiet (at most
// kStopLastLimit). Each span counts from its own start: stopping the relays
// may take a second of its own under load.
constexpr auto kStopQuiet = std::chrono::milliseconds(20);
constexpr auto kStopFirstLimit = std::chrono::milliseconds(400);
constexpr auto kStopSecondResets = std::chrono::milliseconds(600);
constexpr auto kStopAnswers = std::chrono::milliseconds(100);
constexpr auto kStopLastLimit = std::chrono::milliseconds(400);
// Descriptors: two sockets per TCP connection as long as it lasts, and two
// pipes (four descriptors) only while data moves both ways, budgeted for this
// many connections at once (or all, when fewer): beyond, a connection copies
// through its worker's buffer instead (relay.h). Two per association.
constexpr size_t kFdsPerConnection = 2;
constexpr size_t kFdsPerBusyConnection = 4;
constexpr size_t kBusyConnections = 1024;
constexpr size_t kFdsPerAssociation = 2;
constexpr size_t kFdsSpare = 256;
// The associations' table when the descriptors are short.
constexpr size_t kMinUdpAssociations = 1024;

std::atomic<bool> gEngineActive{false};

std::string errorText(int error)
{
    return std::strerror(error);
}

const char *levelWord(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug:
        return "debug";
    case LogLevel::Info:
        return "info";
    case LogLevel::Warning:
        return "warning";
    case LogLevel::Error:
        return "error";
    case LogLevel::Silent:
        break;
    }
    return "silent";
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

void setNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void blockPipeSignal()
{
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
}

// The header in front of each packet on a device opened with IFF_VNET_HDR (the
// kernel's struct virtio_net_hdr, whose header does not compile as C++).
struct VirtioHeader {
    uint8_t flags;
    uint8_t gsoType;
    uint16_t headerLength;
    uint16_t gsoSize;
    uint16_t checksumStart;
    uint16_t checksumOffset;
};
static_assert(sizeof(VirtioHeader) == 10);
constexpr uint8_t kVirtioNeedsChecksum = 1; // VIRTIO_NET_HDR_F_NEEDS_CSUM

// Something the device thread waits on.
struct Watch {
    virtual ~Watch() = default;
    virtual void onEvent(uint32_t events) = 0;
};

struct Counter {
    std::atomic<uint64_t> value{0};
    void operator++() { value.fetch_add(1, std::memory_order_relaxed); }
    uint64_t get() const { return value.load(std::memory_order_relaxed); }
};

} // namespace

struct Engine::Impl {
    Config config;
    LogLevel level = LogLevel::Silent;
    sockaddr_storage proxyAddress{};
    socklen_t proxyLength = 0;
    uint64_t sendBufferSize = 0;
    uint64_t receiveBufferSize = 0;

    platform::UniqueFd tunFd;
    // Every packet on the device comes and goes behind a virtio header: the
    // device's offloads hand over and take back segments of up to 64 KiB whose
    // checksums are still to be completed.
    bool vnetHeader = false;
    platform::UniqueFd epollFd;
    platform::UniqueFd wakeFd;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> lost{false};
    // From the start of a stop: a client's segment is answered with a reset
    // (see handlePacket).
    std::atomic<bool> draining{false};
    bool isRunning = false;
    mutable std::mutex controlMutex; // start and stop

    // TCP
    std::unique_ptr<FlowTable> flows;
    // One listener per relay worker and address family, all on one port per
    // family (SO_REUSEPORT), so that the kernel spreads connections over the workers.
    std::vector<platform::UniqueFd> listeners;
    uint16_t port4 = 0, port6 = 0;
    RelayCounters relayCounters;
    std::vector<std::unique_ptr<RelayWorker>> workers;
    Clock::time_point lastAddressRefresh{};

    // UDP
    UdpCounters udpCounters;
    std::unique_ptr<UdpRelay> udp;
    Reassembler reassembler;

    Clock::time_point lastSweep{};
    Clock::time_point stopBegan{};
    Clock::time_point batchNow{}; // read once per batch of events
    Counter synDropped, packetsDropped;

    std::vector<uint8_t> inBuffer = std::vector<uint8_t>(65536 + 256);
    std::vector<uint8_t> scratch = std::vector<uint8_t>(65536);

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
            [[maybe_unused]] ssize_t n = read(engine->wakeFd.get(), &value, sizeof value);
        }
    } wakeWatch{this};

    template <typename... Parts> void log(LogLevel at, const Parts &...parts);
    std::optional<std::string> prepare(const Config &config);
    void raiseDescriptorLimit();
    size_t descriptorsFor(size_t connections) const; // sockets and pipes
    std::optional<std::string> launch(platform::UniqueFd fd);
    platform::UniqueFd openListener(int family, uint16_t port);
    void closeListeners();
    void run();
    void shutDown();
    void deviceLost(const std::string &why);

    void readDevice(uint32_t events);
    void readPackets(uint32_t events);
    void handlePacket(std::span<uint8_t> data, const VirtioHeader *header);
    void writePacket(const uint8_t *data, size_t length);
    void writeBack(const uint8_t *data, size_t length, const VirtioHeader *header);
    void refreshAddresses(Clock::time_point now, bool force);

    void handleUdp(const ParsedPacket &packet, std::span<const uint8_t> data);
    void sweep();
    void drainForStop();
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
    if (config.maxConnections == 0)
        return "connection limits must be positive";
    if (config.maxUdpAssociations == 0)
        config.maxUdpAssociations = associationsForPace(config.udpNewAssociationsPerSecond,
                                                        config.udpNewAssociationsBurst, config.udpIdleTimeout);
    if (config.maxConnections > 65536 - 1024)
        return "at most " + std::to_string(65536 - 1024) + " TCP connections";
    if (config.handshakeTimeout.count() <= 0)
        return "the handshake time-out must be positive";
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

size_t Engine::Impl::descriptorsFor(size_t connections) const
{
    return connections * kFdsPerConnection + std::min(connections, kBusyConnections) * kFdsPerBusyConnection;
}

void Engine::Impl::raiseDescriptorLimit()
{
    const rlim_t needed =
        descriptorsFor(config.maxConnections) + config.maxUdpAssociations * kFdsPerAssociation + kFdsSpare;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed)
        return;
    rlimit wanted = limit;
    wanted.rlim_cur = needed;
    if (wanted.rlim_max < needed)
        wanted.rlim_max = needed; // allowed to root only
    if (setrlimit(RLIMIT_NOFILE, &wanted) == 0)
        return;
    wanted.rlim_max = limit.rlim_max;
    wanted.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &wanted);
    // Fewer associations and connections then, so that neither runs out of
    // descriptors: connections come first, and the associations get what they
    // leave, but at least a table of their own.
    const rlim_t forConnections = descriptorsFor(config.maxConnections) + kFdsSpare;
    const size_t leftForUdp =
        limit.rlim_max > forConnections ? size_t((limit.rlim_max - forConnections) / kFdsPerAssociation) : 0;
    config.maxUdpAssociations = std::min(config.maxUdpAssociations, std::max(leftForUdp, kMinUdpAssociations));
    const rlim_t forUdp = config.maxUdpAssociations * kFdsPerAssociation + kFdsSpare;
    const rlim_t available = limit.rlim_max > forUdp ? limit.rlim_max - forUdp : 0;
    size_t fitting = 0;
    if (available >= descriptorsFor(kBusyConnections))
        fitting = size_t(available - kBusyConnections * kFdsPerBusyConnection) / kFdsPerConnection;
    else
        fitting = size_t(available) / (kFdsPerConnection + kFdsPerBusyConnection);
    const size_t cap = std::max<size_t>(1, std::min(config.maxConnections, fitting));
    log(LogLevel::Warning, "descriptor limit ", std::to_string(limit.rlim_max), " is below the ",
        std::to_string(needed), " that the connection caps need; at most ", std::to_string(cap),
        " TCP connections and ", std::to_string(config.maxUdpAssociations), " UDP associations");
    config.maxConnections = cap;
}

platform::UniqueFd Engine::Impl::openListener(int family, uint16_t port)
{
    platform::UniqueFd listener(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int fd = listener.get();
    if (fd < 0)
        return {};
    // Only connections that arrive on the device reach the listener, so that it
    // is no way in from anywhere else.
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, config.device.c_str(), socklen_t(config.device.size())) != 0)
        return {};
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Accepted sockets inherit these; the receive size must be set before the
    // handshake, as it fixes the window scale.
    if (sendBufferSize) {
        const int size = int(sendBufferSize);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    if (const int size = receiveBufferFor(receiveBufferSize, config.tcpModerateReceiveBuffer, Hop::Client))
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_storage any{};
    any.ss_family = sa_family_t(family);
    if (family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&any)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6 *>(&any)->sin6_port = htons(port);
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (bind(fd, reinterpret_cast<sockaddr *>(&any), length) != 0 ||
        listen(fd, int(std::min<size_t>(config.maxConnections, 65535))) != 0)
        return {};
    return listener;
}

uint16_t listenerPort(int fd)
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    const auto parsed = fromSockaddr(local);
    return parsed ? parsed->second : 0;
}

std::optional<std::string> Engine::Impl::launch(platform::UniqueFd fd)
{
    setNonBlocking(fd.get());
    ifreq device{};
    vnetHeader = ioctl(fd.get(), TUNGETIFF, &device) == 0 && (device.ifr_flags & IFF_VNET_HDR);
    epollFd.reset(epoll_create1(EPOLL_CLOEXEC));
    wakeFd.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!epollFd || !wakeFd) {
        const int error = errno;
        epollFd.reset();
        wakeFd.reset();
        return "cannot create the event loop: " + errorText(error);
    }
    tunFd = std::move(fd);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = static_cast<Watch *>(&deviceWatch);
    epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, tunFd.get(), &event);
    event.data.ptr = static_cast<Watch *>(&wakeWatch);
    epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, wakeFd.get(), &event);

    synDropped.value = packetsDropped.value = 0;
    relayCounters.accepted = relayCounters.failed = relayCounters.refused = relayCounters.pipes = 0;
    udpCounters.datagramsOut = udpCounters.datagramsIn = udpCounters.evicted = udpCounters.rateLimited =
        udpCounters.tableFull = udpCounters.dropped = 0;
    FlowTable::Limits limits;
    limits.maxOpen = config.maxConnections;
    limits.maxClosed = config.maxConnections;
    limits.pendingTimeout = kPendingFlowTimeout;
    limits.handshakenTimeout = kHandshakenFlowTimeout;
    flows = std::make_unique<FlowTable>(limits);
    reassembler = Reassembler();

    UdpSettings udpSettings;
    udpSettings.proxy = proxyAddress;
    udpSettings.proxyLength = proxyLength;
    udpSettings.maxAssociations = config.maxUdpAssociations;
    udpSettings.idleTimeout = config.udpIdleTimeout;
    udpSettings.unansweredTimeout = config.udpUnansweredTimeout;
    udpSettings.handshakeTimeout = config.handshakeTimeout;
    udpSettings.newPerSecond = config.udpNewAssociationsPerSecond;
    udpSettings.newBurst = config.udpNewAssociationsBurst;
    udpSettings.mtu = size_t(config.mtu);
    udpSettings.log = [this](LogLevel at, const std::string &text) { log(at, text); };
    udpSettings.toDevice = [this](std::span<const uint8_t> packet) { writePacket(packet.data(), packet.size()); };
    udp = std::make_unique<UdpRelay>(udpSettings, udpCounters);
    if (auto error = udp->start()) {
        udp.reset();
        epollFd.reset();
        wakeFd.reset();
        tunFd.reset();
        return error;
    }

    RelaySettings settings;
    settings.proxy = proxyAddress;
    settings.proxyLength = proxyLength;
    settings.sendBufferSize = sendBufferSize;
    settings.receiveBufferSize = receiveBufferSize;
    settings.moderateReceiveBuffer = config.tcpModerateReceiveBuffer;
    settings.handshakeTimeout = config.handshakeTimeout;
    settings.maxConnections = config.maxConnections;
    settings.maxPipes = std::min(config.maxConnections, kBusyConnections) * kFdsPerBusyConnection / 2;
    settings.log = [this](LogLevel at, const std::string &text) { log(at, text); };
    settings.claim = [this](const sockaddr_storage &peer) -> std::optional<RelayTarget> {
        const auto parsed = fromSockaddr(peer);
        if (!parsed)
            return std::nullopt;
        const auto claim = flows->claim(parsed->first, parsed->second);
        if (!claim)
            return std::nullopt;
        return RelayTarget{claim->target, claim->targetPort,
                           endpointText(claim->client, claim->clientPort) + " -> " +
                               endpointText(claim->target, claim->targetPort),
                           claim->id, claim->natPort};
    };
    settings.release = [this](const RelayTarget &target) { flows->release(target.natPort, target.token); };
    unsigned count = config.relayThreads;
    if (count == 0) {
        // Half the processors this process may run on, one to four.
        cpu_set_t allowed;
        const unsigned cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? unsigned(CPU_COUNT(&allowed))
                                                                                  : std::thread::hardware_concurrency();
        count = std::clamp(cpus / 2, 1u, 4u);
    }
    port4 = port6 = 0;
    int listenError = 0;
    for (unsigned i = 0; i < count; ++i) {
        auto worker = std::make_unique<RelayWorker>(settings, relayCounters);
        for (auto [family, port] : {std::pair{AF_INET, &port4}, std::pair{AF_INET6, &port6}}) {
            if (i > 0 && *port == 0)
                continue;
            platform::UniqueFd listener = openListener(family, *port);
            if (!listener) {
                listenError = errno;
                continue;
            }
            *port = listenerPort(listener.get());
            worker->addListener(listener.get());
            listeners.push_back(std::move(listener));
        }
        if (auto error = worker->start()) {
            workers.clear();
            udp.reset();
            closeListeners();
            epollFd.reset();
            wakeFd.reset();
            tunFd.reset();
            return error;
        }
        workers.push_back(std::move(worker));
    }
    if (port4 == 0 && port6 == 0)
        log(LogLevel::Warning, "no TCP listener on ", config.device, " (", errorText(listenError),
            "): TCP is not forwarded");

    batchNow = lastSweep = Clock::now();
    refreshAddresses(batchNow, true);
    stopping = false;
    lost = false;
    draining = false;
    isRunning = true;
    thread = std::thread([this] { run(); });
    char proxyText[INET6_ADDRSTRLEN] = {};
    std::string proxyEndpoint;
    if (proxyAddress.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<sockaddr_in *>(&proxyAddress);
        inet_ntop(AF_INET, &v4->sin_addr, proxyText, sizeof proxyText);
        proxyEndpoint = std::string(proxyText) + ":" + std::to_string(ntohs(v4->sin_port));
    } else {
        const auto *v6 = reinterpret_cast<sockaddr_in6 *>(&proxyAddress);
        inet_ntop(AF_INET6, &v6->sin6_addr, proxyText, sizeof proxyText);
        proxyEndpoint = "[" + std::string(proxyText) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    log(LogLevel::Info, "engine started on ", config.device, " (MTU ", std::to_string(config.mtu), ") via SOCKS5 ",
        proxyEndpoint);
    return std::nullopt;
}

void Engine::Impl::closeListeners()
{
    listeners.clear();
    port4 = port6 = 0;
}

void Engine::Impl::run()
{
    blockPipeSignal();
    std::vector<epoll_event> events(256);
    const auto sweepInterval = std::clamp<std::chrono::milliseconds>(config.handshakeTimeout / 4,
                                                                     std::chrono::milliseconds(20), kSweepInterval);
    while (!stopping.load() && !lost.load()) {
        const int count = epoll_wait(epollFd.get(), events.data(), int(events.size()), int(sweepInterval.count()));
        if (count < 0 && errno != EINTR) {
            deviceLost("event loop failed: " + errorText(errno));
            break;
        }
        batchNow = Clock::now();
        for (int i = 0; i < count && !lost.load(); ++i)
            static_cast<Watch *>(events[size_t(i)].data.ptr)->onEvent(events[size_t(i)].events);
        if (batchNow - lastSweep >= sweepInterval) {
            lastSweep = batchNow;
            sweep();
        }
        for (const auto &reset : flows->takeResets())
            writePacket(reset.data(), reset.size());
    }
    if (lost.load()) {
        // Nothing reaches the clients any more: end their connections too.
        for (auto &worker : workers)
            worker->stop();
        return;
    }
    drainForStop();
}

void Engine::Impl::drainForStop()
{
    // The relays have reset their sockets, so the kernel's resets are in the
    // device's queue, among segments sent before them; the queue may have been
    // full, and a client that missed some of those segments takes a reset only
    // at the sequence number it expects. So: pass on what the kernel sends until
    // it is quiet, send every client of a flow that was open a reset from the
    // table, and pass on once more what that brings (a client that answers with
    // an acknowledgement instead gets the kernel's exact reset for it).
    //
    // A client answers a reset that is not exactly where it expects one at most
    // once in a while (the kernel's limit on such answers is half a second), so
    // the table's resets go out once more after that, counted from the first
    // round; and its answer takes a while to come back on a busy machine.
    std::vector<epoll_event> events(64);
    // Whatever comes until `busyUntil`, then until quiet, and never past `limit`.
    auto drain = [&](Clock::time_point busyUntil, Clock::time_point limit) {
        while (!lost.load()) {
            const auto now = Clock::now();
            if (now >= limit)
                return;
            const int count = epoll_wait(epollFd.get(), events.data(), int(events.size()), int(kStopQuiet.count()));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0 && now >= busyUntil)
                return;
            batchNow = Clock::now();
            for (int i = 0; i < count && !lost.load(); ++i)
                static_cast<Watch *>(events[size_t(i)].data.ptr)->onEvent(events[size_t(i)].events);
        }
    };
    auto sendResets = [&] {
        const auto resets = flows->clientResets(stopBegan);
        for (const auto &reset : resets)
            writePacket(reset.data(), reset.size());
        return !resets.empty();
    };
    const auto start = Clock::now();
    drain(start, start + kStopFirstLimit);
    if (!sendResets())
        return;
    const auto second = Clock::now() + kStopSecondResets;
    drain(second, second);
    sendResets();
    const auto last = Clock::now();
    drain(last + kStopAnswers, last + kStopLastLimit);
}

void Engine::Impl::deviceLost(const std::string &why)
{
    log(LogLevel::Error, why, "; the engine stops");
    lost = true;
    epoll_ctl(epollFd.get(), EPOLL_CTL_DEL, tunFd.get(), nullptr);
}

void Engine::Impl::shutDown()
{
    // The relays go first while the device is still read, so that their resets
    // reach the clients (after a lost device the device thread has stopped them);
    // without listeners, the kernel resets whatever else arrives.
    if (lost.load() && thread.joinable())
        thread.join();
    stopBegan = Clock::now();
    draining = true;
    for (auto &worker : workers)
        worker->requestStop();
    for (auto &worker : workers)
        worker->stop();
    closeListeners();
    stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd.get(), &one, sizeof one);
    if (thread.joinable())
        thread.join();
    workers.clear();
    udp.reset(); // it writes to the device until here
    tunFd.reset();
    flows.reset();
    epollFd.reset();
    wakeFd.reset();
    isRunning = false;
    log(LogLevel::Info, "engine stopped on ", config.device);
}

// ---- the device ----

void Engine::Impl::readPackets(uint32_t events)
{
    for (size_t i = 0; i < kPacketsPerWake && tunFd.valid(); ++i) {
        const ssize_t n = read(tunFd.get(), inBuffer.data(), inBuffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (!wouldBlock(errno))
                deviceLost("reading " + config.device + " failed: " + errorText(errno));
            return;
        }
        if (n == 0) {
            // A device never reads empty; a socket pair (in tests) does for an
            // empty datagram, and when its other end has gone.
            if (events & EPOLLHUP) {
                deviceLost(config.device + " was closed");
                return;
            }
            ++packetsDropped;
            continue;
        }
        if (!vnetHeader) {
            handlePacket({inBuffer.data(), size_t(n)}, nullptr);
            continue;
        }
        if (size_t(n) <= sizeof(VirtioHeader)) {
            ++packetsDropped;
            continue;
        }
        VirtioHeader header;
        std::memcpy(&header, inBuffer.data(), sizeof header);
        handlePacket({inBuffer.data() + sizeof header, size_t(n) - sizeof header}, &header);
    }
}

void Engine::Impl::readDevice(uint32_t events)
{
    readPackets(events);
    // The UDP thread takes the batch's datagrams at once.
    if (udp)
        udp->flush();
}

void Engine::Impl::refreshAddresses(Clock::time_point now, bool force)
{
    // Not while stopping: the listeners have gone, and the table still has to
    // tell the kernel's segments from the clients'.
    if ((!force && now - lastAddressRefresh < kAddressRefreshMin) || draining.load())
        return;
    lastAddressRefresh = now;
    std::optional<IpAddress> v4, v6;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs *entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || config.device != entry->ifa_name)
                continue;
            sockaddr_storage storage{};
            std::memcpy(&storage, entry->ifa_addr,
                        entry->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            if (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6)
                continue;
            const auto parsed = fromSockaddr(storage);
            if (!parsed)
                continue;
            const IpAddress &address = parsed->first;
            const bool linkLocal = address.family == 6 && address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
            if (address.family == 4 && !v4)
                v4 = address;
            else if (address.family == 6 && !linkLocal && !v6)
                v6 = address;
        }
        freeifaddrs(list);
    }
    flows->setLocal(4, v4, port4);
    flows->setLocal(6, v6, port6);
}

void Engine::Impl::handlePacket(std::span<uint8_t> data, const VirtioHeader *header)
{
    const bool partial = header && (header->flags & kVirtioNeedsChecksum);
    const auto packet = parsePacket(data, partial);
    if (!packet) {
        ++packetsDropped;
        return;
    }
    const auto whole = data.first(packet->length);
    if (isFragment(whole)) {
        // A fragment's sums are complete: its stack summed before it cut.
        auto joined = reassembler.add(whole, batchNow);
        if (joined && !isFragment(*joined))
            handlePacket(*joined, nullptr);
        return;
    }
    if (packet->protocol == kProtocolTcp) {
        if (draining.load(std::memory_order_relaxed) && !flows->fromKernel(*packet)) {
            // Stopping: every connection is being reset, and the kernel's own
            // answer would wait in the device's queue among what it sent before
            // (where a full queue loses it), so the client hears its reset from
            // here, at the number its segment acknowledges, as for a segment of
            // no connection; one whose other resets missed that number (or were
            // lost) is so not left open once the device has gone.
            ++packetsDropped;
            if (!isSpecialAddress(packet->source) && !isSpecialAddress(packet->destination))
                if (const auto reset = buildTcpReset(*packet, data))
                    writePacket(reset->data(), reset->size());
            return;
        }
        auto verdict = flows->translate(data, *packet, batchNow, partial);
        if (verdict == FlowTable::Verdict::NoLocalAddress) {
            refreshAddresses(Clock::now(), false);
            verdict = flows->translate(data, *packet, batchNow, partial);
        }
        switch (verdict) {
        case FlowTable::Verdict::Translated:
            writeBack(data.data(), packet->length, header);
            break;
        case FlowTable::Verdict::OverCap:
            // Refused at once, as a port where nothing listens, rather than left
            // to the client's retries for minutes.
            ++synDropped;
            if (const auto reset = buildTcpReset(*packet, data))
                writePacket(reset->data(), reset->size());
            break;
        case FlowTable::Verdict::Unknown:
            ++packetsDropped;
            if (const auto reset = buildTcpReset(*packet, data))
                writePacket(reset->data(), reset->size());
            break;
        case FlowTable::Verdict::NoLocalAddress:
        case FlowTable::Verdict::Dropped:
            ++packetsDropped;
            break;
        }
    } else if (packet->protocol == kProtocolUdp) {
        handleUdp(*packet, data);
    } else {
        ++packetsDropped;
    }
}

void Engine::Impl::writePacket(const uint8_t *data, size_t length)
{
    const int fd = tunFd.get();
    if (fd < 0)
        return;
    static const VirtioHeader plain{}; // whole packet, checksums filled in
    iovec parts[2] = {{const_cast<VirtioHeader *>(&plain), sizeof plain}, {const_cast<uint8_t *>(data), length}};
    const ssize_t n = vnetHeader ? writev(fd, parts, 2) : write(fd, data, length);
    if (n < 0)
        ++packetsDropped;
}

void Engine::Impl::writeBack(const uint8_t *data, size_t length, const VirtioHeader *header)
{
    if (!header) {
        writePacket(data, length);
        return;
    }
    // The packet goes back as it came, behind its own header, which still
    // describes it: the translation changed no length and no offset.
    if (tunFd.valid() && write(tunFd.get(), data - sizeof *header, sizeof *header + length) < 0)
        ++packetsDropped;
}

// ---- UDP ----

void Engine::Impl::handleUdp(const ParsedPacket &packet, std::span<const uint8_t> data)
{
    // Multicast and broadcast have no one peer to relay to.
    if (isSpecialAddress(packet.destination) || isSpecialAddress(packet.source) || packet.destinationPort == 0) {
        ++packetsDropped;
        return;
    }
    udp->submit(packet.source, packet.sourcePort, packet.destination, packet.destinationPort,
                data.subspan(packet.payloadOffset, packet.payloadLength));
}

void Engine::Impl::sweep()
{
    flows->sweep(batchNow);
    reassembler.sweep(batchNow);
    refreshAddresses(batchNow, false);
}

// ---- the public face ----

Engine::Engine() : _impl(std::make_unique<Impl>()) {}

Engine::~Engine()
{
    stop();
}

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
    // A TUN device with split routes takes over a whole network: never the
    // machine's own by accident.
    if (auto refusal = platform::refuseHostNetworkNamespace())
        return failed(*refusal);
    if (gEngineActive.exchange(true))
        return failed("another engine is running in this process");
    _impl->raiseDescriptorLimit();

    platform::UniqueFd device(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    const int fd = device.get();
    if (fd < 0) {
        gEngineActive = false;
        return failed("cannot open /dev/net/tun: " + errorText(errno));
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::memcpy(request.ifr_name, name.data(), name.size());
    std::string error;
    platform::UniqueFd controlSocket(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int control = controlSocket.get();
    if (ioctl(fd, TUNSETIFF, &request) < 0) {
        error = "cannot create TUN device " + name + ": " + errorText(errno);
    } else {
        // Checksums and segmentation are left to whoever reads the packet last:
        // both ends of every translated flow are this kernel's own sockets.
        if (ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0)
            _impl->log(LogLevel::Warning, "no offloads on ", name, ": ", errorText(errno));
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
    controlSocket.reset();
    if (!error.empty()) {
        device.reset();
        gEngineActive = false;
        return failed(error);
    }
    if (auto launchError = _impl->launch(std::move(device))) {
        gEngineActive = false;
        return failed(*launchError);
    }
    return std::nullopt;
}

std::optional<std::string> Engine::startOnDescriptor(const Config &config, int packetFd)
{
    std::lock_guard lock(_impl->controlMutex);
    platform::UniqueFd packets(packetFd);
    if (_impl->isRunning)
        return "the engine is already running";
    auto failed = [&](const std::string &reason) {
        packets.reset();
        _impl->log(LogLevel::Error, reason);
        return std::optional<std::string>(reason);
    };
    if (auto error = _impl->prepare(config))
        return failed(*error);
    if (gEngineActive.exchange(true))
        return failed("another engine is running in this process");
    _impl->raiseDescriptorLimit();
    if (auto error = _impl->launch(std::move(packets))) {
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
    return _impl->isRunning && !_impl->lost.load();
}

std::string Engine::device() const
{
    std::lock_guard lock(_impl->controlMutex);
    return _impl->config.device;
}

Stats Engine::stats() const
{
    std::lock_guard lock(_impl->controlMutex);
    const Impl &impl = *_impl;
    Stats out;
    out.tcpConnections = impl.relayCounters.live.load();
    out.tcpAccepted = impl.relayCounters.accepted.load();
    out.tcpFailed = impl.relayCounters.failed.load();
    out.synDropped = impl.synDropped.get();
    out.packetsDropped = impl.packetsDropped.get() + impl.udpCounters.dropped.load();
    out.udpDatagramsOut = impl.udpCounters.datagramsOut.load();
    out.udpDatagramsIn = impl.udpCounters.datagramsIn.load();
    out.udpEvicted = impl.udpCounters.evicted.load();
    out.udpRateLimited = impl.udpCounters.rateLimited.load();
    out.udpTableFull = impl.udpCounters.tableFull.load();
    out.udpAssociations = impl.udpCounters.associations.load();
    if (impl.isRunning && impl.flows) {
        out.stackConnections = impl.flows->openFlows();
        out.flowsEvicted = impl.flows->evictedFlows();
        out.closedFlows = impl.flows->closedFlows();
        out.listeners = size_t(impl.port4 != 0) + size_t(impl.port6 != 0);
    }
    return out;
}

} // namespace vorn::helper::engine
