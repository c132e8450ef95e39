// The forwarding engine on a real TUN device inside the namespace test bed: the
// client namespace routes everything into the device, the engine forwards to a
// SOCKS5 server there, which leaves through en0 to the server namespace.
#include "helper/engine/engine.h"
#include "helper/engine/packet.h"
#include "platform/netns_guard.h"
#include "tests/netns/support/conditions.h"
#include "tests/netns/support/netns_bed.h"
#include "tests/netns/support/scripted_socks5.h"
#include "tests/netns/support/servers.h"
#include "tests/netns/support/sockets.h"
#include "tests/netns/support/socks5_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <span>
#include <sstream>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

using namespace vorn::test;
using vorn::helper::engine::Config;
using vorn::helper::engine::Engine;

namespace {

constexpr const char *kDevice = "utun4";

using vorn::helper::engine::ParsedPacket;

// A TUN device whose packets pass through the test on their way between the
// kernel and the engine, which reads and writes the other end of a datagram
// socket pair (as the engine allows in place of a device it opens itself), so
// that a test can lose some of them on the way.
class DevicePath {
public:
    enum class Way { ToEngine, ToKernel };
    // Whether a packet goes on; runs on the path's threads.
    using Filter = std::function<bool(Way, const ParsedPacket &, std::span<const uint8_t>)>;

    DevicePath(const NetnsBed &bed, const std::string &device, Filter filter) : _filter(std::move(filter))
    {
        bed.inClient([&] {
            _device.reset(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
            ifreq request{};
            request.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
            if (!_device || ioctl(_device.get(), TUNSETIFF, &request) < 0)
                throw std::runtime_error("cannot make " + device + ": " + std::strerror(errno));
        });
        const auto up = NetnsBed::runIn(bed.clientNamespace(), {"ip", "link", "set", device, "up"});
        if (!up.succeeded())
            throw std::runtime_error("cannot bring " + device + " up: " + up.output);
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) < 0)
            throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
        for (int fd : pair) {
            const int size = 8 << 20;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        }
        _ours.reset(pair[0]);
        _engineEnd = pair[1];
        _threads.emplace_back([this] { forward(_device.get(), _ours.get(), Way::ToEngine); });
        _threads.emplace_back([this] { forward(_ours.get(), _device.get(), Way::ToKernel); });
    }
    ~DevicePath()
    {
        _stop = true;
        for (auto &thread : _threads)
            thread.join();
        if (_engineEnd >= 0)
            close(_engineEnd);
    }
    DevicePath(const DevicePath &) = delete;
    DevicePath &operator=(const DevicePath &) = delete;

    // The engine's end, which the engine then owns.
    int takeEngineEnd() { return std::exchange(_engineEnd, -1); }

    // The bytes of data a TCP segment carries.
    static size_t tcpData(const ParsedPacket &parsed, std::span<const uint8_t> packet)
    {
        return parsed.length - parsed.transportOffset - size_t(packet[parsed.transportOffset + 12] >> 4) * 4;
    }

private:
    void forward(int from, int to, Way way)
    {
        std::vector<uint8_t> buffer(65536);
        while (!_stop) {
            pollfd ready{from, POLLIN, 0};
            if (poll(&ready, 1, 50) != 1)
                continue;
            const ssize_t n = read(from, buffer.data(), buffer.size());
            if (n <= 0) {
                // The engine has closed its end.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            const std::span<const uint8_t> packet(buffer.data(), size_t(n));
            const auto parsed = vorn::helper::engine::parsePacket(packet);
            if (parsed && parsed->protocol == vorn::helper::engine::kProtocolTcp && !_filter(way, *parsed, packet))
                continue;
            [[maybe_unused]] const ssize_t written = write(to, buffer.data(), size_t(n));
        }
    }

    Filter _filter;
    vorn::platform::UniqueFd _device, _ours;
    int _engineEnd = -1;
    std::atomic<bool> _stop{false};
    std::vector<std::thread> _threads;
};

// The first few of a list of clients, for a message.
std::string listed(const std::vector<std::string> &clients)
{
    std::string text;
    for (size_t i = 0; i < clients.size() && i < 10; ++i)
        text += (i ? " " : "") + clients[i];
    return clients.size() > 10 ? text + " ..." : text;
}

class EngineNetnsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!NetnsBed::available(&why))
            GTEST_SKIP() << why;
        bed = std::make_unique<NetnsBed>();
        bed->inServer([&] {
            http4 = std::make_unique<HttpServer>(NetnsBed::kRemoteV4, 80);
            http6 = std::make_unique<HttpServer>(NetnsBed::kRemoteV6, 80);
            echo4 = std::make_unique<EchoServer>(NetnsBed::kRemoteV4, 7);
            dns4 = std::make_unique<DnsResponder>(NetnsBed::kResolverV4, 53);
            dns6 = std::make_unique<DnsResponder>(NetnsBed::kResolverV6, 53);
        });
    }

    void TearDown() override
    {
        engine.stop();
        path.reset();
        proxy.reset();
        scripted.reset();
        http4.reset();
        http6.reset();
        echo4.reset();
        dns4.reset();
        dns6.reset();
        bed.reset();
    }

    // The helper's configuration towards a proxy.
    static Config helperConfig(const std::string &proxyUrl)
    {
        Config config;
        config.device = kDevice;
        config.mtu = 9000;
        config.proxy = proxyUrl;
        config.tcpSendBufferSize = "1m";
        config.tcpReceiveBufferSize = "2m";
        config.tcpModerateReceiveBuffer = true;
        return config;
    }

    // A SOCKS5 server in the client namespace and the engine towards it, with
    // the helper's addresses and the split routes on the device.
    void startEngine(bool refusingProxy = false)
    {
        Socks5Server::Options options;
        options.outgoingDevice = "en0";
        options.refuse = refusingProxy;
        bed->inClient([&] { proxy = std::make_unique<Socks5Server>(options); });
        startEngineWith(helperConfig(proxy->url()));
    }

    // As startEngine, with the device's packets passing through the filter.
    void startEngineOnPath(DevicePath::Filter filter)
    {
        Socks5Server::Options options;
        options.outgoingDevice = "en0";
        bed->inClient([&] { proxy = std::make_unique<Socks5Server>(options); });
        path = std::make_unique<DevicePath>(*bed, kDevice, std::move(filter));
        bed->inClient([&] {
            const auto error = engine.startOnDescriptor(helperConfig(proxy->url()), path->takeEngineEnd());
            ASSERT_FALSE(error) << *error;
        });
        bed->addressDevice(kDevice);
        bed->routeIntoDevice(kDevice);
    }

    void startEngineWith(const Config &config)
    {
        bed->inClient([&] {
            const auto error = engine.start(config);
            ASSERT_FALSE(error) << *error;
        });
        bed->addressDevice(kDevice);
        bed->routeIntoDevice(kDevice);
    }

    // Endless downloads from the client namespace, their sockets non-blocking.
    std::vector<int> startDownloads(int count)
    {
        std::vector<int> clients;
        bed->inClient([&] {
            for (int i = 0; i < count; ++i) {
                const int fd = connectTo(SocketAddress::make(NetnsBed::kRemoteV4, 80), {}, 10000);
                EXPECT_GE(fd, 0);
                const std::string request = "GET /bytes/100000000000 HTTP/1.1\r\nHost: test\r\n\r\n";
                if (fd < 0 || !writeAll(fd, request.data(), request.size())) {
                    ADD_FAILURE() << "download " << i << " did not start";
                    continue;
                }
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
                clients.push_back(fd);
            }
        });
        return clients;
    }

    static long residentKiB()
    {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::atol(line.c_str() + 6);
        return -1;
    }

    vorn::platform::ProcessResult inClient(const std::vector<std::string> &argv)
    {
        return NetnsBed::runIn(bed->clientNamespace(), argv);
    }

    std::unique_ptr<NetnsBed> bed;
    std::unique_ptr<HttpServer> http4, http6;
    std::unique_ptr<EchoServer> echo4;
    std::unique_ptr<DnsResponder> dns4, dns6;
    std::unique_ptr<Socks5Server> proxy;
    std::unique_ptr<ScriptedSocks5> scripted;
    std::unique_ptr<DevicePath> path; // read by the engine, so it outlives it
    Engine engine;
};

} // namespace

