// The forwarding engine without a device: the test holds the other end of a
// datagram socket pair and speaks IP to the engine with hand-built packets,
// while a test SOCKS5 server on loopback sends every flow to local servers.
// Without a device there is no address to translate TCP to, so these tests
// cover configuration, UDP (its pace and fragments too) and the device's loss;
// TCP runs in the namespace tests and, without a device, in the relay and
// translation tests.
#include "helper/engine/engine.h"
#include "helper/engine/fragments.h"
#include "helper/engine/packet.h"
#include "platform/unique_fd.h"
#include "tests/netns/support/conditions.h"
#include "tests/netns/support/scripted_socks5.h"
#include "tests/netns/support/servers.h"
#include "tests/netns/support/socks5_server.h"
#include "tests/unit/helper/engine/test_packets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace vorn::helper::engine;
using vorn::helper::engine::testing::tcpPacket;
using vorn::test::DnsResponder;
using vorn::test::EchoServer;
using vorn::test::eventually;
using vorn::test::ScriptedSocks5;
using vorn::test::Socks5Server;

namespace {

IpAddress address(const std::string &text)
{
    return *IpAddress::parse(text);
}

// The test's end of the "device".
class Link {
public:
    Link()
    {
        int fds[2];
        // Sequenced packets keep each packet whole, like datagrams, and tell one
        // end when the other has gone, like a device that is deleted.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        _fd.reset(fds[0]);
        engineFd = fds[1];
    }

    void send(const std::vector<uint8_t> &packet)
    {
        ASSERT_EQ(::send(_fd.get(), packet.data(), packet.size(), 0), ssize_t(packet.size()));
    }

    // The next packet that the predicate accepts, within the time limit.
    std::optional<std::vector<uint8_t>> receive(const std::function<bool(const ParsedPacket &)> &accept,
                                                int timeoutMs = int(vorn::test::kStateDeadline.count()))
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::vector<uint8_t> buffer(70000);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{_fd.get(), POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            const ssize_t n = recv(_fd.get(), buffer.data(), buffer.size(), 0);
            if (n <= 0)
                continue;
            buffer.resize(size_t(n));
            const auto parsed = parsePacket(buffer);
            if (parsed && accept(*parsed))
                return buffer;
            buffer.resize(70000);
        }
        return std::nullopt;
    }

    // Ends the test's side, as a device that goes away.
    void closeDeviceEnd() { _fd.reset(); }

    int engineFd = -1;

private:
    vorn::platform::UniqueFd _fd;
};

// The engine's log lines, gathered from its thread.
class EngineLog {
public:
    void add(std::string_view line)
    {
        std::lock_guard lock(_mutex);
        _text.append(line).append("\n");
    }
    std::string text() const
    {
        std::lock_guard lock(_mutex);
        return _text;
    }

private:
    mutable std::mutex _mutex;
    std::string _text;
};

Config testConfig(const std::string &proxyUrl)
{
    Config config;
    config.device = "utun-test";
    config.mtu = 1500;
    config.proxy = proxyUrl;
    config.logLevel = "silent";
    return config;
}

Config testConfig(const Socks5Server &server)
{
    return testConfig(server.url());
}

class EngineTest : public ::testing::Test {
protected:
    EchoServer echo{"127.0.0.1"};
    DnsResponder dns{"127.0.0.1", 0};
    Link link;

    // Sends a DNS query from the client's address and port; whether its answer came back.
    static bool dnsRoundTrip(Link &link, const IpAddress &client, uint16_t port, const IpAddress &resolver, uint16_t id,
                             int timeoutMs = int(vorn::test::kStateDeadline.count()))
    {
        const std::string query = vorn::test::dnsQuery(id, "example.test");
        link.send(buildUdpPacket(client, port, resolver, 53, {(const uint8_t *)query.data(), query.size()}));
        const auto reply = link.receive(
            [&](const ParsedPacket &p) {
                return p.protocol == kProtocolUdp && p.source == resolver && p.destination == client &&
                       p.destinationPort == port;
            },
            timeoutMs);
        if (!reply)
            return false;
        const auto parsed = *parsePacket(*reply);
        const uint8_t *answer = reply->data() + parsed.payloadOffset;
        return parsed.payloadLength >= 2 && (answer[0] << 8 | answer[1]) == id;
    }

