// The node list: row order and selection as pure functions, then the widget
// against a core whose latency tests the test releases one by one: the group
// test's ten-in-flight limit and its notice, the single test, busy, random
// picks, and results that arrive after the list has gone.
#include "app/kit/notices.h"
#include "app/kit/server_flag.h"
#include "app/kit/theme.h"
#include "app/screens/node_list_rows.h"
#include "app/screens/node_selection_page.h"
#include "tests/support/qt_printers.h"
#include "tests/support/screen_harness.h"
#include "tests/unit/app/screens/node_screens_support.h"

#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace vorn::app {
namespace {

using namespace std::chrono_literals;
using test::countryServers;
using test::HeldLatencyCore;
using test::join;
using test::ScreenHarness;

// These are the pure functions the widget draws from, checked at the values where their result
// changes.
TEST(NodeListModel, MetricsLatencyTextAndSelection)
{
    // The compact layout ends exactly at a width of 720: 719 still gives rows of 46 with a spacing
    // of 8, while 720 gives 52 and 10.
    EXPECT_EQ(nodeListMetrics(719).compact, true);
    EXPECT_EQ(nodeListMetrics(719).rowHeight, 46);
    EXPECT_EQ(nodeListMetrics(719).rowSpacing, 8);
    EXPECT_EQ(nodeListMetrics(720).compact, false);
    EXPECT_EQ(nodeListMetrics(720).rowHeight, 52);
    EXPECT_EQ(nodeListMetrics(720).rowSpacing, 10);

    EXPECT_EQ(_formatLatencyDisplay(0), "0ms");
    EXPECT_EQ(_formatLatencyDisplay(87), "87ms");
    EXPECT_EQ(_formatLatencyDisplay(12345), "12345ms");

    // An index within the list is kept, and one past the end or below zero becomes 0. An empty
    // list gives 0 as well, which is no valid index there, so a caller has to check for emptiness
    // before using it.
    EXPECT_EQ(effectiveSelectedIndex(2, 3), 2);
    EXPECT_EQ(effectiveSelectedIndex(3, 3), 0);
    EXPECT_EQ(effectiveSelectedIndex(-1, 3), 0);
    EXPECT_EQ(effectiveSelectedIndex(0, 0), 0);

    // A group holds positions in the server list, and these need not be adjacent: JP owns 0 and 2
    // with US in between, so server 2 leads back to group 0. Only an empty set of groups has no
    // answer.
    const std::vector<ServerCountryGroup> groups{{"JP", "Japan", {0, 2}}, {"US", "United States", {1}}};
    EXPECT_EQ(selectedGroupIndex(groups, 2), std::optional<size_t>(0));
    EXPECT_EQ(selectedGroupIndex(groups, 1), std::optional<size_t>(1));
    EXPECT_EQ(selectedGroupIndex(groups, 7), std::optional<size_t>(0)) << "no group holds it: the first";
    EXPECT_EQ(selectedGroupIndex({}, 0), std::nullopt);
}

TEST(NodeListModel, RowsFollowTheExpandedGroups)
{
    // Group sizes of 2, 1 and 3 with mixed positions let a confusion of group index, place within
    // the group and server index show up as a wrong row.
    const std::vector<ServerCountryGroup> groups{
        {"JP", "Japan", {0, 2}}, {"US", "United States", {1}}, {"GB", "United Kingdom", {3, 4, 5}}};
    using Item = _ServerListItem;
    struct Case {
        QSet<QString> expanded;
        std::vector<Item> rows;
    };
    // Rows keep the order of the groups, whatever the order in the set: with GB and US expanded
    // there are 3 country rows plus 1 and 3 server rows, 7 in all. A server row carries its group
    // index first, then its server index. An expanded code that matches no group adds nothing.
    const Case cases[] = {
        {{}, {Item::country(0), Item::country(1), Item::country(2)}},
        {{"JP"}, {Item::country(0), Item::server(0, 0), Item::server(0, 2), Item::country(1), Item::country(2)}},
        {{"GB", "US"},
         {Item::country(0), Item::country(1), Item::server(1, 1), Item::country(2), Item::server(2, 3),
          Item::server(2, 4), Item::server(2, 5)}},
        {{"XX"}, {Item::country(0), Item::country(1), Item::country(2)}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(serverListItems(groups, c.expanded), c.rows);
        // The count and the lookup by position have to agree with the full list. With JP expanded
        // the count is 5, position 2 is server(0, 2), and positions 5 and -1 both give nothing.
        ASSERT_EQ(_serverListItemCount(groups, c.expanded), static_cast<int>(c.rows.size()));
        for (size_t i = 0; i < c.rows.size(); ++i)
            EXPECT_EQ(_serverListItemAt(groups, c.expanded, static_cast<int>(i)), c.rows[i]) << i;
        EXPECT_EQ(_serverListItemAt(groups, c.expanded, static_cast<int>(c.rows.size())), std::nullopt);
        EXPECT_EQ(_serverListItemAt(groups, c.expanded, -1), std::nullopt);
    }
}

// A list in a page of the harness, with the selections it reports.
struct ListFixture {
    explicit ListFixture(std::vector<AppServer> servers, int selected = 0, test::ScreenOptions options = {})
        : h(options)
    {
        auto *page = new QWidget;
        auto *column = new QVBoxLayout(page);
        list = new NodeSelectionList;
        // The layout makes the page the list's parent, so the list is destroyed together with the
        // page.
        column->addWidget(list);
        column->addStretch();
        h.setPage(page);
        fields.servers = std::move(servers);
        fields.selectedServerIndex = selected;
        // The callback captures this, so the fixture must stay where it was built. It only records
        // the index and does not change selectedServerIndex: the list's selection stays put until
        // a test changes fields and applies them.
        fields.onSelectedServerIndexChanged = [this](int index) { picks.push_back(index); };
        apply();
    }
    // A change to fields reaches the list only through this call; the flush lets the list settle
    // before the test looks at it.
    void apply()
    {
        list->setFields(fields);
        h.flush();
    }
    // The notice area is one shared instance, so this reads whatever notice is current, not one
    // tied to this list.
    std::optional<QString> notice() const
    {
        const auto &current = NoticeArea::instance().current();
        return current ? std::optional(current->text) : std::nullopt;
    }

    // Declared first and so destroyed last: the members below go before the harness and its page.
    ScreenHarness h;
    QPointer<NodeSelectionList> list;
    NodeSelectionListFields fields;
    std::vector<int> picks;
};

TEST(NodeSelectionList, AnEmptyListShowsOnlyTheNoNodesText)
{
    ListFixture f({});
    EXPECT_TRUE(f.h.findText("暂无可用节点"));
    EXPECT_FALSE(f.list->header()->isVisible());
    EXPECT_TRUE(f.list->countryRows().empty());
    EXPECT_EQ(f.h.countText("按国家分组"), 0);
}

TEST(NodeSelectionList, CountryRowsShowFlagLabelCountAndTheSelection)
{
    // The five servers sit at indexes 0 to 4, JP first, while their ids are 1, 2 and 10 to 12.
    // Selection counts positions, not ids.
    ListFixture f(join(countryServers("日本", "JP", 2), countryServers("美国", "US", 3, 10)), 9);
    const auto rows = f.list->countryRows();
    ASSERT_EQ(rows.size(), 2u);
    // Index 9 is past the end: the first server and its group hold the selection.
    EXPECT_TRUE(rows[0]->state().selected);
    EXPECT_FALSE(rows[1]->state().selected);
    EXPECT_EQ(rows[0]->count()->text(), "2台服务器");
    EXPECT_EQ(rows[1]->count()->text(), "3台服务器");
    EXPECT_EQ(rows[0]->flag()->asset(), std::optional(QStringLiteral(":/flags/4x3/jp.svg")));
    EXPECT_EQ(rows[1]->flag()->asset(), std::optional(QStringLiteral(":/flags/4x3/us.svg")));
    EXPECT_DOUBLE_EQ(rows[0]->flag()->opacity(), 1.0);
    EXPECT_LT(rows[1]->flag()->opacity(), 1.0) << "a row without the selection is dimmed";
    EXPECT_EQ(rows[0]->chevron()->icon(), "expand_more");
    EXPECT_EQ(rows[0]->height(), 52);

    // The outline: secondary on the selected row, divider on the other.
    const QColor selectedEdge = f.h.pixel(rows[0]->mapTo(f.h.shell(), QPoint(rows[0]->width() / 2, 0)));
    const QColor otherEdge = f.h.pixel(rows[1]->mapTo(f.h.shell(), QPoint(rows[1]->width() / 2, 0)));
    // The hue runs from 0 to 1, so 0.05 allows about 18 degrees; an edge pixel slightly blended
    // with its surroundings still passes.
    EXPECT_NEAR(selectedEdge.hueF(), kit::colors().secondary.hueF(), 0.05);
    EXPECT_NE(selectedEdge.rgb(), otherEdge.rgb());

    // The English count keeps the plain plural.
    f.h.setEnglish(true);
    f.h.flush();
    EXPECT_EQ(f.list->countryRows()[0]->count()->text(), "2 servers");
    EXPECT_TRUE(f.h.findText("Group by country"));
}

TEST(NodeSelectionList, CompactWindowGivesShorterRows)
{
    // The width of 550 lies below the 720 limit, so the rows take the compact height.
    ListFixture f(countryServers("日本", "JP", 1), 0, {.size = {550, 684}});
    EXPECT_TRUE(f.list->metrics().compact);
    EXPECT_EQ(f.list->countryRows()[0]->height(), 46);
}

TEST(NodeSelectionList, ChevronExpandsTheGroupAndServerRowsSelect)
{
    ListFixture f(join(countryServers("日本", "JP", 2), countryServers("美国", "US", 2, 10)), 0);
    // The US servers sit at indexes 2 and 3, so the second row of the opened group must report 3.
    // The row label drops the country prefix: the name ending in "- 01" shows as "01".
    f.h.tap(f.list->countryRows()[1]->chevron());
    EXPECT_TRUE(f.list->expandedCountryCodes().contains("US"));
    const auto servers = f.list->serverRows();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0]->serverIndex(), 2);
    EXPECT_EQ(servers[0]->label()->text(), "01");
    EXPECT_EQ(f.list->countryRows()[1]->chevron()->icon(), "expand_less");
    f.h.tapAt(servers[1], QPoint(40, servers[1]->height() / 2));
    EXPECT_EQ(f.picks, std::vector<int>{3});
    // Collapsing removes the server rows again.
    f.h.tap(f.list->countryRows()[1]->chevron());
    f.h.flush();
    EXPECT_TRUE(f.list->serverRows().empty());
    // The single pick came from the server row; opening and closing the group by its chevron
    // selected nothing.
    EXPECT_TRUE(f.picks.size() == 1);
}

