// The split routes over an in-memory route table: the prefixes, foreign routes,
// apply with its shell fallback and its check, remove, and the command runner's
// word splitter.
#include "helper/base/privileged.h"
#include "helper/routes/darwin_routes.h"
#include "helper/routes/routes_split_darwin.h"
#include "helper/tun/darwin_tun.h"
#include "helper/tun/tun_util.h"
#include "tests/unit/helper/net_fixture.h"

#include <cerrno>
#include <sstream>

using namespace vorn::helper;
using namespace vorn::net;
using vorn::test::golden;
using vorn::test::NetFixture;
using vorn::test::ToolCall;

namespace {

// Seeded and scripted routes carry the same flags as the split routes, so a case differs only in
// its destination, length, gateway and interface, and in a host or scope flag added with a bitwise
// or.
constexpr int kUGS = kSplitRouteFlags;
using Words = std::vector<std::string>;

} // namespace

TEST(SplitPrefixes, CoverTheAddressSpacesButTheZeroNetworksInTheirOrder)
{
    std::vector<std::string> v4, v6;
    for (const auto &prefix : darwinIPv4SplitPrefixes())
        v4.push_back(prefix.text() + "/" + std::to_string(prefix.bits));
    for (const auto &prefix : darwinIPv6SplitPrefixes())
        v6.push_back(prefix.text() + "/" + std::to_string(prefix.bits));
    EXPECT_EQ(v4, (Words{"1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/5", "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2",
                         "128.0.0.0/1"}));
    EXPECT_EQ(v6, (Words{"100::/8", "200::/7", "400::/6", "800::/5", "1000::/4", "2000::/3", "4000::/2", "8000::/1"}));
    EXPECT_EQ(darwinIPv4MaskBytes(darwinCIDRMask(7, false)).text(), "254.0.0.0");
    EXPECT_FALSE(darwinCIDRMask(33, false));
    EXPECT_EQ(darwinIPv4MaskBytes(std::nullopt).text(), "0.0.0.0");
}

// Two stages are checked for every row: whether the message parses as a split route at all, and
// then whether the parsed route belongs to somebody else. A route is foreign when it has exactly a
// split prefix and its gateway is not the session's address of that family.
TEST(SplitPrefixes, TellForeignRoutesFromTheSessions)
{
    struct Case {
        const char *destination;
        const char *gateway;
        bool parsed;
        bool foreign;
    };
    const Case cases[] = {
        {"128.0.0.0/1", "10.203.0.2", true, true},  // same prefix, another gateway
        {"128.0.0.0/1", "198.18.0.1", true, false}, // the session's own
        {"128.0.0.0/2", "10.203.0.2", true, false}, // another length
        {"129.0.0.0/8", "10.203.0.2", true, false}, // not a split prefix
        {"128.0.0.0", "10.203.0.2", false, false},  // a host route has no netmask: skipped
        {"8000::/1", "fe80::1", true, true},
        {"8000::/1", "fdfe:dcba:9876::1", true, false},
        {"8000::/1", "::ffff:198.18.0.1", true, false}, // an IPv4-mapped TUN address is the session's
        {"8000::/1", "::ffff:10.203.0.2", true, true},
        {"128.0.0.0/1", "link#3", true, true},                // no address gateway: foreign
        {"128.0.0.0/255.0.255.0", "10.203.0.2", true, false}, // odd mask: length 0
    };
    for (const auto &c : cases) {
        // The interface index is 3 in every row, also for the session's own routes, so the verdict
        // has to come from the prefix and the gateway.
        const auto message = routeFromText(c.destination, c.gateway, kUGS, 3);
        const auto family = message.destination->ip.family;
        const auto route = darwinParseSplitRoute(message, family);
        ASSERT_EQ(route.has_value(), c.parsed) << c.destination << " via " << c.gateway;
        if (route) {
            EXPECT_EQ(darwinIsForeignSplitRoute(*route, " 198.18.0.1", "fdfe:dcba:9876::1"), c.foreign)
                << c.destination << " via " << c.gateway;
        }
    }
}

