// The forwarding engine without a device: the test holds the other end of a
// datagram socket pair and speaks IP to the engine with hand-built packets,
// while a test SOCKS5 server on loopback sends every flow to local servers.
#include "helper/engine/engine.h"
#include "helper/engine/packet.h"
#include "tests/netns/support/servers.h"
#include "tests/netns/support/socks5_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vorn::helper::engine;
using vorn::test::DnsResponder;
using vorn::test::EchoServer;
using vorn::test::Socks5Server;

namespace {

IpAddress address(const std::string &text) { return *IpAddress::parse(text); }

uint32_t read32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void write16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void write32(uint8_t *p, uint32_t v)
{
    write16(p, uint16_t(v >> 16));
    write16(p + 2, uint16_t(v));
}

// An IP packet carrying one TCP segment, checksums filled in.
std::vector<uint8_t> tcpPacket(const IpAddress &source, uint16_t sourcePort, const IpAddress &destination,
                               uint16_t destinationPort, uint32_t seq, uint32_t ack, uint8_t flags,
                               const std::string &payload = {})
{
    const size_t ipHeader = source.family == 4 ? 20 : 40;
    std::vector<uint8_t> out(ipHeader + 20 + payload.size(), 0);
    uint8_t *ip = out.data();
    uint8_t *tcp = ip + ipHeader;
    write16(tcp, sourcePort);
    write16(tcp + 2, destinationPort);
    write32(tcp + 4, seq);
    write32(tcp + 8, ack);
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    write16(tcp + 14, 65535);
    std::memcpy(tcp + 20, payload.data(), payload.size());
    write16(tcp + 16, transportChecksum(source, destination, kProtocolTcp, {tcp, 20 + payload.size()}));
    if (source.family == 4) {
        ip[0] = 0x45;
        write16(ip + 2, uint16_t(out.size()));
        ip[8] = 64;
        ip[9] = kProtocolTcp;
        std::memcpy(ip + 12, source.bytes.data(), 4);
        std::memcpy(ip + 16, destination.bytes.data(), 4);
        // The header checksum: a UDP-style sum over the header alone.
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += uint32_t(ip[i] << 8 | ip[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        write16(ip + 10, uint16_t(~sum));
    } else {
        ip[0] = 0x60;
        write16(ip + 4, uint16_t(20 + payload.size()));
        ip[6] = kProtocolTcp;
        ip[7] = 64;
        std::memcpy(ip + 8, source.bytes.data(), 16);
        std::memcpy(ip + 24, destination.bytes.data(), 16);
    }
    return out;
}

struct Segment {
    ParsedPacket packet;
    uint32_t seq = 0;
    std::string payload;
};

// The test's end of the "device".
class Link {
public:
    Link()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
        _fd = fds[0];
        engineFd = fds[1];
    }
    ~Link() { close(_fd); }

    void send(const std::vector<uint8_t> &packet) { ASSERT_EQ(::send(_fd, packet.data(), packet.size(), 0), ssize_t(packet.size())); }

    // The next packet that the predicate accepts, within the time limit.
    std::optional<std::vector<uint8_t>> receive(const std::function<bool(const ParsedPacket &)> &accept,
                                                int timeoutMs = 5000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::vector<uint8_t> buffer(70000);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{_fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            const ssize_t n = recv(_fd, buffer.data(), buffer.size(), 0);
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

    std::optional<Segment> receiveTcp(const IpAddress &from, uint16_t fromPort, uint8_t flags, int timeoutMs = 5000)
    {
        const auto packet = receive(
            [&](const ParsedPacket &p) {
                return p.protocol == kProtocolTcp && p.source == from && p.sourcePort == fromPort &&
                       (p.tcpFlags & flags) == flags;
            },
            timeoutMs);
        if (!packet)
            return std::nullopt;
        Segment out;
        out.packet = *parsePacket(*packet);
        const uint8_t *tcp = packet->data() + out.packet.transportOffset;
        out.seq = read32(tcp + 4);
        const size_t dataStart = out.packet.transportOffset + size_t(tcp[12] >> 4) * 4;
        out.payload.assign(packet->begin() + long(dataStart), packet->begin() + long(out.packet.length));
        return out;
    }

    int engineFd = -1;

private:
    int _fd = -1;
};

// A client connection spoken in raw segments.
struct RawClient {
    Link &link;
    IpAddress source;
    uint16_t sourcePort;
    IpAddress destination;
    uint16_t destinationPort;
    uint32_t seq = 1000;
    uint32_t ack = 0;

    // SYN, SYN-ACK, ACK; false when no SYN-ACK comes.
    bool handshake()
    {
        link.send(tcpPacket(source, sourcePort, destination, destinationPort, seq, 0, kTcpSyn));
        const auto synAck = link.receiveTcp(destination, destinationPort, kTcpSyn | kTcpAck);
        if (!synAck)
            return false;
        ++seq;
        ack = synAck->seq + 1;
        link.send(tcpPacket(source, sourcePort, destination, destinationPort, seq, ack, kTcpAck));
        return true;
    }

    void sendData(const std::string &data)
    {
        link.send(tcpPacket(source, sourcePort, destination, destinationPort, seq, ack, kTcpAck | 0x08, data));
        seq += uint32_t(data.size());
    }

    // Collects payload from the destination until `size` bytes arrived.
    std::string receiveData(size_t size)
    {
        std::string out;
        while (out.size() < size) {
            const auto segment = link.receiveTcp(destination, destinationPort, kTcpAck);
            if (!segment)
                break;
            if (segment->payload.empty() || segment->seq != ack)
                continue;
            out += segment->payload;
            ack += uint32_t(segment->payload.size());
            link.send(tcpPacket(source, sourcePort, destination, destinationPort, seq, ack, kTcpAck));
        }
        return out;
    }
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

Config testConfig(const Socks5Server &server)
{
    Config config;
    config.device = "utun-test";
    config.mtu = 1500;
    config.proxy = server.url();
    config.logLevel = "silent";
    return config;
}

class EngineTest : public ::testing::Test {
protected:
    EchoServer echo{"127.0.0.1"};
    DnsResponder dns{"127.0.0.1", 0};
    Link link;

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
        {"", 0}, {"4096", 4096}, {"1k", 1024}, {"1m", 1 << 20}, {"2M", 2 << 20}, {"1g", 1ull << 30},
        {"0", std::nullopt}, {"2g", std::nullopt}, {"m", std::nullopt}, {"1.5m", std::nullopt},
        {"-1k", std::nullopt}, {"1mb", std::nullopt}, {" 1m", std::nullopt},
    };
    for (const auto &[text, expected] : sizes)
        EXPECT_EQ(parseBufferSize(text), expected) << text;

    const std::pair<const char *, const char *> urls[] = {
        {"socks5://127.0.0.1:7897", "127.0.0.1"}, {"socks5://[::1]:1080", "::1"}, {"socks5://localhost:1080/", "localhost"},
        {"socks5://127.0.0.1", nullptr},          {"http://127.0.0.1:80", nullptr}, {"socks5://u:p@127.0.0.1:1", nullptr},
        {"socks5://127.0.0.1:0", nullptr},        {"socks5://127.0.0.1:65536", nullptr}, {"socks5://::1:80", nullptr},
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

TEST_F(EngineTest, AcceptsConnectionsToAnyAddressAndPortAndRelaysThroughSocks)
{
    Socks5Server proxy(proxyOptions());
    Engine engine;
    ASSERT_FALSE(engine.startOnDescriptor(testConfig(proxy), link.engineFd));
    struct Case {
        const char *client;
        const char *destination;
        uint16_t port;
        const char *counted;
    };
    const Case cases[] = {
        {"198.18.0.1", "203.0.113.5", 80, "203.0.113.5:80"},
        {"198.18.0.1", "192.0.2.77", 5555, "192.0.2.77:5555"},
        {"fdfe:dcba:9876::1", "2001:db8::5", 443, "[2001:db8::5]:443"},
        {"fdfe:dcba:9876::1", "2001:db8::6", 443, "[2001:db8::6]:443"}, // same port, second address
    };
    uint16_t sourcePort = 40000;
    for (const auto &item : cases) {
        RawClient client{link, address(item.client), sourcePort++, address(item.destination), item.port};
        ASSERT_TRUE(client.handshake()) << item.destination;
        client.sendData("ping " + std::string(item.destination));
        EXPECT_EQ(client.receiveData(5 + std::strlen(item.destination)), "ping " + std::string(item.destination));
        EXPECT_EQ(proxy.connectsByDestination()[item.counted], 1) << item.counted;
    }
    EXPECT_EQ(engine.stats().tcpAccepted, 4u);
    EXPECT_EQ(engine.stats().listeners, 3u);
}

TEST_F(EngineTest, ASocksRefusalResetsTheClient)
{
    Socks5Server proxy(proxyOptions(true));
    Engine engine;
    ASSERT_FALSE(engine.startOnDescriptor(testConfig(proxy), link.engineFd));
    RawClient client{link, address("198.18.0.1"), 40100, address("203.0.113.9"), 80};
    ASSERT_TRUE(client.handshake());
    EXPECT_TRUE(link.receiveTcp(client.destination, 80, kTcpRst));
    EXPECT_EQ(engine.stats().tcpFailed, 1u);
    EXPECT_EQ(engine.stats().tcpConnections, 0u);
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
        mutate([](auto &p) { p.resize(19); }),                 // truncated IPv4 header
        mutate([](auto &p) { p[0] = 0x44; }),                  // header length below 20
        mutate([](auto &p) { p[0] = 0x4f; }),                  // header length beyond the packet
        mutate([](auto &p) { p[3] = uint8_t(p[3] + 8); }),     // total length beyond the packet
        mutate([](auto &p) { p[10] ^= 0xff; }),                // header checksum
        mutate([](auto &p) { p.resize(30); p[3] = 30; }),      // TCP header cut short
        mutate([](auto &p) { p[32] = 0xf0; }),                 // TCP data offset beyond the packet
        mutate([](auto &p) { p[9] = 1; p[10] = p[11] = 0; }),  // ICMP (header checksum now wrong too)
        mutate([](auto &p) { p[0] = 0x75; }),                  // IP version 7
        mutate([](auto &p) { p.resize(39); }, good6),          // truncated IPv6 header
        mutate([](auto &p) { p[5] = uint8_t(p[5] + 40); }, good6), // IPv6 payload length beyond the packet
        mutate([](auto &p) { p[6] = 253; }, good6),            // unknown next header
        mutate([](auto &p) { p[6] = 58; }, good6),             // ICMPv6
        mutate([](auto &p) { p[56] ^= 0x55; }, good6),         // TCP checksum (the stack drops it)
        mutate([](auto &p) { p[6] = 0x20; }),                  // IPv4 fragment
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
    // None of that took a connection; a sound SYN still works. (The SYN with a
    // broken checksum made a listener before the stack dropped it.)
    RawClient after{link, client, 40202, remote, 81};
    ASSERT_TRUE(after.handshake());
    after.sendData("still here");
    EXPECT_EQ(after.receiveData(10), "still here");
    const Stats stats = engine.stats();
    EXPECT_GE(stats.packetsDropped, 16u);
    EXPECT_EQ(stats.listeners, 2u);
    EXPECT_EQ(stats.tcpAccepted, 1u);
    EXPECT_TRUE(engine.running());
}

TEST_F(EngineTest, SynFloodBeyondTheCapIsDropped)
{
    Socks5Server proxy(proxyOptions());
    Config config = testConfig(proxy);
    config.maxConnections = 32;
    Engine engine;
    ASSERT_FALSE(engine.startOnDescriptor(config, link.engineFd));
    const IpAddress client = address("198.18.0.1");
    for (uint32_t i = 0; i < 2000; ++i) {
        IpAddress remote = address("203.0.113.0");
        remote.bytes[3] = uint8_t(i % 250 + 1);
        link.send(tcpPacket(client, uint16_t(10000 + i), remote, uint16_t(1 + i % 300), i * 7, 0, kTcpSyn));
    }
    // The engine reads the device in order: once the datagram sent last has
    // opened its association, every SYN before it has been read.
    const std::vector<uint8_t> marker(4, 0);
    link.send(buildUdpPacket(client, 5353, address("203.0.113.53"), 53, marker));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (engine.stats().udpAssociations == 0 && std::chrono::steady_clock::now() < deadline)
        link.receive([](const ParsedPacket &) { return true; }, 10);
    const Stats stats = engine.stats();
    ASSERT_EQ(stats.udpAssociations, 1u);
    EXPECT_LE(stats.stackConnections, 32u);
    EXPECT_GE(stats.synDropped, 2000u - 32u);
    EXPECT_LE(stats.listeners, 300u);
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

TEST_F(EngineTest, StopsWithOpenConnectionsAndStartsAgain)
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
        RawClient client{roundLink, address("198.18.0.1"), uint16_t(40300 + round), address("203.0.113.10"), 80};
        ASSERT_TRUE(client.handshake());
        client.sendData("hello");
        EXPECT_EQ(client.receiveData(5), "hello");
        engine.stop();
        EXPECT_FALSE(engine.running());
        EXPECT_EQ(engine.stats().tcpConnections, 0u);
    }
}
