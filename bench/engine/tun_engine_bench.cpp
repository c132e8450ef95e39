// Benchmark of the forwarding engine in the namespace test bed (root), with
// iperf3: upload and download, one stream and eight, at MTU 1500 and 9000,
// through the TUN device and the engine, against the same through the SOCKS5
// server directly (iperf3 under proxychains4), and the engine's CPU time per GB;
// then the probes of tun_engine_probes.h (floods, stop, process and kernel
// memory, datagrams beyond the MTU, churn of new connections). The SOCKS5 server is Dante when installed,
// else the test bed's own. With --peer, another engine started by the given
// command ("{dev}" and "{proxy}" filled in) runs the same way in the same run.
// Every engine runs under "ip netns exec" with SIGPIPE at its default action.
// With --rtt, the proxy reaches the servers through a delay line of that round
// trip (delay_line.h) instead of the veth, so that the client, the engine and
// the proxy stay local as on a user's machine and only the proxy's way to the
// remote side is long; the line's round trip and its own throughput (iperf3
// over it without proxy or engine) are printed first.
// Prints figures and ratios; judges nothing.
#include "bench/engine/bench_support.h"
#include "bench/engine/delay_line.h"
#include "bench/engine/tun_engine_probes.h"
#include "tests/netns/support/netns_bed.h"
#include "tests/netns/support/servers.h"
#include "tests/netns/support/sockets.h"
#include "tests/netns/support/socks5_server.h"
#include "tests/support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vorn::test;
using namespace vorn::bench;

namespace {

constexpr uint16_t kSocksPort = 1080;
constexpr uint16_t kIperfPort = 5201;
// The delay line's ends; the proxy leaves by the client's end.
constexpr const char *kLineDevice = "dl0";
constexpr const char *kLineClientV4 = "10.204.0.1";
constexpr const char *kLineServerV4 = "10.204.0.2";
// What each direction of the line holds: 32 MiB over 40 ms is 6.7 Gbit/s. Its
// MTU is large, as the line pays for every packet in user space and so that
// it carries more than the proxy and the engine do (the engine's own hops keep
// their MTUs: loopback to the proxy, the TUN device's to the client).
constexpr size_t kLineQueueBytes = 32u << 20;
constexpr int kLineMtu = 9000;

struct Options {
    int seconds = 5;
    int idle = 1000;
    int stopRuns = 10;
    int rttMs = 0; // of the delay line between the proxy and the servers
    std::vector<int> mtus{1500, 9000};
    std::string peer; // "COMMAND {dev} {proxy}"
    std::vector<std::string> only{"throughput", "udp-flood", "syn-flood", "stop", "memory", "fragments", "udp-pause",
                                  "udp-dns", "fragment-flood", "churn",
                                  // how TCP connections end
                                  "stop-1000", "reconnect", "abort-reconnect", "fin-loss",
                                  // UDP over many hosts
                                  "udp-spread", "udp-empty", "udp-ports-in-turn", "udp-answered-once", "udp-queries"};
    int churnSeconds = 90;
};

struct Run {
    double gbits = 0;     // received, Gbit/s
    double cpuPerGB = -1; // engine CPU seconds per GB received
};

class Bench {
public:
    explicit Bench(Options options) : _options(std::move(options)) {}
    int main();

private:
    void startSocks();
    void startLine();
    std::optional<Run> iperf(bool viaSocks, bool download, int streams, pid_t engine,
                             const std::vector<std::string> &extra = {});
    void measureEngine(const std::string &name, const std::vector<std::string> &command, int mtu);
    std::vector<std::string> ourCommand(int mtu, const std::string &proxyUrl) const;
    void print();