TEST(CommandRunner, SplitsWordsByTheShellsQuotingRules)
{
    // An empty error means that the text must split into the words given; otherwise the words of
    // the row are ignored and the error text is compared.
    struct Case {
        const char *text;
        Words words;
        const char *error;
    };
    const Case cases[] = {
        {"route -n add -inet 1.0.0.0", {"route", "-n", "add", "-inet", "1.0.0.0"}, ""},
        {"  a\t b\n c  ", {"a", "b", "c"}, ""},
        {"bash -c \"\n\troute one\n\troute two\n\"", {"bash", "-c", "\n\troute one\n\troute two\n"}, ""},
        {"echo \"a \\\"quoted\\\" word\"", {"echo", "a \"quoted\" word"}, ""},
        {"echo 'single \"keeps\" \\ all'", {"echo", "single \"keeps\" \\ all"}, ""},
        {"echo a\\ b \"\" x", {"echo", "a b", "", "x"}, ""},
        {"echo \"$(id)\" `id` $HOME", {"echo", "$(id)", "`id`", "$HOME"}, ""}, // nothing is expanded
        {"echo \"line\\\ncontinued\"", {"echo", "linecontinued"}, ""},
        {"echo \"unterminated", {}, "unterminated quote"},
        {"echo 'unterminated", {}, "unterminated quote"},
        {"echo trailing\\", {}, "trailing backslash"},
        {"", {}, ""},
    };
    for (const auto &c : cases) {
        const auto words = splitShellWords(c.text);
        if (*c.error) {
            ASSERT_FALSE(words) << c.text;
            EXPECT_EQ(words.error().text(), c.error);
        } else {
            ASSERT_TRUE(words) << c.text;
            EXPECT_EQ(*words, c.words) << c.text;
        }
    }
    // With true, both leading sudo words are dropped and not just the first; with false the
    // command stays as it was written.
    EXPECT_EQ(privilegedCommand("sudo sudo bash -c x", true), "bash -c x");
    EXPECT_EQ(privilegedCommand("sudo bash -c x", false), "sudo bash -c x");
}

// Runs the route code on a table in memory and with scripted tools. A test seeds the table or
// makes its writes fail, calls apply or remove, and then reads the result from three places: the
// routes left in the table, the log lines, and the recorded tool calls.
class SplitRoutes : public NetFixture {
protected:
    void SetUp() override
    {
        NetFixture::SetUp();
        resetDarwinTunState();
        // The indexes match the seeds below: 3 for routes of other programs over en0, 17 for
        // routes of the session's utun5.
        setInterfaces({fakeInterface("en0", 3), fakeInterface("utun5", 17)});
        // The route tool answers with exit status 1, so a route that a test finds added or gone
        // was changed in the table and not by this tool.
        answer("route", 1, "route: writing to routing socket: not in table");
    }
    void TearDown() override
    {
        resetDarwinTunState();
        NetFixture::TearDown();
    }

    // The routes of the table to the split prefixes, as "dst/bits via gateway".
    Words splitRoutes() const
    {
        Words result;
        for (const auto &message : table->routes())
            if (const auto route = darwinParseSplitRoute(message, message.destination->ip.family))
                for (const auto &prefix :
                     route->dst.find(':') == std::string::npos ? darwinIPv4SplitPrefixes() : darwinIPv6SplitPrefixes())
                    if (darwinSplitPrefixMatches(*route, prefix))
                        result.push_back(route->dst + "/" + std::to_string(route->bits) + " via " + route->gateway);
        return result;
    }

    // A bash that runs the script's route lines on the table, but the lines that contain skip.
    void scriptedBash(const std::string &skip = {})
    {
        answer("bash", [this, skip](const ToolCall &call) {
            // Argument 0 is -c and argument 1 the whole script, one route command per line.
            std::istringstream lines(call.args.at(1));
            for (std::string line; std::getline(lines, line);) {
                std::istringstream in(line);
                Words w;
                for (std::string word; in >> word;)
                    w.push_back(word);
                // Lines with fewer than five words hold no complete route command. This check also
                // keeps the fixed word positions below within the vector for the first five words.
                if (w.size() < 5 || (!skip.empty() && line.find(skip) != std::string::npos))
                    continue;
                const auto route = w[3] == "-inet" ? routeFromText(w[4] + "/" + w[6], w[7], kUGS, 17)
                                                   : routeFromText(w[4], w[5], kUGS, 17);
                // Read again for every line, so a route seeded by an earlier line of the same
                // script counts as existing too.
                const auto existing = table->routes();
                // As route would: a route that is there already stays ("File exists").
                if (std::none_of(existing.begin(), existing.end(), [&](const RouteMessage &r) {
                        return r.destination == route.destination && r.netmask == route.netmask;
                    }))
                    table->seed(route);
            }
            return fakeToolRun(skip.empty() ? 0 : 1);
        });
    }