TEST(NodeSelectionList, ACountryTapPicksARandomServerOfThatCountry)
{
    ListFixture f(join(countryServers("日本", "JP", 1), countryServers("美国", "US", 4, 10)), 0);
    // The fixed seed makes the sequence of picks repeatable from run to run.
    f.list->setRandomForTests(std::mt19937(7));
    for (int i = 0; i < 20; ++i)
        f.h.tapAt(f.list->countryRows()[0], QPoint(60, 10));
    // Server 0 is already the selected one, yet each of the twenty taps reports it: picking the
    // current server again is not filtered out.
    EXPECT_EQ(f.picks, std::vector<int>(20, 0)) << "a one-server country always picks that server";
    f.picks.clear();
    for (int i = 0; i < 60; ++i)
        f.h.tapAt(f.list->countryRows()[1], QPoint(60, 10));
    // The set drops repeats, so this asks that each of the indexes 1 to 4 came up at least once in
    // sixty taps, and that JP's index 0 never did.
    const std::set<int> seen(f.picks.begin(), f.picks.end());
    EXPECT_EQ(seen, (std::set<int>{1, 2, 3, 4}));
}

// A selection callback that hands the list new values while it runs; it
// reaches the list and records through these, not through its own captures.
struct ReplacingSelection {
    static inline QPointer<NodeSelectionList> list;
    static inline NodeSelectionListFields next;
    // Weak, so that watching the capture does not itself keep it alive.
    static inline std::weak_ptr<int> capture;
    static inline std::vector<bool> captureLived;
};

