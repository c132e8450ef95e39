// The churn probe: 32 clients in the client namespace, each fetching 20 kB
// over a new TCP connection again and again through the engine from a small
// HTTP server in the server namespace (which closes first, as HTTP/1.0 servers
// do, so that the engine's side of each connection ends in TIME-WAIT). Every
// 10 s: fetches completed, errors (a connect, a read or a size gone wrong, or
// 10 s without an answer), the client namespace's TIME-WAIT count and the SYNs
// that a TIME-WAIT there refused (PAWSTimewait), and the engine's descriptors,
// resident memory and the kernel's slab objects.
#include "bench/engine/bench_support.h"
#include "bench/engine/tun_engine_probes.h"
#include "tests/netns/support/sockets.h"
#include "tests/support/tcp_counters.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vorn::bench {
namespace {

using test::NetnsBed;
using test::SocketAddress;
using test::tcpExtCounter;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kChurnPort = 8020;
constexpr int kClients = 32;
constexpr size_t kBodyBytes = 20000;
constexpr int kServerThreads = 32;
constexpr int kPatienceMs = 10000;
constexpr auto kPeriod = std::chrono::seconds(10);

// The namespace's sockets in TIME-WAIT, from the calling thread's view.
long timeWaitCount()
{
    std::ifstream in("/proc/thread-self/net/sockstat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("TCP:", 0) != 0)
            continue;
        std::istringstream words(line.substr(4));
        std::string key;
        long value = 0;
        while (words >> key >> value)
            if (key == "tw")
                return value;
    }
    return -1;
}

} // namespace

void churn(const NetnsBed &bed, const ProbeEngine &engine, const ProbeOptions &options)
{
    const pid_t pid = startEngine(bed, engine.command(1500, "socks5://" + options.proxy), 1500);
    if (pid < 0)
        return;
    FixedAnswerServer server(bed, kChurnPort, kBodyBytes, kServerThreads);
    const std::string request = "GET /churn HTTP/1.1\r\nHost: bench\r\n\r\n";
    std::atomic<bool> done{false};
    std::atomic<long> fetched{0}, errors{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&] {
            NetnsBed::inNamespace(bed.clientNamespace(), [&] {
                while (!done) {
                    const int fd =
                        test::connectTo(SocketAddress::make(NetnsBed::kRemoteV4, kChurnPort), {}, kPatienceMs);
                    std::string answer;
                    const bool ok = fd >= 0 && test::writeAll(fd, request.data(), request.size()) &&
                                    test::readAll(fd, answer, size_t(-1), kPatienceMs) &&
                                    answer.size() == server.answerBytes();
                    if (fd >= 0)
                        close(fd);
                    if (done)
                        break;
                    ++(ok ? fetched : errors);
                }
            });
        });
    std::printf("churn, %s: %d clients, a new connection for each %zu-byte fetch, for %d s\n", engine.name.c_str(),
                kClients, kBodyBytes, options.churnSeconds);
    std::printf(
        "churn, %s:   period  fetches  errors  TIME-WAIT  refused by TIME-WAIT  engine fds  RSS KiB  kernel slab "
        "objects KiB\n",
        engine.name.c_str());
    long refusedBefore = 0;
    bed.inClient([&] { refusedBefore = tcpExtCounter("PAWSTimewait"); });
    const auto start = Clock::now();
    long total = 0, totalErrors = 0;
    for (int period = 1; Clock::now() - start < std::chrono::seconds(options.churnSeconds); ++period) {
        std::this_thread::sleep_until(start + kPeriod * period);
        const long count = fetched.exchange(0), failed = errors.exchange(0);
        total += count;
        totalErrors += failed;
        long timeWait = -1, refused = -1;
        bed.inClient([&] {
            timeWait = timeWaitCount();
            refused = tcpExtCounter("PAWSTimewait");
        });
        const auto kernel = kernelMemory();
        std::printf("churn, %s: %4d-%-4d %8ld %7ld %10ld %21ld %11d %8ld %24ld\n", engine.name.c_str(),
                    (period - 1) * 10, period * 10, count, failed, timeWait, refused - refusedBefore,
                    openDescriptors(pid), residentKiB(pid), kernel.objectsKiB);
        refusedBefore = refused;
        std::fflush(stdout);
    }
    done = true;
    for (auto &client : clients)
        client.join();
    std::printf("churn, %s: %ld fetches in %d s, %ld errors\n", engine.name.c_str(), total, options.churnSeconds,
                totalErrors);
    stopEngine(bed, pid);
}

} // namespace vorn::bench
