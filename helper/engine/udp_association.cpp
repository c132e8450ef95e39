// The UDP thread and its associations; see udp_association.h.
#include "helper/engine/udp_association.h"

#include "helper/engine/fragments.h"
#include "helper/engine/socks5.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vorn::helper::engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDatagramsPerWake = 256;
// Waiting to be taken by the thread, in all (see cost).
constexpr size_t kQueueBytes = 4 << 20;
// What waits for an association's relay: per association and in all (see cost).
constexpr size_t kPendingDatagrams = 32;
constexpr size_t kPendingBytes = 64 << 10;
constexpr size_t kPendingTotalBytes = 4 << 20;
constexpr auto kSweepInterval = std::chrono::seconds(1);
// A destination's record of answers fades with this time constant, and is
// forgotten once it holds no association and less than kForgotten of a record.
constexpr double kRecordSeconds = 30;
constexpr double kForgotten = 0.2;
// A destination that answered this recently answers, however many of its
// associations still wait (a slow resolver asked faster than it answers).
constexpr auto kRecentAnswer = std::chrono::seconds(1);
// A query: an association whose client sent at most this many datagrams (a
// stub resolver's A and AAAA); once each has had its answer, it is finished
// and gives its place to a new port this long after the last.
constexpr uint32_t kQueryDatagrams = 2;
constexpr auto kFinishedAfter = std::chrono::seconds(1);
// How many of the unanswered a new port looks at for one that gives way, so
// that it costs the same however many queries towards destinations that
// answer are waiting.
constexpr size_t kUnansweredLooks = 64;
// Below the device thread and the relay workers when the processors are busy.
constexpr int kNiceness = 5;

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool isUnspecified(const IpAddress &address)
{
    for (size_t i = 0; i < address.size(); ++i)
        if (address.bytes[i] != 0)
            return false;
    return true;
}

struct Datagram {
    IpAddress client;
    uint16_t clientPort = 0;
    IpAddress destination;
    uint16_t destinationPort = 0;
    std::vector<uint8_t> payload;
};

// What a held datagram costs: its entry and its payload with the allocator's
// header, so that empty datagrams count too.
constexpr size_t kAllocationHeader = 16;
size_t cost(size_t payload)
{
    return sizeof(Datagram) + (payload > 0 ? payload + kAllocationHeader : 0);
}

struct Assoc;

struct Handle {
    Assoc *assoc = nullptr;
    bool control = true;
};

// What an association has been so far: never answered; a query (see
// kQueryDatagrams) that has had an answer; or an exchange that talks both ways.
enum Kind : size_t { kUnanswered, kQuery, kTalk, kKinds };

// Associations of one kind, least recently used first.
using Lists = std::array<std::list<Assoc *>, kKinds>;

struct Towards;

struct Assoc {
    Assoc(const IpAddress &c, uint16_t port, int family)
        : client(c), clientPort(port), handshake(socks5::kCommandUdpAssociate, anyOf(family), 0)
    {
    }
    static IpAddress anyOf(int family)
    {
        IpAddress any;
        any.family = family == AF_INET ? 4 : 6;
        return any;
    }

    IpAddress client;
    uint16_t clientPort = 0;
    Endpoint opener;            // the destination of the datagram that opened it
    Towards *towards = nullptr; // what the associations opened towards it have shown
    platform::UniqueFd controlFd;
    platform::UniqueFd datagramFd;
    bool connected = false; // the control connection is up and the greeting sent
    bool ready = false;     // the relay is known and the datagram socket connected
    bool answered = false;  // an answer has come from the relay
    bool dead = false;
    uint32_t sent = 0;    // datagrams from the client
    uint32_t answers = 0; // datagrams from the relay
    Kind kind = kUnanswered;
    socks5::ClientHandshake handshake;
    std::deque<Datagram> pending;
    size_t pendingBytes = 0;
    Clock::time_point created;
    Clock::time_point lastActive;
    std::list<Assoc *>::iterator lruPosition;   // in the list of its kind
    std::list<Assoc *>::iterator localPosition; // in its destination's list of its kind
    uint32_t controlInterest = 0;
    Handle controlHandle{this, true};
    Handle datagramHandle{this, false};
};