TEST_F(EngineNetnsTest, CurlOverIpv4AndIpv6GoesThroughTheDeviceAndTheProxy)
{
    startEngine();
    for (const char *url : {"http://203.0.113.80/", "http://[2001:db8:80::80]/"}) {
        const auto result = inClient({"curl", "-sS", "--max-time", "20", url});
        EXPECT_TRUE(result.succeeded()) << url << ": " << result.output;
        EXPECT_EQ(result.output, HttpServer::kPage) << url;
    }
    const auto counted = proxy->connectsByDestination();
    EXPECT_EQ(counted.count("203.0.113.80:80") ? counted.at("203.0.113.80:80") : 0, 1);
    EXPECT_EQ(counted.count("[2001:db8:80::80]:80") ? counted.at("[2001:db8:80::80]:80") : 0, 1);
    EXPECT_EQ(engine.stats().tcpAccepted, 2u);
}

TEST_F(EngineNetnsTest, DnsOverUdpIsAnsweredThroughUdpAssociate)
{
    startEngine();
    bed->inClient([&] {
        uint16_t id = 0x2000;
        for (const char *resolver : {NetnsBed::kResolverV4, NetnsBed::kResolverV6}) {
            const SocketAddress to = SocketAddress::make(resolver, 53);
            const int fd = socket(to.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const std::string query = dnsQuery(++id, "www.example.test");
            ASSERT_EQ(
                sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr *>(&to.storage), to.length()),
                ssize_t(query.size()));
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1) << resolver;
            uint8_t answer[512];
            const ssize_t n = recv(fd, answer, sizeof answer, 0);
            close(fd);
            ASSERT_GE(n, ssize_t(query.size() + 16));
            EXPECT_EQ(answer[0] << 8 | answer[1], id);
            EXPECT_EQ(answer[n - 4], 192);
        }
    });
    EXPECT_EQ(proxy->udpAssociations(), 2);
    EXPECT_EQ(dns4->answered(), 1);
    EXPECT_EQ(dns6->answered(), 1);
}

TEST_F(EngineNetnsTest, TwoHundredParallelConnectionsAllComplete)
{
    startEngine();
    std::atomic<int> completed{0};
    bed->inClient([&] {
        std::vector<std::thread> clients;
        for (int i = 0; i < 200; ++i)
            clients.emplace_back([&, i] {
                const int fd = connectTo(SocketAddress::make(NetnsBed::kRemoteV4, 7), {}, 20000);
                if (fd < 0)
                    return;
                const std::string message = "connection " + std::to_string(i) + std::string(4000, 'x');
                std::string echoed;
                if (writeAll(fd, message.data(), message.size()) && readAll(fd, echoed, message.size(), 20000) &&
                    echoed == message)
                    ++completed;
                close(fd);
            });
        for (auto &client : clients)
            client.join();
    });
    EXPECT_EQ(completed.load(), 200);
    EXPECT_EQ(proxy->connects(), 200);
}

