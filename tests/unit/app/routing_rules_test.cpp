/*
 * Follows routing rules from typed text to the core. Lines for the direct and proxy lists are
 * trimmed, domains are normalised, duplicates are dropped, and an entry found on both sides is
 * refused with an exception. Accepted rules are stored as JSON in the preferences and pushed to
 * the core as four calls in a fixed order. The store tests use scripted core answers, and pushing
 * works only after CoreRequest::startup has run.
 */
#include "app/routing_rules.h"
#include "platform/debug_log.h"
#include "tests/unit/app/service_fixture.h"

using namespace vorn::app;
using vorn::platform::ScriptedAnswer;
using vorn::test::Language;
using vorn::test::runTask;
using vorn::test::ServiceTest;

TEST(RoutingRules, NormalizesDomains)
{
    // Spaces, scheme, path and query are cut and the rest is lower-cased. A port goes only
    // together with a scheme: the sub.example.net case loses 8080, but the bare example.com:8443
    // keeps its port.
    const std::pair<const char *, const char *> cases[] = {
        {"HTTPS://Example.COM/path", "example.com"},
        {"//cdn.example.org", "cdn.example.org"},
        {"Example.com/a/b", "example.com"},
        {"  http://Sub.Example.net:8080/x?q=1 ", "sub.example.net"},
        {"https://", ""},
        {"example.com:8443", "example.com:8443"},
        {"*.Example.com", "*.example.com"},
        {"http://*.bad host/", "*.bad host"},
        {"   ", ""},
    };
    for (const auto &[input, expected] : cases)
        EXPECT_EQ(RoutingRules::normalizeDomain(QString::fromUtf8(input)), QString::fromUtf8(expected)) << input;
}

TEST(RoutingRules, ParsesMultilineInput)
{
    // The blank line is dropped and EXAMPLE.COM equals the first entry once lower-cased, so four
    // lines leave two domains.
    EXPECT_EQ(RoutingRules::parseDomainMultilineInput("example.com\r\n\r\nEXAMPLE.COM\nhttps://example.net/x"),
              QStringList({"example.com", "example.net"}));
    // IP entries are trimmed only, never normalised or checked.
    EXPECT_EQ(RoutingRules::parseMultilineInput(" 10.0.0.0/8 \r10.0.0.0/08\n\n 10.0.0.0/8\nnot-an-ip"),
              QStringList({"10.0.0.0/8", "10.0.0.0/08", "not-an-ip"}));
    EXPECT_EQ(RoutingRules::formatMultilineInput({"a.com", "b.com"}), "a.com\nb.com");
    EXPECT_TRUE(RoutingRules::parseDomainMultilineInput("\r\n  \n").isEmpty());
}

TEST(RoutingRules, ValidationReportsDomainConflictsBeforeIpConflicts)
{
    struct Case {
        RoutingRules::MultilineInput input;
        bool english;
        const char *failure; // nullptr: valid
    };
    const Case cases[] = {
        {{"example.com", "", "https://Example.com/", ""},
         true,
         "These domains appear in both direct and proxy lists: example.com"},
        {{"b.com\na.com", "", "A.com\nB.com", ""}, false, "以下域名同时出现在直连与代理列表中：a.com, b.com"},
        {{"a.com", "10.0.0.0/8", "b.com", "10.0.0.0/8"},
         true,
         "These IPs appear in both direct and proxy lists: 10.0.0.0/8"},
        {{"", "10.0.0.0/8", "", "10.0.0.0/08"}, true, nullptr},
        {{"x.com", "1.1.1.1", "x.com", "1.1.1.1"}, false, "以下域名同时出现在直连与代理列表中：x.com"},
        {{"a.com", "", "b.com", ""}, true, nullptr},
    };
    for (const auto &c : cases) {
        // Set before the rules are built, because the exception's message depends on the current
        // language.
        Language language(c.english ? QLocale::English : QLocale::Chinese);
        try {
            const RoutingRules rules = RoutingRules::fromMultilineInput(c.input);
            EXPECT_EQ(c.failure, nullptr) << c.input.directDomains.toStdString();
        } catch (const RoutingRulesValidationException &e) {
            // Stops a case that should be valid but threw, before its null text is used below.
            ASSERT_NE(c.failure, nullptr) << e.message().toStdString();
            EXPECT_EQ(e.message(), QString::fromUtf8(c.failure));
        }
    }
}

