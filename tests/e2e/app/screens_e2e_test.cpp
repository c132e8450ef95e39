// The screens against the real host channels (core, system proxy, VPN tunnel),
// the stand-in core loaded from the built bundle, the demo service with its
// SOCKS5 nodes and the simulated Mac, offscreen in real time:
//   - the main screen with the demo account's data: the switch tapped,
//     connected, the sheet opened, another node chosen, disconnected;
//   - the whole application walked through as a user, from the sign-in page to
//     sign-out, in both languages, both themes and both window heights.
// Every step writes a screenshot to the build tree and is checked by its texts
// and states.
#include "app/app_locale.h"
#include "app/auth_service.h"
#include "app/core_request.h"
#include "app/desktop_prefs.h"
#include "app/kit/controls.h"
#include "app/kit/modal.h"
#include "app/kit/navigator.h"
#include "app/kit/notices.h"
#include "app/kit/tab_view.h"
#include "app/kit/theme.h"
#include "app/main.h"
#include "app/main_screen_state.h"
#include "app/safe_shared_preferences.h"
#include "app/screens/advanced_settings_page.h"
#include "app/screens/app_theme.h"
#include "app/screens/connection_hero_switch.h"
#include "app/screens/connection_node_sheet.h"
#include "app/screens/login_page.h"
#include "app/screens/main_screen.h"
#include "app/screens/node_list_rows.h"
#include "app/screens/node_selection_page.h"
#include "app/screens/plan_selection_drawer.h"
#include "app/screens/routing_rules_page.h"
#include "app/screens/settings_tab.h"
#include "app/screens/vorn_vpn_app.h"
#include "app/screens/vpn_home_tab.h"
#include "app/shell_seams.h"
#include "app/system_proxy.h"
#include "platform/secure_store.h"
#include "platform/system_appearance.h"
#include "tests/sim/service/service_process.h"
#include "tests/support/async_helpers.h"
#include "tests/support/host_channels.h"
#include "tests/support/loopback.h"
#include "tests/support/qt_printers.h"
#include "tests/support/screen_harness.h"
#include "tests/support/sim_mac.h"
#include "tests/support/temp_dir.h"

#include <QPlainTextEdit>
#include <gtest/gtest.h>

using namespace vorn::app;
using namespace std::chrono_literals;
using vorn::test::processEventsUntil;
using vorn::test::runTask;
using vorn::test::ScreenHarness;

namespace {

// One way to show the application: its language, theme and window size. The walk-through runs once
// for each look.
struct Look {
    bool english;
    bool dark;
    QSize size;
    QString name() const
    {
        // For example, English, light and 550 x 800 gives "en_light_800". The width is left out,
        // so looks that differ only in width would share a name.
        return QString(english ? "en" : "zh") + (dark ? "_dark_" : "_light_") + QString::number(size.height());
    }
};

// The simulated Mac comes first because home and tmp are built from its root, and it is destroyed
// last. Unlike the window, the service and the core are started once in the constructor and serve
// all the looks of a test.
struct ScreensEndToEnd : ::testing::Test {
    vorn::test::SimMac sim;
    vorn::test::ScopedEnv home{"HOME", (sim.root() / "Users/me").string()};
    vorn::test::ScopedEnv tmp{"TMPDIR", (sim.root() / "private/tmp").string()};
    vorn::test::TempDir dir{"vorn screens e2e"};
    vorn::platform::ScopedMemorySecureStore secrets;
    std::unique_ptr<vorn::test::ServiceProcess> service;
    std::unique_ptr<vorn::test::ScopedEnv> api;
    // Null while no window is open; closeWindow() and mainScreen() rely on that.
    std::unique_ptr<ScreenHarness> h;
    // Number of the last screenshot. openRoot() sets it back to 0, so each window counts from 01.
    int step = 0;
    QString prefix;

