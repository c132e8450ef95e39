// The stand-in core's pure logic: routing decisions, rule lists, proxy targets,
// node lookup in app data and the reply envelope.
#include "core/api_client.h"
#include "core/app_data_nodes.h"
#include "core/default_interface.h"
#include "core/flow.h"
#include "core/http_proxy.h"
#include "core/outbound.h"
#include "core/proxy_server.h"
#include "core/routing_rules_matcher.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>

using namespace vorn::core;

namespace {

// Each argument is the text of a JSON array. applyRuleList returns an optional error, so
// EXPECT_FALSE means the list was accepted; a typo in a test's own list then shows up here and not
// later as a puzzling route.
RoutingRules rulesFrom(const char *directDomains, const char *proxyDomains, const char *directIPs, const char *proxyIPs)
{
    RoutingRules rules;
    EXPECT_FALSE(applyRuleList(rules, RuleList::DirectDomains, directDomains));
    EXPECT_FALSE(applyRuleList(rules, RuleList::ProxyDomains, proxyDomains));
    EXPECT_FALSE(applyRuleList(rules, RuleList::DirectIPs, directIPs));
    EXPECT_FALSE(applyRuleList(rules, RuleList::ProxyIPs, proxyIPs));
    return rules;
}

} // namespace

// Every host is decided twice. In Rule mode the lists count, in Global mode they must not, so even
// a host on a direct list goes through the node there.
TEST(RoutingRulesMatcher, DecidesByModeAndLists)
{
    RoutingRules rules = rulesFrom(R"(["example.com", "*.Direct.ORG.", "cn"])", R"(["api.example.com"])",
                                   R"(["10.0.0.0/8", "192.168.1.7", "fd00::/8"])", R"(["10.1.0.0/16", "2001:db8::1"])");
    struct Case {
        const char *host;
        Route rule;
    } cases[] = {
        {"example.com", Route::Direct},
        {"www.EXAMPLE.com.", Route::Direct}, // case and a trailing dot do not matter
        {"api.example.com", Route::Node},    // the proxy list wins over a wider direct entry
        {"v2.api.example.com", Route::Node},
        {"badexample.com", Route::Node}, // a suffix must end at a label
        {"a.direct.org", Route::Direct}, // a leading "*." is dropped
        {"baidu.cn", Route::Direct},
        {"unlisted.net", Route::Node}, // the rest goes through the node
        {"10.2.3.4", Route::Direct},
        {"10.1.2.3", Route::Node}, // the proxy range inside the direct one
        {"192.168.1.7", Route::Direct},
        {"192.168.1.8", Route::Node},
        {"::ffff:10.9.9.9", Route::Direct}, // IPv4-mapped counts as IPv4
        {"[fd12::1]", Route::Direct},
        {"2001:db8::1", Route::Node},
        {"11.0.0.1", Route::Node},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(decideRoute(RoutingMode::Rule, rules, c.host), c.rule) << c.host;
        EXPECT_EQ(decideRoute(RoutingMode::Global, rules, c.host), Route::Node) << c.host;
    }
}

TEST(RoutingRulesMatcher, IpRulesDoNotApplyToNames)
{
    RoutingRules rules = rulesFrom("[]", "[]", R"(["127.0.0.0/8", "::1"])", "[]");
    EXPECT_EQ(decideRoute(RoutingMode::Rule, rules, "127.0.0.1"), Route::Direct);
    EXPECT_EQ(decideRoute(RoutingMode::Rule, rules, "::1"), Route::Direct);
    EXPECT_EQ(decideRoute(RoutingMode::Rule, rules, "localhost"), Route::Node);
}

