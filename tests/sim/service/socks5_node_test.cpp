// The SOCKS5 server of the demo nodes: CONNECT and UDP ASSOCIATE with
// username/password authentication, refusals, and the service's own nodes.
#include "service/socks5_client.h"
#include "service/socks5_server.h"
#include "tests/sim/service/service_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace vorn::test {
namespace {

using namespace vorn::service;
using Json = nlohmann::ordered_json;

// The one pair that the fixture's checkCredentials accepts.
const Socks5Credentials kGood{"node-user", "node-pass"};

// A TCP echo server on a loopback address, one connection at a time.
class EchoServer {
public:
    // Port 0 lets the kernel choose a free port, which is then read back from the socket. If
    // listening fails no thread starts, and ok() tells the test so.
    explicit EchoServer(const std::string &host = "127.0.0.1") : _listener(listenTcp(host, 0))
    {
        if (!_listener)
            return;
        _port = SocketAddress::ofSocket(_listener.get()).port();
        _thread = std::thread([this] {
            for (;;) {
                // Blocks until a client comes; the destructor's shutdown of the listener makes
                // accept fail, which ends the thread.
                UniqueFd client(::accept(_listener.get(), nullptr, nullptr));
                if (!client)
                    return;
                char buffer[4096];
                ssize_t n;
                // Runs until this client closes. A second client waits meanwhile, and the
                // destructor cannot join while one is still connected, so tests declare their
                // tunnels after the echo server to have them closed first.
                while ((n = ::recv(client.get(), buffer, sizeof buffer, 0)) > 0)
                    writeAll(client.get(), buffer, static_cast<size_t>(n));
            }
        });
    }
    ~EchoServer()
    {
        ::shutdown(_listener.get(), SHUT_RDWR);
        // There is no thread to join when the constructor could not listen.
        if (_thread.joinable())
            _thread.join();
    }
    bool ok() const { return _listener.valid(); }
    uint16_t port() const { return _port; }

private:
    UniqueFd _listener;
    uint16_t _port = 0;
    std::thread _thread;
};

// A UDP echo socket on 127.0.0.1.
class UdpEcho {
public:
    UdpEcho() : _fd(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        auto address = *SocketAddress::fromNumeric("127.0.0.1", 0);
        ::bind(_fd.get(), address.get(), address.length);
        _port = SocketAddress::ofSocket(_fd.get()).port();
        _thread = std::thread([this] {
            char buffer[2048];
            for (;;) {
                SocketAddress from;
                // recvfrom overwrites the length with the size of the sender's address, so it is
                // set back to the full storage before each call.
                from.length = sizeof from.storage;
                ssize_t n = ::recvfrom(_fd.get(), buffer, sizeof buffer, 0, from.get(), &from.length);
                if (n <= 0 || _stop)
                    return;
                ::sendto(_fd.get(), buffer, static_cast<size_t>(n), 0, from.get(), from.length);
            }
        });
    }
    ~UdpEcho()
    {
        // Set before the shutdown wakes recvfrom, so the thread leaves its loop whatever that call
        // returns.
        _stop = true;
        ::shutdown(_fd.get(), SHUT_RDWR);
        _thread.join();
    }
    uint16_t port() const { return _port; }

private:
    UniqueFd _fd;
    uint16_t _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// Sends the message and reads back exactly as many bytes. A failure or a five-second silence gives
// an empty string, which cannot equal the non-empty messages used here.
std::string roundTrip(int fd, const std::string &message)
{
    if (!writeAll(fd, message))
        return {};
    std::string reply(message.size(), '\0');
    setReceiveTimeout(fd, std::chrono::seconds(5));
    return readExact(fd, reply.data(), reply.size()) ? reply : std::string();
}

SocketAddress loopback(uint16_t port, const std::string &host = "127.0.0.1")
{
    return *SocketAddress::fromNumeric(host, port);
}

// Gives each test a started server with one valid login and a record of its finished flows. The
// server calls back into the fixture, so tests lock the mutex before they read finished.
class Socks5ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Socks5ServerOptions options;
        options.checkCredentials = [](const std::string &user, const std::string &password) {
            return user == kGood.username && password == kGood.password;
        };
        options.onFlowFinished = [this](const std::string &user, uint64_t up, uint64_t down) {
            std::lock_guard lock(mutex);
            // One entry per flow as user:up:down, for example "node-user:13:13".
            finished.push_back(user + ":" + std::to_string(up) + ":" + std::to_string(down));
        };
        server = std::make_unique<Socks5Server>(options);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
    }