    ScreensEndToEnd()
    {
        // Clears what an earlier test of the same process left behind, before the core starts and
        // a window is built.
        resetSharedPreferencesForTesting();
        DesktopPrefs::resetForTesting();
        CoreRequest::resetForTesting();
        SystemProxy::resetForTesting();
        resetShellSeamsForTesting();
        resetLogoutGuardForTesting();
        AppThemeController::resetForTests();
        AppLocaleController::instance().resetForTesting();
        // Fixes the system's theme and language, so that the results don't depend on the settings
        // of the machine running the test.
        vorn::platform::SystemAppearance::instance().setDarkForTesting(false);
        vorn::platform::SystemAppearance::instance().setUiLanguagesForTesting(QStringList{"zh-CN"});
        // A port of its own, so that tests that connect can run side by side.
        DesktopPrefs::saveProxyPort(vorn::test::freeLoopbackPort());

        service = std::make_unique<vorn::test::ServiceProcess>(dir / "service",
                                                               std::vector<std::string>{"--create-demo-account"});
        EXPECT_TRUE(service->started());
        // Set before the channels are registered and the core is started, so that both find the
        // demo service's address.
        api = std::make_unique<vorn::test::ScopedEnv>("VORN_API_BASE", service->baseUrl());
        vorn::test::registerHostChannels();
        runTask(CoreRequest::startup());
    }

    ~ScreensEndToEnd() override
    {
        // The window goes first: closing it may have to disconnect, which needs the core, the
        // channels and the service still in place.
        closeWindow();
        // An exception leaving a destructor would end the whole process, so a failing stop is
        // swallowed and the resets below still run.
        if (CoreRequest::isStarted()) {
            try {
                runTask(CoreRequest::stop());
            } catch (...) {
            }
        }
        vorn::test::resetHostChannels();
        SystemProxy::resetForTesting();
        CoreRequest::resetForTesting();
        resetShellSeamsForTesting();
        AppThemeController::resetForTests();
        AppLocaleController::instance().resetForTesting();
        // An empty value drops the theme and languages fixed in the constructor, so they don't
        // carry over into later tests.
        vorn::platform::SystemAppearance::instance().setDarkForTesting(std::nullopt);
        vorn::platform::SystemAppearance::instance().setUiLanguagesForTesting(std::nullopt);
        resetSharedPreferencesForTesting();
    }

    // The application root (its sign-in page behind the privacy gate) in a
    // window of the look's size, theme and language.
    void openRoot(const Look &look)
    {
        // The old window is closed before language and theme change, so its widgets don't react to
        // the settings of the next look.
        closeWindow();
        // Language and theme are set before the shell is built, so the first page already appears
        // in them.
        AppLocaleController::instance().setPreference(look.english ? AppLocalePreference::en : AppLocalePreference::zh);
        runTask(AppThemeController::instance().setThemeMode(look.dark ? ThemeMode::dark : ThemeMode::light));
        vorn::test::ScreenOptions options;
        options.size = look.size;
        options.english = look.english;
        options.dark = look.dark;
        // The core and the service work in real time, so the harness has to wait in real time too.
        options.realTime = true;
        options.shell = [] {
            return new VornVpnApp({.home = [] { return new AppPrivacyGate; }, .applyWindowTitle = nullptr});
        };
        // The options must be complete by now, as the harness builds the window from them.
        h = std::make_unique<ScreenHarness>(options);
        prefix = "walk_" + look.name() + "_";
        step = 0;
        settleUi();
    }

    void closeWindow()
    {
        // Makes a second call harmless, and covers the first openRoot() and a test that never
        // opened a window.
        if (!h)
            return;
        // The main screen exists only after sign-in. A live connection is ended through its state
        // while that state still exists, which h.reset() would take away.
        if (MainScreen *screen = mainScreen(); screen && screen->state().isConnected())
            runTask(screen->state()._toggleConnection(QString()));
        h.reset();
        // The condition never holds, so the event loop runs for the full 300 ms and deletions and
        // replies still queued are handled before the next window opens.
        processEventsUntil([] { return false; }, 300ms);
    }

    void settleUi(std::chrono::milliseconds time = 400ms) { h->advance(time); }

