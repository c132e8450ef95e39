// Throughput of one large download through the stand-in core's SOCKS5 port and
// a node, against the same download through the node alone and direct, all on
// loopback; and the time from Connect to a listening port and to "connected".
#include "platform/unique_fd.h"
#include "service/socks5_server.h"
#include "tests/sim/core/core_harness.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>
#include <vector>

using namespace vorn::test;
using Clock = std::chrono::steady_clock;

namespace {

// Sends `size` bytes to every client, then closes.
class Source {
public:
    // The address leaves the port at 0, so the kernel picks a free one, and getsockname then tells
    // port() which. The accept thread starts last, once the descriptor and the port it depends on
    // are set.
    explicit Source(size_t size) : _size(size)
    {
        _fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(_fd.get(), 16);
        socklen_t length = sizeof address;
        ::getsockname(_fd.get(), reinterpret_cast<sockaddr *>(&address), &length);
        _port = ntohs(address.sin_port);
        _thread = std::thread([this] {
            std::vector<char> chunk(256 * 1024, 'x');
            for (;;) {
                int client = ::accept(_fd.get(), nullptr, nullptr);
                if (client < 0)
                    return;
                // Each client gets a thread with its own copies of the chunk and the size. It is
                // detached and touches no member, so it does not depend on the Source staying
                // alive.
                std::thread([client, chunk, size = _size] {
                    size_t left = size;
                    while (left > 0) {
                        // The last piece may be shorter than the chunk, and send may take less
                        // than it was offered, so only what it took is subtracted. MSG_NOSIGNAL
                        // turns a peer that left into an error that ends the loop, instead of a
                        // SIGPIPE.
                        ssize_t sent = ::send(client, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
                        if (sent <= 0)
                            break;
                        left -= static_cast<size_t>(sent);
                    }
                    ::close(client);
                }).detach();
            }
        });
    }
    // Shutting the listener down makes a blocked accept return an error, which is the accept
    // loop's only way out; without it the join would wait forever.
    ~Source()
    {
        ::shutdown(_fd.get(), SHUT_RDWR);
        _fd.reset();
        _thread.join();
    }
    uint16_t port() const { return _port; }

private:
    size_t _size;
    vorn::platform::UniqueFd _fd;
    uint16_t _port = 0;
    std::thread _thread;
};

// Reads until the peer closes; answers MB/s, or 0 when fewer bytes came.
double drain(int fd, size_t expected, Clock::time_point started)
{
    std::vector<char> buffer(256 * 1024);
    size_t total = 0;
    for (;;) {
        // A closed connection and a receive error both end the loop; the byte count below tells a
        // whole download from a cut one.
        ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0)
            break;
        total += static_cast<size_t>(got);
    }
    ::close(fd);
    // The clock was started by the caller before it connected, so connecting and any SOCKS
    // handshake are part of the time.
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // MB here is 10^6 bytes while the size is given in MiB: 256 MiB are 268435456 bytes, which in
    // 0.5 s give 536.9 MB/s.
    return total == expected ? static_cast<double>(total) / seconds / 1e6 : 0.0;
}

// Polls every 50 µs for at most 5 s, so that the figure is not the poll period.
void spinUntil(const std::function<bool()> &predicate)
{
    // Running out of time is not reported to the caller, whose measured time then simply comes out
    // at 5 s or more.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!predicate() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Sorts its own copy, so the caller's order stays. The list must not be empty. An even count gives
// the upper of the two middle values: of 20, index 10, the eleventh smallest.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 256;
    int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    size_t size = megabytes * 1024 * 1024;

    Source source(size);
    vorn::service::Socks5Server node;
    if (!node.start()) {
        std::fprintf(stderr, "node cannot start\n");
        return 1;
    }
    LoopbackHttpServer api;
    // The node must already be running here, because its port goes into the one server entry that
    // the core is given.
    nlohmann::json appData{{"user", {{"id", 1}}},
                           {"servers", {{{"id", 1}, {"name", "bench"}, {"host", "127.0.0.1"}, {"port", node.port()}}}}};
    api.server().Get("/v1/app/data", [&](const httplib::Request &, httplib::Response &response) {
        response.set_content(appData.dump(), "application/json");
    });
    api.start();

    TempDir dataDir("vorn core bench");
    // Set before the core is loaded and started, so that the address is in the environment
    // whenever the core looks for it.
    setenv("VORN_API_BASE", api.baseUrl().c_str(), 1);
    LoadedCore core(bundledCorePath());
    core.startup(dataDir.path().string(), "");
    core.setAccessToken("bench");
    core.forceGetAppData();

    // The same port serves all 20 connects and the downloads after them.
    const uint16_t port = freeLoopbackPort();

    // Connect to listening, and to "connected", over several rounds.
    std::vector<double> toListening, toConnected;
    for (int i = 0; i < 20; ++i) {
        auto started = Clock::now();
        core.connect("bench", "global", port);
        spinUntil([&] { return portAcceptsConnections(port); });
        toListening.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        // Both figures count from the same start, so a round's time to "connected" includes its
        // time to listening and is never the smaller one.
        spinUntil([&] { return core.getState().find("\"connected\":true") != std::string::npos; });
        toConnected.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        // The last round leaves the core connected, because the downloads through it below need
        // its port; it is stopped after them.
        if (i + 1 < 20)
            core.stop();
    }

    std::vector<double> direct, throughNode, throughCore;
    // The three paths take turns within a round, so a slow change in the machine's load falls on
    // all of them and not on one alone.
    for (int round = 0; round < rounds; ++round) {
        auto started = Clock::now();
        direct.push_back(drain(connectLoopback(source.port()), size, started));
        started = Clock::now();
        throughNode.push_back(drain(socksConnect(node.port(), "127.0.0.1", source.port()), size, started));
        started = Clock::now();
        throughCore.push_back(drain(socksConnect(port, "127.0.0.1", source.port()), size, started));
    }
    core.stop();

    // The ratios below are taken between medians, not round by round: 900 MB/s direct and 600
    // through the node print 0.67.
    std::printf("download of %zu MiB on loopback, median of %d rounds\n", megabytes, rounds);
    std::printf("  direct:                    %10.1f MB/s\n", median(direct));
    std::printf("  through the node:          %10.1f MB/s  (%.2f of direct)\n", median(throughNode),
                median(throughNode) / median(direct));
    std::printf("  through core and node:     %10.1f MB/s  (%.2f of direct, %.2f of node alone)\n", median(throughCore),
                median(throughCore) / median(direct), median(throughCore) / median(throughNode));
    std::printf("Connect to listening port:   median %.2f ms, min %.2f ms, max %.2f ms (20 connects)\n",
                median(toListening), *std::min_element(toListening.begin(), toListening.end()),
                *std::max_element(toListening.begin(), toListening.end()));
    std::printf("Connect to state connected:  median %.2f ms, min %.2f ms, max %.2f ms\n", median(toConnected),
                *std::min_element(toConnected.begin(), toConnected.end()),
                *std::max_element(toConnected.begin(), toConnected.end()));

    node.stop();
    return 0;
}