    // Queries from count new ports from firstPort on, one every 25 ms; how many
    // were answered, whenever the answers came (within 10 s of the last).
    static size_t answeredFromNewPorts(Link &link, const IpAddress &client, const IpAddress &resolver,
                                       uint16_t firstPort, uint16_t count)
    {
        std::set<uint16_t> answered;
        const auto collect = [&](int waitMs) {
            const auto reply = link.receive(
                [&](const ParsedPacket &p) {
                    return p.protocol == kProtocolUdp && p.source == resolver && p.destinationPort >= firstPort &&
                           p.destinationPort < firstPort + count;
                },
                waitMs);
            if (reply)
                answered.insert(parsePacket(*reply)->destinationPort);
        };
        for (uint16_t i = 0; i < count; ++i) {
            const std::string query = vorn::test::dnsQuery(uint16_t(0x300 + i), "example.test");
            link.send(buildUdpPacket(client, uint16_t(firstPort + i), resolver, 53,
                                     {(const uint8_t *)query.data(), query.size()}));
            // The next query at its time however soon the answers come.
            const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(25);
            for (auto at = std::chrono::steady_clock::now(); at < next; at = std::chrono::steady_clock::now())
                collect(int(std::chrono::ceil<std::chrono::milliseconds>(next - at).count()));
        }
        const auto deadline = std::chrono::steady_clock::now() + vorn::test::kStateDeadline;
        while (answered.size() < count && std::chrono::steady_clock::now() < deadline)
            collect(100);
        return answered.size();
    }

    Socks5Server::Options proxyOptions(bool refuse = false)
    {
        Socks5Server::Options options;
        options.refuse = refuse;
        options.redirectTcp = std::make_pair(std::string("127.0.0.1"), echo.port());
        options.redirectUdp = std::make_pair(std::string("127.0.0.1"), dns.port());
        return options;
    }
};

} // namespace

TEST(EngineConfigTest, ParsesBufferSizesProxyUrlsAndLogLevels)
{
    const std::pair<const char *, std::optional<uint64_t>> sizes[] = {
        {"", 0},
        {"4096", 4096},
        {"1k", 1024},
        {"1m", 1 << 20},
        {"2M", 2 << 20},
        {"1g", 1ull << 30},
        {"0", std::nullopt},
        {"2g", std::nullopt},
        {"m", std::nullopt},
        {"1.5m", std::nullopt},
        {"-1k", std::nullopt},
        {"1mb", std::nullopt},
        {" 1m", std::nullopt},
    };
    for (const auto &[text, expected] : sizes)
        EXPECT_EQ(parseBufferSize(text), expected) << text;

    const std::pair<const char *, const char *> urls[] = {
        {"socks5://127.0.0.1:7897", "127.0.0.1"},
        {"socks5://[::1]:1080", "::1"},
        {"socks5://localhost:1080/", "localhost"},
        {"socks5://127.0.0.1", nullptr},
        {"http://127.0.0.1:80", nullptr},
        {"socks5://u:p@127.0.0.1:1", nullptr},
        {"socks5://127.0.0.1:0", nullptr},
        {"socks5://127.0.0.1:65536", nullptr},
        {"socks5://::1:80", nullptr},
    };
    for (const auto &[url, host] : urls) {
        const auto parsed = parseProxyUrl(url);
        ASSERT_EQ(parsed.has_value(), host != nullptr) << url;
        if (host) {
            EXPECT_EQ(parsed->host, host) << url;
        }
    }

    for (const char *word : {"debug", "info", "warn", "warning", "error", "silent"})
        EXPECT_TRUE(parseLogLevel(word)) << word;
    for (const char *word : {"", "Info", "verbose", "trace", " info"})
        EXPECT_FALSE(parseLogLevel(word)) << word;
}