    // The server goes first: its sessions report to the members above it.
    std::mutex mutex;
    std::vector<std::string> finished;
    std::unique_ptr<Socks5Server> server;
};

TEST_F(Socks5ServerTest, ConnectRelaysToNumericAndDomainTargets)
{
    EchoServer echo;
    ASSERT_TRUE(echo.ok());
    const SocketAddress proxy = loopback(server->port());
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        // The tunnel closes at the end of each pass, which frees the echo server for the next
        // connection.
        auto tunnel = socks5Connect(proxy, {host, echo.port()}, kGood);
        ASSERT_TRUE(tunnel.ok()) << tunnel.error;
        EXPECT_EQ(roundTrip(tunnel.control.get(), "hello through the node"), "hello through the node");
    }
    // One flow for each of the two hosts; checked before the IPv6 tunnel below would add a third.
    EXPECT_EQ(server->counters().tcpFlows, 2u);

    EchoServer echo6("::1");
    // A machine without ::1 cannot listen there, so the rest is skipped and not failed.
    if (!echo6.ok())
        GTEST_SKIP() << "no IPv6 loopback here";
    auto tunnel = socks5Connect(proxy, {"::1", echo6.port()}, kGood);
    ASSERT_TRUE(tunnel.ok()) << tunnel.error;
    EXPECT_EQ(roundTrip(tunnel.control.get(), "v6"), "v6");
}

TEST_F(Socks5ServerTest, RefusesWrongCredentialsMissingAuthAndClosedTargets)
{
    const SocketAddress proxy = loopback(server->port());
    EchoServer echo;
    auto wrong = socks5Connect(proxy, {"127.0.0.1", echo.port()}, Socks5Credentials{"node-user", "guess"});
    EXPECT_EQ(wrong.error, "authentication failed");
    auto none = socks5Connect(proxy, {"127.0.0.1", echo.port()}, std::nullopt);
    EXPECT_EQ(none.error, "authentication method refused");
    // The wrong password and the missing login count one failure each, and neither gets as far as
    // a flow.
    EXPECT_EQ(server->counters().authFailures, 2u);
    EXPECT_EQ(server->counters().tcpFlows, 0u);

    // A port nobody listens on: bind one, note it, close it.
    uint16_t closedPort = 0;
    {
        // The probe closes at the end of this block, so its port number is known but no longer has
        // a listener.
        UniqueFd probe = listenTcp("127.0.0.1", 0);
        closedPort = SocketAddress::ofSocket(probe.get()).port();
    }
    // The login is valid here, so the refusal comes from connecting to the target and shows in the
    // reply code.
    auto refused = socks5Connect(proxy, {"127.0.0.1", closedPort}, kGood);
    EXPECT_EQ(refused.reply, socks5::kConnectionRefused);
}

TEST_F(Socks5ServerTest, UdpAssociateRoundTrip)
{
    UdpEcho echo;
    auto association = socks5UdpAssociate(loopback(server->port()), kGood);
    ASSERT_TRUE(association.ok()) << association.error;
    ASSERT_NE(association.bound.port(), 0);

    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM, 0));
    // The datagram goes to the relay's bound address, so the real target travels in a header that
    // packUdp puts before the payload.
    auto packet = socks5::packUdp({"127.0.0.1", echo.port()}, "ping over udp");
    ASSERT_TRUE(packet);
    ASSERT_GT(::sendto(udp.get(), packet->data(), packet->size(), 0, association.bound.get(), association.bound.length),
              0);
    pollfd item{udp.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&item, 1, 5000), 1);
    char buffer[2048];
    ssize_t n = ::recv(udp.get(), buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    socks5::Target from;
    std::string payload;
    ASSERT_TRUE(socks5::unpackUdp(std::string_view(buffer, static_cast<size_t>(n)), from, payload));
    EXPECT_EQ(payload, "ping over udp");
    // The header of the answer names the echo socket as the sender, not the relay.
    EXPECT_EQ(from.host, "127.0.0.1");
    EXPECT_EQ(from.port, echo.port());

    association.control.reset(); // ends the association
    // Stopping the server before reading the counters and the record lets the association finish
    // and report first.
    server->stop();
    const Socks5Counters counters = server->counters();
    EXPECT_EQ(counters.udpAssociations, 1u);
    // The echoed answer is not counted: one datagram sent and one returned give 1.
    EXPECT_EQ(counters.udpDatagrams, 1u);
    std::lock_guard lock(mutex);
    ASSERT_EQ(finished.size(), 1u);
    // "ping over udp" has 13 bytes, so both directions count the payload without the SOCKS header.
    EXPECT_EQ(finished[0], "node-user:13:13");
}

