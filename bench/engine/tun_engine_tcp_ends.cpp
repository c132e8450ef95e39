// Probes of how TCP connections end through the engine: clients that
// reconnect at once from the same port (after the server's close, or after
// resetting a download with more of it on the way), and closes whose FINs cross while the
// server's FINs are lost on the way to the clients (and the cases without loss:
// crossing FINs, half-close, sending after the server's FIN). The lossy clients
// sit in a namespace of their own behind a line (delay_line.h, without delay)
// that loses what they are sent as told, and the client namespace forwards
// their traffic into the engine's device.
#include "bench/engine/bench_support.h"
#include "bench/engine/delay_line.h"
#include "bench/engine/tun_engine_probes.h"
#include "helper/engine/packet.h"
#include "platform/process_runner.h"
#include "tests/netns/support/servers.h"
#include "tests/netns/support/sockets.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vorn::bench {
namespace {

using test::NetnsBed;
using test::SocketAddress;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kServerPort = 8030;
constexpr uint16_t kPausingPort = 8031;
// Both servers' answers are measured against this size: FetchTally counts a fetch that received
// any other number of bytes as other, and finLoss reads until this much body is there.
constexpr size_t kBody = 20000;
constexpr int kReconnectClients = 16;
constexpr int kReconnectRounds = 200;
constexpr int kAbortRounds = 30;
constexpr size_t kBeforeTheReset = 64 << 10;
constexpr int kCloseThreads = 20;
// Must stay a multiple of kCloseThreads: each thread makes 200 / 20 = 10 connections, and the
// printed number of clients is this constant, not a count of connections made.
constexpr int kCloseClients = 200;
// Applies to the connect and to each read on its own, not to a whole connection. The printed line
// of finLoss says "10 s" in its text, so change both together.
constexpr auto kPatience = std::chrono::seconds(10);
constexpr const char *kFarV4 = "10.205.0.1";
constexpr const char *kNearV4 = "10.205.0.2";

// A namespace of its own for the clients, removed with it (named as the bed's
// are, so that the next bed removes it after a crash).
class FarNamespace {
public:
    // The name holds only the process id, so one process can have just one of these at a time. A
    // new namespace starts with its loopback down, hence the second command.
    FarNamespace() : _name("vornt-" + std::to_string(getpid()) + "-far")
    {
        platform::runProcess("ip", {"netns", "add", _name});
        NetnsBed::runIn(_name, {"ip", "link", "set", "lo", "up"});
    }
    ~FarNamespace() { platform::runProcess("ip", {"netns", "del", _name}); }
    // The destructor deletes the namespace by name, so a copy going out of scope would remove it
    // under the other's feet.
    FarNamespace(const FarNamespace &) = delete;
    FarNamespace &operator=(const FarNamespace &) = delete;
    const std::string &name() const { return _name; }

private:
    std::string _name;
};

// How the fetches of many clients ended.
struct FetchTally {
    // Atomic because all client threads count into one tally. Each fetch adds to exactly one of
    // the four, so they sum to the number of fetches.
    std::atomic<int> whole{0}, reset{0}, connectFailed{0}, other{0};
    void count(const test::PortFetch &fetch)
    {
        // The order of the tests matters: a reset counts as such whether it hit the connect or a
        // read, and however much had arrived. Without any error, 12000 of 20000 bytes would be
        // other.
        if (fetch.connectError == ECONNRESET || fetch.readError == ECONNRESET)
            ++reset;
        else if (fetch.connectError)
            ++connectFailed;
        else if (fetch.readError || fetch.received != kBody)
            ++other;
        else
            ++whole;
    }
};

} // namespace

void reconnect(const NetnsBed &bed, const ProbeEngine &engine, const ProbeOptions &options)
{
    const pid_t pid = startEngine(bed, engine.command(1500, "socks5://" + options.proxy), 1500);
    if (pid < 0)
        return;
    std::unique_ptr<test::HttpServer> server;
    // The pointer lets the server be built inside the server namespace and still outlive the
    // lambda, until the reset() after the figures are printed.
    bed.inServer([&] { server = std::make_unique<test::HttpServer>(NetnsBed::kRemoteV4, kServerPort); });
    FetchTally fetches;
    const auto start = Clock::now();
    // A thread starts in the network namespace of the thread that creates it, so the clients are
    // created and joined in here.
    bed.inClient([&] {
        std::vector<std::thread> clients;
        for (int i = 0; i < kReconnectClients; ++i)
            clients.emplace_back([&, i] {
                const auto to = SocketAddress::make(NetnsBed::kRemoteV4, kServerPort);
                for (int round = 0; round < kReconnectRounds; ++round) {
                    // Client i keeps port 46000 + i for all its rounds, so ports 46000 to 46015
                    // are in use and no two clients collide. Since the server closes first,
                    // TIME-WAIT falls to the side the client talks to, and the client can take its
                    // port again while that side may still remember the old connection.
                    fetches.count(test::fetchFromPort(to, uint16_t(46000 + i), kBody));
                }
            });
        for (auto &client : clients)
            client.join();
    });
    std::printf("reconnect, %s: %d clients each from a port of its own, %d fetches of %zu bytes each from a server "
                "that closes first, connecting again at once: %d whole, %d reset, %d connects failed, %d other, "
                "in %.1f s\n",
                engine.name.c_str(), kReconnectClients, kReconnectRounds, kBody, fetches.whole.load(),
                fetches.reset.load(), fetches.connectFailed.load(), fetches.other.load(),
                std::chrono::duration<double>(Clock::now() - start).count());
    server.reset();
    stopEngine(bed, pid);
}

