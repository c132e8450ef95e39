// The advanced settings page (copies, controller read-back, TUN readiness,
// launch-at-login failures, the terminal proxy on the clipboard), the proxy-port
// sheet's validation, and the custom-rules editor's save, validation and push.
#include "app/core_request.h"
#include "app/desktop_launch.h"
#include "app/kit/modal.h"
#include "app/kit/navigator.h"
#include "app/kit/notice_overlay.h"
#include "app/main_screen_state.h"
#include "app/screens/advanced_settings_page.h"
#include "app/screens/routing_rules_page.h"
#include "app/terminal_proxy.h"
#include "app/vpn_tunnel.h"
#include "platform/clipboard.h"
#include "tests/support/layout_check.h"
#include "tests/support/screen_harness.h"
#include "tests/unit/app/service_fixture.h"

#include <QTest>
#include <gtest/gtest.h>

namespace vorn::app {
namespace {

using namespace std::chrono_literals;
using platform::ScriptedAnswer;
using test::ScreenHarness;

// Base for both page suites: it puts a blank page at the bottom of the navigator and keeps it as
// `home`, so tests can push pages above it and later compare the current page with `home` to see
// that theirs has closed.
class SettingsPagesTest : public test::ServiceTest {
protected:
    // `home` points at a page inside this harness, so a test that builds several harnesses calls
    // this again for each one before it uses `home`.
    void open(ScreenHarness &h)
    {
        h.setPage(new QWidget);
        home = h.shell()->navigator()->currentPage();
    }
    // Skips layers that are already closing, because their widgets can still exist while they
    // leave. A null result therefore means that no sheet is open, even if an old one has not been
    // destroyed yet.
    kit::ModalLayer *layer(ScreenHarness &h) const
    {
        for (auto *l : h.shell()->findChildren<kit::ModalLayer *>())
            if (!l->isClosing())
                return l;
        return nullptr;
    }
    QString notice(ScreenHarness &h) const { return h.shell()->notices()->text(); }
    QWidget *home = nullptr;
};

// ---- Port sheet

TEST(ProxyPortInput, ValidationTable)
{
    // `value` is empty exactly where `error` is true. Empty or blank text is not an error, since
    // it stands for the default port 7897.
    struct Case {
        const char *text;
        std::optional<int> value;
        bool error;
    };
    // The rows sit on both sides of each limit: 1 and 65535 pass, 0 and 65536 fail. A leading zero
    // is dropped, so "08080" gives 8080, while a sign is refused even in "+80". The twenty-digit
    // row is larger than a 64-bit integer and has to end as an error instead of wrapping into a
    // valid port.
    const Case cases[] = {
        {"", 7897, false},
        {"   ", 7897, false},
        {"8080", 8080, false},
        {"08080", 8080, false},
        {"1", 1, false},
        {"65535", 65535, false},
        {"0", std::nullopt, true},
        {"65536", std::nullopt, true},
        {"99999", std::nullopt, true},
        {"abc", std::nullopt, true},
        {"80a", std::nullopt, true},
        {"-1", std::nullopt, true},
        {"+80", std::nullopt, true},
        {"99999999999999999999", std::nullopt, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(judgeProxyPortInput(c.text), (ProxyPortInput{c.value, c.error})) << c.text;
}

// The button compares the port that the text stands for with the current port, not the text
// itself. The test opens the sheet three times per language: on the default port, on 8080 with a
// table of inputs, and on 8080 with an emptied field.
TEST_F(SettingsPagesTest, PortSheetButtonFollowsTheField)
{
    for (bool english : {false, true}) {
        ScreenHarness h({.english = english});
        open(h);
        const QString already = english ? "Already using this port" : "当前已是此端口";
        const QString confirm = english ? "Confirm" : "确 定";
        const QString rangeError = english ? "Enter a port number between 1 and 65535" : "请输入 1-65535 之间的端口号";
        // Declared inside the language loop, so each language starts with an empty list. The later
        // comparisons with the whole list also show that dismissing the first sheet confirmed
        // nothing.
        std::vector<int> confirmed;
        const auto callback = [&](int port) -> QCoro::Task<> {
            confirmed.push_back(port);
            co_return;
        };

        // The default port: an empty field and nothing to confirm.
        showProxyPortDrawer(home, 7897, callback);
        h.advance(400ms);
        auto *sheet = qobject_cast<ProxyPortSheet *>(layer(h)->content());
        ASSERT_NE(sheet, nullptr);
        EXPECT_NE(h.findText(english ? "Set proxy port" : "设置代理端口"), nullptr);
        EXPECT_NE(h.findText(english ? "Leave empty to use default port 7897" : "留空则使用默认端口 7897"), nullptr);
        EXPECT_EQ(sheet->field()->text(), "");
        EXPECT_EQ(sheet->field()->placeholderText(), "7897");
        EXPECT_FALSE(sheet->confirmButton()->isEnabled());
        EXPECT_EQ(sheet->confirmButton()->text(), already);
        // A tap near the top edge, outside the sheet, dismisses it. The clock then moves on so
        // that `layer` finds the next sheet and not this one.
        h.tapAt(layer(h), {275, 20});
        h.advance(400ms);

        showProxyPortDrawer(home, 8080, callback);
        h.advance(400ms);
        sheet = qobject_cast<ProxyPortSheet *>(layer(h)->content());
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->field()->text(), "8080");
        // `same` selects the label: the "already using" text when the input equals the current
        // port, otherwise the plain confirm text.
        struct Step {
            const char *text;
            bool enabled;
            bool error;
            bool same;
        };
        // With 8080 as the current port, "" enables the button because it means 7897, and "08080"
        // disables it because it still means 8080. The second "" follows "0" to show that the
        // error goes away again. "9090" has to stay last, since the checks after the loop use that
        // text.
        const Step steps[] = {
            {"8080", false, false, true},  {"", true, false, false},      {"0", false, true, false},
            {"", true, false, false},      {"65536", false, true, false}, {"99999", false, true, false},
            {"08080", false, false, true}, {"9090", true, false, false},
        };
        for (const Step &step : steps) {
            // Typing adds to what the field holds, so it is cleared first; otherwise the digits of
            // one step would run into those of the next.
            sheet->field()->clear();
            h.type(sheet->field(), step.text);
            EXPECT_EQ(sheet->confirmButton()->isEnabled(), step.enabled) << step.text;
            EXPECT_EQ(sheet->errorLabel()->isVisible(), step.error) << step.text;
            EXPECT_EQ(sheet->confirmButton()->text(), step.same ? already : confirm) << step.text;
        }
        // The last step was valid, so the label is hidden by now, but it still holds the text from
        // the earlier errors.
        EXPECT_EQ(sheet->errorLabel()->text(), rangeError);
        // Letters never reach the field.
        h.type(sheet->field(), "x-");
        EXPECT_EQ(sheet->field()->text(), "9090");
        h.tap(sheet->confirmButton());
        EXPECT_EQ(confirmed, std::vector<int>{9090});
        h.advance(400ms);
        EXPECT_EQ(layer(h), nullptr);

        // An empty field confirms the default.
        showProxyPortDrawer(home, 8080, callback);
        h.advance(400ms);
        sheet = qobject_cast<ProxyPortSheet *>(layer(h)->content());
        sheet->field()->clear();
        h.flush();
        // Return in the field confirms like the button does. The empty text becomes 7897, which
        // differs from the current 8080, so there is something to confirm.
        QTest::keyClick(sheet->field(), Qt::Key_Return);
        EXPECT_EQ(confirmed, (std::vector<int>{9090, 7897}));
        h.advance(400ms);
    }
}

// ---- Advanced page

// The controller's side: values it holds, callbacks it answers, and a switch
// it refuses to change.
struct FakeController {
    AdvancedSettingsValues values{.proxyPort = 8080, .trayIconVisible = true};
    // The log of callbacks in order of arrival, with entries such as "allowLan=on" or "port=9090".
    // Refused and failing calls are logged too.
    std::vector<std::string> calls;
    // Names of switches whose callback returns normally but leaves `values` as it was, so the page
    // can learn of the refusal only by reading the values back.
    std::set<std::string> refused;
    // Thrown by the "autoConnect" callback alone; the other switches ignore it.
    std::optional<std::exception_ptr> launchFailure;
    platform::Completer<> gate; // the callbacks wait here while `held`
    // Read once, when a callback starts. Setting it back to false lets later callbacks through but
    // does not release one that already waits; completing `gate` does that.
    bool held = false;

    // Builds the callback of one switch: `name` is used for the log and the refusal, `field` is
    // the member it writes. The order inside is log, wait, throw, store, so a launch failure
    // leaves the value unchanged. The callback holds `this`, so the controller has to outlive its
    // use by the page.
    AdvancedSettingsPage::SwitchCallback handler(const std::string &name, bool AdvancedSettingsValues::*field)
    {
        return [this, name, field](bool v) -> QCoro::Task<> {
            calls.push_back(name + (v ? "=on" : "=off"));
            if (held)
                co_await gate.future();
            if (name == "autoConnect" && launchFailure)
                std::rethrow_exception(*launchFailure);
            if (!refused.contains(name))
                values.*field = v;
        };
    }

    // Copies the present values into the page's start state and hooks up the callbacks. With
    // `readBack` false, `currentValues` stays unset and the page has nothing to go by but its own
    // copy.
    AdvancedSettingsPage::Fields fields(bool readBack = true)
    {
        AdvancedSettingsPage::Fields f;
        f.proxyPort = values.proxyPort;
        f.onProxyPortChanged = [this](int port) -> QCoro::Task<> {
            calls.push_back("port=" + std::to_string(port));
            values.proxyPort = port;
            co_return;
        };
        f.systemProxyAutoEnabled = values.systemProxyAutoEnabled;
        f.onSystemProxyAutoEnabledChanged = handler("systemProxy", &AdvancedSettingsValues::systemProxyAutoEnabled);
        f.allowLanEnabled = values.allowLanEnabled;
        f.onAllowLanEnabledChanged = handler("allowLan", &AdvancedSettingsValues::allowLanEnabled);
        f.wintunEnabled = values.wintunEnabled;
        f.onWintunEnabledChanged = handler("tun", &AdvancedSettingsValues::wintunEnabled);
        f.autoConnectOnLaunch = values.autoConnectOnLaunch;
        f.onAutoConnectOnLaunchChanged = handler("autoConnect", &AdvancedSettingsValues::autoConnectOnLaunch);
        f.trayIconVisible = values.trayIconVisible;
        f.onTrayIconVisibleChanged = handler("tray", &AdvancedSettingsValues::trayIconVisible);
        // Returns the values as they are at the time of the call, not as they were when the page
        // was built, so the page sees what a callback has just changed or refused.
        if (readBack)
            f.currentValues = [this] { return values; };
        return f;
    }
};

TEST_F(SettingsPagesTest, AdvancedPageShowsTheControllersValueAfterEachCallback)
{
    ScreenHarness h;
    open(h);
    FakeController controller;
    // For "allowLan" the tap logs "allowLan=on", the stored value stays false, and the read-back
    // turns the switch off again.
    controller.refused = {"allowLan", "tray"};
    auto *page = new AdvancedSettingsPage(controller.fields());
    h.shell()->navigator()->pushPage(page);
    h.advance(400ms);
    EXPECT_NE(h.findText("高级设置"), nullptr);
    EXPECT_NE(h.findText("8080"), nullptr);

    // Refused by the controller: the switch goes back after the callback.
    h.tap(page->allowLanSwitch());
    EXPECT_EQ(controller.calls, std::vector<std::string>{"allowLan=on"});
    EXPECT_FALSE(page->allowLanSwitch()->isChecked());
    EXPECT_FALSE(page->shownValues().allowLanEnabled);
    // This switch starts on, so the tap asks for off. The refusal leaves the stored value true and
    // the switch has to come back on, the opposite direction to the LAN case.
    h.tap(page->trayIconSwitch());
    EXPECT_TRUE(page->trayIconSwitch()->isChecked());
    // Accepted: it stays.
    h.tap(page->systemProxySwitch());
    EXPECT_TRUE(page->systemProxySwitch()->isChecked());
    EXPECT_EQ(page->shownValues(), controller.values);

    // While a callback runs the switch shows the user's choice; another
    // callback's read-back leaves it alone.
    controller.held = true;
    // The LAN callback now waits at the gate, so the switch shows on although the controller still
    // holds false.
    h.tap(page->allowLanSwitch());
    EXPECT_TRUE(page->allowLanSwitch()->isChecked());
    controller.held = false;
    // This callback finishes while the LAN one still waits. Its read-back reports LAN as false,
    // and the page must not apply that to a switch whose own callback is pending.
    h.tap(page->systemProxySwitch()); // off, accepted at once
    EXPECT_FALSE(page->systemProxySwitch()->isChecked());
    EXPECT_TRUE(page->allowLanSwitch()->isChecked());
    // Resumes the LAN callback, which is still refused. Its own read-back then turns the switch
    // off.
    controller.gate.complete();
    h.flush();
    EXPECT_FALSE(page->allowLanSwitch()->isChecked());

    // Without read-back the page keeps its own copy.
    FakeController plain;
    // The same refusal as before, but this page cannot see it: the callback returned without an
    // error, so the switch stays on while the controller holds false.
    plain.refused = {"allowLan"};
    auto *own = new AdvancedSettingsPage(plain.fields(false));
    h.shell()->navigator()->pushPage(own);
    h.advance(400ms);
    h.tap(own->allowLanSwitch());
    EXPECT_TRUE(own->allowLanSwitch()->isChecked());
}

TEST_F(SettingsPagesTest, AdvancedPageRowsAreAsTallAsTheirWrappedTexts)
{
    // The English descriptions wrap onto two and three lines at 550.
    for (const bool english : {false, true}) {
        // The width stays at 550, so the texts wrap the same way at both heights. The lower window
        // checks that rows are not squeezed to make them fit.
        for (const int height : {800, 684}) {
            // Four combinations share one expectation; the trace tells which language and height
            // failed.
            SCOPED_TRACE(testing::Message() << (english ? "en " : "zh ") << height);
            ScreenHarness h({.size = QSize(550, height), .english = english});
            open(h);
            FakeController controller;
            h.shell()->navigator()->pushPage(new AdvancedSettingsPage(controller.fields()));
            h.advance(400ms);
            const std::vector<std::string> faults = test::layoutFaults(h.shell());
            EXPECT_TRUE(faults.empty()) << test::joined(faults);
        }
    }
}

// Turning TUN on first asks the helper service over its channel and calls the controller only
// after a true answer. Turning it off skips the helper.
TEST_F(SettingsPagesTest, AdvancedPageTunNeedsTheHelperOnlyToTurnOn)
{
    platform::ScriptedChannel tunnel{kVpnTunnelChannel};
    tunnel.answer("ensureHelperService", ScriptedAnswer::value(false));
    ScreenHarness h({.english = true});
    open(h);
    FakeController controller;
    auto *page = new AdvancedSettingsPage(controller.fields());
    h.shell()->navigator()->pushPage(page);
    h.advance(400ms);

    h.tap(page->tunSwitch());
    EXPECT_FALSE(page->tunSwitch()->isChecked()); // off while the helper is asked
    // The request reaches the scripted channel on a later turn of the event loop. The flush after
    // it lets the page handle the false answer before the notice is read.
    ASSERT_TRUE(test::processEventsUntil([&] { return tunnel.callCount("ensureHelperService") == 1; }));
    h.flush();
    EXPECT_EQ(notice(h), "TUN 服务未就绪，请重试或关闭 TUN 模式");
    EXPECT_FALSE(page->tunSwitch()->isChecked());
    EXPECT_TRUE(controller.calls.empty());

    // Replaces the earlier answer, so the same tap now goes through to the controller.
    tunnel.answer("ensureHelperService", ScriptedAnswer::value(true));
    h.tap(page->tunSwitch());
    ASSERT_TRUE(test::processEventsUntil([&] { return !controller.calls.empty(); }));
    EXPECT_EQ(controller.calls, std::vector<std::string>{"tun=on"});
    EXPECT_TRUE(page->tunSwitch()->isChecked());

    h.tap(page->tunSwitch());
    EXPECT_EQ(controller.calls, (std::vector<std::string>{"tun=on", "tun=off"}));
    EXPECT_FALSE(page->tunSwitch()->isChecked());
    // Two requests for three taps: one for each attempt to turn on, none for turning off.
    EXPECT_EQ(tunnel.callCount("ensureHelperService"), 2u);
}

TEST_F(SettingsPagesTest, AdvancedPageTurnsAutoConnectBackWhenLaunchAtLoginFails)
{
    ScreenHarness h;
    open(h);
    struct Case {
        std::exception_ptr failure;
        QString shown;
    };
    // The message of a `DesktopLaunchException` is meant for the user and is shown as it is.
    // Another exception, here "boom", gives a general text instead.
    const Case cases[] = {
        {std::make_exception_ptr(DesktopLaunchException("登录项写入失败")), "登录项写入失败"},
        {std::make_exception_ptr(std::runtime_error("boom")), "设置开机启动自动连接失败"},
    };
    for (const Case &c : cases) {
        FakeController controller;
        controller.launchFailure = c.failure;
        // The switch has to go back in both modes: through the controller's value, or by the page
        // undoing its own copy. The controller can serve both rounds because the exception leaves
        // its value false.
        for (bool readBack : {true, false}) {
            auto *page = new AdvancedSettingsPage(controller.fields(readBack));
            h.shell()->navigator()->pushPage(page);
            h.advance(400ms);
            h.tap(page->autoConnectSwitch());
            EXPECT_FALSE(page->autoConnectSwitch()->isChecked());
            EXPECT_FALSE(page->shownValues().autoConnectOnLaunch);
            EXPECT_EQ(notice(h), c.shown);
        }
    }
    // Success keeps it on.
    FakeController controller;
    auto *page = new AdvancedSettingsPage(controller.fields());
    h.shell()->navigator()->pushPage(page);
    h.advance(400ms);
    h.tap(page->autoConnectSwitch());
    EXPECT_TRUE(page->autoConnectSwitch()->isChecked());
    EXPECT_TRUE(controller.values.autoConnectOnLaunch);
}

TEST_F(SettingsPagesTest, AdvancedPageCopiesTheTerminalProxyOfItsPortAndChangesThePort)
{
    platform::ScopedRecordingClipboard clipboard;
    ScreenHarness h({.english = true});
    open(h);
    FakeController controller;
    // The task ends when the page is closed, so it is started without waiting for it; its outcome
    // is checked after the back button at the end.
    auto done = test::start(pushAdvancedSettingsPage(home, controller.fields()));
    h.advance(400ms);
    auto *page = qobject_cast<AdvancedSettingsPage *>(h.shell()->navigator()->currentPage());
    ASSERT_NE(page, nullptr);

    h.tap(page->copyTerminalProxyRow());
    ASSERT_EQ(clipboard->written().size(), 1u);
    EXPECT_EQ(clipboard->written()[0], TerminalProxy::format(8080));
    EXPECT_TRUE(clipboard->written()[0].contains("127.0.0.1:8080"));
    EXPECT_EQ(notice(h), "Terminal proxy command copied");

    // The port row opens the sheet with the page's port; the new port shows.
    h.tap(page->proxyPortRow());
    h.advance(400ms);
    auto *sheet = qobject_cast<ProxyPortSheet *>(layer(h)->content());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->field()->text(), "8080");
    sheet->field()->clear();
    h.type(sheet->field(), "9090");
    h.tap(sheet->confirmButton());
    h.advance(400ms);
    // One entry in the whole log: copying the command called no controller callback, and the sheet
    // reported the port once.
    EXPECT_EQ(controller.calls, std::vector<std::string>{"port=9090"});
    EXPECT_EQ(page->shownValues().proxyPort, 9090);
    EXPECT_NE(h.findText("9090"), nullptr);
    // The copied command follows the new port at once, without the page being opened again.
    h.tap(page->copyTerminalProxyRow());
    EXPECT_EQ(clipboard->written().back(), TerminalProxy::format(9090));

    h.tap(page->backButton());
    h.advance(400ms);
    EXPECT_TRUE(done->done);
    EXPECT_EQ(h.shell()->navigator()->currentPage(), home);
}

// ---- Rules page

class RulesPageTest : public SettingsPagesTest {
protected:
    // Starts the core, then lets the four rule setters answer "{}", a reply without an "error"
    // entry, which counts as accepted. Clearing the calls removes "startup", so `core.methods()`
    // then lists just what the page sends.
    void startCore()
    {
        test::runTask(CoreRequest::startup());
        for (const char *method : {"setDirectDomains", "setProxyDomains", "setDirectIPs", "setProxyIPs"})
            core.answer(method, ScriptedAnswer::value("{}"));
        core.clearCalls();
    }
    // Gives null when another page is on top, so comparing the result with a kept pointer shows
    // that the rules page is still open.
    RoutingRulesPage *page(ScreenHarness &h) const
    {
        return qobject_cast<RoutingRulesPage *>(h.shell()->navigator()->currentPage());
    }
    // The setters in the order in which a full push sends them; the tests compare the order as
    // well as the names.
    const std::vector<std::string> pushes{"setDirectDomains", "setProxyDomains", "setDirectIPs", "setProxyIPs"};
};

TEST_F(RulesPageTest, FieldsStartWithTheRulesAndValidationKeepsThePageOpen)
{
    startCore();
    ScreenHarness h({.english = true});
    open(h);
    const RoutingRules start({"a.com", "b.com"}, {}, {"10.0.0.0/8"}, {});
    // The last argument says that the VPN is connected. Without it, the empty call list below
    // would prove nothing, since a save while disconnected pushes nothing anyway.
    auto outcome = test::start(pushRoutingRulesPage(home, start, true));
    h.advance(400ms);
    RoutingRulesPage *rules = page(h);
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(rules->directDomainsField()->text(), "a.com\nb.com");
    EXPECT_EQ(rules->directIPsField()->text(), "10.0.0.0/8");
    EXPECT_EQ(rules->proxyDomainsField()->text(), "");
    EXPECT_EQ(h.countText("Leave empty to skip"), 2);
    EXPECT_EQ(rules->directDomainsField()->visibleLines(), 4);

    struct Case {
        QString direct, proxy, directIPs, proxyIPs, message;
    };
    const Case cases[] = {
        {"example.com", "https://EXAMPLE.com/path", "", "",
         "These domains appear in both direct and proxy lists: example.com"},
        {"", "", "1.1.1.1", "1.1.1.1", "These IPs appear in both direct and proxy lists: 1.1.1.1"},
    };
    for (const Case &c : cases) {
        rules->directDomainsField()->setText(c.direct);
        rules->proxyDomainsField()->setText(c.proxy);
        rules->directIPsField()->setText(c.directIPs);
        rules->proxyIPsField()->setText(c.proxyIPs);
        h.tap(rules->saveButton());
        EXPECT_EQ(notice(h), c.message);
        EXPECT_FALSE(rules->isSaving());
        EXPECT_EQ(page(h), rules);
        EXPECT_EQ(rules->proxyDomainsField()->text(), c.proxy);
        EXPECT_TRUE(core.methods().empty());
    }
    // Validation comes before storing, so two refused saves have left the store at its defaults.
    EXPECT_EQ(RoutingRulesStore::loadRules(), RoutingRules());
    h.tap(rules->backButton());
    h.advance(400ms);
    ASSERT_TRUE(outcome->done);
    EXPECT_FALSE(outcome->get().saved);
    EXPECT_FALSE(outcome->get().storedWithoutApply);
}

TEST_F(RulesPageTest, SaveStoresPushesWhenConnectedAndClosesWithTheRules)
{
    startCore();
    ScreenHarness h;
    open(h);
    for (bool connected : {false, true}) {
        core.clearCalls();
        auto outcome = test::start(pushRoutingRulesPage(home, RoutingRules(), connected));
        h.advance(400ms);
        RoutingRulesPage *rules = page(h);
        h.type(rules->directDomainsField(), connected ? "Direct.example" : "lan.example");
        rules->proxyIPsField()->setText("8.8.8.8\n\n8.8.8.8\n 9.9.9.9 ");
        h.tap(rules->saveButton());
        ASSERT_TRUE(test::processEventsUntil([&] { return outcome->done; }));
        const RoutingRules expected({connected ? "direct.example" : "lan.example"}, {}, {}, {"8.8.8.8", "9.9.9.9"});
        ASSERT_TRUE(outcome->get().saved);
        EXPECT_EQ(*outcome->get().saved, expected);
        EXPECT_EQ(RoutingRulesStore::loadRules(), expected);
        // Rules are stored in both rounds but reach the core only when connected.
        EXPECT_EQ(core.methods(), connected ? pushes : std::vector<std::string>{});
        h.advance(400ms);
        EXPECT_EQ(h.shell()->navigator()->currentPage(), home);
    }
}

TEST_F(RulesPageTest, AFailedPushKeepsThePageOpenAndTellsTheCallerTheRulesWereStored)
{
    startCore();
    ScreenHarness h;
    open(h);
    // The core is slow: "Save" and the back button wait; a second tap does nothing.
    core.answerOnce("setDirectDomains", ScriptedAnswer::value("{}").after(50ms));
    // The channel call succeeds here, but its body carries an "error" entry. That counts as a
    // failed push, and its text becomes the notice.
    core.answerOnce("setProxyDomains", ScriptedAnswer::value(R"({"error":"代理域名列表无效"})"));
    auto outcome = test::start(pushRoutingRulesPage(home, RoutingRules(), true));
    h.advance(400ms);
    RoutingRulesPage *rules = page(h);
    rules->proxyDomainsField()->setText("google.com");
    h.tap(rules->saveButton());
    EXPECT_TRUE(rules->isSaving());
    EXPECT_EQ(rules->saveButton()->text(), "保存中…");
    EXPECT_FALSE(rules->saveButton()->isEnabled());
    EXPECT_FALSE(rules->backButton()->isEnabled());
    // Both taps fall into the 50 ms during which the first setter has not answered. The call list
    // below shows that no second push began.
    h.tap(rules->saveButton());
    h.tap(rules->backButton());
    ASSERT_TRUE(test::processEventsUntil([&] { return !rules->isSaving(); }));
    // The push stops at the first failure, so the two IP setters are not called.
    EXPECT_EQ(core.methods(), (std::vector<std::string>{"setDirectDomains", "setProxyDomains"}));
    EXPECT_EQ(notice(h), "代理域名列表无效");
    EXPECT_EQ(page(h), rules);
    EXPECT_EQ(rules->saveButton()->text(), "保存");
    EXPECT_TRUE(rules->backButton()->isEnabled());
    // The rules are written before the push begins, so they stay stored although the core refused
    // them.
    EXPECT_EQ(RoutingRulesStore::loadRules(), RoutingRules({}, {"google.com"}, {}, {}));

    // A host error without a message on the core channel: the core bridge's own text.
    core.answerOnce("setDirectDomains", ScriptedAnswer::error("failed"));
    h.tap(rules->saveButton());
    ASSERT_TRUE(test::processEventsUntil([&] { return !rules->isSaving(); }));
    EXPECT_EQ(notice(h), "应用自定义规则失败，请稍后再试");

    h.tap(rules->backButton());
    h.advance(400ms);
    ASSERT_TRUE(outcome->done);
    EXPECT_FALSE(outcome->get().saved);
    // Tells the caller that the store has changed while the core did not take the new rules;
    // `saved` stays empty because no push went through.
    EXPECT_TRUE(outcome->get().storedWithoutApply);
}

} // namespace
} // namespace vorn::app