TEST(RoutingRules, StoredFormRoundTripsAndReadsTolerantly)
{
    // The constructor cleans its lists too: three direct entries shrink to a.com, and the count is
    // 1 + 1 + 1 + 0 = 3.
    const RoutingRules rules({"A.com", "a.com", " "}, {"b.com"}, {" 1.2.3.4 "}, {});
    EXPECT_EQ(rules.directDomains(), QStringList({"a.com"}));
    EXPECT_EQ(rules.directIPs(), QStringList({"1.2.3.4"}));
    EXPECT_EQ(rules.entryCount(), 3);
    // Comparing the dumped text also fixes the key order and shows that an empty list is written
    // as [].
    EXPECT_EQ(rules.toJson().dump(),
              R"({"directDomains":["a.com"],"proxyDomains":["b.com"],"directIPs":["1.2.3.4"],"proxyIPs":[]})");
    EXPECT_EQ(RoutingRules::fromJson(rules.toJson()), rules);

    // Null and blank items are skipped, 5 and true become text, and " X.com " merges with "x.com".
    // Text where a list is due gives an empty list, and the unknown key is ignored.
    const auto read = RoutingRules::fromJson(Json::parse(
        R"({"directDomains":[null," X.com ",5,"x.com",""],"proxyDomains":"c.com","directIPs":[true],"extra":1})"));
    EXPECT_EQ(read.directDomains(), QStringList({"x.com", "5"}));
    EXPECT_TRUE(read.proxyDomains().isEmpty());
    EXPECT_EQ(read.directIPs(), QStringList({"true"}));
}

TEST(RoutingRules, SummaryAndModes)
{
    Language english(QLocale::English);
    EXPECT_EQ(RoutingRulesStore::rulesSummary({}), "Not configured");
    EXPECT_EQ(RoutingRulesStore::rulesSummary(RoutingRules({"a.com", "b.com"}, {}, {"1.1.1.1"}, {})), "3 rules");
    EXPECT_EQ(VpnRoutingMode::toCoreMode("global"), "global");
    // The Chinese label is accepted as a mode value as well. Matching is exact, so "GLOBAL" and
    // empty text fall back to "rule".
    EXPECT_EQ(VpnRoutingMode::toCoreMode("全局模式"), "global");
    EXPECT_EQ(VpnRoutingMode::labelFor("global", AppLocalizations::forLanguage(AppLanguage::zh)), "全局模式");
    EXPECT_EQ(VpnRoutingMode::toCoreMode("GLOBAL"), "rule");
    EXPECT_EQ(VpnRoutingMode::toCoreMode(""), "rule");
    EXPECT_EQ(VpnRoutingMode::labelFor("global"), "Global mode");
    EXPECT_EQ(VpnRoutingMode::tagLabelFor("global"), "Global");
    EXPECT_EQ(VpnRoutingMode::tagLabelFor("whatever"), "Rule");
    Language chinese(QLocale::Chinese);
    EXPECT_EQ(RoutingRulesStore::rulesSummary(RoutingRules({"a.com"}, {}, {}, {})), "1 条规则");
    EXPECT_EQ(VpnRoutingMode::labelFor("rule"), "规则模式");
    EXPECT_EQ(VpnRoutingMode::tagLabelFor("全局模式"), "全局模式");
}

using RoutingRulesStoreTest = ServiceTest;

