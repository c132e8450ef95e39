// The sheets and dialogs: the service sheet with its loader (success, failures,
// dismissal while loading), the no-services dialog, the proxy-mode sheet and the
// update dialogs with their link checks.
#include "app/auth_service.h"
#include "app/core_request.h"
#include "app/kit/alert_dialog.h"
#include "app/kit/modal.h"
#include "app/kit/navigator.h"
#include "app/kit/notice_overlay.h"
#include "app/screens/app_update_dialog.h"
#include "app/screens/mode_selection_drawer.h"
#include "app/screens/plan_selection_drawer.h"
#include "platform/channels/method_types.h"
#include "tests/support/screen_harness.h"
#include "tests/unit/app/service_fixture.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

namespace vorn::app {
namespace {

using namespace std::chrono_literals;
using test::ScreenHarness;

// Drives the sheets and dialogs through taps and keys and reads back both what they show and what
// their coroutines return. A test builds a harness, calls open to get a context page, starts a
// show function without waiting, advances the clock past the opening movement and then looks the
// content up through the modal layer. ScriptedLoader stands between the service sheet and the
// test: a tap on confirm makes it record a call and wait, and the test completes or fails that
// call. Opened links and core requests are checked on the fixture's opener and core.
MyService service(int64_t id, const QString &name, const QString &status = "active", const QString &token = "tok")
{
    MyService s;
    s.id = id;
    s.serviceName = name;
    s.domain = QString("svc%1.example").arg(id);
    s.status = status;
    s.accessToken = token;
    return s;
}

AppData appDataNamed(const std::string &email)
{
    return AppData::fromJson({{"user", {{"email", email}}}});
}

// A loader whose calls the test answers one by one.
struct ScriptedLoader {
    // The services asked for, in order; its size shows whether a tap reached the loader at all.
    std::vector<MyService> calls;
    // Belongs to the latest call: each call puts a new completer here, so a test must confirm
    // first and complete or fail afterwards.
    platform::Completer<AppData> pending;