// A list is replaced as a whole or not at all: an error must leave the rules as they were, so a
// bad update cannot silently change the routing.
TEST(RoutingRulesMatcher, RejectsBadListsAndKeepsTheOldOne)
{
    RoutingRules rules = rulesFrom("[]", "[]", R"(["10.0.0.0/8"])", "[]");
    // Each text fails for a reason of its own: no JSON, JSON that is no array, an entry that is no
    // string, a prefix longer than the address (33 of 32 bits, 129 of 128), an octet over 255, a
    // slash without a length, and a name in an IP list. In the fourth text the valid first entry
    // must not be kept either.
    for (const char *bad : {"", "not json", "{}", R"(["10.0.0.0/8", 5])", R"(["10.0.0.0/33"])", R"(["300.1.1.1"])",
                            R"(["fe80::/129"])", R"(["1.2.3.4/"])", R"(["example.com"])"}) {
        auto error = applyRuleList(rules, RuleList::DirectIPs, bad);
        ASSERT_TRUE(error) << bad;
        // The message has to contain this word, whatever the reason for the refusal.
        EXPECT_NE(error->find("规则"), std::string::npos) << *error;
    }
    // Nine refused updates later, the range from the start of the test still decides.
    EXPECT_EQ(decideRoute(RoutingMode::Rule, rules, "10.0.0.1"), Route::Direct);
    // Blank entries are skipped; an empty list clears.
    EXPECT_FALSE(applyRuleList(rules, RuleList::DirectIPs, R"(["  ", " 10.0.0.0/8 "])"));
    // "[]" is a valid list without entries, unlike the empty text above, which is an error and
    // changes nothing.
    EXPECT_FALSE(applyRuleList(rules, RuleList::DirectIPs, "[]"));
    // With the range gone no list matches, so the address takes the default way through the node.
    EXPECT_EQ(decideRoute(RoutingMode::Rule, rules, "10.0.0.1"), Route::Node);
}

TEST(RoutingRulesMatcher, PrefixEdges)
{
    // A prefix of length 0 compares no bits, so every IPv4 address matches. An implementation that
    // shifts a 32-bit mask by 32 would break on exactly this case.
    auto all = parseIpRange("0.0.0.0/0");
    ASSERT_TRUE(all);
    EXPECT_TRUE(rangeContains(*all, *parseIpAddress("203.0.113.9")));
    EXPECT_FALSE(rangeContains(*all, *parseIpAddress("2001:db8::9"))); // an IPv4 range holds no IPv6 address
    auto odd = parseIpRange("172.16.0.0/12");
    ASSERT_TRUE(odd);
    EXPECT_TRUE(rangeContains(*odd, *parseIpAddress("172.31.255.255")));
    EXPECT_FALSE(rangeContains(*odd, *parseIpAddress("172.32.0.0")));
    // Mode names are matched exactly, unlike host names, where case does not matter.
    EXPECT_FALSE(parseRoutingMode("Global"));
    EXPECT_EQ(parseRoutingMode("global"), RoutingMode::Global);
}

TEST(HttpProxyTargets, ParsesAuthoritiesAndAbsoluteUris)
{
    // With 0 as the second argument an authority must bring its own port; "example.com" alone is
    // among the refused ones below.
    auto connect = parseAuthority("example.com:443", 0);
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->host, "example.com");
    EXPECT_EQ(connect->port, 443);
    // The brackets only separate an IPv6 address from its port, so they are not part of the host.
    auto v6 = parseAuthority("[::1]:8080", 0);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    // Ports must lie in 1 to 65535 and consist of digits; the last text ends in the letter o.
    // "::1:80" is refused because without brackets nobody can tell where the address ends and the
    // port begins.
    for (const char *bad :
         {"example.com", "example.com:0", "example.com:70000", "::1:80", "[::1", ":80", "a b:80", "x:8o"})
        EXPECT_FALSE(parseAuthority(bad, 0)) << bad;

    // The scheme matches in any case, the host keeps its spelling, and user info and fragment are
    // dropped. The query stays, since it is part of what the origin server has to receive.
    auto uri = parseAbsoluteUri("HTTP://user:pw@Example.com:8080/a/b?c=d#frag");
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->host, "Example.com");
    EXPECT_EQ(uri->port, 8080);
    EXPECT_EQ(uri->path, "/a/b?c=d");
    // Without a port, 80 applies. Without a path, a "/" goes before the query, because a request
    // target has to start with one.
    auto bare = parseAbsoluteUri("http://example.com?q=1");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->port, 80);
    EXPECT_EQ(bare->path, "/?q=1");
    EXPECT_FALSE(parseAbsoluteUri("/relative"));
    EXPECT_FALSE(parseAbsoluteUri("https://example.com/")); // https goes through CONNECT
}