    QWidget *currentPage() const { return h->shell()->navigator()->currentPage(); }
    // Gives null when another page lies on top, so it also tells whether the user is back on the
    // main screen.
    MainScreen *mainScreen() const { return h ? qobject_cast<MainScreen *>(currentPage()) : nullptr; }
    LoginPage *loginPage() const
    {
        // The application root shows the sign-in page inside the privacy gate, so the page may be
        // the current one itself or a child of it. Null means neither.
        QWidget *page = currentPage();
        if (auto *login = qobject_cast<LoginPage *>(page))
            return login;
        return page ? page->findChild<LoginPage *>() : nullptr;
    }

    bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit = vorn::test::kStateDeadline)
    {
        // The result is that of the condition alone. The extra 200 ms only let the widgets catch
        // up, so that a text check or screenshot right after it sees the new state.
        const bool held = processEventsUntil(condition, limit);
        settleUi(200ms);
        return held;
    }

    // The notice shown now (for failure messages).
    static std::string noticeNow()
    {
        const auto &current = NoticeArea::instance().current();
        return current ? current->text.toStdString() : std::string("<no notice>");
    }

    // The counter goes up before it is used: the first shot of the English light look becomes
    // "walk_en_light_800_01_signin". The two digits keep the files in order when sorted by name.
    void shot(const QString &name) { h->screenshot(prefix + QString::asprintf("%02d_", ++step) + name); }

    static QString t(const Look &look, const char *english, const char *chinese)
    {
        return QString::fromUtf8(look.english ? english : chinese);
    }

    // Signs in on the sign-in page with the demo account; the main screen.
    MainScreen *signIn(const Look &look)
    {
        LoginPage *page = loginPage();
        // ASSERT_* can't be used in a function that returns a value, so the failure is recorded
        // here and null is returned for the caller to assert on.
        EXPECT_NE(page, nullptr);
        if (!page)
            return nullptr;
        // The form is filled in only after the check for a saved session has ended, as that check
        // could still change the page.
        EXPECT_TRUE(waitFor([&] { return !page->isCheckingSavedSession(); }));
        EXPECT_NE(h->findText(t(look, "Welcome back. Sign in to continue.", "欢迎回来，请登录以继续")), nullptr);
        h->type(page->emailField(), QString::fromStdString(service->demoEmail()));
        h->type(page->passwordField(), QString::fromStdString(service->demoPassword()));
        shot("signin");
        h->tap(page->signInButton());
        // The demo account has several services: the service sheet opens.
        PlanSelectionSheet *plans = nullptr;
        // The sheet appears only after the service has answered, so each round of the wait looks
        // it up anew and leaves the pointer in plans for the steps below.
        EXPECT_TRUE(waitFor([&] {
            plans = h->shell()->findChild<PlanSelectionSheet *>();
            return plans != nullptr && plans->isVisible();
        }));
        if (plans) {
            EXPECT_NE(h->findText(t(look, "Select a service to load", "选择要加载的服务")), nullptr);
            shot("services");
            h->tap(plans->confirmButton());
        }
        EXPECT_TRUE(waitFor([&] { return mainScreen() != nullptr; }));
        MainScreen *screen = mainScreen();
        if (screen) {
            // pickAnotherNode() needs a second node to switch to, so the screen is handed over
            // only once the node list holds at least two.
            EXPECT_TRUE(waitFor([&] { return screen->state().appData().visibleServers().size() >= 2; }));
        }
        return screen;
    }

    ConnectionNodeSheetHost *sheetOf(MainScreen *screen) const { return screen->homeTab()->sheetHost(); }