    PlanLoader loader()
    {
        // The lambda keeps a pointer to this object, so the ScriptedLoader must outlive the
        // sheet's use of it. The completer is renewed before its future is taken; with the old
        // one, a second call would get the answer of the first.
        return [this](MyService s) -> QCoro::Task<AppData> {
            calls.push_back(s);
            pending = {};
            co_return co_await pending.future();
        };
    }
};

class DialogsTest : public test::ServiceTest {
protected:
    // Must run before a show function is called, since it sets the context they are opened from;
    // the pointer is good only while this harness lives.
    void open(ScreenHarness &h)
    {
        h.setPage(new QWidget);
        context = h.shell()->navigator()->currentPage();
    }
    kit::ModalLayer *layer(ScreenHarness &h) const { return h.shell()->findChild<kit::ModalLayer *>(); }
    // Gives null when no layer is open, when the first one found is already closing, or when its
    // content is of another type. A test that follows a layer while it closes therefore looks at
    // layer() instead.
    template <typename T> T *content(ScreenHarness &h) const
    {
        kit::ModalLayer *l = layer(h);
        return l && !l->isClosing() ? qobject_cast<T *>(l->content()) : nullptr;
    }
    QWidget *context = nullptr;
};

// ---- Service sheet

TEST_F(DialogsTest, ServiceSheetMarksTheChoiceAndClosesWithTheLoadedService)
{
    ScreenHarness h;
    open(h);
    ScriptedLoader loader;
    auto outcome = test::start(showPlanSelectionDrawer(
        context, loader.loader(), {service(1, "Basic"), service(2, "Pro"), service(3, "Old", "Suspended")}));
    h.advance(400ms);
    auto *sheet = content<PlanSelectionSheet>(h);
    ASSERT_NE(sheet, nullptr);
    EXPECT_NE(h.findText("选择要加载的服务"), nullptr);
    EXPECT_NE(h.findText("发现您的账号下存在多个可用订阅"), nullptr);
    EXPECT_NE(h.findText("svc2.example · active"), nullptr);

    using State = kit::CheckCircle::State;
    const auto states = [&] {
        std::vector<State> s;
        for (int i = 0; i < sheet->cardCount(); ++i)
            s.push_back(sheet->card(i)->circle()->state());
        return s;
    };
    EXPECT_EQ(states(), (std::vector<State>{State::checked, State::unchecked, State::error}));
    EXPECT_TRUE(sheet->card(2)->thirdLabel()->isVisible());
    EXPECT_EQ(sheet->card(2)->thirdLabel()->text(), "服务不存在或不可用");
    // The chosen card is outlined in the secondary colour.
    const QPoint edge = sheet->card(0)->mapTo(h.shell(), QPoint(sheet->card(0)->width() / 2, 0));
    // The sample is taken at y = 0 in the middle of the card's top edge, so it hits the outline
    // and not the fill.
    EXPECT_EQ(h.pixel(edge).rgb(), kit::colors().secondary.rgb());

    h.tap(sheet->card(2)); // not selectable: nothing
    EXPECT_EQ(sheet->chosenIndex(), 0);
    h.tap(sheet->card(1));
    EXPECT_EQ(states(), (std::vector<State>{State::unchecked, State::checked, State::error}));

    h.tap(sheet->confirmButton());
    ASSERT_EQ(loader.calls.size(), 1u);
    EXPECT_EQ(loader.calls[0].id, 2);
    EXPECT_TRUE(sheet->isLoading());
    EXPECT_TRUE(sheet->confirmButton()->isBusy());
    // While loading: no other choice, no second call.
    h.tap(sheet->card(0));
    h.tap(sheet->confirmButton());
    EXPECT_EQ(sheet->chosenIndex(), 1);
    EXPECT_EQ(loader.calls.size(), 1u);

    loader.pending.complete(appDataNamed("pro@example.com"));
    h.flush();
    ASSERT_TRUE(outcome->done);
    const PlanSelectionOutcome result = outcome->get();
    ASSERT_TRUE(result.result);
    EXPECT_EQ(result.result->service.id, 2);
    EXPECT_EQ(result.result->appData.user().value("email", ""), "pro@example.com");
    EXPECT_TRUE(result.loaderStarted);
    // After a success the loader counts as both started and finished, so a caller that waits for
    // its end has nothing left to wait for.
    EXPECT_TRUE(result.loaderFinished());
}

TEST_F(DialogsTest, ServiceSheetShowsEachLoaderFailureAndStaysOpen)
{
    // With an English screen, the Chinese messages below show that an exception's own text is
    // passed through as it is and not translated.
    ScreenHarness h({.english = true});
    open(h);
    ScriptedLoader loader;
    auto outcome =
        test::start(showPlanSelectionDrawer(context, loader.loader(), {service(1, "Basic"), service(2, "Pro")}));
    h.advance(400ms);
    auto *sheet = content<PlanSelectionSheet>(h);
    ASSERT_NE(sheet, nullptr);
    const QString fixed = "Service unavailable. Please select another service.";
    struct Case {
        std::exception_ptr error;
        QString shown;
    };
    // A LoginException, a CoreRequestException and a PlatformError with a message are shown in
    // their own words. A PlatformError without one and a plain runtime_error fall back to the
    // fixed sentence, so "secret detail" must not reach the screen.
    const Case cases[] = {
        {std::make_exception_ptr(LoginException("Account disabled")), "Account disabled"},
        {std::make_exception_ptr(CoreRequestException("核心拒绝了请求")), "核心拒绝了请求"},
        {std::make_exception_ptr(platform::PlatformError("failed", std::string("主机错误"))), "主机错误"},
        {std::make_exception_ptr(platform::PlatformError("failed")), fixed},
        {std::make_exception_ptr(std::runtime_error("secret detail")), fixed},
    };
    // All cases go through the same sheet with the same card chosen, so each round after the first
    // also proves that a shown error does not block another try.
    for (const Case &c : cases) {
        h.tap(sheet->confirmButton());
        ASSERT_TRUE(sheet->isLoading());
        loader.pending.fail(c.error);
        h.flush();
        EXPECT_FALSE(sheet->isLoading());
        EXPECT_FALSE(sheet->confirmButton()->isBusy());
        EXPECT_EQ(sheet->errorText(), c.shown);
        EXPECT_TRUE(sheet->errorLabel()->isVisible());
        EXPECT_EQ(sheet->errorLabel()->text(), c.shown);
    }
    // In the system red.
    EXPECT_EQ(sheet->errorLabel()->textColor(), QColor::fromRgba(kErrorRed));
    // Five failures later the sheet's coroutine is still waiting: a failed load is not an outcome,
    // it leaves the sheet open for another choice.
    EXPECT_FALSE(outcome->done);
    // Another card clears the error; the sheet still works.
    h.tap(sheet->card(1));
    EXPECT_TRUE(sheet->errorText().isEmpty());
    EXPECT_FALSE(sheet->errorLabel()->isVisible());
    h.tap(sheet->confirmButton());
    loader.pending.complete(appDataNamed("b@example.com"));
    h.flush();
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->get().result->service.id, 2);
}

TEST_F(DialogsTest, ServiceSheetRefusesAnUnavailableFirstServiceAndAnEmptyList)
{
    ScreenHarness h;
    open(h);
    ScriptedLoader loader;
    const QString unavailable = "服务不存在或不可用，请选择其他服务";

    // The first service is active but has an empty token, which is enough to make it unavailable.
    // It is still chosen at the start, so the refusal comes on confirm, before the loader is
    // called.
    auto first = test::start(
        showPlanSelectionDrawer(context, loader.loader(), {service(1, "No token", "active", ""), service(2, "Pro")}));
    h.advance(400ms);
    auto *sheet = content<PlanSelectionSheet>(h);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->chosenIndex(), 0);
    h.tap(sheet->confirmButton());
    EXPECT_EQ(sheet->errorText(), unavailable);
    h.tap(sheet->confirmButton());
    EXPECT_EQ(sheet->errorText(), unavailable);
    EXPECT_TRUE(loader.calls.empty());
    h.tap(sheet->card(1));
    EXPECT_TRUE(sheet->errorText().isEmpty());
    // Half way across the window and 20 px from the top lies above the sheet, so the tap falls on
    // the barrier and dismisses it.
    h.tapAt(layer(h), {275, 20});
    ASSERT_TRUE(first->done);
    EXPECT_FALSE(first->get().result);
    EXPECT_FALSE(first->get().loaderStarted);
    // With no load begun, loaderFinished() is true and not false, so a caller that waits for the
    // loader whenever it is unfinished does not hang.
    EXPECT_TRUE(first->get().loaderFinished());
    h.advance(400ms);