TEST(AppDataNodes, FindsNodesTolerantly)
{
    // The ports come once as a string and once as a number, and both must work. The credentials
    // stand beside the server list and not in the entries, so the lookup has to join the two.
    const char *wrapped = R"({"code":0,"data":{"user":{"U":1},"node_auth":{"username":"u1","password":"p1"},
        "servers":[{"id":1,"name":"日本 东京 01","host":"127.0.0.1","port":"1081"},
                   {"id":2,"name":"US 02","host":"::1","port":1082},
                   {"id":3,"name":"No address"}]}})";
    auto node = findNode(wrapped, "日本 东京 01");
    ASSERT_TRUE(node.node);
    EXPECT_EQ(node.node->port, 1081);
    EXPECT_EQ(node.node->username, "u1");
    EXPECT_EQ(node.node->password, "p1");
    EXPECT_EQ(findNode(wrapped, "US 02").node->host, "::1");
    // A known name without an address and an unknown name give different errors, so a caller can
    // tell an incomplete entry from a wrong choice.
    EXPECT_EQ(findNode(wrapped, "No address").error, NodeLookupError::NoAddress);
    // Names match in full: "日本" is only the beginning of the first entry's name.
    EXPECT_EQ(findNode(wrapped, "日本").error, NodeLookupError::UnknownTag);
    EXPECT_EQ(findNode("not json", "x").error, NodeLookupError::NoAppData);

    // A server list keyed by name, as a JSON text inside a wrapper, without credentials.
    const char *keyed = R"({"payload":"{\"servers\":{\"香港 03\":{\"host\":\"127.0.0.1\",\"port\":9}}}"})";
    // The payload is a string that holds JSON itself, so it takes a second parse to reach the
    // servers, and the name is the key of the entry instead of a field. Missing credentials give
    // an empty user name, not an error.
    auto keyedNode = findNode(keyed, "香港 03");
    ASSERT_TRUE(keyedNode.node);
    EXPECT_TRUE(keyedNode.node->username.empty());
    EXPECT_TRUE(looksLikeAppDataJson(keyed));
    // Valid JSON is not enough: a reply with only a code and a message has no server list.
    EXPECT_FALSE(looksLikeAppDataJson(R"({"code":1,"message":"x"})"));
}

// The envelope is parsed back for the checks, so they do not depend on key order or spacing; only
// the last one looks at the raw text.
TEST(ApiEnvelope, CarriesStatusBodyAndHeaderLists)
{
    ApiResponse response;
    response.statusCode = 401;
    response.body = R"({"message":"登录已过期"})";
    response.headers = {{"Content-Type", {"application/json"}}, {"Set-Cookie", {"a=1", "b=2"}}};
    auto envelope = nlohmann::json::parse(envelopeJson(response));
    EXPECT_EQ(envelope["status_code"], 401);
    EXPECT_EQ(envelope["body"], response.body);
    // A header maps to an array, so repeated ones such as Set-Cookie keep each value and their
    // order.
    EXPECT_EQ(envelope["headers"]["Set-Cookie"], nlohmann::json::array({"a=1", "b=2"}));
    // A 401 is still a complete reply from the server, so it is told by its status and not by an
    // error entry.
    EXPECT_FALSE(envelope.contains("error"));
    // The host recognises an authorisation failure by this exact spelling.
    EXPECT_NE(envelopeJson(response).find(R"("status_code":401)"), std::string::npos);
}

TEST(ProxyServer, LanClientAddresses)
{
    for (const char *ok : {"127.0.0.1", "10.1.2.3", "172.20.0.1", "192.168.0.9", "169.254.1.1", "::1", "fe80::1",
                           "fd00::2", "::ffff:192.168.1.1"})
        EXPECT_TRUE(isLanClientAddress(asio::ip::make_address(ok))) << ok;
    // Carrier-grade NAT is the provider's network, not a LAN.
    for (const char *no : {"8.8.8.8", "172.32.0.1", "100.64.0.1", "100.127.255.254", "100.128.0.1", "2001:db8::1",
                           "::ffff:1.1.1.1", "::ffff:100.64.0.1"})
        EXPECT_FALSE(isLanClientAddress(asio::ip::make_address(no))) << no;
}

