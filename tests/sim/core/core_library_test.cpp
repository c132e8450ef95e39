// core.dylib loaded as the host loads it, against a fake account API (and the
// demo service), with SOCKS5 test nodes that count their flows.
#include "service/socks5_server.h"
#include "tests/sim/core/core_harness.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vorn::test;
using Json = nlohmann::json;
using vorn::service::Socks5Server;
using vorn::service::Socks5ServerOptions;

namespace {

// Node names double as the tags passed to connect, so they must match the "name" fields that
// FakeApi serves.
constexpr const char *kNodeA = "日本 东京 01";
constexpr const char *kNodeB = "US Los Angeles 02"; // asks for the account's node credentials
constexpr const char *kNodeDown = "香港 03";        // nothing listens on its port
constexpr const char *kEmail = "user@example.com";
constexpr const char *kPassword = "login-secret-123";
constexpr const char *kSessionToken = "session-token-abc";
constexpr const char *kServiceToken = "service-token-xyz";
constexpr const char *kNodeUser = "node-user";
constexpr const char *kNodePassword = "node-secret-456";

// The account API as the core sees it: sign-in and the app data of one service.
class FakeApi {
public:
    // Takes the ports of nodes that already listen, since they are written into the app data once
    // and served unchanged. Routes are registered before the server starts, so no request can
    // arrive ahead of its handler.
    FakeApi(uint16_t nodeA, uint16_t nodeB, uint16_t nodeDown)
    {
        // nlohmann reads a brace list as an object only if each element is a pair that starts with
        // a string; otherwise it becomes an array, which is how "servers" turns into a list of
        // objects. The third entry has show 0, yet the tests still select it by name.
        _appData = Json{
            {"user", {{"id", 1}, {"email", kEmail}, {"TransferEnable", 1 << 30}, {"U", 0}, {"D", 0}}},
            {"servers",
             {{{"id", 1}, {"name", kNodeA}, {"show", 1}, {"sort_order", 1}, {"host", "127.0.0.1"}, {"port", nodeA}},
              {{"id", 2}, {"name", kNodeB}, {"show", 1}, {"sort_order", 2}, {"host", "127.0.0.1"}, {"port", nodeB}},
              {{"id", 3},
               {"name", kNodeDown},
               {"show", 0},
               {"sort_order", 3},
               {"host", "127.0.0.1"},
               {"port", nodeDown}}}},
            {"node_auth", {{"username", kNodeUser}, {"password", kNodePassword}}}};
        _http.server().Post("/v1/login", [](const httplib::Request &request, httplib::Response &response) {
            // With exceptions turned off, malformed JSON gives a discarded value, so it ends in
            // the same 401 as a wrong password.
            Json body = Json::parse(request.body, nullptr, false);
            if (body.is_discarded() || body.value("email", "") != kEmail || body.value("password", "") != kPassword) {
                response.status = 401;
                response.set_content(Json{{"code", 401}, {"message", "邮箱或密码错误"}}.dump(), "application/json");
                return;
            }
            // Two different tokens are returned: one for the session and one inside my_services.
            // Only the second opens the app data route below.
            response.set_content(
                Json{{"code", 0},
                     {"data",
                      {{"token", kSessionToken},
                       {"my_services", {{{"id", 7}, {"status", "Active"}, {"access_token", kServiceToken}}}}}}}
                    .dump(),
                "application/json");
        });
        _http.server().Get("/v1/app/data", [this](const httplib::Request &request, httplib::Response &response) {
            // The whole header is compared, so a missing token, the session token and an unknown
            // token all get 401.
            if (request.get_header_value("Authorization") != std::string("Bearer ") + kServiceToken) {
                response.status = 401;
                response.set_content(Json{{"code", 401}, {"message", "登录已过期，请重新登录"}}.dump(),
                                     "application/json");
                return;
            }
            response.set_content(_appData.dump(), "application/json");
        });
        _http.start();
    }
    std::string base() const { return _http.baseUrl(); }

private:
    Json _appData;
    // Declared after _appData and so destroyed before it, while the data its handler reads still
    // exists.
    LoopbackHttpServer _http;
};

// Malformed text is recorded as a test failure with the text shown, but the test runs on with a
// discarded value.
Json parse(const std::string &text)
{
    Json value = Json::parse(text, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << text;
    return value;
}

} // namespace

// One core, two proxy nodes, an API, a page server and an echo server serve the whole suite, while
// the proxy port is new for each test. Node counters keep growing from test to test, so checks
// compare them with a value taken shortly before.
class CoreLibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::signal(SIGPIPE, SIG_IGN);
        dataDir = std::make_unique<TempDir>("vorn core data");
        nodeA = std::make_unique<Socks5Server>();
        // Node B accepts only the credentials in the app data, so traffic through it shows that
        // the core passes them on. Node A runs with the default options.
        Socks5ServerOptions withAuth;
        withAuth.checkCredentials = [](const std::string &user, const std::string &password) {
            return user == kNodeUser && password == kNodePassword;
        };
        nodeB = std::make_unique<Socks5Server>(withAuth);
        ASSERT_TRUE(nodeA->start());
        ASSERT_TRUE(nodeB->start());
        // Needs the ports of the started nodes. The port for the third node is merely free, with
        // no server behind it.
        api = std::make_unique<FakeApi>(nodeA->port(), nodeB->port(), freeLoopbackPort());
        page = std::make_unique<PageServer>();
        echo = std::make_unique<UdpEcho>();
        core = std::make_unique<LoadedCore>(bundledCorePath());
        // Set before startup, just as the transport test calls startup again after each change of
        // this variable.
        ScopedEnv base("VORN_API_BASE", api->base());
        Json device{{"AppName", "沃恩加速器"}, {"DeviceName", "Test Mac"},    {"OS", "darwin"},
                    {"OSVersion", "14.5"},     {"OSArch", "x86_64"},          {"AppVersion", "1.0.0"},
                    {"BuildNumber", "1"},      {"PackageName", "com.example"}};
        core->startup(dataDir->path().string(), base64(device.dump()));
    }

    // The core stops first, while the nodes and servers it may still be talking to exist.
    // Resetting the pointer does not unload the library.
    static void TearDownTestSuite()
    {
        core->stop();
        core.reset();
        echo.reset();
        page.reset();
        api.reset();
        nodeB.reset();
        nodeA.reset();
        dataDir.reset();
    }

    // Sets the token and fetches the app data again each time, because some tests clear the token
    // or replace it with a bad one. "{}" is the core's plain success answer; failures carry an
    // "error" field.
    void SetUp() override
    {
        port = freeLoopbackPort();
        ASSERT_EQ(core->setAccessToken(kServiceToken), "{}");
        ASSERT_TRUE(parse(core->forceGetAppData()).contains("servers"));
    }

    // Rule lists and the LAN setting live in the core and would leak into the next test. EXPECT
    // rather than ASSERT lets the later resets run even if an earlier one fails.
    void TearDown() override
    {
        EXPECT_EQ(core->stop(), "{}");
        EXPECT_EQ(core->setDirectDomains("[]"), "{}");
        EXPECT_EQ(core->setProxyDomains("[]"), "{}");
        EXPECT_EQ(core->setDirectIPs("[]"), "{}");
        EXPECT_EQ(core->setProxyIPs("[]"), "{}");
        core->setAllowLAN(false);
    }

    // The connect call only reports that the attempt began, so the state is polled until it says
    // connected. A failed ASSERT here leaves this helper but not the calling test.
    void connectAndWait(const std::string &tag, const std::string &mode)
    {
        ASSERT_EQ(core->connect(tag, mode, port), "{}");
        ASSERT_TRUE(waitFor([&] { return parse(core->getState())["connected"] == true; })) << core->getState();
    }

    // The "h" makes libcurl pass host names to the proxy unresolved, so the core sees "localhost"
    // itself and can match it against the domain lists.
    std::string socksProxy() const { return "socks5h://127.0.0.1:" + std::to_string(port); }
    std::string httpProxy() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::string pageUrl(const std::string &host = "127.0.0.1") const
    {
        return "http://" + host + ":" + std::to_string(page->port()) + "/page";
    }

    // Held by pointer so that SetUpTestSuite and TearDownTestSuite decide the order of creation
    // and destruction.
    static inline std::unique_ptr<TempDir> dataDir;
    static inline std::unique_ptr<Socks5Server> nodeA, nodeB;
    static inline std::unique_ptr<FakeApi> api;
    static inline std::unique_ptr<PageServer> page;
    static inline std::unique_ptr<UdpEcho> echo;
    static inline std::unique_ptr<LoadedCore> core;
    uint16_t port = 0;
};