TEST(NodeSelectionList, ASelectionThatReplacesTheListsValuesAtOnceIsSafe)
{
    // The main screen answers a selection by handing the list new values,
    // its callback among them, while the callback still runs: the list must
    // call it from a copy (its capture lives on until it returns).
    ListFixture f(join(countryServers("日本", "JP", 1), countryServers("美国", "US", 2, 10)), 0);
    f.list->setRandomForTests(std::mt19937(7));
    // The second round taps a server row, which exists only while the US group is open.
    f.h.tap(f.list->countryRows()[1]->chevron());
    using R = ReplacingSelection;
    R::list = f.list;
    for (const bool countryRow : {true, false}) {
        SCOPED_TRACE(countryRow ? "country row" : "server row");
        R::captureLived.clear();
        // The replacement keeps the servers and the selection and differs only in its callback,
        // which does nothing.
        R::next = f.fields;
        R::next.onSelectedServerIndexChanged = [](int) {};
        auto capture = std::make_shared<int>(7);
        R::capture = capture;
        // The order matters: the new values go in first, and only then is the capture checked. A
        // list that ran its stored callback directly would destroy the closure in setFields, and
        // the check would record false.
        f.fields.onSelectedServerIndexChanged = [capture](int) {
            R::list->setFields(R::next);
            R::captureLived.push_back(!R::capture.expired());
        };
        // Dropping the local pointer, and further down the fixture's callback, leaves no owner in
        // the test itself, so the weak pointer tells whether the list still keeps the running
        // closure.
        capture.reset();
        f.apply();
        f.fields.onSelectedServerIndexChanged = nullptr; // the list holds the only callback
        if (countryRow)
            f.h.tapAt(f.list->countryRows()[1], QPoint(60, 10));
        else
            f.h.tapAt(f.list->serverRows()[0], QPoint(40, f.list->serverRows()[0]->height() / 2));
        // One entry also proves that the callback ran exactly once for the tap.
        EXPECT_EQ(R::captureLived, std::vector<bool>{true});
    }
}

