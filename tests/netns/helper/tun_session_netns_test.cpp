// The TUN session's helper side on the real kernel, inside the namespace test
// bed: the engine starts on the next free utun device with both addresses, the
// split routes go in (through the route table or the route script) and carry a
// connection through the device and the SOCKS5 server, and everything comes
// out again.
#include "helper/base/log.h"
#include "helper/base/stop_signal.h"
#include "helper/buildconfig/config.h"
#include "helper/routes/routes_split_darwin.h"
#include "helper/tun/darwin_tun.h"
#include "helper/tun/tun_platform_darwin.h"
#include "helper/tun/tun_util.h"
#include "macsim/scutil.h"
#include "platform/debug_log.h"
#include "platform/net/route_table_netlink.h"
#include "tests/netns/support/netns_bed.h"
#include "tests/netns/support/servers.h"
#include "tests/netns/support/socks5_server.h"
#include "tests/netns/support/split_prefixes.h"
#include "tests/support/sim_mac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <thread>

using namespace vorn::test;
using namespace vorn::helper;
namespace net = vorn::net;
using namespace std::chrono_literals;

namespace {

// The route table, but every add fails: the split routes must take the script.
class FailingAdds final : public net::RouteApi {
public:
    Result<std::vector<net::RouteMessage>> dump(net::Family family) override { return _real.dump(family); }
    std::optional<net::SysError> write(const net::RouteMessage &message) override
    {
        if (message.type == net::kRouteAdd)
            return net::SysError::of(EPERM);
        return _real.write(message);
    }

private:
    net::NetlinkRouteTable _real;
};

// Puts the web servers in the server namespace and the proxy and engine in the client, so that a
// request from the client has to pass the device, the engine and the proxy to be counted as
// tunnelled.
class TunSessionNetnsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(NetnsBed::available(&why)) << why;
        bed = std::make_unique<NetnsBed>();
        sim = std::make_unique<SimMac>();
        bed->inServer([&] {
            http4 = std::make_unique<HttpServer>(NetnsBed::kRemoteV4, 80);
            http6 = std::make_unique<HttpServer>(NetnsBed::kRemoteV6, 80);
        });
        Socks5Server::Options options;
        options.outgoingDevice = "en0";
        bed->inClient([&] { proxy = std::make_unique<Socks5Server>(options); });
        // The engine relays to the port the supervisor decided on: the proxy's here.
        const std::string url = proxy->url();
        // Takes what follows the last colon, since the scheme has a colon too: a URL ending in
        // :1080 gives 1080.
        proxyPort = std::stoi(url.substr(url.rfind(':') + 1));
        // The tunnel state outlives a single test within the process, so it is cleared on both
        // sides of each one.
        resetDarwinTunState();
        setLogLevel(LogLevel::Info);
    }

    void TearDown() override
    {
        // The engine stops first, while its namespace and the simulated Mac still exist. A test
        // may have stopped it already or never got it running, so this call has to cope with there
        // being no engine. The bed goes last, after the servers that run in its namespaces.
        bed->inClient([] { teardownTUNEngine(); });
        setLogLevel(LogLevel::Silent);
        resetDarwinTunState();
        proxy.reset();
        http4.reset();
        http6.reset();
        sim.reset();
        bed.reset();
    }

    // The split prefixes the client's kernel routes into the device.
    std::vector<std::string> splitRoutesVia(const std::string &device) const
    {
        std::vector<std::string> found;
        for (const auto &line : bed->routesVia(device))
            for (const char *prefix : kSplitPrefixes)
                if (line.starts_with(std::string(prefix) + " "))
                    found.push_back(prefix);
        return found;
    }

    // Lists the routes to one prefix on whatever device they use, which is how a foreign route
    // shows up beside the session's own. A colon in the prefix selects IPv6.
    std::vector<std::string> routesTo(const char *prefix) const
    {
        const bool v6 = std::string(prefix).find(':') != std::string::npos;
        const auto result = NetnsBed::runIn(bed->clientNamespace(), {"ip", v6 ? "-6" : "-4", "route", "show", prefix});
        std::vector<std::string> lines;
        std::istringstream in(result.output);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                lines.push_back(line);
        return lines;
    }

    std::unique_ptr<NetnsBed> bed;
    std::unique_ptr<SimMac> sim;
    std::unique_ptr<HttpServer> http4, http6;
    std::unique_ptr<Socks5Server> proxy;
    int proxyPort = 0;
    // Built with the fixture, before SetUp, so messages from the engine's start are captured as
    // well.
    vorn::platform::DebugCapture capture;
    ScopedTunSession session{"", "", ""};
};

} // namespace