TEST_F(CoreLibraryTest, SignsInFetchesAppDataAndProxiesThroughTheNode)
{
    ASSERT_EQ(core->setAccessToken(""), "{}"); // signed out: the API sees no token
    Json login = parse(core->request("POST", "/v1/login", Json{{"email", kEmail}, {"password", kPassword}}.dump()));
    EXPECT_EQ(login["status_code"], 200);
    EXPECT_FALSE(login.contains("error"));
    EXPECT_TRUE(login["headers"].contains("Content-Type"));
    // Each header name maps to a list of values, hence the index.
    EXPECT_EQ(login["headers"]["Content-Type"][0], "application/json");
    Json loginBody = parse(login["body"].get<std::string>());
    EXPECT_EQ(loginBody["data"]["token"], kSessionToken);
    // A refusal by the API is still a normal reply with its own status code; code 0 is kept for
    // requests that got no HTTP answer.
    Json refused = parse(core->request("POST", "/v1/login", Json{{"email", kEmail}, {"password", "wrong"}}.dump()));
    EXPECT_EQ(refused["status_code"], 401);

    // SetUp had filled the cache, so an empty answer here shows that changing the token dropped
    // it.
    EXPECT_EQ(core->getCachedAppData(), "");
    EXPECT_EQ(core->setAccessToken(loginBody["data"]["my_services"][0]["access_token"]), "{}");
    std::string appData = core->forceGetAppData();
    EXPECT_EQ(parse(appData)["servers"].size(), 3u);
    // Compared as text, not as parsed JSON: the cached answer and the plain one must match the
    // forced fetch byte for byte.
    EXPECT_EQ(core->getCachedAppData(), appData);
    EXPECT_EQ(core->getAppData(), appData);

    Json idle = parse(core->getState());
    EXPECT_EQ(idle["status"], "IDLE");
    EXPECT_EQ(idle["connected"], false);

    connectAndWait(kNodeA, "global");
    Json state = parse(core->getState());
    // The whole object is compared, so an extra or missing field fails as well as a wrong value.
    EXPECT_EQ(state, (Json{{"selectTag", kNodeA},
                           {"status", "CONNECTED"},
                           {"connected", true},
                           {"statusText", "已连接"},
                           {"error", ""},
                           {"mode", "global"}}));

    // Taken once connected, so flows opened while connecting are not counted.
    auto before = nodeA->counters().tcpFlows;
    struct Way {
        const char *name;
        std::string proxy;
        bool tunnel;
    } ways[] = {
        {"socks5h", socksProxy(), false}, {"http proxy", httpProxy(), false}, {"http CONNECT", httpProxy(), true}};
    for (const auto &way : ways) {
        FetchResult result = fetch(pageUrl(), way.proxy, way.tunnel);
        EXPECT_TRUE(result.ok) << way.name << ": " << result.error;
        EXPECT_EQ(result.status, 200) << way.name;
        EXPECT_EQ(result.body, PageServer::kPageText) << way.name;
    }
    // Three ways with one flow each: a count of 4 before must reach 7. It is polled to give the
    // counter time to catch up.
    EXPECT_TRUE(waitFor([&] { return nodeA->counters().tcpFlows == before + 3; }));

    // A larger body arrives whole through both proxy kinds.
    std::string big = "http://127.0.0.1:" + std::to_string(page->port()) + "/bytes?n=3000000";
    EXPECT_EQ(fetch(big, socksProxy()).body.size(), 3000000u);
    EXPECT_EQ(fetch(big, httpProxy()).body.size(), 3000000u);

    Json latency = parse(core->probeServerLatency(kNodeA));
    ASSERT_TRUE(latency.contains("latency_ms")) << latency;
    EXPECT_GE(latency["latency_ms"].get<double>(), 0.0);
    // The node is on loopback, so even a slow machine should stay well below a second.
    EXPECT_LT(latency["latency_ms"].get<double>(), 1000.0);

    // The log tells what happened and keeps every secret out.
    std::string log = readFile(dataDir->path() / "core.log");
    // Finding this word first proves that the log has content; otherwise the searches for secrets
    // below would pass on an empty file.
    EXPECT_NE(log.find("connected"), std::string::npos);
    for (const char *secret : {kPassword, kSessionToken, kServiceToken, kNodePassword})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(CoreLibraryTest, UdpAssociateRoundTripsThroughTheNodeOrDirectly)
{
    connectAndWait(kNodeA, "global");
    // Copies all counters, so associations and datagrams are both compared with the same moment.
    auto before = nodeA->counters();
    EXPECT_EQ(socksUdpRoundTrip(port, "127.0.0.1", echo->port(), "ping via node"), "ping via node");
    EXPECT_EQ(nodeA->counters().udpAssociations, before.udpAssociations + 1);
    EXPECT_GT(nodeA->counters().udpDatagrams, before.udpDatagrams);

    // Through a node that asks for credentials, too.
    connectAndWait(kNodeB, "global");
    EXPECT_EQ(socksUdpRoundTrip(port, "127.0.0.1", echo->port(), "ping via B"), "ping via B");
    // An absolute count works because no other test in this suite sends UDP through node B. A new
    // one that did would need a value taken before, as for node A.
    EXPECT_EQ(nodeB->counters().udpAssociations, 1u);

    // This range covers the echo server's address, and the lists count in rule mode, so the
    // datagram should go out directly.
    ASSERT_EQ(core->setDirectIPs(R"(["127.0.0.0/8"])"), "{}");
    connectAndWait(kNodeA, "rule");
    before = nodeA->counters();
    EXPECT_EQ(socksUdpRoundTrip(port, "127.0.0.1", echo->port(), "ping direct"), "ping direct");
    // The echo answered although node A's count did not move, which shows that the datagram took
    // the direct way.
    EXPECT_EQ(nodeA->counters().udpAssociations, before.udpAssociations);
}

TEST_F(CoreLibraryTest, ShortUdpAssociationsThroughTheNodeEndWithoutHarm)
{
    // Each association ends right after its answer, several at once: the tasks of
    // its relay then end in any order, and none may outlive what it uses.
    connectAndWait(kNodeA, "global");
    const auto before = nodeA->counters().udpAssociations;
    constexpr int kClients = 4, kRounds = 50;
    // Atomic because four client threads add to it. They only count, and the checks run on the
    // main thread after the joins.
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client)
        clients.emplace_back([&, client] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string payload = "client " + std::to_string(client) + " round " + std::to_string(round);
                // The comparison is evaluated first and adds 1 or 0; a missing answer compares
                // unequal. Each payload names its client and round, so an answer delivered to the
                // wrong client is not counted.
                answered += socksUdpRoundTrip(port, "127.0.0.1", echo->port(), payload) == payload;
            }
        });
    for (auto &client : clients)
        client.join();
    EXPECT_EQ(answered, kClients * kRounds);
    // Four clients with 50 rounds each must add exactly 200 associations, one for each round trip.
    EXPECT_EQ(nodeA->counters().udpAssociations, before + kClients * kRounds);
    // One more round trip after the burst shows that the relay still works. It comes after the
    // count check, which it would otherwise upset.
    EXPECT_EQ(socksUdpRoundTrip(port, "127.0.0.1", echo->port(), "still served"), "still served");
}