TEST(NodeSelectionList, GroupTestKeepsTenInFlightAndTestsEachServerOnce)
{
    // The core comes before the fixture: its handler is in place before the list can send a test,
    // and it is destroyed after the list.
    HeldLatencyCore core;
    ListFixture f(join(countryServers("日本", "JP", 25), countryServers("美国", "US", 3, 100)), 0);
    f.h.tap(f.list->testButton());
    EXPECT_EQ(core.calls(), 10u);
    EXPECT_TRUE(f.list->isProbingAll());
    // All 25 servers of the group count as under test from the start, though only ten requests
    // have gone out; the other 15 wait for a free place.
    EXPECT_EQ(f.list->probingTags().size(), 25u);
    EXPECT_TRUE(f.h.findText("测试中..."));
    EXPECT_FALSE(f.list->testButton()->isEnabled());
    EXPECT_TRUE(f.list->countryRows()[0]->probeSpinner()->isVisible());

    // A second tap while testing starts nothing.
    f.h.tap(f.list->testButton());
    EXPECT_EQ(core.calls(), 10u);

    // The first answer stores its latency and frees one place.
    ASSERT_TRUE(core.succeed(42));
    // Without a tag the oldest held test is answered, so this also shows that the group is tested
    // in list order.
    EXPECT_EQ(f.list->latencyMsByTag().value("日本 - 01"), 42);
    EXPECT_EQ(core.calls(), 11u);
    int latency = 43;
    while (core.inFlight() > 0) {
        ASSERT_LE(core.inFlight(), 10u);
        // Failures must free a place just as successes do. The remaining 24 answers use the values
        // 43 to 66, of which the 8 multiples of three fail and 16 succeed.
        if (latency % 3 == 0)
            core.fail();
        else
            core.succeed(latency);
        ++latency;
    }
    // 25 is the JP group alone: the three US servers are not tested, as the selection is in JP.
    EXPECT_EQ(core.calls(), 25u);
    EXPECT_EQ(core.maxInFlight(), 10u);
    EXPECT_FALSE(f.list->isProbingAll());
    EXPECT_TRUE(f.list->probingTags().isEmpty());
    EXPECT_EQ(f.notice(), std::nullopt) << "one success is enough for no notice";
    EXPECT_TRUE(f.h.findText("测试延迟"));
    // The selected server's latency shows on its country row.
    EXPECT_EQ(f.list->countryRows()[0]->latency()->text(), "42ms");
    EXPECT_TRUE(f.list->countryRows()[0]->latency()->isVisible());
}

