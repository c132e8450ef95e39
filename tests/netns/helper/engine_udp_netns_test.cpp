// The engine's UDP associations under floods of datagrams that nobody answers,
// on a real TUN device in the namespace test bed: a stub resolver that takes a
// new port for every query must still be answered, and the proxy must hold
// only a bounded number of sessions. The proxy sends every datagram to the
// resolver, which answers DNS queries only: the floods' short datagrams are
// never answered, whatever host they were sent to.
#include "helper/engine/engine.h"
#include "tests/netns/support/netns_bed.h"
#include "tests/netns/support/servers.h"
#include "tests/netns/support/sockets.h"
#include "tests/netns/support/socks5_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vorn::test;
using vorn::helper::engine::Config;
using vorn::helper::engine::Engine;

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
    PortFlood(const NetnsBed &bed, double perSecond, Shape shape)
    {
        _thread = std::thread([&bed, this, perSecond, shape = std::move(shape)] {
            bed.inClient([&] {
                const char payload[8] = {};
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
                            sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr *>(&to.storage),
                                   to.length());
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
    // The size the table takes when the engine runs under a descriptor limit
    // of 20,000 with its other limits at their defaults.
    static constexpr size_t kTable = 3728;

    void SetUp() override
    {
        std::string why;
        if (!NetnsBed::available(&why))
            GTEST_SKIP() << why;
        bed = std::make_unique<NetnsBed>();
        bed->inServer([&] { dns = std::make_unique<DnsResponder>(NetnsBed::kResolverV4, 53); });
        Socks5Server::Options options;
        options.outgoingDevice = "en0";
        options.redirectUdp = std::make_pair(std::string(NetnsBed::kResolverV4), uint16_t(53));
        bed->inClient([&] { proxy = std::make_unique<Socks5Server>(options); });
        Config config;
        config.device = kDevice;
        config.mtu = 1500;
        config.proxy = proxy->url();
        config.logLevel = "silent";
        config.maxUdpAssociations = kTable;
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
        dns.reset();
        bed.reset();
    }

    // DNS queries each from a new port (the kernel's ephemeral ones, above the
    // floods' ports), one every 25 ms, towards the address that `to` gives for
    // the n-th; how many were answered, whenever the answers came (up to 10 s
    // after the last query).
    int answeredFromNewPorts(int count, const std::function<SocketAddress(int n)> &to)
    {
        int answered = 0;
        bed->inClient([&] {
            std::vector<std::pair<int, uint16_t>> waiting; // socket, query id
            const auto collect = [&](int waitMs) {
                std::vector<pollfd> ready;
                for (const auto &[fd, id] : waiting)
                    ready.push_back({fd, POLLIN, 0});
                if (poll(ready.data(), ready.size(), waitMs) <= 0)
                    return;
                for (size_t i = 0; i < ready.size(); ++i) {
                    uint8_t answer[512];
                    if (!(ready[i].revents & POLLIN) || recv(ready[i].fd, answer, sizeof answer, 0) < 2 ||
                        (answer[0] << 8 | answer[1]) != waiting[i].second)
                        continue;
                    ++answered;
                    close(ready[i].fd);
                    waiting[i].first = -1;
                }
                std::erase_if(waiting, [](const auto &entry) { return entry.first < 0; });
            };
            for (int n = 0; n < count; ++n) {
                const SocketAddress address = to(n);
                const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                const uint16_t id = uint16_t(0x1000 + n);
                const std::string query = dnsQuery(id, "new.port.example.test");
                sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr *>(&address.storage),
                       address.length());
                waiting.emplace_back(fd, id);
                const auto next = Clock::now() + std::chrono::milliseconds(25);
                for (auto at = Clock::now(); at < next; at = Clock::now())
                    collect(int(std::chrono::ceil<std::chrono::milliseconds>(next - at).count()));
            }
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            while (!waiting.empty() && Clock::now() < deadline)
                collect(100);
            for (const auto &[fd, id] : waiting)
                close(fd);
        });
        return answered;
    }

    std::unique_ptr<NetnsBed> bed;
    std::unique_ptr<DnsResponder> dns;
    std::unique_ptr<Socks5Server> proxy;
    Engine engine;
};

} // namespace

TEST_F(EngineUdpNetnsTest, AResolverIsAnsweredBesidePortsInTurnThatSendAgainAndAreNeverAnswered)
{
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