TEST_F(EngineNetnsTest, LargeTransfersArriveIntact)
{
    startEngine();
    // Download with curl, compared byte for byte.
    TempDir folder("vorn-engine");
    const uint64_t size = 64ull << 20;
    const auto file = folder / "blob";
    const auto result = inClient(
        {"curl", "-sS", "--max-time", "60", "-o", file.string(), "http://203.0.113.80/bytes/" + std::to_string(size)});
    ASSERT_TRUE(result.succeeded()) << result.output;
    std::ifstream in(file, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(body.size(), size);
    EXPECT_TRUE(body == patternBytes(size));
    // Both ways at once through the echo server.
    bed->inClient([&] {
        const int fd = connectTo(SocketAddress::make(NetnsBed::kRemoteV4, 7));
        ASSERT_GE(fd, 0);
        const std::string sent = patternBytes(16u << 20);
        std::thread writer([&] {
            writeAll(fd, sent.data(), sent.size());
            shutdown(fd, SHUT_WR);
        });
        std::string echoed;
        EXPECT_TRUE(readAll(fd, echoed, size_t(-1), 30000));
        writer.join();
        close(fd);
        EXPECT_EQ(echoed.size(), sent.size());
        EXPECT_TRUE(echoed == sent);
    });
}

TEST_F(EngineNetnsTest, ARefusingProxyResetsTheClient)
{
    startEngine(true);
    // The stack accepts before the proxy answers, so the client sees a reset of
    // an established connection (a refused SYN would read "connection refused").
    // The refusal is quick: the reset may come before the client has noticed
    // that its connect completed, or after; either way it is a reset.
    bed->inClient([&] {
        const int fd = connectTo(SocketAddress::make(NetnsBed::kRemoteV4, 80));
        if (fd < 0) {
            EXPECT_EQ(errno, ECONNRESET);
            return;
        }
        char byte;
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        EXPECT_EQ(read(fd, &byte, 1), -1);
        EXPECT_EQ(errno, ECONNRESET);
        close(fd);
    });
    // curl names the reset by the step it was at: "connect to ... failed" (7, in
    // its verbose lines), "Send failure" (55) or "Recv failure" (56).
    const auto result = inClient({"curl", "-sS", "-v", "--max-time", "10", "http://203.0.113.80/"});
    EXPECT_TRUE(result.exitStatus == 7 || result.exitStatus == 55 || result.exitStatus == 56)
        << result.exitStatus << ": " << result.output;
    EXPECT_NE(result.output.find("Connection reset by peer"), std::string::npos) << result.output;
    EXPECT_GE(engine.stats().tcpFailed, 2u);
}

TEST_F(EngineNetnsTest, StopRemovesTheDeviceAndItsRoutes)
{
    startEngine();
    EXPECT_TRUE(bed->hasDevice(kDevice));
    std::string routes;
    for (const auto &route : bed->routesVia(kDevice))
        routes += route + "\n";
    for (const char *prefix : {"0.0.0.0/1 ", "128.0.0.0/1 ", "::/1 ", "8000::/1 "})
        EXPECT_NE(routes.find(prefix), std::string::npos) << prefix << " in\n" << routes;
    engine.stop();
    EXPECT_FALSE(bed->hasDevice(kDevice));
    EXPECT_TRUE(bed->routesVia(kDevice).empty());
    // Without the device the client's traffic takes en0 again.
    const auto direct = inClient({"curl", "-sS", "--max-time", "10", "http://203.0.113.80/"});
    EXPECT_EQ(direct.output, HttpServer::kPage);
    EXPECT_EQ(proxy->connects(), 0);
}

TEST_F(EngineNetnsTest, RouteChangesRefuseTheMachinesOwnNamespace)
{
    ScopedEnv unset("VORN_ALLOW_HOST_NETNS", "");
    EXPECT_TRUE(vorn::platform::refuseHostNetworkNamespace("/proc/self/ns/net"));
    EXPECT_TRUE(vorn::platform::refuseHostNetworkNamespace());
    EXPECT_FALSE(vorn::platform::refuseHostNetworkNamespace("/run/netns/" + bed->clientNamespace()));
    bed->inClient([] { EXPECT_FALSE(vorn::platform::isHostNetworkNamespace()); });
    ScopedEnv allow("VORN_ALLOW_HOST_NETNS", "1");
    EXPECT_FALSE(vorn::platform::refuseHostNetworkNamespace("/proc/self/ns/net"));
}

TEST_F(EngineNetnsTest, AProxyClosingFirstWhileTheClientSendsEndsOnlyThatConnection)
{
    // The engine runs in this process, which keeps the default action: a
    // SIGPIPE from the engine would end the test.
    DefaultSigpipe pipeSignalKills;
    ScriptedSocks5::Script script;
    script.after = ScriptedSocks5::After::CloseAfterReading;
    script.readBeforeClose = 1000;
    bed->inClient([&] { scripted = std::make_unique<ScriptedSocks5>(script); });
    startEngineWith(helperConfig(scripted->url()));
    bed->inClient([&] {
        for (int round = 0; round < 3; ++round) {
            const int fd = connectTo(SocketAddress::make(NetnsBed::kRemoteV4, 80));
            ASSERT_GE(fd, 0);
            const std::string chunk(64 << 10, 'x');
            for (int i = 0; i < 128; ++i)
                if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0)
                    break;
            std::string rest;
            readAll(fd, rest, size_t(-1), 10000);
            close(fd);
        }
    });
    EXPECT_TRUE(engine.running());
    EXPECT_TRUE(eventually([&] { return engine.stats().tcpConnections == 0; }));
    EXPECT_EQ(scripted->connections(), 3);
}

TEST_F(EngineNetnsTest, OneByteSegmentsAgainstAStalledProxyKeepMemoryBounded)
{
    ScriptedSocks5::Script script;
    script.after = ScriptedSocks5::After::Stall;
    bed->inClient([&] { scripted = std::make_unique<ScriptedSocks5>(script); });
    startEngineWith(helperConfig(scripted->url()));
    constexpr int kClients = 16;
    constexpr int kBytesEach = 60000;
    const long before = residentKiB();
    std::vector<int> clients;
    long sent = 0;
    bed->inClient([&] {
        for (int i = 0; i < kClients; ++i) {
            const int fd = connectTo(SocketAddress::make(NetnsBed::kRemoteV4, 80));
            ASSERT_GE(fd, 0);
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            clients.push_back(fd);
        }
        // One byte per write and so, with Nagle off, mostly one byte per segment,
        // until the windows close.
        for (int b = 0; b < kBytesEach; ++b)
            for (int fd : clients)
                if (send(fd, "x", 1, MSG_NOSIGNAL) == 1)
                    ++sent;
    });
    EXPECT_TRUE(eventually([&] { return engine.stats().tcpConnections == size_t(kClients); }));
    const long after = residentKiB();
    EXPECT_GT(sent, long(kClients) * 1000);
    EXPECT_LT(after - before, 8 * 1024) << before << " KiB before, " << after << " KiB after";
    EXPECT_TRUE(engine.running());
    for (int fd : clients)
        close(fd);
}