    // A long list scrolls within 45 % of the window's height.
    std::vector<MyService> many;
    for (int i = 1; i <= 12; ++i)
        many.push_back(service(i, QString("Plan %1").arg(i)));
    auto longList = test::start(showPlanSelectionDrawer(context, loader.loader(), many));
    h.advance(400ms);
    sheet = content<PlanSelectionSheet>(h);
    ASSERT_NE(sheet, nullptr);
    auto *list = sheet->findChild<QScrollArea *>();
    ASSERT_NE(list, nullptr);
    // 45 % of 800 is 360. The lower bound of 300 shows that the list takes up the room it may
    // have, and the scroll bar's range that twelve cards do not fit in it.
    EXPECT_LE(list->height(), 360);
    EXPECT_GT(list->height(), 300);
    EXPECT_GT(list->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(sheet->confirmButton()->isVisible());
    EXPECT_LE(sheet->confirmButton()->mapTo(h.shell(), QPoint(0, sheet->confirmButton()->height())).y(), 800);
    h.tapAt(layer(h), {275, 20});
    EXPECT_TRUE(longList->done);
    h.advance(400ms);

    // With no services the sheet still opens, without cards; confirm then has nothing to load and
    // gives the same message as for an unavailable service.
    auto empty = test::start(showPlanSelectionDrawer(context, loader.loader(), {}));
    h.advance(400ms);
    sheet = content<PlanSelectionSheet>(h);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->cardCount(), 0);
    h.tap(sheet->confirmButton());
    EXPECT_EQ(sheet->errorText(), unavailable);
    EXPECT_TRUE(loader.calls.empty());
    EXPECT_FALSE(empty->done);
}