TEST_F(TunSessionNetnsTest, TheSessionCarriesAConnectionThroughTheDeviceAndTheProxyAndComesOutAgain)
{
    // Another program's utun0 and its route to one of the prefixes.
    ASSERT_TRUE(NetnsBed::runIn(bed->clientNamespace(), {"ip", "tuntap", "add", "utun0", "mode", "tun"}).succeeded());
    ASSERT_TRUE(
        NetnsBed::runIn(bed->clientNamespace(), {"ip", "route", "add", "128.0.0.0/1", "via", NetnsBed::kServerV4})
            .succeeded());

    bed->inClient([&] {
        ASSERT_TRUE(setupTUNEngine(proxyPort));
        // utun0 is taken by the other program, so the next number is expected.
        EXPECT_EQ(tunDeviceName(), "utun1");
        EXPECT_EQ(tunIPv4(), "198.18.0.1");
        EXPECT_EQ(tunIPv6(), "fdfe:dcba:9876::1");
        EXPECT_TRUE(tunAcceptableReady());
        EXPECT_EQ(tunAddressesReady(false), std::make_pair(true, true));
        const auto error = applySplitRoutes();
        ASSERT_FALSE(error) << error->text();
    });
    EXPECT_TRUE(capture.contains("[tun2socks] TUN engine started on utun1 (v4=198.18.0.1 v6=fdfe:dcba:9876::1)"));
    EXPECT_TRUE(capture.contains("[tun2socks] darwin split routes via API: added=16 failed=0"));
    EXPECT_TRUE(capture.contains("[tun2socks] removed foreign split route 128.0.0.0/1 via " +
                                 std::string(NetnsBed::kServerV4)));
    // Checks the logged count against the kernel's own table.
    EXPECT_EQ(splitRoutesVia("utun1").size(), 16u);
    // Two lines would mean that the foreign route had survived beside the session's; none, that
    // its removal had taken the session's route along.
    EXPECT_EQ(routesTo("128.0.0.0/1").size(), 1u) << "only the session's own route is left";
    const auto store = vorn::macsim::readDynamicStore(sim->root());
    EXPECT_TRUE(store.contains("State:/Network/Service/vornapp-helper-utun1/IPv4"));
    EXPECT_TRUE(store.contains("Setup:/Network/Service/vornapp-helper-utun1/IPv6"));

    // curl is told nothing of a proxy, so the routes alone decide its path. There is one address
    // per family, to cover both halves of the split routes.
    for (const char *url : {"http://203.0.113.80/", "http://[2001:db8:80::80]/"}) {
        const auto result = NetnsBed::runIn(bed->clientNamespace(), {"curl", "-sS", "--max-time", "20", url});
        EXPECT_TRUE(result.succeeded()) << url << ": " << result.output;
        EXPECT_EQ(result.output, HttpServer::kPage) << url;
    }
    // The page alone could also have come straight over en0. The proxy's record of both
    // destinations proves the way through the tunnel.
    const auto counted = proxy->connectsByDestination();
    EXPECT_EQ(counted.count("203.0.113.80:80"), 1u);
    EXPECT_EQ(counted.count("[2001:db8:80::80]:80"), 1u);

    // The routes come out while the device still exists, then the engine goes and takes the device
    // with it.
    bed->inClient([] {
        removeSplitRoutes();
        teardownTUNEngine();
    });
    EXPECT_TRUE(splitRoutesVia("utun1").empty());
    // The foreign route is not put back at the end of the session.
    EXPECT_TRUE(routesTo("128.0.0.0/1").empty());
    EXPECT_TRUE(vorn::macsim::readDynamicStore(sim->root()).empty());
    EXPECT_FALSE(bed->hasDevice("utun1"));
    EXPECT_TRUE(capture.contains("[tun2socks] TUN engine stopped"));
}

