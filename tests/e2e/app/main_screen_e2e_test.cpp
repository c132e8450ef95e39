// The main screen's connection controller against the real host channels (core,
// system proxy, VPN tunnel), the stand-in core loaded from the built bundle, the
// demo service with its SOCKS5 nodes and the simulated Mac's network
// configuration: connect, a page fetched through 127.0.0.1:port, the system
// proxy set, a node switch, a mode switch, the disconnection and the system
// proxy cleared.
#include "app/auth_service.h"
#include "app/core_request.h"
#include "app/desktop_prefs.h"
#include "app/main_screen_state.h"
#include "app/routing_rules.h"
#include "app/safe_shared_preferences.h"
#include "app/system_proxy.h"
#include "platform/process_runner.h"
#include "platform/secure_store.h"
#include "tests/sim/service/service_process.h"
#include "tests/support/async_helpers.h"
#include "tests/support/host_channels.h"
#include "tests/support/loopback.h"
#include "tests/support/qt_printers.h"
#include "tests/support/sim_mac.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/app/language_pin.h"

#include <gtest/gtest.h>
#include <httplib.h>

using namespace vorn::app;
using vorn::test::freeLoopbackPort;
using vorn::test::PageServer;
using vorn::test::processEventsUntil;
using vorn::test::runTask;

namespace {

// The demo nodes' TCP flow counters by node name.
std::map<std::string, int64_t> nodeFlows(const std::string &baseUrl)
{
    // A failed request or a status other than 200 gives an empty map. Reading a missing name with
    // operator[] then gives 0.
    httplib::Client client(baseUrl);
    const auto reply = client.Get("/v1/demo/nodes");
    std::map<std::string, int64_t> flows;
    if (!reply || reply->status != 200)
        return flows;
    const auto json = nlohmann::json::parse(reply->body, nullptr, false);
    for (const auto &node : json["data"]["nodes"])
        flows[node["name"].get<std::string>()] = node["tcp_flows"].get<int64_t>();
    return flows;
}

// The order of the members matters: home and tmp are built from sim.root(), so sim comes first.
// Members are destroyed in reverse order after the destructor body, so the simulated Mac outlives
// the state, the service and the environment settings.
struct MainScreenEndToEnd : ::testing::Test {
    vorn::test::SimMac sim;
    vorn::test::ScopedEnv home{"HOME", (sim.root() / "Users/me").string()};
    vorn::test::ScopedEnv tmp{"TMPDIR", (sim.root() / "private/tmp").string()};
    vorn::test::TempDir dir{"vorn main screen e2e"};
    vorn::platform::ScopedMemorySecureStore secrets;
    vorn::test::PinnedLanguage language{QLocale(QLocale::English)};
    // Empty until signIn(), because the value of VORN_API_BASE is known only once the service
    // runs.
    std::unique_ptr<vorn::test::ServiceProcess> service;
    std::unique_ptr<vorn::test::ScopedEnv> api;
    std::shared_ptr<MainScreenState> state;

    MainScreenEndToEnd()
    {
        // The members are already built here, so HOME and TMPDIR point into the simulated Mac
        // before these process-wide objects are used again.
        resetSharedPreferencesForTesting();
        DesktopPrefs::resetForTesting();
        CoreRequest::resetForTesting();
        SystemProxy::resetForTesting();
    }

    ~MainScreenEndToEnd() override
    {
        // A test that stopped before creating the state leaves it null, and then only the resets
        // below run.
        if (state) {
            // Toggling while connected disconnects. This has to come before resetHostChannels(),
            // since the disconnection goes through those channels.
            if (state->isConnected())
                runTask(state->_toggleConnection(QString()));
            state->dispose();
            // The condition is never true, so this runs the event loop for the whole 300 ms and
            // lets work still queued after dispose() finish before the state is released.
            processEventsUntil([] { return false; }, std::chrono::milliseconds(300));
            state.reset();
        }
        vorn::test::resetHostChannels();
        SystemProxy::resetForTesting();
        CoreRequest::resetForTesting();
        resetSharedPreferencesForTesting();
    }

    // Starts the demo service, registers the host channels and signs in; the
    // app data of the first service.
    std::pair<AppData, MyService> signIn()
    {
        // Each step needs the one before: the running service gives the URL, the URL goes into the
        // environment, and only then are the channels registered, the core started and the account
        // signed in.
        service = std::make_unique<vorn::test::ServiceProcess>(dir / "service",
                                                               std::vector<std::string>{"--create-demo-account"});
        EXPECT_TRUE(service->started());
        api = std::make_unique<vorn::test::ScopedEnv>("VORN_API_BASE", service->baseUrl());
        vorn::test::registerHostChannels();
        runTask(CoreRequest::startup());
        const LoginResult login = runTask(AuthService::login(QString::fromStdString(service->demoEmail()),
                                                             QString::fromStdString(service->demoPassword())));
        // at() throws when the account has no service, which ends the test here instead of reading
        // past the end.
        const MyService chosen = login.services.at(0);
        const AppData data = runTask(AuthService::completeLogin(chosen));
        return {data, chosen};
    }

    std::string fetch(int port, int pagePort) const
    {
        // With socks5h the proxy also resolves the host name. The limit of 10 seconds keeps a dead
        // proxy from hanging the test.
        const auto result = vorn::platform::runProcess(
            "curl", {"-s", "--max-time", "10", "--proxy", "socks5h://127.0.0.1:" + std::to_string(port),
                     "http://127.0.0.1:" + std::to_string(pagePort) + "/page"});
        // The marker differs from the page text, so a test can also expect the failure, as the
        // last step after disconnecting does.
        return result.exitStatus == 0 ? result.output : "<failed>";
    }

