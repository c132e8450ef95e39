// The stand-in core with LAN access allowed, in the namespace test bed: the core,
// its node and a loopback service run in the client namespace; a LAN client
// (10.203.0.2, the server namespace's end of the veth) uses the core's proxy.
#include "service/socks5_server.h"
#include "tests/netns/support/netns_bed.h"
#include "tests/netns/support/servers.h"
#include "tests/netns/support/sockets.h"
#include "tests/sim/core/core_harness.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <poll.h>
#include <unistd.h>

using namespace vorn::test;
using Json = nlohmann::json;

namespace {

constexpr const char *kNode = "node-1";
constexpr uint16_t kProxyPort = 7897;

// A SOCKS5 CONNECT over a new connection to the core's proxy; answers the
// reply code (or -1) and leaves the socket open in `fd`.
int socksConnect(const std::string &host, uint16_t port, int &fd)
{
    fd = connectTo(SocketAddress::make(NetnsBed::kClientV4, kProxyPort));
    if (fd < 0)
        return -1;
    const unsigned char greeting[] = {5, 1, 0};
    unsigned char choice[2] = {};
    if (!writeAll(fd, greeting, sizeof greeting) || ::recv(fd, choice, 2, MSG_WAITALL) != 2 || choice[1] != 0)
        return -1;
    const auto target = SocketAddress::make(host, port);
    std::string request("\x05\x01\x00", 3);
    if (target.storage.ss_family == AF_INET) {
        request += '\x01';
        request.append(reinterpret_cast<const char *>(&reinterpret_cast<const sockaddr_in &>(target.storage).sin_addr),
                       4);
    } else {
        request += '\x04';
        request.append(
            reinterpret_cast<const char *>(&reinterpret_cast<const sockaddr_in6 &>(target.storage).sin6_addr), 16);
    }
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    unsigned char reply[4] = {};
    if (!writeAll(fd, request.data(), request.size()) || ::recv(fd, reply, 4, MSG_WAITALL) != 4)
        return -1;
    const size_t rest = (reply[3] == 4 ? 16 : 4) + 2;
    std::string bound(rest, '\0');
    if (::recv(fd, bound.data(), rest, MSG_WAITALL) != static_cast<ssize_t>(rest))
        return -1;
    return reply[1];
}

// Whether the peer closed the connection (nothing is left to read on it) within the limit.
bool closedByPeer(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 20000) <= 0)
        return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

} // namespace

TEST(CoreLanNetns, LanClientsCannotReachThisMachineAndLoseTheirFlowsWhenLanAccessEnds)
{
    std::string why;
    if (!NetnsBed::available(&why))
        GTEST_SKIP() << why;
    ::signal(SIGPIPE, SIG_IGN);
    NetnsBed bed;
    TempDir data("vorn core data");
    std::unique_ptr<EchoServer> remote;
    std::unique_ptr<vorn::service::Socks5Server> node;
    std::unique_ptr<LoopbackHttpServer> api;
    std::unique_ptr<PageServer> local;
    std::unique_ptr<LoadedCore> core;
    bed.inServer([&] { remote = std::make_unique<EchoServer>(NetnsBed::kRemoteV4, 7); });
    // Everything of the core is made in the client namespace: its threads and
    // listening sockets stay there.
    bed.inClient([&] {
        node = std::make_unique<vorn::service::Socks5Server>();
        ASSERT_TRUE(node->start());
        api = std::make_unique<LoopbackHttpServer>();
        const Json appData = {
            {"user", {{"id", 1}}},
            {"servers", {{{"id", 1}, {"name", kNode}, {"show", 1}, {"host", "127.0.0.1"}, {"port", node->port()}}}}};
        api->server().Get("/v1/app/data", [appData](const httplib::Request &, httplib::Response &response) {
            response.set_content(appData.dump(), "application/json");
        });
        api->start();
        local = std::make_unique<PageServer>();
        core = std::make_unique<LoadedCore>(bundledCorePath());
        ScopedEnv base("VORN_API_BASE", api->baseUrl());
        core->startup(data.path().string(), base64(R"({"OS":"darwin"})"));
        ASSERT_EQ(core->setAccessToken("token"), "{}");
        ASSERT_NE(core->forceGetAppData().find(kNode), std::string::npos);
        ASSERT_EQ(core->setAllowLAN(true), "{}");
        ASSERT_EQ(core->connect(kNode, "global", kProxyPort), "{}");
    });
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(waitFor([&] { return Json::parse(core->getState())["connected"] == true; }, std::chrono::seconds(20)))
        << core->getState();

    int open = -1;
    bed.inServer([&] {
        // This machine's loopback services and its own addresses are out of reach...
        for (const std::string host : {"127.0.0.1", "127.0.0.2", NetnsBed::kClientV4, "0.0.0.0", "::1"}) {
            int fd = -1;
            EXPECT_EQ(socksConnect(host, local->port(), fd), 2) << host;
            if (fd >= 0)
                ::close(fd);
        }
        // ...the rest of the network is not.
        ASSERT_EQ(socksConnect(NetnsBed::kRemoteV4, 7, open), 0);
        ASSERT_TRUE(writeAll(open, "ping", 4));
        char echo[4] = {};
        ASSERT_EQ(::recv(open, echo, sizeof echo, MSG_WAITALL), 4);
        EXPECT_EQ(std::string(echo, 4), "ping");
    });

    // LAN access off: the LAN client's connection ends and new ones are not taken.
    bed.inClient([&] { EXPECT_EQ(core->setAllowLAN(false), "{}"); });
    EXPECT_TRUE(closedByPeer(open));
    ::close(open);
    bed.inServer([&] { EXPECT_LT(connectTo(SocketAddress::make(NetnsBed::kClientV4, kProxyPort)), 0); });

    bed.inClient([&] {
        core->stop();
        core.reset();
        local.reset();
        api.reset();
        node.reset();
    });
    bed.inServer([&] { remote.reset(); });
}