TEST_F(EngineNetnsTest, DeletingTheDeviceUnderLoadStopsTheEngineWithOneLogLine)
{
    startEngine();
    auto lines = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    // Restarted with a log that the test reads.
    engine.stop();
    Config config = helperConfig(proxy->url());
    config.logLevel = "error";
    config.logSink = [lines, mutex](std::string_view line) {
        std::lock_guard lock(*mutex);
        lines->emplace_back(line);
    };
    startEngineWith(config);
    std::atomic<uint64_t> received{0};
    std::atomic<bool> done{false};
    std::thread download([&] {
        NetnsBed::inNamespace(bed->clientNamespace(), [&] {
            const int fd = connectTo(SocketAddress::make(NetnsBed::kRemoteV4, 80));
            if (fd < 0)
                return;
            const std::string request = "GET /bytes/100000000000 HTTP/1.1\r\nHost: test\r\n\r\n";
            writeAll(fd, request.data(), request.size());
            std::vector<char> buffer(1 << 16);
            while (!done) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) != 1)
                    continue;
                const ssize_t n = read(fd, buffer.data(), buffer.size());
                if (n <= 0)
                    break;
                received += uint64_t(n);
            }
            close(fd);
        });
    });
    EXPECT_TRUE(eventually([&] { return received.load() > (8u << 20); }));
    const auto removed = inClient({"ip", "link", "del", kDevice});
    EXPECT_TRUE(removed.succeeded()) << removed.output;
    EXPECT_TRUE(eventually([&] { return !engine.running(); }));
    done = true;
    download.join();
    engine.stop();
    std::lock_guard lock(*mutex);
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_NE(lines->front().find("the engine stops"), std::string::npos) << lines->front();
}

TEST_F(EngineNetnsTest, ASynFloodBeyondTheCapNeverTakesAnAcceptedConnectionsPlace)
{
    Socks5Server::Options options;
    options.outgoingDevice = "en0";
    bed->inClient([&] { proxy = std::make_unique<Socks5Server>(options); });
    Config config = helperConfig(proxy->url());
    config.maxConnections = 32;
    startEngineWith(config);
    // Connections that the kernel has handed over, echoing.
    std::vector<int> held;
    bed->inClient([&] {
        for (int i = 0; i < 16; ++i) {
            const int fd = connectTo(SocketAddress::make(NetnsBed::kRemoteV4, 7));
            ASSERT_GE(fd, 0);
            std::string echoed;
            ASSERT_TRUE(writeAll(fd, "x", 1) && readAll(fd, echoed, 1, 10000));
            held.push_back(fd);
        }
    });
    std::vector<int> pending;
    bed->inClient([&] {
        for (int i = 0; i < 300; ++i) {
            const SocketAddress to = SocketAddress::make(NetnsBed::kRemoteV4, 7);
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(fd, reinterpret_cast<const sockaddr *>(&to.storage), to.length());
            pending.push_back(fd);
        }
    });
    EXPECT_TRUE(eventually([&] {
        const auto stats = engine.stats();
        return stats.synDropped + stats.flowsEvicted >= 300u - 16u;
    }));
    const auto stats = engine.stats();
    EXPECT_LE(stats.stackConnections, 32u);
    EXPECT_LE(stats.tcpConnections, 32u);
    // The connections held from before still echo.
    bed->inClient([&] {
        for (int fd : held) {
            std::string echoed;
            EXPECT_TRUE(writeAll(fd, "y", 1) && readAll(fd, echoed, 1, 10000));
            EXPECT_EQ(echoed, "y");
        }
    });
    for (int fd : pending)
        close(fd);
    for (int fd : held)
        close(fd);
    // Once those have ended, connections go through again.
    EXPECT_TRUE(eventually([&] { return engine.stats().stackConnections == 0; }));
    bed->inClient([&] {
        const int fd = connectTo(SocketAddress::make(NetnsBed::kRemoteV4, 7));
        ASSERT_GE(fd, 0);
        std::string echoed;
        EXPECT_TRUE(writeAll(fd, "again", 5) && readAll(fd, echoed, 5, 10000));
        EXPECT_EQ(echoed, "again");
        close(fd);
    });
}

TEST_F(EngineNetnsTest, ASynOverTheConnectionCapIsRefusedAtOnce)
{
    Socks5Server::Options options;
    options.outgoingDevice = "en0";
    bed->inClient([&] { proxy = std::make_unique<Socks5Server>(options); });
    Config config = helperConfig(proxy->url());
    config.maxConnections = 4;
    startEngineWith(config);
    // Connections that stay open (the server waits for a request).
    std::vector<int> held;
    bed->inClient([&] {
        for (const char *server :
             {NetnsBed::kRemoteV4, NetnsBed::kRemoteV6, NetnsBed::kRemoteV4, NetnsBed::kRemoteV6}) {
            const int fd = connectTo(SocketAddress::make(server, 80));
            ASSERT_GE(fd, 0) << server;
            held.push_back(fd);
        }
    });
    ASSERT_TRUE(eventually([&] { return engine.stats().tcpConnections == 4u; }));
    // The next connect of either family fails at once, as to a port where nothing listens.
    bed->inClient([&] {
        for (const char *server : {NetnsBed::kRemoteV4, NetnsBed::kRemoteV6}) {
            const auto began = std::chrono::steady_clock::now();
            const int fd = connectTo(SocketAddress::make(server, 80), {}, 5000);
            const int error = errno;
            EXPECT_LT(fd, 0) << server;
            EXPECT_EQ(error, ECONNREFUSED) << server << ": " << std::strerror(error);
            EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1)) << server;
            if (fd >= 0)
                close(fd);
        }
    });
    EXPECT_EQ(engine.stats().synDropped, 2u);
    for (int fd : held)
        close(fd);
}

TEST_F(EngineNetnsTest, TheConnectionCapCountsTheDescriptorsAConnectionHolds)
{
    // Without the right to raise its hard limit, the engine fits its cap to the
    // limit: two sockets for each connection, and pipes for those that move data
    // (a limit of 20,000 beside the UDP associations' share; six descriptors a
    // connection would allow fewer than 3,000).
    const auto result = inClient({"setpriv", "--inh-caps=-sys_resource", "--bounding-set=-sys_resource", "prlimit",
                                  "--nofile=20000:20000", "timeout", "--preserve-status", "-s", "TERM", "1",
                                  VORN_TUN_ENGINE_PROGRAM, "--device", kDevice, "--proxy", "socks5://127.0.0.1:1080",
                                  "--max-connections", "20000", "--loglevel", "warn"});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    const size_t at = result.output.find("at most ");
    ASSERT_NE(at, std::string::npos) << result.output;
    const long cap = std::atol(result.output.c_str() + at + 8);
    EXPECT_GE(cap, 6000) << result.output;
    EXPECT_LE(cap * 2, 20000 - 1024 * 2) << result.output;
}

