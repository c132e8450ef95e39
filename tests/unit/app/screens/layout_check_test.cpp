// The layout of every page, sheet and dialog as a person sees it: in Chinese
// and English, light and dark, at 550 × 800 (the default), 684, 640 and 584
// (the windows of screens lower than 816). Each state is laid out at rest and
// judged by test::layoutFaults (every text that is drawn cut where the screen
// does not ask for the cut, widgets outside their parent or the window,
// overlapping controls), and the home tab also by what must stay in view: the
// switch's dial and status line above the node sheet, and the collapsed sheet
// showing its connection section and nothing below it. The states: the home
// tab idle, connecting, connected, in TUN mode, expired, permanent, without
// servers, refreshing, with its node groups open showing latencies and tests
// running; the settings tab, its pages and sheets, the sheets' loading and
// error states, the dialogs.
#include "app/auth_service.h"
#include "app/kit/alert_dialog.h"
#include "app/kit/controls.h"
#include "app/kit/draggable_sheet.h"
#include "app/kit/modal.h"
#include "app/kit/navigator.h"
#include "app/main.h"
#include "app/main_screen_state.h"
#include "app/screens/advanced_settings_page.h"
#include "app/screens/app_pickers.h"
#include "app/screens/app_update_dialog.h"
#include "app/screens/connection_hero_switch.h"
#include "app/screens/connection_node_sheet.h"
#include "app/screens/login_page.h"
#include "app/screens/main_screen.h"
#include "app/screens/mode_selection_drawer.h"
#include "app/screens/node_selection_page.h"
#include "app/screens/plan_selection_drawer.h"
#include "app/screens/routing_rules_page.h"
#include "app/screens/settings_tab.h"
#include "app/screens/vpn_home_tab.h"
#include "tests/support/layout_check.h"
#include "tests/support/screen_harness.h"
#include "tests/unit/app/main_screen_scenario.h"

namespace vorn::app {
namespace {

using namespace std::chrono_literals;
using test::ScreenHarness;
using test::ScreenOptions;

// Builds the app's pages and modals in sixteen looks and holds the resting window against the
// layout checker. The tests of EveryPage get a Look, call open to build the harness for it, put a
// page or modal up and call expectClean, which waits for rest before judging; for the home tab
// expectHomeInView adds measurements of its own. The scenario base supplies the clock and the
// core, whose calls can be held back so that a passing state such as connecting stands still. A
// separate test feeds the checker known faults to show that it finds them.
struct Look {
    bool english;
    bool dark;
    QSize size;
};

// Two languages, two themes and four heights make 16 looks; all share the width of 550.
std::vector<Look> everyLook()
{
    std::vector<Look> looks;
    for (const bool english : {false, true})
        for (const bool dark : {false, true})
            for (const QSize size : {QSize(550, 800), QSize(550, 684), QSize(550, 640), QSize(550, 584)})
                looks.push_back({english, dark, size});
    return looks;
}

MyService serviceNamed(int64_t id, const QString &name, const QString &status)
{
    MyService s = test::testService();
    s.id = id;
    s.serviceName = name;
    s.status = status;
    s.nextDueDate = "2027-03-09 00:00:00";
    s.accessToken = QStringLiteral("access-%1").arg(id);
    return s;
}

struct LayoutCheckTest : test::MainScreenScenario {
    std::unique_ptr<ScreenHarness> h;

    LayoutCheckTest() { core.answer("setAccessToken", platform::ScriptedAnswer::value("")); }
    ~LayoutCheckTest() override
    {
        // The window goes first, while the base's clock and core still exist, and settle then lets
        // the work it left behind run out before they are destroyed.
        h.reset();
        settle();
    }