TEST_F(TunSessionNetnsTest, TheRouteScriptStandsInForAFailingRouteTableAndIsChecked)
{
    bed->inClient([&] { ASSERT_TRUE(setupTUNEngine(proxyPort)); });
    // Also stops the test if the start failed, as the assertion in the lambda above leaves just
    // that lambda.
    ASSERT_EQ(tunDeviceName(), "utun0");
    {
        // Installed after the engine has started, and for this block alone, so the failing adds
        // affect nothing but the split routes.
        net::ScopedRouteApi failing(std::make_shared<FailingAdds>());
        bed->inClient([&] {
            // All sixteen adds through the table fail, yet the apply succeeds, because the script
            // put the routes in.
            const auto error = applySplitRoutes();
            EXPECT_FALSE(error) << error->text();
        });
        EXPECT_TRUE(capture.contains("[tun2socks] darwin split routes API failed, falling back to shell: 16 split "
                                     "route(s) failed"));
        EXPECT_EQ(splitRoutesVia("utun0").size(), 16u);
        // The journal shows that the routes came from the route tool, with one add call per
        // prefix. The size check guards calls with fewer than two arguments.
        const auto routeCalls = sim->journal("route");
        EXPECT_EQ(std::count_if(routeCalls.begin(), routeCalls.end(),
                                [](const auto &call) { return call.argv.size() > 1 && call.argv[1] == "add"; }),
                  16);

        // One line of the script fails: the apply fails although the script was run.
        bed->inClient([] { removeSplitRoutes(); });
        ASSERT_TRUE(splitRoutesVia("utun0").empty());
        vorn::platform::sim::Fault fault;
        fault.tool = "route";
        // The wildcards stand for the remaining three arguments, so the fault hits just the add
        // for 8.0.0.0.
        fault.argv = {"-n", "add", "-inet", "8.0.0.0", "*", "*", "*"};
        fault.status = 1;
        fault.error = "route: writing to routing socket: Network is unreachable\n";
        sim->addFault(fault);
        bed->inClient([&] {
            const auto error = applySplitRoutes();
            ASSERT_TRUE(error);
            // The count comes from checking the routes after the run: 16 expected, 15 present, 1
            // missing.
            EXPECT_EQ(error->text(), "1 split route(s) missing after the route script");
        });
        // A failed apply leaves the routes that did go in.
        EXPECT_EQ(splitRoutesVia("utun0").size(), 15u);
    }
}

TEST_F(TunSessionNetnsTest, AStopDuringAStartWithADeviceThatNeverGetsReadyEndsItAtOnce)
{
    vorn::platform::sim::Fault fault;
    fault.tool = "ifconfig";
    // With no arguments given, a prefix match fits every ifconfig call, so the device can never be
    // configured.
    fault.prefix = true;
    fault.status = 1;
    fault.error = "ifconfig: ioctl (SIOCAIFADDR): Operation not permitted\n";
    sim->addFault(fault);
    const auto stop = makeStopSignal();
    std::thread stopper([&] {
        // Stop once the start is under way (the first configuration attempt ran).
        while (sim->journal("ifconfig").empty() && !stop->closed())
            std::this_thread::sleep_for(10ms);
        stop->close();
    });
    // Starts as true, so the check fails unless setupTUNEngine itself reports false.
    bool started = true;
    bed->inClient([&] { started = setupTUNEngine(proxyPort, stop); });
    // Releases the stopper if it is still waiting. Usually the signal is closed by then, so
    // closing twice has to be harmless.
    stop->close();
    stopper.join();
    EXPECT_FALSE(started);
    // The first argument of each call is the device name, so a retry on utun1 would show up here.
    for (const auto &call : sim->journal("ifconfig"))
        EXPECT_EQ(call.argv.at(0), "utun0") << "no second device was tried";
    EXPECT_FALSE(capture.contains("retrying with another device"));
    EXPECT_FALSE(bed->hasDevice("utun0"));
}

TEST_F(TunSessionNetnsTest, AnEngineThatRefusesItsConfigurationEndsTheHelper)
{
    // Has to be set before the start, when the engine is given its log level; the value is not a
    // valid level.
    ScopedEnv level("TUN2SOCKS_LOG_LEVEL", "chatty");
    FatalCapture fatal;
    bool ended = false;
    bed->inClient([&] {
        // FatalCapture turns the helper's fatal exit into an exception, so the test program
        // survives it. It is caught inside the lambda and does not travel through inClient.
        try {
            setupTUNEngine(proxyPort);
        } catch (const FatalCalled &) {
            ended = true;
        }
    });
    EXPECT_TRUE(ended);
    // Even when the start ends in a fatal error, no device may be left behind.
    EXPECT_FALSE(bed->hasDevice("utun0"));
}