// What the associations opened towards a destination have shown lately: those
// open, by kind, and a fading count of those that had an answer and of those
// whose time ran out without one.
struct Towards {
    Lists open;
    double hits = 0;
    double misses = 0;
    Clock::time_point at{};
    std::optional<Clock::time_point> lastAnswer;

    size_t opened() const { return open[kUnanswered].size() + open[kQuery].size() + open[kTalk].size(); }
    void fade(Clock::time_point now)
    {
        const double factor = std::exp(-std::chrono::duration<double>(now - at).count() / kRecordSeconds);
        hits *= factor;
        misses *= factor;
        at = now;
    }
    // Those still waiting count against it: a flood's fresh hosts are silent
    // at once.
    Standing standing(Clock::time_point now) const
    {
        if (lastAnswer && now - *lastAnswer < kRecentAnswer)
            return Standing::Answering;
        const double all = hits + misses + double(open[kUnanswered].size());
        if (all < kForgotten)
            return Standing::Unknown;
        return hits * 2 >= all ? Standing::Answering : Standing::Silent;
    }
};

} // namespace

void TokenBucket::refill(Clock::time_point now)
{
    if (_last)
        _tokens = std::min(_burst, _tokens + std::chrono::duration<double>(now - *_last).count() * _rate);
    _last = now;
}

bool TokenBucket::ready(Clock::time_point now, double keep)
{
    refill(now);
    return _tokens >= 1 + keep;
}

bool TokenBucket::full(Clock::time_point now)
{
    refill(now);
    return _tokens >= _burst;
}

bool TokenBucket::take(Clock::time_point now, double keep)
{
    if (!ready(now, keep))
        return false;
    _tokens -= 1;
    return true;
}

AssociationPace::AssociationPace(double perSecond, double burst)
    : _rate(perSecond / 2), _burst(std::max(1.0, burst / 2)), _burstAll(burst), _all(perSecond, burst)
{
}

bool AssociationPace::take(const Endpoint &destination, Standing standing, Clock::time_point now)
{
    // A destination gets its share's entry only with a token, so that a flood
    // towards ever new destinations adds at most the pace's entries.
    // What the others leave to the destinations that answer (a bucket of one
    // token has nothing to leave).
    const double share = standing == Standing::Answering ? 0 : standing == Standing::Unknown ? 0.25 : 0.5;
    const double keep = std::min(_burstAll * share, std::max(0.0, _burstAll - 1));
    const auto found = _byDestination.find(destination);
    if (!_all.ready(now, keep) || (found != _byDestination.end() && !found->second.ready(now)))
        return false;
    _all.take(now);
    if (found != _byDestination.end())
        found->second.take(now);
    else
        _byDestination.emplace(destination, TokenBucket(_rate, _burst)).first->second.take(now);
    return true;
}

void AssociationPace::sweep(Clock::time_point now)
{
    for (auto at = _byDestination.begin(); at != _byDestination.end();)
        at = at->second.full(now) ? _byDestination.erase(at) : std::next(at);
}

size_t associationsForPace(double perSecond, double burst, std::chrono::milliseconds idleTimeout)
{
    const double seconds = std::chrono::duration<double>(idleTimeout + kSweepInterval).count();
    return size_t(std::clamp(std::ceil(burst + perSecond * seconds), 1.0, 65536.0));
}

struct UdpRelay::Impl {
    UdpSettings settings;
    UdpCounters &counters;
    AssociationPace pace;
    platform::UniqueFd epollFd;
    platform::UniqueFd wakeFd;
    std::thread thread;
    std::atomic<bool> stopping{false};
    bool started = false;