TEST_F(CoreLibraryTest, RuleModeSendsListedDestinationsTheirWay)
{
    ASSERT_EQ(core->setDirectDomains(R"(["localhost"])"), "{}");
    connectAndWait(kNodeA, "rule");
    struct Step {
        const char *host;
        bool throughNode;
    };
    // Fetches the page once for each step and expects node A's flow count to rise by exactly 1 or
    // stay the same. The body check makes sure that an unchanged count means a direct fetch and
    // not a failed one.
    auto check = [&](const std::vector<Step> &steps) {
        for (const auto &step : steps) {
            auto before = nodeA->counters().tcpFlows;
            FetchResult result = fetch(pageUrl(step.host), socksProxy());
            EXPECT_EQ(result.body, PageServer::kPageText) << step.host << ": " << result.error;
            EXPECT_EQ(nodeA->counters().tcpFlows, before + (step.throughNode ? 1 : 0)) << step.host;
        }
    };
    // The address is in no list yet, so it shows the default of rule mode: unlisted destinations
    // go through the node.
    check({{"localhost", false}, {"127.0.0.1", true}});

    // Lists change while connected and apply to the next flow.
    ASSERT_EQ(core->setProxyDomains(R"(["localhost"])"), "{}");
    ASSERT_EQ(core->setDirectIPs(R"(["127.0.0.0/8"])"), "{}");
    // "localhost" is now in both domain lists and goes through the node, so the proxy list wins.
    // The address has become direct.
    check({{"localhost", true}, {"127.0.0.1", false}});

    ASSERT_EQ(core->setProxyIPs(R"(["127.0.0.1/32"])"), "{}");
    check({{"127.0.0.1", true}});

    // Global mode ignores the direct lists.
    ASSERT_EQ(core->connect(kNodeA, "global", port), "{}");
    EXPECT_EQ(parse(core->getState())["mode"], "global");
    // With the proxy list empty and "localhost" still listed as direct, only global mode can
    // explain a flow through the node.
    ASSERT_EQ(core->setProxyDomains("[]"), "{}");
    check({{"localhost", true}});
}