    void open(const Look &look)
    {
        // The old harness goes before the new one is built; assigning alone would have both
        // windows alive for a moment.
        h.reset();
        ScreenOptions options;
        options.size = look.size;
        options.dark = look.dark;
        options.english = look.english;
        options.clock = &*clock;
        h = std::make_unique<ScreenHarness>(options);
        // The key is shared by the app's code, so navigation that goes through it must reach this
        // harness's navigator and not that of the former one.
        rootNavigatorKey.attach(h->shell()->navigator());
        // Gives names such as en_dark_684, which keep the screenshots of the sixteen looks apart.
        _lookName = QStringLiteral("%1_%2_%3")
                        .arg(look.english ? "en" : "zh", look.dark ? "dark" : "light")
                        .arg(look.size.height());
    }

    // Lets every move end, then judges the window; a named state is also
    // written as a screenshot (build/screenshots/layout_<name>_<look>.png).
    void expectClean(const std::string &what, const QString &screenshot = {})
    {
        // settle lets pending work end, and the 500 ms after it the movements which that work
        // started. The other way round, a sheet could still be on its way when it is judged.
        settle();
        h->advance(500ms);
        const std::vector<std::string> faults = test::layoutFaults(h->shell());
        EXPECT_TRUE(faults.empty()) << what << ":" << test::joined(faults);
        // Written after the check, which does not stop the test, so a faulty state still leaves
        // its picture.
        if (!screenshot.isEmpty())
            h->screenshot(QStringLiteral("layout_%1_%2").arg(screenshot, _lookName));
    }
    QString _lookName;

    void closeModals()
    {
        kit::closeAllModals(h->shell());
        h->advance(500ms);
    }

    kit::Navigator *navigator() const { return h->shell()->navigator(); }