    std::mutex queueMutex;
    std::vector<Datagram> queue;
    size_t queueBytes = 0;  // by cost
    bool submitted = false; // since the last flush; the submitting thread's own

    std::map<Endpoint, std::unique_ptr<Assoc>, EndpointLess> assocs; // by client
    Lists lists;                                                     // all associations, by kind
    std::vector<std::unique_ptr<Assoc>> dead;
    size_t pendingBytes = 0;                                 // by cost
    std::map<Endpoint, Towards, EndpointLess> openedTowards; // by the associations' opener
    bool rateLogged = false;
    bool fullLogged = false;
    Clock::time_point now{};
    std::vector<uint8_t> scratch = std::vector<uint8_t>(65536);

    Impl(UdpSettings s, UdpCounters &c)
        : settings(std::move(s)), counters(c), pace(settings.newPerSecond, settings.newBurst)
    {
    }

    void log(LogLevel level, const std::string &text)
    {
        if (settings.log)
            settings.log(level, text);
    }

    void run();
    void take();
    void handle(Datagram &datagram);
    Assoc *open(const Datagram &datagram);
    void controlEvent(Assoc *assoc, uint32_t events);
    void becomeReady(Assoc *assoc, const socks5::Reply &reply);
    void answers(Assoc *assoc);
    void sendDatagram(Assoc *assoc, const IpAddress &address, uint16_t port, std::span<const uint8_t> payload);
    void setControlInterest(Assoc *assoc, uint32_t wanted);
    // Puts it last in its kind's lists, the kind it has now.
    void place(Assoc *assoc);
    // Null: that of the unanswered.
    std::chrono::milliseconds timeOut(const Assoc *assoc) const
    {
        return assoc && assoc->answered ? settings.idleTimeout
                                        : std::min(settings.unansweredTimeout, settings.idleTimeout);
    }
    // Until the proxy has named its relay the handshake time-out counts instead.
    bool timeIsUp(const Assoc *assoc) const { return assoc->ready && now - assoc->lastActive >= timeOut(assoc); }
    // The unanswered take at most half of the table.
    size_t unansweredShare() const { return std::max<size_t>(1, settings.maxAssociations / 2); }
    // How long an unanswered association keeps its place before a new port may take it.
    std::chrono::milliseconds unansweredGrace() const { return timeOut(nullptr) / 4; }
    // The answered association of these lists that gives its place to a new port, if any.
    Assoc *givingWay(const Lists &of) const;
    // The association whose place a new port towards the destination takes, and whether its time was up.
    std::pair<Assoc *, bool> room(Towards *towards, bool shareFull, bool unansweredFull) const;
    void touch(Assoc *assoc);
    // A miss of its destination when it ended without an answer for its time,
    // or for a new port while its destination does not answer.
    void kill(Assoc *assoc, const std::string &reason, bool miss = false);
    void sweep();
};

UdpRelay::UdpRelay(UdpSettings settings, UdpCounters &counters)
    : _impl(std::make_unique<Impl>(std::move(settings), counters))
{
}

UdpRelay::~UdpRelay()
{
    stop();
}

std::optional<std::string> UdpRelay::start()
{
    _impl->epollFd.reset(epoll_create1(EPOLL_CLOEXEC));
    _impl->wakeFd.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!_impl->epollFd || !_impl->wakeFd) {
        const int error = errno;
        _impl->epollFd.reset();
        _impl->wakeFd.reset();
        return std::string("cannot create the UDP event loop: ") + std::strerror(error);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr; // the wake
    epoll_ctl(_impl->epollFd.get(), EPOLL_CTL_ADD, _impl->wakeFd.get(), &event);
    _impl->stopping = false;
    _impl->thread = std::thread([impl = _impl.get()] { impl->run(); });
    _impl->started = true;
    return std::nullopt;
}

