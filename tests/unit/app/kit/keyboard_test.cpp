// The keyboard and modality: a modal holds the focus and the pointer, Escape
// closes only what may be dismissed, Space and Return activate the focused
// control, the keyboard focus ring shows on painted controls, and the two-tab
// view keeps both tabs alive.
#include "app/kit/controls.h"
#include "app/kit/modal.h"
#include "app/kit/navigator.h"
#include "app/kit/tab_view.h"
#include "tests/support/async_helpers.h"
#include "tests/support/qt_printers.h"
#include "tests/support/screen_harness.h"

#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <gtest/gtest.h>

namespace vorn::app::kit {
namespace {

using namespace std::chrono_literals;
using test::ScreenHarness;

// A column of buttons that count their clicks by name.
class ButtonColumn : public QWidget {
public:
    ButtonColumn(std::map<QString, int> &clicks, const QStringList &names, int top)
    {
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(20, top, 20, 20);
        column->addWidget(new Label(QStringLiteral("not focusable")));
        for (const QString &name : names) {
            auto *button = new PrimaryButton(name);
            QObject::connect(button, &QAbstractButton::clicked, [&clicks, name] { ++clicks[name]; });
            column->addWidget(button);
            buttons.push_back(button);
        }
        column->addStretch();
    }
    std::vector<PrimaryButton *> buttons;
};

QWidget *focused()
{
    return QApplication::focusWidget();
}

void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget *target = focused();
    ASSERT_NE(target, nullptr);
    QTest::keyClick(target, key, modifiers);
}

class ModalKeyboard : public ::testing::Test {
protected:
    void SetUp() override
    {
        page = new ButtonColumn(clicks, {"behind 1", "behind 2"}, 20);
        h.setPage(page);
        page->buttons[0]->setFocus(Qt::TabFocusReason);
    }
    ModalLayer *layer() const { return h.shell()->findChild<ModalLayer *>(); }

    ScreenHarness h;
    std::map<QString, int> clicks;
    ButtonColumn *page = nullptr;
};

TEST_F(ModalKeyboard, ASheetHoldsTheFocusAndEscapeClosesIt)
{
    auto *content = new ButtonColumn(clicks, {"in 1", "in 2"}, 0);
    auto sheet = test::start(showModalBottomSheet<int>(page, content));
    h.advance(300ms);
    ASSERT_TRUE(layer()->isAncestorOf(focused()));

    // Tab and Shift+Tab go round the sheet's two buttons, never behind.
    std::vector<QWidget *> seen;
    for (int i = 0; i < 5; ++i) {
        press(Qt::Key_Tab);
        seen.push_back(focused());
    }
    EXPECT_EQ(seen, (std::vector<QWidget *>{content->buttons[0], content->buttons[1], content->buttons[0],
                                            content->buttons[1], content->buttons[0]}));
    press(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), content->buttons[1]);

    // Space and Return activate the focused control.
    press(Qt::Key_Return);
    press(Qt::Key_Tab);
    press(Qt::Key_Space);
    EXPECT_EQ(clicks["in 2"], 1);
    EXPECT_EQ(clicks["in 1"], 1);

    // A control behind that takes the focus by code gives it back.
    page->buttons[1]->setFocus(Qt::OtherFocusReason);
    EXPECT_TRUE(layer()->isAncestorOf(focused()));
    EXPECT_EQ(clicks["behind 1"] + clicks["behind 2"], 0);

    press(Qt::Key_Escape);
    ASSERT_TRUE(sheet->done);
    EXPECT_EQ(sheet->get(), std::nullopt);
    // The focus is back where it was.
    EXPECT_EQ(focused(), page->buttons[0]);
    h.advance(300ms);
    EXPECT_EQ(layer(), nullptr);
}

TEST_F(ModalKeyboard, ANonDismissibleDialogStaysOnEscapeAndNothingBehindReacts)
{
    auto *content = new ButtonColumn(clicks, {"update"}, 0);
    auto dialog = test::start(showDialog<int>(page, content, {.dismissible = false}));
    h.advance(300ms);
    press(Qt::Key_Escape);
    press(Qt::Key_Space); // on the content: no control behind takes it
    press(Qt::Key_Return);
    EXPECT_FALSE(dialog->done);
    ASSERT_NE(layer(), nullptr);
    EXPECT_FALSE(layer()->isClosing());

    // A tap on a button behind the barrier reaches nothing.
    const QPoint behind = page->buttons[1]->geometry().center();
    ASSERT_FALSE(layer()->panelRect().contains(behind));
    h.tapAt(layer(), behind);
    EXPECT_EQ(clicks["behind 1"] + clicks["behind 2"], 0);
    EXPECT_FALSE(page->buttons[1]->hasFocus());

    press(Qt::Key_Tab);
    EXPECT_EQ(focused(), content->buttons[0]);
    press(Qt::Key_Return);
    EXPECT_EQ(clicks["update"], 1);
    EXPECT_FALSE(dialog->done);
}