    // The home tab's own promises: the switch's status line lies wholly in
    // view above the node sheet; the collapsed sheet shows its whole
    // connection section and nothing of what lies under it.
    void expectHomeInView(MainScreen *screen, const std::string &what)
    {
        ConnectionHeroSwitchBody *body = screen->homeTab()->background()->heroSwitch()->body();
        ASSERT_NE(body, nullptr) << what;
        const kit::Label *status = body->statusLabel();
        // Where the label would lie if nothing clipped it, in window coordinates; being equal to
        // its visible part means that no edge is cut.
        const QRect statusRect(status->mapTo(h->shell(), QPoint(0, 0)), status->size());
        EXPECT_EQ(test::visibleRectInWindow(status), statusRect) << what << ": the switch's status line is cut";
        ConnectionNodeSheetHost *host = screen->homeTab()->sheetHost();
        const int sheetTop = host->draggableSheet()->mapTo(h->shell(), QPoint(0, 0)).y();
        EXPECT_LE(statusRect.bottom(), sheetTop) << what << ": the node sheet covers the switch's status line";
        const PowerDial *dial = body->dial();
        const QRectF circle = dial->dialRect().translated(dial->mapTo(h->shell(), QPoint(0, 0)));
        // The dial's visible part is limited to the area above the sheet, and the drawn circle
        // must fit in what is left. The room around the circle may be covered; the circle may not.
        EXPECT_TRUE(
            QRectF(test::visibleRectInWindow(dial) & QRect(0, 0, h->shell()->width(), sheetTop)).contains(circle))
            << what << ": the dial " << circle.toRect().y() << "+" << circle.height() << " is cut";
        // These two promises hold for the collapsed sheet alone; an expanded one shows its lower
        // part.
        if (host->_isCollapsed()) {
            const QWidget *section = host->sheet()->connectionSection();
            EXPECT_EQ(test::visibleRectInWindow(section),
                      QRect(section->mapTo(h->shell(), QPoint(0, 0)), section->size()))
                << what << ": the collapsed sheet cuts its connection section";
            // The divider stands for whatever lies under the connection section. It is found by
            // its object name, so renaming it in the sheet stops the test at the assertion.
            const auto *divider = host->sheet()->findChild<QWidget *>(QStringLiteral("sheetDivider"));
            ASSERT_NE(divider, nullptr);
            EXPECT_TRUE(test::visibleRectInWindow(divider).isEmpty())
                << what << ": the collapsed sheet shows what lies under its connection section";
        }
    }
};

// Joins the scenario fixture to a Look parameter. Both of its tests run once for each look, 32
// runs in all.
struct EveryPage : LayoutCheckTest, testing::WithParamInterface<Look> {};

TEST_P(EveryPage, SheetAndDialogIsLaidOutWhole)
{
    const Look &look = GetParam();
    open(look);
    // Picks the wording of the look's language; tapText and findText go by the text shown, so the
    // wrong language would find nothing.
    const auto word = [&](const char *en, const char *zh) { return QString::fromUtf8(look.english ? en : zh); };

    // Sign-in and registration.
    navigator()->replaceAll(new AppPrivacyGate);
    expectClean("sign-in page");
    h->tapText(word("Register now", "立即注册"));
    expectClean("registration page");

    // The main screen, without and with a banner of two lines, idle,
    // connected, connected in TUN mode with the system proxy, expanded.
    for (const bool banner : {false, true}) {
        const std::string home = banner ? "home tab with banner" : "home tab";
        const QString shot = banner ? "home_banner" : "home";
        Json json = test::appDataJson({"jp-1", "us-1", "sg-1"});
        // LL makes the product 64 bits wide: 200 × 1024³ is 214748364800 and would overflow a
        // 32-bit int.
        json["user"]["transfer_enable"] = 200LL * 1024 * 1024 * 1024;
        json["user"]["u"] = 45LL * 1024 * 1024 * 1024;
        json["user"]["expired_at"] = 4102444800;
        if (banner)
            json["announcement"] =
                Json{{"text", look.english ? "Welcome to the demo service: every node here is a local stand-in, so "
                                             "try them all as you like."
                                           : "欢迎使用演示服务：这里的每个节点都是本机的替身，可以随意尝试，"
                                             "流量不会离开这台机器。"},
                     {"url", "https://example.com"}};
        auto *screen = new MainScreen(AppData::fromJson(json), test::testService());
        navigator()->replaceAll(screen);
        // Waits for the screen's own start to end, as the idle state is reached only then.
        run(screen->state().bootstrapFinished());
        expectClean(home + ", idle", shot + "_idle");
        expectHomeInView(screen, home + ", idle");
        // The same call connects here and disconnects further down: it toggles, so a round of the
        // loop needs an even number of them.
        run(screen->state()._toggleConnection("jp-1"));
        ASSERT_TRUE(screen->state().isConnected());
        expectClean(home + ", connected", shot + "_connected");
        expectHomeInView(screen, home + ", connected");
        run(screen->state()._onSystemProxyAutoEnabledChanged(true));
        run(screen->state()._onWintunEnabledChanged(true));
        ASSERT_TRUE(screen->state().showsTunTag());
        expectClean(home + ", TUN mode", shot + "_tun");
        expectHomeInView(screen, home + ", TUN mode");
        run(screen->homeTab()->sheetHost()->_expandSheet());
        expectClean(home + ", node sheet expanded", shot + "_expanded");
        // The way back to idle: collapse, TUN off, disconnect. The settings tab and the next round
        // then start without a live connection.
        run(screen->homeTab()->sheetHost()->_collapseSheet());
        run(screen->state()._onWintunEnabledChanged(false));
        run(screen->state()._toggleConnection("jp-1"));
        h->tapText(word("Settings", "设置"));
        expectClean(home + ", settings tab");
    }

    // The settings tab's pages and sheets.
    auto *screen = qobject_cast<MainScreen *>(navigator()->currentPage());
    // The last screen of the loop is still the current page, and the settings checks go on from
    // its settings tab.
    ASSERT_NE(screen, nullptr);
    SettingsTab *tab = screen->settingsTab();
    tab->tile(SettingsTab::advanced)->click();
    expectClean("advanced settings", "advanced");
    auto *advanced = qobject_cast<AdvancedSettingsPage *>(navigator()->currentPage());
    ASSERT_NE(advanced, nullptr);
    advanced->proxyPortRow()->click();
    expectClean("port sheet");
    // The field is found by the port it shows, so this depends on 7897 being the scenario's port.
    QWidget *portField = h->findText(QStringLiteral("7897"));
    ASSERT_NE(portField, nullptr);
    h->type(portField, QStringLiteral("0"));
    // Makes sure that the error is really shown; otherwise the layout judged next would be that of
    // the plain sheet.
    ASSERT_NE(h->findText(word("Enter a port number between 1 and 65535", "请输入 1-65535 之间的端口号")), nullptr);
    expectClean("port sheet with its range error", "port_error");
    closeModals();
    navigator()->pop();
    tab->tile(SettingsTab::customRules)->click();
    expectClean("custom rules");
    navigator()->pop();
    // Lets the popped page leave before a modal is opened over the tab.
    h->advance(500ms);
    showModeSelectionDrawer(tab, "rule", [](QString) -> QCoro::Task<> { co_return; });
    expectClean("mode sheet");
    closeModals();
    // Waits on a completer that nobody completes, so the loading state lasts until the sheet is
    // closed.
    const PlanLoader never = [](MyService) -> QCoro::Task<AppData> {
        co_await platform::Completer<>().future();
        co_return AppData{};
    };
    test::start(showPlanSelectionDrawer(tab, never,
                                        {serviceNamed(1, "Vorn Basic", "Active"),
                                         serviceNamed(2, "Vorn Pro with a rather long plan name", "Active"),
                                         serviceNamed(3, "Vorn Legacy", "Suspended")}));
    expectClean("service sheet");
    h->tapText(word("Confirm", "确 定"));
    expectClean("service sheet loading");
    closeModals();
    // The co_return after the throw is not reached, but it makes the lambda a coroutine: the
    // exception is then kept in the task and met where the sheet awaits it, instead of leaving the
    // call itself.
    const PlanLoader refused = [&](MyService) -> QCoro::Task<AppData> {
        throw LoginException(word("This service cannot be loaded right now; please pick another one",
                                  "此服务暂时无法加载，请选择其他服务"));
        co_return AppData{};
    };
    test::start(showPlanSelectionDrawer(
        tab, refused,
        {serviceNamed(1, "Vorn Basic", "Active"), serviceNamed(2, "Vorn Pro with a rather long plan name", "Active")}));
    h->advance(500ms);
    h->tapText(word("Confirm", "确 定"));
    settle();
    ASSERT_NE(h->findText(word("This service cannot be loaded right now; please pick another one",
                               "此服务暂时无法加载，请选择其他服务")),
              nullptr);
    expectClean("service sheet with its error", "service_error");
    closeModals();
    test::start(showAppUpdateDialog(
        tab, {.available = true, .latestVersion = "2.4.0", .downloadUrl = "https://example.com/vorn.dmg"}));
    expectClean("update dialog");
    closeModals();
    test::start(showAppUpdateDialog(
        tab,
        {.available = true, .latestVersion = "2.4.0", .downloadUrl = "https://example.com/vorn.dmg", .force = true}));
    expectClean("forced update alert");
    closeModals();
    test::start(showAppThemePicker(tab));
    expectClean("appearance picker");
    closeModals();
    test::start(showAppLanguagePicker(tab));
    expectClean("language picker");
    closeModals();

    // The sign-in page's dialog for an account without services.
    navigator()->replaceAll(new AppPrivacyGate);
    h->advance(500ms);
    test::start(showNoAvailableServicesDialog(navigator()->currentPage(), "session"));
    expectClean("no-services dialog");
    closeModals();
}

// The check itself: a text that does not fit is a fault whoever paints it
// (a label, a button, a tag), unless the screen asks for the cut.
TEST(LayoutCheck, FindsEveryCutTextUnlessTheCutIsAsked)
{
    ScreenHarness h({.english = true});
    auto *page = new QWidget;
    const QString longText = QStringLiteral("A text far too long for the narrow room that it is given here");
    auto *button = new kit::PrimaryButton(longText, page);
    button->setGeometry(10, 10, 120, 40);
    auto *elided = new kit::Label(longText, kit::ColorRole::textPrimary, 14, QFont::Normal, page);
    elided->setElide(true);
    elided->setGeometry(10, 60, 120, 24);
    auto *asked = new kit::Label(longText, kit::ColorRole::textPrimary, 14, QFont::Normal, page);
    asked->setElide(true);
    // The one label that must not be reported: it elides like the one above, and allowing the cut
    // is the whole difference.
    asked->setCutAllowed(true);
    asked->setGeometry(10, 90, 120, 24);
    auto *tag = new kit::Tag(longText, false, page);
    tag->setGeometry(10, 120, 120, 20);
    // Cut in height and not in width: three characters fit in 120 px, but a font of size 22 does
    // not fit in a height of 16.
    auto *low = new kit::Label(QStringLiteral("未连接"), kit::ColorRole::textPrimary, 22, QFont::DemiBold, page);
    low->setGeometry(10, 150, 120, 16);
    h.setPage(page);
    const std::string faults = test::joined(test::layoutFaults(h.shell()));
    EXPECT_NE(faults.find("PrimaryButton"), std::string::npos) << faults;
    EXPECT_NE(faults.find("Tag"), std::string::npos) << faults;
    EXPECT_NE(faults.find("glyphs lie"), std::string::npos) << faults;
    // Four faults, one line break each: the button, the elided label, the tag and the low label. A
    // fifth would mean that the allowed cut was reported.
    EXPECT_EQ(std::count(faults.begin(), faults.end(), '\n'), 4) << faults;
}

// The account of the home tab's states: servers in three countries.
Json homeJson(const Look &look)
{
    // Starts without servers, so the list holds just the six nodes below: three in JP, two in US
    // and one in SG, with ids 1 to 6 that also serve as the sort order.
    Json json = test::appDataJson({});
    struct Node {
        const char *name, *code;
    };
    int id = 1;
    for (const Node &node : {Node{"日本 - 01", "JP"}, Node{"日本 - 02", "JP"}, Node{"日本 - 03", "JP"},
                             Node{"美国 - 01", "US"}, Node{"美国 - 02", "US"}, Node{"新加坡 - 01", "SG"}}) {
        json["servers"].push_back(
            Json{{"id", id}, {"name", node.name}, {"show", 1}, {"sort", id}, {"iso_code", node.code}});
        ++id;
    }
    json["user"]["transfer_enable"] = 200LL * 1024 * 1024 * 1024;
    json["user"]["u"] = 45LL * 1024 * 1024 * 1024;
    json["user"]["expired_at"] = 4102444800;
    json["announcement"] = Json{{"text", look.english ? "Welcome to the demo service: every node here is a local "
                                                        "stand-in, so try them all as you like."
                                                      : "欢迎使用演示服务：这里的每个节点都是本机的替身，可以随意尝试，"
                                                        "流量不会离开这台机器。"},
                                {"url", "https://example.com"}};
    return json;
}

TEST_P(EveryPage, HomeTabInEveryState)
{
    const Look &look = GetParam();
    open(look);
    // Replaces whatever page is up and waits for the new screen's start. A pointer from an earlier
    // call is not to be used after that, so the result takes its place in screen.
    const auto show = [&](const Json &json) {
        auto *screen = new MainScreen(AppData::fromJson(json), test::testService());
        navigator()->replaceAll(screen);
        run(screen->state().bootstrapFinished());
        return screen;
    };

    // The account's own states.
    Json expired = homeJson(look);
    // One field makes the state: 1000 gives an expired account, and null further down a permanent
    // one.
    expired["user"]["expired_at"] = 1000;
    MainScreen *screen = show(expired);
    expectClean("home tab, expired", "home_expired");
    expectHomeInView(screen, "home tab, expired");
    Json permanent = homeJson(look);
    permanent["user"]["expired_at"] = nullptr;
    screen = show(permanent);
    expectClean("home tab, permanent");
    expectHomeInView(screen, "home tab, permanent");
    Json empty = homeJson(look);
    empty["servers"] = Json::array();
    screen = show(empty);
    expectClean("home tab, without servers", "home_empty");
    expectHomeInView(screen, "home tab, without servers");
    run(screen->homeTab()->sheetHost()->_expandSheet());
    expectClean("home tab, without servers, expanded");

    // Refreshing, connecting.
    core.answer("getForceAppData", platform::ScriptedAnswer::value(homeJson(look).dump()));
    screen = show(homeJson(look));
    clearCalls();
    // With the call parked the refresh cannot end, so its state can be judged at rest. It is
    // started and not run, as run would wait for an end that does not come before the release.
    hold("core.getForceAppData");
    test::start(screen->homeTab()->refreshTapped());
    settle();
    ASSERT_TRUE(screen->state().isRefreshingAppData());
    expectClean("home tab, refreshing");
    release(0);
    settle();
    hold("core.connect");
    test::start(screen->state()._toggleConnection("日本 - 01"));
    settle();
    ASSERT_TRUE(screen->state().isConnecting());
    expectClean("home tab, connecting", "home_connecting");
    expectHomeInView(screen, "home tab, connecting");
    // The connect call is the last one parked. The subtraction needs at least one parked call, or
    // the unsigned index would wrap.
    release(parkedCount() - 1);
    settle();
    ASSERT_TRUE(screen->state().isConnected());

    // The node sheet open, every group expanded, latencies known and tests running.
    run(screen->homeTab()->sheetHost()->_expandSheet());
    NodeSelectionList *list = screen->homeTab()->sheetHost()->sheet()->nodeList();
    for (const char *code : {"JP", "US", "SG"})
        list->_toggleCountryExpanded(QString::fromLatin1(code));
    // Each probe now answers 128, so the same 128ms text can be counted wherever a latency is
    // shown.
    core.answer("probeServerLatency", platform::ScriptedAnswer::value(R"({"latency_ms":128})"));
    run(list->_probeCountryGroupLatencies());
    run(list->_probeSingleServerLatency(3));
    // The known latencies shown beside the selected group and on the tested rows.
    ASSERT_GE(h->countText(QStringLiteral("128ms")), 2);
    expectClean("node groups with latencies", "home_latencies");
    // Held only now: the first round had to end for latencies to be there.
    hold("core.probeServerLatency");
    test::start(list->_probeCountryGroupLatencies());
    settle();
    ASSERT_TRUE(list->isProbingAll());
    expectClean("node groups testing");
    // Letting one probe go can let the next one start and park, so the loop goes round until the
    // list stops probing or nothing is held. Leaving it earlier could end the test with calls
    // still parked.
    while (parkedCount() > 0 && list->isProbingAll()) {
        for (size_t i = 0; i < parkedCount(); ++i)
            release(i);
        settle();
    }
}

// The names, such as en_dark_684, must be unique and hold only letters, digits and underscores, or
// GoogleTest refuses them.
INSTANTIATE_TEST_SUITE_P(Looks, EveryPage, testing::ValuesIn(everyLook()),
                         [](const testing::TestParamInfo<Look> &info) {
                             return std::string(info.param.english ? "en" : "zh") +
                                    (info.param.dark ? "_dark_" : "_light_") + std::to_string(info.param.size.height());
                         });

} // namespace
} // namespace vorn::app
