// Benchmark of the forwarding engine in the namespace test bed (root): one large
// download through the TUN device and the engine, the same through the SOCKS5
// server directly, and plain TCP between the namespaces, as throughput and
// ratios from one run; the engine's CPU time per gigabyte, and its memory with
// 1,000 idle connections. The engine runs as vorn-tun-engine under
// "ip netns exec". Prints figures, judges nothing.
#include "tests/netns/support/netns_bed.h"
#include "tests/netns/support/servers.h"
#include "tests/netns/support/sockets.h"
#include "tests/netns/support/socks5_server.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vorn::test;

namespace {

constexpr const char *kDevice = "utun7";

// Downloads /bytes/N over an open connection; the seconds it took, or -1.
double download(int fd, uint64_t bytes)
{
    if (fd < 0)
        return -1;
    const auto start = std::chrono::steady_clock::now();
    const std::string request = "GET /bytes/" + std::to_string(bytes) + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    writeAll(fd, request.data(), request.size());
    std::vector<char> buffer(1 << 20);
    uint64_t total = 0;
    while (true) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        total += uint64_t(n);
    }
    close(fd);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return total >= bytes ? seconds : -1;
}

// A connection to the target through the SOCKS5 server, or -1.
int socksConnect(const SocketAddress &proxy, const std::string &ipv4, uint16_t port)
{
    const int fd = connectTo(proxy);
    if (fd < 0)
        return -1;
    uint8_t request[] = {5, 1, 0, 5, 1, 0, 1, 0, 0, 0, 0, uint8_t(port >> 8), uint8_t(port)};
    inet_pton(AF_INET, ipv4.c_str(), request + 7);
    uint8_t reply[12];
    size_t got = 0;
    writeAll(fd, request, sizeof request);
    while (got < sizeof reply) {
        const ssize_t n = read(fd, reply + got, sizeof reply - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    if (got < sizeof reply || reply[3] != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

double processCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long residentKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    const uint64_t megabytes = argc > 1 ? std::stoull(argv[1]) : 1024;
    const int idleConnections = argc > 2 ? std::atoi(argv[2]) : 1000;
    const uint64_t bytes = megabytes << 20;
    std::string why;
    if (!NetnsBed::available(&why)) {
        std::fprintf(stderr, "bench_tun_engine: %s\n", why.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    NetnsBed bed;
    std::unique_ptr<HttpServer> http;
    std::unique_ptr<EchoServer> echo;
    std::unique_ptr<Socks5Server> proxy;
    bed.inServer([&] {
        http = std::make_unique<HttpServer>("0.0.0.0", 80);
        echo = std::make_unique<EchoServer>(NetnsBed::kRemoteV4, 7);
    });
    Socks5Server::Options options;
    options.outgoingDevice = "en0";
    bed.inClient([&] { proxy = std::make_unique<Socks5Server>(options); });

    const pid_t engine = fork();
    if (engine == 0) {
        execlp("ip", "ip", "netns", "exec", bed.clientNamespace().c_str(), VORN_TUN_ENGINE_PROGRAM, "--device",
               kDevice, "--mtu", "9000", "--proxy", proxy->url().c_str(), "--tcp-sndbuf", "1m", "--tcp-rcvbuf", "2m",
               "--tcp-auto-tuning", "--max-connections", "8192", "--loglevel", "warn", nullptr);
        _exit(127);
    }
    for (int i = 0; i < 100 && !bed.hasDevice(kDevice); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bed.addressDevice(kDevice);
    bed.routeIntoDevice(kDevice);

    double plain = -1, socks = -1, tun = -1, cpu = -1;
    long idleBefore = -1, idleAfter = -1;
    int opened = 0;
    bed.inClient([&] {
        plain = download(connectTo(SocketAddress::make(NetnsBed::kServerV4, 80)), bytes);
        socks = download(socksConnect(SocketAddress::make("127.0.0.1", proxy->port()), NetnsBed::kRemoteV4, 80), bytes);
        const double cpuBefore = processCpuSeconds(engine);
        tun = download(connectTo(SocketAddress::make(NetnsBed::kRemoteV4, 80)), bytes);
        cpu = processCpuSeconds(engine) - cpuBefore;

        idleBefore = residentKiB(engine);
        std::vector<int> idle;
        for (int i = 0; i < idleConnections; ++i) {
            const int fd = connectTo(SocketAddress::make(NetnsBed::kRemoteV4, 7));
            char byte = 'x';
            std::string back;
            if (fd >= 0 && writeAll(fd, &byte, 1) && readAll(fd, back, 1, 10000) && back.size() == 1)
                ++opened;
            if (fd >= 0)
                idle.push_back(fd);
        }
        idleAfter = residentKiB(engine);
        for (int fd : idle)
            close(fd);
    });

    kill(engine, SIGTERM);
    int status = 0;
    waitpid(engine, &status, 0);

    const double mb = double(megabytes);
    auto rate = [&](double seconds) { return seconds > 0 ? mb / seconds : 0.0; };
    std::printf("download of %llu MiB, one run\n", (unsigned long long)megabytes);
    std::printf("  plain TCP between namespaces  %9.1f MiB/s\n", rate(plain));
    std::printf("  SOCKS5 server directly        %9.1f MiB/s\n", rate(socks));
    std::printf("  TUN device + engine + SOCKS5  %9.1f MiB/s\n", rate(tun));
    if (plain > 0 && socks > 0 && tun > 0) {
        std::printf("  throughput TUN / SOCKS5 direct %9.2f\n", socks / tun);
        std::printf("  throughput TUN / plain TCP    %9.2f\n", plain / tun);
        std::printf("  throughput SOCKS5 / plain     %9.2f\n", plain / socks);
    }
    std::printf("engine CPU time per GiB         %9.2f s\n", cpu >= 0 ? cpu * 1024.0 / mb : -1.0);
    std::printf("engine memory (RSS) at rest     %9ld KiB\n", idleBefore);
    std::printf("  with %d idle connections    %9ld KiB (%d open, %.1f KiB each)\n", idleConnections, idleAfter,
                opened, opened ? double(idleAfter - idleBefore) / opened : 0.0);
    std::printf("engine exit after SIGTERM       %9d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}
