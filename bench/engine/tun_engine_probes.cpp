// The engine's probes; see tun_engine_probes.h. Floods are sent from a raw
// socket in the client namespace into the device only, at a fixed pace, for a
// bounded time.
#include "bench/engine/tun_engine_probes.h"

#include "bench/engine/bench_support.h"
#include "helper/engine/packet.h"
#include "platform/unique_fd.h"
#include "service/socks5_client.h"
#include "tests/netns/support/servers.h"
#include "tests/netns/support/sockets.h"
#include "tests/netns/support/socks5_server.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/helper/engine/test_packets.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <set>
#include <span>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace vorn::bench {
namespace {

using test::NetnsBed;
using test::SocketAddress;
using Clock = std::chrono::steady_clock;
namespace engine = helper::engine;

// The same port on which the bench's main starts the iperf3 server in the server namespace.
// upload() connects to it through the engine, so the two constants have to change together; with
// nothing listening there, each upload in the probes would be reported as 0 Gbit/s.
constexpr uint16_t kIperfPort = 5201;
constexpr uint16_t kSizedPort = 5300;
// udp-ports-in-turn: source ports, each towards a host of its own.
constexpr uint32_t kPortsInTurn = 4000;
// udp-answered-once: hosts that answer once, at 198.51.100.1 on.
constexpr uint32_t kAnsweredOnceHosts = 200;

// Declared ahead of its definition because Flood::run() below needs the address. The flood, the
// responders and the first round of queries in udp-answered-once all derive their hosts from this
// one function, so they stay in step.
std::string answeredOnceHost(uint32_t n);

// For constants that are known to be valid addresses: the parsed result is dereferenced without a
// check, so text that does not parse must not come here.
engine::IpAddress ip(const std::string &text)
{
    return *engine::IpAddress::parse(text);
}

// Packets sent at a pace from a raw socket in the client namespace.
class Flood {
public:
    // What each packet of a flood looks like. run() picks the builder by an if chain whose last
    // branch builds SYNs, so a kind added here without a branch of its own would be sent as
    // SpoofedSyns.
    enum class Kind {
        UdpFromNewPorts,
        SpoofedSyns,
        UdpFromNewPortsToManyHosts,
        UdpFromNewPortsToNewHosts,
        TinyFragments,
        FarFragments,
        UdpFromPortsInTurnToOwnHosts,
        UdpFromNewPortsToHostsAnsweredOnce,
        UdpFromNewPortsToTheResolversPort9
    };