TEST_F(CoreLibraryTest, StopClosesThePortAndEveryRelayedConnection)
{
    connectAndWait(kNodeA, "global");
    // Opened before the stop, so that there is a relayed connection for it to end.
    int tunnel = socksConnect(port, "127.0.0.1", page->port());
    ASSERT_GE(tunnel, 0);
    ASSERT_TRUE(portAcceptsConnections(port));

    EXPECT_EQ(core->stop(), "{}");
    // Checked once without polling: the port must be closed by the time stop returns.
    EXPECT_FALSE(portAcceptsConnections(port));
    EXPECT_TRUE(closedByPeer(tunnel, std::chrono::seconds(3)));
    ::close(tunnel);
    Json state = parse(core->getState());
    EXPECT_EQ(state["status"], "IDLE");
    EXPECT_EQ(state["connected"], false);
    // Stopping also clears the selected node, not just the connection.
    EXPECT_EQ(state["selectTag"], "");
    EXPECT_EQ(core->stop(), "{}"); // stopping twice is harmless

    // The port can be had again at once.
    connectAndWait(kNodeA, "global");
    EXPECT_TRUE(fetch(pageUrl(), socksProxy()).ok);
}

TEST_F(CoreLibraryTest, SecondConnectSwitchesNodeOrMode)
{
    connectAndWait(kNodeA, "global");
    // Opened before the counters are read, so its own flow is already part of aBefore.
    int throughA = socksConnect(port, "127.0.0.1", page->port());
    ASSERT_GE(throughA, 0);
    auto aBefore = nodeA->counters().tcpFlows;
    auto bBefore = nodeB->counters().tcpFlows;

    // Switching answers once the new node has answered; no reconnect is needed.
    ASSERT_EQ(core->connect(kNodeB, "global", port), "{}");
    Json state = parse(core->getState());
    EXPECT_EQ(state["selectTag"], kNodeB);
    EXPECT_EQ(state["connected"], true);
    EXPECT_TRUE(closedByPeer(throughA, std::chrono::seconds(3))); // flows of the old node end
    ::close(throughA);
    EXPECT_EQ(fetch(pageUrl(), socksProxy()).body, PageServer::kPageText);
    // The fetch adds one flow to node B and none to node A. No failed sign-ins on B means that the
    // credentials from the app data were accepted at the first try.
    EXPECT_EQ(nodeB->counters().tcpFlows, bBefore + 1);
    EXPECT_EQ(nodeA->counters().tcpFlows, aBefore);
    EXPECT_EQ(nodeB->counters().authFailures, 0u);

    // A mode change keeps the node and its open flows.
    int throughB = socksConnect(port, "127.0.0.1", page->port());
    ASSERT_GE(throughB, 0);
    // Same tag, new mode: the node is not switched, so the tunnel opened above must survive.
    ASSERT_EQ(core->setTagAndMode(kNodeB, "rule"), "{}");
    EXPECT_EQ(parse(core->getState())["mode"], "rule");
    // An open, quiet connection uses up the full 200 ms before this gives false, so the limit is
    // kept short.
    EXPECT_FALSE(closedByPeer(throughB, std::chrono::milliseconds(200)));
    ::close(throughB);

    // A node that does not answer is refused and the old one stays in use.
    Json refused = parse(core->connect(kNodeDown, "rule", port));
    EXPECT_NE(refused.value("error", ""), "");
    state = parse(core->getState());
    EXPECT_EQ(state["selectTag"], kNodeB);
    EXPECT_EQ(state["connected"], true);
    EXPECT_TRUE(fetch(pageUrl(), socksProxy()).ok);
}

