// The three programs as one system, in both connection modes, and what is left
// behind when one of them dies. Each fault test prints the time from the fault
// to a clean (or recovered) state.
#include "tests/netns/system/system_bed.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <thread>

using namespace vorn::test;
using namespace std::chrono;

namespace {

constexpr int kPort = 7897;
constexpr auto kCleanLimit = seconds(5);

bool waitUntil(const std::function<bool()> &condition, milliseconds limit = seconds(10))
{
    const auto deadline = steady_clock::now() + limit;
    while (!condition()) {
        if (steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
}

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!NetnsBed::available(&why))
            GTEST_SKIP() << why;
        bed = std::make_unique<SystemBed>();
    }

    void TearDown() override
    {
        if (HasFailure() && bed)
            std::cerr << "helper log:\n" << bed->helperLog() << "\n";
        app.reset();
        bed.reset();
    }

    // Signs in and connects in system-proxy mode.
    void connectWithSystemProxy()
    {
        app = bed->startApp();
        ASSERT_EQ(app->send(bed->signInCommand()).rfind("ok connected=0", 0), 0u);
        ASSERT_EQ(app->send("connect").rfind("ok connected=1", 0), 0u);
        ASSERT_TRUE(waitUntil([&] { return bed->proxyOfOursSet(); }));
    }

    // Switches TUN mode on while connected and waits for the whole session.
    std::string turnTunOn()
    {
        const auto answer = app->send("tun on");
        EXPECT_EQ(answer.rfind("ok connected=1 tun=1", 0), 0u) << answer;
        std::string device;
        EXPECT_TRUE(waitUntil([&] {
            const auto devices = bed->tunDevices();
            device = devices.empty() ? std::string() : devices.front();
            return !device.empty() && bed->splitRoutes(device) == 16 && !bed->helperStoreKeys().empty();
        })) << bed->leftovers();
        return device;
    }

    int64_t flowsOf(const std::string &node) { return bed->nodeFlows()[node]; }

    std::string connectedNode()
    {
        const auto state = app->send("state");
        const auto at = state.find("node=");
        return at == std::string::npos ? std::string() : state.substr(at + 5);
    }

    std::unique_ptr<SystemBed> bed;
    std::unique_ptr<AppDriver> app;
};

TEST_F(SystemTest, AppKilledInSystemProxyModeHasTheProxyClearedByTheNextStart)
{
    connectWithSystemProxy();
    app->kill();
    // No helper is installed in plain system-proxy mode: the stale proxy stays
    // until the app starts again.
    EXPECT_TRUE(bed->proxyOfOursSet());

    const auto start = steady_clock::now();
    app = bed->startApp();
    EXPECT_FALSE(bed->proxyOfOursSet()) << "cleared before the app reports ready";
    std::cout << "next start to clean proxy: " << millisSince(start) << " ms" << std::endl;
    EXPECT_EQ(app->send(bed->signInCommand()).rfind("ok connected=0", 0), 0u);
}

TEST_F(SystemTest, ANodeThatDiesFailsTheReconnectWithANoticeAndAnotherNodeWorks)
{
    connectWithSystemProxy();
    const std::string first = connectedNode();
    ASSERT_TRUE(bed->stopNode(first));
    EXPECT_EQ(bed->fetchThroughProxy(kPort), "") << "the node is gone";

    // Connecting to it again fails, and the user is told.
    ASSERT_EQ(app->send("disconnect").rfind("ok connected=0", 0), 0u);
    EXPECT_EQ(app->send("connect"), "error not connected");
    const auto notice = app->send("notice");
    EXPECT_GT(notice.size(), std::string("ok ").size()) << notice;
    EXPECT_FALSE(bed->proxyOfOursSet());

    // Another node works.
    ASSERT_EQ(app->send("node 1").rfind("ok connected=0", 0), 0u);
    ASSERT_EQ(app->send("connect").rfind("ok connected=1", 0), 0u);
    const std::string second = connectedNode();
    ASSERT_NE(second, first);
    const auto before = flowsOf(second);
    EXPECT_EQ(bed->fetchThroughProxy(kPort), HttpServer::kPage);
    EXPECT_EQ(flowsOf(second), before + 1);
}

} // namespace