    // UDP datagrams carry payload bytes.
    Flood(const NetnsBed &bed, Kind kind, int perSecond, std::chrono::milliseconds length, size_t payload = 32)
    {
        // A socket stays in the network namespace in which it was created, so opening it here is
        // enough and the sending thread need not enter the namespace. IPPROTO_RAW means that each
        // packet handed over already starts with its own IPv4 header.
        bed.inClient([&] { _fd.reset(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)); });
        // Started in the body and not in an initialiser list, since run() reads _fd, _stop and
        // _sent at once: _fd has just been opened, and the two atomics are declared after _thread,
        // so they are set up only by the time the body runs.
        _thread = std::thread([this, kind, perSecond, length, payload] { run(kind, perSecond, length, payload); });
    }
    // Leaving the scope ends the flood even if its length is not over, which is why the probes put
    // each Flood in a block. The join comes before the members go, so the thread cannot use a
    // closed descriptor.
    ~Flood()
    {
        _stop = true;
        _thread.join();
    }
    // Packets that the kernel accepted from sendto(). It says nothing of how many the engine then
    // read from its device. The probes read it inside the flood's block, as the count goes with
    // the object.
    long sent() const { return _sent.load(); }

private:
    // The thread's body: works out how many packets the pace owes by now, builds and sends those,
    // sleeps a millisecond and repeats until the length is over or the destructor sets _stop. The
    // running count is the single source of ports, hosts and fragment positions, so two floods of
    // one kind send the same sequence.
    void run(Kind kind, int perSecond, std::chrono::milliseconds length, size_t payloadSize)
    {
        const sockaddr_in to = [] {
            sockaddr_in out{};
            out.sin_family = AF_INET;
            inet_pton(AF_INET, NetnsBed::kRemoteV4, &out.sin_addr);
            return out;
        }();
        const auto source = ip(NetnsBed::kTunV4), target = ip(NetnsBed::kRemoteV4);
        const std::vector<uint8_t> payload(payloadSize, 0x5a);
        // A fixed seed, so that the SYN floods of different engines and runs draw from the same
        // sequence and stay comparable.
        std::mt19937 random(7);
        const auto start = Clock::now();
        uint32_t count = 0;
        while (!_stop && Clock::now() - start < length) {
            // Every millisecond, what the pace owes by then.
            const auto due = long(double(perSecond) * std::chrono::duration<double>(Clock::now() - start).count());
            // Catches up in one burst after a late wake-up: at 2,000 a second, 5 ms since the last
            // pass owe 10 packets. At 190 a second most passes owe none, as one packet falls due
            // about every 5.3 ms. The count advances whether or not sendto() succeeds, so a
            // refused packet is skipped and not tried again. _stop and the length are looked at
            // between bursts, not within one.
            for (; long(count) < due; ++count) {
                std::vector<uint8_t> packet;
                if (kind == Kind::UdpFromNewPorts) {
                    // Ports 1024 to 65023. They repeat after 64,000 packets, which is 32 s at
                    // 2,000 a second but 0.64 s at 100,000, so at high rates a "new" port is one
                    // that was last used a moment ago.
                    packet = engine::buildUdpPacket(source, uint16_t(1024 + count % 64000), target, 9, payload);
                } else if (kind == Kind::UdpFromNewPortsToManyHosts) {
                    // Port and host advance together. As 100 divides 64,000, a port that comes
                    // round again meets the same host as before, so this flood repeats its pairs
                    // of port and host instead of making further ones.
                    packet =
                        engine::buildUdpPacket(source, uint16_t(1024 + count % 64000), manyHosts(count), 9, payload);
                } else if (kind == Kind::UdpFromNewPortsToNewHosts) {
                    // The ports come round after 64,000 packets while the hosts run on for about
                    // four million, so a port that returns is paired with a different host.
                    packet = engine::buildUdpPacket(source, uint16_t(1024 + count % 64000), newHost(count), 9, payload);
                } else if (kind == Kind::UdpFromPortsInTurnToOwnHosts) {
                    // One index gives both the port and the host, which ties each port to a single
                    // host. Packet 4,005, for example, is port 1029 towards the sixth host again,
                    // the same pair as packet 5.
                    const uint32_t port = count % kPortsInTurn;
                    packet = engine::buildUdpPacket(source, uint16_t(1024 + port), newHost(port), 9, payload);
                } else if (kind == Kind::UdpFromNewPortsToHostsAnsweredOnce) {
                    // Below the kernel's ephemeral ports, which the stub resolver takes.
                    packet = engine::buildUdpPacket(source, uint16_t(1024 + count % 30000),
                                                    ip(answeredOnceHost(count % kAnsweredOnceHosts)), 53, payload);
                } else if (kind == Kind::UdpFromNewPortsToTheResolversPort9) {
                    // Kept to ports 1024 to 31023 like the branch above, so that the flood does
                    // not send from a port that the stub resolver's own sockets may hold. The
                    // address is the resolver's, but the destination port is 9 and not 53.
                    packet = engine::buildUdpPacket(source, uint16_t(1024 + count % 30000), ip(NetnsBed::kResolverV4),
                                                    9, payload);
                } else if (kind == Kind::TinyFragments || kind == Kind::FarFragments) {
                    packet = fragment(kind, count, source, target);
                } else {
                    engine::IpAddress spoofed = ip("10.99.0.0");
                    spoofed.bytes[2] = uint8_t(count >> 8);
                    spoofed.bytes[3] = uint8_t(count);
                    packet = engine::testing::tcpPacket(spoofed, uint16_t(1024 + random() % 60000), target, 7,
                                                        uint32_t(random()), 0, engine::kTcpSyn);
                }
                if (sendto(_fd.get(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                           sizeof to) > 0)
                    ++_sent;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // 203.0.113.100 to .199 in turn.
    static engine::IpAddress manyHosts(uint32_t count)
    {
        // The last byte is replaced by 100 to 199, so packet 250 goes to 203.0.113.150. The sum
        // stays below 256 and needs no carry into the other bytes.
        engine::IpAddress host = ip("203.0.113.100");
        host.bytes[3] = uint8_t(100 + count % 100);
        return host;
    }

    // 100.64.0.0/10 counted on from 100.64.0.1: a new host each time (four
    // million of them), which only the bed's server namespace sees.
    static engine::IpAddress newHost(uint32_t count)
    {
        const uint32_t host = (100u << 24 | 64u << 16) + 1 + count % ((1u << 22) - 2);
        engine::IpAddress out = ip("100.64.0.1");
        // Writes the number in network order, the highest byte first.
        for (int i = 0; i < 4; ++i)
            out.bytes[size_t(i)] = uint8_t(host >> (24 - 8 * i));
        return out;
    }

    // An IPv4 fragment of 8 bytes that never completes its datagram: tiny ones
    // follow each other through one datagram (8,190 pieces) before the next,
    // far ones are each a new datagram's piece 65,000 bytes in.
    static std::vector<uint8_t> fragment(Kind kind, uint32_t count, const engine::IpAddress &source,
                                         const engine::IpAddress &target)
    {
        // Must fit the 13-bit offset field of the IPv4 header, which counts in units of 8 bytes:
        // the pieces are numbered 0 to 8189.
        constexpr uint32_t kPieces = 8190;
        // 20 bytes of header and 8 of payload, the smallest payload that a fragment with others to
        // follow may carry. The fill value remains only in the payload, as each header byte is set
        // below.
        std::vector<uint8_t> packet(28, 0x5a);
        // IP version 4 and a header of five 32-bit words, that is 20 bytes without options.
        packet[0] = 0x45;
        packet[1] = 0;
        engine::write16(packet.data() + 2, 28);
        const bool tiny = kind == Kind::TinyFragments;
        // The identification decides which datagram a piece belongs to. Tiny fragment 8,195 has
        // identification 1 and piece 5, so it lies 40 bytes into the second datagram. Far
        // fragments take a new identification each, which comes round after 65,536 of them.
        engine::write16(packet.data() + 4, uint16_t(tiny ? count / kPieces : count));
        // 0x2000 is the "more fragments" flag. It is set on each piece, so a last one never
        // arrives and the receiver cannot learn the datagram's length. A far piece has offset
        // 8125, in units of 8 bytes.
        engine::write16(packet.data() + 6, uint16_t(0x2000 | (tiny ? count % kPieces : 65000 / 8)));
        packet[8] = 64;
        packet[9] = engine::kProtocolUdp;
        std::memcpy(packet.data() + 12, source.bytes.data(), 4);
        std::memcpy(packet.data() + 16, target.bytes.data(), 4);
        // The checksum is computed over the header with its own field at zero. Without this the
        // fill value 0x5a would be summed in and the result would be wrong.
        packet[10] = packet[11] = 0;
        engine::write16(packet.data() + 10, engine::internetChecksum({packet.data(), 20}));
        return packet;
    }

    platform::UniqueFd _fd;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::atomic<long> _sent{0};
};

// The server namespace's hosts that answer DNS queries in udp-answered-once.
std::string answeredOnceHost(uint32_t n)
{
    // n counts from 0 and gives the last byte 1 to 200 for the hosts in use. kAnsweredOnceHosts
    // must stay below 255, or the text would no longer be an address and ip() would dereference an
    // empty result.
    return "198.51.100." + std::to_string(1 + n);
}

// Answers a datagram whose text starts with a number with that many bytes.
std::optional<std::vector<uint8_t>> sizedAnswer(std::span<const uint8_t> datagram)
{
    if (datagram.empty())
        return std::nullopt;
    const std::string text(datagram.begin(), datagram.end());
    // The number ends at the first character that is not a digit, so a query may be padded to any
    // length behind it. Text without a leading number counts as 0 and gets an empty answer. The
    // cap keeps the answer within what one UDP datagram can carry.
    const size_t size = std::min<size_t>(std::strtoul(text.c_str(), nullptr, 10), 65000);
    std::vector<uint8_t> answer(size);
    // A pattern in which neighbouring bytes differ, so that pieces put together in the wrong place
    // show up. Probes::fragments() computes the same formula to check what arrives; change both or
    // neither.
    for (size_t i = 0; i < size; ++i)
        answer[i] = uint8_t(i * 7 + 3);
    return answer;
}

// Holds the servers that the probes talk to and the probes themselves. The servers are made once
// and serve the probes of all engines in turn, while each probe starts an engine of its own and
// stops it before it returns, so that no two engines hold the device at the same time. Figures are
// differences against a value taken just before the load, as the servers, the proxy and the kernel
// carry on from probe to probe.
class Probes {
public:
    Probes(const NetnsBed &bed, ProbeOptions options) : _bed(bed), _options(options)
    {
        // Made inside the server namespace, so that their sockets bind to its addresses. From the
        // client namespace they are then reached through the engine and the proxy.
        _bed.inServer([&] {
            _echo = std::make_unique<test::EchoServer>(NetnsBed::kRemoteV4, 7);
            _http = std::make_unique<test::HttpServer>(NetnsBed::kRemoteV4, 80);
            _dns = std::make_unique<test::DelayedResponder>(NetnsBed::kResolverV4, 53);
            _sized4 = std::make_unique<test::UdpServer>(NetnsBed::kRemoteV4, kSizedPort, sizedAnswer);
            _sized6 = std::make_unique<test::UdpServer>(NetnsBed::kRemoteV6, kSizedPort, sizedAnswer);
        });
    }

    void udpFlood(const ProbeEngine &engine);
    void synFlood(const ProbeEngine &engine);
    void stop(const ProbeEngine &engine);
    void stopMany(const ProbeEngine &engine); // 1,000 downloads, five runs
    void memory(const ProbeEngine &engine);
    void fragments(const ProbeEngine &engine);
    void udpPause(const ProbeEngine &engine);
    void udpDns(const ProbeEngine &engine);
    void fragmentFlood(const ProbeEngine &engine);
    void udpSpread(const ProbeEngine &engine);
    void udpEmpty(const ProbeEngine &engine);
    void udpPortsInTurn(const ProbeEngine &engine);
    void udpAnsweredOnce(const ProbeEngine &engine);
    void udpQueries(const ProbeEngine &engine);

private:
    void stopWith(const ProbeEngine &engine, int downloads, int runs);
    double upload(int streams);
    std::string proxyUrl() const { return "socks5://" + _options.proxy; }
    // New connections that echo a byte, one after another, each given 3 s.
    int connections(int count);
    // A stub resolver that takes a new port for every query, ten a second for
    // that long: the queries asked and answered (whenever, up to a second after).
    std::pair<int, int> stubResolver(int seconds);
    // The same, count queries at perSecond, the n-th towards host(n).
    std::pair<int, int> stubResolver(int count, int perSecond, const std::function<std::string(int n)> &host);
    // Whether each was answered, the n-th asking for name(n), whenever the
    // answers came (up to tail after the last).
    std::vector<bool> askEach(int count, int perSecond, const std::function<std::string(int n)> &host,
                              const std::function<std::string(int n)> &name, std::chrono::milliseconds tail);
    // The engine's open connections to the proxy (not those in TIME-WAIT).
    long proxySessions() const;
    // Packets the kernel dropped for want of the engine reading its device.
    long deviceDrops() const;
    struct Holding;

    // Kept as a reference, so the bed has to outlive this object.
    const NetnsBed &_bed;
    ProbeOptions _options;
    std::unique_ptr<test::EchoServer> _echo;
    std::unique_ptr<test::HttpServer> _http;
    std::unique_ptr<test::DelayedResponder> _dns;
    std::unique_ptr<test::UdpServer> _sized4, _sized6;
    std::vector<std::unique_ptr<test::DnsResponder>> _answeredOnce; // made by the first udp-answered-once
};

// Received Gbit/s of one iperf3 upload through the engine. A failed run counts as 0 and not as an
// error, because under a flood a failure is a result too; the callers guard their percentages
// against a base of 0.
double Probes::upload(int streams)
{
    // Under a flood the connect may go unanswered: iperf3 gives up after 3,000 ms, and the whole
    // process gets 30 s more than the measured time, so a stuck run cannot hold up the bench for
    // good.
    const auto result = NetnsBed::runIn(_bed.clientNamespace(),
                                        {"iperf3", "-c", NetnsBed::kRemoteV4, "-p", std::to_string(kIperfPort), "-t",
                                         std::to_string(_options.seconds), "-P", std::to_string(streams), "-J",
                                         "--connect-timeout", "3000"},
                                        std::chrono::seconds(_options.seconds + 30));
    try {
        // Skips what is printed before the JSON. Without any brace, find() gives npos and substr()
        // throws, which ends in the handler below just as unparsable JSON or a missing field does.
        const auto json = nlohmann::json::parse(result.output.substr(result.output.find('{')));
        return json.at("end").at("sum_received").at("bits_per_second").get<double>() / 1e9;
    } catch (const std::exception &) {
        return 0;
    }
}

// Tries one connection after another, with up to 3 s for the connect and 3 s more for the echo, so
// five failing ones can take about 30 s. The byte has to come back from the echo server: a
// completed handshake alone does not show that the way through the proxy works.
int Probes::connections(int count)
{
    int made = 0;
    _bed.inClient([&] {
        for (int i = 0; i < count; ++i) {
            const int fd = test::connectTo(SocketAddress::make(NetnsBed::kRemoteV4, 7), {}, 3000);
            std::string echoed;
            if (fd >= 0 && test::writeAll(fd, "x", 1) && test::readAll(fd, echoed, 1, 3000) && echoed == "x")
                ++made;
            if (fd >= 0)
                close(fd);
        }
    });
    return made;
}

// Measures three things beside a flood of new UDP ports: the rate of an upload, new TCP
// connections, and DNS from one steady port. All three rates run on the same engine, lowest first,
// so a later rate also meets whatever the earlier ones left behind. The first upload, without a
// flood, is the base of the percentages.
void Probes::udpFlood(const ProbeEngine &engine)
{
    const pid_t pid = startEngine(_bed, engine.command(1500, proxyUrl()), 1500);
    if (pid < 0)
        return;
    const double quiet = upload(4);
    std::printf("udp flood, %s: upload (4 streams, MTU 1500) %.2f Gbit/s without a flood\n", engine.name.c_str(),
                quiet);
    for (int rate : {2000, 20000, 50000}) {
        std::atomic<bool> done{false};
        std::atomic<int> asked{0}, answered{0};
        // A resolver on one port, asking ten times a second.
        std::thread resolver([&] {
            NetnsBed::inNamespace(_bed.clientNamespace(), [&] {
                const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                const auto to = SocketAddress::make(NetnsBed::kResolverV4, 53);
                // Connecting the UDP socket fixes its peer, so recv() returns only datagrams from
                // the resolver, and keeps one source port for all of the queries, unlike
                // stubResolver().
                connect(fd, reinterpret_cast<const sockaddr *>(&to.storage), to.length());
                // Answers count whenever they come, each query once.
                std::vector<bool> seen(65536, false);
                // Waits up to waitMs for a first answer and then takes what is already queued
                // without waiting again. So collect(1000) returns as soon as the queue is empty
                // after an answer, and waits the full second only when none comes.
                auto collect = [&](int waitMs) {
                    pollfd p{fd, POLLIN, 0};
                    uint8_t answer[512];
                    while (poll(&p, 1, waitMs) == 1) {
                        // The first two bytes of a DNS message are its ID, high byte first. IDs
                        // start at 1 and `asked` is one past the last ID sent, so the test drops
                        // IDs that were not asked yet, and `seen` drops repeats. It has 65,536
                        // entries, so any 16-bit ID is a valid index.
                        if (recv(fd, answer, sizeof answer, 0) >= 2) {
                            const uint16_t id = uint16_t(answer[0] << 8 | answer[1]);
                            if (id < asked && !seen[id]) {
                                seen[id] = true;
                                ++answered;
                            }
                        }
                        waitMs = 0;
                    }
                };
                for (uint16_t id = 1; !done; ++id) {
                    const std::string query = test::dnsQuery(id, "steady.example.test");
                    send(fd, query.data(), query.size(), 0);
                    asked = id + 1;
                    const auto until = Clock::now() + std::chrono::milliseconds(100);
                    // The pause between two queries is spent collecting in steps of at most about
                    // 10 ms, which gives ten queries a second and still takes answers as they
                    // come.
                    while (Clock::now() < until)
                        collect(10);
                }
                collect(1000);
                close(fd);
            });
        });
        int made = 0;
        double during = 0;
        long sent = 0;
        {
            // Longer than what runs beside it: with 5 s uploads the flood may last 13 s, of which
            // 1 s goes before the upload and 5 s to it, and the rest leaves room for iperf3's
            // start and for slow connections. The end of the block stops it earlier.
            Flood flood(_bed, Flood::Kind::UdpFromNewPorts, rate, std::chrono::seconds(_options.seconds + 8));
            std::this_thread::sleep_for(std::chrono::seconds(1));
            // The connections begin a second into the upload, so that they are made while both the
            // flood and the upload are running.
            std::thread connecting([&] {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                made = connections(5);
            });
            during = upload(4);
            connecting.join();
            sent = flood.sent();
        }
        // Set after the flood's block, so the resolver has asked during the whole flood.
        // `answered` and `asked` are read after the join and are final then.
        done = true;
        resolver.join();
        std::printf(
            "udp flood, %s: %6d new ports/s (%ld sent): upload %.2f Gbit/s (%.0f %%), new TCP connections %d/5, "
            "DNS from one port %d/%d answered\n",
            engine.name.c_str(), rate, sent, during, quiet > 0 ? 100 * during / quiet : 0.0, made, answered.load(),
            asked.load() - 1);
    }
    stopEngine(_bed, pid);
}

void Probes::synFlood(const ProbeEngine &engine)
{
    struct Case {
        int rate;
        int seconds;
    };
    // At 200 a second long enough to fill a table of 2,048 flows that live 10 s or more.
    for (const Case &item : {Case{200, 15}, Case{50000, 5}}) {
        // A new engine for each case, so that flows left half open by the slow flood do not count
        // against the fast one.
        const pid_t pid = startEngine(_bed, engine.command(9000, proxyUrl()), 9000);
        if (pid < 0)
            return;
        int during = 0, after = 0;
        long sent = 0;
        Clock::time_point ended;
        {
            Flood flood(_bed, Flood::Kind::SpoofedSyns, item.rate, std::chrono::seconds(item.seconds));
            // The connections are tried 3 s before the flood's end, when the table has had time to
            // fill: at 200 a second, 12 s make 2,400 SYNs, more than the 2,048 flows.
            std::this_thread::sleep_for(std::chrono::seconds(item.seconds) - std::chrono::seconds(3));
            during = connections(5);
            // Counts from the end of the five connections, not from the flood's start. When those
            // were quick, this is about 14.9 s into a flood of 15 s, so the flood is still sending
            // when the block ends it. When they were slow, the flood has run out by itself.
            std::this_thread::sleep_until(Clock::now() + std::chrono::seconds(3) - std::chrono::milliseconds(100));
            sent = flood.sent();
        }
        // Taken once the flood's thread has been joined, so the time printed covers just the five
        // attempts after the flood, including those that ran into their time-outs.
        ended = Clock::now();
        after = connections(5);
        const double afterSeconds = std::chrono::duration<double>(Clock::now() - ended).count();
        std::printf("syn flood, %s: %5d spoofed SYNs/s for %d s (%ld sent): new connections %d/5 during, %d/5 right "
                    "after (in %.1f s)\n",
                    engine.name.c_str(), item.rate, item.seconds, sent, during, after, afterSeconds);
        stopEngine(_bed, pid);
    }
}

void Probes::stop(const ProbeEngine &engine)
{
    stopWith(engine, _options.stopDownloads, _options.stopRuns);
}

void Probes::stopMany(const ProbeEngine &engine)
{
    stopWith(engine, 1000, 5);
}

// Opens the downloads, waits until they flow, ends the engine and sorts the clients by how their
// connection ended. Each run needs a new engine, as ending it is what is measured.
void Probes::stopWith(const ProbeEngine &engine, int downloads, int runs)
{
    int everyClient = 0;
    for (int run = 1; run <= runs; ++run) {
        const pid_t pid = startEngine(_bed, engine.command(9000, proxyUrl()), 9000);
        if (pid < 0)
            return;
        std::vector<int> clients;
        _bed.inClient([&] {
            for (int i = 0; i < downloads; ++i) {
                // A client that cannot connect is left out, so there may be fewer clients than
                // asked for. The run is then not counted among those in which every client was
                // reset, since that is judged against `downloads` and not against the clients
                // made.
                const int fd = test::connectTo(SocketAddress::make(NetnsBed::kRemoteV4, 80), {}, 10000);
                if (fd < 0)
                    continue;
                // 100 GB, far more than passes in a run, so that no download finishes before the
                // engine is stopped and passes for an orderly end.
                const std::string request = "GET /bytes/100000000000 HTTP/1.1\r\nHost: bench\r\n\r\n";
                test::writeAll(fd, request.data(), request.size());
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
                clients.push_back(fd);
            }
        });
        test::ClientEnds ends(clients, {});
        // Up to 20 s for each client to be receiving or to have ended. Stopping earlier would
        // measure connections that are still being set up.
        for (int i = 0; i < 200 && !ends.allReceivingOrEnded(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The clock is read and the clients are marked before the engine is told to stop, in this
        // order: ends seen before the mark count as early, and the exit time includes the signal
        // and the wait for the process.
        const Clock::time_point sent = Clock::now();
        ends.markStopping();
        const int status = end(pid);
        const double exitMs = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        ends.finish();
        int reset = 0, orderly = 0, hung = 0, other = 0, unread = 0;
        long early = 0;
        Clock::time_point lastReset{};
        for (size_t i = 0; i < clients.size(); ++i) {
            // The codes of an end: ECONNRESET is a reset, -1 an orderly close, 0 no end within the
            // time that finish() allows, and any other value another socket error. The counting
            // expression below relies on these four.
            const int ended = ends.ended(i);
            early += ends.endedEarly(i);
            unread += ends.endedBehindUnreadData(i);
            // A reset found behind unread data is still counted as a reset, but it is left out of
            // the time of the last reset.
            if (ended == ECONNRESET && !ends.endedBehindUnreadData(i))
                lastReset = std::max(lastReset, ends.endedAt(i));
            (ended == ECONNRESET ? reset : ended == -1 ? orderly : ended == 0 ? hung : other)++;
            close(clients[i]);
        }
        // Adds 1 when the comparison holds. A client that did not connect makes it fail, as does
        // any other kind of end.
        everyClient += reset == downloads;
        std::printf("stop, %s: run %2d: SIGTERM with %zu downloads: %d reset, %d ended orderly, %d other errors, "
                    "%d without an end after 3 s (%d of the ended behind unread data, %ld before the SIGTERM); exit "
                    "status %d after %.0f ms, last reset read %.0f ms after SIGTERM\n",
                    engine.name.c_str(), run, clients.size(), reset, orderly, other, hung, unread, early, status,
                    exitMs,
                    lastReset > sent ? std::chrono::duration<double, std::milli>(lastReset - sent).count() : 0.0);
        // The next run makes a device of the same name, so this waits for the old one to go, up to
        // 5 s.
        for (int i = 0; i < 100 && _bed.hasDevice(kDevice); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("stop, %s: every client reset in %d of %d runs\n", engine.name.c_str(), everyClient, runs);
}

void Probes::memory(const ProbeEngine &engine)
{
    // Idle connections to the echo server, through the engine or straight
    // through the proxy, each having moved a byte both ways.
    const auto colon = _options.proxy.rfind(':');
    // Splits "address:port" at the last colon. If the address does not parse, no connection is
    // opened straight through the proxy; the two counts then differ and the comparison below
    // prints nothing.
    const auto proxyAddress = service::SocketAddress::fromNumeric(
        _options.proxy.substr(0, colon), uint16_t(std::atoi(_options.proxy.c_str() + colon + 1)));
    // Opens up to `idle` connections and returns those that moved a byte there and back; the
    // others close at once. The caller owns them, and they stay idle until it clears the vector.
    // The pause before the return lets the byte's buffers go before memory is read.
    const auto openIdle = [&](bool throughEngine) {
        std::vector<platform::UniqueFd> idle;
        _bed.inClient([&] {
            for (int i = 0; i < _options.idle; ++i) {
                platform::UniqueFd fd;
                if (throughEngine)
                    fd.reset(test::connectTo(SocketAddress::make(NetnsBed::kRemoteV4, 7)));
                else if (proxyAddress)
                    fd = service::socks5Connect(*proxyAddress, {NetnsBed::kRemoteV4, 7}, std::nullopt).control;
                std::string back;
                if (fd && test::writeAll(fd.get(), "x", 1) && test::readAll(fd.get(), back, 1, 10000) &&
                    back.size() == 1)
                    idle.push_back(std::move(fd));
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return idle;
    };
    const pid_t pid = startEngine(_bed, engine.command(9000, proxyUrl()), 9000);
    if (pid < 0)
        return;
    // Prints the growth since the figures passed in, all in KiB and shown divided by 1,024. It
    // returns the growth in slab objects, so that the first round below yields its value from the
    // same reading that was printed.
    auto report = [&](const char *what, long rss, const KernelMemory &kernel, long queues, int count) {
        const KernelMemory now = kernelMemory();
        const long rssNow = residentKiB(pid);
        std::printf("memory, %s: %s: process %+.1f MB, kernel slab objects %+.1f MB, slab pages %+.1f MB and TCP "
                    "pages %+.1f MB (whole kernel), socket queues in the client namespace %+.1f MB (%d connections)\n",
                    engine.name.c_str(), what, double(rssNow - rss) / 1024,
                    double(now.objectsKiB - kernel.objectsKiB) / 1024, double(now.slabKiB - kernel.slabKiB) / 1024,
                    double(now.tcpKiB - kernel.tcpKiB) / 1024,
                    double(totalKiB(socketQueues(_bed.clientNamespace())) - queues) / 1024, count);
        return now.objectsKiB - kernel.objectsKiB;
    };
    {
        // The engine's share of the kernel's memory: the slab objects of idle
        // connections through it less those of as many straight through the
        // proxy (the clients', the proxy's and the echo server's), taken in turn
        // three times, as what one run frees the next may reuse.
        std::vector<long> through, alone;
        int descriptors = 0;
        size_t count = 0;
        for (int round = 0; round < 3; ++round) {
            // Each round takes its own base just before it opens connections. A base from before
            // the loop would also count what earlier rounds left in the kernel's caches.
            KernelMemory kernel = kernelMemory();
            auto idle = openIdle(false);
            alone.push_back(kernelMemory().objectsKiB - kernel.objectsKiB);
            const size_t aloneCount = idle.size();
            // The direct connections must be gone before the next base is read, or their release
            // would be taken off the growth of those through the engine.
            idle.clear();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const long rss = residentKiB(pid);
            const int before = openDescriptors(pid);
            kernel = kernelMemory();
            const long queues = totalKiB(socketQueues(_bed.clientNamespace()));
            idle = openIdle(true);
            if (round == 0)
                through.push_back(report("idle connections", rss, kernel, queues, int(idle.size())));
            else
                through.push_back(kernelMemory().objectsKiB - kernel.objectsKiB);
            descriptors = openDescriptors(pid) - before;
            // The subtraction below compares equal numbers of connections or it means nothing, so
            // unequal counts in the last round set this to 0, which suppresses the line. The
            // descriptors come from the last round too, while the memory is the median of the
            // three.
            count = idle.size() == aloneCount ? idle.size() : 0;
            idle.clear();
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        std::sort(through.begin(), through.end());
        std::sort(alone.begin(), alone.end());
        // Also keeps the divisions from dividing by 0. Index 1 is the median of three sorted
        // values. The factor 1.024 turns KiB into units of 1,000 bytes: medians of 3,000 and 1,000
        // KiB over 1,000 connections give 2,000 * 1.024 / 1,000, about 2.05 KB each.
        if (count > 0)
            std::printf("memory, %s: idle connections: %.1f descriptors each in the engine; slab objects, medians of "
                        "3: through the engine %+.1f MB, straight through the proxy %+.1f MB, so the engine's share "
                        "%+.1f MB, %.1f KB a connection\n",
                        engine.name.c_str(), double(descriptors) / double(count), double(through[1]) / 1024,
                        double(alone[1]) / 1024, double(through[1] - alone[1]) / 1024,
                        double(through[1] - alone[1]) * 1.024 / double(count));
    }
    // Downloads whose client never reads, and uploads to the echo server whose
    // client never reads its echo, so that the server stops reading too.
    for (const bool download : {true, false}) {
        // Lets the sockets of the part before close, so that their release does not fall into this
        // part's figures.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const char *what = download ? "downloads whose client never reads" : "uploads whose server stops reading";
        const long rss = residentKiB(pid);
        const KernelMemory kernel = kernelMemory();
        const long queues = totalKiB(socketQueues(_bed.clientNamespace()));
        std::vector<platform::UniqueFd> stalled;
        const uint16_t port = download ? 80 : 7;
        _bed.inClient([&] {
            for (int i = 0; i < _options.stalled; ++i) {
                platform::UniqueFd fd(test::connectTo(SocketAddress::make(NetnsBed::kRemoteV4, port)));
                const std::string request = "GET /bytes/100000000000 HTTP/1.1\r\nHost: bench\r\n\r\n";
                // Downloads send their request here while uploads send nothing yet. The socket is
                // made non-blocking after that, because the upload loop below ends a connection's
                // turn when write() would block.
                if (fd && (!download || test::writeAll(fd.get(), request.data(), request.size())) &&
                    fcntl(fd.get(), F_SETFL, O_NONBLOCK) == 0)
                    stalled.push_back(std::move(fd));
            }
        });
        // Uploads write for 3 s, as much as each connection takes.
        static const std::string chunk(65536, 'u');
        // 300 rounds of 10 ms pauses make at least 3 s. Within a round each connection is written
        // to until it takes no more, so the queues along the whole way fill up until the echo
        // server, whose answers no one reads, stops reading. Downloads skip the loop.
        for (int round = 0; !download && round < 300; ++round) {
            for (const auto &fd : stalled)
                while (write(fd.get(), chunk.data(), chunk.size()) > 0) {
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Time for data on the way to settle in the queues in which it will stay.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        report(what, rss, kernel, queues, int(stalled.size()));
        // Whose queues they are: the clients' own, the engine's toward them, the
        // engine's toward the proxy, the proxy's.
        double clients = 0, towardClients = 0, towardProxy = 0, proxy = 0;
        // Each queue is counted once, under the first test that fits, so the order of the tests
        // matters. What fits none of them is counted as the proxy's, including any other socket in
        // the namespace. The text has to match the form in which socketQueues() gives a peer.
        const std::string server = std::string(NetnsBed::kRemoteV4) + ":" + std::to_string(port);
        for (const auto &queue : socketQueues(_bed.clientNamespace())) {
            const double mb = double(queue.bytes) / (1 << 20);
            if (queue.peer == server)
                clients += mb;
            else if (queue.local.rfind(NetnsBed::kTunV4, 0) == 0) // "198.18.0.1%utun7:port" when bound to the device
                towardClients += mb;
            else if (queue.peer == _options.proxy)
                towardProxy += mb;
            else
                proxy += mb;
        }
        std::printf("memory, %s: socket queues of those %s: the clients' %.1f MB, the engine's toward the "
                    "clients %.1f MB and toward the proxy %.1f MB, the proxy's %.1f MB\n",
                    engine.name.c_str(), download ? "downloads" : "uploads", clients, towardClients, towardProxy,
                    proxy);
    }
    stopEngine(_bed, pid);
}

void Probes::fragments(const ProbeEngine &engine)
{
    // Through the bed's own SOCKS5 server, which relays UDP over IPv6 too.
    std::unique_ptr<test::Socks5Server> socks;
    // Made in the client namespace, where the engine can reach it, and sending through en0 so that
    // its own traffic does not run back into the TUN device. It is declared ahead of the engine's
    // start and lives until the probe returns, after the engine has stopped.
    _bed.inClient([&] {
        test::Socks5Server::Options options;
        options.outgoingDevice = "en0";
        socks = std::make_unique<test::Socks5Server>(options);
    });
    const pid_t pid = startEngine(_bed, engine.command(1500, socks->url()), 1500);
    if (pid < 0)
        return;
    // Sizes of UDP payload on both sides of what fits an MTU of 1500. Over IPv4 that is 1500 - 20
    // - 8 = 1472, so 1473 is the first answer that needs fragments. Over IPv6, with its 40-byte
    // header, it is 1452, so both 1472 and 1473 are beyond it. The rows of 4,000-byte queries test
    // the other direction as well.
    struct Row {
        const char *server;
        size_t query;
        size_t answer;
    };
    // A small answer first: whether the way works at all.
    const Row rows[] = {
        {NetnsBed::kRemoteV4, 8, 100},  {NetnsBed::kRemoteV4, 8, 1472},    {NetnsBed::kRemoteV4, 8, 1473},
        {NetnsBed::kRemoteV4, 8, 4000}, {NetnsBed::kRemoteV4, 4000, 4000}, {NetnsBed::kRemoteV6, 8, 100},
        {NetnsBed::kRemoteV6, 8, 1452}, {NetnsBed::kRemoteV6, 8, 1472},    {NetnsBed::kRemoteV6, 8, 1473},
        {NetnsBed::kRemoteV6, 8, 4000}, {NetnsBed::kRemoteV6, 4000, 4000}};
    std::string line;
    for (const Row &row : rows) {
        // Stays so when nothing arrives within 3 s.
        std::string verdict = "lost";
        _bed.inClient([&] {
            const auto to = SocketAddress::make(row.server, kSizedPort);
            const int fd = socket(to.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            connect(fd, reinterpret_cast<const sockaddr *>(&to.storage), to.length());
            std::string query = std::to_string(row.answer) + " ";
            // Pads the query to its size, as in "1473 ...". A row's query size must leave room for
            // the number and the space, or the resize would cut digits off and ask for a smaller
            // answer.
            query.resize(row.query, '.');
            send(fd, query.data(), query.size(), 0);
            pollfd p{fd, POLLIN, 0};
            // Larger than any answer sizedAnswer() gives, so that one of the wrong length is
            // received whole and fails the comparison of lengths.
            std::vector<uint8_t> answer(65536);
            if (poll(&p, 1, 3000) == 1) {
                const ssize_t n = recv(fd, answer.data(), answer.size(), 0);
                bool intact = n == ssize_t(row.answer);
                for (size_t i = 0; intact && i < row.answer; ++i)
                    intact = answer[i] == uint8_t(i * 7 + 3);
                verdict = intact ? "intact" : "damaged";
            }
            close(fd);
        });
        // Compares pointers, not text, to tell the IP version. It holds because the rows take
        // their address from the same constant.
        std::printf("fragments, %s: MTU 1500, bed's SOCKS5 server, IPv%c, %zu-byte query, %zu-byte answer: %s\n",
                    engine.name.c_str(), row.server == NetnsBed::kRemoteV4 ? '4' : '6', row.query, row.answer,
                    verdict.c_str());
    }
    stopEngine(_bed, pid);
}

// Ports ask a server that answers each question 7 s later, while other ports
// open at 190 a second towards many hosts (under the pace of new associations
// as a whole): how many answers come back; then what the engine holds for the
// associations the churn left open.
void Probes::udpPause(const ProbeEngine &engine)
{
    constexpr int kAsking = 4;
    constexpr auto kDelay = std::chrono::seconds(7);
    platform::UniqueFd server;
    _bed.inServer([&] { server.reset(test::bindUdp(SocketAddress::make(NetnsBed::kRemoteV4, 5301))); });
    std::atomic<bool> serving{true};
    std::thread answering([&] {
        // All questions wait equally long, so the order of arrival is also the order in which
        // answers fall due, and looking at the front is enough.
        std::vector<std::pair<Clock::time_point, SocketAddress>> due;
        while (serving) {
            pollfd p{server.get(), POLLIN, 0};
            // The short wait also sets how often due answers and `serving` are looked at, so an
            // answer goes out at most about 10 ms late.
            if (poll(&p, 1, 10) == 1) {
                SocketAddress from;
                socklen_t length = sizeof from.storage;
                char question[64];
                if (recvfrom(server.get(), question, sizeof question, 0, reinterpret_cast<sockaddr *>(&from.storage),
                             &length) > 0)
                    due.emplace_back(Clock::now() + kDelay, from);
            }
            while (!due.empty() && Clock::now() >= due.front().first) {
                const SocketAddress &to = due.front().second;
                sendto(server.get(), "later", 5, 0, reinterpret_cast<const sockaddr *>(&to.storage), to.length());
                due.erase(due.begin());
            }
        }
    });
    const pid_t pid = startEngine(_bed, engine.command(1500, proxyUrl()), 1500);
    // The answering thread has to be ended on this path too: destroying a std::thread that is
    // still joinable ends the program.
    if (pid < 0) {
        serving = false;
        answering.join();
        return;
    }
    const long rss = residentKiB(pid);
    const int descriptors = openDescriptors(pid);
    const KernelMemory kernel = kernelMemory();
    int answered = 0;
    long sent = 0;
    {
        // 14 s at 190 a second are 2,660 new ports. The questions are asked 1 to 4 s into the
        // flood and their answers fall due at 8 to 11 s, so each association has to survive 7
        // quiet seconds while new ones keep opening.
        Flood flood(_bed, Flood::Kind::UdpFromNewPortsToManyHosts, 190, std::chrono::seconds(14));
        std::vector<platform::UniqueFd> asking;
        _bed.inClient([&] {
            const auto to = SocketAddress::make(NetnsBed::kRemoteV4, 5301);
            for (int i = 0; i < kAsking; ++i) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                platform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                connect(fd.get(), reinterpret_cast<const sockaddr *>(&to.storage), to.length());
                send(fd.get(), "?", 1, 0);
                asking.push_back(std::move(fd));
            }
        });
        // Counted from the last question, so it allows 3 s beyond the delay of that one. The loop
        // ends sooner when all answers are in, which then ends the flood early as well.
        const auto until = Clock::now() + kDelay + std::chrono::seconds(3);
        std::vector<bool> heard(asking.size(), false);
        while (Clock::now() < until && answered < kAsking) {
            for (size_t i = 0; i < asking.size(); ++i) {
                char answer[16];
                if (!heard[i] && recv(asking[i].get(), answer, sizeof answer, MSG_DONTWAIT) > 0) {
                    heard[i] = true;
                    ++answered;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sent = flood.sent();
    }
    serving = false;
    answering.join();
    // The flood's associations are still open (idle for less than their time-out).
    const double opened = double(std::min<long>(sent, 190L * 14));
    const KernelMemory now = kernelMemory();
    std::printf("udp pause, %s: %d of %d answers 7 s after the question arrived while %ld new ports opened at "
                "190/s towards 100 hosts; then %+d descriptors, process %+.1f MB, kernel slab objects %+.1f MB "
                "(whole machine, the proxy's too), so %.1f descriptors and %.1f KB process, %.1f KB kernel an "
                "association opened\n",
                engine.name.c_str(), answered, kAsking, sent, openDescriptors(pid) - descriptors,
                double(residentKiB(pid) - rss) / 1024, double(now.objectsKiB - kernel.objectsKiB) / 1024,
                double(openDescriptors(pid) - descriptors) / opened, double(residentKiB(pid) - rss) / opened,
                double(now.objectsKiB - kernel.objectsKiB) / opened);
    stopEngine(_bed, pid);
}

// A stub resolver that takes a new port for every query, ten a second, under
// floods of new ports towards one host.
void Probes::udpDns(const ProbeEngine &engine)
{
    const pid_t pid = startEngine(_bed, engine.command(1500, proxyUrl()), 1500);
    if (pid < 0)
        return;
    for (int rate : {500, 2000, 20000, 100000}) {
        int asked = 0, answered = 0;
        long sent = 0;
        {
            // Outlasts the resolver: 1 s before it starts, the seconds it asks and the second it
            // waits for late answers are one less than the flood's length, so all queries are
            // asked under the flood.
            Flood flood(_bed, Flood::Kind::UdpFromNewPorts, rate, std::chrono::seconds(_options.seconds + 3));
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::tie(asked, answered) = stubResolver(_options.seconds);
            sent = flood.sent();
        }
        std::printf("udp dns, %s: %6d new ports/s towards one host (%ld sent): DNS from a new port per query %d/%d "
                    "answered\n",
                    engine.name.c_str(), rate, sent, answered, asked);
    }
    stopEngine(_bed, pid);
}

long Probes::deviceDrops() const
{
    const auto result = NetnsBed::runIn(_bed.clientNamespace(), {"ip", "-j", "-s", "link", "show", "dev", kDevice});
    try {
        // Packets that the kernel routes into a TUN device count as sent by it, so those dropped
        // because its queue was full are under "tx". The counter runs from the device's creation;
        // callers take the difference of two readings. Output that cannot be read counts as 0.
        return nlohmann::json::parse(result.output).at(0).at("stats64").at("tx").at("dropped").get<long>();
    } catch (const std::exception &) {
        return 0;
    }
}

// Ten queries for each second, all to the bed's resolver, on top of the general form below.
std::pair<int, int> Probes::stubResolver(int seconds)
{
    return stubResolver(seconds * 10, 10, [](int) { return std::string(NetnsBed::kResolverV4); });
}

std::pair<int, int> Probes::stubResolver(int count, int perSecond, const std::function<std::string(int n)> &host)
{
    const auto answered = askEach(
        count, perSecond, host, [](int) { return std::string("stub.example.test"); }, std::chrono::seconds(1));
    // The first is the number asked and the second the number answered. Callers print them the
    // other way round, as answered of asked.
    return {count, int(std::count(answered.begin(), answered.end(), true))};
}

// Sends each query from a socket of its own, which is what gives it a new port, and returns one
// flag for each query in the order asked. Between queries it polls the sockets still waiting, so a
// late answer counts for its own query whenever it comes before the tail is over.
std::vector<bool> Probes::askEach(int count, int perSecond, const std::function<std::string(int n)> &host,
                                  const std::function<std::string(int n)> &name, std::chrono::milliseconds tail)
{
    std::vector<bool> answered(size_t(count), false);
    _bed.inClient([&] {
        std::vector<platform::UniqueFd> open;
        const auto start = Clock::now();
        auto collect = [&] {
            // An answered socket is closed but keeps its empty place in the vector, so position n
            // remains query n. The ID in the answer is not compared: the socket is connected to
            // one host and has asked one question.
            for (size_t n = 0; n < open.size(); ++n) {
                uint8_t answer[512];
                if (open[n] && recv(open[n].get(), answer, sizeof answer, MSG_DONTWAIT) >= 2) {
                    answered[n] = true;
                    open[n].reset();
                }
            }
        };
        for (int asked = 0; asked < count;) {
            platform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            const auto to = SocketAddress::make(host(asked), 53);
            connect(fd.get(), reinterpret_cast<const sockaddr *>(&to.storage), to.length());
            // IDs start at 1 and would wrap after 65,535 queries, which does no harm as answers
            // are told apart by socket.
            const std::string query = test::dnsQuery(uint16_t(asked + 1), name(asked));
            send(fd.get(), query.data(), query.size(), 0);
            open.push_back(std::move(fd));
            ++asked;
            // The next query at its time, however long this one took.
            const auto next = start + std::chrono::microseconds(int64_t(asked) * 1000000 / perSecond);
            // Times are reckoned from the start, so delays do not add up: at 20 a second the
            // fourth query is due 150 ms after the start. When sending has fallen behind, the loop
            // is skipped and the next query goes out at once. The 64-bit product matters, as 2,148
            // queries times a million would overflow an int.
            while (Clock::now() < next) {
                collect();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // Runs for the whole tail even when everything is answered, so the probe's timing does not
        // depend on the result.
        for (const auto end = Clock::now() + tail; Clock::now() < end;) {
            collect();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    return answered;
}

// DNS from a new port per query under floods of new ports over hosts that never
// answer, each rate on a new engine: towards a new host each time, with the
// resolver answered once before the flood began, and towards 100 hosts in turn,
// with the resolver asked first under the flood. Then what the proxy holds
// while a flood towards a new host each time goes on for 30 s: its sessions
// (the connections to it) and its processes' memory.
void Probes::udpSpread(const ProbeEngine &engine)
{
    struct Spread {
        Flood::Kind kind;
        const char *what;
        bool answeredBefore;
    };
    const Spread spreads[] = {{Flood::Kind::UdpFromNewPortsToNewHosts, "a new host each time", true},
                              {Flood::Kind::UdpFromNewPortsToManyHosts, "100 hosts in turn", false}};
    for (const Spread &spread : spreads)
        for (int rate : {500, 2000, 20000, 100000}) {
            const pid_t pid = startEngine(_bed, engine.command(1500, proxyUrl()), 1500);
            if (pid < 0)
                return;
            // Ten queries in one second, so that the engine has already had an answer from the
            // resolver when the flood begins. The second spread leaves this out on purpose and
            // meets the resolver for the first time under the flood.
            const int before = spread.answeredBefore ? stubResolver(1).second : 0;
            std::pair<int, int> dns;
            long sent = 0;
            // The base for the drops printed below. Both readings need the engine running, since
            // its device goes when it stops.
            const long dropped = deviceDrops();
            {
                Flood flood(_bed, spread.kind, rate, std::chrono::seconds(_options.seconds + 3));
                std::this_thread::sleep_for(std::chrono::seconds(1));
                dns = stubResolver(_options.seconds);
                sent = flood.sent();
            }
            std::printf("udp spread, %s: %6d new ports/s towards %s (%ld sent): DNS from a new port per query %d/%d "
                        "answered (%s); the device dropped %ld unread\n",
                        engine.name.c_str(), rate, spread.what, sent, dns.second, dns.first,
                        spread.answeredBefore ? (std::to_string(before) + " of 10 answered before the flood").c_str()
                                              : "asked first under the flood",
                        deviceDrops() - dropped);
            std::fflush(stdout);
            stopEngine(_bed, pid);
        }
    const pid_t pid = startEngine(_bed, engine.command(1500, proxyUrl()), 1500);
    if (pid < 0)
        return;
    // Looks for Dante's processes by name. When the test bed's own SOCKS5 server is the proxy, it
    // runs inside the bench's process, and these figures do not cover it.
    const ProgramMemory quiet = programMemory(_bed.clientNamespace(), "danted");
    {
        const auto start = Clock::now();
        // A second longer than the last reading at 30 s, so that each of the three is taken while
        // the flood is on.
        Flood flood(_bed, Flood::Kind::UdpFromNewPortsToNewHosts, 2000, std::chrono::seconds(31));
        for (int at : {10, 20, 30}) {
            // Waits for a fixed time from the start, so that the time taken by the readings does
            // not push the later ones back.
            std::this_thread::sleep_until(start + std::chrono::seconds(at));
            const ProgramMemory proxy = programMemory(_bed.clientNamespace(), "danted");
            const long sessions = proxySessions();
            std::printf("udp spread, %s: 2,000 new ports/s towards a new host each time, after %d s: %ld sessions "
                        "with the proxy; Dante %d processes, %.0f MB (%d, %.0f MB before)\n",
                        engine.name.c_str(), at, sessions, proxy.processes, double(proxy.proportionalKiB) / 1024,
                        quiet.processes, double(quiet.proportionalKiB) / 1024);
            std::fflush(stdout);
        }
    }
    stopEngine(_bed, pid);
}

long Probes::proxySessions() const
{
    // -H leaves out the heading and -n keeps addresses as numbers, so each connection is one line
    // and the line feeds are the count. Matching on the destination takes the connecting side of
    // each, so the proxy's own end of a connection on the same host is not counted again.
    const auto listed =
        NetnsBed::runIn(_bed.clientNamespace(), {"ss", "-Htn", "state", "established", "dst", _options.proxy});
    return std::count(listed.output.begin(), listed.output.end(), '\n');
}

// DNS from a new port per query (ten a second for 30 s) while 4,000 ports in
// turn send 500 datagrams a second, each port towards a host of its own that
// never answers (so each port comes back every 8 s), from 20 s into the flood;
// then what the proxy holds (its sessions, Dante's memory). The engine runs
// under a descriptor limit of 16,000, which leaves ours a table of 3,776
// associations: fewer than the flood's ports.
void Probes::udpPortsInTurn(const ProbeEngine &engine)
{
    // Running the engine by way of prlimit gives it the limit from its first moment, before it
    // sizes its table. prlimit then becomes the engine in the same process, so the pid is still
    // the one to measure and to stop.
    std::vector<std::string> command = engine.command(1500, proxyUrl());
    command.insert(command.begin(), {"prlimit", "--nofile=16000:16000"});
    const pid_t pid = startEngine(_bed, command, 1500);
    if (pid < 0)
        return;
    const ProgramMemory quiet = programMemory(_bed.clientNamespace(), "danted");
    std::pair<int, int> dns;
    long sent = 0, sessions = 0;
    ProgramMemory proxy;
    {
        // 20 s of flood alone, 30 s of queries and 1 s of tail make 51 s, so the flood is still on
        // when the sessions and the memory are read.
        Flood flood(_bed, Flood::Kind::UdpFromPortsInTurnToOwnHosts, 500, std::chrono::seconds(52));
        std::this_thread::sleep_for(std::chrono::seconds(20));
        dns = stubResolver(30);
        sessions = proxySessions();
        proxy = programMemory(_bed.clientNamespace(), "danted");
        sent = flood.sent();
    }
    std::printf("udp ports in turn, %s: 4,000 ports in turn at 500/s towards hosts that never answer (%ld sent), "
                "descriptor limit 16,000: DNS "
                "from a new port per query %d/%d answered from 20 s in; then %ld sessions with the proxy, Dante %d "
                "processes, %.0f MB (%d, %.0f MB before)\n",
                engine.name.c_str(), sent, dns.second, dns.first, sessions, proxy.processes,
                double(proxy.proportionalKiB) / 1024, quiet.processes, double(quiet.proportionalKiB) / 1024);
    std::fflush(stdout);
    stopEngine(_bed, pid);
}

// 200 hosts each answer one DNS query; then DNS from a new port per query (ten
// a second for 30 s) under a flood of 2,000 new ports a second towards those
// hosts in turn, whose short datagrams they never answer.
void Probes::udpAnsweredOnce(const ProbeEngine &engine)
{
    // Done once for all engines: the addresses stay on the server namespace's loopback device and
    // the responders keep their ports, so a second pass would find both taken.
    if (_answeredOnce.empty()) {
        const test::TempDir folder("vorn-bench-hosts");
        const std::string batch = folder / "hosts";
        {
            // In a block of its own, so that the file is closed and written out before ip reads
            // it.
            std::ofstream out(batch);
            for (uint32_t n = 0; n < kAnsweredOnceHosts; ++n)
                out << "addr add " << answeredOnceHost(n) << "/32 dev lo\n";
        }
        // The addresses have to exist before the responders bind to them below.
        NetnsBed::runIn(_bed.serverNamespace(), {"ip", "-batch", batch});
        _bed.inServer([&] {
            for (uint32_t n = 0; n < kAnsweredOnceHosts; ++n)
                _answeredOnce.push_back(std::make_unique<test::DnsResponder>(answeredOnceHost(n), 53));
        });
    }
    const pid_t pid = startEngine(_bed, engine.command(1500, proxyUrl()), 1500);
    if (pid < 0)
        return;
    // Query n goes to host n, so each host is asked exactly once: 200 queries at 100 a second take
    // 2 s, and a further second is left for the last answers.
    const auto once = stubResolver(int(kAnsweredOnceHosts), 100, [](int n) { return answeredOnceHost(uint32_t(n)); });
    std::pair<int, int> dns;
    long sent = 0;
    {
        // 8 bytes are less than the 12-byte header of a DNS message, so these datagrams are no
        // queries although they go to port 53. Each host gets ten a second. The 33 s cover 1 s
        // ahead, 30 s of queries and 1 s of tail.
        Flood flood(_bed, Flood::Kind::UdpFromNewPortsToHostsAnsweredOnce, 2000, std::chrono::seconds(33), 8);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        dns = stubResolver(30);
        sent = flood.sent();
    }
    std::printf("udp answered once, %s: 2,000 new ports/s towards 200 hosts that answered once (%d/%d answered) "
                "(%ld sent): DNS from a new port per query %d/%d answered\n",
                engine.name.c_str(), once.second, once.first, sent, dns.second, dns.first);
    std::fflush(stdout);
    stopEngine(_bed, pid);
}

// A stub resolver that takes a new port per query, as the engine's table
// (1,728 under a descriptor limit of 11,904 with the bench's 2,048
// connections) holds it, each case on a new engine: asked 20 a second for
// 40 s with nothing else, beside an exchange that asks for its relay port
// three times every 20 s for a minute (the ports the server saw); asked 10 a
// second for answers given at once and 10 for answers given 5 s late, from
// 5 s into a flood of 2,000 new ports a second towards a new host each time
// (the resolver answered once before); asked 10 a second beside a flood of
// 2,000 new ports a second at the resolver's address on another port; asked
// 10 a second for answers that all take 3 s, with nothing else.
void Probes::udpQueries(const ProbeEngine &engine)
{
    // Each of the four cases gets its engine from here, under the same descriptor limit, so that
    // the table starts empty and has the same size each time.
    const auto start = [&] {
        std::vector<std::string> command = engine.command(1500, proxyUrl());
        command.insert(command.begin(), {"prlimit", "--nofile=11904:11904"});
        return startEngine(_bed, command, 1500);
    };
    const auto resolver = [](int) { return std::string(NetnsBed::kResolverV4); };
    const auto named = [](const char *name) { return [name](int) { return std::string(name); }; };
    // Counts the answered queries from `from` on in steps of `step`. A step of 2 splits a mixed
    // run: starting at 0 takes the names asked at even positions, starting at 1 those at odd ones.
    const auto count = [](const std::vector<bool> &answered, int from, int step) {
        int out = 0;
        for (size_t n = size_t(from); n < answered.size(); n += size_t(step))
            out += answered[n] ? 1 : 0;
        return out;
    };
    pid_t pid = start();
    if (pid < 0)
        return;
    std::set<std::string> ports;
    int rounds = 0;
    // Runs beside the queries on one socket, so with one source port. `ports` and `rounds` belong
    // to this thread until the join and are read only after it.
    std::thread exchange([&] {
        _bed.inClient([&] {
            platform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            const auto peer = SocketAddress::make(NetnsBed::kResolverV4, 53);
            connect(fd.get(), reinterpret_cast<const sockaddr *>(&peer.storage), peer.length());
            const auto begin = Clock::now();
            for (int round = 0; round < 4; ++round) {
                std::this_thread::sleep_until(begin + std::chrono::seconds(20 * round));
                int answered = 0;
                for (int i = 0; i < 3; ++i) {
                    send(fd.get(), "port?", 5, 0);
                    pollfd ready{fd.get(), POLLIN, 0};
                    char answer[64];
                    ssize_t n = 0;
                    if (poll(&ready, 1, 3000) == 1 && (n = recv(fd.get(), answer, sizeof answer, 0)) > 0) {
                        // A set, so equal answers count once. One entry at the end means that the
                        // server saw the same relay port in each round; more mean that the port
                        // changed on the way.
                        ports.emplace(answer, size_t(n));
                        ++answered;
                    }
                }
                rounds += answered == 3 ? 1 : 0;
            }
        });
    });
    // 800 queries at 20 a second take 40 s and the tail 2 s, while the exchange starts its last
    // round at 60 s, so the join below waits for about another 20 s.
    const auto alone = askEach(800, 20, resolver, named("stub.example.test"), std::chrono::seconds(2));
    exchange.join();
    std::printf("udp queries, %s: DNS from a new port per query at 20/s for 40 s: %d/800 answered; an exchange "
                "every 20 s for a minute: %d/4 rounds whole, %zu relay port(s)\n",
                engine.name.c_str(), count(alone, 0, 1), rounds, ports.size());
    std::fflush(stdout);
    stopEngine(_bed, pid);
    if ((pid = start()) < 0)
        return;
    const int before = stubResolver(1).second;
    std::vector<bool> mixed;
    long sent = 0;
    {
        Flood flood(_bed, Flood::Kind::UdpFromNewPortsToNewHosts, 2000, std::chrono::seconds(42));
        std::this_thread::sleep_for(std::chrono::seconds(5));
        // Even queries ask for the name answered at once and odd ones for the late one, 300 of
        // each at 10 a second. The tail of 6 s exceeds the delay of 5 s, so the last late answer
        // can still count. 5 + 30 + 6 = 41 s fit into the flood's 42 s.
        mixed = askEach(
            600, 20, resolver, [](int n) { return std::string(n % 2 ? "late5000.x.test" : "now.x.test"); },
            std::chrono::seconds(6));
        sent = flood.sent();
    }
    std::printf("udp queries, %s: 2,000 new ports/s towards a new host each time (%ld sent): DNS answered at once "
                "%d/300, 5 s late %d/300 (%d of 10 before the flood)\n",
                engine.name.c_str(), sent, count(mixed, 0, 2), count(mixed, 1, 2), before);
    std::fflush(stdout);
    stopEngine(_bed, pid);
    if ((pid = start()) < 0)
        return;
    std::vector<bool> beside;
    {
        // 5 s ahead, 30 s of queries and 1 s of tail are 36 s, one less than the flood's length.
        Flood flood(_bed, Flood::Kind::UdpFromNewPortsToTheResolversPort9, 2000, std::chrono::seconds(37));
        std::this_thread::sleep_for(std::chrono::seconds(5));
        beside = askEach(300, 10, resolver, named("now.x.test"), std::chrono::seconds(1));
        sent = flood.sent();
    }
    std::printf("udp queries, %s: 2,000 new ports/s at the resolver's address, port 9 (%ld sent): DNS %d/300 "
                "answered\n",
                engine.name.c_str(), sent, count(beside, 0, 1));
    std::fflush(stdout);
    stopEngine(_bed, pid);
    if ((pid = start()) < 0)
        return;
    // The tail is a second longer than the delay of the answers, so a missing answer to the last
    // queries was lost and did not merely come late.
    const auto slow = askEach(300, 10, resolver, named("late3000.x.test"), std::chrono::seconds(4));
    std::printf("udp queries, %s: every answer 3 s late, 10/s for 30 s: %d/300 answered\n", engine.name.c_str(),
                count(slow, 0, 1));
    std::fflush(stdout);
    stopEngine(_bed, pid);
}

// The engine's memory under 240,000 empty datagrams a second and 100,000 of 32
// bytes, each towards a new host, for 20 s: before, the most while it lasts
// (every second) and 10 s after. The engine runs on one processor beside a
// thread that keeps it busy, as on a busy machine, where its UDP thread (at a
// lower priority) takes the datagrams more slowly than the device thread hands
// them over.
void Probes::udpEmpty(const ProbeEngine &engine)
{
    struct Case {
        int rate;
        size_t payload;
    };
    for (const Case &item : {Case{240000, 0}, Case{100000, 32}}) {
        std::vector<std::string> command = engine.command(1500, proxyUrl());
        // hardware_concurrency() may return 0 when it does not know. That is taken as one
        // processor, which gives number 0; with eight the last is 7.
        const unsigned last = std::max(1u, std::thread::hardware_concurrency()) - 1;
        command.insert(command.begin(), {"taskset", "-c", std::to_string(last)});
        const pid_t pid = startEngine(_bed, command, 1500);
        if (pid < 0)
            return;
        const long before = residentKiB(pid);
        long most = before, sent = 0;
        {
            std::atomic<bool> busy{true};
            // Pinned to the same processor as the engine, so that the two compete for it. The
            // flood's own thread is not pinned.
            std::thread spinning([&] {
                cpu_set_t processors;
                CPU_ZERO(&processors);
                CPU_SET(last, &processors);
                pthread_setaffinity_np(pthread_self(), sizeof processors, &processors);
                while (busy.load(std::memory_order_relaxed)) {
                }
            });
            Flood flood(_bed, Flood::Kind::UdpFromNewPortsToNewHosts, item.rate, std::chrono::seconds(20),
                        item.payload);
            for (int i = 0; i < 20; ++i) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                // Starts from the value before the flood and is sampled once a second, so a
                // shorter peak between two samples is not seen.
                most = std::max(most, residentKiB(pid));
            }
            sent = flood.sent();
            busy = false;
            // Inside the block, as `busy` and the thread both end with it. The flood is stopped
            // right after, so the 10 s that follow are free of both loads.
            spinning.join();
        }
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::printf("udp empty, %s: %d datagrams/s of %zu bytes towards a new host each time for 20 s (%ld sent), "
                    "engine on one busy processor: "
                    "engine %.1f MB before, at most %.1f MB during, %.1f MB 10 s after\n",
                    engine.name.c_str(), item.rate, item.payload, sent, double(before) / 1024, double(most) / 1024,
                    double(residentKiB(pid)) / 1024);
        std::fflush(stdout);
        stopEngine(_bed, pid);
    }
}

// An upload beside 100,000 fragments a second that never complete a datagram:
// tiny ones through one datagram after another, and far ones each 65,000
// bytes into a new datagram.
void Probes::fragmentFlood(const ProbeEngine &engine)
{
    // One engine takes both kinds in turn. For each kind, the flood first runs alone to find the
    // CPU time that a fragment costs, and then beside an upload to find what it takes from the
    // throughput; in the second part the CPU time of the two could not be told apart.
    const pid_t pid = startEngine(_bed, engine.command(1500, proxyUrl()), 1500);
    if (pid < 0)
        return;
    const double quiet = upload(4);
    std::printf("fragment flood, %s: upload (4 streams, MTU 1500) %.2f Gbit/s without a flood\n", engine.name.c_str(),
                quiet);
    for (const auto &[kind, what] :
         {std::pair{Flood::Kind::TinyFragments, "tiny"}, std::pair{Flood::Kind::FarFragments, "far-offset"}}) {
        double during = 0, alone = 0;
        long sent = 0, sentAlone = 0;
        {
            // The engine's time for the fragments alone first.
            const double cpu = processCpuSeconds(pid);
            Flood flood(_bed, kind, 100000, std::chrono::seconds(3));
            std::this_thread::sleep_for(std::chrono::seconds(3));
            sentAlone = flood.sent();
            // Read before the block joins the flood's thread. With 300,000 fragments sent, 0.6 s
            // of CPU time would be printed as 2 microseconds each.
            alone = processCpuSeconds(pid) - cpu;
        }
        {
            Flood flood(_bed, kind, 100000, std::chrono::seconds(_options.seconds + 3));
            std::this_thread::sleep_for(std::chrono::seconds(1));
            during = upload(4);
            sent = flood.sent();
        }
        std::printf("fragment flood, %s: 100,000 %s fragments/s (%ld sent): upload %.2f Gbit/s (%.0f %%); alone "
                    "(%ld sent) the engine took %.2f microseconds of CPU a fragment\n",
                    engine.name.c_str(), what, sent, during, quiet > 0 ? 100 * during / quiet : 0.0, sentAlone,
                    sentAlone > 0 ? alone * 1e6 / double(sentAlone) : 0.0);
    }
    stopEngine(_bed, pid);
}

} // namespace

// Runs the chosen probes, each for all engines in a row, so that the figures to compare are taken
// close together. The order is that of the tables below, not that of `which`. Names found in none
// of them are passed over without a message; "throughput" is one of these, as the bench's main
// handles it.
void runProbes(const NetnsBed &bed, const std::vector<ProbeEngine> &engines, const ProbeOptions &options,
               const std::vector<std::string> &which)
{
    // Starts the servers even if only the probes further down are chosen, and keeps them up until
    // the function returns.
    Probes probes(bed, options);
    const std::pair<const char *, void (Probes::*)(const ProbeEngine &)> all[] = {
        {"fragments", &Probes::fragments},
        {"memory", &Probes::memory},
        {"syn-flood", &Probes::synFlood},
        {"udp-flood", &Probes::udpFlood},
        {"stop", &Probes::stop},
        {"udp-pause", &Probes::udpPause},
        {"udp-dns", &Probes::udpDns},
        {"fragment-flood", &Probes::fragmentFlood},
        {"udp-spread", &Probes::udpSpread},
        {"udp-empty", &Probes::udpEmpty},
        {"udp-ports-in-turn", &Probes::udpPortsInTurn},
        {"udp-answered-once", &Probes::udpAnsweredOnce},
        {"udp-queries", &Probes::udpQueries},
        {"stop-1000", &Probes::stopMany},
    };
    for (const auto &[name, probe] : all) {
        if (std::find(which.begin(), which.end(), name) == which.end())
            continue;
        for (const auto &engine : engines) {
            (probes.*probe)(engine);
            // Shows each result as soon as it is there, also when the output goes to a file or a
            // pipe, where it would otherwise wait in the buffer.
            std::fflush(stdout);
        }
    }
    if (std::find(which.begin(), which.end(), "churn") != which.end())
        for (const auto &engine : engines)
            churn(bed, engine, options);
    // How TCP connections end.
    const std::pair<const char *, void (*)(const NetnsBed &, const ProbeEngine &, const ProbeOptions &)> ends[] = {
        {"reconnect", reconnect},
        {"abort-reconnect", abortReconnect},
        {"fin-loss", finLoss},
    };
    for (const auto &[name, probe] : ends)
        if (std::find(which.begin(), which.end(), name) != which.end())
            for (const auto &engine : engines) {
                // These are free functions and, like churn(), get the bed and the options handed
                // in, as they do not use the Probes object.
                probe(bed, engine, options);
                std::fflush(stdout);
            }
}

} // namespace vorn::bench