TEST_F(EngineNetnsTest, StopResetsEveryClientOfARunningDownload)
{
    startEngine();
    // Downloads that read as fast as they can, and a few whose client never reads.
    constexpr int kReading = 100;
    constexpr int kStalled = 10;
    const std::vector<int> clients = startDownloads(kReading + kStalled);
    ASSERT_EQ(clients.size(), size_t(kReading + kStalled));
    // Each client's end: 0 while running, else the error that ended it (-1 for an orderly end).
    std::vector<int> ended(clients.size(), 0);
    std::vector<uint64_t> received(clients.size(), 0);
    std::atomic<bool> stopped{false};
    std::atomic<bool> allReceiving{false};
    std::thread reader([&] {
        std::vector<char> buffer(1 << 16);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::optional<std::chrono::steady_clock::time_point> giveUp;
        while (std::chrono::steady_clock::now() < deadline) {
            if (stopped && !giveUp)
                giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            if (giveUp && std::chrono::steady_clock::now() > *giveUp)
                return;
            std::vector<pollfd> polled;
            for (size_t i = 0; i < clients.size(); ++i)
                if (!ended[i] && (i < size_t(kReading) || stopped))
                    polled.push_back({clients[i], POLLIN, 0});
            if (polled.empty() && stopped)
                return;
            poll(polled.data(), polled.size(), 50);
            bool all = true;
            for (size_t i = 0; i < clients.size(); ++i) {
                if (ended[i] || (i >= size_t(kReading) && !stopped))
                    continue;
                while (true) {
                    const ssize_t n = read(clients[i], buffer.data(), buffer.size());
                    if (n > 0) {
                        received[i] += uint64_t(n);
                        if (i >= size_t(kReading))
                            continue; // a stalled client drains what waits only once stopped
                        if (received[i] < (4u << 20))
                            continue;
                        break;
                    }
                    if (n == 0)
                        ended[i] = -1;
                    else if (errno != EAGAIN)
                        ended[i] = errno;
                    break;
                }
                all = all && (i >= size_t(kReading) || received[i] > 0);
            }
            allReceiving = all;
        }
    });
    EXPECT_TRUE(eventually([&] { return allReceiving.load(); }));
    engine.stop();
    stopped = true;
    reader.join();
    int reset = 0;
    std::string others;
    for (size_t i = 0; i < clients.size(); ++i) {
        if (ended[i] == ECONNRESET)
            ++reset;
        else
            others += " " + std::to_string(i) + ":" + std::to_string(ended[i]);
        close(clients[i]);
    }
    EXPECT_EQ(reset, kReading + kStalled) << "not reset (client:end):" << others;
}

TEST_F(EngineNetnsTest, EveryClientOfAThousandDownloadsSeesItsEndAtAStopAndNoneBefore)
{
    // A thousand downloads at full speed; for every fiftieth, what the client
    // sends after its SYN reaches the kernel only 6 s later (lost on the way,
    // as in a full queue under load), so that the kernel completes the
    // handshake, and hands the connection over, only when the client sends
    // again. Every client must see its connection end at the stop (a reset or
    // a FIN), and none before it.
    constexpr int kDownloads = 1000;
    constexpr int kLateEvery = 50;
    constexpr auto kLate = std::chrono::seconds(6);
    constexpr int kRuns = 5;
    using vorn::helper::engine::kTcpRst;
    using vorn::helper::engine::kTcpSyn;
    // The bed's own sockets (the clients', the proxy's and the server's) tune
    // their buffers up to 256 KiB rather than megabytes: a thousand downloads
    // at full speed would otherwise take the whole machine's TCP memory, past
    // which the kernel drops segments, resets included, whatever the engine
    // does. The engine's sockets have sizes of their own.
    const auto capBuffers = [] {
        for (const char *name : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
            std::ofstream(name) << "4096 65536 262144\n";
            std::string read;
            std::getline(std::ifstream(name), read);
            ASSERT_EQ(read, "4096\t65536\t262144") << name;
        }
    };
    bed->inClient(capBuffers);
    bed->inServer(capBuffers);
    for (int run = 1; run <= kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::mutex mutex;
        int syns = 0;
        std::map<uint16_t, std::chrono::steady_clock::time_point> lateUntil; // by translated port
        startEngineOnPath([&](DevicePath::Way way, const ParsedPacket &packet, std::span<const uint8_t>) {
            // The clients' segments as the engine passes them on: from the target's address and a port of the
            // engine's to its listener (what goes to a client comes from port 80).
            if (way != DevicePath::Way::ToKernel || packet.sourcePort == 80 || (packet.tcpFlags & kTcpRst))
                return true;
            std::lock_guard lock(mutex);
            const auto now = std::chrono::steady_clock::now();
            if (packet.tcpFlags & kTcpSyn) {
                if (++syns % kLateEvery == 0)
                    lateUntil.emplace(packet.sourcePort, now + kLate);
                return true;
            }
            const auto late = lateUntil.find(packet.sourcePort);
            return late == lateUntil.end() || now >= late->second;
        });
        const std::vector<int> clients = startDownloads(kDownloads);
        ClientEnds ends(clients, {});
        // Until every download runs (or has ended, which the check below counts): the late ones start once the
        // kernel has their next segment. Not a check: what matters here is how they end.
        if (!eventually([&] { return ends.allReceivingOrEnded(); }, std::chrono::seconds(60)))
            std::printf("run %d: some downloads received nothing within 60 s\n", run);
        ends.markStopping();
        engine.stop();
        ends.finish();
        std::vector<std::string> before, open;
        for (size_t i = 0; i < clients.size(); ++i) {
            const int end = ends.ended(i);
            const std::string client = std::to_string(i) + (end > 0 ? ":" + std::string(std::strerror(end)) : "");
            if (ends.endedEarly(i))
                before.push_back(client);
            else if (!end)
                open.push_back(client);
            close(clients[i]);
        }
        EXPECT_EQ(before.size(), 0u) << "ended before the stop: " << listed(before);
        EXPECT_EQ(open.size(), 0u) << "without an end 3 s after the stop: " << listed(open);
        path.reset();
        proxy.reset();
        ASSERT_TRUE(eventually([&] { return !bed->hasDevice(kDevice); }));
    }
}