TEST_F(EngineTest, RefusesBadConfigurationsWithAReason)
{
    Socks5Server proxy(proxyOptions());
    struct Case {
        std::function<void(Config &)> change;
        const char *reason;
    };
    const Case cases[] = {
        {[](Config &c) { c.logLevel = "loud"; }, "unknown log level \"loud\""},
        {[](Config &c) { c.mtu = 0; }, "MTU 0 is out of range"},
        {[](Config &c) { c.mtu = 65536; }, "MTU 65536 is out of range"},
        {[](Config &c) { c.proxy = "socks4://127.0.0.1:1"; }, "invalid proxy"},
        {[](Config &c) { c.tcpSendBufferSize = "1x"; }, "invalid TCP send buffer size \"1x\""},
        {[](Config &c) { c.tcpReceiveBufferSize = "lots"; }, "invalid TCP receive buffer size"},
        {[](Config &c) { c.handshakeTimeout = std::chrono::milliseconds(0); }, "handshake time-out"},
        {[](Config &c) { c.maxConnections = 70000; }, "TCP connections"},
    };
    for (const auto &item : cases) {
        Config config = testConfig(proxy);
        item.change(config);
        Engine engine;
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
        const auto error = engine.startOnDescriptor(config, fds[0]);
        close(fds[1]);
        ASSERT_TRUE(error);
        EXPECT_NE(error->find(item.reason), std::string::npos) << *error;
        EXPECT_FALSE(engine.running());
    }
    Engine invalidName;
    Config config = testConfig(proxy);
    config.device = "a/b";
    EXPECT_TRUE(invalidName.start(config));
}

TEST_F(EngineTest, SurvivesMalformedPacketsAndUnknownProtocols)
{
    Socks5Server proxy(proxyOptions());
    Engine engine;
    ASSERT_FALSE(engine.startOnDescriptor(testConfig(proxy), link.engineFd));
    const IpAddress client = address("198.18.0.1"), remote = address("203.0.113.7");
    const auto good = tcpPacket(client, 40200, remote, 80, 1, 0, kTcpSyn);
    auto mutate = [&](std::function<void(std::vector<uint8_t> &)> change, std::vector<uint8_t> base = {}) {
        if (base.empty())
            base = good;
        change(base);
        return base;
    };
    const auto good6 = tcpPacket(address("fdfe:dcba:9876::1"), 40201, address("2001:db8::7"), 80, 1, 0, kTcpSyn);
    const std::vector<std::vector<uint8_t>> bad = {
        {},
        {0x45},
        mutate([](auto &p) { p.resize(19); }),             // truncated IPv4 header
        mutate([](auto &p) { p[0] = 0x44; }),              // header length below 20
        mutate([](auto &p) { p[0] = 0x4f; }),              // header length beyond the packet
        mutate([](auto &p) { p[3] = uint8_t(p[3] + 8); }), // total length beyond the packet
        mutate([](auto &p) { p[10] ^= 0xff; }),            // header checksum
        mutate([](auto &p) {
            p.resize(30);
            p[3] = 30;
        }),                                    // TCP header cut short
        mutate([](auto &p) { p[32] = 0xf0; }), // TCP data offset beyond the packet
        mutate([](auto &p) {
            p[9] = 1;
            p[10] = p[11] = 0;
        }),                                                        // ICMP (header checksum now wrong too)
        mutate([](auto &p) { p[0] = 0x75; }),                      // IP version 7
        mutate([](auto &p) { p.resize(39); }, good6),              // truncated IPv6 header
        mutate([](auto &p) { p[5] = uint8_t(p[5] + 40); }, good6), // IPv6 payload length beyond the packet
        mutate([](auto &p) { p[6] = 253; }, good6),                // unknown next header
        mutate([](auto &p) { p[6] = 58; }, good6),                 // ICMPv6
        mutate([](auto &p) { p[56] ^= 0x55; }, good6),             // TCP checksum (the stack drops it)
        mutate([](auto &p) { p[6] = 0x20; }),                      // IPv4 fragment
    };
    for (const auto &packet : bad)
        link.send(packet);
    // A datagram with a broken checksum, and random bytes.
    auto udp = buildUdpPacket(client, 5353, remote, 53, std::vector<uint8_t>(10, 7));
    udp.back() ^= 1;
    link.send(udp);
    std::vector<uint8_t> noise(1400);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 7919 >> 3);
    for (uint8_t version : {0x45, 0x60, 0x00}) {
        noise[0] = version;
        link.send(noise);
    }
    // None of that took a flow or an association; a sound datagram still goes through.
    EXPECT_TRUE(dnsRoundTrip(link, client, 5354, address("198.51.100.53"), 0x77));
    const Stats stats = engine.stats();
    EXPECT_GE(stats.packetsDropped, 16u);
    EXPECT_EQ(stats.stackConnections, 0u);
    EXPECT_EQ(stats.udpAssociations, 1u);
    EXPECT_TRUE(engine.running());
}