    void connect(const Look &look, MainScreen *screen)
    {
        // A tap on an inactive button would do nothing, and the wait below would then run to its
        // deadline without showing the cause.
        ASSERT_TRUE(sheetOf(screen)->sheet()->connectButton()->isActive());
        h->tap(sheetOf(screen)->sheet()->connectButton());
        ASSERT_TRUE(waitFor([&] { return screen->state().isConnected(); })) << noticeNow();
        // The connected state and the Mac's proxy settings don't have to change at the same
        // moment, so the settings get a wait of their own.
        EXPECT_TRUE(waitFor([&] {
            const auto proxies = sim.proxies("Wi-Fi");
            return proxies.value("HTTPEnable", 0) == 1 && proxies.value("HTTPProxy", "") == "127.0.0.1";
        }));
        EXPECT_EQ(sheetOf(screen)->sheet()->statusLabel()->text(), t(look, "Connected", "已连接"));
        EXPECT_EQ(sheetOf(screen)->sheet()->connectButton()->text(), t(look, "Disconnect", "断开连接"));
    }

    void disconnect(MainScreen *screen)
    {
        // The same button connects and disconnects; its text, checked in connect(), tells which.
        h->tap(sheetOf(screen)->sheet()->connectButton());
        // Both flags must be off: while a connection is still being made, isConnected() alone
        // would already be false.
        ASSERT_TRUE(waitFor([&] { return !screen->state().isConnected() && !screen->state().isConnecting(); }));
        EXPECT_TRUE(waitFor([&] { return sim.proxies("Wi-Fi").value("HTTPEnable", 0) == 0; }));
    }

    // Opens the sheet, tests the latency of all nodes, and picks a node of
    // another country than the connected one; its name.
    QString pickAnotherNode(const Look &look, MainScreen *screen)
    {
        ConnectionNodeSheetHost *host = sheetOf(screen);
        runTask(host->_expandSheet());
        settleUi();
        EXPECT_TRUE(host->_isExpanded());
        EXPECT_NE(h->findText(t(look, "Select node", "选择节点")), nullptr);
        shot("sheet_open");
        NodeSelectionList *list = host->sheet()->nodeList();
        h->tap(list->testButton());
        // An end of probing alone would also hold before the test has begun, so at least one
        // measured latency is required as well.
        EXPECT_TRUE(waitFor([&] { return !list->isProbingAll() && !list->latencyMsByTag().isEmpty(); }));
        shot("latency");
        const int connected = screen->state().connectedServerIndex();
        const auto servers = screen->state().appData().visibleServers();
        // The cast turns a negative index into a huge one, for which at() throws, so calling this
        // without a connection can't read outside the list.
        const QString connectedCode = servers.at(static_cast<size_t>(connected)).flagCode();
        // The nodes of a collapsed country can't be tapped. One country other than the connected
        // one is opened, and the loop stops there, as a single further node is enough.
        for (NodeCountryRow *row : list->countryRows()) {
            if (row->state().flagCode != connectedCode && !row->state().expanded) {
                h->tap(row->chevron());
                settleUi();
                break;
            }
        }
        for (NodeServerRow *row : list->serverRows()) {
            // The row must be visible to take the tap, must not be the connected node and must lie
            // in another country. With nodes 0 and 1 in the connected country and node 2 in the
            // opened one, node 2 is picked.
            if (row->isVisible() && row->serverIndex() != connected &&
                servers.at(static_cast<size_t>(row->serverIndex())).flagCode() != connectedCode) {
                const QString name = servers.at(static_cast<size_t>(row->serverIndex())).name;
                h->tap(row);
                // Right after the tap the switch may not have begun, and isSwitchingNode() is
                // still false. Only together with the new index does it mean that the switch is
                // done.
                EXPECT_TRUE(waitFor([&] {
                    return !screen->state().isSwitchingNode() &&
                           screen->state().connectedServerIndex() == row->serverIndex();
                })) << noticeNow();
                return name;
            }
        }
        // Reached only when no row met the conditions. The empty name returned matches no node, so
        // the caller's checks fail too.
        ADD_FAILURE() << "no node of another country to pick";
        return {};
    }
};