    // Runs the event loop while waiting; sleeping instead would hold up the queued events that
    // change the state.
    bool waitFor(const std::function<bool()> &condition) { return processEventsUntil(condition); }
};

} // namespace

TEST_F(MainScreenEndToEnd, ConnectSwitchNodeAndModeAndDisconnect)
{
    PageServer page;
    const int port = freeLoopbackPort();
    // The port, mode and rules are stored before the state is created, because its bootstrap reads
    // the stored port and mode, as the checks after bootstrapFinished() show.
    DesktopPrefs::saveProxyPort(port);
    VpnRoutingMode::save(QStringLiteral("global"));
    // In rule mode the page's address goes directly; in global mode through the node.
    RoutingRulesStore::saveRules(RoutingRules({}, {}, {QStringLiteral("127.0.0.1")}, {}));

    const auto [data, chosen] = signIn();
    const auto servers = data.visibleServers();
    // Index 0 is used to connect and index 1 to switch, so fewer than two nodes must stop the
    // test.
    ASSERT_GE(servers.size(), 2u);
    const std::string first = servers[0].name.toStdString();
    const std::string second = servers[1].name.toStdString();

    state = MainScreenState::create(data, chosen);
    state->start();
    runTask(state->bootstrapFinished());
    EXPECT_EQ(state->proxyPort(), port);
    EXPECT_EQ(state->proxyMode(), "global");
    EXPECT_FALSE(state->isConnected());

    // Connect.
    runTask(state->_toggleConnection(servers[0].name));
    ASSERT_TRUE(state->isConnected());
    // The system proxy may become active later than the connection, so it is waited for and not
    // checked at once.
    EXPECT_TRUE(waitFor([&] { return state->systemProxyActive(); }));
    for (const char *network : {"Wi-Fi", "USB 10/100/1000 LAN"}) {
        const auto proxies = sim.proxies(network);
        ASSERT_FALSE(proxies.empty()) << network;
        // The default of -1 makes a missing key fail the check, as it matches neither 1 nor a
        // port.
        EXPECT_EQ(proxies.value("HTTPEnable", -1), 1) << network;
        EXPECT_EQ(proxies.value("HTTPProxy", ""), "127.0.0.1") << network;
        EXPECT_EQ(proxies.value("HTTPPort", -1), port) << network;
        EXPECT_EQ(proxies.value("HTTPSEnable", -1), 1) << network;
    }
    // The counters keep growing, so only the difference counts: a node at 3 flows before the fetch
    // must stand at 4 after it.
    auto before = nodeFlows(service->baseUrl());
    EXPECT_EQ(fetch(port, page.port()), PageServer::kPageText);
    EXPECT_EQ(nodeFlows(service->baseUrl())[first], before[first] + 1);

    // Switch the node.
    state->_onSelectedServerIndexChanged(1);
    // The switch goes on after the call returns. Seeing the flag set first gives the wait below
    // its meaning, since a flag that was never set would end it at once.
    EXPECT_TRUE(state->isSwitchingNode());
    ASSERT_TRUE(waitFor([&] { return !state->isSwitchingNode(); }));
    EXPECT_EQ(state->connectedServerIndex(), 1);
    // Asks the core itself, so that a controller which only updated its own index would not pass.
    EXPECT_EQ(runTask(CoreRequest::getState()).selectTag.toStdString(), second);
    before = nodeFlows(service->baseUrl());
    EXPECT_EQ(fetch(port, page.port()), PageServer::kPageText);
    EXPECT_EQ(nodeFlows(service->baseUrl())[second], before[second] + 1);

    // Switch the mode: the page now goes directly by the saved rule.
    runTask(state->_onProxyModeChanged(QStringLiteral("rule")));
    // Waits for the mode of the connection, not just the chosen one, and then for the switch to
    // end, so the fetch below doesn't run under the old mode.
    ASSERT_TRUE(waitFor([&] { return state->connectedProxyMode() == std::optional<QString>("rule"); }));
    ASSERT_TRUE(waitFor([&] { return !state->isSwitchingNode(); }));
    before = nodeFlows(service->baseUrl());
    EXPECT_EQ(fetch(port, page.port()), PageServer::kPageText);
    // The page still arrives but the node's counter stays put, for example 4 before and 4 after:
    // the traffic went around the node.
    EXPECT_EQ(nodeFlows(service->baseUrl())[second], before[second]);

    // Disconnect: the system proxy is cleared and the local proxy is gone.
    runTask(state->_toggleConnection(servers[1].name));
    EXPECT_FALSE(state->isConnected());
    EXPECT_TRUE(waitFor([&] { return !state->systemProxyActive(); }));
    // Here a missing key counts as 0, because a removed setting is as good as one switched off.
    EXPECT_TRUE(waitFor([&] {
        const auto proxies = sim.proxies("Wi-Fi");
        return proxies.value("HTTPEnable", 0) == 0 && proxies.value("HTTPSEnable", 0) == 0;
    }));
    EXPECT_EQ(fetch(port, page.port()), "<failed>");
    // The key belongs to the chosen service, and the value is the node switched to, not the one
    // first connected.
    EXPECT_EQ(loadSharedPreferencesSafely()->getString(lastConnectedServerPreferenceKey(chosen).toStdString()),
              std::optional<std::string>(second));
}