TEST_F(RoutingRulesStoreTest, SavesLoadsAndRemoves)
{
    const RoutingRules rules({"a.com"}, {"b.com"}, {"10.0.0.0/8"}, {"1.1.1.1"});
    RoutingRulesStore::saveRules(rules);
    EXPECT_EQ(RoutingRulesStore::loadRules(), rules);
    // Empty rules remove the key instead of storing four empty lists.
    RoutingRulesStore::saveRules({});
    EXPECT_FALSE(prefs()->containsKey(RoutingRulesStore::kPreferenceKey));
    EXPECT_TRUE(RoutingRulesStore::loadRules().isEmpty());

    vorn::platform::DebugCapture capture;
    // Valid JSON that is not an object reads as empty rules without a routing message; the cut-off
    // text below does log one.
    prefs()->setString(RoutingRulesStore::kPreferenceKey, R"(["a.com"])");
    EXPECT_TRUE(RoutingRulesStore::loadRules().isEmpty());
    EXPECT_FALSE(capture.contains("[RoutingRules]"));
    prefs()->setString(RoutingRulesStore::kPreferenceKey, R"({"directDomains":["a.c)");
    EXPECT_TRUE(RoutingRulesStore::loadRules().isEmpty());
    EXPECT_TRUE(capture.contains("[RoutingRules] Failed to load rules: "));

    breakPreferences();
    RoutingRulesStore::saveRules(rules); // nothing, no failure
    EXPECT_TRUE(RoutingRulesStore::loadRules().isEmpty());
}

TEST_F(RoutingRulesStoreTest, SaveAndApplyPushesTheFourListsInOrder)
{
    for (const char *method : {"setDirectDomains", "setProxyDomains", "setDirectIPs", "setProxyIPs"})
        core.answer(method, ScriptedAnswer::value("{}"));

    // Before the core is started: the start-up message, nothing sent, but saved.
    Language english(QLocale::English);
    const RoutingRules rules({"a.com"}, {"b.com"}, {"10.0.0.0/8"}, {"1.1.1.1", "2.2.2.2"});
    // Saving comes before pushing, so the rules are stored even though the push is refused.
    EXPECT_EQ(failureOf<CoreRequestException>(RoutingRulesStore::saveAndApply(rules, true)),
              "Complete CoreRequest.startup before applying routing rules");
    EXPECT_TRUE(core.methods().empty());
    EXPECT_EQ(RoutingRulesStore::loadRules(), rules);
    runTask(RoutingRulesStore::applySavedIfNeeded()); // not started: nothing
    EXPECT_TRUE(core.methods().empty());

    runTask(CoreRequest::startup());
    // Forgets any calls made by the start-up, so that the list below holds the pushes alone.
    core.clearCalls();
    runTask(RoutingRulesStore::saveAndApply(rules, true));
    EXPECT_EQ(core.methods(),
              (std::vector<std::string>{"setDirectDomains", "setProxyDomains", "setDirectIPs", "setProxyIPs"}));
    // The list travels as JSON text in one argument, not as an array.
    EXPECT_EQ(*core.lastCall("setProxyIPs")->argument("json")->asString(), R"(["1.1.1.1","2.2.2.2"])");

    // Saving without pushing; a conflict saves nothing.
    core.clearCalls();
    runTask(RoutingRulesStore::saveAndApply(RoutingRules({"c.com"}, {}, {}, {}), false));
    EXPECT_TRUE(core.methods().empty());
    // The conflict is found before the save, so c.com from the previous call remains stored.
    EXPECT_THROW(runTask(RoutingRulesStore::saveAndApply(RoutingRules({"d.com"}, {"d.com"}, {}, {}), true)),
                 RoutingRulesValidationException);
    EXPECT_EQ(RoutingRulesStore::loadRules().directDomains(), QStringList({"c.com"}));

    // The first failure stops the rest.
    core.answerOnce("setProxyDomains", ScriptedAnswer::value(R"({"error":"代理域名无效"})"));
    EXPECT_EQ(failureOf<CoreRequestException>(RoutingRulesStore::applySavedIfNeeded()), "代理域名无效");
    EXPECT_EQ(core.methods(), (std::vector<std::string>{"setDirectDomains", "setProxyDomains"}));
}

TEST_F(RoutingRulesStoreTest, ProxyModePreference)
{
    EXPECT_EQ(VpnRoutingMode::load(), "rule");
    // A stored label is translated to the core's value on loading.
    prefs()->setString(VpnRoutingMode::kPreferenceKey, "全局模式");
    EXPECT_EQ(VpnRoutingMode::load(), "global");
    VpnRoutingMode::save("rule");
    EXPECT_EQ(VpnRoutingMode::load(), "rule");
}