TEST_F(DialogsTest, ServiceSheetDismissedWhileLoadingResolvesAtOnceAndTellsTheCaller)
{
    ScreenHarness h;
    open(h);
    ScriptedLoader loader;
    auto outcome =
        test::start(showPlanSelectionDrawer(context, loader.loader(), {service(1, "Basic"), service(2, "Pro")}));
    h.advance(400ms);
    auto *sheet = content<PlanSelectionSheet>(h);
    ASSERT_NE(sheet, nullptr);
    h.tap(sheet->confirmButton());
    ASSERT_EQ(loader.calls.size(), 1u);

    h.tapAt(layer(h), {275, 20});
    // The outcome is there right after the tap, although neither the load nor the closing movement
    // has ended.
    ASSERT_TRUE(outcome->done);
    // This copy is read again after the load ends and must then report it, so the copies of an
    // outcome share one loaderDone state.
    const PlanSelectionOutcome result = outcome->get();
    EXPECT_FALSE(result.result);
    EXPECT_TRUE(result.loaderStarted);
    EXPECT_FALSE(result.loaderFinished());
    // The caller waits for the late call to end.
    auto waited = test::start(result.loaderDone.future());
    h.advance(400ms); // the sheet is gone for good
    EXPECT_EQ(layer(h), nullptr);
    // The sheet's widgets are gone but the loader still runs, so the wait goes on. A caller can
    // use it to avoid starting a second load beside the first.
    EXPECT_FALSE(waited->done);

    // Its late result reaches nothing.
    loader.pending.complete(appDataNamed("late@example.com"));
    h.flush();
    EXPECT_TRUE(waited->done);
    EXPECT_TRUE(result.loaderFinished());
    EXPECT_EQ(loader.calls.size(), 1u);

    // A late failure ends the wait the same way.
    auto again = test::start(showPlanSelectionDrawer(context, loader.loader(), {service(1, "Basic")}));
    h.advance(400ms);
    h.tap(content<PlanSelectionSheet>(h)->confirmButton());
    h.tapAt(layer(h), {275, 20});
    ASSERT_TRUE(again->done);
    EXPECT_FALSE(again->get().loaderFinished());
    h.advance(400ms);
    // The exception has no sheet left to show it; it must still end the wait.
    loader.pending.fail(std::make_exception_ptr(LoginException("late")));
    h.flush();
    EXPECT_TRUE(again->get().loaderFinished());
}

// ---- No-services dialog