    // Built with the fixture object, before SetUp runs. Tests that need another session create a
    // second one in their body, which then holds until the body ends.
    ScopedTunSession session{"utun5", "198.18.0.1", "fdfe:dcba:9876::1"};
};

TEST_F(SplitRoutes, ApplyCleansForeignRoutesAndScopedDefaultsThenAddsSixteen)
{
    table->seed("128.0.0.0/1", "10.203.0.2", kUGS, 3);                // another program's: removed
    table->seed("64.0.0.0/2", "198.18.0.1", kUGS, 17);                // an earlier session's: kept, counts as added
    table->seed("128.0.0.0", "10.203.0.2", kUGS | kRouteFlagHost, 3); // a host route: left alone
    table->seed("default", "198.18.0.1", kUGS | kRouteFlagIfScope, 17);
    // The result is an optional error, so false means success.
    EXPECT_FALSE(applySplitRoutes());

    const auto routes = splitRoutes();
    EXPECT_EQ(routes.size(), 16u);
    for (const auto &route : routes)
        EXPECT_TRUE(route.ends_with(route.find(':') == std::string::npos ? "via 198.18.0.1" : "via fdfe:dcba:9876::1"))
            << route;
    // Of the four seeded routes two go, the foreign one and the scoped default. The remaining two
    // and the fifteen missing split routes make 17.
    EXPECT_EQ(table->routes().size(), 17u) << "the host route stays; the scoped default is gone";
    EXPECT_EQ(logCount("[tun2socks] removed foreign split route 128.0.0.0/1 via 10.203.0.2"), 1u);
    EXPECT_EQ(logCount("[tun2socks] darwin split routes via API: added=16 failed=0"), 1u);
    EXPECT_TRUE(calls("bash").empty());

    // The adds were the Mac's: type 1, flags 0x803, no interface, IPv6 with a 16-byte mask.
    const auto writes = table->writes();
    // IPv6 comes after IPv4 and 8000::/1 is the last prefix, so the final write is its add. A
    // length of 1 sets just the top bit, hence the netmask 8000::.
    const auto last = writes.back();
    EXPECT_EQ(last.type, kRouteAdd);
    EXPECT_EQ(last.flags, 0x803);
    EXPECT_EQ(last.ifIndex, 0u);
    EXPECT_EQ(last.netmask->ip.text(), "8000::");
}

TEST_F(SplitRoutes, FallsBackToTheScriptWhenAnAddFailsAndChecksItsWork)
{
    // IPv4 adds and deletes still work, so exactly the eight IPv6 adds fail, and the script later
    // meets eight IPv4 routes that are there already.
    table->failWrites([](const RouteMessage &message) -> std::optional<SysError> {
        if (message.type == kRouteAdd && message.destination->ip.family == Family::V6)
            return SysError::of(ENETUNREACH);
        return std::nullopt;
    });
    scriptedBash();
    EXPECT_FALSE(applySplitRoutes());
    EXPECT_EQ(logCount("[tun2socks] route add 100::/8 via fdfe:dcba:9876::1 failed: network is unreachable"), 1u);
    EXPECT_EQ(logCount("[tun2socks] darwin split routes API failed, falling back to shell: 8 split route(s) failed"),
              1u);
    ASSERT_EQ(calls("bash").size(), 1u);
    // As root the script runs bash without sudo, its lines as one argument.
    const std::string script = golden("helper/split-route-script.txt");
    // The opening of the golden text up to its quote is 14 characters long. Taking size minus 16
    // characters from there also drops the last two, which leaves the bare script that bash gets
    // as one argument.
    EXPECT_EQ(calls("bash")[0].args,
              (Words{"-c", script.substr(std::string("sudo bash -c \"").size(), script.size() - 16)}));
    EXPECT_EQ(splitRoutes().size(), 16u);
}