TEST_F(EngineTest, ASegmentOfNoConnectionIsAnsweredWithAReset)
{
    Socks5Server proxy(proxyOptions());
    Engine engine;
    ASSERT_FALSE(engine.startOnDescriptor(testConfig(proxy), link.engineFd));
    // A client that still holds a connection the engine no longer knows hears at once that it is gone.
    const IpAddress client = address("198.18.0.1"), remote = address("203.0.113.7");
    link.send(tcpPacket(client, 40300, remote, 80, 100, 777, kTcpAck | 0x08, "late"));
    const auto reset = link.receive([&](const ParsedPacket &p) {
        return p.protocol == kProtocolTcp && p.source == remote && p.destination == client &&
               p.destinationPort == 40300;
    });
    ASSERT_TRUE(reset);
    const auto parsed = *parsePacket(*reset);
    EXPECT_EQ(parsed.tcpFlags, kTcpRst);
    EXPECT_EQ(vorn::helper::engine::testing::read32(reset->data() + parsed.transportOffset + 4), 777u);
}

TEST_F(EngineTest, RelaysUdpThroughOneAssociationPerClientPort)
{
    Socks5Server proxy(proxyOptions());
    Engine engine;
    // The engine's own account (new associations and why any ended), shown when
    // the counts are off: it tells an engine fault from a stray client.
    auto log = std::make_shared<EngineLog>();
    Config config = testConfig(proxy);
    config.logLevel = "debug";
    config.logSink = [log](std::string_view line) { log->add(line); };
    ASSERT_FALSE(engine.startOnDescriptor(config, link.engineFd));
    for (const char *pair : {"198.18.0.1|198.51.100.53", "fdfe:dcba:9876::1|2001:db8::53"}) {
        const std::string text(pair);
        const IpAddress client = address(text.substr(0, text.find('|')));
        const IpAddress resolver = address(text.substr(text.find('|') + 1));
        for (uint16_t id : {0x1234, 0x4321}) {
            const std::string query = vorn::test::dnsQuery(id, "example.test");
            link.send(buildUdpPacket(client, 5353, resolver, 53, {(const uint8_t *)query.data(), query.size()}));
            const auto reply = link.receive([&](const ParsedPacket &p) {
                return p.protocol == kProtocolUdp && p.source == resolver && p.sourcePort == 53 &&
                       p.destination == client && p.destinationPort == 5353;
            });
            ASSERT_TRUE(reply) << text;
            const auto parsed = *parsePacket(*reply);
            ASSERT_GE(parsed.payloadLength, query.size() + 16);
            const uint8_t *dnsReply = reply->data() + parsed.payloadOffset;
            EXPECT_EQ(dnsReply[0] << 8 | dnsReply[1], id);
            EXPECT_EQ(dnsReply[parsed.payloadLength - 1], 1); // 192.0.2.1
        }
    }
    EXPECT_EQ(proxy.udpAssociations(), 2) << log->text();
    EXPECT_EQ(engine.stats().udpAssociations, 2u) << log->text();
    EXPECT_EQ(dns.answered(), 4);
}

TEST_F(EngineTest, StopsWithOpenAssociationsAndStartsAgain)
{
    Socks5Server proxy(proxyOptions());
    for (int round = 0; round < 2; ++round) {
        Link roundLink;
        Engine engine;
        ASSERT_FALSE(engine.startOnDescriptor(testConfig(proxy), roundLink.engineFd));
        Engine second;
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
        EXPECT_TRUE(second.startOnDescriptor(testConfig(proxy), fds[0])); // one engine at a time
        close(fds[1]);
        EXPECT_TRUE(
            dnsRoundTrip(roundLink, address("198.18.0.1"), uint16_t(5300 + round), address("198.51.100.53"), 1));
        engine.stop();
        EXPECT_FALSE(engine.running());
        EXPECT_EQ(engine.stats().udpAssociations, 0u);
    }
}