TEST_F(CoreLibraryTest, BadInputGivesClearErrorsAndNoCrash)
{
    // A port of 0 in the table stands for the test's own free port, so those rows fail because of
    // the tag or the mode. The fragment is the part of the message that names the bad argument.
    struct Case {
        const char *tag;
        const char *mode;
        int32_t port;
        const char *fragment;
    } cases[] = {
        {"no such node", "rule", 0, "未找到"}, {"", "rule", 0, "节点"},           {kNodeA, "fast", 0, "模式"},
        {kNodeA, "rule", -1, "端口"},          {kNodeA, "global", 70000, "端口"},
    };
    // The state is checked after each row, so a refused call may not leave the core connected.
    for (const auto &c : cases) {
        Json reply = parse(core->connect(c.tag, c.mode, c.port == 0 ? port : c.port));
        EXPECT_NE(reply.value("error", "").find(c.fragment), std::string::npos) << reply;
        EXPECT_EQ(parse(core->getState())["connected"], false);
    }

    // A port in use.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::listen(holder, 1);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length);
    uint16_t busy = ntohs(address.sin_port);
    Json inUse = parse(core->connect(kNodeA, "rule", busy));
    EXPECT_NE(inUse.value("error", "").find("已被占用"), std::string::npos) << inUse;
    Json state = parse(core->getState());
    EXPECT_EQ(state["status"], "IDLE");
    EXPECT_EQ(state["connected"], false);
    // The error must be found in the state too, not just in the answer, since a client may only
    // look at the state.
    EXPECT_EQ(state["error"], inUse["error"]);
    ::close(holder);

    // A node that is down: the connect starts, then the state reports the failure.
    ASSERT_EQ(core->connect(kNodeDown, "rule", port), "{}");
    // The failure arrives after connect has returned, so the error text is polled for.
    ASSERT_TRUE(waitFor([&] { return !parse(core->getState())["error"].get<std::string>().empty(); }));
    state = parse(core->getState());
    EXPECT_EQ(state["connected"], false);
    EXPECT_EQ(state["status"], "IDLE");
    EXPECT_NE(state["error"].get<std::string>().find("节点"), std::string::npos);
    // The listener may have been open while the node was being tried, and must go away once that
    // fails.
    EXPECT_TRUE(waitFor([&] { return !portAcceptsConnections(port); }));
    EXPECT_NE(parse(core->probeServerLatency(kNodeDown)).value("error", ""), "");
    EXPECT_NE(parse(core->probeServerLatency("no such node")).value("error", ""), "");

    // Rule lists that are not lists of texts, or IP entries that are no addresses.
    for (const char *bad : {"", "{", R"({"a":1})", R"([1, 2])"})
        EXPECT_NE(parse(core->setDirectDomains(bad)).value("error", ""), "") << bad;
    // An IPv4 prefix has at most 32 bits, so /40 is invalid. The message must quote the entry, so
    // that the user can find it in a long list.
    EXPECT_NE(parse(core->setProxyIPs(R"(["10.0.0.0/40"])")).value("error", "").find("10.0.0.0/40"), std::string::npos);

    // Requests that would leave the API's address, or use odd methods.
    for (auto [method, path] : {std::pair{"GET", ""},
                                {"GET", "v1/login"},
                                {"GET", "@evil.example/x"},
                                {"GET", "/a b"},
                                {"GET", "/a\r\nX: y"},
                                {"TRACE", "/v1/login"}}) {
        Json reply = parse(core->request(method, path, std::nullopt));
        // Code 0 means that no HTTP answer was received, so refused input and transport failures
        // look alike to the caller.
        EXPECT_EQ(reply["status_code"], 0) << path;
        EXPECT_NE(reply.value("error", ""), "") << path;
    }

    // An unknown access token: the app data answers an authorisation failure
    // the client can classify, and nothing is cached for it.
    ASSERT_EQ(core->setAccessToken("not-a-token"), "{}");
    std::string unauthorized = core->forceGetAppData();
    // Searches the raw text, so the spelling matters: no space after the colon and no escaped
    // quotes.
    EXPECT_NE(unauthorized.find(R"("status_code":401)"), std::string::npos) << unauthorized;
    EXPECT_EQ(core->getCachedAppData(), "");
    // The node exists, but without app data its tag cannot be resolved, so connect must answer
    // with an error.
    Json noData = parse(core->connect(kNodeA, "rule", port));
    EXPECT_NE(noData.value("error", ""), "");
}

