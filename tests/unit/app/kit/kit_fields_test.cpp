// The kit's multi-line field (4 to 8 visible lines, palette colours) and its
// alert dialog (default action on Return, actions that keep it open, barrier
// taps ignored when not dismissible).
#include "app/kit/alert_dialog.h"
#include "app/kit/multiline_field.h"
#include "app/kit/navigator.h"
#include "app/kit/shell.h"
#include "app/screens/app_theme.h"
#include "tests/support/async_helpers.h"
#include "tests/support/qt_printers.h"
#include "tests/support/screen_harness.h"

#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace vorn::app::kit {
namespace {

using namespace std::chrono_literals;
using test::ScreenHarness;

// The stretch below the field takes up the spare height, so the field keeps the height it asks for
// and growth can be measured.
struct FieldPage : QWidget {
    FieldPage()
    {
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(20, 40, 20, 20);
        field = new MultilineTextField("Leave empty");
        column->addWidget(field);
        column->addStretch();
    }
    MultilineTextField *field;
};

TEST(MultilineTextField, GrowsFromFourToEightLinesThenScrolls)
{
    ScreenHarness h;
    auto *page = new FieldPage;
    h.setPage(page);
    MultilineTextField *field = page->field;
    // Height of one text line in the editor's own font, the unit for the viewport check below.
    const int line = QFontMetrics(field->editor()->font()).lineSpacing();
    struct Case {
        int lines;
        int shown;
    };
    // The shown count is the line count held between 4 and 8: empty text still shows 4, 5 shows 5,
    // and 12 stops at 8. The 12 comes last because the scroll check after the loop needs the
    // overflowing text.
    for (const Case c : {Case{0, 4}, Case{1, 4}, Case{4, 4}, Case{5, 5}, Case{8, 8}, Case{12, 8}}) {
        QStringList entries;
        for (int i = 0; i < c.lines; ++i)
            entries << QString("host%1.example.com").arg(i);
        // Joining puts breaks only between entries, so n entries make exactly n lines.
        field->setText(entries.join('\n'));
        // The new height takes effect through the layout, which has to run before sizes are read.
        h.flush();
        EXPECT_EQ(field->visibleLines(), c.shown) << c.lines;
        EXPECT_EQ(field->height(), field->sizeHint().height());
        // The editor shows at least that many lines.
        EXPECT_GE(field->editor()->viewport()->height(), c.shown * line - 1) << c.lines;
    }
    // Past eight lines the editor scrolls.
    EXPECT_GT(field->editor()->verticalScrollBar()->maximum(), 0);

    // Typing grows it too; the text is what was typed, line by line.
    field->setText({});
    h.type(field, "a.com");
    // Five Returns leave four empty lines between the two words, which makes six lines in all, so
    // empty lines count towards the height as well.
    for (int i = 0; i < 5; ++i)
        QTest::keyClick(field->editor(), Qt::Key_Return);
    h.type(field, "b.com");
    EXPECT_EQ(field->text(), "a.com\n\n\n\n\nb.com");
    EXPECT_EQ(field->visibleLines(), 6);
}

TEST(MultilineTextField, PlaceholderAndColoursFromThePalette)
{
    ScreenHarness h({.dark = true});
    auto *page = new FieldPage;
    h.setPage(page);
    EXPECT_NE(h.findText("Leave empty"), nullptr);
    const QPalette palette = page->field->editor()->palette();
    EXPECT_EQ(palette.color(QPalette::Text), AppThemeColors::dark().textPrimary);
    EXPECT_EQ(palette.color(QPalette::PlaceholderText), AppThemeColors::dark().textMuted);
    // The fill inside the frame.
    const QPoint inside = page->field->mapTo(h.shell(), QPoint(page->field->width() - 3, page->field->height() / 2));
    // Three pixels in from the right edge at half height: past the frame and clear of the
    // placeholder text.
    EXPECT_EQ(h.pixel(inside).rgb(), AppThemeColors::dark().surfaceSecondary.rgb());
    h.setDark(false);
    h.flush();
    // The palette is fetched again because the earlier variable is a copy that still holds the
    // dark colours.
    EXPECT_EQ(page->field->editor()->palette().color(QPalette::Text), AppThemeColors::light().textPrimary);
    EXPECT_EQ(h.pixel(inside).rgb(), AppThemeColors::light().surfaceSecondary.rgb());
}

TEST(AlertDialog, DefaultActionOnReturnAndActionsThatStay)
{
    ScreenHarness h;
    h.setPage(new QWidget);
    QWidget *context = h.shell()->navigator()->currentPage();

    int pressed = 0;
    // The position in this list is also the index for actionButton. "Try" carries no result, since
    // pressing it does not close the dialog.
    std::vector<AlertAction> actions{
        {.label = "Later", .result = 1},
        {.label = "Try", .closes = false, .onPressed = [&] { ++pressed; }},
        {.label = "Go", .result = 2, .isDefault = true},
    };
    auto *alert = new AlertDialog("Title", "Message", actions);
    auto result = test::start(showAlertDialog<int>(context, alert));
    h.advance(300ms);
    EXPECT_EQ(alert->defaultButton(), alert->actionButton(2));
    EXPECT_TRUE(alert->defaultButton()->hasFocus());
    // The default is filled in the primary colour, the others are not.
    const auto centre = [&](QWidget *w) { return w->mapTo(h.shell(), QPoint(6, w->height() / 2)); };
    // The samples lie 6 pixels from a button's left edge at half height, so they hit the fill and
    // not the label.
    EXPECT_EQ(h.pixel(centre(alert->actionButton(2))).rgb(), AppThemeColors::light().primary.rgb());
    EXPECT_EQ(h.pixel(centre(alert->actionButton(0))).rgb(), AppThemeColors::light().surfaceSecondary.rgb());

    h.tapText("Try");
    h.tapText("Try");
    EXPECT_EQ(pressed, 2);
    EXPECT_FALSE(result->done);
    // The key goes to "Try", yet the result is 2 from "Go": Return belongs to the default action
    // even when another button receives it.
    QTest::keyClick(alert->actionButton(1), Qt::Key_Return); // wherever the focus is
    ASSERT_TRUE(result->done);
    EXPECT_EQ(result->get(), 2);
    // Lets the closing animation finish, so the next dialog opens on its own.
    h.advance(300ms);

    auto later = test::start(showAlertDialog<int>(context, new AlertDialog("T", "M", actions)));
    h.advance(300ms);
    h.tapText("Later");
    EXPECT_EQ(later->get(), 1);
    h.advance(300ms);
}

TEST(AlertDialog, BarrierTapClosesOnlyADismissibleAlert)
{
    ScreenHarness h;
    h.setPage(new QWidget);
    QWidget *context = h.shell()->navigator()->currentPage();
    std::vector<AlertAction> one{{.label = "OK", .result = true, .isDefault = true}};

    auto dismissible = test::start(showAlertDialog<bool>(context, new AlertDialog("T", "M", one)));
    h.advance(300ms);
    // A point near the window's corner lies outside the panel, so the tap lands on the barrier.
    h.tapAt(h.shell()->findChild<ModalLayer *>(), {5, 5});
    ASSERT_TRUE(dismissible->done);
    // A dismissed alert completes without a value, which keeps it distinct from a choice made with
    // a button.
    EXPECT_EQ(dismissible->get(), std::nullopt);
    h.advance(300ms);

    // The last argument makes the alert non-dismissible. The same tap then leaves it open, and its
    // action still closes it with a result.
    auto forced = test::start(showAlertDialog<bool>(context, new AlertDialog("T", "M", one), false));
    h.advance(300ms);
    h.tapAt(h.shell()->findChild<ModalLayer *>(), {5, 5});
    EXPECT_FALSE(forced->done);
    h.tapText("OK");
    EXPECT_EQ(forced->get(), true);
}

} // namespace
} // namespace vorn::app::kit
