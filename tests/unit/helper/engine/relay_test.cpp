// The TCP relay without a device: the test holds one end of a loopback
// connection and hands the other to a relay worker as an accepted client
// socket, in front of a scripted SOCKS5 proxy.
#include "helper/engine/relay.h"
#include "tests/netns/support/conditions.h"
#include "tests/netns/support/scripted_socks5.h"
#include "tests/netns/support/servers.h"
#include "tests/netns/support/sockets.h"
#include "tests/support/tcp_counters.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

using namespace vorn::helper::engine;
using vorn::test::eventually;
using vorn::test::ScriptedSocks5;
using vorn::test::SocketAddress;

namespace {

class RelayTest : public ::testing::Test {
protected:
    RelaySettings settingsFor(const ScriptedSocks5 &proxy)
    {
        RelaySettings settings;
        const auto address = SocketAddress::make("127.0.0.1", proxy.port());
        settings.proxy = address.storage;
        settings.proxyLength = address.length();
        settings.handshakeTimeout = std::chrono::seconds(10);
        settings.release = [this](const RelayTarget &) { ++released; };
        return settings;
    }

    // A connected pair on loopback: the test's end and the worker's.
    std::pair<int, int> clientPair()
    {
        const int listener = vorn::test::listenOn(SocketAddress::make("127.0.0.1", 0));
        const int app = vorn::test::connectTo(vorn::test::localAddress(listener));
        const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        return {app, accepted};
    }

    RelayTarget target()
    {
        RelayTarget out;
        out.address = *IpAddress::parse("203.0.113.80");
        out.port = 80;
        out.label = "test";
        return out;
    }

    // What the client end reads until the peer closes: its bytes and the error that ended it.
    static std::pair<std::string, int> readToEnd(int fd)
    {
        std::string out;
        char buffer[4096];
        while (true) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1)
                return {out, ETIMEDOUT};
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                out.append(buffer, size_t(n));
                continue;
            }
            return {out, n == 0 ? 0 : errno};
        }
    }

    // Segments the kernel dropped so far for want of receive memory
    // (TCPRcvQDrop): when the machine's TCP memory is exhausted, loopback
    // segments are dropped and their retransmissions back off for seconds,
    // which a reader sees as silence whatever the relay does.
    static long droppedForMemory() { return vorn::test::tcpExtCounter("TCPRcvQDrop"); }

    // The worker's socket toward the proxy: the one of this process whose peer
    // is the proxy's port.
    static int socketToward(uint16_t port)
    {
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::stoi(entry.path().filename().string());
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 && peer.ss_family == AF_INET &&
                ntohs(reinterpret_cast<const sockaddr_in *>(&peer)->sin_port) == port)
                return fd;
        }
        return -1;
    }

    RelayCounters counters;
    std::atomic<int> released{0};
};

} // namespace

TEST_F(RelayTest, TakesAnswersCutIntoPiecesAndPassesEarlyData)
{
    struct Case {
        std::vector<size_t> pieces;
        std::string early;
    };
    const Case cases[] = {{{1}, ""}, {{3}, ""}, {{6}, ""}, {{1, 3, 6}, "220 ready\r\n"}, {{}, "banner"}};
    for (const auto &item : cases) {
        ScriptedSocks5::Script script;
        script.pieces = item.pieces;
        script.early = item.early;
        ScriptedSocks5 proxy(script);
        RelayWorker worker(settingsFor(proxy), counters);
        ASSERT_FALSE(worker.start());
        const auto [app, engineSide] = clientPair();
        worker.adopt(engineSide, target());
        const std::string message = "hello through the relay";
        ASSERT_TRUE(vorn::test::writeAll(app, message.data(), message.size()));
        shutdown(app, SHUT_WR);
        const auto [received, error] = readToEnd(app);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(received, item.early + message) << item.pieces.size();
        EXPECT_EQ(proxy.ready(), 1);
        close(app);
    }
    EXPECT_TRUE(eventually([&] { return counters.live == 0; }));
    EXPECT_EQ(counters.failed, 0u);
    EXPECT_EQ(released, 5);
}

TEST_F(RelayTest, AProxyThatAcceptsAndNeverAnswersTimesOut)
{
    ScriptedSocks5::Script script;
    script.answer = false;
    ScriptedSocks5 proxy(script);
    RelaySettings settings = settingsFor(proxy);
    settings.handshakeTimeout = std::chrono::milliseconds(200);
    RelayWorker worker(settings, counters);
    ASSERT_FALSE(worker.start());
    const auto [app, engineSide] = clientPair();
    worker.adopt(engineSide, target());
    const auto [received, error] = readToEnd(app);
    EXPECT_EQ(error, ECONNRESET);
    EXPECT_TRUE(received.empty());
    close(app);
    EXPECT_TRUE(eventually([&] { return counters.live == 0 && released == 1; }));
    EXPECT_EQ(counters.failed, 1u);
    EXPECT_EQ(proxy.connections(), 1);
}