TEST_F(ScreensEndToEnd, MainScreenWithTheDemoAccountConnectsSwitchesNodeAndDisconnects)
{
    const Look look{true, false, {550, 800}};
    openRoot(look);
    // openRoot() has just set the prefix of the walk-through, so this one must come after it; the
    // numbering still starts at 01.
    prefix = "main_e2e_";
    MainScreen *screen = signIn(look);
    ASSERT_NE(screen, nullptr);
    // The demo account's data on the card.
    AccountCard *card = screen->homeTab()->background()->card();
    EXPECT_EQ(card->serviceTitleLabel()->text(), screen->state().service().title());
    EXPECT_TRUE(card->remainingLabel()->text().endsWith("GB")) << card->remainingLabel()->text().toStdString();
    EXPECT_TRUE(card->validityLabel()->text().startsWith("Expires ")) << card->validityLabel()->text().toStdString();
    EXPECT_TRUE(screen->homeTab()->background()->banner()->isVisible());
    shot("idle");

    // The big switch connects.
    h->tap(screen->homeTab()->background()->heroSwitch()->body()->dial());
    ASSERT_TRUE(waitFor([&] { return screen->state().isConnected(); }));
    EXPECT_EQ(screen->homeTab()->background()->heroSwitch()->body()->statusLabel()->text(), "Connected");
    shot("connected");

    const QString picked = pickAnotherNode(look, screen);
    ASSERT_FALSE(picked.isEmpty());
    // The core's own answer is compared, then the sheet's label, so the switch is confirmed both
    // behind and on the screen.
    EXPECT_EQ(runTask(CoreRequest::getState()).selectTag, picked);
    EXPECT_EQ(sheetOf(screen)->sheet()->serverName()->text(), picked);
    shot("switched");

    // pickAnotherNode() leaves the sheet open, and it would cover the big switch in the last
    // screenshot.
    runTask(sheetOf(screen)->_collapseSheet());
    disconnect(screen);
    EXPECT_EQ(screen->homeTab()->background()->heroSwitch()->body()->statusLabel()->text(), "Not connected");
    shot("disconnected");
}