TEST_F(ModalKeyboard, TheFocusRingShowsOnKeyboardFocusOnly)
{
    auto *content = new ButtonColumn(clicks, {"in 1", "in 2"}, 0);
    test::start(showModalBottomSheet<int>(page, content));
    h.advance(300ms);
    PrimaryButton *button = content->buttons[1];
    // 3 pixels in from the left edge, half-way down: the ring's inner line.
    const QPoint probe = button->mapTo(h.shell(), QPoint(3, button->height() / 2));
    const QRgb fill = AppThemeColors::light().primary.rgb();
    EXPECT_EQ(h.pixel(probe).rgb(), fill);

    press(Qt::Key_Tab);
    press(Qt::Key_Tab);
    ASSERT_EQ(focused(), button);
    EXPECT_TRUE(button->showsFocusRing());
    EXPECT_EQ(h.pixel(probe).rgb(), AppThemeColors::light().surface.rgb());
    // The outer line is the primary colour.
    EXPECT_EQ(h.pixel(button->mapTo(h.shell(), QPoint(0, button->height() / 2))).rgb(), fill);

    // A click on the control that shows the ring takes it away.
    h.tap(button);
    EXPECT_TRUE(button->hasFocus());
    EXPECT_FALSE(button->showsFocusRing());
    EXPECT_EQ(h.pixel(probe).rgb(), fill);

    // Focus by a click draws no ring; the dark theme's ring uses its own surface.
    h.tap(content->buttons[0]);
    h.tap(button);
    EXPECT_TRUE(button->hasFocus());
    EXPECT_FALSE(button->showsFocusRing());
    EXPECT_EQ(h.pixel(probe).rgb(), fill);
    h.setDark(true);
    press(Qt::Key_Tab);
    press(Qt::Key_Tab);
    ASSERT_EQ(focused(), button);
    EXPECT_EQ(h.pixel(probe).rgb(), AppThemeColors::dark().surface.rgb());
}

// Qt hands the focus on to the next control, with the Tab reason, when the
// focused one turns disabled (a button that turns busy) or is hidden (a page
// pushed over it). After a click that draws no ring; after keys it does.
TEST_F(ModalKeyboard, FocusHandedOnByQtShowsTheRingOnlyAfterKeys)
{
    PrimaryButton *next = page->buttons[1];
    const QPoint probe = next->mapTo(h.shell(), QPoint(3, next->height() / 2));
    const QRgb fill = AppThemeColors::light().primary.rgb();
    struct Case {
        const char *name;
        std::function<void(QWidget *)> leave;
    };
    const Case cases[] = {
        {"disabled", [](QWidget *w) { w->setEnabled(false); }},
        {"hidden", [](QWidget *w) { w->hide(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PrimaryButton *first = page->buttons[0];
        h.tap(first);
        ASSERT_TRUE(first->hasFocus());
        c.leave(first);
        ASSERT_EQ(focused(), next);
        EXPECT_FALSE(next->showsFocusRing());
        EXPECT_EQ(h.pixel(probe).rgb(), fill);

        first->setEnabled(true);
        first->show();
        press(Qt::Key_Tab, Qt::ShiftModifier);
        ASSERT_EQ(focused(), first);
        c.leave(first);
        ASSERT_EQ(focused(), next);
        EXPECT_TRUE(next->showsFocusRing());
        EXPECT_EQ(h.pixel(probe).rgb(), AppThemeColors::light().surface.rgb());
        first->setEnabled(true);
        first->show();
    }
}

TEST(Navigator, APagePushedAfterAClickShowsNoRingOnItsButton)
{
    ScreenHarness h;
    std::map<QString, int> clicks;
    auto *home = new ButtonColumn(clicks, {"open"}, 20);
    h.setPage(home);
    auto *pushed = new ButtonColumn(clicks, {"back"}, 20);
    QObject::connect(home->buttons[0], &QAbstractButton::clicked, [&] { navigatorOf(home)->pushPage(pushed); });
    h.tap(home->buttons[0]);
    h.advance(1s);
    ASSERT_TRUE(pushed->isVisible());
    ASSERT_EQ(focused(), pushed->buttons[0]);
    EXPECT_FALSE(pushed->buttons[0]->showsFocusRing());
}

TEST(TabView, KeepsBothTabsAliveAndMarksTheShownOne)
{
    ScreenHarness h({.insets = QMargins(0, 0, 0, 20)});
    auto *tabs = new TabView;
    auto *field = new TextField("mail_outline", QStringLiteral("Email"));
    auto *home = new QWidget;
    (new QVBoxLayout(home))->addWidget(field);
    auto *settings = new Label(QStringLiteral("settings page"));
    tabs->addTab(home, "shield", QStringLiteral("Connect"));
    tabs->addTab(settings, "settings", QStringLiteral("Settings"));
    h.setPage(tabs);
    std::vector<int> tapped;
    QObject::connect(tabs, &TabView::tabTapped, [&](int index) { tapped.push_back(index); });

    EXPECT_EQ(tabs->bar()->height(), TabView::kBarHeight + 20);
    EXPECT_EQ(tabs->bar()->geometry().bottom(), 799);
    h.type(field, "kept");
    EXPECT_EQ(tabs->item(0)->itemColor(), AppThemeColors::light().secondary);
    EXPECT_EQ(tabs->item(1)->itemColor(), AppThemeColors::light().textMuted);

    h.tap(tabs->item(1));
    EXPECT_EQ(tabs->currentIndex(), 1);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_FALSE(home->isVisible());
    EXPECT_EQ(tabs->item(1)->itemColor(), AppThemeColors::light().secondary);
    h.tap(tabs->item(1)); // the shown tab again: reported too
    h.tap(tabs->item(0));
    EXPECT_EQ(tapped, (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(tabs->page(0), home);
    EXPECT_EQ(field->text(), "kept");

    // Items take the keyboard like any control.
    tabs->item(1)->setFocus(Qt::TabFocusReason);
    QTest::keyClick(tabs->item(1), Qt::Key_Return);
    EXPECT_EQ(tabs->currentIndex(), 1);
}

} // namespace
} // namespace vorn::app::kit