void abortReconnect(const NetnsBed &bed, const ProbeEngine &engine, const ProbeOptions &options)
{
    const pid_t pid = startEngine(bed, engine.command(1500, "socks5://" + options.proxy), 1500);
    if (pid < 0)
        return;
    std::unique_ptr<test::HttpServer> server;
    bed.inServer([&] { server = std::make_unique<test::HttpServer>(NetnsBed::kRemoteV4, kServerPort); });
    FetchTally fetches;
    std::atomic<int> downloadsFailed{0};
    const auto start = Clock::now();
    bed.inClient([&] {
        std::vector<std::thread> clients;
        for (int i = 0; i < kReconnectClients; ++i)
            clients.emplace_back([&, i] {
                const auto to = SocketAddress::make(NetnsBed::kRemoteV4, kServerPort);
                // A range apart from the one reconnect uses, so that connections left over from
                // one probe are not met by the other. The download and the fetch must share the
                // port: that is what puts the new connection on the addresses and ports of the one
                // just reset.
                const uint16_t port = uint16_t(47000 + i);
                for (int round = 0; round < kAbortRounds; ++round) {
                    const auto download = test::abortDownloadFromPort(to, port, kBeforeTheReset);
                    // A failed download is counted apart and the fetch follows all the same, so
                    // the tally always covers 16 * 30 = 480 fetches.
                    if (download.connectError || download.readError)
                        ++downloadsFailed;
                    fetches.count(test::fetchFromPort(to, port, kBody));
                }
            });
        for (auto &client : clients)
            client.join();
    });
    // Taken before the sockets are listed and before the 20 s wait, so that neither is part of the
    // printed time.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The namespace's sockets still waiting for the acknowledgement of their
    // FIN: at once, and after 20 s.
    const auto lastAcks = [&] {
        // Without the header line (-H) ss prints one line per socket, so the newlines are the
        // number of sockets. It covers the whole client namespace, not only this probe's ports.
        const auto listed = NetnsBed::runIn(bed.clientNamespace(), {"ss", "-Htan", "state", "last-ack"});
        return std::count(listed.output.begin(), listed.output.end(), '\n');
    };
    const auto atOnce = lastAcks();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    std::printf("abort-reconnect, %s: %d clients each from a port of its own, %d rounds of an endless download "
                "reset after %zu bytes and at once a fetch of %zu bytes from the same port: %d whole, %d reset, "
                "%d connects failed, %d other (%d downloads failed), in %.1f s; sockets in LAST-ACK: %ld at the "
                "end, %ld 20 s later\n",
                engine.name.c_str(), kReconnectClients, kAbortRounds, kBeforeTheReset, kBody, fetches.whole.load(),
                fetches.reset.load(), fetches.connectFailed.load(), fetches.other.load(), downloadsFailed.load(),
                seconds, long(atOnce), long(lastAcks()));
    server.reset();
    stopEngine(bed, pid);
}

