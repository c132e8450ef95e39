// The core bridge of the UI code against the real host channel, the stand-in
// core loaded from the built bundle and the demo service: start-up, a request,
// the app data, a connection through a demo node, a page fetched through the
// local proxy, and the disconnection.
#include "app/app_data.h"
#include "app/core_request.h"
#include "macos/Runner/core_request_channel.h"
#include "platform/bundle.h"
#include "platform/channels/binary_messenger.h"
#include "platform/process_runner.h"
#include "tests/sim/service/service_process.h"
#include "tests/support/async_helpers.h"
#include "tests/support/temp_dir.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace vorn::app;
using vorn::test::runTask;

namespace {

constexpr auto kLimit = std::chrono::seconds(40);

int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A page server on loopback, the destination fetched through the proxy.
class PageServer {
public:
    PageServer()
    {
        _server.Get("/hello", [](const httplib::Request &, httplib::Response &response) {
            response.set_content("hello through the core", "text/plain");
        });
        _port = _server.bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server.listen_after_bind(); });
        while (!_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PageServer()
    {
        _server.stop();
        _thread.join();
    }
    int port() const { return _port; }

private:
    httplib::Server _server;
    std::thread _thread;
    int _port = 0;
};

} // namespace

TEST(CoreBridgeEndToEnd, ConnectsThroughADemoNodeAndDisconnects)
{
    vorn::test::TempDir dir{"vorn core bridge e2e"};
    vorn::test::ScopedEnv home{"HOME", (dir / "home").string()};
    vorn::test::ServiceProcess service(dir / "service", {"--create-demo-account"});
    ASSERT_TRUE(service.started());
    vorn::test::ScopedEnv api("VORN_API_BASE", service.baseUrl());
    vorn::platform::Bundle::setMainForTesting(vorn::test::bundleDir());
    vorn::host::CoreRequestChannel::registerWith(vorn::platform::hostMessenger());
    CoreRequest::resetForTesting();
    PageServer page;

    runTask(CoreRequest::startup(), kLimit);
    ASSERT_TRUE(CoreRequest::isStarted());

    const auto login = runTask(CoreRequest::request("/v1/login", "POST",
                                                    Json{{"email", service.demoEmail()},
                                                         {"password", service.demoPassword()}}),
                               kLimit);
    ASSERT_EQ(login.statusCode, 200) << login.body.toStdString();
    const auto reply = Json::parse(login.body.toStdString());
    const auto service0 = MyService::fromJson(reply["data"]["my_services"][0]);
    ASSERT_TRUE(service0.isSelectable());

    runTask(CoreRequest::setAccessToken(service0.accessToken), kLimit);
    const auto data = AppData::fromJson(Json::parse(runTask(CoreRequest::getForceAppData(), kLimit).toStdString()));
    const auto servers = data.visibleServers();
    ASSERT_FALSE(servers.empty());

    const int port = freePort();
    runTask(CoreRequest::connect(servers.front().name, "global", port), kLimit);
    const auto connected = runTask(CoreRequest::waitForConnection(), kLimit);
    EXPECT_TRUE(connected.connected);
    EXPECT_EQ(connected.selectTag, servers.front().name);

    const auto fetched = vorn::platform::runProcess(
        "curl", {"-s", "--max-time", "10", "--proxy", "socks5h://127.0.0.1:" + std::to_string(port),
                 "http://127.0.0.1:" + std::to_string(page.port()) + "/hello"});
    EXPECT_EQ(fetched.output, "hello through the core");

    runTask(CoreRequest::stop(), kLimit);
    const auto stopped = runTask(CoreRequest::waitForDisconnection(std::chrono::seconds(5)), kLimit);
    EXPECT_FALSE(stopped.connected);
    const auto refused = vorn::platform::runProcess(
        "curl", {"-s", "--max-time", "5", "--proxy", "socks5h://127.0.0.1:" + std::to_string(port),
                 "http://127.0.0.1:" + std::to_string(page.port()) + "/hello"});
    EXPECT_NE(refused.exitStatus, 0);
}