TEST_F(EngineTest, ANewPortTakesThePlaceOfAFinishedQueryWhileExchangesThatTalkKeepTheirs)
{
    Socks5Server proxy(proxyOptions());
    Config config = testConfig(proxy);
    config.maxUdpAssociations = 8;
    Engine engine;
    ASSERT_FALSE(engine.startOnDescriptor(config, link.engineFd));
    const IpAddress client = address("198.18.0.1");
    const auto resolver = [](int i) { return address("198.51.100." + std::to_string(50 + i)); };
    uint16_t id = 1;
    // Two ports that talk (three questions each) towards each of the first
    // two destinations: the first's quarter of the table is full, and as they
    // are not quiet, a third port towards it finds no room.
    const uint16_t talkers[] = {20000, 20001, 21000, 21001};
    for (const uint16_t port : talkers)
        for (int question = 0; question < 3; ++question)
            EXPECT_TRUE(dnsRoundTrip(link, client, port, resolver(port / 1000 - 20), id++)) << port;
    EXPECT_FALSE(dnsRoundTrip(link, client, 20002, resolver(0), id++, 300));
    // Four queries of one question each fill the table.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(dnsRoundTrip(link, client, uint16_t(22000 + i), resolver(2 + i), id++)) << i;
    EXPECT_EQ(engine.stats().udpAssociations, 8u);
    // A moment after their answers, the queries give their places to new
    // ports; the exchanges that talk keep theirs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(dnsRoundTrip(link, client, uint16_t(30000 + i), resolver(6 + i), id++)) << i;
    for (const uint16_t port : talkers)
        EXPECT_TRUE(dnsRoundTrip(link, client, port, resolver(port / 1000 - 20), id++)) << port;
    const Stats stats = engine.stats();
    EXPECT_EQ(stats.udpTableFull, 1u);
    EXPECT_EQ(stats.udpEvicted, 4u);
    EXPECT_EQ(stats.udpAssociations, 8u);
    EXPECT_EQ(proxy.udpAssociations(), 12); // none opened again for the exchanges
}