TEST_F(SplitRoutes, AScriptThatLeavesARouteOutFails)
{
    table->failWrites([](const RouteMessage &message) -> std::optional<SysError> {
        return message.type == kRouteAdd ? std::optional(SysError::of(EPERM)) : std::nullopt;
    });
    // Every add through the API fails here, so the table holds just what the script puts in:
    // fifteen routes, without 8000::/1.
    scriptedBash("8000::/1");
    const auto error = applySplitRoutes();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "1 split route(s) missing after the route script: exit status 1");

    // A script that exits with success proves nothing either.
    answer("bash", 0);
    // The first table already has fifteen routes from the script above. A new one, whose writes
    // all fail, makes the count of missing routes start from 16.
    auto fresh = std::make_shared<MemoryRouteTable>();
    fresh->failWrites([](const RouteMessage &) { return SysError::of(EPERM); });
    ScopedRouteApi routes(fresh);
    const auto none = applySplitRoutes();
    ASSERT_TRUE(none);
    EXPECT_EQ(none->text(), "16 split route(s) missing after the route script");
}

TEST_F(SplitRoutes, TheScriptIsTheGoldenTextAndTakesOnlyAddresses)
{
    EXPECT_EQ(*darwinBuildSplitRouteShell("198.18.0.1", "fdfe:dcba:9876::1"), golden("helper/split-route-script.txt"));
    // Beside shell syntax in either address, an empty address and a swapped pair are refused: each
    // argument must be an address of its own family.
    for (const auto &[v4, v6] : std::vector<std::pair<std::string, std::string>>{
             {"198.18.0.1\"; touch /tmp/x; \"", "fdfe:dcba:9876::1"},
             {"198.18.0.1", "$(reboot)"},
             {"", "fdfe:dcba:9876::1"},
             {"fdfe:dcba:9876::1", "198.18.0.1"},
         })
        EXPECT_FALSE(darwinBuildSplitRouteShell(v4, v6)) << v4 << " " << v6;

    // Bad addresses in the session never reach a shell.
    ScopedTunSession bad("utun5", "198.18.0.1;id", "fdfe:dcba:9876::1");
    // Failing writes push apply towards the shell fallback, so the empty list of bash calls shows
    // that the address check comes before the script is run.
    table->failWrites([](const RouteMessage &) { return SysError::of(EPERM); });
    EXPECT_TRUE(applySplitRoutes());
    EXPECT_TRUE(calls("bash").empty());
}

TEST_F(SplitRoutes, RemoveDeletesTheRoutesAndTheRegistration)
{
    EXPECT_FALSE(applySplitRoutes());
    table->seed("default", "198.18.0.1", kUGS | kRouteFlagIfScope, 17);
    table->seed("1.0.0.0/16", "10.203.0.2", kUGS, 3); // not a split prefix
    darwinMarkSCRegistered("utun5");
    removeSplitRoutes();
    EXPECT_TRUE(splitRoutes().empty());
    EXPECT_EQ(table->routes().size(), 1u);
    EXPECT_EQ(darwinSCRegisteredDevice(), "");
    ASSERT_EQ(calls("scutil").size(), 1u);
    EXPECT_EQ(calls("scutil")[0].input, golden("helper/scutil-unregister-utun5.txt"));

    // Deleting routes that are gone is no failure.
    removeSplitRoutes();
    EXPECT_EQ(logCount("route delete"), 0u);
}

TEST_F(SplitRoutes, WithoutADeviceNothingIsAppliedOrRemoved)
{
    ScopedTunSession none("", "198.18.0.1", "fdfe:dcba:9876::1");
    // With a device set, this route would be one to remove: it has a split prefix and the
    // session's gateway. That it stays is therefore due to the empty device name.
    table->seed("1.0.0.0/8", "198.18.0.1", kUGS, 17);
    removeSplitRoutes();
    EXPECT_EQ(table->routes().size(), 1u);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(applyDarwinSplitRoutesAPI()->text(), "empty TUN device");
}
