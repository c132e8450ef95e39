// The engine's UDP associations under floods of datagrams that nobody answers,
// on a real TUN device in the namespace test bed: a stub resolver that takes a
// new port for every query must still be answered, whether its answers come at
// once or seconds late, and the proxy must hold only a bounded number of
// sessions. The proxy sends every datagram to one responder, which answers DNS
// queries only (late when the name asks for it, see DelayedResponder) and tells
// a "port?" datagram the port it came from: the floods' short datagrams are
// never answered, whatever host they were sent to.
#include "helper/engine/engine.h"
#include "tests/netns/support/netns_bed.h"
#include "tests/netns/support/servers.h"
#include "tests/netns/support/sockets.h"
#include "tests/netns/support/socks5_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vorn::test;
using vorn::helper::engine::Config;
using vorn::helper::engine::Engine;
using vorn::helper::engine::Stats;

namespace {

constexpr const char *kDevice = "utun5";
using Clock = std::chrono::steady_clock;

// An IPv4 address in 100.64.0.0/10, counted on from 100.64.0.1 (routed into
// the device, held by no namespace).
SocketAddress hostNumber(uint32_t n, uint16_t port)
{
    in_addr address{htonl((100u << 24 | 64u << 16) + 1 + n)};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, text, sizeof text);
    return SocketAddress::make(text, port);
}