void UdpRelay::submit(const IpAddress &client, uint16_t clientPort, const IpAddress &destination,
                      uint16_t destinationPort, std::span<const uint8_t> payload)
{
    std::lock_guard lock(_impl->queueMutex);
    if (_impl->queueBytes + cost(payload.size()) > kQueueBytes) {
        ++_impl->counters.dropped;
        return;
    }
    _impl->queue.push_back({client, clientPort, destination, destinationPort, {payload.begin(), payload.end()}});
    _impl->queueBytes += cost(payload.size());
    _impl->submitted = true;
}

void UdpRelay::flush()
{
    if (!_impl->submitted)
        return;
    _impl->submitted = false;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(_impl->wakeFd.get(), &one, sizeof one);
}

void UdpRelay::stop()
{
    if (!_impl->started)
        return;
    _impl->stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(_impl->wakeFd.get(), &one, sizeof one);
    if (_impl->thread.joinable())
        _impl->thread.join();
    std::vector<Assoc *> all;
    for (auto &[key, assoc] : _impl->assocs)
        all.push_back(assoc.get());
    for (Assoc *assoc : all)
        _impl->kill(assoc, "engine stopped");
    _impl->dead.clear();
    _impl->epollFd.reset();
    _impl->wakeFd.reset();
    _impl->queue.clear();
    _impl->queueBytes = 0;
    _impl->started = false;
}

void UdpRelay::Impl::run()
{
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    setpriority(PRIO_PROCESS, 0, kNiceness); // this thread only, on Linux
    const auto sweepInterval = std::clamp<std::chrono::milliseconds>(settings.handshakeTimeout / 4,
                                                                     std::chrono::milliseconds(20), kSweepInterval);
    auto lastSweep = Clock::now();
    std::vector<epoll_event> events(256);
    while (!stopping.load()) {
        const int count = epoll_wait(epollFd.get(), events.data(), int(events.size()), int(sweepInterval.count()));
        if (count < 0 && errno != EINTR) {
            log(LogLevel::Error, std::string("UDP event loop failed: ") + std::strerror(errno));
            return;
        }
        now = Clock::now();
        for (int i = 0; i < count; ++i) {
            auto *handle = static_cast<Handle *>(events[size_t(i)].data.ptr);
            if (!handle) {
                uint64_t value;
                [[maybe_unused]] ssize_t n = read(wakeFd.get(), &value, sizeof value);
                take();
            } else if (!handle->assoc->dead) {
                if (handle->control)
                    controlEvent(handle->assoc, events[size_t(i)].events);
                else
                    answers(handle->assoc);
            }
        }
        if (now - lastSweep >= sweepInterval) {
            lastSweep = now;
            sweep();
        }
        dead.clear();
    }
}

void UdpRelay::Impl::take()
{
    std::vector<Datagram> taken;
    {
        std::lock_guard lock(queueMutex);
        taken.swap(queue);
        queueBytes = 0;
    }
    for (Datagram &datagram : taken)
        if (!stopping.load())
            handle(datagram);
}

void UdpRelay::Impl::handle(Datagram &datagram)
{
    const auto found = assocs.find({datagram.client, datagram.clientPort});
    Assoc *assoc = found != assocs.end() ? found->second.get() : open(datagram);
    if (!assoc)
        return;
    ++assoc->sent;
    // Only an answer keeps an association that never had one: its time counts
    // from its opening whatever the client sends.
    if (assoc->answered) {
        if (assoc->kind == kQuery && assoc->sent > kQueryDatagrams)
            place(assoc);
        touch(assoc);
    }
    if (assoc->ready) {
        sendDatagram(assoc, datagram.destination, datagram.destinationPort, datagram.payload);
    } else if (const size_t held = cost(datagram.payload.size()); assoc->pending.size() < kPendingDatagrams &&
                                                                  assoc->pendingBytes + held <= kPendingBytes &&
                                                                  pendingBytes + held <= kPendingTotalBytes) {
        assoc->pendingBytes += held;
        pendingBytes += held;
        assoc->pending.push_back(std::move(datagram));
    } else {
        ++counters.dropped;
    }
}