    Options _options;
    NetnsBed _bed;
    TempDir _folder{"vorn-bench"};
    std::unique_ptr<DelayLine> _line;
    pid_t _socks = -1;
    std::string _socksName;
    std::unique_ptr<Socks5Server> _ownSocks;
    // figures["engine mtu dir streams"]
    std::map<std::string, Run> _figures;
};

void Bench::startSocks()
{
    if (!vorn::platform::findProgram("danted", "/usr/sbin:/usr/bin:/sbin:/bin")) {
        Socks5Server::Options options;
        options.outgoingDevice = _line ? kLineDevice : "en0";
        options.listenAddress = "127.0.0.1";
        _bed.inClient([&] { _ownSocks = std::make_unique<Socks5Server>(options); });
        _socksName = "test bed's SOCKS5 server";
        return;
    }
    // Dante binds by address, not by device: the proxy's own traffic leaves by
    // en0 through a rule of its own, not into the TUN routes.
    if (!_line) {
        NetnsBed::runIn(_bed.clientNamespace(), {"ip", "rule", "add", "from", NetnsBed::kClientV4, "lookup", "100"});
        NetnsBed::runIn(_bed.clientNamespace(),
                        {"ip", "route", "add", "default", "via", NetnsBed::kServerV4, "dev", "en0", "table", "100"});
    }
    const auto config = _folder / "danted.conf";
    std::ofstream(config) << "logoutput: /dev/null\n"
                             "internal: 127.0.0.1 port = "
                          << kSocksPort << "\nexternal: " << (_line ? kLineDevice : "en0")
                          << "\n"
                             "clientmethod: none\nsocksmethod: none\n"
                             "user.privileged: root\nuser.unprivileged: nobody\n"
                             "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 log: error }\n"
                             "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 log: error }\n";
    _socks = spawnIn(_bed.clientNamespace(), {"danted", "-f", config.string(), "-p", (_folder / "danted.pid").string()},
                     true);
    _socksName = "Dante";
    for (int i = 0; i < 100; ++i) {
        bool up = false;
        _bed.inClient([&] {
            const int fd = connectTo(SocketAddress::make("127.0.0.1", kSocksPort), {}, 200);
            up = fd >= 0;
            if (fd >= 0)
                close(fd);
        });
        if (up)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "bench: Dante did not come up\n");
}

// The line's ends get addresses of their own; what leaves from the client's
// end's address takes the line (a rule of its own), and the server's end
// answers it directly.
void Bench::startLine()
{
    const auto oneWay = std::chrono::microseconds(_options.rttMs * 500);
    _line = std::make_unique<DelayLine>(DelayLine::End{_bed.clientNamespace(), kLineDevice, kLineClientV4},
                                        DelayLine::End{_bed.serverNamespace(), "dl1", kLineServerV4}, oneWay,
                                        kLineQueueBytes, kLineMtu);
    NetnsBed::runIn(_bed.clientNamespace(), {"ip", "rule", "add", "from", kLineClientV4, "lookup", "101"});
    NetnsBed::runIn(_bed.clientNamespace(), {"ip", "route", "add", "default", "dev", kLineDevice, "table", "101"});
    // The round trip as TCP sees it: a connect to a port where nothing listens
    // ends with the server's reset one round trip later.
    std::vector<double> times;
    _bed.inClient([&] {
        for (int i = 0; i < 7; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const int fd = connectTo(SocketAddress::make(NetnsBed::kRemoteV4, 9), kLineDevice, 3000);
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            if (fd >= 0)
                close(fd);
        }
    });
    // The first apart, as it has taken several round trips where the others took one.
    const double first = times.front();
    std::sort(times.begin() + 1, times.end());
    std::printf("delay line of %d ms between the proxy and the servers: TCP connect (refused) %.1f ms the first, "
                "then %.1f ms median, %.1f to %.1f ms\n",
                _options.rttMs, first, times[times.size() / 2], times[1], times.back());
    std::printf("delay line alone (iperf3 over it, no proxy, no engine), Gbit/s:");
    for (bool download : {false, true})
        for (int streams : {1, 8}) {
            const auto run = iperf(false, download, streams, -1, {"-B", kLineClientV4});
            std::printf(" %s %d: %.2f", download ? "down" : "up", streams, run ? run->gbits : 0.0);
        }
    std::printf(" (%llu packets, %llu dropped by its queue)\n", (unsigned long long)_line->forwarded(),
                (unsigned long long)_line->dropped());
    std::fflush(stdout);
}

std::optional<Run> Bench::iperf(bool viaSocks, bool download, int streams, pid_t engine,
                                const std::vector<std::string> &extra)
{
    std::vector<std::string> argv;
    if (viaSocks) {
        const auto config = _folder / "proxychains.conf";
        std::ofstream(config) << "strict_chain\nquiet_mode\ntcp_read_time_out 15000\ntcp_connect_time_out 8000\n"
                                 "[ProxyList]\nsocks5 127.0.0.1 "
                              << (_ownSocks ? _ownSocks->port() : kSocksPort) << "\n";
        argv = {"proxychains4", "-q", "-f", config.string()};
    }
    for (const std::string &word :
         {std::string("iperf3"), std::string("-c"), std::string(NetnsBed::kRemoteV4), std::string("-p"),
          std::to_string(kIperfPort), std::string("-t"), std::to_string(_options.seconds), std::string("-P"),
          std::to_string(streams), std::string("-J")})
        argv.push_back(word);
    if (download)
        argv.push_back("-R");
    argv.insert(argv.end(), extra.begin(), extra.end());
    const double cpuBefore = engine > 0 ? processCpuSeconds(engine) : 0;
    const auto result = NetnsBed::runIn(_bed.clientNamespace(), argv, std::chrono::seconds(_options.seconds + 60));
    const double cpu = engine > 0 ? processCpuSeconds(engine) - cpuBefore : -1;
    try {
        const auto json = nlohmann::json::parse(result.output.substr(result.output.find('{')));
        const auto &received = json.at("end").at("sum_received");
        Run run;
        run.gbits = received.at("bits_per_second").get<double>() / 1e9;
        const double bytes = received.at("bytes").get<double>();
        if (engine > 0 && bytes > 0)
            run.cpuPerGB = cpu / (bytes / 1e9);
        return run;
    } catch (const std::exception &) {
        std::fprintf(stderr, "bench: iperf3 failed (%s): %.300s\n", viaSocks ? "SOCKS5" : "TUN", result.output.c_str());
        return std::nullopt;
    }
}

void Bench::measureEngine(const std::string &name, const std::vector<std::string> &command, int mtu)
{
    const pid_t engine = startEngine(_bed, command, mtu);
    if (engine < 0) {
        std::fprintf(stderr, "bench: %s made no device %s\n", name.c_str(), kDevice);
        return;
    }
    for (bool download : {false, true})
        for (int streams : {1, 8}) {
            const auto run = iperf(false, download, streams, engine);
            const std::string key =
                name + " " + std::to_string(mtu) + " " + (download ? "down" : "up") + " " + std::to_string(streams);
            if (run)
                _figures[key] = *run;
        }
    int status = 0;
    if (waitpid(engine, &status, WNOHANG) == engine)
        std::fprintf(stderr, "bench: %s ended during the run (status %d, signal %d)\n", name.c_str(),
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    else
        end(engine);
    for (int i = 0; i < 100 && _bed.hasDevice(kDevice); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void Bench::print()
{
    std::printf("iperf3, %d s per run, through %s, %d ms round trip between the proxy and the servers; Gbit/s "
                "received, engine CPU seconds per GB\n",
                _options.seconds, _socksName.c_str(), _options.rttMs);
    std::vector<std::string> engines{"ours"};
    if (!_options.peer.empty())
        engines.push_back("peer");
    std::printf("%-6s %-5s %-4s %-3s %12s", "path", "MTU", "dir", "P", "SOCKS5 Gb/s");
    for (const auto &name : engines)
        std::printf(" %10s %9s %8s", (name + " Gb/s").c_str(), "CPU-s/GB", "/SOCKS5");
    if (engines.size() > 1)
        std::printf(" %9s", "ours/peer");
    std::printf("\n");
    for (int mtu : _options.mtus)
        for (const char *dir : {"up", "down"})
            for (int streams : {1, 8}) {
                const std::string tail = std::string(" ") + dir + " " + std::to_string(streams);
                const auto direct = _figures.find("socks" + tail);
                const double socks = direct == _figures.end() ? 0 : direct->second.gbits;
                std::printf("%-6s %-5d %-4s %-3d %12.2f", "tun", mtu, dir, streams, socks);
                std::map<std::string, double> rates;
                for (const auto &name : engines) {
                    const auto found = _figures.find(name + " " + std::to_string(mtu) + tail);
                    if (found == _figures.end()) {
                        std::printf(" %10s %9s %8s", "-", "-", "-");
                        continue;
                    }
                    rates[name] = found->second.gbits;
                    std::printf(" %10.2f %9.2f %8.2f", found->second.gbits, found->second.cpuPerGB,
                                socks > 0 ? found->second.gbits / socks : 0.0);
                }
                if (engines.size() > 1)
                    std::printf(" %9.2f", rates["peer"] > 0 ? rates["ours"] / rates["peer"] : 0.0);
                std::printf("\n");
            }
}

std::vector<std::string> Bench::ourCommand(int mtu, const std::string &proxyUrl) const
{
    return {VORN_TUN_ENGINE_PROGRAM,
            "--device",
            kDevice,
            "--mtu",
            std::to_string(mtu),
            "--proxy",
            proxyUrl,
            "--tcp-sndbuf",
            "1m",
            "--tcp-rcvbuf",
            "2m",
            "--tcp-auto-tuning",
            "--max-connections",
            "2048",
            "--loglevel",
            "warn"};
}

int Bench::main()
{
    const auto wanted = [&](const char *name) {
        return std::find(_options.only.begin(), _options.only.end(), name) != _options.only.end();
    };
    pid_t iperfServer = -1;
    iperfServer = spawnIn(_bed.serverNamespace(),
                          {"iperf3", "-s", "-B", NetnsBed::kRemoteV4, "-p", std::to_string(kIperfPort)}, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // iperf3 -s has no readiness signal
    if (_options.rttMs > 0)
        startLine();
    startSocks();
    const std::string proxyUrl = "socks5://127.0.0.1:" + std::to_string(_ownSocks ? _ownSocks->port() : kSocksPort);
    const auto peerCommand = [&](int mtu, const std::string &proxy) {
        return words(replaced(replaced(replaced(_options.peer, "{dev}", kDevice), "{proxy}", proxy), "{mtu}",
                              std::to_string(mtu)));
    };
    if (wanted("throughput")) {
        for (bool download : {false, true})
            for (int streams : {1, 8}) {
                const auto run = iperf(true, download, streams, -1);
                if (run)
                    _figures[std::string("socks ") + (download ? "down" : "up") + " " + std::to_string(streams)] = *run;
            }
        for (int mtu : _options.mtus) {
            measureEngine("ours", ourCommand(mtu, proxyUrl), mtu);
            if (!_options.peer.empty())
                measureEngine("peer", peerCommand(mtu, proxyUrl), mtu);
        }
        print();
        std::fflush(stdout);
    }
    std::vector<ProbeEngine> engines{
        {"ours", [this](int mtu, const std::string &proxy) { return ourCommand(mtu, proxy); }}};
    if (!_options.peer.empty())
        engines.push_back({"peer", peerCommand});
    ProbeOptions probeOptions;
    probeOptions.seconds = _options.seconds;
    probeOptions.idle = _options.idle;
    probeOptions.stopRuns = _options.stopRuns;
    probeOptions.churnSeconds = _options.churnSeconds;
    probeOptions.proxy = "127.0.0.1:" + std::to_string(_ownSocks ? _ownSocks->port() : kSocksPort);
    std::printf("probes through %s\n", _socksName.c_str());
    runProbes(_bed, engines, probeOptions, _options.only);
    end(_socks);
    end(iperfServer);
    _ownSocks.reset();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--seconds" && hasValue)
            options.seconds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--idle" && hasValue)
            options.idle = std::max(0, std::atoi(argv[++i]));
        else if (arg == "--peer" && hasValue)
            options.peer = argv[++i];
        else if (arg == "--rtt" && hasValue)
            options.rttMs = std::clamp(std::atoi(argv[++i]), 0, 1000);
        else if (arg == "--mtu" && hasValue)
            options.mtus = {std::clamp(std::atoi(argv[++i]), 576, 65535)};
        else if (arg == "--churn-seconds" && hasValue)
            options.churnSeconds = std::max(10, std::atoi(argv[++i]));
        else if (arg == "--stop-runs" && hasValue)
            options.stopRuns = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--only" && hasValue) {
            options.only.clear();
            std::istringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');)
                options.only.push_back(item);
        } else {
            std::fprintf(stderr,
                         "usage: bench_tun_engine [--seconds N] [--idle N] [--stop-runs N] [--churn-seconds N] "
                         "[--rtt MS] [--mtu N] [--peer 'COMMAND {dev} {proxy}'] [--only "
                         "throughput,udp-flood,syn-flood,stop,memory,fragments,udp-pause,udp-dns,fragment-flood,"
                         "churn,stop-1000,reconnect,abort-reconnect,fin-loss,udp-spread,udp-empty,udp-ports-in-turn,"
                         "udp-answered-once,udp-queries]\n");
            return 2;
        }
    }
    std::string why;
    if (!NetnsBed::available(&why)) {
        std::fprintf(stderr, "bench_tun_engine: %s\n", why.c_str());
        return 1;
    }
    // The bench's own writes to a closed peer fail; the engines get the default back.
    signal(SIGPIPE, SIG_IGN);
    Bench bench(options);
    return bench.main();
}