TEST_F(ScreensEndToEnd, TheWholeApplicationWalkedThroughAsAUser)
{
    // The four looks pair each language with each theme. The light ones use the tall window and
    // the dark ones the low one, so both heights are seen in both languages.
    const Look looks[] = {
        {false, false, {550, 800}},
        {true, true, {550, 684}},
        {false, true, {550, 684}},
        {true, false, {550, 800}},
    };
    for (const Look &look : looks) {
        SCOPED_TRACE(look.name().toStdString());
        // The stored preferences are reset only once per test, so a look starts with what the one
        // before saved. It still begins at the sign-in page because each round ends by signing
        // out.
        openRoot(look);
        // No session: the sign-in page.
        ASSERT_NE(loginPage(), nullptr);
        MainScreen *screen = signIn(look);
        ASSERT_NE(screen, nullptr);
        shot("main");

        connect(look, screen);
        shot("connected");
        const QString picked = pickAnotherNode(look, screen);
        EXPECT_EQ(runTask(CoreRequest::getState()).selectTag, picked);
        runTask(sheetOf(screen)->_collapseSheet());
        settleUi();
        shot("node_picked");

        // Settings.
        h->tap(screen->tabs()->item(1));
        settleUi();
        SettingsTab *settings = screen->settingsTab();
        EXPECT_TRUE(settings->isVisible());
        // The tile must name the service confirmed in the service sheet during sign-in.
        EXPECT_EQ(settings->tile(SettingsTab::subscription)->trailingText(), screen->state().service().title());
        shot("settings");

        // Advanced settings: the page shows the controller's values.
        h->tap(settings->tile(SettingsTab::advanced));
        settleUi();
        auto *advanced = qobject_cast<AdvancedSettingsPage *>(currentPage());
        ASSERT_NE(advanced, nullptr);
        EXPECT_EQ(advanced->shownValues().proxyPort, screen->state().proxyPort());
        EXPECT_TRUE(advanced->systemProxySwitch()->isChecked());
        shot("advanced");
        h->tap(advanced->backButton());
        // Compares with the pointer from before: going back has to show the same main screen
        // again, not a new one, or screen and settings would no longer be usable.
        ASSERT_TRUE(waitFor([&] { return currentPage() == screen; }));

        // Custom rules: one direct domain saved and pushed to the running core.
        h->tap(settings->tile(SettingsTab::customRules));
        settleUi();
        auto *rules = qobject_cast<RoutingRulesPage *>(currentPage());
        ASSERT_NE(rules, nullptr);
        // The rules of the look before are still stored: start afresh.
        if (auto *edit = rules->directDomainsField()->findChild<QPlainTextEdit *>())
            edit->clear();
        h->type(rules->directDomainsField(), "example.org");
        shot("custom_rules");
        h->tap(rules->saveButton());
        // Leaving the page is the sign that saving worked; if it stays open, the notice shown is
        // printed with the failure.
        ASSERT_TRUE(waitFor([&] { return currentPage() == screen; })) << noticeNow();
        // The whole list is compared, so a rule left over from an earlier look or typed twice
        // would fail here.
        EXPECT_EQ(screen->state().routingRules().directDomains(), QStringList{"example.org"});
        EXPECT_EQ(settings->tile(SettingsTab::customRules)->trailingText(), t(look, "1 rules", "1 条规则"));
        shot("custom_rules_saved");

        // Appearance: the other theme, then back.
        h->tap(settings->tile(SettingsTab::appearance));
        settleUi();
        // The name of the theme not in use, in the language of the look: a dark English look taps
        // "Light".
        const QString other = look.dark ? t(look, "Light", "浅色") : t(look, "Dark", "深色");
        shot("appearance_picker");
        h->tapText(other);
        settleUi();
        EXPECT_EQ(settings->tile(SettingsTab::appearance)->trailingText(), other);
        EXPECT_EQ(kit::ThemeState::instance().isDark(), !look.dark);
        shot("appearance_changed");
        // Goes back through the controller, not the picker, so the rest of the round and its
        // screenshots keep the look's theme.
        runTask(AppThemeController::instance().setThemeMode(look.dark ? ThemeMode::dark : ThemeMode::light));
        settleUi();

        // Language: the other language, then back.
        h->tap(settings->tile(SettingsTab::language));
        settleUi();
        shot("language_picker");
        // The picker names each language in that language itself, so these texts don't go through
        // t(), which follows the look.
        h->tapText(look.english ? "简体中文" : "English");
        settleUi();
        // The expected texts are the reverse of t(): an English look must now show Chinese. Two
        // tiles are checked, so a change of the language tile alone isn't enough.
        EXPECT_EQ(settings->tile(SettingsTab::language)->title(), look.english ? "语言" : "Language");
        EXPECT_EQ(settings->tile(SettingsTab::accountInfo)->title(), look.english ? "账号信息" : "Account info");
        shot("language_changed");
        // Without this the later checks through t() would look for texts in the wrong language.
        AppLocaleController::instance().setPreference(look.english ? AppLocalePreference::en : AppLocalePreference::zh);
        settleUi();
        EXPECT_EQ(settings->tile(SettingsTab::language)->title(), t(look, "Language", "语言"));

        // Back home: disconnect.
        h->tap(screen->tabs()->item(0));
        settleUi();
        // The connection made at the start of the round has lasted through all the settings
        // changes; it ends before the user signs out.
        disconnect(screen);
        shot("disconnected");

        // Sign out: the sign-in page again, the session forgotten.
        h->tap(screen->tabs()->item(1));
        settleUi();
        h->tap(settings->signOutButton());
        // Both are needed: the sign-in page has to be there and the main screen must no longer be
        // the current page.
        ASSERT_TRUE(waitFor([&] { return loginPage() != nullptr && mainScreen() == nullptr; }));
        // Without a stored token, the next round's window finds no session to resume and starts at
        // the sign-in page.
        EXPECT_FALSE(runTask(loadAccountSessionToken()).has_value());
        shot("signed_out");
    }
}

} // namespace