TEST_F(EngineNetnsTest, AClientReconnectingFromTheSamePortGetsANewConnection)
{
    // The server closes first; the client reads to the end, closes and at once
    // connects again from the same port: the same address and ports as the
    // connection still being finished behind the engine.
    startEngine();
    struct Case {
        const char *server;
        std::chrono::milliseconds pause; // between the close and the next connect
        uint16_t firstPort;
    };
    const Case cases[] = {
        {NetnsBed::kRemoteV4, std::chrono::milliseconds(0), 41000},
        {NetnsBed::kRemoteV6, std::chrono::milliseconds(0), 42000},
        {NetnsBed::kRemoteV4, std::chrono::milliseconds(1), 43000},
        {NetnsBed::kRemoteV4, std::chrono::milliseconds(20), 44000},
    };
    constexpr int kThreads = 16;
    constexpr int kRounds = 25;
    constexpr size_t kBody = 20000;
    for (const Case &item : cases) {
        SCOPED_TRACE(std::string(item.server) + " after " + std::to_string(item.pause.count()) + " ms");
        std::atomic<int> complete{0};
        std::mutex mutex;
        std::map<std::string, int> failures; // "connect: error", "read: error", "short"
        bed->inClient([&] {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    const SocketAddress server = SocketAddress::make(item.server, 80);
                    for (int round = 0; round < kRounds; ++round) {
                        const PortFetch fetch = fetchFromPort(server, uint16_t(item.firstPort + t), kBody);
                        std::string failure;
                        if (fetch.connectError)
                            failure = std::string("connect: ") + std::strerror(fetch.connectError);
                        else if (fetch.readError)
                            failure = std::string("read: ") + std::strerror(fetch.readError);
                        else if (fetch.received != kBody)
                            failure = "short body";
                        if (failure.empty()) {
                            ++complete;
                        } else {
                            std::lock_guard lock(mutex);
                            ++failures[failure];
                        }
                        std::this_thread::sleep_for(item.pause);
                    }
                });
            for (auto &thread : threads)
                thread.join();
        });
        std::string seen;
        for (const auto &[what, count] : failures)
            seen += " " + what + " x" + std::to_string(count) + ";";
        EXPECT_EQ(complete.load(), kThreads * kRounds) << "failed:" << seen;
    }
    EXPECT_EQ(engine.stats().tcpFailed, 0u);
}

namespace {

// The kernel's sockets of translated connections (from the device's address
// towards a translated port, not a server's port 80) in a state ("time-wait",
// "last-ack") in a namespace. A socket bound to the device shows its local
// address with the device's name ("address%device:port").
int kernelSockets(const std::string &ns, const std::string &state)
{
    const auto listed = NetnsBed::runIn(ns, {"ss", "-Htan", "state", state});
    std::istringstream lines(listed.output);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string received, sent, local, peer;
        fields >> received >> sent >> local >> peer;
        const std::string address = local.substr(0, local.find_first_of("%:"));
        if (address == NetnsBed::kTunV4 && !peer.ends_with(":80"))
            ++count;
    }
    return count;
}

} // namespace

TEST_F(EngineNetnsTest, EveryClientSeesItsStreamsEndWhenTheKernelsFinIsLostOnce)
{
    // The server closes first; the client closes its side as each case says.
    // Where the kernel's FIN is lost, a client that closes before it comes again
    // has its FIN cross the kernel's, which the kernel resends meanwhile
    // (CLOSING) until the client acknowledges it.
    std::mutex mutex;
    std::set<uint16_t> lossy, lost; // client ports whose first FIN from the kernel is lost, and has been
    startEngineOnPath([&](DevicePath::Way way, const ParsedPacket &packet, std::span<const uint8_t>) {
        if (way != DevicePath::Way::ToKernel || !(packet.tcpFlags & vorn::helper::engine::kTcpFin))
            return true;
        std::lock_guard lock(mutex);
        return !lossy.count(packet.destinationPort) || !lost.insert(packet.destinationPort).second;
    });
    enum class Close { Crossing, HalfClose, SendingAfterTheEnd };
    struct Case {
        const char *name;
        Close close;
        bool lose;
    };
    const Case cases[] = {
        {"crossing FINs, the kernel's lost once", Close::Crossing, true},
        {"half-close, the kernel's FIN lost once", Close::HalfClose, true},
        {"sending after the end, the kernel's FIN lost once", Close::SendingAfterTheEnd, true},
        {"closing at once after the body", Close::Crossing, false},
        {"half-close", Close::HalfClose, false},
        {"sending after the end", Close::SendingAfterTheEnd, false},
    };
    constexpr int kClients = 16;
    constexpr size_t kBody = 20000;
    const std::string request = "GET /bytes/" + std::to_string(kBody) + " HTTP/1.1\r\nHost: test\r\n\r\n";
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        std::atomic<int> whole{0};
        std::vector<std::string> failures;
        bed->inClient([&] {
            std::vector<std::thread> clients;
            for (int i = 0; i < kClients; ++i)
                clients.emplace_back([&] {
                    const int fd = connectTo(SocketAddress::make(NetnsBed::kRemoteV4, 80), {}, 10000);
                    std::string failure;
                    auto fail = [&](const std::string &why) {
                        if (failure.empty())
                            failure = why;
                    };
                    // What a read that did not get what it wanted met.
                    auto met = [](int got) {
                        return got == -2  ? std::string("nothing within 10 s")
                               : got == 0 ? std::string("the end")
                               : got == 1 ? std::string("more bytes")
                                          : std::string(std::strerror(errno));
                    };
                    if (fd < 0) {
                        std::lock_guard lock(mutex);
                        failures.push_back("connect: " + std::string(std::strerror(errno)));
                        return;
                    }
                    const uint16_t port = localAddress(fd).port();
                    if (item.lose) {
                        std::lock_guard lock(mutex);
                        lossy.insert(port);
                    }
                    if (!writeAll(fd, request.data(), request.size()))
                        fail("request: " + std::string(std::strerror(errno)));
                    if (item.close == Close::HalfClose)
                        shutdown(fd, SHUT_WR);
                    // Its FIN (maybe with the body's last bytes) is lost: the
                    // client's FIN crosses it, before it comes again.
                    if (item.close == Close::Crossing && item.lose) {
                        if (!eventually([&] {
                                std::lock_guard lock(mutex);
                                return lost.count(port) > 0;
                            }))
                            fail("the kernel's FIN never came");
                        shutdown(fd, SHUT_WR);
                    }
                    std::string reply;
                    while (failure.empty() && (reply.find("\r\n\r\n") == std::string::npos ||
                                               reply.size() - reply.find("\r\n\r\n") - 4 < kBody)) {
                        if (const int got = readUntil(fd, reply, reply.size() + 1, std::chrono::seconds(10)); got != 1)
                            fail("body: " + met(got));
                    }
                    if (item.close == Close::Crossing && !item.lose)
                        shutdown(fd, SHUT_WR);
                    std::string rest;
                    if (const int got = readUntil(fd, rest, 1, std::chrono::seconds(10)); got != 0)
                        fail("end: " + met(got));
                    if (item.close == Close::SendingAfterTheEnd)
                        send(fd, "more", 4, MSG_NOSIGNAL);
                    close(fd);
                    std::lock_guard lock(mutex);
                    if (failure.empty())
                        ++whole;
                    else
                        failures.push_back(failure);
                });
            for (auto &client : clients)
                client.join();
        });
        std::string seen;
        for (const auto &failure : failures)
            seen += "\n  " + failure;
        EXPECT_EQ(whole.load(), kClients) << seen;
        if (item.lose) {
            std::lock_guard lock(mutex);
            EXPECT_EQ(lost.size(), lossy.size());
        }
    }
    // The kernel's sockets that closed first have had their TIME-WAIT ended.
    EXPECT_TRUE(eventually([&] { return kernelSockets(bed->clientNamespace(), "time-wait") == 0; }))
        << kernelSockets(bed->clientNamespace(), "time-wait");
}