TEST_F(CoreLibraryTest, TransportFailuresAreJsonObjectsWithAnError)
{
    // A free port with no listener makes connections fail at once, without waiting for a timeout.
    ScopedEnv base("VORN_API_BASE", "http://127.0.0.1:" + std::to_string(freeLoopbackPort()));
    // A second startup on the running core makes it use the new API address. The same data
    // directory is passed again.
    core->startup(dataDir->path().string(), "");
    Json reply = parse(core->request("POST", "/v1/login", R"({"email":"a@b.c","password":"x"})"));
    EXPECT_EQ(reply["status_code"], 0);
    EXPECT_EQ(reply["body"], "");
    EXPECT_NE(reply["error"].get<std::string>().find("无法连接"), std::string::npos) << reply;
    // The failed fetch must still be a JSON object, so that clients can read "error" without
    // handling a second format.
    Json appData = parse(core->forceGetAppData());
    ASSERT_TRUE(appData.is_object());
    EXPECT_NE(appData.value("error", ""), "");
    // The last good data stays available.
    EXPECT_TRUE(parse(core->getCachedAppData()).contains("servers"));

    // Destroyed before the outer base, as locals go in reverse order. Later tests need the working
    // address, which is why startup is called once more.
    ScopedEnv back("VORN_API_BASE", api->base());
    core->startup(dataDir->path().string(), "");
    // The fake API answers 200 only with the service token, and this call passes none, so the core
    // adds it itself and has kept it across the restarts.
    EXPECT_EQ(parse(core->request("GET", "/v1/app/data", std::nullopt))["status_code"], 200);
}