Assoc *UdpRelay::Impl::givingWay(const Lists &of) const
{
    // The query idle longest once its answers are all back a moment, or
    // else, as any answered association, once quiet both ways for the
    // unanswered time-out; then the exchange idle longest once as quiet.
    const auto quiet = timeOut(nullptr);
    if (!of[kQuery].empty()) {
        const Assoc *query = of[kQuery].front();
        if (now - query->lastActive >= (query->answers >= query->sent ? kFinishedAfter : quiet))
            return of[kQuery].front();
    }
    if (!of[kTalk].empty() && now - of[kTalk].front()->lastActive >= quiet)
        return of[kTalk].front();
    return nullptr;
}

std::pair<Assoc *, bool> UdpRelay::Impl::room(Towards *towards, bool shareFull, bool unansweredFull) const
{
    // A destination's full quarter makes room only by its own: one whose time
    // is up, else a finished query or a quiet answered one (also while the
    // unanswered hold their half: the destination's new port then takes
    // nothing of the others').
    if (shareFull) {
        for (const Kind kind : {kUnanswered, kQuery, kTalk})
            if (!towards->open[kind].empty() && timeIsUp(towards->open[kind].front()))
                return {towards->open[kind].front(), true};
        return {givingWay(towards->open), false};
    }
    // Else the first of each kind (the one idle longest), if its time is up;
    // while the unanswered hold their half, only one of them makes room.
    for (const Kind kind : {kUnanswered, kQuery, kTalk})
        if (!lists[kind].empty() && timeIsUp(lists[kind].front()) && (kind == kUnanswered || !unansweredFull))
            return {lists[kind].front(), true};
    // Else the unanswered one opened longest ago, once it has had its grace,
    // of a destination that does not answer: a destination that answers
    // keeps its queries for their whole time.
    size_t looks = 0;
    for (Assoc *waiting : lists[kUnanswered]) {
        if (now - waiting->lastActive < unansweredGrace() || ++looks > kUnansweredLooks)
            break;
        if (waiting->towards->standing(now) != Standing::Answering)
            return {waiting, false};
    }
    if (unansweredFull)
        return {nullptr, false};
    // Else a finished query or a quiet answered one, first of the same destination.
    Assoc *quiet = towards ? givingWay(towards->open) : nullptr;
    return {quiet ? quiet : givingWay(lists), false};
}