TEST_F(EngineNetnsTest, AClientThatResetsADownloadAndConnectsAgainAtOnceFromItsPortGetsWholeConnections)
{
    // The client resets a download with more of it on the way and at once
    // fetches from the same port again. What the kernel still sent on the old
    // connection meets the client's new socket, which answers with resets in
    // the old connection's sequence space on the new connection's addresses
    // and ports; and what the kernel sends on the old connection once the new
    // one has begun no longer reaches the client.
    startEngine();
    constexpr int kThreads = 16;
    constexpr int kRounds = 30;
    constexpr size_t kBody = 20000;
    constexpr size_t kBeforeTheReset = 64 << 10;
    std::atomic<int> whole{0};
    std::mutex mutex;
    std::map<std::string, int> failures; // "download connect: error", "fetch read: error", ...
    bed->inClient([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                const SocketAddress server = SocketAddress::make(NetnsBed::kRemoteV4, 80);
                const uint16_t port = uint16_t(45000 + t);
                auto failure = [](const char *what, const PortFetch &result, size_t want) -> std::string {
                    if (result.connectError)
                        return what + std::string(" connect: ") + std::strerror(result.connectError);
                    if (result.readError)
                        return what + std::string(" read: ") + std::strerror(result.readError);
                    return result.received < want ? what + std::string(": short") : std::string();
                };
                for (int round = 0; round < kRounds; ++round) {
                    std::string failed =
                        failure("download", abortDownloadFromPort(server, port, kBeforeTheReset), kBeforeTheReset);
                    if (failed.empty())
                        failed = failure("fetch", fetchFromPort(server, port, kBody), kBody);
                    if (failed.empty()) {
                        ++whole;
                    } else {
                        std::lock_guard lock(mutex);
                        ++failures[failed];
                    }
                }
            });
        for (auto &thread : threads)
            thread.join();
    });
    std::string seen;
    for (const auto &[what, count] : failures)
        seen += " " + what + " x" + std::to_string(count) + ";";
    EXPECT_EQ(whole.load(), kThreads * kRounds) << "failed:" << seen;
    // No socket of the kernel's waits for the acknowledgement of a FIN that
    // the old connection's client can no longer give.
    EXPECT_TRUE(
        eventually([&] { return kernelSockets(bed->clientNamespace(), "last-ack") == 0; }, std::chrono::seconds(15)))
        << kernelSockets(bed->clientNamespace(), "last-ack");
}

TEST_F(EngineNetnsTest, TheKernelsSocketOfAConnectionItsClientReplacedEnds)
{
    // The client closes its side first, so that the kernel's socket closes
    // last (LAST-ACK); the kernel's FIN and the client's reset are lost on the
    // way until the client connects again from the same port. From then on the
    // kernel's socket of the old connection resends its FIN to a client that
    // no longer has that connection: it must end, not wait for minutes.
    using vorn::helper::engine::kTcpFin;
    using vorn::helper::engine::kTcpRst;
    constexpr uint16_t kPort = 45100;
    constexpr size_t kBody = 20000;
    std::atomic<bool> replaced{false};
    std::atomic<int64_t> firstIsn{-1}; // of the client's first SYN from the port
    startEngineOnPath([&](DevicePath::Way way, const ParsedPacket &packet, std::span<const uint8_t> bytes) {
        if (way != DevicePath::Way::ToEngine || replaced)
            return true;
        const bool client = packet.sourcePort == kPort && packet.destinationPort == 80;
        if (client && packet.isSyn()) {
            // The second connection's SYN, and all after it, pass.
            const int64_t isn = vorn::helper::engine::read32(bytes.data() + packet.transportOffset + 4);
            int64_t none = -1;
            if (!firstIsn.compare_exchange_strong(none, isn) && none != isn)
                replaced = true;
        }
        const bool kernelFin = !client && packet.destinationPort != 80 && (packet.tcpFlags & kTcpFin);
        return !(kernelFin || (client && (packet.tcpFlags & kTcpRst)));
    });
    const std::string request = "GET /bytes/" + std::to_string(kBody) + " HTTP/1.1\r\nHost: test\r\n\r\n";
    bed->inClient([&] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const SocketAddress local = SocketAddress::make("0.0.0.0", kPort);
        const SocketAddress server = SocketAddress::make(NetnsBed::kRemoteV4, 80);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&local.storage), local.length()), 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&server.storage), server.length()), 0);
        ASSERT_TRUE(writeAll(fd, request.data(), request.size()));
        shutdown(fd, SHUT_WR);
        std::string reply;
        EXPECT_EQ(readUntil(fd, reply, kBody / 2, std::chrono::seconds(10)), 1);
        EXPECT_TRUE(eventually([&] { return kernelSockets(bed->clientNamespace(), "last-ack") == 1; }))
            << "the kernel's socket never closed";
        const linger immediate{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
        close(fd);
        const PortFetch fetch = fetchFromPort(server, kPort, kBody);
        EXPECT_EQ(fetch.connectError, 0) << std::strerror(fetch.connectError);
        EXPECT_EQ(fetch.readError, 0) << std::strerror(fetch.readError);
        EXPECT_EQ(fetch.received, kBody);
    });
    EXPECT_TRUE(replaced.load());
    // The kernel resends its FIN at times that double from 0.2 s: the first
    // one that the engine sees has its answer.
    EXPECT_TRUE(
        eventually([&] { return kernelSockets(bed->clientNamespace(), "last-ack") == 0; }, std::chrono::seconds(15)))
        << kernelSockets(bed->clientNamespace(), "last-ack") << " left in LAST-ACK";
}