TEST_F(CoreLibraryTest, HttpProxyAnswersRawRequests)
{
    connectAndWait(kNodeA, "global");
    // Sends raw bytes, which a client library would not let a test malform, and reads until the
    // proxy closes. The 5 s limit ends the loop if it keeps the connection open.
    auto exchange = [&](const std::string &request) {
        int fd = connectLoopback(port);
        EXPECT_GE(fd, 0);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string reply;
        char buffer[4096];
        ssize_t got;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            reply.append(buffer, static_cast<size_t>(got));
        ::close(fd);
        return reply;
    };
    // No Host header (HTTP/1.0): the proxy adds one; the reply says the hop closes.
    std::string reply = exchange("GET http://127.0.0.1:" + std::to_string(page->port()) + "/page HTTP/1.0\r\n\r\n");
    // rfind with position 0 only matches at the start, so this is a prefix test.
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    EXPECT_NE(reply.find(PageServer::kPageText), std::string::npos) << reply;
    // The first four requests are wrong in themselves and get 400. The last is well formed but
    // names a port with no listener, so the failure lies behind the proxy and gives 502.
    struct Case {
        std::string request;
        const char *status;
    } cases[] = {
        {"GET /page HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},   // not a proxy request
        {"GET https://127.0.0.1/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400"}, // https goes through CONNECT
        {"CONNECT nohost HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"BROKEN\r\n\r\n", "HTTP/1.1 400"},
        {"GET http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 502"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(exchange(c.request).rfind(c.status, 0), 0u) << c.request.substr(0, 60);
}

TEST_F(CoreLibraryTest, AllowLanMovesTheListenerToEveryAddress)
{
    connectAndWait(kNodeA, "global");
    // Opens a plain TCP connection to one address on the test's port and closes it at once; only
    // the connect result counts.
    auto reachableOn = [&](const char *address) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        inet_pton(AF_INET, address, &target.sin_addr);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof target) == 0;
        ::close(fd);
        return ok;
    };
    EXPECT_FALSE(reachableOn("127.0.0.2"));
    ASSERT_EQ(core->setAllowLAN(true), "{}");
    // Checked without waiting, so the listener must already have moved when setAllowLAN returns.
    EXPECT_TRUE(reachableOn("127.0.0.2"));
    EXPECT_EQ(fetch(pageUrl(), socksProxy()).body, PageServer::kPageText);
    ASSERT_EQ(core->setAllowLAN(false), "{}");
    EXPECT_FALSE(reachableOn("127.0.0.2"));
    EXPECT_TRUE(reachableOn("127.0.0.1"));
}

TEST_F(CoreLibraryTest, NetworkChangeKeepsLoopbackFlowsWorking)
{
    // Outbound sockets bind to the named interface; loopback destinations are
    // exempt, so the loopback node stays reachable whatever is named.
    connectAndWait(kNodeA, "global");
    // The flow is fetched after each change, so a name that breaks new connections is shown in the
    // failure message.
    for (const char *iface : {"lo", "eth-none0", ""}) {
        EXPECT_EQ(core->onNetworkChange(iface), "{}");
        EXPECT_EQ(fetch(pageUrl(), socksProxy()).body, PageServer::kPageText) << iface;
    }
}

// The real demo service: sign in with its demo account and use one of its nodes.
TEST(CoreWithDemoService, SignsInAndConnectsToADemoNode)
{
    ::signal(SIGPIPE, SIG_IGN);
    TempDir serviceData("vorn demo service");
    TempDir coreData("vorn core data");
    std::filesystem::path program = buildDir() / "bin" / "vorn-demo-service";
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    // Carries the service's standard output to the test, which learns the address, the account and
    // a node name from it.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        // Port 0 leaves the choice to the system, so the real address is known only from the
        // printed URL.
        std::string dataArg = serviceData.path().string();
        execl(program.c_str(), program.c_str(), "--port", "0", "--data-dir", dataArg.c_str(), "--create-demo-account",
              static_cast<char *>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and buffered output inherited
        // from the test process; the parent then reads end of file and fails on the empty base.
        _exit(127);
    }
    ::close(out[1]);
    std::string base, email, password, nodeName;
    {
        FILE *stream = ::fdopen(out[0], "r");
        char line[1024];
        // Stops as soon as all four values are known, because the service keeps running and end of
        // file would not come. The parent closed its own write end above, so the stream does end
        // if the service exits early.
        while ((base.empty() || email.empty() || password.empty() || nodeName.empty()) &&
               std::fgets(line, sizeof line, stream) != nullptr) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            // Gives the rest of a line that starts with the prefix, or an empty text for other
            // lines, so each line can be tried against every prefix.
            auto after = [&](const std::string &prefix) {
                return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : "";
            };
            if (text.rfind("http://", 0) == 0)
                base = text;
            if (auto value = after("demo account e-mail: "); !value.empty())
                email = value;
            if (auto value = after("demo account password: "); !value.empty())
                password = value;
            // Keeps the first node only. Cutting at the last ": " leaves colons inside the name
            // alone: "node A: B: up" gives "A: B".
            if (auto value = after("node "); !value.empty() && nodeName.empty())
                nodeName = value.substr(0, value.rfind(": "));
        }
        // SIGPIPE was ignored before the fork, and ignored signals stay ignored across exec.
        // Unless the service changes that, a later write to the closed pipe is an error for it and
        // not its end.
        std::fclose(stream);
    }
    ASSERT_FALSE(base.empty());
    ASSERT_FALSE(nodeName.empty());

    ScopedEnv apiBase("VORN_API_BASE", base);
    // Loading a library twice in one process gives the same instance, so this core shares its
    // state with the suite above if both run together. The test therefore sets its own directory,
    // token and app data.
    LoadedCore core(bundledCorePath());
    core.startup(coreData.path().string(), "");
    Json login = parse(core.request("POST", "/v1/login", Json{{"email", email}, {"password", password}}.dump()));
    ASSERT_EQ(login["status_code"], 200) << login;
    Json body = parse(login["body"].get<std::string>());
    // The service's access token, not the session token beside it, is what the app data needs.
    std::string accessToken = body["data"]["my_services"][0]["access_token"];
    EXPECT_EQ(core.setAccessToken(accessToken), "{}");
    Json appData = parse(core.forceGetAppData());
    ASSERT_TRUE(appData.contains("servers")) << appData;

    PageServer page;
    uint16_t port = freeLoopbackPort();
    ASSERT_EQ(core.connect(nodeName, "global", port), "{}");
    ASSERT_TRUE(waitFor([&] { return parse(core.getState())["connected"] == true; })) << core.getState();
    FetchResult result = fetch("http://127.0.0.1:" + std::to_string(page.port()) + "/page",
                               "socks5h://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(result.body, PageServer::kPageText) << result.error;
    // Asks the service for its own view of the nodes, which confirms from the far side that the
    // page went through the chosen one.
    Json nodes = parse(core.request("GET", "/v1/demo/nodes", std::nullopt));
    Json status = parse(nodes["body"].get<std::string>());
    bool counted = false;
    for (const auto &node : status["data"]["nodes"])
        if (node["name"] == nodeName)
            counted = node["tcp_flows"].get<int>() >= 1;
    EXPECT_TRUE(counted) << status;
    EXPECT_EQ(core.stop(), "{}");

    ::kill(pid, SIGTERM);
    // Filled in by waitpid but not checked. Waiting reaps the child and makes sure that it has
    // ended before its data directory goes out of scope.
    int exitStatus = 0;
    ::waitpid(pid, &exitStatus, 0);
}
