// The main screen over its connection controller, with the host channels
// scripted: the home tab's rules (traffic, validity, reset chip, compact
// layout), the account card and banner, the single sign-on links, the settings
// rows in both languages, the scrolled title, the update check, the service
// switch's early exits, and screenshots.
#include "app/app_locale.h"
#include "app/auth_service.h"
#include "app/kit/controls.h"
#include "app/kit/draggable_sheet.h"
#include "app/kit/modal.h"
#include "app/kit/navigator.h"
#include "app/kit/theme.h"
#include "app/main.h"
#include "app/main_screen_state.h"
#include "app/screens/app_theme.h"
#include "app/screens/connection_hero_switch.h"
#include "app/screens/connection_node_sheet.h"
#include "app/screens/login_page.h"
#include "app/screens/main_screen.h"
#include "app/screens/mode_selection_drawer.h"
#include "app/screens/plan_selection_drawer.h"
#include "app/screens/settings_tab.h"
#include "app/screens/vpn_home_tab.h"
#include "platform/secure_store.h"
#include "platform/url_opener.h"
#include "tests/support/layout_check.h"
#include "tests/support/screen_harness.h"
#include "tests/unit/app/main_screen_scenario.h"

#include "app/kit/scroll_view.h"
#include "app/kit/tab_view.h"

#include <QTest>

#include <cstdlib>
#include <ctime>