TEST_F(EngineNetnsTest, AClientsSegmentDuringAStopIsAnsweredWithAReset)
{
    // Under load the device's queue loses some of what is written at a stop.
    // Here every reset of the kernel's is lost, and for some clients also the
    // first round of the engine's resets; their second round misses the
    // number they expect, so they must hear a reset in answer to what they
    // send. That number: from a number `from` on, the engine sees none of their
    // acknowledgements and they get only two segments' worth of what comes
    // after it, so that they expect neither the last number the engine sent
    // them nor the last they acknowledged to it. Once as is, and once with a
    // stream of datagrams keeping the device busy through the stop, so that
    // the stop's passing on of the kernel's resets never sees a quiet moment.
    constexpr int kReading = 12;
    constexpr int kMissed = 4;
    constexpr uint32_t kPassed = 3000; // bytes after `from`
    struct Missed {
        std::optional<uint32_t> from;
        bool sentBeyond = false; // the kernel sent more than the client got
        int resetsLost = 0;
    };
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "a busy device" : "a quiet device");
        std::mutex mutex;
        std::map<uint16_t, Missed> missed; // by client port
        std::atomic<bool> armed{false}, stopping{false};
        using vorn::helper::engine::kTcpRst;
        using vorn::helper::engine::read32;
        startEngineOnPath([&](DevicePath::Way way, const ParsedPacket &packet, std::span<const uint8_t> bytes) {
            const uint8_t *tcp = bytes.data() + packet.transportOffset;
            if (way == DevicePath::Way::ToEngine) {
                if (packet.destinationPort != 80) // from the kernel
                    return !(stopping && (packet.tcpFlags & kTcpRst));
                std::lock_guard lock(mutex);
                const auto found = missed.find(packet.sourcePort);
                return stopping || found == missed.end() || !found->second.from ||
                       int32_t(read32(tcp + 8) - *found->second.from) <= 0;
            }
            std::lock_guard lock(mutex);
            const auto found = missed.find(packet.destinationPort);
            const size_t data = DevicePath::tcpData(packet, bytes);
            if (!armed || found == missed.end())
                return true;
            Missed &client = found->second;
            if (stopping && (packet.tcpFlags & kTcpRst))
                return ++client.resetsLost > 2; // the first round's two
            if (data == 0)
                return true;
            const uint32_t seq = read32(tcp + 4);
            if (!client.from)
                client.from = seq;
            if (int32_t(seq + uint32_t(data) - (*client.from + kPassed)) <= 0)
                return true;
            client.sentBeyond = true;
            return false;
        });
        const std::vector<int> clients = startDownloads(kReading + kMissed);
        ASSERT_EQ(clients.size(), size_t(kReading + kMissed));
        for (int i = kReading; i < kReading + kMissed; ++i) {
            std::lock_guard lock(mutex);
            missed[localAddress(clients[size_t(i)]).port()] = {};
        }
        ClientEnds ends(
            clients,
            {.readsPerTurn = 8, .pollFor = std::chrono::milliseconds(50), .patience = std::chrono::seconds(5)});
        EXPECT_TRUE(eventually([&] {
            for (size_t i = 0; i < clients.size(); ++i)
                if (ends.received(i) <= (1u << 20))
                    return false;
            return true;
        }));
        armed = true;
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return std::all_of(missed.begin(), missed.end(), [](const auto &entry) { return entry.second.sentBeyond; });
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::atomic<bool> sending{busy};
        std::thread datagrams;
        if (busy) {
            int fd = -1;
            bed->inClient([&] { fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
            const SocketAddress to = SocketAddress::make(NetnsBed::kResolverV4, 53);
            datagrams = std::thread([&, fd, to] {
                const std::string query = dnsQuery(0x3000, "busy.example.test");
                while (sending) {
                    sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr *>(&to.storage),
                           to.length());
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                close(fd);
            });
        }
        stopping = true;
        engine.stop();
        ends.finish();
        sending = false;
        if (datagrams.joinable())
            datagrams.join();
        std::string open;
        for (size_t i = 0; i < clients.size(); ++i) {
            const int end = ends.ended(i);
            if (end != ECONNRESET && end != -1)
                open += " " + std::to_string(i) + (end ? ":" + std::string(std::strerror(end)) : "");
            close(clients[i]);
        }
        EXPECT_TRUE(open.empty()) << "clients (the last " << kMissed
                                  << " missed their table resets) without an end:" << open;
        path.reset();
        proxy.reset();
        ASSERT_TRUE(eventually([&] { return !bed->hasDevice(kDevice); }));
    }
}

TEST_F(EngineNetnsTest, TheToolEndsWithAFailureWhenItsDeviceGoesAndWithSuccessOnSigterm)
{
    Socks5Server::Options options;
    options.outgoingDevice = "en0";
    bed->inClient([&] { proxy = std::make_unique<Socks5Server>(options); });
    const std::vector<std::string> tool{VORN_TUN_ENGINE_PROGRAM, "--device", kDevice, "--proxy", proxy->url()};
    vorn::platform::ProcessResult result;
    std::thread run([&] { result = inClient(tool); });
    EXPECT_TRUE(eventually([&] { return bed->hasDevice(kDevice); }));
    EXPECT_TRUE(inClient({"ip", "link", "del", kDevice}).succeeded());
    run.join();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 1) << result.output;
    EXPECT_NE(result.output.find("the engine stopped on its own"), std::string::npos) << result.output;

    std::vector<std::string> stopped{"timeout", "--preserve-status", "-s", "TERM", "2"};
    stopped.insert(stopped.end(), tool.begin(), tool.end());
    const auto orderly = inClient(stopped);
    EXPECT_FALSE(orderly.timedOut);
    EXPECT_EQ(orderly.exitStatus, 0) << orderly.output;
}