TEST_F(DialogsTest, NoServicesDialogOpensThePurchasePageOrCloses)
{
    // The purchase link is fetched by a core request, so the request service is started before a
    // dialog needs it.
    test::runTask(CoreRequest::startup());
    ScreenHarness h({.english = true});
    open(h);

    auto later = test::start(showNoAvailableServicesDialog(context, "session-1"));
    h.advance(300ms);
    EXPECT_NE(h.findText("No available services"), nullptr);
    EXPECT_NE(h.findText("No services are available on your account. Purchase a plan to get started."), nullptr);
    h.tapText("Maybe later");
    EXPECT_TRUE(later->done);
    EXPECT_TRUE(core.methods().empty() || core.callCount("request") == 0);
    h.advance(300ms);

    auto buying = test::start(showNoAvailableServicesDialog(context, "session-1"));
    h.advance(300ms);
    auto *dialog = content<NoAvailableServicesDialog>(h);
    ASSERT_NE(dialog, nullptr);
    core.answerOnce("request", platform::ScriptedAnswer::never());
    h.tap(dialog->purchaseButton());
    EXPECT_TRUE(dialog->isOpening());
    EXPECT_TRUE(dialog->purchaseButton()->isBusy());
    // Both buttons stop reacting while the link is fetched.
    h.tap(dialog->laterButton());
    h.tap(dialog->purchaseButton());
    EXPECT_FALSE(buying->done);
    EXPECT_EQ(core.callCount("request"), 1u);
    EXPECT_EQ(lastRequestBody().value("destination", ""), "clientarea:shopping_cart");
    h.advance(300ms);

    // A second dialog whose link opens closes by itself.
    kit::closeModal(dialog);
    // The first dialog's request stays unanswered and its buttons do not react, so it was closed
    // from outside. The wait removes its layer before the next lookup, which takes the first layer
    // found.
    h.advance(300ms);
    auto opened = test::start(showNoAvailableServicesDialog(context, "session-1"));
    h.advance(300ms);
    answerRequest(200, R"({"code":0,"data":{"redirect_url":"https://billing.example/sso?ticket=t1"}})");
    h.tap(content<NoAvailableServicesDialog>(h)->purchaseButton());
    ASSERT_TRUE(test::processEventsUntil([&] { return opened->done; }));
    ASSERT_EQ(opener->opened().size(), 1u);
    EXPECT_EQ(opener->opened()[0].toString(), "https://billing.example/sso?ticket=t1");

    // A link that does not open keeps the dialog, with the routine's notice.
    auto failing = test::start(showNoAvailableServicesDialog(context, "session-1"));
    h.advance(300ms);
    opener->setAnswer(false);
    answerRequest(200, R"({"code":0,"data":{"redirect_url":"https://billing.example/sso?ticket=t2"}})");
    dialog = content<NoAvailableServicesDialog>(h);
    h.tap(dialog->purchaseButton());
    // Waits for isOpening to fall and not for the outcome, because a refused link leaves the
    // dialog standing with its coroutine unanswered.
    ASSERT_TRUE(test::processEventsUntil([&] { return !dialog->isOpening(); }));
    EXPECT_FALSE(failing->done);
    EXPECT_EQ(h.shell()->notices()->text(), "Unable to open purchase page");
}

// ---- Proxy-mode sheet

TEST_F(DialogsTest, ModeSheetDisablesConfirmWhileNothingChanges)
{
    for (bool english : {false, true}) {
        ScreenHarness h({.english = english});
        open(h);
        std::vector<QString> changed;
        const auto callback = [&](QString mode) -> QCoro::Task<> {
            changed.push_back(mode);
            co_return;
        };
        showModeSelectionDrawer(context, "global", callback);
        h.advance(400ms);
        auto *sheet = content<ModeSelectionSheet>(h);
        ASSERT_NE(sheet, nullptr);
        const QString already = english ? "Already using this mode" : "当前已是此模式";
        const QString confirm = english ? "Confirm" : "确 定";
        EXPECT_NE(h.findText(english ? "Select proxy mode" : "选择代理模式"), nullptr);
        EXPECT_NE(
            h.findText(english ? "Split traffic by domain list (recommended)" : "根据域名列表进行智能分流 (推荐)"),
            nullptr);

        // A null tap checks the state as the sheet opens. enabled is false whenever chosen equals
        // the current mode, global.
        struct Step {
            const char *tap;
            const char *chosen;
            bool enabled;
        };
        // Going back to global turns confirm off again: what counts is the difference from the
        // current mode, not that a card was tapped. The last step leaves rule chosen for the
        // colour check and the confirm below.
        const Step steps[] = {
            {nullptr, "global", false}, {"rule", "rule", true}, {"global", "global", false}, {"rule", "rule", true}};
        for (const Step &step : steps) {
            if (step.tap)
                h.tap(sheet->card(step.tap));
            EXPECT_EQ(sheet->chosenMode(), step.chosen);
            EXPECT_TRUE(sheet->card(step.chosen)->isChosen());
            EXPECT_EQ(sheet->card(step.chosen)->circle()->state(), kit::CheckCircle::State::checked);
            EXPECT_EQ(sheet->confirmButton()->isEnabled(), step.enabled);
            EXPECT_EQ(sheet->confirmButton()->text(), step.enabled ? confirm : already);
        }
        // Chosen: the description in the secondary colour at 80 %.
        EXPECT_EQ(sheet->card("rule")->subtitleLabel()->textColor(), kit::roleColor(kit::ColorRole::secondary, 0.8));
        EXPECT_EQ(sheet->card("global")->subtitleLabel()->textColor(), kit::roleColor(kit::ColorRole::textMuted));
        h.tap(sheet->confirmButton());
        EXPECT_EQ(changed, std::vector<QString>{"rule"});
        // The callback has run with rule and the closing begins in the same tap; content would
        // give null from here on, so the layer is asked.
        EXPECT_TRUE(layer(h)->isClosing());
        h.advance(400ms);

        // Dismissed: nothing.
        showModeSelectionDrawer(context, "rule", callback);
        h.advance(400ms);
        sheet = content<ModeSelectionSheet>(h);
        h.tap(sheet->confirmButton()); // disabled
        // Sent to a card and not to the layer: Qt passes a key that a widget ignores up to its
        // parents, which is how Escape gets there.
        QTest::keyClick(sheet->card("rule"), Qt::Key_Escape);
        h.advance(400ms);
        EXPECT_EQ(changed.size(), 1u);
        EXPECT_EQ(layer(h), nullptr);
    }
}

// ---- Update dialogs

TEST_F(DialogsTest, OptionalUpdateClosesAndOpensTheLinkOnDownload)
{
    ScreenHarness h;
    open(h);
    std::vector<QString> messages;
    const auto onMessage = [&](const QString &m) { messages.push_back(m); };
    // The version is left empty to begin with, so the message has to use a general word in its
    // place ("最新版本 新版本").
    UpdateCheckResult result{.available = true, .latestVersion = "", .downloadUrl = "https://example.com/dl.dmg"};

    auto later = test::start(showAppUpdateDialog(context, result, onMessage));
    h.advance(300ms);
    EXPECT_NE(h.findText("发现新版本"), nullptr);
    EXPECT_NE(h.findText("最新版本 新版本，是否前往下载？"), nullptr);
    h.tapText("稍后");
    EXPECT_TRUE(later->done);
    EXPECT_TRUE(opener->opened().empty());
    h.advance(300ms);

    // The barrier and Escape close it too, without opening anything.
    auto outside = test::start(showAppUpdateDialog(context, result, onMessage));
    h.advance(300ms);
    h.tapAt(layer(h), {5, 5});
    EXPECT_TRUE(outside->done);
    h.advance(300ms);
    auto escaped = test::start(showAppUpdateDialog(context, result, onMessage));
    h.advance(300ms);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(escaped->done);
    EXPECT_TRUE(opener->opened().empty());
    h.advance(300ms);

    result.latestVersion = "2.1.0";
    auto download = test::start(showAppUpdateDialog(context, result, onMessage));
    h.advance(300ms);
    EXPECT_NE(h.findText("最新版本 2.1.0，是否前往下载？"), nullptr);
    EXPECT_TRUE(content<kit::AlertDialog>(h)->defaultButton()->text() == "下载");
    QTest::keyClick(content<kit::AlertDialog>(h)->defaultButton(), Qt::Key_Return);
    EXPECT_TRUE(download->done);
    ASSERT_EQ(opener->opened().size(), 1u);
    EXPECT_EQ(opener->opened()[0].toString(), "https://example.com/dl.dmg");
    EXPECT_TRUE(messages.empty());
    h.advance(300ms);

    // A link that no application takes: the message, when there is a callback.
    opener->setAnswer(false);
    auto failing = test::start(showAppUpdateDialog(context, result, onMessage));
    h.advance(300ms);
    h.tapText("下载");
    // Unlike the no-services dialog, this one closes even when the link could not be opened; the
    // message goes to the caller's callback.
    EXPECT_TRUE(failing->done);
    EXPECT_EQ(messages, std::vector<QString>{"无法打开下载页面"});
    h.advance(300ms);
    // Without a callback the failure is silent, and the dialog closes just the same.
    auto silent = test::start(showAppUpdateDialog(context, result));
    h.advance(300ms);
    h.tapText("下载");
    EXPECT_TRUE(silent->done);
}

TEST_F(DialogsTest, ForcedUpdateStaysAndOpensOnlyWebLinks)
{
    ScreenHarness h({.english = true});
    open(h);
    std::vector<QString> messages;
    UpdateCheckResult result{.available = true, .latestVersion = "3.0.0", .downloadUrl = "", .force = true};

    struct Case {
        const char *link;
        bool opens;
    };
    const Case cases[] = {
        {"https://example.com/vorn.dmg", true},
        {"http://example.com/vorn.dmg", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https:///no-host", false},
        {"//example.com/relative", false},
        {"", false},
        {"not a link", false},
    };
    for (const Case &c : cases) {
        result.downloadUrl = c.link;
        messages.clear();
        // The opener keeps its list over all cases, so each one counts from where the last one
        // ended.
        const size_t before = opener->opened().size();
        auto forced =
            test::start(showAppUpdateDialog(context, result, [&](const QString &m) { messages.push_back(m); }));
        h.advance(300ms);
        EXPECT_NE(h.findText("Your version is too old. Please update to 3.0.0 to continue."), nullptr);
        // Neither the barrier, nor a drag, nor Escape closes it.
        h.tapAt(layer(h), {5, 5});
        h.drag(layer(h)->panel(), {20, 5}, 300);
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        EXPECT_FALSE(forced->done);
        h.tapText("Update now");
        h.tapText("Update now");
        EXPECT_FALSE(forced->done) << c.link;
        EXPECT_FALSE(layer(h)->isClosing());
        if (c.opens) {
            // Two taps, two openings: the alert stays after the first, so its button must work
            // again.
            ASSERT_EQ(opener->opened().size(), before + 2) << c.link;
            EXPECT_EQ(opener->opened().back().toString(), c.link);
            EXPECT_TRUE(messages.empty());
        } else {
            EXPECT_EQ(opener->opened().size(), before) << c.link;
            // A refused link does not reach the opener, and each tap brings its own message.
            EXPECT_EQ(messages, (std::vector<QString>{"Unable to open download page", "Unable to open download page"}))
                << c.link;
        }
        // Tests take the alert down by hand; users cannot.
        layer(h)->close({});
        h.advance(300ms);
    }
}

} // namespace
} // namespace vorn::app