// Short datagrams sent from the client namespace at a fixed pace until
// stopped, each from a socket bound to the port and towards the address that
// `shape` gives for the n-th.
class PortFlood {
public:
    using Shape = std::function<std::pair<uint16_t, SocketAddress>(uint32_t n)>;
    PortFlood(const NetnsBed &bed, double perSecond, Shape shape, std::string payload = std::string(8, '\0'))
    {
        _thread = std::thread([&bed, this, perSecond, shape = std::move(shape), payload = std::move(payload)] {
            bed.inClient([&] {
                const auto start = Clock::now();
                uint32_t sent = 0;
                while (!_stop) {
                    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
                    for (; sent < uint32_t(elapsed * perSecond); ++sent) {
                        const auto [port, to] = shape(sent);
                        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                        const int on = 1;
                        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
                        const auto from = SocketAddress::make(NetnsBed::kTunV4, port);
                        if (bind(fd, reinterpret_cast<const sockaddr *>(&from.storage), from.length()) == 0)
                            sendto(fd, payload.data(), payload.size(), 0,
                                   reinterpret_cast<const sockaddr *>(&to.storage), to.length());
                        close(fd);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        });
    }
    ~PortFlood()
    {
        _stop = true;
        _thread.join();
    }
    PortFlood(const PortFlood &) = delete;
    PortFlood &operator=(const PortFlood &) = delete;

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

class EngineUdpNetnsTest : public ::testing::Test {
protected:
    // The sizes the table takes when the engine runs under a descriptor limit
    // of 20,000 and of 16,000 with its other limits at their defaults.
    static constexpr size_t kTable = 3728;
    static constexpr size_t kSmallTable = 1728;

    void SetUp() override
    {
        std::string why;
        if (!NetnsBed::available(&why))
            GTEST_SKIP() << why;
        bed = std::make_unique<NetnsBed>();
        bed->inServer([&] { responder = std::make_unique<DelayedResponder>(NetnsBed::kResolverV4, 53); });
        Socks5Server::Options options;
        options.outgoingDevice = "en0";
        options.redirectUdp = std::make_pair(std::string(NetnsBed::kResolverV4), uint16_t(53));
        bed->inClient([&] { proxy = std::make_unique<Socks5Server>(options); });
    }

    void start(size_t table)
    {
        Config config;
        config.device = kDevice;
        config.mtu = 1500;
        config.proxy = proxy->url();
        config.logLevel = "silent";
        config.maxUdpAssociations = table;
        bed->inClient([&] {
            const auto error = engine.start(config);
            ASSERT_FALSE(error) << *error;
        });
        bed->addressDevice(kDevice);
        bed->routeIntoDevice(kDevice);
    }

    void TearDown() override
    {
        engine.stop();
        proxy.reset();
        responder.reset();
        bed.reset();
    }

    // DNS queries each from a new port (the kernel's ephemeral ones, above the
    // floods' ports), perSecond of them, the n-th towards the address and for
    // the name that `query` gives; which were answered, whenever the answers
    // came (up to 10 s after the last query).
    std::vector<bool> askFromNewPorts(int count, double perSecond,
                                      const std::function<std::pair<SocketAddress, std::string>(int n)> &query)
    {
        std::vector<bool> answered(size_t(count), false);
        bed->inClient([&] {
            std::vector<std::pair<int, int>> waiting; // socket, query number (its id)
            const auto collect = [&](int waitMs) {
                std::vector<pollfd> ready;
                for (const auto &[fd, n] : waiting)
                    ready.push_back({fd, POLLIN, 0});
                if (poll(ready.data(), ready.size(), waitMs) <= 0)
                    return;
                for (size_t i = 0; i < ready.size(); ++i) {
                    uint8_t answer[512];
                    if (!(ready[i].revents & POLLIN) || recv(ready[i].fd, answer, sizeof answer, 0) < 2 ||
                        (answer[0] << 8 | answer[1]) != waiting[i].second)
                        continue;
                    answered[size_t(waiting[i].second)] = true;
                    close(ready[i].fd);
                    waiting[i].first = -1;
                }
                std::erase_if(waiting, [](const auto &entry) { return entry.first < 0; });
            };
            const auto begin = Clock::now();
            for (int n = 0; n < count; ++n) {
                const auto [address, name] = query(n);
                const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                const std::string text = dnsQuery(uint16_t(n), name);
                sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&address.storage),
                       address.length());
                waiting.emplace_back(fd, n);
                // The next query at its time however soon the answers come.
                const auto next = begin + std::chrono::microseconds(int64_t(double(n + 1) * 1e6 / perSecond));
                for (auto at = Clock::now(); at < next; at = Clock::now())
                    collect(int(std::chrono::ceil<std::chrono::milliseconds>(next - at).count()));
            }
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            while (!waiting.empty() && Clock::now() < deadline)
                collect(100);
            for (const auto &[fd, n] : waiting)
                close(fd);
        });
        return answered;
    }

    // 40 queries a second towards the address that `to` gives for the n-th: how many were answered.
    int answeredFromNewPorts(int count, const std::function<SocketAddress(int n)> &to)
    {
        const auto answered = askFromNewPorts(
            count, 40, [&](int n) { return std::make_pair(to(n), std::string("new.port.example.test")); });
        return int(std::count(answered.begin(), answered.end(), true));
    }

    std::unique_ptr<NetnsBed> bed;
    std::unique_ptr<DelayedResponder> responder;
    std::unique_ptr<Socks5Server> proxy;
    Engine engine;
};

} // namespace

TEST_F(EngineUdpNetnsTest, AResolverIsAnsweredBesidePortsInTurnThatSendAgainAndAreNeverAnswered)
{
    start(kTable);
    // 4,000 ports in turn, 500 datagrams a second (each port back every 8 s),
    // each towards a host of its own: long enough for the table to fill if
    // those datagrams kept their associations alive. Their associations end
    // 10 s after they opened and hold at most half of the table, so that the
    // resolver's new ports find room, and the proxy holds only that many
    // sessions besides the resolver's.
    PortFlood flood(*bed, 500,
                    [](uint32_t n) { return std::make_pair(uint16_t(2000 + n % 4000), hostNumber(n % 4000, 9)); });
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const int answered = answeredFromNewPorts(300, [](int) { return SocketAddress::make(NetnsBed::kResolverV4, 53); });
    EXPECT_GE(answered, 290) << engine.stats().udpTableFull << " datagrams found the table full";
    EXPECT_LE(proxy->openClients(), int(kTable / 2 + 300 + 50));
}

TEST_F(EngineUdpNetnsTest, AResolverIsAnsweredBesideNewPortsTowardsHostsThatAnsweredOnce)
{
    start(kTable);
    // 200 hosts each answer a query once; then a flood of new ports towards
    // them in turn, 2,000 a second, is never answered. They count as hosts that
    // do not answer, and the resolver's new ports go first.
    const auto answeredOnce = answeredFromNewPorts(200, [](int n) { return hostNumber(10000 + uint32_t(n), 53); });
    ASSERT_GE(answeredOnce, 190);
    PortFlood flood(*bed, 2000, [](uint32_t n) {
        return std::make_pair(uint16_t(2000 + n % 30000), hostNumber(10000 + n % 200, 53));
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int answered = answeredFromNewPorts(300, [](int) { return SocketAddress::make(NetnsBed::kResolverV4, 53); });
    EXPECT_GE(answered, 290) << engine.stats().udpRateLimited << " datagrams were over the pace";
}

TEST_F(EngineUdpNetnsTest, FinishedQueriesGiveWayToNewPortsAndATwoWayExchangeKeepsItsRelayPort)
{
    // With nothing but answered traffic, the table (1,728) and the resolver's
    // quarter of it fill with queries that were answered, as a stub resolver
    // that takes a new port per query leaves them: 20 a second towards the
    // resolver for 40 s, and 100 a second towards ever new hosts, all answered.
    // New ports take the places of those finished, while an exchange that
    // talks both ways in rounds 20 s apart keeps its association, and so the
    // one relay port at the proxy, for a minute.
    start(kSmallTable);
    std::set<std::string> relayPorts;
    int rounds = 0;
    std::thread exchange([&] {
        bed->inClient([&] {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const auto peer = SocketAddress::make(NetnsBed::kRemoteV4, 4500);
            connect(fd, reinterpret_cast<const sockaddr *>(&peer.storage), peer.length());
            const auto begin = Clock::now();
            for (int round = 0; round < 4; ++round) {
                std::this_thread::sleep_until(begin + std::chrono::seconds(20 * round));
                int answered = 0;
                for (int i = 0; i < 3; ++i) {
                    send(fd, "port?", 5, 0);
                    pollfd ready{fd, POLLIN, 0};
                    char answer[64];
                    ssize_t n = 0;
                    if (poll(&ready, 1, 3000) == 1 && (n = recv(fd, answer, sizeof answer, 0)) > 0) {
                        relayPorts.emplace(answer, size_t(n));
                        ++answered;
                    }
                }
                rounds += answered == 3 ? 1 : 0;
            }
            close(fd);
        });
    });
    std::vector<bool> answered;
    {
        PortFlood flood(
            *bed, 100, [](uint32_t n) { return std::make_pair(uint16_t(2000 + n % 30000), hostNumber(n, 53)); },
            dnsQuery(1, "flood.example.test"));
        answered = askFromNewPorts(800, 20, [](int) {
            return std::make_pair(SocketAddress::make(NetnsBed::kResolverV4, 53), std::string("now.example.test"));
        });
    }
    exchange.join();
    const Stats stats = engine.stats();
    EXPECT_GE(std::count(answered.begin(), answered.end(), true), 790)
        << stats.udpTableFull << " datagrams found the table full, " << stats.udpRateLimited << " over the pace";
    EXPECT_EQ(rounds, 4);
    EXPECT_EQ(relayPorts.size(), 1u) << relayPorts.size() << " relay ports";
}

TEST_F(EngineUdpNetnsTest, AResolverIsAnsweredAtOnceAndLateBesideNewPortsTowardsEverNewHosts)
{
    // 2,000 new ports a second, each towards a host of its own that never
    // answers, fill the unanswered half of the table (1,728) within seconds;
    // the resolver answers half of its queries at once and half 5 s late. The
    // flood's associations give way; the resolver's queries keep their time.
    // The resolver was asked before the flood began (as a resolver in use is).
    start(kSmallTable);
    ASSERT_EQ(answeredFromNewPorts(1, [](int) { return SocketAddress::make(NetnsBed::kResolverV4, 53); }), 1);
    PortFlood flood(*bed, 2000,
                    [](uint32_t n) { return std::make_pair(uint16_t(2000 + n % 30000), hostNumber(n, 9)); });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto answered = askFromNewPorts(600, 20, [](int n) {
        return std::make_pair(SocketAddress::make(NetnsBed::kResolverV4, 53),
                              std::string(n % 2 ? "late5000.example.test" : "now.example.test"));
    });
    int now = 0, late = 0;
    for (size_t n = 0; n < answered.size(); ++n)
        (n % 2 ? late : now) += answered[n] ? 1 : 0;
    const Stats stats = engine.stats();
    EXPECT_GE(now, 285) << stats.udpTableFull << " datagrams found the table full, " << stats.udpRateLimited
                        << " over the pace";
    EXPECT_GE(late, 285);
}

TEST_F(EngineUdpNetnsTest, AResolverIsAnsweredBesideAFloodAtAnotherPortOfItsAddress)
{
    // A destination is an address and a port: new ports towards the resolver's
    // address at a port that never answers take that port's pace and share,
    // not those of the resolver's port 53.
    start(kSmallTable);
    PortFlood flood(*bed, 2000, [](uint32_t n) {
        return std::make_pair(uint16_t(2000 + n % 30000), SocketAddress::make(NetnsBed::kResolverV4, 9));
    });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto answered = askFromNewPorts(300, 10, [](int) {
        return std::make_pair(SocketAddress::make(NetnsBed::kResolverV4, 53), std::string("now.example.test"));
    });
    const Stats stats = engine.stats();
    EXPECT_GE(std::count(answered.begin(), answered.end(), true), 285)
        << stats.udpTableFull << " datagrams found the table full, " << stats.udpRateLimited << " over the pace";
}

TEST_F(EngineUdpNetnsTest, AResolverWhoseEveryAnswerTakesThreeSecondsIsAlwaysAnswered)
{
    // Before its first answer, 30 queries wait: they are not taken for misses.
    start(kSmallTable);
    const auto answered = askFromNewPorts(200, 10, [](int) {
        return std::make_pair(SocketAddress::make(NetnsBed::kResolverV4, 53), std::string("late3000.example.test"));
    });
    EXPECT_EQ(std::count(answered.begin(), answered.end(), true), 200);
}