TEST(ProxyServer, AddressesOfThisMachine)
{
    for (const char *own : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1", "0.0.0.0", "::"})
        EXPECT_TRUE(isHostOwnAddress(asio::ip::make_address(own))) << own;
    for (const char *other : {"192.0.2.1", "2001:db8::1", "::ffff:198.51.100.7"})
        EXPECT_FALSE(isHostOwnAddress(asio::ip::make_address(other))) << other;
    // Every address of an interface counts.
    ifaddrs *list = nullptr;
    // The assertion ends the test on failure, so the loop never walks a list that was not filled
    // in. On success the list belongs to the caller and is freed after the loop.
    ASSERT_EQ(::getifaddrs(&list), 0);
    for (ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface may have no address at all, and the cast below is valid only for AF_INET
        // entries.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto *in = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        // s_addr is in network byte order, while address_v4 takes the number in host order.
        const asio::ip::address_v4 address(ntohl(in->sin_addr.s_addr));
        EXPECT_TRUE(isHostOwnAddress(address)) << address.to_string();
    }
    ::freeifaddrs(list);
}

TEST(ProxyServer, ALanClientMayNotNameThisMachine)
{
    asio::io_context context;
    // The socket is never connected: only the lanClient flag and the host name vary in this test.
    Flow flow(asio::make_strand(context), tcp::socket(context), nullptr);
    for (const char *host : {"127.0.0.1", "::1", "0.0.0.0", "example.com", "192.0.2.1"})
        EXPECT_NO_THROW(refuseHostOwnDestination(flow, host)) << host; // a client on loopback
    flow.lanClient = true;
    for (const char *host : {"127.0.0.1", "127.9.9.9", "::1", "0.0.0.0"}) {
        // The exception is caught by hand because its reply code matters as well as its type;
        // EXPECT_THROW would check only the type.
        try {
            refuseHostOwnDestination(flow, host);
            // Reached only when the call did not throw.
            ADD_FAILURE() << host;
        } catch (const DialError &error) {
            EXPECT_EQ(error.reply, socks_reply::kNotAllowed) << host;
        }
    }
    // Names are checked once the dial has resolved them.
    for (const char *host : {"example.com", "192.0.2.1"})
        EXPECT_NO_THROW(refuseHostOwnDestination(flow, host)) << host;
}

// The tables are passed in as text in the layout of Linux's /proc/net/route and
// /proc/net/ipv6_route, so the choice is tested without touching the machine's routes.
TEST(DefaultRouteInterface, TheLowestMetricPhysicalDefaultWinsAndTunnelsNeverDo)
{
    // A table with nothing but this heading has no routes, which the last two rows rely on.
    const std::string v4Heading =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        const char *name;
        std::string v4;
        std::string v6;
        // Empty when neither table offers a usable default.
        std::string expected;
    } cases[] = {
        {"the default route's device",
         v4Heading + "en0\t00000000\t020011AC\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                     "en0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n",
         "", "en0"},
        {"split routes into a tunnel are no default",
         v4Heading + "utun3\t00000000\t010012C6\t0003\t0\t0\t0\t00000080\t0\t0\t0\n"
                     "utun3\t00000080\t010012C6\t0003\t0\t0\t0\t00000080\t0\t0\t0\n"
                     "en1\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "", "en1"},
        {"a tunnel's own default and loopback are skipped; the lower metric wins",
         v4Heading + "utun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
                     "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                     "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "", "eth0"},
        {"only an IPv6 default", v4Heading,
         "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
         "ffffffff 00000001 00000000 00200200       lo\n"
         "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fd000203000000000000000000000002 "
         "00000400 00000001 00000000 00000003      en0\n",
         "en0"},
        {"none", v4Heading, "", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vorn::core::defaultRouteInterface(c.v4, c.v6), c.expected) << c.name;
}