TEST(NodeSelectionList, GroupTestOfThreeWhereAllFailShowsOneNoticeAndNoLatencies)
{
    HeldLatencyCore core;
    // Index 3 is the second US server, so the group under test is US, at indexes 2 to 4.
    ListFixture f(join(countryServers("日本", "JP", 2), countryServers("美国", "US", 3, 10)), 3);
    // An earlier latency of the group is cleared by the group test.
    test::start(f.list->_probeSingleServerLatency(2));
    ASSERT_TRUE(core.succeed(77));
    EXPECT_EQ(f.list->latencyMsByTag().value("美国 - 01"), 77);

    f.h.tap(f.list->testButton());
    // One earlier single test plus three of the group; three is below the limit, so they all start
    // at once.
    EXPECT_EQ(core.calls(), 4u);
    EXPECT_EQ(core.inFlight(), 3u);
    // The old value goes when the group test starts, before any answer has arrived.
    EXPECT_FALSE(f.list->latencyMsByTag().contains("美国 - 01"));
    ASSERT_TRUE(core.fail());
    ASSERT_TRUE(core.fail());
    EXPECT_EQ(f.notice(), std::nullopt) << "no notice for one server of a group";
    ASSERT_TRUE(core.fail());
    // The notice waits for the last answer, since only then is it known that no server succeeded.
    EXPECT_EQ(f.notice(), std::optional(QStringLiteral("测试节点延迟失败，请稍后再试")));
    // The earlier 77 does not come back after the failure, unlike in a single test, where the old
    // value is kept.
    EXPECT_TRUE(f.list->latencyMsByTag().isEmpty());
    EXPECT_FALSE(f.list->countryRows()[1]->latency()->isVisible());
}

TEST(NodeSelectionList, SingleTestIsDeduplicatedAndAFailureKeepsTheOldValue)
{
    HeldLatencyCore core;
    ListFixture f(countryServers("日本", "JP", 2), 1);
    f.h.tap(f.list->countryRows()[0]->chevron());
    auto rows = f.list->serverRows();
    ASSERT_EQ(rows.size(), 2u);
    f.h.tap(rows[1]->testButton());
    EXPECT_EQ(core.calls(), 1u);
    EXPECT_TRUE(rows[1]->testButton()->isBusy());
    // The call goes past the busy button straight to the handler, so the tag check in the handler
    // has to refuse it.
    test::start(f.list->_probeSingleServerLatency(1));
    EXPECT_EQ(core.calls(), 1u) << "a tag under test is not tested twice";
    EXPECT_TRUE(f.h.findText("测试中...")) << "a server of the selected group is under test";
    ASSERT_TRUE(core.succeed(120));
    EXPECT_EQ(rows[1]->latency()->text(), "120ms");
    EXPECT_TRUE(rows[1]->latency()->isVisible());
    EXPECT_EQ(f.notice(), std::nullopt);

    f.h.tap(rows[1]->testButton());
    EXPECT_FALSE(rows[1]->latency()->isVisible()) << "no latency while its test runs";
    ASSERT_TRUE(core.fail());
    // The stored 120 stays in the map during the second test and is only hidden, which is why it
    // can show again after the failure.
    EXPECT_EQ(f.list->latencyMsByTag().value("日本 - 02"), 120);
    EXPECT_EQ(rows[1]->latency()->text(), "120ms");
    EXPECT_TRUE(rows[1]->latency()->isVisible());
    // A single test reports its failure at once; there is no group whose other servers could still
    // succeed.
    EXPECT_EQ(f.notice(), std::optional(QStringLiteral("测试节点延迟失败，请稍后再试")));
}