TEST_F(Socks5ServerTest, StopClosesRelayedConnections)
{
    EchoServer echo;
    auto tunnel = socks5Connect(loopback(server->port()), {"127.0.0.1", echo.port()}, kGood);
    ASSERT_TRUE(tunnel.ok());
    // Shows that the relay carries data before the stop, so the closed connection below is the
    // result of stop().
    EXPECT_EQ(roundTrip(tunnel.control.get(), "x"), "x");
    server->stop();
    char byte;
    setReceiveTimeout(tunnel.control.get(), std::chrono::seconds(5));
    EXPECT_LE(::recv(tunnel.control.get(), &byte, 1, 0), 0);
    EXPECT_FALSE(connectTcp(loopback(server->port()), std::chrono::seconds(1)));
}

// The service's nodes accept the node credentials of the app data and count their flows.
TEST(DemoNodeTest, NodesOfTheAppDataRelayWithTheServiceCredentials)
{
    // Declared before the service, so the folder is removed only after the service has ended.
    TempDir dir("vorn-service");
    ServiceProcess service(dir.path(), {"--create-demo-account"});
    ASSERT_TRUE(service.started());
    ApiReply login = apiPost(service.baseUrl(), "/v1/login",
                             Json{{"email", service.demoEmail()}, {"password", service.demoPassword()}}.dump());
    // The access token comes from the account's first service and authorises the app data request
    // below.
    const std::string token = login.json["data"]["my_services"][0].value("access_token", "");
    ApiReply data = apiGet(service.baseUrl(), "/v1/app/data", token);
    ASSERT_EQ(data.status, 200);
    const Json node = data.json["servers"][0];
    const Socks5Credentials credentials{data.json["node_auth"].value("username", ""),
                                        data.json["node_auth"].value("password", "")};
    const SocketAddress proxy = loopback(static_cast<uint16_t>(node.value("port", 0)), node.value("host", ""));

    // Makes the single authentication failure that the node's counters must show at the end.
    auto wrong = socks5Connect(proxy, {"127.0.0.1", static_cast<uint16_t>(service.port())},
                               Socks5Credentials{credentials.username, "wrong"});
    EXPECT_FALSE(wrong.ok());

    // The target is the service's own HTTP port, so the request leaves through the node and comes
    // back to the service.
    auto tunnel = socks5Connect(proxy, {"127.0.0.1", static_cast<uint16_t>(service.port())}, credentials);
    ASSERT_TRUE(tunnel.ok()) << tunnel.error;
    // "Connection: close" makes the service close after its answer, which ends the receive loop
    // below without waiting for the time-out.
    const std::string request = "GET /v1/app/config HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(writeAll(tunnel.control.get(), request));
    std::string response;
    char buffer[4096];
    ssize_t n;
    setReceiveTimeout(tunnel.control.get(), std::chrono::seconds(5));
    while ((n = ::recv(tunnel.control.get(), buffer, sizeof buffer, 0)) > 0)
        response.append(buffer, static_cast<size_t>(n));
    EXPECT_NE(response.find("customer_service_url"), std::string::npos) << response;
    tunnel.control.reset();

    ApiReply nodes = apiGet(service.baseUrl(), "/v1/demo/nodes");
    ASSERT_EQ(nodes.status, 200);
    bool seen = false;
    for (const auto &entry : nodes.json["data"]["nodes"]) {
        // Only the node used above is checked, found by its name.
        if (entry.value("name", "") != node.value("name", ""))
            continue;
        seen = true;
        EXPECT_EQ(entry.value("tcp_flows", 0), 1);
        EXPECT_EQ(entry.value("auth_failures", 0), 1);
    }
    // Without this, a list that lacks the node would pass with no counter checked.
    EXPECT_TRUE(seen);
}

} // namespace
} // namespace vorn::test