void finLoss(const NetnsBed &bed, const ProbeEngine &engine, const ProbeOptions &options)
{
    // What the client does with its sending side: Crossing shuts it after the body and a pause,
    // HalfClose right after the request, and SendingAfterTheEnd leaves it open and writes once the
    // server's end has been read.
    enum class Close { Crossing, HalfClose, SendingAfterTheEnd };
    struct Case {
        const char *name;
        Close close;
        double loss; // of the server's FINs
    };
    // The server closes 20 ms after its body; a client that closes 50 ms after
    // the body has it sees the server's FIN first, unless that was lost: then
    // its FIN crosses the server's, which the kernel resends after 200 ms.
    const Case cases[] = {
        {"closing 50 ms after the body, 30 % of the server's FINs lost", Close::Crossing, 0.3},
        {"closing 50 ms after the body", Close::Crossing, 0},
        {"half-close", Close::HalfClose, 0},
        {"sending after the server's FIN", Close::SendingAfterTheEnd, 0},
    };
    // Declared before the line so that it is destroyed after it: the line has one end in this
    // namespace.
    FarNamespace far;
    std::atomic<double> loss{0};
    std::mutex randomMutex;
    // The fixed seed gives the same sequence of draws in each run, though which FIN meets which
    // draw depends on the order in which they arrive.
    std::mt19937 random(11);
    DelayLine line({far.name(), "fl0", kFarV4}, {bed.clientNamespace(), "fl1", kNearV4}, std::chrono::microseconds(0),
                   8u << 20, 1500, [&](bool toEngine, std::span<const uint8_t> packet) {
                       // Returning false drops the packet. Only TCP segments from the pausing
                       // server's port towards the clients that carry a FIN can be dropped. A
                       // resent FIN is drawn for again, so at 0.3 about 9 in 100 lose the first
                       // two.
                       const auto parsed = helper::engine::parsePacket(packet);
                       if (toEngine || !parsed || parsed->protocol != helper::engine::kProtocolTcp ||
                           parsed->sourcePort != kPausingPort || !(parsed->tcpFlags & helper::engine::kTcpFin))
                           return true;
                       std::lock_guard lock(randomMutex);
                       // Draws lie in [0, 1): with a loss of 0.3 a draw of 0.12 drops the FIN and
                       // one of 0.5 passes it, while a loss of 0 passes every one.
                       return std::uniform_real_distribution<double>(0, 1)(random) >= loss.load();
                   });
    NetnsBed::runIn(far.name(), {"ip", "route", "add", "default", "dev", "fl0"});
    // Without forwarding, the client namespace would discard the far clients' packets, which are
    // not addressed to it. Zeroing rp_filter for all keeps that setting from imposing a reverse
    // path check on packets that come in by one device and leave by another.
    for (const char *setting : {"net.ipv4.ip_forward=1", "net.ipv4.conf.all.rp_filter=0"})
        NetnsBed::runIn(bed.clientNamespace(), {"sysctl", "-qw", setting});
    const pid_t pid = startEngine(bed, engine.command(1500, "socks5://" + options.proxy), 1500);
    if (pid < 0)
        return;
    // Closing 20 ms after the body, so that the server's FIN travels on its own.
    FixedAnswerServer server(bed, kPausingPort, kBody, 2 * kCloseThreads, std::chrono::milliseconds(20));
    const std::string request = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
    for (const Case &item : cases) {
        // Changed only between cases, when the previous case's threads have been joined. The
        // filter reads it anew for each FIN.
        loss = item.loss;
        // The line counts over its whole life, so each case reports the difference. As the filter
        // rejects nothing but FINs, that difference is the number of FINs lost, resent ones
        // included.
        const uint64_t lostBefore = line.filtered();
        std::atomic<int> ended{0}, reset{0}, hung{0}, other{0};
        NetnsBed::inNamespace(far.name(), [&] {
            std::vector<std::thread> threads;
            for (int t = 0; t < kCloseThreads; ++t)
                threads.emplace_back([&] {
                    for (int i = 0; i < kCloseClients / kCloseThreads; ++i) {
                        const int fd = test::connectTo(SocketAddress::make(NetnsBed::kRemoteV4, kPausingPort), {},
                                                       int(std::chrono::milliseconds(kPatience).count()));
                        if (fd < 0) {
                            ++(errno == ECONNRESET ? reset : other);
                            continue;
                        }
                        // From here on got holds the outcome so far: 1 to carry on, 0 for the end
                        // of the stream, -1 for an error with its errno, -2 when patience ran out.
                        int got = test::writeAll(fd, request.data(), request.size()) ? 1 : -1;
                        if (item.close == Close::HalfClose)
                            shutdown(fd, SHUT_WR);
                        std::string reply;
                        // Each turn asks for at least one byte more than is there, so the wait
                        // starts afresh with any progress. With the blank line found at offset 100
                        // the body begins at 104, and the loop is done at 20104 bytes.
                        while (got == 1 && (reply.find("\r\n\r\n") == std::string::npos ||
                                            reply.size() - reply.find("\r\n\r\n") - 4 < kBody))
                            got = test::readUntil(fd, reply, reply.size() + 1, kPatience);
                        if (got == 1) {
                            if (item.close == Close::Crossing) {
                                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                // Shuts only the sending side, which sends the FIN but leaves the
                                // socket readable, so that the server's end can still be waited
                                // for below.
                                shutdown(fd, SHUT_WR);
                            }
                            std::string rest;
                            // No byte is expected after the body, so 0 is the outcome hoped for
                            // here; a 1 means surplus data and is counted as other.
                            got = test::readUntil(fd, rest, 1, kPatience);
                            // The result of the send is not looked at and got stays 0, so the
                            // client still counts as ended. MSG_NOSIGNAL keeps a broken connection
                            // from killing the process with SIGPIPE.
                            if (got == 0 && item.close == Close::SendingAfterTheEnd)
                                send(fd, "more", 4, MSG_NOSIGNAL);
                        }
                        // Saved before close(), which may overwrite errno.
                        const int error = errno;
                        close(fd);
                        if (got == 0)
                            ++ended;
                        else if (got == -1 && error == ECONNRESET)
                            ++reset;
                        else if (got == -2)
                            ++hung;
                        else
                            ++other;
                    }
                });
            for (auto &thread : threads)
                thread.join();
        });
        std::printf("fin loss, %s: %s: %d clients: %d saw their stream's end, %d reset, %d no end within 10 s, "
                    "%d other (%llu FINs lost)\n",
                    engine.name.c_str(), item.name, kCloseClients, ended.load(), reset.load(), hung.load(),
                    other.load(), (unsigned long long)(line.filtered() - lostBefore));
        // Shows each case's figures as soon as it is done, even when the output goes to a pipe or
        // a file.
        std::fflush(stdout);
    }
    stopEngine(bed, pid);
}

} // namespace vorn::bench