TEST(NodeSelectionList, BusyDisablesEveryTapAndTest)
{
    HeldLatencyCore core;
    ListFixture f(join(countryServers("日本", "JP", 2), countryServers("美国", "US", 2, 10)), 0);
    // JP is opened before the list turns busy, because a busy list refuses to expand and there
    // would be no server rows to tap.
    f.h.tap(f.list->countryRows()[0]->chevron());
    f.fields.isBusy = true;
    f.apply();
    const auto countries = f.list->countryRows();
    const auto servers = f.list->serverRows();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_FALSE(f.list->testButton()->isEnabled());
    EXPECT_FALSE(countries[1]->chevron()->isEnabled());
    EXPECT_FALSE(servers[0]->testButton()->isEnabled());

    f.h.tap(f.list->testButton());
    f.h.tap(countries[1]->chevron());
    f.h.tapAt(countries[1], QPoint(60, 10));
    f.h.tapAt(servers[1], QPoint(40, 10));
    f.h.tap(servers[1]->testButton());
    // No request went out from either kind of test button, and neither the country tap nor the
    // server tap was recorded.
    EXPECT_EQ(core.calls(), 0u);
    EXPECT_TRUE(f.picks.empty());
    EXPECT_FALSE(f.list->expandedCountryCodes().contains("US"));
    // Direct calls of the handlers are refused too.
    f.list->_selectRandomServerInCountry(1);
    f.list->_toggleCountryExpanded("US");
    EXPECT_TRUE(f.picks.empty());
    EXPECT_FALSE(f.list->expandedCountryCodes().contains("US"));
}

TEST(NodeSelectionList, SwitchingShowsSpinnersOnTheSelectedServerAndCountry)
{
    ListFixture f(countryServers("日本", "JP", 2), 1);
    f.h.tap(f.list->countryRows()[0]->chevron());
    f.fields.isSwitchingNode = true;
    f.apply();
    // The country row shows its spinner even while its group is open, next to the one on the
    // selected server.
    EXPECT_TRUE(f.list->countryRows()[0]->switchSpinner()->isVisible());
    EXPECT_FALSE(f.list->serverRows()[0]->switchSpinner()->isVisible());
    EXPECT_TRUE(f.list->serverRows()[1]->switchSpinner()->isVisible());
}

TEST(NodeSelectionList, ResultsAfterTheListHasGoneAreDropped)
{
    HeldLatencyCore core;
    // Twelve servers against a limit of ten leave two waiting when the list goes.
    ListFixture f(countryServers("日本", "JP", 12), 0);
    f.h.tap(f.list->testButton());
    ASSERT_EQ(core.inFlight(), 10u);
    // Server 0 is already under test, so this call adds no request, as the final count of 10
    // confirms.
    test::start(f.list->_probeSingleServerLatency(0));
    // The list goes (the page is replaced); the held tests then all fail or succeed.
    f.h.setPage(new QWidget);
    f.h.flush();
    // Replacing the page destroyed the list, so the answers below reach code whose widget no
    // longer exists.
    EXPECT_TRUE(f.list.isNull());
    core.fail();
    core.succeed(10);
    // The loop ends after the eight tests still held, because no answer starts another one.
    while (core.inFlight() > 0)
        core.fail();
    EXPECT_EQ(f.notice(), std::nullopt);
    EXPECT_EQ(core.calls(), 10u) << "a list that has gone starts no further test";
}

} // namespace
} // namespace vorn::app
