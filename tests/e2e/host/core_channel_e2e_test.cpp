// The stand-in core through the registered channel "vornapp/core", driven from
// the UI side on the Qt main thread against the demo service: startup, a sign-in
// request, the forced app-data fetch, connect, state reads, stop.
#include "macos/Runner/core_request_channel.h"
#include "platform/bundle.h"
#include "platform/channels/binary_messenger.h"
#include "platform/channels/method_channel.h"
#include "tests/sim/service/service_process.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vorn::host;
using vorn::platform::EncodableValue;
using vorn::platform::MethodResponse;
using vorn::platform::stringMap;
using vorn::test::freeLoopbackPort;

namespace {

// Each call goes out through the UI messenger and is answered by the host side that the test
// registers on the host messenger, with the caller waiting on the main thread until the answer
// arrives. The steps depend on each other: the sign-in yields a service's token, the token is set
// before the app data is fetched, and the app data names the server to connect to.
class CoreChannelEndToEnd : public ::testing::Test {
protected:
    // Turns the asynchronous call into a blocking one by running the Qt event loop until the
    // callback has filled the answer. On a timeout both expectations fail, since onMain is still
    // false, and the caller gets a "not implemented" response, which isSuccess-style checks then
    // report too.
    MethodResponse send(const std::string &method, EncodableValue arguments = {},
                        std::chrono::milliseconds limit = vorn::test::kStateDeadline)
    {
        std::optional<MethodResponse> answer;
        bool onMain = false;
        ui.invokeMethod(method, arguments, [&](const MethodResponse &response) {
            onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
            answer = response;
        });
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!answer && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_TRUE(answer.has_value()) << method << " got no answer";
        EXPECT_TRUE(onMain) << method << " was answered off the main thread";
        return answer.value_or(MethodResponse::ofNotImplemented());
    }

    // A success that carries no string gives an empty string, so calls such as "stop" can pass
    // through here just to have their success checked.
    static std::string text(const MethodResponse &response)
    {
        EXPECT_TRUE(response.isSuccess()) << (response.error() ? response.error()->what() : "not implemented");
        const auto *value = response.value().asString();
        return value ? *value : std::string();
    }

    vorn::test::TempDir dir{"vorn core e2e"};
    // Built from dir, so it has to be declared after it.
    vorn::test::ScopedEnv home{"HOME", (dir / "home").string()};
    const vorn::platform::MethodChannel ui{kCoreChannelName, vorn::platform::uiMessenger()};
};

TEST_F(CoreChannelEndToEnd, StartupSignInConnectStateStop)
{
    vorn::test::ServiceProcess service(dir / "service", {"--create-demo-account"});
    ASSERT_TRUE(service.started());
    vorn::test::ScopedEnv api("VORN_API_BASE", service.baseUrl());
    vorn::platform::Bundle::setMainForTesting(vorn::test::bundleDir()); // the built bundle and its core
    CoreRequestChannel::registerWith(vorn::platform::hostMessenger());

    const auto started = send("startup");
    ASSERT_TRUE(started.isSuccess()) << (started.error() ? started.error()->what() : "");
    const auto dataDir = dir / "home/Library/Application Support/vornapp/Core";
    EXPECT_TRUE(std::filesystem::is_directory(dataDir));

    const nlohmann::json credentials = {{"email", service.demoEmail()}, {"password", service.demoPassword()}};
    // The answer is JSON twice over: the envelope holds status_code and a body that is itself a
    // JSON string, parsed separately below.
    const auto envelope = nlohmann::json::parse(
        text(send("request", stringMap({{"method", "POST"}, {"path", "/v1/login"}, {"body", credentials.dump()}}))));
    ASSERT_EQ(envelope.value("status_code", 0), 200) << envelope.dump();
    const auto login = nlohmann::json::parse(envelope["body"].get<std::string>());
    const auto &services = login["data"]["my_services"];
    ASSERT_FALSE(services.empty()) << login.dump();
    const std::string token = services[0]["access_token"];

    text(send("setAccessToken", stringMap({{"token", token}})));
    const auto appData = nlohmann::json::parse(text(send("getForceAppData")));
    ASSERT_TRUE(appData.contains("servers")) << appData.dump();
    std::string tag;
    // Takes the first server whose "show" is not 0; one without the field counts as 0 and is
    // passed over.
    for (const auto &server : appData["servers"])
        if (server.value("show", 0) != 0) {
            tag = server["name"];
            break;
        }
    ASSERT_FALSE(tag.empty());

    const int port = freeLoopbackPort();
    const auto connected = text(send("connect", stringMap({{"tag", tag}, {"mode", "rule"}, {"port", port}})));
    nlohmann::json state;
    // Polls up to 100 times, 100 ms apart, and also stops at a non-empty error, so a failed
    // connect is reported at once with its state.
    for (int i = 0; i < 100; ++i) {
        state = nlohmann::json::parse(text(send("getState")));
        if (state.value("connected", false) || !state.value("error", std::string()).empty())
            break;
        QThread::msleep(100);
    }
    ASSERT_TRUE(state.value("connected", false)) << "connect: " << connected << " state: " << state.dump();
    EXPECT_TRUE(std::filesystem::exists(dataDir / "connected"));

    text(send("stop"));
    // Checked without polling: the marker has to be gone by the time "stop" is answered.
    EXPECT_FALSE(std::filesystem::exists(dataDir / "connected"));
    state = nlohmann::json::parse(text(send("getState")));
    // The default is true here and false in the check after connecting, so a state lacking the
    // field fails both.
    EXPECT_FALSE(state.value("connected", true)) << state.dump();

    CoreRequestChannel::resetForTesting();
    vorn::platform::Bundle::setMainForTesting({});
}

} // namespace