TEST_F(RelayTest, AProxyClosingFirstWhileTheClientSendsEndsOnlyThatConnection)
{
    // Whoever hosts the engine may keep the default action: the relay itself
    // must never raise SIGPIPE.
    vorn::test::DefaultSigpipe pipeSignalKills;

    ScriptedSocks5::Script script;
    script.after = ScriptedSocks5::After::CloseAfterReading;
    script.readBeforeClose = 1000;
    ScriptedSocks5 proxy(script);
    RelayWorker worker(settingsFor(proxy), counters);
    ASSERT_FALSE(worker.start());
    for (int round = 0; round < 3; ++round) {
        const auto [app, engineSide] = clientPair();
        worker.adopt(engineSide, target());
        std::thread writer([fd = app] {
            const std::string chunk(64 << 10, 'x');
            for (int i = 0; i < 256; ++i)
                if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0)
                    break;
        });
        const auto [received, error] = readToEnd(app);
        writer.join();
        EXPECT_TRUE(error == 0 || error == ECONNRESET) << error;
        close(app);
    }
    EXPECT_TRUE(eventually([&] { return counters.live == 0 && released == 3; }));
    EXPECT_EQ(proxy.connections(), 3);
}

TEST_F(RelayTest, AStalledTransferParksLittleInTheEnginesSockets)
{
    // A download whose app never reads, and an upload whose proxy never reads:
    // what waits in the engine's receiving socket is bounded by a small fixed
    // receive buffer (toward the proxy, and twice that from the client, whose
    // window an upload needs), also with the kernel's tuning asked for, not
    // grown to megabytes.
    for (const bool download : {true, false}) {
        ScriptedSocks5::Script script;
        script.after = download ? ScriptedSocks5::After::Send : ScriptedSocks5::After::Stall;
        ScriptedSocks5 proxy(script);
        RelaySettings settings = settingsFor(proxy);
        settings.sendBufferSize = 1 << 20;
        settings.receiveBufferSize = 2 << 20;
        settings.moderateReceiveBuffer = true;
        RelayWorker worker(settings, counters);
        ASSERT_FALSE(worker.start());
        const auto [app, engineSide] = clientPair();
        worker.adopt(engineSide, target());
        ASSERT_TRUE(eventually([&] { return proxy.ready() == 1; }));
        const int receiving = download ? socketToward(proxy.port()) : engineSide;
        ASSERT_GE(receiving, 0);
        ASSERT_EQ(fcntl(app, F_SETFL, O_NONBLOCK), 0);
        static const std::string chunk(65536, 'u');
        // Until the queues stop moving, each filling in turn up to the one
        // that has stopped reading.
        int queued = -1;
        for (int stable = 0, round = 0; stable < 5 && round < 100; ++round) {
            for (int i = 0; !download && i < 64 && write(app, chunk.data(), chunk.size()) > 0; ++i) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            int now = 0;
            ASSERT_EQ(ioctl(receiving, FIONREAD, &now), 0);
            stable = now == queued ? stable + 1 : 0;
            queued = now;
        }
        EXPECT_GT(queued, 0) << (download ? "download" : "upload");
        EXPECT_LE(queued, download ? 256 << 10 : 512 << 10) << (download ? "download" : "upload");
        close(app);
    }
}

TEST_F(RelayTest, EitherSocketHoldsAtMostHalfAMebibyteUnsent)
{
    // A reader that stops (a paused download, a proxy that no longer reads)
    // leaves this much queued in the engine's socket toward it, not its whole
    // send buffer, also when a larger send buffer is configured.
    for (const uint64_t sendBuffer : {uint64_t(0), uint64_t(64) << 10, uint64_t(1) << 20}) {
        ScriptedSocks5 proxy({});
        RelaySettings settings = settingsFor(proxy);
        settings.sendBufferSize = sendBuffer;
        RelayWorker worker(settings, counters);
        ASSERT_FALSE(worker.start());
        const auto [app, engineSide] = clientPair();
        worker.adopt(engineSide, target());
        ASSERT_TRUE(eventually([&] { return proxy.ready() == 1; }));
        const int towardProxy = socketToward(proxy.port());
        ASSERT_GE(towardProxy, 0);
        for (const int fd : {engineSide, towardProxy}) {
            int unsent = 0;
            socklen_t length = sizeof unsent;
            ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, &length), 0);
            EXPECT_EQ(unsent, 512 << 10) << "send buffer " << sendBuffer << (fd == engineSide ? ", client" : ", proxy");
        }
        close(app);
    }
}

TEST_F(RelayTest, ConnectionsBeyondThePipeBudgetStillMoveEveryByteBothWays)
{
    // No pipe at all, or one for four connections: the rest copy through the
    // worker, and an echo (where one direction waits on the other) never stalls.
    const long droppedBefore = droppedForMemory();
    for (size_t pipes : {0, 1}) {
        SCOPED_TRACE(pipes);
        ScriptedSocks5 proxy({});
        RelaySettings settings = settingsFor(proxy);
        settings.maxPipes = pipes;
        RelayWorker worker(settings, counters);
        ASSERT_FALSE(worker.start());
        const std::string sent = vorn::test::patternBytes(3u << 20);
        std::vector<std::thread> clients;
        std::atomic<int> intact{0};
        for (int i = 0; i < 4; ++i) {
            const auto [app, engineSide] = clientPair();
            worker.adopt(engineSide, target());
            clients.emplace_back([&, app = app] {
                std::thread writer([&] {
                    vorn::test::writeAll(app, sent.data(), sent.size());
                    shutdown(app, SHUT_WR);
                });
                const auto [received, error] = readToEnd(app);
                writer.join();
                close(app);
                if (error == 0 && received == sent)
                    ++intact;
            });
        }
        for (auto &client : clients)
            client.join();
        EXPECT_EQ(intact.load(), 4) << "segments dropped for want of memory meanwhile: "
                                    << droppedForMemory() - droppedBefore;
        EXPECT_LE(counters.pipes.load(), pipes);
    }
}
