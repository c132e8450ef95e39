// The screens' own tappable controls (a settings row, a choice card, a round
// icon button of the node list) take the keyboard like the kit's controls:
// Tab reaches them and draws the focus ring, Return and Space activate them,
// and a click draws no ring.
#include "app/kit/controls.h"
#include "app/kit/theme.h"
#include "app/screens/app_theme.h"
#include "app/screens/choice_sheet.h"
#include "app/screens/node_list_rows.h"
#include "app/screens/settings_tab.h"
#include "tests/support/qt_printers.h"
#include "tests/support/screen_harness.h"

#include <QApplication>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace vorn::app {
namespace {

using test::ScreenHarness;

// Shows the widgets in a column, from the top, in an active window.
void showColumn(ScreenHarness &h, std::initializer_list<QWidget *> widgets)
{
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    for (QWidget *widget : widgets)
        column->addWidget(widget, 0, Qt::AlignTop);
    column->addStretch();
    h.setPage(page);
    h.shell()->window()->activateWindow();
}

TEST(ScreenControlsKeyboard, TabReachesThemRingsAndKeysActivate)
{
    ScreenHarness h;
    auto *start = new kit::PrimaryButton(QStringLiteral("start"));
    auto *tile = new SettingsTile("settings");
    tile->setTitle(QStringLiteral("Advanced"));
    auto *card = new ChoiceCard(QStringLiteral("Rule mode"), QStringLiteral("By the rules"));
    auto *icon = new NodeIconButton("expand_more", 20);
    showColumn(h, {start, tile, card, icon});

    struct Case {
        const char *name;
        kit::Button *control;
        int ringInset; // where the ring's outer line starts, in from the left edge
    };
    const Case cases[] = {{"settings row", tile, 4}, {"choice card", card, 0}, {"node icon button", icon, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kit::Button *control = c.control;
        int clicks = 0;
        const QMetaObject::Connection counting =
            QObject::connect(control, &QAbstractButton::clicked, [&] { ++clicks; });
        const QImage plain = control->grab().toImage();

        h.tap(start);
        QTest::keyClick(start, Qt::Key_Tab);
        for (const Case &before : cases) {
            if (&before == &c)
                break;
            QTest::keyClick(before.control, Qt::Key_Tab);
        }
        ASSERT_TRUE(control->hasFocus());
        EXPECT_TRUE(control->showsFocusRing());
        // The ring's inner line, half-way down, is the surface colour, and its
        // outer line the primary colour.
        const int middle = control->height() / 2;
        const QPoint inner = control->mapTo(h.shell(), QPoint(c.ringInset + 3, middle));
        const QPoint outer = control->mapTo(h.shell(), QPoint(c.ringInset + 1, middle));
        EXPECT_EQ(h.pixel(inner).rgb(), AppThemeColors::light().surface.rgb());
        EXPECT_EQ(h.pixel(outer).rgb(), AppThemeColors::light().primary.rgb());

        QTest::keyClick(control, Qt::Key_Return);
        QTest::keyClick(control, Qt::Key_Space);
        EXPECT_EQ(clicks, 2);

        // Focus by a click: no ring.
        h.tap(start);
        h.tap(control);
        EXPECT_EQ(clicks, 3);
        EXPECT_TRUE(control->hasFocus());
        EXPECT_FALSE(control->showsFocusRing());
        EXPECT_EQ(control->grab().toImage(), plain);
        QObject::disconnect(counting);
    }
}

TEST(ScreenControlsKeyboard, ARowThatIsNotTappableIsPassedOver)
{
    ScreenHarness h;
    auto *start = new kit::PrimaryButton(QStringLiteral("start"));
    auto *version = new SettingsTile("info_outline");
    version->setTappable(false);
    auto *end = new kit::PrimaryButton(QStringLiteral("end"));
    showColumn(h, {start, version, end});
    int clicks = 0;
    QObject::connect(version, &QAbstractButton::clicked, [&] { ++clicks; });
    start->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(start, Qt::Key_Tab);
    EXPECT_TRUE(end->hasFocus());
    h.tap(version);
    EXPECT_EQ(clicks, 0);
    EXPECT_FALSE(version->hasFocus());
}

} // namespace
} // namespace vorn::app