// Sends a datagram from a new source port at the pace, until stopped, towards
// target or, with a spread, towards that many addresses from target on in turn
// (up to 65,536: the last two bytes count on).
class NewPortFlood {
public:
    NewPortFlood(Link &link, const IpAddress &target, double perSecond, uint32_t spread = 1)
        : _thread([this, &link, target, perSecond, spread] {
              const IpAddress client = address("198.18.0.1");
              const std::vector<uint8_t> payload(8, 0x5a);
              const auto start = std::chrono::steady_clock::now();
              uint32_t sent = 0;
              while (!_stop) {
                  const double elapsed =
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                  for (; sent < uint32_t(elapsed * perSecond); ++sent) {
                      IpAddress to = target;
                      const uint32_t offset = sent % spread;
                      to.bytes[2] = uint8_t(to.bytes[2] + (offset >> 8));
                      to.bytes[3] = uint8_t(to.bytes[3] + offset);
                      link.send(buildUdpPacket(client, uint16_t(40000 + sent % 20000), to, 9, payload));
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~NewPortFlood()
    {
        _stop = true;
        _thread.join();
    }

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

TEST_F(EngineTest, AnAssociationLivesForItsIdleTimeOutWhateverTheChurnOfNewPorts)
{
    // A server that answers at least 7 s after the question, once more ports
    // than the table held before (1,024) have opened since, at 190 a second
    // towards many destinations, under the pace: the answer still finds its
    // way back.
    vorn::platform::UniqueFd server(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof bound;
    ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr *>(&bound), sizeof bound), 0);
    getsockname(server.get(), reinterpret_cast<sockaddr *>(&bound), &length);
    Socks5Server::Options options = proxyOptions();
    options.redirectUdp = std::make_pair(std::string("127.0.0.1"), ntohs(bound.sin_port));
    Socks5Server proxy(options);
    Config config = testConfig(proxy);
    // Few enough that where the descriptors are short they leave the table whole.
    config.maxConnections = 1024;
    // Neither the question nor the churn is answered before the end: all live
    // for the idle time-out here (the shorter one of the unanswered is tested
    // with a resolver below).
    config.udpUnansweredTimeout = config.udpIdleTimeout;
    Engine engine;
    ASSERT_FALSE(engine.startOnDescriptor(config, link.engineFd));
    const IpAddress client = address("198.18.0.1"), peer = address("203.0.113.5");
    const std::string question = "answer me later";
    link.send(buildUdpPacket(client, 5000, peer, 4433, {(const uint8_t *)question.data(), question.size()}));
    sockaddr_storage asker{};
    {
        NewPortFlood flood(link, address("203.0.113.10"), 190, 200);
        // The question, among the flood's datagrams.
        std::vector<uint8_t> buffer(2048);
        const auto deadline = std::chrono::steady_clock::now() + vorn::test::kStateDeadline;
        bool asked = false;
        while (!asked && std::chrono::steady_clock::now() < deadline) {
            socklen_t askerLength = sizeof asker;
            const ssize_t n = recvfrom(server.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr *>(&asker), &askerLength);
            if (n < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            asked = n == ssize_t(question.size()) && std::equal(question.begin(), question.end(), buffer.begin());
        }
        ASSERT_TRUE(asked);
        std::this_thread::sleep_for(std::chrono::seconds(7));
        // A loaded machine sends fewer in that time: the flood goes on until they were opened.
        ASSERT_TRUE(eventually([&] { return proxy.udpAssociations() > 1024; })) << proxy.udpAssociations();
        const std::string answer = "here you are";
        sendto(server.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&asker),
               sizeof(sockaddr_in));
        const auto reply = link.receive([&](const ParsedPacket &p) {
            return p.protocol == kProtocolUdp && p.source == peer && p.destinationPort == 5000;
        });
        EXPECT_TRUE(reply);
    }
    EXPECT_EQ(engine.stats().udpTableFull, 0u);
}

TEST_F(EngineTest, AResolverTakingANewPortPerQueryIsAnsweredUnderAFloodTowardsAnotherDestination)
{
    Socks5Server proxy(proxyOptions());
    Engine engine;
    ASSERT_FALSE(engine.startOnDescriptor(testConfig(proxy), link.engineFd));
    const IpAddress client = address("198.18.0.1"), resolver = address("198.51.100.53");
    NewPortFlood flood(link, address("203.0.113.9"), 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // past the first burst
    EXPECT_EQ(answeredFromNewPorts(link, client, resolver, 20000, 40), 40u);
    EXPECT_GT(engine.stats().udpRateLimited, 0u); // the flood was held to its share
}

TEST_F(EngineTest, AResolverTakingANewPortPerQueryIsAnsweredUnderAFloodOverManyHostsThatNeverAnswer)
{
    // The flood's datagrams are too short for the responder, so none is ever
    // answered, whether it goes to a new host each time or to the same hosts in
    // turn. The resolver is asked once before the flood begins, or first while
    // the flood holds associations towards each of its hosts (that query goes
    // before the flood's); then from a new port each time.
    struct Case {
        const char *what;
        uint32_t spread;
        bool answeredBefore;
    };
    const Case cases[] = {{"a new host each time", 60000, true}, {"50 hosts in turn", 50, false}};
    const IpAddress client = address("198.18.0.1"), resolver = address("198.51.100.53");
    for (const Case &item : cases) {
        SCOPED_TRACE(item.what);
        Socks5Server proxy(proxyOptions());
        Link caseLink;
        Config config = testConfig(proxy);
        config.udpUnansweredTimeout = std::chrono::seconds(3);
        // Half the usual pace: the test's proxy sets up as many sessions a
        // second even on a loaded machine, so that none waits long.
        config.udpNewAssociationsPerSecond = config.udpNewAssociationsBurst = 100;
        Engine engine;
        ASSERT_FALSE(engine.startOnDescriptor(config, caseLink.engineFd));
        if (item.answeredBefore) {
            EXPECT_TRUE(dnsRoundTrip(caseLink, client, 19999, resolver, 0x2ff));
        }
        const auto started = std::chrono::steady_clock::now();
        NewPortFlood flood(caseLink, address("203.0.113.0"), 2000, item.spread);
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // past the first burst
        if (!item.answeredBefore) {
            EXPECT_TRUE(dnsRoundTrip(caseLink, client, 19999, resolver, 0x2ff));
        }
        EXPECT_EQ(answeredFromNewPorts(caseLink, client, resolver, 20000, 40), 40u);
        // The flood's associations end 3 s after they opened: beside the
        // resolver's, the proxy holds what the pace opens in that time, one
        // sweep (a second) and a second more for it to see them end, not all
        // that the flood opened.
        std::this_thread::sleep_until(started + std::chrono::seconds(9));
        const double paced = config.udpNewAssociationsBurst +
                             config.udpNewAssociationsPerSecond *
                                 (std::chrono::duration<double>(config.udpUnansweredTimeout).count() + 2);
        EXPECT_LE(proxy.openClients(), int(paced) + 41);
        EXPECT_GE(proxy.openClients(), 40);                  // the answered keep theirs for the idle time-out
        EXPECT_GT(proxy.udpAssociations(), int(paced) + 41); // it opened more than that
    }
}

TEST_F(EngineTest, MulticastAndBroadcastGetNoAssociation)
{
    Socks5Server proxy(proxyOptions());
    Engine engine;
    ASSERT_FALSE(engine.startOnDescriptor(testConfig(proxy), link.engineFd));
    const std::vector<uint8_t> payload(16, 1);
    const std::pair<const char *, const char *> flows[] = {
        {"198.18.0.1", "224.0.0.251"},     {"198.18.0.1", "239.255.255.250"},  {"198.18.0.1", "255.255.255.255"},
        {"fdfe:dcba:9876::1", "ff02::fb"}, {"fdfe:dcba:9876::1", "ff05::1:3"},
    };
    for (const auto &[source, destination] : flows)
        link.send(buildUdpPacket(address(source), 5353, address(destination), 5353, payload));
    // The engine reads in order: once the last datagram is answered, the rest were read.
    EXPECT_TRUE(dnsRoundTrip(link, address("198.18.0.1"), 5000, address("198.51.100.53"), 9));
    EXPECT_EQ(engine.stats().udpAssociations, 1u);
    EXPECT_EQ(proxy.udpAssociations(), 1);
    EXPECT_GE(engine.stats().packetsDropped, 5u);
}

TEST_F(EngineTest, AssociationsTakeAnswersCutIntoPiecesAndTimeOutOnSilence)
{
    const IpAddress client = address("198.18.0.1"), resolver = address("198.51.100.53");
    for (size_t piece : {1, 3, 6}) {
        ScriptedSocks5::Script script;
        script.pieces = {piece};
        ScriptedSocks5 proxy(script);
        Link pieceLink;
        Config config = testConfig(proxy.url());
        Engine engine;
        ASSERT_FALSE(engine.startOnDescriptor(config, pieceLink.engineFd));
        // The scripted relay echoes the datagram: it comes back as the answer.
        EXPECT_TRUE(dnsRoundTrip(pieceLink, client, 5353, resolver, uint16_t(piece))) << piece;
        EXPECT_EQ(proxy.ready(), 1);
        EXPECT_EQ(engine.stats().udpAssociations, 1u);
    }
    ScriptedSocks5::Script silent;
    silent.answer = false;
    ScriptedSocks5 proxy(silent);
    Config config = testConfig(proxy.url());
    config.handshakeTimeout = std::chrono::milliseconds(200);
    Engine engine;
    ASSERT_FALSE(engine.startOnDescriptor(config, link.engineFd));
    EXPECT_FALSE(dnsRoundTrip(link, client, 5353, resolver, 1, 100));
    EXPECT_TRUE(eventually([&] { return proxy.connections() == 1 && engine.stats().udpAssociations == 0; }));
}

TEST_F(EngineTest, LosingTheDeviceStopsTheEngineWithOneLogLine)
{
    Socks5Server proxy(proxyOptions());
    auto log = std::make_shared<EngineLog>();
    Config config = testConfig(proxy);
    config.logLevel = "error";
    config.logSink = [log](std::string_view line) { log->add(line); };
    Engine engine;
    ASSERT_FALSE(engine.startOnDescriptor(config, link.engineFd));
    EXPECT_TRUE(dnsRoundTrip(link, address("198.18.0.1"), 5353, address("198.51.100.53"), 1));
    link.closeDeviceEnd();
    EXPECT_TRUE(eventually([&] { return !engine.running(); }));
    const std::string text = log->text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("utun-test was closed; the engine stops"), std::string::npos) << text;
    engine.stop();
    EXPECT_EQ(log->text(), text);
}

TEST_F(EngineTest, RaisesItsDescriptorLimitToWhatItsCapsNeed)
{
    Socks5Server proxy(proxyOptions());
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 512);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    Config config = testConfig(proxy);
    config.maxConnections = 1000;
    config.maxUdpAssociations = 100;
    Engine engine;
    ASSERT_FALSE(engine.startOnDescriptor(config, link.engineFd));
    rlimit raised{};
    getrlimit(RLIMIT_NOFILE, &raised);
    // Two sockets and two pipes per connection, a socket pair per association, and some to spare;
    // where the hard limit is lower (and cannot be raised), up to it.
    EXPECT_GE(raised.rlim_cur, std::min<rlim_t>(1000 * 6 + 100 * 2, saved.rlim_max));
    engine.stop();
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(EngineTest, NewAssociationsArePacedWithAShareForEachDestinationAndTheFirstDropIsLogged)
{
    Socks5Server proxy(proxyOptions());
    auto log = std::make_shared<EngineLog>();
    Config config = testConfig(proxy);
    config.logLevel = "warn";
    config.logSink = [log](std::string_view line) { log->add(line); };
    config.udpNewAssociationsBurst = 4;
    config.udpNewAssociationsPerSecond = 0.001; // none more within the test
    config.maxUdpAssociations = 100;            // its quarter holds no fewer than the pace lets in
    Engine engine;
    ASSERT_FALSE(engine.startOnDescriptor(config, link.engineFd));
    const IpAddress client = address("198.18.0.1");
    const IpAddress first = address("198.51.100.53"), second = address("198.51.100.54"),
                    third = address("198.51.100.55");
    // Each destination may take half of the burst; new ports beyond it get
    // nothing while the ports that have an association still do. The engine
    // takes datagrams in order: once a later answer is there, the new ports'
    // datagrams before it have been dropped.
    struct Step {
        uint16_t port;
        const IpAddress &destination;
        bool answered;
    };
    const Step steps[] = {{6001, first, true},  {6002, first, true},   {6003, first, false},
                          {6004, second, true}, {6001, first, true},   {6005, second, true},
                          {6006, third, false}, {6007, second, false}, {6004, second, true}};
    uint16_t id = 1;
    for (const Step &step : steps) {
        if (step.answered) {
            EXPECT_TRUE(dnsRoundTrip(link, client, step.port, step.destination, id++)) << step.port;
            continue;
        }
        const std::string query = vorn::test::dnsQuery(id++, "example.test");
        link.send(
            buildUdpPacket(client, step.port, step.destination, 53, {(const uint8_t *)query.data(), query.size()}));
    }
    const Stats stats = engine.stats();
    EXPECT_EQ(stats.udpRateLimited, 3u);
    EXPECT_EQ(stats.udpAssociations, 4u);
    EXPECT_EQ(proxy.udpAssociations(), 4);
    const std::string text = log->text();
    const std::string line = "udp: more than 0.001 new associations a second";
    const size_t found = text.find(line);
    EXPECT_NE(found, std::string::npos) << text;
    EXPECT_EQ(text.find(line, found + 1), std::string::npos) << text;
}

TEST_F(EngineTest, DatagramsLargerThanTheMtuArriveWholeBothWays)
{
    // The scripted relay echoes each datagram: a datagram sent in fragments is
    // relayed whole, and its echo, larger than the MTU, comes back in fragments.
    ScriptedSocks5 proxy(ScriptedSocks5::Script{});
    Engine engine;
    ASSERT_FALSE(engine.startOnDescriptor(testConfig(proxy.url()), link.engineFd));
    const std::pair<const char *, const char *> pairs[] = {{"198.18.0.1", "203.0.113.53"},
                                                           {"fdfe:dcba:9876::1", "2001:db8::53"}};
    for (const auto &[clientText, peerText] : pairs) {
        SCOPED_TRACE(clientText);
        const IpAddress client = address(clientText), peer = address(peerText);
        std::vector<uint8_t> payload(4000);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = uint8_t(i * 13 + client.family);
        const auto pieces = fragmentPacket(buildUdpPacket(client, 7000, peer, 53, payload), 1500);
        ASSERT_EQ(pieces.size(), 3u);
        for (auto at = pieces.rbegin(); at != pieces.rend(); ++at)
            link.send(*at);
        Reassembler reassembler;
        std::optional<std::vector<uint8_t>> answer;
        for (int i = 0; i < 3 && !answer; ++i) {
            const auto piece = link.receive([](const ParsedPacket &p) { return p.fragment || p.protocol == 44; });
            ASSERT_TRUE(piece);
            EXPECT_LE(piece->size(), 1500u);
            answer = reassembler.add(*piece, {});
        }
        ASSERT_TRUE(answer);
        const auto parsed = parsePacket(*answer);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->source, peer);
        EXPECT_EQ(parsed->sourcePort, 53);
        EXPECT_EQ(parsed->destinationPort, 7000);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), answer->begin() + long(parsed->payloadOffset),
                               answer->begin() + long(parsed->payloadOffset + parsed->payloadLength)));
        EXPECT_EQ(parsed->payloadLength, payload.size());
    }
}
