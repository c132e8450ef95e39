// The UI kit: animation controller on the manual clock, navigator results,
// sheets and dialogs, notices above everything, icons, the error model.
#include "app/core_request.h"
#include "app/kit/animation.h"
#include "app/kit/controls.h"
#include "app/kit/errors.h"
#include "app/kit/icons.h"
#include "app/kit/modal.h"
#include "app/kit/navigator.h"
#include "app/kit/notice_overlay.h"
#include "app/kit/notices.h"
#include "app/kit/theme.h"
#include "platform/channels/method_types.h"
#include "tests/support/async_helpers.h"
#include "tests/support/qt_printers.h"
#include "tests/support/screen_harness.h"

#include <QFontMetrics>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace vorn::app::kit {
namespace {

using namespace std::chrono_literals;
using test::ScreenHarness;

// Each curve must start at 0, end at 1 and never fall between neighbouring samples; the shape
// checks after the loop then tell the curves apart.
TEST(Curves, EndPointsAndKnownShapes)
{
    for (const Cubic &curve : {Curves::linear, Curves::easeInOut, Curves::easeOutCubic}) {
        EXPECT_DOUBLE_EQ(curve.transform(0), 0);
        EXPECT_DOUBLE_EQ(curve.transform(1), 1);
        double last = 0;
        // `last` carries the previous sample, so a dip between points 0.05 apart fails, while a
        // flat stretch passes.
        for (int i = 1; i <= 20; ++i) {
            const double y = curve.transform(i / 20.0);
            EXPECT_GE(y, last);
            last = y;
        }
    }
    EXPECT_NEAR(Curves::linear.transform(0.3), 0.3, 1e-9);
    // Ease-in-out is symmetric about its middle; ease-out runs ahead early.
    EXPECT_NEAR(Curves::easeInOut.transform(0.5), 0.5, 1e-6);
    // Points equally far from the middle must add up to 1: whatever the curve has covered at 0.25
    // is what it still lacks at 0.75.
    EXPECT_NEAR(Curves::easeInOut.transform(0.25) + Curves::easeInOut.transform(0.75), 1.0, 1e-6);
    EXPECT_LT(Curves::easeInOut.transform(0.1), 0.1);
    EXPECT_GT(Curves::easeOutCubic.transform(0.25), 0.5);
}

TEST(AnimationController, SteppedByTheManualClockWithoutLosingTheFirstTick)
{
    ScreenHarness h;
    // The host is a stack object with a parent. Declared after the harness, it is destroyed first
    // and leaves the shell's child list; in the opposite order the shell would try to delete it as
    // well.
    QWidget host(h.shell());
    host.show();
    AnimationController controller(100ms, &host);
    std::vector<AnimationStatus> statuses;
    QObject::connect(&controller, &AnimationController::statusChanged,
                     [&](AnimationStatus s) { statuses.push_back(s); });

    controller.forward();
    EXPECT_EQ(controller.status(), AnimationStatus::forward);
    h.clock().advance(16ms);
    // Time counts from forward(), not from the first frame: 16 of 100 ms gives 0.16. If the first
    // tick only recorded a start time, the value here would still be 0.
    EXPECT_NEAR(controller.value(), 0.16, 1e-9);
    h.clock().advance(16ms);
    EXPECT_NEAR(controller.value(), 0.32, 1e-9);
    // This brings the total to 132 ms, past the 100 ms duration, so the value has to be clamped to
    // exactly 1 and not overshoot.
    h.advance(100ms);
    EXPECT_DOUBLE_EQ(controller.value(), 1.0);
    EXPECT_EQ(controller.status(), AnimationStatus::completed);
    // A finished controller must stop asking for frames, or the scheduler would keep waking with
    // nothing to animate.
    EXPECT_FALSE(FrameScheduler::instance().framePending());

    // Reverse from the end covers the same duration back to 0.
    controller.reverse();
    h.advance(50ms);
    EXPECT_NEAR(controller.value(), 0.5, 1e-9);
    h.advance(50ms);
    EXPECT_EQ(controller.status(), AnimationStatus::dismissed);
    // Each change of status is reported once and in order; the ticks in between add no entries.
    EXPECT_EQ(statuses, (std::vector{AnimationStatus::forward, AnimationStatus::completed, AnimationStatus::reverse,
                                     AnimationStatus::dismissed}));

    // Back and forth without end.
    controller.repeat(true);
    h.advance(25ms);
    EXPECT_NEAR(controller.value(), 0.25, 1e-9);
    // 125 ms into the run: the first 100 ms reach 1, the next 25 ms come back down to 0.75, and
    // the status now reads reverse.
    h.advance(100ms);
    EXPECT_NEAR(controller.value(), 0.75, 1e-9);
    EXPECT_EQ(controller.status(), AnimationStatus::reverse);
    // stop() freezes the value where it is instead of jumping to either end, and drops the pending
    // frame.
    controller.stop();
    h.advance(50ms);
    EXPECT_NEAR(controller.value(), 0.75, 1e-9);
    EXPECT_FALSE(FrameScheduler::instance().framePending());
}

TEST(AnimationController, MutedWhileTheWindowIsHidden)
{
    ScreenHarness h;
    QWidget host(h.shell());
    host.show();
    AnimationController controller(1000ms, &host);
    int changes = 0;
    QObject::connect(&controller, &AnimationController::valueChanged, [&] { ++changes; });
    controller.repeat();
    h.advance(100ms);
    EXPECT_GT(changes, 0);

    h.shell()->hide();
    h.advance(32ms); // the frame under way finds the host hidden and stops asking
    // The baseline is taken only after the 32 ms above, because a frame already asked for may
    // still run once the shell is hidden.
    const int before = changes;
    h.clock().advance(2s);
    EXPECT_EQ(changes, before);
    EXPECT_FALSE(FrameScheduler::instance().framePending());

    h.shell()->show();
    // No tick is running while hidden, so becoming visible must itself ask for the next frame;
    // otherwise the endless run would never resume.
    EXPECT_TRUE(FrameScheduler::instance().framePending());
    h.clock().advance(16ms);
    EXPECT_GT(changes, before);

    // Muting by hand has to silence the ticks even though the host is visible again.
    controller.setMuted(true);
    h.advance(32ms);
    const int muted = changes;
    h.clock().advance(1s);
    EXPECT_EQ(changes, muted);
}

TEST(AnimationController, PacedTicksOnlyWhenWhatItDrivesMovedAPixel)
{
    ScreenHarness h;
    QWidget host(h.shell());
    host.show();
    // 10 s over 100 pixels: a pixel every 100 ms.
    AnimationController controller(10s, &host);
    // The pacing function turns a change of value into pixels: the full range 0 to 1 is 100
    // pixels, so a step of 0.01 is one pixel.
    controller.setPacing([](double from, double to) { return std::abs(to - from) * 100; });
    std::vector<double> emitted;
    QObject::connect(&controller, &AnimationController::valueChanged, [&](double v) { emitted.push_back(v); });
    controller.forward();
    const uint64_t frames = FrameScheduler::instance().frameCount();
    h.clock().advance(1s);
    // One second is a tenth of the run, or 10 pixels, so about 10 emissions are due; one either
    // way is allowed for how frames fall at the edges.
    EXPECT_GE(emitted.size(), 9u);
    EXPECT_LE(emitted.size(), 11u);
    double smallestStep = 1;
    for (size_t i = 1; i < emitted.size(); ++i)
        smallestStep = std::min(smallestStep, emitted[i] - emitted[i - 1]);
    // No emission may come before a whole pixel, 0.01, has been covered; the 1e-9 only absorbs
    // floating-point rounding.
    EXPECT_GE(smallestStep, 0.01 - 1e-9);
    // Far fewer frames than one every 16 ms, and none that a pixel did not need.
    EXPECT_LE(FrameScheduler::instance().frameCount() - frames, 15u);
    // The value is exact at every tick, emitted or not.
    h.advance(50ms);
    // 1.05 s of 10 s is 0.105, half a pixel past 0.10, so this reads a value that the pacing has
    // no reason to emit yet.
    EXPECT_NEAR(controller.value(), 0.105, 1e-9);
    // The end of the run is never held back.
    h.clock().advance(9s);
    // The total is now 10.05 s, just past the end. Listeners must receive exactly 1.0, even if
    // less than a pixel was left to cover.
    EXPECT_EQ(controller.status(), AnimationStatus::completed);
    EXPECT_EQ(emitted.back(), 1.0);
}

TEST(AnimatedValue, StartsFromTheValueShownNow)
{
    ScreenHarness h;
    AnimatedValue<double> value(0.0, 100ms, Curves::linear, lerpValue, h.shell());
    value.setTarget(1.0);
    h.advance(50ms);
    EXPECT_NEAR(value.value(), 0.5, 1e-9);
    value.setTarget(0.0); // from 0.5 back down over a full duration
    h.advance(50ms);
    // Half of the way from 0.5 to 0 is 0.25. Restarting from the old target of 1.0 would give 0.5
    // here and show as a jump.
    EXPECT_NEAR(value.value(), 0.25, 1e-9);
    h.advance(50ms);
    EXPECT_DOUBLE_EQ(value.value(), 0.0);
}

// Makes a bare page without a parent, to be handed to the harness or the navigator. The object
// name lets a test tell which page is current.
QWidget *page(const QString &name)
{
    auto *widget = new QWidget;
    widget->setObjectName(name);
    return widget;
}

TEST(Navigator, ResolvesPushesWithTheirResults)
{
    ScreenHarness h;
    Navigator *nav = h.shell()->navigator();
    h.setPage(page("home"));
    EXPECT_FALSE(nav->canPop());
    // The root page cannot be popped: the call reports false and the result passed to it goes
    // nowhere.
    EXPECT_FALSE(nav->pop(QString("ignored")));

    QWidget *second = page("second");
    auto withResult = test::start(nav->push<QString>(second));
    EXPECT_TRUE(nav->isTransitioning());
    h.advance(150ms);
    EXPECT_GT(second->x(), 0); // still sliding in
    h.advance(200ms);
    EXPECT_EQ(second->x(), 0);
    // The guard tells two moments apart: it turns false as soon as the page is popped, while
    // widget() becomes null once the object is really deleted.
    const LifetimeGuard alive(second);
    EXPECT_TRUE(alive);
    EXPECT_TRUE(nav->pop(QString("user@example.com")));
    EXPECT_FALSE(alive); // unmounted at once, deleted after the transition
    // The awaiting caller has its result before the clock moves, so it does not wait for the page
    // to slide out.
    ASSERT_TRUE(withResult->done);
    EXPECT_EQ(withResult->get(), QString("user@example.com"));
    h.advance(400ms);
    EXPECT_EQ(alive.widget(), nullptr);

    // Popped without a result, or with a result of another type: nothing.
    auto none = test::start(nav->push<QString>(page("third")));
    h.advance(400ms);
    nav->pop();
    EXPECT_EQ(none->get(), std::nullopt);
    auto wrongType = test::start(nav->push<QString>(page("fourth")));
    h.advance(400ms);
    // An int offered to a push that expects a QString is neither converted nor an error; the
    // caller sees it as no result.
    nav->pop(42);
    EXPECT_EQ(wrongType->get(), std::nullopt);

    // Replace gives the replaced page its result; replaceAll ends every page.
    auto replaced = test::start(nav->push<int>(page("fifth")));
    h.advance(400ms);
    nav->replace(page("sixth"), 7);
    EXPECT_EQ(replaced->get(), 7);
    // Home and "sixth" remain: replace keeps the depth, and the count is already right before the
    // transition has run.
    EXPECT_EQ(nav->depth(), 2);
    auto last = test::start(nav->push<int>(page("seventh")));
    h.advance(400ms);
    nav->replaceAll(page("signin"));
    // The pages ended by replaceAll resolve empty at once, so no caller is left waiting for a page
    // that will not return.
    EXPECT_EQ(last->get(), std::nullopt);
    h.advance(400ms);
    EXPECT_EQ(nav->depth(), 1);
    EXPECT_EQ(nav->currentPage()->objectName(), "signin");
    // Counting the direct child widgets, and not just the depth, shows that the old pages were
    // deleted and not merely hidden behind the new one.
    EXPECT_EQ(nav->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
}

TEST(Navigator, RootKeyGivesTheCurrentPage)
{
    ScreenHarness h;
    rootNavigatorKey.attach(h.shell()->navigator());
    h.setPage(page("home"));
    EXPECT_EQ(rootNavigatorKey.currentContext()->objectName(), "home");
    // The key does not belong to the harness, so it is detached before the navigator goes away
    // with `h`. Without a navigator the context is null.
    rootNavigatorKey.attach(nullptr);
    EXPECT_EQ(rootNavigatorKey.currentContext(), nullptr);
}

// Builds modal content with a title and, if a text is given, a button that closes the modal with
// the int 5. The height is a minimum, so the layout may grow beyond it.
QWidget *sheetContent(int height, const QString &buttonText = {})
{
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->addWidget(new Label("Sheet title"));
    if (!buttonText.isEmpty()) {
        auto *button = new PrimaryButton(buttonText);
        // The button passes itself to closeModal, as the content knows nothing of the layer around
        // it. It is also the connection's context, so the connection ends with the button.
        QObject::connect(button, &QAbstractButton::clicked, button, [button] { closeModal(button, 5); });
        layout->addWidget(button);
    }
    content->setMinimumHeight(height);
    return content;
}

TEST(ModalSheet, ResolvesWithTheTappedResultOrNothing)
{
    ScreenHarness h;
    h.setPage(page("home"));
    QWidget *context = h.shell()->navigator()->currentPage();

    auto picked = test::start(showModalBottomSheet<int>(context, sheetContent(200, "Pick")));
    h.advance(300ms);
    auto *layer = h.shell()->findChild<ModalLayer *>();
    ASSERT_NE(layer, nullptr);
    // QRect::bottom() is top + height - 1, so a sheet resting on the lower edge of the 800 high
    // window ends at 799.
    EXPECT_EQ(layer->panelRect().bottom(), 799);
    h.tapText("Pick");
    EXPECT_EQ(picked->get(), 5);
    h.advance(300ms);
    EXPECT_EQ(h.shell()->findChild<ModalLayer *>(), nullptr);

    // An outside tap dismisses.
    auto tapped = test::start(showModalBottomSheet<int>(context, sheetContent(200)));
    h.advance(300ms);
    // The sheet is about 200 high at the bottom of the window, so y = 100 lies well above it, on
    // the barrier.
    h.tapAt(h.shell()->findChild<ModalLayer *>(), {275, 100});
    ASSERT_TRUE(tapped->done);
    EXPECT_EQ(tapped->get(), std::nullopt);
    h.advance(300ms);

    // A drag down past a third of the sheet dismisses; a short one springs back.
    auto dragged = test::start(showModalBottomSheet<int>(context, sheetContent(300)));
    h.advance(300ms);
    layer = h.shell()->findChild<ModalLayer *>();
    QWidget *panel = layer->panel();
    const int top = panel->y();
    // 40 is less than a third of a sheet 300 high, which is about 100, so the sheet stays open and
    // returns to `top`; the later drag of 200 is past that limit.
    h.drag(panel, {275, 10}, 40);
    EXPECT_FALSE(dragged->done);
    EXPECT_EQ(panel->y(), top);
    h.drag(panel, {275, 10}, 200);
    ASSERT_TRUE(dragged->done);
    EXPECT_EQ(dragged->get(), std::nullopt);
    h.advance(300ms);

    // The height is capped at a fraction of the window.
    auto tall = test::start(showModalBottomSheet<int>(context, sheetContent(2000), {.maxHeightFraction = 0.45}));
    h.advance(300ms);
    // 0.45 of the window height of 800 is 360, which wins over the content's minimum height of
    // 2000.
    EXPECT_EQ(h.shell()->findChild<ModalLayer *>()->panelRect().height(), 360);
    h.tapAt(h.shell()->findChild<ModalLayer *>(), {275, 20});
    EXPECT_TRUE(tall->done);
}

TEST(ModalSheet, NotOpenedForAnUnmountedContext)
{
    ScreenHarness h;
    QWidget orphan;
    // The orphan is not part of any shell, so there is nowhere to put a layer. The call must
    // finish at once without a result instead of leaving the caller waiting.
    auto result = test::start(showModalBottomSheet<int>(&orphan, sheetContent(100)));
    ASSERT_TRUE(result->done);
    EXPECT_EQ(result->get(), std::nullopt);
    EXPECT_EQ(h.shell()->findChild<ModalLayer *>(), nullptr);
}

TEST(Dialog, NonDismissibleIgnoresTheBarrierAndDrags)
{
    ScreenHarness h;
    h.setPage(page("home"));
    auto result = test::start(
        showDialog<int>(h.shell()->navigator()->currentPage(), sheetContent(150, "OK"), {.dismissible = false}));
    h.advance(200ms);
    auto *layer = h.shell()->findChild<ModalLayer *>();
    ASSERT_NE(layer, nullptr);
    // Centred.
    EXPECT_NEAR(layer->panelRect().center().y(), 400, 2);
    // The corner is outside the centred panel, and 300 is a longer drag than the one that
    // dismisses a sheet. Neither may close the dialog; its own button still can.
    h.tapAt(layer, {10, 10});
    h.drag(layer->panel(), {20, 5}, 300);
    EXPECT_FALSE(result->done);
    h.tapText("OK");
    EXPECT_EQ(result->get(), 5);
}

TEST(Notices, ReplaceEachOtherAndStayAboveDialogs)
{
    ScreenHarness h({.insets = QMargins(0, 28, 0, 0)});
    h.setPage(page("home"));
    QWidget *context = h.shell()->navigator()->currentPage();
    NoticeOverlay *notices = h.shell()->notices();

    showAppSnackBarMessage(context, "first");
    showAppSnackBarMessage(context, "second");
    EXPECT_EQ(notices->text(), "second");
    // 16 from the sides, 16 below the top inset.
    EXPECT_EQ(notices->geometry().topLeft(), QPoint(16, 44));
    EXPECT_EQ(notices->width(), 550 - 32);

    auto dialog = test::start(showDialog<int>(context, sheetContent(150), {.dismissible = false}));
    h.advance(200ms);
    // The notice paints over the dimmed barrier in its own colour.
    EXPECT_EQ(h.pixel({30, 50}).rgb(), colors().snackBarBackground.rgb());
    // Qt keeps sibling widgets in stacking order with the topmost last, so the notice must stay
    // last even though the dialog's layer was added after it.
    EXPECT_EQ(h.shell()->children().last(), notices);

    // Gone after 4 s: 4 s from the second notice, not the first.
    h.advance(3700ms);
    // 200 ms for the dialog plus 3700 ms make 3900 ms, just short of the limit; the next 200 ms
    // pass it.
    EXPECT_TRUE(notices->isShowing());
    h.advance(200ms);
    EXPECT_FALSE(notices->isShowing());

    // A busy notice is replaced by a plain one; dismissing the busy handle then
    // removes the newer notice too.
    auto handle = showAppLoadingSnackBar(context, "Redirecting...");
    ASSERT_TRUE(handle);
    EXPECT_TRUE(notices->isBusy());
    showAppSnackBarMessage(context, "done");
    EXPECT_FALSE(notices->isBusy());
    handle->dismiss();
    EXPECT_FALSE(notices->isShowing());

    // Nothing for a page that has gone, nor for any widget inside it.
    QWidget *pushed = page("pushed");
    auto *button = new PrimaryButton("inside", pushed);
    h.shell()->navigator()->pushPage(pushed);
    h.advance(400ms);
    auto pushedHandle = showAppLoadingSnackBar(button, "busy");
    ASSERT_TRUE(pushedHandle);
    h.shell()->navigator()->pop();
    // The clock must not advance between the pop and these calls: the popped page and its button
    // are unmounted but not yet deleted, so the pointers are still valid. After the transition
    // they would dangle.
    EXPECT_FALSE(showAppSnackBarMessage(button, "late"));
    EXPECT_FALSE(showAppLoadingSnackBar(pushed, "late busy"));
    pushedHandle->dismiss(); // the page has gone: the busy notice stays
    EXPECT_TRUE(notices->isBusy());
}

TEST(Notices, LeaveTheControlsUnderThemToTheUser)
{
    // The notice floats at the top of the window, over the top of the page (a
    // back button, the sign-in page's support link): a tap there reaches the
    // control.
    ScreenHarness h;
    QWidget *home = page("home");
    auto *back = new PrimaryButton("back", home);
    back->setGeometry(8, 20, 80, 40);
    int taps = 0;
    QObject::connect(back, &QAbstractButton::clicked, [&] { ++taps; });
    h.setPage(home);
    showAppSnackBarMessage(home, "Terminal proxy command copied");
    h.advance(100ms);
    NoticeOverlay *notices = h.shell()->notices();
    ASSERT_TRUE(notices->isShowing());
    const QPoint at = back->mapTo(h.shell(), back->rect().center());
    // The notice must really cover the button's centre, otherwise the tap below would prove
    // nothing.
    ASSERT_TRUE(notices->geometry().contains(at));
    // The tap goes to whatever widget the hit test finds, not straight to the button, so a notice
    // that caught the mouse would leave `taps` at 0.
    QWidget *hit = h.shell()->childAt(at);
    ASSERT_NE(hit, nullptr);
    h.tapAt(hit, hit->mapFrom(h.shell(), at));
    EXPECT_EQ(taps, 1);
}

TEST(Controls, ALabelOfLimitedLinesCutsItsLastLineWithAnEllipsis)
{
    ScreenHarness h;
    QWidget *home = page("home");
    auto *label = new Label(QStringLiteral("Monthly total 1023.9 PB of traffic shared between every device of the "
                                           "account, renewed on the first day of each month"),
                            ColorRole::textMuted, 12, QFont::Normal, home);
    label->setMaxLines(2);
    h.setPage(home);
    // The lines are broken for the label's actual width, so the geometry has to be set before
    // shownLines() is read.
    label->setGeometry(10, 10, 160, label->heightForWidth(160));
    const int line = label->fontMetrics().lineSpacing();
    EXPECT_EQ(label->heightForWidth(160), 2 * line);
    const QStringList lines = label->shownLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << lines[1].toStdString();
    // The ellipsis counts towards the width: text is cut until the line together with its ellipsis
    // fits into 160.
    EXPECT_LE(label->fontMetrics().horizontalAdvance(lines[1]), 160);
    // A text that fits is shown whole.
    label->setText(QStringLiteral("Monthly total 200 GB"));
    EXPECT_EQ(label->shownLines(), QStringList{"Monthly total 200 GB"});
    // Two lines are a maximum, not a fixed size, so a short text makes the label lower again.
    EXPECT_LT(label->heightForWidth(160), 2 * line);
}

TEST(Icons, TheFontHasTheGlyphsTheScreensUse)
{
    // The fonts have to be installed before iconFont() is measured; otherwise Qt would substitute
    // another font and the glyph check would test that one.
    ASSERT_TRUE(installFonts());
    const QFontMetrics metrics(iconFont(24));
    for (const char *name :
         {"power_settings_new", "check", "check_circle", "radio_button_unchecked", "error_outline", "mail_outline",
          "lock_outline", "lock", "arrow_back", "chevron_right", "refresh", "settings", "security", "public",
          "headset_mic", "volume_up", "shopping_cart", "check_box", "check_box_outline_blank"}) {
        const QString glyph = iconGlyph(name);
        // The check uses whole code points, as a glyph may need two UTF-16 units. value(0) yields
        // 0 for an empty string instead of reading out of range.
        EXPECT_TRUE(metrics.inFontUcs4(glyph.toUcs4().value(0))) << name;
    }
    // An unknown name gives a single space, so nothing visible is drawn in place of the icon.
    EXPECT_EQ(iconGlyph("no_such_icon"), " ");
}

TEST(Controls, BusyPrimaryButtonIgnoresTaps)
{
    ScreenHarness h;
    auto *button = new PrimaryButton("Sign in");
    h.setPage(button);
    int clicks = 0;
    QObject::connect(button, &QAbstractButton::clicked, [&] { ++clicks; });
    h.tap(button);
    button->setBusy(true);
    // This tap must be dropped and not queued: the count stays at 1 here and reaches only 2 after
    // the button is released from busy and tapped again.
    h.tap(button);
    EXPECT_EQ(clicks, 1);
    button->setBusy(false);
    h.tap(button);
    EXPECT_EQ(clicks, 2);
}

TEST(Controls, PasswordFieldMasksWithBullets)
{
    ScreenHarness h;
    auto *field = new TextField("lock_outline", "Password", true);
    h.setPage(field);
    h.type(field, "secret");
    EXPECT_EQ(field->text(), "secret");
    // Only the display is masked, with one bullet for each of the six letters; text() still
    // returns what was typed.
    EXPECT_EQ(field->lineEdit()->displayText(), QString(6, QChar(0x2022)));
    EXPECT_EQ(field->lineEdit()->placeholderText(), "Password");
}

TEST(Controls, LabelsShowPlainText)
{
    Label label("<b>not bold</b>");
    // With plain text the tags appear literally, so a string from elsewhere cannot change how a
    // label looks.
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
}

TEST(ErrorModel, MapsFailuresToNoticeMessages)
{
    const QString fallback = "Sign-in failed. Please try again later.";
    // Takes the exception by value with its concrete type, so the exception_ptr holds that type
    // and the mapping can tell the classes apart.
    auto as = [](auto e) { return std::make_exception_ptr(e); };
    EXPECT_EQ(noticeMessageFor(as(UserFacingError("Please enter your password")), fallback),
              "Please enter your password");
    EXPECT_EQ(noticeMessageFor(as(CoreRequestException("节点不可用")), fallback), "节点不可用");
    EXPECT_EQ(noticeMessageFor(as(platform::PlatformError("failed", "网络权限不足")), fallback), "网络权限不足");
    // With a code but no message there is nothing fit to show, so the fallback is used and not the
    // code "failed".
    EXPECT_EQ(noticeMessageFor(as(platform::PlatformError("failed")), fallback), fallback);
    // The text of an exception outside the app's own types may hold internals, like the token
    // here, so it must not reach the notice.
    EXPECT_EQ(noticeMessageFor(as(std::runtime_error("socket: token=abc")), fallback), fallback);
    EXPECT_EQ(classifyError(as(std::runtime_error("x"))).kind, ErrorKind::other);
}

} // namespace
} // namespace vorn::app::kit