Assoc *UdpRelay::Impl::open(const Datagram &datagram)
{
    // The unanswered hold at most half of the table, and the associations
    // opened towards one destination a quarter: a new port that finds either
    // full, or the table, takes the place of another (see room) or is dropped.
    const Endpoint destination{datagram.destination, datagram.destinationPort};
    auto found = openedTowards.find(destination);
    Towards *towards = found != openedTowards.end() ? &found->second : nullptr;
    const bool shareFull = towards && towards->opened() >= std::max<size_t>(1, settings.maxAssociations / 4);
    const bool unansweredFull = lists[kUnanswered].size() >= unansweredShare();
    const bool crowded = shareFull || unansweredFull || assocs.size() >= settings.maxAssociations;
    const auto [victim, timeUp] = crowded ? room(towards, shareFull, unansweredFull) : std::pair<Assoc *, bool>{};
    if (crowded && !victim) {
        ++counters.tableFull;
        if (!fullLogged) {
            fullLogged = true;
            log(LogLevel::Warning,
                "udp: " + std::string(shareFull ? "a quarter of the " : "all ") +
                    std::to_string(settings.maxAssociations) + " associations in use" +
                    (shareFull ? " towards " + endpointText(destination.address, destination.port) : "") +
                    "; datagrams from further new ports are dropped");
        }
        return nullptr;
    }
    Standing standing = Standing::Unknown;
    if (towards) {
        towards->fade(now);
        standing = towards->standing(now);
    }
    if (!pace.take(destination, standing, now)) {
        ++counters.rateLimited;
        if (!rateLogged) {
            rateLogged = true;
            char rate[32];
            std::snprintf(rate, sizeof rate, "%g", settings.newPerSecond);
            log(LogLevel::Warning, std::string("udp: more than ") + rate +
                                       " new associations a second; datagrams from further new ports are dropped");
        }
        return nullptr;
    }
    if (victim) {
        ++counters.evicted;
        kill(victim,
             timeUp             ? (victim->answered ? "idle" : "never answered")
             : victim->answered ? "its place taken after its exchange"
                                : "never answered, its place taken",
             timeUp || !victim->answered);
    }
    platform::UniqueFd control(socket(settings.proxy.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!control ||
        (connect(control.get(), reinterpret_cast<const sockaddr *>(&settings.proxy), settings.proxyLength) < 0 &&
         errno != EINPROGRESS)) {
        log(LogLevel::Warning, "udp " + endpointText(datagram.client, datagram.clientPort) +
                                   ": cannot reach the proxy: " + std::strerror(errno));
        ++counters.dropped;
        return nullptr;
    }
    auto created = std::make_unique<Assoc>(datagram.client, datagram.clientPort, settings.proxy.ss_family);
    Assoc *assoc = created.get();
    assoc->opener = destination;
    found = openedTowards.try_emplace(destination).first;
    assoc->towards = &found->second;
    if (assoc->towards->opened() == 0 && assoc->towards->hits + assoc->towards->misses == 0)
        assoc->towards->at = now;
    assoc->controlFd = std::move(control);
    assoc->created = assoc->lastActive = now;
    assoc->lruPosition = lists[kUnanswered].insert(lists[kUnanswered].end(), assoc);
    assoc->localPosition = assoc->towards->open[kUnanswered].insert(assoc->towards->open[kUnanswered].end(), assoc);
    setControlInterest(assoc, EPOLLOUT);
    assocs.emplace(Endpoint{datagram.client, datagram.clientPort}, std::move(created));
    ++counters.associations;
    log(LogLevel::Debug, "udp " + endpointText(datagram.client, datagram.clientPort) + ": new association");
    return assoc;
}

void UdpRelay::Impl::setControlInterest(Assoc *assoc, uint32_t wanted)
{
    if (wanted == assoc->controlInterest)
        return;
    epoll_event event{};
    event.events = wanted;
    event.data.ptr = &assoc->controlHandle;
    epoll_ctl(epollFd.get(), assoc->controlInterest == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, assoc->controlFd.get(),
              &event);
    assoc->controlInterest = wanted;
}

void UdpRelay::Impl::touch(Assoc *assoc)
{
    assoc->lastActive = now;
    auto &all = lists[assoc->kind];
    all.splice(all.end(), all, assoc->lruPosition);
    auto &local = assoc->towards->open[assoc->kind];
    local.splice(local.end(), local, assoc->localPosition);
}

void UdpRelay::Impl::place(Assoc *assoc)
{
    const Kind kind = !assoc->answered ? kUnanswered : assoc->sent <= kQueryDatagrams ? kQuery : kTalk;
    if (kind == assoc->kind)
        return;
    lists[kind].splice(lists[kind].end(), lists[assoc->kind], assoc->lruPosition);
    auto &local = assoc->towards->open;
    local[kind].splice(local[kind].end(), local[assoc->kind], assoc->localPosition);
    assoc->kind = kind;
}

void UdpRelay::Impl::controlEvent(Assoc *assoc, uint32_t events)
{
    auto sendAll = [&](const std::vector<uint8_t> &message) {
        if (message.empty() || send(assoc->controlFd.get(), message.data(), message.size(),
                                    MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(message.size()))
            return true;
        kill(assoc, "cannot write to the proxy");
        return false;
    };
    if (!assoc->connected) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(assoc->controlFd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            kill(assoc, std::string("cannot connect to the proxy: ") + std::strerror(error));
            return;
        }
        if (!(events & EPOLLOUT) || !sendAll(assoc->handshake.greeting()))
            return;
        assoc->connected = true;
        setControlInterest(assoc, EPOLLIN);
        return;
    }
    // Once ready nothing more comes on the control connection; its end ends the association.
    while (!assoc->dead) {
        uint8_t buffer[socks5::ClientHandshake::kMaxReply];
        const ssize_t n = recv(assoc->controlFd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && wouldBlock(errno))
            return;
        if (n <= 0) {
            kill(assoc, n == 0 ? "the proxy closed the association" : std::string("proxy: ") + std::strerror(errno));
            return;
        }
        if (assoc->ready)
            continue;
        const auto step = assoc->handshake.feed({buffer, size_t(n)});
        if (!sendAll(step.send))
            return;
        if (step.status == socks5::ClientHandshake::Status::Failed)
            kill(assoc, step.error);
        else if (step.status == socks5::ClientHandshake::Status::Ready)
            becomeReady(assoc, step.reply);
    }
}

void UdpRelay::Impl::becomeReady(Assoc *assoc, const socks5::Reply &reply)
{
    if (!reply.boundAddress) {
        kill(assoc, "the proxy named its relay by a name");
        return;
    }
    // An unspecified relay address means the proxy's own.
    sockaddr_storage relay{};
    socklen_t relayLength = 0;
    if (isUnspecified(*reply.boundAddress)) {
        relay = settings.proxy;
        relayLength = settings.proxyLength;
        if (relay.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in *>(&relay)->sin_port = htons(reply.boundPort);
        else
            reinterpret_cast<sockaddr_in6 *>(&relay)->sin6_port = htons(reply.boundPort);
    } else {
        relayLength = toSockaddr(*reply.boundAddress, reply.boundPort, relay);
    }
    const int fd = socket(relay.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        kill(assoc, std::string("cannot open a UDP socket: ") + std::strerror(errno));
        return;
    }
    assoc->datagramFd.reset(fd);
    // The relay may admit only the address the association came from.
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (getsockname(assoc->controlFd.get(), reinterpret_cast<sockaddr *>(&local), &localLength) == 0 &&
        local.ss_family == relay.ss_family) {
        if (local.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in *>(&local)->sin_port = 0;
        else
            reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port = 0;
        bind(fd, reinterpret_cast<sockaddr *>(&local), localLength);
    }
    // Connected, the socket takes datagrams from the relay only.
    if (connect(fd, reinterpret_cast<sockaddr *>(&relay), relayLength) < 0) {
        kill(assoc, std::string("cannot reach the UDP relay: ") + std::strerror(errno));
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &assoc->datagramHandle;
    epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, fd, &event);
    assoc->ready = true;
    // The datagrams that waited leave now: the time-outs count from here.
    touch(assoc);
    while (!assoc->pending.empty() && !assoc->dead) {
        const Datagram &first = assoc->pending.front();
        sendDatagram(assoc, first.destination, first.destinationPort, first.payload);
        assoc->pendingBytes -= cost(first.payload.size());
        pendingBytes -= cost(first.payload.size());
        assoc->pending.pop_front();
    }
}

void UdpRelay::Impl::sendDatagram(Assoc *assoc, const IpAddress &address, uint16_t port,
                                  std::span<const uint8_t> payload)
{
    std::vector<uint8_t> header = socks5::udpHeader(address, port);
    iovec parts[2] = {{header.data(), header.size()}, {const_cast<uint8_t *>(payload.data()), payload.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    if (sendmsg(assoc->datagramFd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        ++counters.dropped;
    else
        ++counters.datagramsOut;
}

void UdpRelay::Impl::answers(Assoc *assoc)
{
    for (size_t i = 0; i < kDatagramsPerWake && !assoc->dead; ++i) {
        const ssize_t n = recv(assoc->datagramFd.get(), scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n < 0)
            return;
        const std::span<const uint8_t> datagram(scratch.data(), size_t(n));
        const auto parsed = socks5::parseUdpDatagram(datagram);
        const size_t ipHeader = assoc->client.family == 4 ? 20 : 40;
        if (!parsed || parsed->address.family != assoc->client.family ||
            ipHeader + 8 + datagram.size() - parsed->payloadOffset > 65535) {
            ++counters.dropped;
            continue;
        }
        const auto packet = buildUdpPacket(parsed->address, parsed->port, assoc->client, assoc->clientPort,
                                           datagram.subspan(parsed->payloadOffset));
        if (packet.size() <= settings.mtu) {
            settings.toDevice(packet);
        } else {
            const auto pieces = fragmentPacket(packet, settings.mtu);
            if (pieces.empty())
                ++counters.dropped;
            for (const auto &piece : pieces)
                settings.toDevice(piece);
        }
        ++counters.datagramsIn;
        ++assoc->answers;
        if (!assoc->answered) {
            // From now on it keeps the idle time-out, and its destination answers.
            assoc->answered = true;
            place(assoc);
            Towards &towards = *assoc->towards;
            towards.fade(now);
            towards.hits += 1;
            towards.lastAnswer = now;
        }
        touch(assoc);
    }
}

void UdpRelay::Impl::kill(Assoc *assoc, const std::string &reason, bool miss)
{
    if (assoc->dead)
        return;
    assoc->dead = true;
    log(LogLevel::Debug, "udp " + endpointText(assoc->client, assoc->clientPort) + ": " + reason);
    for (platform::UniqueFd *fd : {&assoc->controlFd, &assoc->datagramFd})
        if (fd->valid()) {
            epoll_ctl(epollFd.get(), EPOLL_CTL_DEL, fd->get(), nullptr);
            fd->reset();
        }
    pendingBytes -= assoc->pendingBytes;
    assoc->pendingBytes = 0;
    assoc->pending.clear();
    lists[assoc->kind].erase(assoc->lruPosition);
    Towards &towards = *assoc->towards;
    towards.open[assoc->kind].erase(assoc->localPosition);
    towards.fade(now);
    // Datagrams left and none came back: in their time, or before an unanswered
    // one gave its place, which only one towards a destination that does not
    // answer does. Ending an answered one to make room is no miss.
    if (miss && assoc->ready && !assoc->answered)
        towards.misses += 1;
    const auto found = assocs.find({assoc->client, assoc->clientPort});
    if (found != assocs.end() && found->second.get() == assoc) {
        dead.push_back(std::move(found->second));
        assocs.erase(found);
        --counters.associations;
    }
}

void UdpRelay::Impl::sweep()
{
    std::vector<std::pair<Assoc *, const char *>> ended;
    for (auto &[key, assoc] : assocs)
        if (!assoc->ready && now - assoc->created >= settings.handshakeTimeout)
            ended.emplace_back(assoc.get(), "the proxy did not answer in time");
        else if (timeIsUp(assoc.get()))
            ended.emplace_back(assoc.get(), assoc->answered ? "idle" : "idle, never answered");
    for (const auto &[assoc, reason] : ended)
        kill(assoc, reason, true);
    for (auto at = openedTowards.begin(); at != openedTowards.end();) {
        at->second.fade(now);
        const bool forgotten = at->second.opened() == 0 && at->second.hits + at->second.misses < kForgotten;
        at = forgotten ? openedTowards.erase(at) : std::next(at);
    }
    pace.sweep(now);
}

} // namespace vorn::helper::engine
