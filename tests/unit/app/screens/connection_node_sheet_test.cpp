// The node sheet: its rules as tables (collapsed sizes, thresholds, wheel and
// scroll rules, the snap on release, the button's looks), then the host over a
// background: handle drags, list drags, wheels, taps, an empty server list, a
// new collapsed size, and screenshots.
#include "app/kit/draggable_sheet.h"
#include "app/kit/scroll_view.h"
#include "app/kit/server_flag.h"
#include "app/kit/theme.h"
#include "app/main_screen_state.h"
#include "app/screens/connection_node_sheet.h"
#include "app/screens/node_list_rows.h"
#include "app/screens/node_selection_page.h"
#include "tests/support/qt_printers.h"
#include "tests/support/screen_harness.h"
#include "tests/unit/app/main_screen_scenario.h"
#include "tests/unit/app/screens/node_screens_support.h"

#include <QApplication>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>
#include <gtest/gtest.h>

namespace vorn::app {
namespace {

using namespace std::chrono_literals;
using node_sheet::Move;
using node_sheet::ScrollNote;
using test::countryServers;
using test::join;
using test::ScreenHarness;

// The height is a sum: a base of 146.8 (140.2 when compact), 24 for a second row of tags, and the
// bottom inset in full. Compact with three tags gives 140.2 + 24 = 164.2; an inset of 34 gives
// 146.8 + 34 = 180.8.
TEST(NodeSheetModel, CollapsedContentHeights)
{
    struct Case {
        bool compact, systemProxy, tun;
        double inset, height;
    };
    for (const Case &c : {
             Case{false, false, false, 0, 146.8},
             Case{false, true, false, 0, 146.8}, // two tags stay on one row
             Case{false, false, true, 0, 146.8},
             Case{false, true, true, 0, 170.8}, // three tags: two rows, 24 more
             Case{true, false, false, 0, 140.2},
             Case{true, true, true, 0, 164.2},
             Case{false, false, false, 34, 180.8},
         }) {
        // The heights are sums of decimal fractions that a double can't hold exactly, so they are
        // compared with a tiny tolerance.
        EXPECT_NEAR(node_sheet::collapsedContentHeight(c.compact, c.systemProxy, c.tun, c.inset), c.height, 1e-9)
            << c.compact << c.systemProxy << c.tun << " inset " << c.inset;
    }
    // The rows the tags really take, when known, replace the count's rule.
    EXPECT_NEAR(node_sheet::collapsedContentHeight(false, true, true, 0, 1), 146.8, 1e-9);
    // One tag alone would be counted as one row, 146.8. The last argument says two rows, and it
    // wins: 146.8 + 24 = 170.8.
    EXPECT_NEAR(node_sheet::collapsedContentHeight(false, false, false, 0, 2), 170.8, 1e-9);
}

// The collapsed size is a fraction, content height over available height, kept within 0.16 to
// 0.88.
TEST(NodeSheetModel, CollapsedSizeIsClampedAndHasADefault)
{
    // With no usable height there is nothing to divide by, so zero and negative heights both give
    // the default 0.24.
    EXPECT_DOUBLE_EQ(node_sheet::collapsedSize(146.8, 0), 0.24);
    EXPECT_DOUBLE_EQ(node_sheet::collapsedSize(146.8, -5), 0.24);
    // 146.8 / 800 = 0.1835 lies inside the range and is returned as it is.
    EXPECT_NEAR(node_sheet::collapsedSize(146.8, 800), 146.8 / 800, 1e-12);
    EXPECT_DOUBLE_EQ(node_sheet::collapsedSize(170.8, 190), 0.88) << "content above 88 %: the sheet cannot grow";
    // 146.8 / 5000 is about 0.029, far too thin to grab, so the lower bound of 0.16 applies.
    EXPECT_DOUBLE_EQ(node_sheet::collapsedSize(146.8, 5000), 0.16);
}

// Both thresholds include their boundary, and each is tested just on and just past it. The two
// flags must both be true for the sheet to count as attached; if either is false it is collapsed
// and never expanded, whatever its size.
TEST(NodeSheetModel, ThresholdsAtTheirBoundaries)
{
    using node_sheet::isCollapsed;
    using node_sheet::isExpanded;
    // Expanded begins at 0.84, which is 0.04 below the full size of 0.88, so a sheet that stops
    // slightly short of the top still counts.
    EXPECT_TRUE(isExpanded(true, true, 0.84));
    EXPECT_FALSE(isExpanded(true, true, 0.8399));
    EXPECT_FALSE(isExpanded(false, true, 0.88));
    EXPECT_FALSE(isExpanded(true, false, 0.88));

    // Collapsed reaches 0.03 above the collapsed size: with 0.2 it ends at 0.23. Without a known
    // collapsed size the default 0.24 stands in, so it ends at 0.27.
    EXPECT_TRUE(isCollapsed(true, true, 0.23, 0.2));
    EXPECT_TRUE(isCollapsed(true, true, 0.2 + 0.03, 0.2));
    EXPECT_FALSE(isCollapsed(true, true, 0.2301, 0.2));
    EXPECT_TRUE(isCollapsed(true, true, 0.27, std::nullopt)) << "0.24 before the first layout";
    EXPECT_FALSE(isCollapsed(true, true, 0.2701, std::nullopt));
    EXPECT_TRUE(isCollapsed(false, true, 0.88, 0.2)) << "not attached counts as collapsed";
    EXPECT_TRUE(isCollapsed(true, false, 0.88, 0.2));
    // In between: neither.
    EXPECT_FALSE(isCollapsed(true, true, 0.5, 0.2));
    EXPECT_FALSE(isExpanded(true, true, 0.5));

    // A list without an offset yet counts as being at its top, and so does one scrolled by up to
    // half a pixel; otherwise a rounding remainder would block the rules that need the top.
    EXPECT_TRUE(node_sheet::scrollAtTop(std::nullopt));
    EXPECT_TRUE(node_sheet::scrollAtTop(0.5));
    EXPECT_FALSE(node_sheet::scrollAtTop(0.51));
}

// A positive delta asks for the content further down. It expands a collapsed sheet from either
// place. A negative one collapses only an expanded sheet whose list is at its top, and only over
// the sheet itself.
TEST(NodeSheetModel, WheelOverTheSheetAndTheBackground)
{
    // The rules take two flags, not this enum: "between" is the state in which both flags are
    // false.
    enum State { collapsed, between, expanded };
    struct Case {
        State state;
        double delta;
        bool atTop;
        Move sheet;
        Move background;
    };
    // Where the list is not at its top, an expanded sheet must answer none, so that the wheel is
    // left to scroll the list. A delta of zero moves nothing.
    const Case cases[] = {
        {collapsed, 60, true, Move::expand, Move::expand}, {collapsed, 60, false, Move::expand, Move::expand},
        {collapsed, -60, true, Move::none, Move::none},    {between, 60, true, Move::none, Move::none},
        {between, -60, true, Move::none, Move::none},      {expanded, -60, true, Move::collapse, Move::none},
        {expanded, -60, false, Move::none, Move::none},    {expanded, 60, true, Move::none, Move::none},
        {expanded, 0, true, Move::none, Move::none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << " " << c.delta << " " << c.atTop);
        EXPECT_EQ(node_sheet::pointerScrollOverSheet(c.state == collapsed, c.state == expanded, c.delta, c.atTop),
                  c.sheet);
        // The background rule is not told about the list's position or the expanded state; being
        // collapsed and the sign of the delta decide alone.
        EXPECT_EQ(node_sheet::pointerScrollOverBackground(c.state == collapsed, c.delta), c.background);
    }
}

// A note carries its kind and a signed delta. The sheet's own list and the background have
// separate rules, because the background may open the sheet but has no note that closes it.
TEST(NodeSheetModel, ScrollNotesFromTheListAndTheBackground)
{
    const ScrollNote up{ScrollNote::Kind::update, 5};
    const ScrollNote back{ScrollNote::Kind::update, -5};
    const ScrollNote pastTop{ScrollNote::Kind::overscroll, -3};
    const ScrollNote pastEnd{ScrollNote::Kind::overscroll, 3};
    // Collapsed: anything expands.
    for (const ScrollNote &note : {up, back, pastTop, pastEnd})
        EXPECT_EQ(node_sheet::sheetScrollNote(true, note, false), Move::expand);
    // Once the sheet is not collapsed, the last flag must be true for a note to collapse it. Even
    // then only a forward update or an overscroll past the top does so; a backward update and an
    // overscroll past the end leave it alone.
    EXPECT_EQ(node_sheet::sheetScrollNote(false, up, true), Move::collapse);
    EXPECT_EQ(node_sheet::sheetScrollNote(false, up, false), Move::none);
    EXPECT_EQ(node_sheet::sheetScrollNote(false, back, true), Move::none);
    EXPECT_EQ(node_sheet::sheetScrollNote(false, pastTop, true), Move::collapse);
    EXPECT_EQ(node_sheet::sheetScrollNote(false, pastEnd, true), Move::none);

    // For the background the sign decides, not the kind: both notes with a positive delta expand,
    // both with a negative one do nothing, and a sheet that is already open ignores them.
    EXPECT_EQ(node_sheet::backgroundScrollNote(true, up), Move::expand);
    EXPECT_EQ(node_sheet::backgroundScrollNote(true, pastEnd), Move::expand);
    EXPECT_EQ(node_sheet::backgroundScrollNote(true, pastTop), Move::none);
    EXPECT_EQ(node_sheet::backgroundScrollNote(true, back), Move::none);
    EXPECT_EQ(node_sheet::backgroundScrollNote(false, up), Move::none);
}

TEST(NodeSheetModel, HandleDragAndSnapOnRelease)
{
    // Dragging up has a negative distance and makes the sheet larger: 0.5 + 80 / 800 = 0.6. The
    // next two would reach -0.5 and 1.8, and are held at the collapsed size 0.2 and the full size
    // 0.88.
    EXPECT_DOUBLE_EQ(node_sheet::handleDragSize(0.5, -80, 800, 0.2), 0.6);
    EXPECT_DOUBLE_EQ(node_sheet::handleDragSize(0.5, 800, 800, 0.2), 0.2);
    EXPECT_DOUBLE_EQ(node_sheet::handleDragSize(0.8, -800, 800, 0.2), 0.88);

    // The list at the end holds the two sizes the sheet may rest at. Halfway between them is 0.54,
    // which decides the slow releases below.
    const kit::DraggableSheetExtent extent{0.2, 0.2, 0.88, true, {0.2, 0.88}};
    struct Case {
        double size, velocity, target;
    };
    for (const Case &c : {
             // A speed of exactly 50 already counts as fast, and then only the direction matters:
             // 0.3 goes up to 0.88 although 0.2 is much nearer. At 49.9 the distance decides. At
             // 0.53 and 0.56 the sheet sits on either side of the middle, 0.54.
             Case{0.3, 50, 0.88},    // fast enough upwards
             Case{0.8, -50, 0.2},    // fast enough downwards
             Case{0.3, 49.9, 0.2},   // slow: the nearer
             Case{0.6, -49.9, 0.88}, // slow: the nearer
             Case{0.53, 0, 0.2},
             Case{0.56, 0, 0.88},
             Case{0.88, 500, 0.88},
             Case{0.2, -500, 0.2},
         }) {
        EXPECT_DOUBLE_EQ(kit::draggableSheetSnapTarget(c.size, c.velocity, extent, 50), c.target)
            << c.size << " at " << c.velocity;
    }
}

// The first colour of a look is the fill. Without permission to toggle, the connected state
// changes nothing unless the button is busy, when it picks the third colour.
TEST(NodeSheetModel, ButtonLooks)
{
    using kit::ColorRole;
    struct Case {
        bool canToggle, connected, busy;
        kit::PillStyle look;
    };
    const Case cases[] = {
        {true, true, false, {{ColorRole::surface}, {ColorRole::primary}, {ColorRole::primary}}},
        {true, false, false, {{ColorRole::primary}, {ColorRole::primary}, {ColorRole::surface}}},
        {false, false, false, {{ColorRole::textMuted, 0.35}, {ColorRole::textMuted, 0.35}, {ColorRole::textMuted}}},
        {false, true, false, {{ColorRole::textMuted, 0.35}, {ColorRole::textMuted, 0.35}, {ColorRole::textMuted}}},
        // Busy: the indicator in the primary colour when connected, else the surface colour.
        {false, true, true, {{ColorRole::textMuted, 0.35}, {ColorRole::textMuted, 0.35}, {ColorRole::primary}}},
        {false, false, true, {{ColorRole::textMuted, 0.35}, {ColorRole::textMuted, 0.35}, {ColorRole::surface}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(node_sheet::buttonLook(c.canToggle, c.connected, c.busy), c.look)
            << c.canToggle << c.connected << c.busy;
}

// A host filling the page, over a plain background, with the toggles it reports.
struct SheetFixture {
    // The fields are set before the page is handed to the harness, so the first layout already
    // knows the servers and tags. Tests then change the fields member and call apply().
    explicit SheetFixture(std::vector<AppServer> servers, test::ScreenOptions options = {}) : h(options)
    {
        auto *page = new QWidget;
        auto *column = new QVBoxLayout(page);
        column->setContentsMargins(0, 0, 0, 0);
        background = new QWidget;
        background->setObjectName("background");
        // The host gets the same insets as the harness's window, so that sizes computed from the
        // window and from the host agree.
        host = new ConnectionNodeSheetHost(background, options.insets);
        column->addWidget(host);
        fields.servers = std::move(servers);
        // An empty list must leave the selection unset, since front() of an empty vector is
        // undefined. The same condition switches off the button.
        if (!fields.servers.empty())
            fields.selectedServer = fields.servers.front();
        fields.canToggleConnection = !fields.servers.empty();
        // Both callbacks hold a pointer to this fixture, so it must stay where it was built: a
        // copy or a move would leave them writing into the old object.
        fields.onToggleConnection = [this](QString name) { toggles.push_back(name); };
        fields.onSelectedServerIndexChanged = [this](int index) { picks.push_back(index); };
        host->setFields(fields);
        h.setPage(page);
    }
    // A change to the fields has no effect on the host until this runs; the flush lets the layout
    // catch up before a test reads sizes.
    void apply()
    {
        host->setFields(fields);
        h.flush();
    }
    double size() const { return host->sheetSize(); }
    // No real size is negative, so -1 makes a comparison fail plainly when no layout has set a
    // collapsed size.
    double c() const { return host->lastCollapsedSize().value_or(-1); }
    // Long enough for a move or a snap to finish; one that has run for only 100 ms is still under
    // way.
    void settle() { h.advance(400ms); }
    // A wheel of one notch at a point of the widget (up: the content moves down).
    void wheel(QWidget *widget, QPoint at, int notches)
    {
        // Qt counts 120 units of angle for one notch. Negative notches turn the wheel towards the
        // user, which the host sees as a request for content further down.
        QWheelEvent event(QPointF(at), QPointF(widget->mapToGlobal(at)), QPoint(), QPoint(0, 120 * notches),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        // As from the window system: it goes up from the widget to the first that takes it.
        QSpontaneKeyEvent::setSpontaneous(&event);
        // This calls notify() directly because sendEvent() would clear the spontaneous mark that
        // was just set.
        qApp->notify(widget, &event);
        h.flush();
    }
    // A drag in steps of `step` time each, so that the release has a speed.
    void drag(QWidget *widget, QPoint from, int dy, int steps, platform::Duration step)
    {
        // The path is kept in global coordinates because the widget may move with the sheet during
        // the drag; a path in its own coordinates would shift along with it.
        const QPointF start = widget->mapToGlobal(QPointF(from));
        QTest::mousePress(widget, Qt::LeftButton, Qt::NoModifier, from);
        for (int i = 1; i <= steps; ++i) {
            // The clock moves before each step, so the speed follows from the arguments: 60 pixels
            // in 3 steps of 16 ms is 1250 pixels a second, 100 pixels in 10 steps of 300 ms about
            // 33.
            h.clock().advance(step);
            const QPointF global = start + QPointF(0, double(dy) * i / steps);
            // The local position is worked out anew at each step from where the widget is now. The
            // event goes to the widget that was pressed even if the pointer has left it, as a
            // mouse grab would do.
            QMouseEvent move(QEvent::MouseMove, widget->mapFromGlobal(global), global, Qt::NoButton, Qt::LeftButton,
                             Qt::NoModifier);
            QCoreApplication::sendEvent(widget, &move);
        }
        // No time passes between the last move and the release, so the finger does not seem to
        // pause and the speed is kept.
        const QPointF end = start + QPointF(0, dy);
        QMouseEvent release(QEvent::MouseButtonRelease, widget->mapFromGlobal(end), end, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(widget, &release);
        h.flush();
    }

    // Declared first, so it is built before the constructor's body creates any widget and
    // destroyed after the other members.
    ScreenHarness h;
    // Becomes null by itself when the host is deleted, which one test does on purpose while the
    // fixture lives on.
    QPointer<ConnectionNodeSheetHost> host;
    QWidget *background = nullptr;
    ConnectionNodeSheetFields fields;
    std::vector<QString> toggles;
    std::vector<int> picks;
};

std::vector<AppServer> someServers()
{
    // Seven servers in three countries. The first is "日本 - 01", which the fixture selects and the
    // tests expect by name.
    return join(join(countryServers("日本", "JP", 3), countryServers("美国", "US", 2, 10)),
                countryServers("英国", "GB", 2, 20));
}

// The window is 550 by 800, so the collapsed size is 146.8 / 800 = 0.1835.
TEST(NodeSheetHost, StartsCollapsedAtTheCollapsedSizeWithTheBackgroundAboveIt)
{
    SheetFixture f(someServers());
    EXPECT_TRUE(f.host->_sheetReady());
    EXPECT_NEAR(f.c(), 146.8 / 800, 1e-9);
    EXPECT_DOUBLE_EQ(f.size(), f.c());
    EXPECT_TRUE(f.host->_isCollapsed());
    EXPECT_FALSE(f.host->_isExpanded());
    // Widgets have whole pixels: 146.8 becomes 147, and the background ends exactly where the
    // sheet begins.
    EXPECT_EQ(f.background->height(), 800 - 147);
    kit::DraggableSheet *sheet = f.host->draggableSheet();
    // The sheet keeps 24 pixels free on each side, hence 550 - 48 = 502 wide.
    EXPECT_EQ(sheet->geometry(), QRect(24, 800 - 147, 550 - 48, 147));
    EXPECT_TRUE(f.h.findText("未连接"));
    EXPECT_TRUE(f.h.findText("规则模式"));
    EXPECT_EQ(f.host->sheet()->serverName()->text(), "日本 - 01");
    EXPECT_EQ(f.host->sheet()->flag()->asset(), std::optional(QStringLiteral(":/flags/4x3/jp.svg")));
}

TEST(NodeSheetHost, TheStaticSizesReadTheWindowAndItsBottomInset)
{
    // The inset of 34 at the bottom adds to the content: 146.8 + 34 = 180.8. Without an explicit
    // height the size is taken over the window's 684.
    SheetFixture f(someServers(), {.size = {550, 684}, .insets = {0, 0, 0, 34}});
    EXPECT_NEAR(ConnectionNodeSheet::collapsedContentHeight(f.host, false, false, false), 180.8, 1e-9);
    EXPECT_NEAR(ConnectionNodeSheet::collapsedSizeFor(f.host, false, false, false), 180.8 / 684, 1e-9);
    // Compact, three tags and the inset: 140.2 + 24 + 34 = 198.2, divided by the given height of
    // 400 and not by the window's.
    EXPECT_NEAR(ConnectionNodeSheet::collapsedSizeFor(f.host, true, true, true, 400.0), 198.2 / 400, 1e-9);
    // A given height of zero is not the same as none: it takes the default size and does not fall
    // back to the window.
    EXPECT_DOUBLE_EQ(ConnectionNodeSheet::collapsedSizeFor(f.host, false, false, false, 0.0), 0.24);
    EXPECT_NEAR(f.c(), 180.8 / 684, 1e-9) << "the host lays out with the same inset";
}

TEST(NodeSheetHost, HandleDragJumpsWithoutSnappingAndATapToggles)
{
    SheetFixture f(someServers());
    QWidget *handle = f.host->sheet()->handle();
    const double c = f.c();
    // 160 pixels of 800 add 0.2, from 0.1835 to 0.3835. The drag takes 128 ms, fast enough to snap
    // open if the handle followed the list's release rule, so the unchanged size afterwards proves
    // that it doesn't.
    f.drag(handle, handle->rect().center(), -160, 8, 16ms);
    EXPECT_NEAR(f.size(), c + 160.0 / 800, 1e-6) << "moves by the drag";
    const double released = f.size();
    f.settle();
    EXPECT_DOUBLE_EQ(f.size(), released) << "no snap after a handle drag";
    EXPECT_EQ(f.host->sheet()->scrollView()->offset(), 0);

    // A handle drag never goes past the ends.
    f.drag(handle, handle->rect().center(), -2000, 4, 16ms);
    // 2000 pixels would add 2.5 to the size; the sheet stops at its full 0.88.
    EXPECT_DOUBLE_EQ(f.size(), 0.88);
    EXPECT_TRUE(f.host->_isExpanded());

    // A tap on the handle toggles: expanded collapses.
    f.h.tap(handle);
    f.settle();
    EXPECT_DOUBLE_EQ(f.size(), c);
    f.h.tap(handle);
    f.settle();
    EXPECT_DOUBLE_EQ(f.size(), 0.88);
}

TEST(NodeSheetHost, AListDragMovesTheSheetFirstAndSnapsOnRelease)
{
    SheetFixture f(join(countryServers("日本", "JP", 20), countryServers("美国", "US", 2, 100)));
    // Opening the group of 20 makes the content taller than the expanded sheet, so there is
    // something to scroll later.
    f.h.tap(f.host->sheet()->nodeList()->countryRows()[0]->chevron());
    kit::ScrollView *list = f.host->sheet()->scrollView();
    QWidget *title = f.h.findText("连接状态");
    ASSERT_TRUE(title);
    // Read after the group is open, as the size that each release below is compared with.
    const double c = f.c();
    // A slow pull up of 100: the sheet follows, then settles at the nearer size (c).
    f.drag(title, QPoint(10, 5), -100, 10, 300ms);
    f.settle();
    // The pull reaches about 0.1835 + 0.125 = 0.31, below the middle at about 0.53, and about 33
    // pixels a second is slow, so the nearer collapsed size wins.
    EXPECT_DOUBLE_EQ(f.size(), c);
    EXPECT_EQ(list->offset(), 0) << "the list did not scroll while the sheet moved";
    // A quick short pull up: snaps open.
    f.drag(title, QPoint(10, 5), -60, 3, 16ms);
    // Checked before any time passes: the sheet has followed the pointer by 60 / 800 = 0.075, and
    // only the snap takes it the rest of the way.
    EXPECT_GT(f.size(), c);
    f.settle();
    EXPECT_DOUBLE_EQ(f.size(), 0.88);
    EXPECT_EQ(list->offset(), 0);
    // At the top size the list scrolls; then a pull down scrolls it back first, then the sheet comes down.
    QWidget *nodeTitle = f.h.findText("选择节点");
    ASSERT_TRUE(nodeTitle);
    // The list needs room for more than the 80 pixels pulled next, or the offset would stop at its
    // end.
    ASSERT_GT(list->maxOffset(), 100);
    // Slow on purpose, 80 pixels in 1.6 seconds, so that the offset ends where the pointer did.
    f.drag(nodeTitle, QPoint(10, 5), -80, 8, 200ms);
    f.settle();
    EXPECT_DOUBLE_EQ(f.size(), 0.88);
    EXPECT_NEAR(list->offset(), 80, 0.5);
    // The first 80 of the 300 pixels bring the list back to its top, the other 220 lower the sheet
    // to about 0.88 - 0.275 = 0.605. That is still nearer to the full size, so only the speed of
    // the release closes it.
    f.drag(nodeTitle, QPoint(10, 5), 300, 6, 16ms);
    f.settle();
    EXPECT_EQ(list->offset(), 0);
    EXPECT_DOUBLE_EQ(f.size(), c) << "a quick pull down snaps closed";
}

TEST(NodeSheetHost, WheelOverTheSheetAndOverTheBackground)
{
    SheetFixture f(join(countryServers("日本", "JP", 30), countryServers("美国", "US", 2, 100)));
    QWidget *status = f.host->sheet()->statusLabel();
    // Collapsed: a wheel moving the content up (down the page) expands.
    f.wheel(status, QPoint(5, 5), -1);
    f.settle();
    EXPECT_DOUBLE_EQ(f.size(), 0.88);
    // Expanded with the list at its top: the wheel the other way collapses.
    f.wheel(status, QPoint(5, 5), 1);
    f.settle();
    EXPECT_DOUBLE_EQ(f.size(), f.c());
    // Over the background: only the expand.
    f.wheel(f.background, QPoint(100, 100), 1);
    f.settle();
    EXPECT_DOUBLE_EQ(f.size(), f.c());
    f.wheel(f.background, QPoint(100, 100), -1);
    f.settle();
    EXPECT_DOUBLE_EQ(f.size(), 0.88);

    // Expanded with the list scrolled: the wheel scrolls the list instead.
    NodeSelectionList *nodes = f.host->sheet()->nodeList();
    f.h.tap(nodes->countryRows()[0]->chevron());
    kit::ScrollView *list = f.host->sheet()->scrollView();
    // Makes sure the three notches can really scroll past 100 pixels, and that one notch back
    // doesn't reach the top.
    ASSERT_GT(list->maxOffset(), 200);
    f.wheel(status, QPoint(5, 5), -3);
    EXPECT_GT(list->offset(), 100);
    const double scrolled = list->offset();
    // The same direction collapsed the sheet above, when the list was at its top. With the list
    // scrolled it only lowers the offset.
    f.wheel(list, QPoint(100, 300), 1);
    f.settle();
    EXPECT_DOUBLE_EQ(f.size(), 0.88);
    EXPECT_LT(list->offset(), scrolled);

    // Between the two sizes the wheel over the sheet does nothing to the sheet.
    f.host->sheetController()->jumpTo(0.5);
    // Puts the list at its top, so that the size between the two ends is the only reason left for
    // the sheet to stay.
    list->setOffset(0);
    f.wheel(status, QPoint(5, 5), 1);
    f.settle();
    EXPECT_DOUBLE_EQ(f.size(), 0.5);
}

TEST(NodeSheetHost, ATapOnTheCollapsedSectionExpandsAndTheButtonToggles)
{
    SheetFixture f(someServers());
    // The button lies in the section whose tap expands the sheet, so its tap must stop at the
    // button: it reports the selected server's name and the size stays.
    f.h.tap(f.host->sheet()->connectButton());
    EXPECT_EQ(f.toggles, std::vector<QString>{"日本 - 01"});
    EXPECT_DOUBLE_EQ(f.size(), f.c()) << "the button does not expand the sheet";
    f.h.tap(f.h.findText("连接状态"));
    f.settle();
    EXPECT_DOUBLE_EQ(f.size(), 0.88);
    // Expanded, a tap on the section does nothing.
    f.h.tap(f.h.findText("连接状态"));
    f.settle();
    EXPECT_DOUBLE_EQ(f.size(), 0.88);
}

TEST(NodeSheetHost, ButtonLooksAndTextsFollowTheState)
{
    SheetFixture f(someServers());
    kit::PillButton *button = f.host->sheet()->connectButton();
    struct Case {
        bool canToggle, connected, busy;
        const char *text;
        kit::ColorRole fill;
    };
    // The fill is the first colour of the looks tested above, here read from the button on screen.
    // The text and the status line follow only the connected state, even while busy or disabled.
    for (const Case &c : {Case{true, false, false, "一键连接", kit::ColorRole::primary},
                          Case{true, true, false, "断开连接", kit::ColorRole::surface},
                          Case{false, false, true, "一键连接", kit::ColorRole::textMuted},
                          Case{false, true, false, "断开连接", kit::ColorRole::textMuted}}) {
        f.fields.canToggleConnection = c.canToggle;
        f.fields.isConnected = c.connected;
        f.fields.isBusy = c.busy;
        f.apply();
        // Gives the button's change of colour time to end, since the shown colours are read next.
        f.h.advance(250ms);
        EXPECT_EQ(button->shownColors().fill.rgba(),
                  kit::roleColor(c.fill, c.fill == kit::ColorRole::textMuted ? 0.35 : 1).rgba())
            << c.text;
        EXPECT_EQ(button->text(), c.text);
        EXPECT_EQ(button->isBusy(), c.busy);
        EXPECT_EQ(f.h.findText(c.connected ? "已连接" : "未连接") != nullptr, true);
        // The list of toggles grows over the cases, so each one compares with the count just
        // before its own tap.
        const size_t before = f.toggles.size();
        f.h.tap(button);
        EXPECT_EQ(f.toggles.size(), before + (c.canToggle ? 1 : 0));
    }
}

// The rows of a label's rendering that hold ink.
int inkedRows(QWidget *label)
{
    QImage image(label->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Draws without the window's background, so the image stays transparent wherever there is no
    // text and any alpha above zero is ink.
    label->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    int rows = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) > 0) {
                ++rows;
                // One inked pixel is enough for the row; leaving the inner loop keeps it from
                // being counted twice.
                break;
            }
        }
    }
    return rows;
}

TEST(NodeSheetHost, TheStatusLineShowsItsWholeGlyphsInBothLayoutsAndLanguages)
{
    // Its line is 1.1 × the size high (24 compact, 31 else), lower than the
    // font's own line: every row of the glyphs still shows, as in a label as
    // high as the font's line.
    for (const bool english : {false, true}) {
        for (const bool compact : {true, false}) {
            SCOPED_TRACE(testing::Message() << (english ? "en" : "zh") << (compact ? " compact" : ""));
            SheetFixture f(someServers(), {.size = QSize(550, compact ? 640 : 800), .english = english});
            for (const bool connected : {false, true}) {
                f.fields.isCompact = compact;
                f.fields.isConnected = connected;
                f.apply();
                auto *status = f.host->sheet()->findChild<kit::Label *>(QStringLiteral("connectionStatus"));
                ASSERT_NE(status, nullptr);
                EXPECT_EQ(status->height(), compact ? 24 : 31);
                // The reference label has the same text and font but a free height, so its rows
                // are those of the whole glyphs.
                kit::Label whole(status->text(), kit::ColorRole::textMuted, status->font().pixelSize(),
                                 QFont::DemiBold);
                whole.setFont(status->font());
                // Asks QLabel itself for the size, past any size hint of the kit's own label, and
                // adds 8 pixels so that nothing is cut off.
                whole.resize(whole.QLabel::sizeHint() + QSize(0, 8));
                EXPECT_EQ(inkedRows(status), inkedRows(&whole)) << status->text().toStdString();
            }
        }
    }
}

TEST(NodeSheetHost, AnEmptyServerListShowsTheGlobeAndDisablesTheButton)
{
    SheetFixture f({});
    ConnectionNodeSheet *sheet = f.host->sheet();
    EXPECT_TRUE(sheet->globe()->isVisible());
    EXPECT_FALSE(sheet->flag()->isVisible());
    EXPECT_EQ(sheet->serverName()->text(), "暂无可用节点");
    EXPECT_FALSE(sheet->connectButton()->isEnabled());
    // A tap goes through the pointer and click() comes from code; neither may report a toggle
    // while the button is disabled.
    f.h.tap(sheet->connectButton());
    f.host->sheet()->connectButton()->click();
    EXPECT_TRUE(f.toggles.empty());
    EXPECT_EQ(f.h.countText("暂无可用节点"), 2) << "the name, and the list's own text below";
    EXPECT_EQ(sheet->nodeList()->countryRows().size(), 0u);
}

TEST(NodeSheetHost, TagsAndCompactnessMoveACollapsedSheetToTheNewSize)
{
    SheetFixture f(someServers());
    // The count rule would give three tags a second row. The host passes on the rows that the tags
    // really take, so in a wide window the size does not change.
    const double c1 = f.c();
    f.fields.showTunModeTag = true;
    f.fields.showSystemProxyTag = true;
    f.apply();
    // The three tags fit one row of the 550 window: no room for a second.
    EXPECT_DOUBLE_EQ(f.c(), c1);
    EXPECT_EQ(f.host->sheet()->tags()[2]->y(), f.host->sheet()->tags()[0]->y());
    // A sheet so narrow that each takes a row of its own: 24 more per row.
    SheetFixture narrow(someServers(), {.size = QSize(300, 800)});
    narrow.fields.showTunModeTag = true;
    narrow.fields.showSystemProxyTag = true;
    narrow.apply();
    EXPECT_NEAR(narrow.c(), (146.8 + 48) / 800, 1e-9);
    // The sheet was resting at its old collapsed size, so it moves along to the new one.
    EXPECT_DOUBLE_EQ(narrow.size(), narrow.c());
    const std::vector<kit::Tag *> tags = narrow.host->sheet()->tags();
    EXPECT_GT(tags[2]->y(), tags[1]->y());
    EXPECT_GT(tags[1]->y(), tags[0]->y());
    EXPECT_EQ(f.host->sheet()->tags().size(), 3u);
    EXPECT_EQ(f.host->sheet()->tags()[1]->text(), "TUN");
    EXPECT_EQ(f.host->sheet()->tags()[2]->text(), "系统代理");
    // Taking the tags away must lead back to the first size exactly, with the sheet still resting
    // on it.
    f.fields.showTunModeTag = false;
    f.fields.showSystemProxyTag = false;
    f.apply();
    EXPECT_DOUBLE_EQ(f.c(), c1);
    EXPECT_DOUBLE_EQ(f.size(), c1);
    // An expanded sheet stays where it is.
    f.host->sheetController()->jumpTo(0.88);
    // Compact content is lower, 140.2 / 800 = 0.17525. The collapsed size is updated for the next
    // collapse, but an open sheet must not jump under the user.
    f.fields.isCompact = true;
    f.apply();
    EXPECT_NEAR(f.c(), 140.2 / 800, 1e-9);
    EXPECT_DOUBLE_EQ(f.size(), 0.88);
}

TEST(NodeSheetHost, NothingMovesBeforeTheFirstLayout)
{
    ScreenHarness h;
    // Not shown yet: no layout has run.
    ConnectionNodeSheetHost host(new QWidget);
    // Resizing a widget that was never shown doesn't lay it out, so the host still has no
    // collapsed size.
    host.resize(550, 800);
    EXPECT_FALSE(host._sheetReady());
    EXPECT_TRUE(host._isCollapsed());
    EXPECT_FALSE(host._isExpanded());
    EXPECT_EQ(host.lastCollapsedSize(), std::nullopt);
    // There is nothing to animate yet. A move that waited for the first layout would leave its
    // caller hanging if the host were never shown.
    auto expand = test::start(host._expandSheet());
    EXPECT_TRUE(expand->done) << "a move before the first layout ends at once";
    test::start(host._toggleSheet());
    test::start(host._collapseSheet());
    // Without a known height a drag can't be turned into a fraction, so the size must stay 0.
    host.onHandleDragUpdate(-200);
    EXPECT_FALSE(host._handlePointerScroll(60) && host._sheetReady());
    EXPECT_DOUBLE_EQ(host.sheetSize(), 0);
}

// Whoever awaits a move has to be resumed even if the sheet is destroyed halfway; otherwise the
// waiting code would never finish.
TEST(NodeSheetHost, AMoveAwaitedWhenTheSheetGoesEnds)
{
    SheetFixture f(someServers());
    auto expand = test::start(f.host->_expandSheet());
    // Stops in the middle of the move, so that the deletion below really interrupts it.
    f.h.advance(100ms);
    EXPECT_FALSE(expand->done);
    delete f.host;
    f.h.flush();
    EXPECT_TRUE(expand->done);
}

// The screenshots of the sheet: collapsed, and expanded with one group open and latencies.
TEST(NodeSheetScreens, Screenshots)
{
    // Two sizes, two themes and two languages make eight rounds with three pictures each; the name
    // holds all three choices so that none overwrites another.
    for (const QSize size : {QSize(550, 800), QSize(550, 684)}) {
        for (const bool dark : {false, true}) {
            for (const bool english : {false, true}) {
                const QString name = QStringLiteral("node_sheet_%1x%2_%3_%4")
                                         .arg(size.width())
                                         .arg(size.height())
                                         .arg(dark ? "dark" : "light")
                                         .arg(english ? "en" : "zh");
                // Declared before the fixture and so destroyed after it. It keeps the latency
                // requests open until the loop below answers them.
                test::HeldLatencyCore core;
                SheetFixture f(someServers(), {.size = size, .dark = dark, .english = english});
                // 684 is compact, 800 is not, so each window height also shows one of the two
                // layouts.
                f.fields.isCompact = size.height() < 720;
                f.fields.isConnected = true;
                f.fields.showSystemProxyTag = true;
                f.apply();
                f.settle();
                f.h.screenshot(name + "_collapsed");
                EXPECT_TRUE(f.host->_isCollapsed());

                f.h.tap(f.host->sheet()->handle());
                f.settle();
                NodeSelectionList *nodes = f.host->sheet()->nodeList();
                f.h.tap(nodes->testButton());
                // The step is added before the value is used, so the answers are 55, 72, 89 and so
                // on. The first country row therefore shows 55ms below.
                int latency = 38;
                while (core.inFlight() > 0)
                    core.succeed(latency += 17);
                f.h.flush();
                // Every group collapsed, the selected one with its latency.
                f.h.screenshot(name + "_groups_collapsed");
                f.h.tap(nodes->countryRows()[0]->chevron());
                EXPECT_TRUE(f.host->_isExpanded());
                EXPECT_EQ(nodes->countryRows()[0]->latency()->text(), "55ms");
                // The sheet's panel is the surface colour, the background shows above it.
                const QColor panel = f.h.pixel(QPoint(40, size.height() - 30));
                EXPECT_EQ(panel.rgb(), kit::colors().surface.rgb());
                f.h.screenshot(name + "_expanded");
            }
        }
    }
}

} // namespace
} // namespace vorn::app

namespace vorn::app {
namespace {

// Shows how the controller's state becomes the sheet's fields, first for a service that can
// connect, then for one that has expired and one without servers.
TEST(NodeSheetFields, TakenFromTheMainScreensController)
{
    test::ScreenHarness h;
    {
        const auto controller =
            MainScreenState::create(test::appDataOf({"日本 - 01", "美国 - 01"}), test::testService());
        // The second argument is handed through as the compact flag; the rest comes from the
        // controller.
        const ConnectionNodeSheetFields f = nodeSheetFieldsFor(controller, true);
        EXPECT_EQ(f.servers.size(), 2u);
        ASSERT_TRUE(f.selectedServer);
        EXPECT_EQ(f.selectedServer->name, "日本 - 01");
        EXPECT_TRUE(f.canToggleConnection);
        EXPECT_FALSE(f.isBusy);
        EXPECT_EQ(f.proxyMode, "rule");
        EXPECT_TRUE(f.showSystemProxyTag) << "the automatic system proxy is on by default";
        EXPECT_FALSE(f.showTunModeTag);
        EXPECT_TRUE(f.isCompact);

        // A host bound to the controller shows the same.
        ConnectionNodeSheetHost host(controller, QMargins(0, 0, 0, 20));
        EXPECT_EQ(host.fields().servers.size(), 2u);
        EXPECT_EQ(host.sheet()->serverName()->text(), "日本 - 01");
        // Two tags, the mode and the system proxy, because TUN is off.
        EXPECT_EQ(host.sheet()->tags().size(), 2u);
    }
    {
        // An expired service cannot connect; without servers nothing is selected.
        const auto expired = MainScreenState::create(test::appDataOf({"日本 - 01"}, true), test::testService());
        // The server is there, so the expiry alone forbids the toggle.
        EXPECT_FALSE(nodeSheetFieldsFor(expired, false).canToggleConnection);
        const auto empty = MainScreenState::create(test::appDataOf({}), test::testService());
        const ConnectionNodeSheetFields f = nodeSheetFieldsFor(empty, false);
        EXPECT_FALSE(f.selectedServer);
        EXPECT_FALSE(f.canToggleConnection);
    }
}

} // namespace
} // namespace vorn::app
