// The core bridge of the UI code against the real host channel, the stand-in
// core loaded from the built bundle and the demo service: start-up, a request,
// the app data, a connection through a demo node, a page fetched through the
// local proxy, and the disconnection; a later test of the same process gets a
// core started against its own service.
#include "app/app_data.h"
#include "app/core_request.h"
#include "platform/process_runner.h"
#include "platform/user_folders.h"
#include "tests/sim/service/service_process.h"
#include "tests/support/async_helpers.h"
#include "tests/support/host_channels.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

using namespace vorn::app;
using vorn::test::freeLoopbackPort;
using vorn::test::PageServer;
using vorn::test::runTask;

namespace {

} // namespace

TEST(CoreBridgeEndToEnd, ConnectsThroughADemoNodeAndDisconnects)
{
    vorn::test::TempDir dir{"vorn core bridge e2e"};
    vorn::test::ScopedEnv home{"HOME", (dir / "home").string()};
    vorn::test::ServiceProcess service(dir / "service", {"--create-demo-account"});
    ASSERT_TRUE(service.started());
    vorn::test::ScopedEnv api("VORN_API_BASE", service.baseUrl());
    vorn::test::registerCoreChannel();
    CoreRequest::resetForTesting();
    PageServer page;

    runTask(CoreRequest::startup());
    ASSERT_TRUE(CoreRequest::isStarted());

    const auto login = runTask(CoreRequest::request(
        "/v1/login", "POST", Json{{"email", service.demoEmail()}, {"password", service.demoPassword()}}));
    ASSERT_EQ(login.statusCode, 200) << login.body.toStdString();
    const auto reply = Json::parse(login.body.toStdString());
    const auto service0 = MyService::fromJson(reply["data"]["my_services"][0]);
    ASSERT_TRUE(service0.isSelectable());

    runTask(CoreRequest::setAccessToken(service0.accessToken));
    const auto data = AppData::fromJson(Json::parse(runTask(CoreRequest::getForceAppData()).toStdString()));
    const auto servers = data.visibleServers();
    ASSERT_FALSE(servers.empty());

    const int port = freeLoopbackPort();
    runTask(CoreRequest::connect(servers.front().name, "global", port));
    const auto connected = runTask(CoreRequest::waitForConnection());
    EXPECT_TRUE(connected.connected);
    EXPECT_EQ(connected.selectTag, servers.front().name);

    const auto fetched = vorn::platform::runProcess(
        "curl", {"-s", "--max-time", "10", "--proxy", "socks5h://127.0.0.1:" + std::to_string(port),
                 "http://127.0.0.1:" + std::to_string(page.port()) + "/page"});
    EXPECT_EQ(fetched.output, PageServer::kPageText);

    runTask(CoreRequest::stop());
    const auto stopped = runTask(CoreRequest::waitForDisconnection(std::chrono::seconds(5)));
    EXPECT_FALSE(stopped.connected);
    const auto refused = vorn::platform::runProcess(
        "curl", {"-s", "--max-time", "5", "--proxy", "socks5h://127.0.0.1:" + std::to_string(port),
                 "http://127.0.0.1:" + std::to_string(page.port()) + "/page"});
    EXPECT_NE(refused.exitStatus, 0);
}

// Two tests in one process, the first leaving its channel registered: the
// second one's requests reach its own service and its core log is in its own
// home, not the first one's (whose service has stopped).
TEST(CoreBridgeEndToEnd, ALaterTestStartsTheCoreAgainstItsOwnService)
{
    for (int test = 0; test < 2; ++test) {
        SCOPED_TRACE(test);
        vorn::test::TempDir dir{"vorn core restart e2e"};
        vorn::test::ScopedEnv home{"HOME", (dir / "home").string()};
        vorn::test::ServiceProcess service(dir / "service");
        ASSERT_TRUE(service.started());
        vorn::test::ScopedEnv api("VORN_API_BASE", service.baseUrl());
        vorn::test::registerCoreChannel();
        CoreRequest::resetForTesting();
        runTask(CoreRequest::startup());

        EXPECT_EQ(runTask(CoreRequest::request("/v1/app/config")).statusCode, 200);
        EXPECT_TRUE(std::filesystem::exists(dir / "home" / "Library" / "Application Support" /
                                            vorn::platform::kAppSupportFolderName / "Core" / "core.log"));
    }
    vorn::test::resetHostChannels();
    CoreRequest::resetForTesting();
}