namespace vorn::app {
namespace {

using namespace std::chrono_literals;
using platform::ScriptedAnswer;
using test::runTask;
using test::ScreenHarness;
using test::ScreenOptions;

// Both shorthands pass on the reference that forLanguage() returns, so the texts have to outlive
// the call.
const AppLocalizations &zh()
{
    return AppLocalizations::forLanguage(AppLanguage::zh);
}
const AppLocalizations &en()
{
    return AppLocalizations::forLanguage(AppLanguage::en);
}

// Builds app data through the same fromJson() parsing the app uses: a user with id 7 and a limit
// of 100 bytes, and no servers. A field given as null stays in the JSON as null, which is not the
// same as leaving it out: the validity cases get "Permanent" from a null expired_at and fall back
// to the service's due date without the field.
AppData dataWithUser(const Json &userFields)
{
    Json user = Json::object();
    user["id"] = 7;
    user["transfer_enable"] = 100;
    // The caller's fields are written after the defaults, so a field with the same name, such as
    // transfer_enable, replaces the default.
    for (const auto &[key, value] : userFields.items())
        user[key] = value;
    Json data = Json::object();
    data["user"] = user;
    data["servers"] = Json::array();
    return AppData::fromJson(data);
}

// The scenario's test service with its due date and id replaced. The default id 42 is also the one
// that the sign-on and service switch tests expect; passing 0 makes a service that the links
// refuse as invalid.
MyService serviceDue(const char *nextDueDate, int64_t id = 42)
{
    MyService service = test::testService();
    service.id = id;
    service.nextDueDate = QString::fromUtf8(nextDueDate);
    return service;
}

// A time zone for one test.
class ScopedTimeZone {
public:
    // Instances nest: an inner one saves the outer one's zone, and since locals are destroyed in
    // reverse order, each puts back what it found. TZ belongs to the whole process, so no other
    // thread may read local time meanwhile.
    explicit ScopedTimeZone(const char *zone)
    {
        // getenv() points into the environment, which the setenv() below may change, so the value
        // is copied into a string first.
        if (const char *old = std::getenv("TZ"))
            _old = old;
        setenv("TZ", zone, 1);
        // The C library keeps its own copy of the zone; tzset() makes it read TZ again, here and
        // after the restore.
        tzset();
    }
    ~ScopedTimeZone()
    {
        // A TZ that was not set is removed again instead of being set to an empty text, which the
        // C library treats differently from a missing variable.
        if (_old)
            setenv("TZ", _old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was not set on entry.
    std::optional<std::string> _old;
};

TEST(HomeTabRules, TrafficText)
{
    // Powers of 1024 held as doubles, which represent them exactly: GB is 1024^3 and PB is 1024^5.
    const double KB = 1024, GB = KB * KB * KB, PB = GB * KB * KB;
    // Anything under one byte, negative values included, reads "0 B". Under 10 of a unit there is
    // one decimal, dropped for an exact 1: 1536 / 1024 gives "1.5 KB". The number of decimals is
    // settled before rounding, so 9.96 GB becomes "10.0 GB" while 10 GB is "10 GB". PB is the last
    // unit, so 1024 PB is not carried further.
    const std::pair<double, const char *> cases[] = {
        {0, "0 B"},
        {0.5, "0 B"},
        {-5, "0 B"},
        {1, "1 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1536, "1.5 KB"},
        {9.96 * GB, "10.0 GB"},
        {10 * GB, "10 GB"},
        {1.5 * GB, "1.5 GB"},
        {200 * GB, "200 GB"},
        {1024 * PB, "1024 PB"},
        {4096 * PB, "4096 PB"},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(formatTrafficBytes(bytes), QString::fromUtf8(text)) << bytes;
}

TEST(HomeTabRules, ValidityInBothLanguages)
{
    // Whether a date has passed is judged against this clock, so the results do not change with
    // the day on which the test runs.
    platform::ScopedManualClock clock;
    // 1 January 2025, before every due date below.
    clock->setWallNow(platform::WallTime(std::chrono::seconds(1735689600)));
    // The texts name a calendar day in local time, so the zone is fixed as well; the last checks
    // below change it on purpose.
    ScopedTimeZone utc("UTC");
    const int64_t expiry = 1741478400; // 9 March 2025 00:00 UTC
    struct Case {
        const char *name;
        AppData data;
        MyService service;
        const char *chinese;
        const char *english;
    };
    // The rows also pin down which source wins. A null expired_at beats a due date already past
    // (2020), and an expiry time on the account beats the service's later due date (2030). Only
    // without an expiry time does the due date count: text that is no date is shown as it is, and
    // "<nil>" is treated like a missing date.
    const Case cases[] = {
        {"permanent", dataWithUser({{"expired_at", nullptr}}), serviceDue("2020-01-01"), "永久有效", "Permanent"},
        {"expired", dataWithUser({{"expired_at", 1000}}), serviceDue(""), "已过期", "Expired"},
        {"inactive service", dataWithUser({}),
         [] {
             // The date lies after the clock's present, so only the status can make this service
             // count as expired.
             MyService s = serviceDue("2025-03-09 00:00:00");
             s.status = "Suspended";
             return s;
         }(),
         "已过期", "Expired"},
        {"expiry time", dataWithUser({{"expired_at", expiry}}), serviceDue("2030-01-01"), "2025年3月9日到期",
         "Expires 3/9/2025"},
        {"next due date", dataWithUser({}), serviceDue("2025-03-09 00:00:00"), "2025年3月9日到期", "Expires 3/9/2025"},
        {"due date not a date", dataWithUser({}), serviceDue("soon"), "soon到期", "Expires soon"},
        {"nil due date", dataWithUser({}), serviceDue("<nil>"), "有效期请查看订阅",
         "Check your subscription for validity"},
        {"no due date", dataWithUser({}), serviceDue(""), "有效期请查看订阅", "Check your subscription for validity"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(serviceDueText(c.data, c.service, zh()), QString::fromUtf8(c.chinese)) << c.name;
        EXPECT_EQ(serviceDueText(c.data, c.service, en()), QString::fromUtf8(c.english)) << c.name;
    }

    // A due date in UTC late on the 9th is the 10th east of Greenwich.
    const MyService late = serviceDue("2025-03-09T20:00:00Z");
    // Still under UTC, where 20:00 on the 9th stays on the 9th. In Shanghai, eight hours ahead,
    // the same moment is 04:00 on the 10th.
    EXPECT_EQ(serviceDueText(dataWithUser({}), late, en()), "Expires 3/9/2025");
    // Lives beside the UTC object until the end of the test and is destroyed before it, so the
    // original zone comes back last.
    ScopedTimeZone shanghai("Asia/Shanghai");
    EXPECT_EQ(serviceDueText(dataWithUser({}), late, en()), "Expires 3/10/2025");
    EXPECT_EQ(serviceDueText(dataWithUser({}), late, zh()), "2025年3月10日到期");
}

TEST(HomeTabRules, ResetChipAndCompactLayout)
{
    // Zero days has a text of its own, and no value means no chip at all rather than an empty one.
    EXPECT_EQ(resetChipText(2, zh()), std::optional<QString>("距离重置还有 2 天"));
    EXPECT_EQ(resetChipText(2, en()), std::optional<QString>("2 days until reset"));
    EXPECT_EQ(resetChipText(0, zh()), std::optional<QString>("今天重置流量"));
    EXPECT_EQ(resetChipText(0, en()), std::optional<QString>("Traffic resets today"));
    EXPECT_EQ(resetChipText(std::nullopt, en()), std::nullopt);

    struct Case {
        QSize window;
        QMargins insets;
        bool compact;
    };
    // Two limits are at work. The space left after the top inset and the navigation (50 plus the
    // bottom inset) must reach 540. The window's own height counts too: 679 without insets leaves
    // 629, far more than 540, and is still compact, while 684 is not. The 700 row with 590 left
    // shows that it is not the remaining space that decides there.
    const Case cases[] = {
        {{550, 700}, {0, 120, 0, 0}, true}, // 700 - 120 - 50 < 540
        {{550, 800}, {}, false},
        {{550, 684}, {}, false},
        {{550, 679}, {}, true},
        {{550, 700}, {0, 60, 0, 0}, false}, // 700 - 60 - 50 = 590
        {{550, 800}, {0, 0, 0, 30}, false}, // 800 - 80
        {{550, 680}, {0, 40, 0, 60}, true}, // 680 - 40 - 110 = 530
    };
    for (const Case &c : cases)
        EXPECT_EQ(isCompactViewport(c.window, c.insets), c.compact) << c.window.height() << " top " << c.insets.top();
    // The bar's own 50 plus the bottom inset of 34.
    EXPECT_EQ(bottomNavTotalHeight({0, 0, 0, 34}), 84);
}

TEST(SettingsRules, ScrolledOnlyPastTen)
{
    // The limit itself does not count as scrolled; an offset has to be above 10.
    EXPECT_FALSE(isSettingsOffsetScrolled(0));
    EXPECT_FALSE(isSettingsOffsetScrolled(10));
    EXPECT_TRUE(isSettingsOffsetScrolled(10.5));
}

// ---- Screens over the scripted channels

struct MainScreenTest : test::MainScreenScenario {
    // Created by open(), or by showMain() and showSettings() with open()'s defaults when there is
    // none yet. A test that needs another size, theme or language therefore calls open() first.
    std::unique_ptr<ScreenHarness> h;
    // Collects the links that would go to the browser. The list grows over the whole test, so
    // tests with several taps compare counts before and after.
    platform::ScopedRecordingUrlOpener opener;

    // Starts over with a new window. Pointers to pages and widgets of the earlier harness must not
    // be used after this call.
    void open(bool english = true, bool dark = false, QSize size = {550, 800})
    {
        // The old harness is destroyed before the new one is built; the assignment below alone
        // would have both alive for a moment.
        h.reset();
        ScreenOptions options;
        options.size = size;
        options.dark = dark;
        options.english = english;
        // The harness runs on the scenario's clock, so the window and the code under test share
        // one time.
        options.clock = &*clock;
        h = std::make_unique<ScreenHarness>(options);
    }

    // Puts up a main screen and waits for its bootstrap. The recorded calls and notices are then
    // dropped, so a test sees just what its own steps cause, and a second showMain() in one test
    // begins with empty lists too.
    MainScreen *showMain(AppData data = test::appDataOf({"jp-1", "us-1", "sg-1"}),
                         MyService service = test::testService())
    {
        if (!h)
            open();
        auto *screen = new MainScreen(std::move(data), std::move(service));
        h->setPage(screen);
        run(screen->state().bootstrapFinished());
        h->advance(50ms);
        clearCalls();
        notices.clear();
        return screen;
    }

    // A settings tab of its own with the given values.
    SettingsTab *showSettings(SettingsTabValues values)
    {
        // There is no main screen behind this tab: what its rows do depends on the given values
        // and the stores alone. Notices are not cleared here, unlike in showMain().
        if (!h)
            open();
        auto *tab = new SettingsTab;
        tab->setValues(std::move(values));
        h->setPage(tab);
        return tab;
    }

    // A point of the power dial's fill, beside its icon, in window coordinates.
    QPoint dialProbe(MainScreen *screen) const
    {
        // The centre holds the icon, so the point is moved right by a fifth of the width: 40
        // pixels on a dial 200 wide, well inside its radius of 100.
        QWidget *dial = screen->homeTab()->background()->heroSwitch()->body()->dial();
        const QPoint centre = dial->mapTo(h->shell(), dial->rect().center());
        return centre + QPoint(dial->width() / 5, 0);
    }

    void storeToken(const QString &token) { runTask(saveAccountSessionToken(token)); }

    // Settling lets the work started by the tap go as far as it can; a call that is held stays
    // parked, and the row can be examined in that state.
    void tapRow(SettingsTab *tab, SettingsTab::Row row)
    {
        h->tap(tab->tile(row));
        settle();
    }
};

// Where a page that comes in has arrived, the window shows that page as it
// looks at rest, never the page beneath it: on sign-in (the sign-in page
// replaced by the main screen), registration (pushed over the sign-in page)
// and sign-out (everything replaced by a new sign-in page).
TEST_F(MainScreenTest, APageSlidingInCoversThePageBeneathIt)
{
    open(false);
    kit::Navigator *navigator = h->shell()->navigator();
    h->setPage(new AppPrivacyGate);
    h->advance(500ms);
    // `moving`: a part of the entering page that animates on its own.
    const auto expectCovers = [&](const char *what, QWidget *entering, QWidget *moving = nullptr) {
        SCOPED_TRACE(what);
        // Far enough into the transition for the page to have passed the middle of the 550 wide
        // window, yet not at rest. The assertions below check exactly that, since a frame taken
        // too early would leave few columns to compare.
        h->advance(120ms);
        ASSERT_TRUE(navigator->isTransitioning());
        const QImage mid = h->grab();
        const int x0 = entering->x();
        ASSERT_GT(x0, 0);
        ASSERT_LT(x0, 275);
        h->advance(500ms);
        ASSERT_FALSE(navigator->isTransitioning());
        // The second frame of the same page, taken after the transition, is the reference, so no
        // stored image is needed.
        const QImage rest = h->grab();
        // The entering part of the frame against the page at rest.
        const QRect skipped = moving ? QRect(moving->mapTo(entering, QPoint(0, 0)), moving->size()) : QRect();
        int differing = 0;
        int total = 0;
        for (int y = 0; y < mid.height(); ++y) {
            // Columns left of x0 are left out: there the page beneath may rightly still be seen.
            for (int x = x0; x < mid.width(); ++x) {
                // The skipped rectangle is in the entering page's coordinates, so the window
                // column is shifted back by x0 first. Without a moving part the rectangle is empty
                // and skips nothing.
                if (skipped.contains(x - x0, y))
                    continue;
                ++total;
                const QColor a = mid.pixelColor(x, y);
                // The page is displaced by x0 in the middle frame: with x0 at 100, window column
                // 300 shows what column 200 shows at rest.
                const QColor b = rest.pixelColor(x - x0, y);
                // The three channel differences are added up, and a sum of up to 24 passes as the
                // same colour, which leaves room for slight blending differences.
                if (std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 24)
                    ++differing;
            }
        }
        // Under one percent may differ: with x0 at 100 in a 550 x 800 window, 360000 pixels are
        // compared and fewer than 3600 may be off.
        EXPECT_LT(differing, total / 100) << differing << " of " << total << " pixels show another page";
    };

    auto *registration = new RegisterPage;
    navigator->pushPage(registration);
    expectCovers("registration", registration);
    navigator->pop();
    // The pop has its own transition, which must be over before the next page comes in, or the
    // measured frame would mix the two.
    h->advance(500ms);

    auto *screen = new MainScreen(test::appDataOf({"jp-1", "us-1", "sg-1"}), test::testService());
    navigator->replaceAll(screen);
    // The connection switch is left out of the comparison, as it keeps animating and looks
    // different in the two frames even when the page covers properly.
    expectCovers("sign-in", screen, screen->homeTab()->background()->heroSwitch());
    run(screen->state().bootstrapFinished());
    h->advance(500ms);

    auto *signIn = new AppPrivacyGate;
    navigator->replaceAll(signIn);
    expectCovers("sign-out", signIn);
}

// At every height that a window can get (a screen's visible area may be
// lower than 684), without and with a banner of two lines, the switch's dial
// lies wholly in view above the node sheet, however small, and the status
// line under it; at the default size, where the formula's dial fits the
// space under the free band, it has that size.
TEST_F(MainScreenTest, TheSwitchsDialAndStatusLineStayInViewAtEveryWindowHeight)
{
    for (const bool banner : {false, true}) {
        for (const int height : {460, 500, 540, 584, 600, 640, 684, 720, 760, 800}) {
            SCOPED_TRACE(testing::Message() << "550 x " << height << (banner ? " with the banner" : ""));
            // The window size is fixed when the harness is built, so each height needs a new one.
            open(false, false, QSize(550, height));
            Json json = test::appDataJson({"jp-1", "us-1", "sg-1"});
            json["user"]["transfer_enable"] = 200LL * 1024 * 1024 * 1024;
            json["user"]["expired_at"] = 4102444800;
            if (banner)
                json["announcement"] = Json{{"text", "欢迎使用演示服务：这里的每个节点都是本机的替身，可以随意尝试，"
                                                     "流量不会离开这台机器。"},
                                            {"url", "https://example.com"}};
            MainScreen *screen = showMain(AppData::fromJson(json));
            ConnectionHeroSwitch *sw = screen->homeTab()->background()->heroSwitch();
            ConnectionHeroSwitchBody *body = sw->body();
            ASSERT_NE(body, nullptr);
            PowerDial *dial = body->dial();
            // dialRect() is the drawn circle in the dial's own coordinates; it is moved to window
            // coordinates so that it can be compared with the sheet and the status line.
            const QRectF circle = dial->dialRect().translated(dial->mapTo(h->shell(), QPoint(0, 0)));
            const QRect status(body->statusLabel()->mapTo(h->shell(), QPoint(0, 0)), body->statusLabel()->size());
            const int sheetTop = screen->homeTab()->sheetHost()->draggableSheet()->mapTo(h->shell(), QPoint(0, 0)).y();
            // The sheet lies over the switch without clipping it, so the visible part of the body
            // is also cut at the sheet's top edge.
            const QRect inView = test::visibleRectInWindow(body) & QRect(0, 0, 550, sheetTop);
            // A lower bound of its own, because a dial shrunk to a few pixels would easily fit the
            // visible area.
            EXPECT_GE(circle.width(), 24);
            EXPECT_TRUE(QRectF(inView).contains(circle)) << "dial " << circle.toRect() << " in " << inView;
            EXPECT_TRUE(inView.contains(status)) << "status " << status << " in " << inView;
            if (height == 800) {
                // The space that the switch is given: under the band of 40
                // (and the column's gap of 12), over the banner or the card.
                const int spaceBottom = sw->mapTo(h->shell(), QPoint(0, sw->height())).y();
                const double space = std::min<double>(sw->width(), spaceBottom - 52);
                // The dial takes 0.58 of the smaller side, kept between 128 and 210: a space of
                // 300 gives 174, one under about 221 gives 128 and one over about 362 gives 210.
                EXPECT_NEAR(circle.width(), std::clamp(0.58 * space, 128.0, 210.0), 0.01);
            }
        }
    }
}

// The card subtracts both u and d from the limit: 200 - 20 - 25 leaves 155 GB. The bar shows the
// share that remains, 155 / 200 = 0.775, not the share used.
TEST_F(MainScreenTest, AccountCardShowsTheAccountsData)
{
    Json json = test::appDataJson({"jp-1"});
    json["user"]["transfer_enable"] = 200LL * 1024 * 1024 * 1024;
    json["user"]["u"] = 20LL * 1024 * 1024 * 1024;
    json["user"]["d"] = 25LL * 1024 * 1024 * 1024;
    json["user"]["expired_at"] = 1000; // long past
    MainScreen *screen = showMain(AppData::fromJson(json));
    AccountCard *card = screen->homeTab()->background()->card();
    EXPECT_EQ(card->remainingLabel()->text(), "155 GB");
    EXPECT_EQ(card->monthlyLabel()->text(), "Monthly total 200 GB");
    EXPECT_EQ(card->monthlyLabel()->maxLines(), 2) << "at most two lines, cut with an ellipsis";
    EXPECT_NEAR(card->progressBar()->value(), 155.0 / 200.0, 1e-9);
    EXPECT_EQ(card->validityLabel()->text(), "Expired");
    EXPECT_EQ(card->validityLabel()->textColor(), QColor(0xFF, 0x3B, 0x30));
    EXPECT_TRUE(card->renewButton()->isVisible());
    EXPECT_TRUE(card->resetButton()->isVisible());
    // An expired service cannot connect: the switch is off while disconnected.
    EXPECT_FALSE(screen->homeTab()->canToggleConnection());

    // Permanent: no links, the validity in the text colour.
    MainScreen *permanent = showMain(test::appDataOf({"jp-1"}));
    // The second showMain() replaced the page, so the checks from here on go through the new
    // screen's card and no longer through the first one.
    AccountCard *permanentCard = permanent->homeTab()->background()->card();
    EXPECT_EQ(permanentCard->validityLabel()->text(), "Permanent");
    EXPECT_EQ(permanentCard->validityLabel()->textColor(), kit::colors().textPrimary);
    EXPECT_FALSE(permanentCard->renewButton()->isVisible());
    EXPECT_FALSE(permanentCard->resetButton()->isVisible());
    EXPECT_FALSE(permanentCard->resetChip()->isVisible());
    EXPECT_TRUE(permanent->homeTab()->canToggleConnection());
    EXPECT_EQ(permanentCard->serviceTitleLabel()->text(), test::testService().title());
}

TEST_F(MainScreenTest, TabsKeepTheirStateAndTheNavigationFollows)
{
    MainScreen *screen = showMain();
    // The same 50 that bottomNavTotalHeight() adds to the bottom inset.
    EXPECT_EQ(screen->tabs()->bar()->height(), 50);
    EXPECT_TRUE(screen->homeTab()->isVisible());
    h->tapText("Settings");
    EXPECT_EQ(screen->currentTabIndex(), 1);
    EXPECT_TRUE(screen->settingsTab()->isVisible());
    EXPECT_FALSE(screen->homeTab()->isVisible());
    // The same tabs, not new ones, after switching back and forth.
    SettingsTab *settings = screen->settingsTab();
    h->tapText("Connect");
    h->tapText("Settings");
    EXPECT_EQ(screen->settingsTab(), settings);
    EXPECT_EQ(screen->currentTabIndex(), 1);
}

TEST_F(MainScreenTest, SwitchTapConnectsAndTheCardDoesNotRepaintWhileTheSwitchAnimates)
{
    MainScreen *screen = showMain();
    AccountCard *card = screen->homeTab()->background()->card();
    // Lets the painting that follows the page's appearance finish before the count is taken.
    h->advance(100ms);
    const int paints = card->paintCount();
    ConnectionHeroSwitchBody *body = screen->homeTab()->background()->heroSwitch()->body();
    ASSERT_NE(body, nullptr);
    // Twenty steps of 16 ms, about a third of a second at the pace of a normal display, while the
    // switch animates. The count must stay equal, so a single extra repaint of the card fails the
    // test.
    for (int i = 0; i < 20; ++i)
        h->advance(16ms);
    EXPECT_EQ(card->paintCount(), paints);
    h->tap(body->dial());
    run(screen->state().bootstrapFinished());
    settle(2s);
    EXPECT_TRUE(screen->state().isConnected());
    // No node was picked in the test, so the connection goes to jp-1, the first in the list.
    EXPECT_EQ(argumentOf(core, "connect", "tag"), "jp-1");
    // The dial turned busy and Qt handed its focus on: after the click nothing
    // draws a focus ring and the collapsed sheet still shows its top.
    for (const kit::Button *button : screen->findChildren<kit::Button *>())
        EXPECT_FALSE(button->showsFocusRing())
            << button->metaObject()->className() << " " << button->text().toStdString();
    EXPECT_EQ(screen->homeTab()->sheetHost()->sheet()->scrollView()->offset(), 0);
}

// A keyboard user connects with Space on the dial: the dial keeps the focus
// while it is busy, so the focus does not jump into the node sheet's list (its
// scroll view would follow it and hide the connection section).
TEST_F(MainScreenTest, TheDialKeepsTheKeyboardFocusWhileItConnects)
{
    MainScreen *screen = showMain();
    run(screen->state().bootstrapFinished());
    settle(1s);
    QWidget *dial = screen->homeTab()->background()->heroSwitch()->body()->dial();
    // The reason matters: focus that arrives by Tab is keyboard focus, as opposed to focus from a
    // click.
    dial->setFocus(Qt::TabFocusReason);
    QTest::keyClick(dial, Qt::Key_Space);
    // Either state is accepted, as the scripted connection may already be complete when the key
    // event returns. The focus is checked here and again once all has settled, because it could be
    // lost at either point.
    EXPECT_TRUE(screen->state().isConnecting() || screen->state().isConnected());
    EXPECT_TRUE(dial->hasFocus());
    settle(2s);
    EXPECT_TRUE(screen->state().isConnected());
    EXPECT_TRUE(dial->hasFocus());
    EXPECT_EQ(screen->homeTab()->sheetHost()->sheet()->scrollView()->offset(), 0);
}

// The chevron only tells that there is some link; whether it may be opened is decided on the tap.
// A link that is not a web address therefore shows the chevron and answers with a notice, while a
// banner without a link stays silent.
TEST_F(MainScreenTest, BannerOpensOnlyItsWebLink)
{
    struct Case {
        const char *url;
        bool chevron;
        size_t opened;
        const char *notice;
    };
    const Case cases[] = {
        {"https://example.com/news", true, 1, nullptr},
        {"", false, 0, nullptr},
        {"javascript:alert(1)", true, 0, "Invalid link"},
        {"file:///etc/passwd", true, 0, "Invalid link"},
    };
    for (const Case &c : cases) {
        Json json = test::appDataJson({"jp-1"});
        json["announcement"] = Json{{"text", "News of the day"}, {"url", c.url}};
        MainScreen *screen = showMain(AppData::fromJson(json));
        AnnouncementBanner *banner = screen->homeTab()->background()->banner();
        ASSERT_TRUE(banner->isVisible()) << c.url;
        EXPECT_EQ(banner->textLabel()->text(), "News of the day");
        EXPECT_EQ(banner->chevron()->isVisible(), c.chevron) << c.url;
        // The opener's list carries over from the earlier cases, so only the growth caused by this
        // tap is compared.
        const size_t before = opener->opened().size();
        h->tap(banner);
        EXPECT_EQ(opener->opened().size() - before, c.opened) << c.url;
        if (c.notice)
            EXPECT_EQ(notices, std::vector<QString>{QString::fromUtf8(c.notice)}) << c.url;
        else
            EXPECT_TRUE(notices.empty()) << c.url;
    }
}

TEST_F(MainScreenTest, SingleSignOnLinksOfTheCard)
{
    // Service id 0: no call at all.
    MainScreen *screen = showMain(test::appDataOf({"jp-1"}, true), serviceDue("", 0));
    // With a usable token in the store, the service id is the only thing left to refuse the link.
    storeToken("session-1");
    h->tap(screen->homeTab()->background()->card()->renewButton());
    settle();
    EXPECT_EQ(notices, std::vector<QString>{"Current service information is invalid."});
    EXPECT_TRUE(calls().empty());

    // A blank token: the credentials notice, no call.
    screen = showMain(test::appDataOf({"jp-1"}, true));
    storeToken("   ");
    h->tap(screen->homeTab()->background()->card()->resetButton());
    settle();
    EXPECT_EQ(notices, std::vector<QString>{"Your credentials are no longer valid. Please sign in again."});
    EXPECT_TRUE(calls().empty());

    // The renewal path with the service id; the link opens in the browser.
    storeToken("session-1");
    // The answer is JSON within JSON: the outer object carries the HTTP status, and its body is a
    // text that is parsed again for code and redirect_url. That is why the inner quotes are
    // escaped.
    core.answerOnce(
        "request",
        ScriptedAnswer::value(
            R"({"status_code":200,"body":"{\"code\":0,\"data\":{\"redirect_url\":\"https://billing.example/sso?t=1\"}}"})"));
    h->tap(screen->homeTab()->background()->card()->renewButton());
    settle();
    ASSERT_EQ(calls(), (test::Calls{"core.request"}));
    EXPECT_NE(argumentOf(core, "request", "body").find("m=renewal"), std::string::npos);
    EXPECT_NE(argumentOf(core, "request", "body").find("sid=42"), std::string::npos);
    ASSERT_EQ(opener->opened().size(), 1u);
    EXPECT_EQ(opener->opened().back().toString(), "https://billing.example/sso?t=1");

    // The page gone before the answer: the failure shows nothing.
    hold("core.request");
    notices.clear();
    h->tap(screen->homeTab()->background()->card()->resetButton());
    settle();
    ASSERT_EQ(parkedCount(), 1u);
    h->setPage(new QWidget);
    // Cleared once more after the page is gone, so a notice found at the end can only come from
    // the late answer.
    notices.clear();
    core.answerOnce("request", ScriptedAnswer::error("failed", "boom"));
    release(0);
    settle();
    EXPECT_TRUE(notices.empty());
}

TEST_F(MainScreenTest, RefreshFailureNoticeForEveryTapThatBringsNoData)
{
    MainScreen *screen = showMain();
    AccountCard *card = screen->homeTab()->background()->card();
    // Scripted for one call only; the refreshes further down are not affected by it.
    core.answerOnce("getForceAppData", ScriptedAnswer::error("failed", "down"));
    h->tap(card->refreshButton());
    settle();
    EXPECT_EQ(notices, std::vector<QString>{"Refresh failed. Please try again later."});

    // The 60 s poll's refresh is running: the tap's refresh does not run, and
    // says so; the poll's own end says nothing.
    notices.clear();
    hold("core.getForceAppData");
    // Started without waiting for it, since it cannot finish while its call is held. The two
    // assertions that follow make sure it really is in flight; otherwise the tap would simply
    // start a refresh of its own.
    platform::detach(screen->state()._refreshAppDataFromCore(false));
    settle();
    ASSERT_EQ(parkedCount(), 1u);
    ASSERT_TRUE(screen->state().appDataRefreshInFlight());
    h->tap(card->refreshButton());
    settle();
    EXPECT_EQ(notices, std::vector<QString>{"Refresh failed. Please try again later."});
    release(0);
    settle();
    // Still the one notice of the tap: the poll's refresh ended without adding another.
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(MainScreenTest, SettingsRowsInBothLanguages)
{
    // A null trailing text means that the table makes no claim about it. The version row uses
    // this, and its text is compared with the tab's appVersion() after the loop.
    struct Expected {
        SettingsTab::Row row;
        const char *zhTitle, *zhTrailing, *enTitle, *enTrailing;
        bool tappable;
    };
    const Expected rows[] = {
        {SettingsTab::accountInfo, "账号信息", "", "Account info", "", true},
        {SettingsTab::subscription, "订阅管理", "Pro", "Subscription", "Pro", true},
        {SettingsTab::switchService, "切换服务", "", "Switch service", "", true},
        {SettingsTab::currentMode, "当前模式", "规则模式", "Current mode", "Rule mode", true},
        {SettingsTab::advanced, "高级设置", "", "Advanced settings", "", true},
        {SettingsTab::customRules, "自定义规则", "未配置", "Custom rules", "Not configured", true},
        {SettingsTab::appearance, "外观", "跟随系统", "Appearance", "System", true},
        {SettingsTab::language, "语言", "跟随系统", "Language", "System", true},
        {SettingsTab::contactSupport, "联系客服", "", "Contact support", "", true},
        {SettingsTab::checkUpdates, "检查更新", "", "Check for updates", "", true},
        {SettingsTab::currentVersion, "当前版本", nullptr, "Current version", nullptr, false},
    };
    for (const bool english : {false, true}) {
        // The language is chosen when the harness is built, so each one gets a new window and a
        // new main screen.
        open(english);
        MainScreen *screen = showMain();
        SettingsTab *tab = screen->settingsTab();
        ASSERT_EQ(tab->tile(SettingsTab::subscription)->trailingText(), test::testService().title());
        for (const Expected &row : rows) {
            SettingsTile *tile = tab->tile(row.row);
            EXPECT_EQ(tile->title(), QString::fromUtf8(english ? row.enTitle : row.zhTitle));
            // The subscription row is left out here, as its trailing text is the service's title,
            // which was compared above with the service itself.
            if (row.row != SettingsTab::subscription && (english ? row.enTrailing : row.zhTrailing)) {
                EXPECT_EQ(tile->trailingText(), QString::fromUtf8(english ? row.enTrailing : row.zhTrailing))
                    << row.enTitle;
            }
            EXPECT_EQ(tile->isTappable(), row.tappable);
        }
        EXPECT_EQ(tab->tile(SettingsTab::currentVersion)->trailingText(), tab->appVersion());
        EXPECT_EQ(static_cast<QAbstractButton *>(tab->signOutButton())->text(), english ? "Sign out" : "退出登录");
    }
    // The trailing texts follow a theme change and a rules change at once.
    MainScreen *screen = showMain();
    // The harness is still the one from the loop's last pass, so the texts expected below are the
    // English ones.
    SettingsTab *tab = screen->settingsTab();
    runTask(AppThemeController::instance().setThemeMode(ThemeMode::dark));
    EXPECT_EQ(tab->tile(SettingsTab::appearance)->trailingText(), "Dark");
    // The theme controller is shared by the process; going back to the system setting keeps the
    // dark theme from leaking into later tests.
    runTask(AppThemeController::instance().setThemeMode(ThemeMode::system));
    // The count covers all the lists together: two entries in the first and one in the third make
    // "3 rules".
    screen->state()._onRoutingRulesChanged(RoutingRules({"a.example", "b.example"}, {}, {"10.0.0.0/8"}, {}));
    EXPECT_EQ(tab->tile(SettingsTab::customRules)->trailingText(), "3 rules");
}

TEST_F(MainScreenTest, ScrolledTitleFadesItsBackdropIn)
{
    // Lower than the default window, so that the settings list has something to scroll. The
    // assertion on maxOffset() guards this: if the offset could not reach 10.5, the checks below
    // would prove nothing.
    open(true, false, {550, 684});
    MainScreen *screen = showMain();
    h->tapText("Settings");
    SettingsTab *tab = screen->settingsTab();
    kit::ScrollView *list = tab->scrollView();
    ASSERT_GT(list->maxOffset(), 11) << "the list must be taller than the window";
    list->setOffset(10);
    EXPECT_FALSE(screen->isSettingsScrolled());
    list->setOffset(10.5);
    EXPECT_TRUE(screen->isSettingsScrolled());
    // Caught halfway: the fade must be under way after 125 ms and complete after 275 ms in total.
    h->advance(125ms);
    EXPECT_GT(tab->backdropOpacity(), 0.0);
    EXPECT_LT(tab->backdropOpacity(), 1.0);
    h->advance(150ms);
    EXPECT_DOUBLE_EQ(tab->backdropOpacity(), 1.0);
    // The scroll survives a tab change.
    h->tapText("Connect");
    h->tapText("Settings");
    EXPECT_EQ(list->offset(), 10.5);
    list->setOffset(0);
    h->advance(300ms);
    EXPECT_FALSE(screen->isSettingsScrolled());
    EXPECT_DOUBLE_EQ(tab->backdropOpacity(), 0.0);
}

TEST_F(MainScreenTest, SettingsLinksAndTheServiceSwitchsEarlyExits)
{
    SettingsTabValues values;
    // With id 0 the subscription row has to stop before it asks the core for a link.
    values.service = serviceDue("", 0);
    int prepared = 0;
    bool prepareAnswer = false;
    // Counts its runs and gives the answer of the moment. Both variables are captured by
    // reference, so changing prepareAnswer later in the test changes the outcome of the next tap
    // without setting the values again.
    values.onPrepareForPlanSwitch = [&]() -> QCoro::Task<bool> {
        ++prepared;
        co_return prepareAnswer;
    };
    SettingsTab *tab = showSettings(values);

    tapRow(tab, SettingsTab::subscription);
    EXPECT_EQ(notices, std::vector<QString>{"Current service information is invalid."});
    notices.clear();
    // No session token has been stored in this test, so this row stops at the credentials.
    tapRow(tab, SettingsTab::accountInfo);
    EXPECT_EQ(notices, std::vector<QString>{"Your credentials are no longer valid. Please sign in again."});
    EXPECT_TRUE(calls().empty());

    // The mode row opens the proxy-mode sheet on the current mode.
    tapRow(tab, SettingsTab::currentMode);
    h->advance(300ms);
    auto *modes = h->shell()->findChild<ModeSelectionSheet *>();
    ASSERT_NE(modes, nullptr);
    EXPECT_EQ(modes->chosenMode(), "rule");
    // The sheet has to be gone before the next row is tapped, as it lies over the tab.
    kit::closeModal(modes);
    h->advance(300ms);

    // The disconnect step refuses: nothing more, no notice.
    notices.clear();
    tapRow(tab, SettingsTab::switchService);
    EXPECT_EQ(prepared, 1);
    EXPECT_TRUE(notices.empty());

    // The disconnect step now agrees, and the switch goes on to the stored list, which this test
    // has not written yet.
    prepareAnswer = true;
    tapRow(tab, SettingsTab::switchService);
    EXPECT_EQ(notices, std::vector<QString>{"No other services available. Please sign in again."});
    notices.clear();
    // A list with a single service counts as having no other, even though its id 42 is not the
    // tab's id 0.
    runTask(saveMyServices({test::testService()}));
    tapRow(tab, SettingsTab::switchService);
    // Three taps, three runs: the disconnect step comes before the stored list is looked at, even
    // when the list then offers nothing.
    EXPECT_EQ(prepared, 3);
    EXPECT_EQ(notices, std::vector<QString>{"No other services under this account."});
    EXPECT_TRUE(calls().empty());

    // What the stored list holds decides the text: an empty text, an empty
    // list, a text that is not a list.
    const std::pair<const char *, const char *> stored[] = {
        {"", "No other services available. Please sign in again."},
        {"[]", "No other services under this account."},
        {"{not json", "Failed to switch service. Please try again."},
        {"{\"id\":1}", "Failed to switch service. Please try again."},
    };
    for (const auto &[text, notice] : stored) {
        notices.clear();
        // Written straight to the store, past saveMyServices(), which could not produce text that
        // fails to parse as a list.
        runTask(platform::secureStore().write("my_services", QString::fromUtf8(text)));
        tapRow(tab, SettingsTab::switchService);
        EXPECT_EQ(notices, std::vector<QString>{QString::fromUtf8(notice)}) << text;
    }
    // None of the early exits may have opened the sheet for choosing a service.
    EXPECT_EQ(h->shell()->findChild<PlanSelectionSheet *>(), nullptr);
}

TEST_F(MainScreenTest, UpdateCheckRunsOnceAndShowsCheckingMeanwhile)
{
    SettingsTab *tab = showSettings({});
    // Holding the request keeps the first check unfinished, so the second tap falls into a running
    // check and must not send another.
    hold("core.request");
    tapRow(tab, SettingsTab::checkUpdates);
    tapRow(tab, SettingsTab::checkUpdates);
    EXPECT_EQ(calls(), (test::Calls{"core.request"}));
    EXPECT_TRUE(tab->isCheckingForUpdates());
    EXPECT_EQ(tab->tile(SettingsTab::checkUpdates)->trailingText(), "Checking…");
    // The answer can be scripted after the call was made, because a held call takes its answer
    // when it is released.
    core.answerOnce(
        "request",
        ScriptedAnswer::value(R"({"status_code":200,"body":"{\"code\":0,\"data\":{\"update_available\":false}}"})"));
    release(0);
    settle();
    EXPECT_FALSE(tab->isCheckingForUpdates());
    EXPECT_EQ(tab->tile(SettingsTab::checkUpdates)->trailingText(), "");
    EXPECT_EQ(notices, std::vector<QString>{"You are on the latest version"});

    // An update: the row keeps "Checking…" while the dialog stands.
    notices.clear();
    // Ends the hold, so that the next check gets its answer straight away.
    journal->held.clear();
    core.answerOnce(
        "request",
        ScriptedAnswer::value(
            R"({"status_code":200,"body":"{\"code\":0,\"data\":{\"update_available\":true,\"latest_version\":\"9.9\",\"download_url\":\"https://example.com/d\"}}"})"));
    tapRow(tab, SettingsTab::checkUpdates);
    h->advance(300ms);
    ASSERT_NE(h->findText("Update available"), nullptr);
    EXPECT_TRUE(tab->isCheckingForUpdates());
    EXPECT_EQ(tab->tile(SettingsTab::checkUpdates)->trailingText(), "Checking…");
    static_cast<QAbstractButton *>(h->findText("Later"))->click();
    settle();
    h->advance(300ms);
    // The flag covers the dialog as well as the request, and it falls only after the dialog has
    // been answered.
    EXPECT_FALSE(tab->isCheckingForUpdates());
    EXPECT_TRUE(notices.empty());

    // A failed check: its own message; the flag is cleared.
    notices.clear();
    journal->held.clear();
    core.answerOnce("request", ScriptedAnswer::value(R"({"status_code":500,"body":"{}"})"));
    tapRow(tab, SettingsTab::checkUpdates);
    EXPECT_FALSE(tab->isCheckingForUpdates());
    ASSERT_EQ(notices.size(), 1u);
}

// Three runs of the same switch, differing in what happens while the chosen service loads: the
// sheet is dismissed, the load completes, or the user signs out. The token the core received last
// tells which service it stands on, access-42 for the current one and access-43 for the other.
TEST_F(MainScreenTest, ServiceSwitchReplacesTheScreenOrLeavesEverythingOnTheOldService)
{
    MyService other = test::testService();
    other.id = 43;
    other.serviceName = "Max";
    other.accessToken = "access-43";
    core.answer("setAccessToken", ScriptedAnswer::value(""));
    runTask(saveMyServices({test::testService(), other}));
    // The saved service is what a switch has to change and an abandoned one has to leave alone, so
    // it starts out as the current service.
    runTask(saveSavedService(test::testService()));
    // Reads through the optional without checking it, so it may be used only while a service is
    // stored; after the sign-out the test asks has_value() instead.
    const auto savedId = [&] { return runTask(loadSavedService())->id; };

    // Confirms the other service in the sheet and holds its load.
    PlanSelectionSheet *sheet = nullptr;
    const auto confirmOtherAndHoldItsLoad = [&](MainScreen *on) {
        h->tap(on->settingsTab()->tile(SettingsTab::switchService));
        settle();
        sheet = h->shell()->findChild<PlanSelectionSheet *>();
        ASSERT_NE(sheet, nullptr);
        // Index 1 is the second entry of the list saved above, the service with id 43.
        sheet->choose(1);
        // Set just before the confirmation, so that the parked call is the chosen service's load
        // and no earlier one.
        hold("core.getForceAppData");
        h->tap(sheet->confirmButton());
        settle();
        ASSERT_EQ(parkedCount(), 1u);
        // The core already has the new token while the load is still running. This is why an
        // abandoned switch must hand the old one back.
        EXPECT_EQ(argumentOf(core, "setAccessToken", "token"), "access-43");
    };

    // Dismissed while the chosen service loads: the core gets the current
    // service back, the store and the screen stay on it.
    MainScreen *screen = showMain();
    confirmOtherAndHoldItsLoad(screen);
    // A failed assertion in the lambda leaves only the lambda, so the test has to stop itself
    // before it uses a sheet that may be null.
    if (HasFatalFailure())
        return;
    kit::closeModal(sheet);
    h->advance(400ms);
    // The hold is lifted before the release, so that loads which follow are not parked in turn.
    journal->held.clear();
    release(0);
    settle(1s);
    EXPECT_EQ(argumentOf(core, "setAccessToken", "token"), "access-42");
    EXPECT_EQ(savedId(), 42);
    EXPECT_EQ(h->shell()->navigator()->currentPage(), screen);
    EXPECT_EQ(screen->state().service().id, 42);

    // Confirmed: the store learns the new service and a new main screen for it
    // is the only page.
    h->shell()->navigator()->pushPage(new QWidget);
    h->advance(400ms);
    // With a second page on the stack, the depth of 1 expected after the switch shows that
    // everything was replaced, not just the top page.
    ASSERT_EQ(h->shell()->navigator()->depth(), 2);
    // Clicked directly and not tapped through the window, since the page just pushed lies over the
    // settings tab.
    screen->settingsTab()->tile(SettingsTab::switchService)->click();
    settle();
    sheet = h->shell()->findChild<PlanSelectionSheet *>();
    ASSERT_NE(sheet, nullptr);
    sheet->choose(1);
    h->tap(sheet->confirmButton());
    settle(1s);
    h->advance(400ms);
    auto *switched = qobject_cast<MainScreen *>(h->shell()->navigator()->currentPage());
    ASSERT_NE(switched, nullptr);
    // The old screen's pointer serves only as an address here; the page it belonged to has been
    // replaced.
    EXPECT_NE(switched, screen);
    EXPECT_EQ(switched->state().service().id, 43);
    EXPECT_EQ(h->shell()->navigator()->depth(), 1);
    EXPECT_EQ(savedId(), 43);
    EXPECT_EQ(argumentOf(core, "setAccessToken", "token"), "access-43");

    // Signed out while the chosen service loads: the sheet goes with the
    // pages, and the load's end hands the core no token and stores nothing.
    journal->entries.clear();
    journal->parked.clear();
    // performLogout() is given no navigator, so the shared key has to lead to this window's.
    rootNavigatorKey.attach(h->shell()->navigator());
    screen = showMain();
    confirmOtherAndHoldItsLoad(screen);
    if (HasFatalFailure())
        return;
    run(performLogout());
    // Checked before the load is released and again after it: the late end of the load must not
    // put access-43 back into the core.
    EXPECT_EQ(argumentOf(core, "setAccessToken", "token"), "");
    journal->held.clear();
    release(0);
    settle(1s);
    h->advance(400ms);
    // The sheet must not survive the pages it was opened over.
    EXPECT_EQ(kit::topModalOf(h->shell()), nullptr);
    EXPECT_EQ(argumentOf(core, "setAccessToken", "token"), "");
    EXPECT_FALSE(runTask(loadSavedService()).has_value());
}

// Four passes, one for each theme and language, with four images each. Besides the images, the
// dial's fill is compared with the theme's colours: the surface colour when idle, the primary
// colour when connected.
TEST_F(MainScreenTest, Screenshots)
{
    for (const bool dark : {false, true}) {
        for (const bool english : {false, true}) {
            // Gives names such as main_home_idle_dark_en, so the passes do not overwrite each
            // other's images.
            const QString suffix = QString(dark ? "_dark" : "_light") + (english ? "_en" : "_zh");
            open(english, dark);
            Json json = test::appDataJson({"jp-1", "us-1"});
            json["user"]["transfer_enable"] = 200LL * 1024 * 1024 * 1024;
            json["user"]["u"] = 45LL * 1024 * 1024 * 1024;
            json["user"]["expired_at"] = 4102444800; // 2100
            json["announcement"] = Json{{"text", english ? "Welcome to the demo service" : "欢迎使用演示服务"},
                                        {"url", "https://example.com"}};
            MainScreen *screen = showMain(AppData::fromJson(json));
            h->advance(500ms);
            h->screenshot("main_home_idle" + suffix);
            // kit::colors() belongs to the theme in force, so the same line holds for the light
            // and the dark pass.
            EXPECT_EQ(h->pixel(dialProbe(screen)), kit::colors().surface);
            run(screen->state()._toggleConnection("jp-1"));
            h->advance(500ms);
            ASSERT_TRUE(screen->state().isConnected());
            h->screenshot("main_home_connected" + suffix);
            EXPECT_EQ(h->pixel(dialProbe(screen)), kit::colors().primary);
            h->tapText(english ? "Settings" : "设置");
            h->advance(300ms);
            h->screenshot("main_settings" + suffix);
            run(screen->state()._toggleConnection("jp-1"));

            // The service has the usual id and no due date, so "Expired" comes from the account's
            // data alone.
            MainScreen *expired = showMain(test::appDataOf({"jp-1"}, true), serviceDue("", 42));
            h->advance(500ms);
            EXPECT_EQ(expired->homeTab()->background()->card()->validityLabel()->text(),
                      english ? "Expired" : "已过期");
            h->screenshot("main_home_expired" + suffix);
        }
    }
}

} // namespace
} // namespace vorn::app
