// Texts that follow the language and colours that follow a theme blend without
// any code of the screen that shows them.
#include "app/kit/bindings.h"
#include "app/kit/controls.h"
#include "app/kit/theme.h"
#include "app/l10n_ext.h"
#include "tests/support/qt_printers.h"
#include "tests/support/screen_harness.h"

#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace vorn::app::kit {
namespace {

using namespace std::chrono_literals;
using test::ScreenHarness;

// The harness starts in Chinese, so the first checks read Chinese texts and each switch afterwards
// has something to change. No control is told to refresh; the language change alone has to reach
// them.
TEST(TextBinding, ControlsReadTheirTextAgainAtEachLanguageChange)
{
    ScreenHarness h;
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    // The lambda below holds this by reference, so it has to outlive the label's use of it.
    int count = 3;
    auto *label = new Label(localText(AppText::statusConnected));
    auto *counted = new Label(
        [&count] { return appL10n().isChinese() ? QString("%1 条").arg(count) : QString("%1 rules").arg(count); });
    auto *button = new PrimaryButton(localText(AppText::actionConnect));
    auto *tag = new Tag(localText(AppText::statusNotConnected));
    auto *field = new TextField("mail_outline", localText(AppText::actionDisconnect));
    auto *row = new SettingsRow("language", localText(AppText::languagePickerTitle));
    // A plain string makes no binding, so this label has to stay the same through every switch.
    auto *fixed = new Label(QStringLiteral("固定"));
    for (QWidget *w : std::initializer_list<QWidget *>{label, counted, button, tag, field, row, fixed})
        column->addWidget(w);
    h.setPage(page);
    EXPECT_EQ(label->text(), "已连接");
    EXPECT_EQ(counted->text(), "3 条");
    EXPECT_EQ(button->text(), "一键连接");

    // Changing the number alone refreshes nothing. The language switch runs the function again,
    // and "4 rules" shows that it reads the current value and does not translate a stored text.
    count = 4;
    h.setEnglish(true);
    EXPECT_EQ(label->text(), "Connected");
    EXPECT_EQ(counted->text(), "4 rules");
    EXPECT_EQ(button->text(), "Connect");
    EXPECT_EQ(tag->text(), "Not connected");
    EXPECT_EQ(field->lineEdit()->placeholderText(), "Disconnect");
    EXPECT_EQ(row->text(), "Language");
    EXPECT_NE(h.findText("Language"), nullptr);
    EXPECT_EQ(fixed->text(), "固定");

    // A fixed text ends the binding; a new binding replaces the old one.
    label->setText(QStringLiteral("plain"));
    button->setText(localText(AppText::actionDisconnect));
    h.setEnglish(false);
    EXPECT_EQ(label->text(), "plain");
    EXPECT_EQ(button->text(), "断开连接");
    EXPECT_EQ(row->text(), "语言");
}

TEST(ColourBinding, AppBarAndPillFollowAThemeBlend)
{
    ScreenHarness h;
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    // Without margins the bar starts at the page's corner, so a point in the bar is also the point
    // to sample in the window.
    column->setContentsMargins(0, 0, 0, 0);
    QWidget *bar = desktopAppBar({ColorRole::surface}, nullptr, localText(AppText::appTitle));
    auto *pill = new PillButton(localText(AppText::actionConnect));
    pill->setFixedSize(120, 44);
    column->addWidget(bar);
    column->addWidget(pill, 0, Qt::AlignLeft);
    column->addStretch();
    h.setPage(page);
    // The last argument turns the animation off, so the pill has its light colours at once and
    // gives a settled starting point.
    pill->setPillStyle({{ColorRole::surface}, {ColorRole::primary}, {ColorRole::primary}}, false);
    // Near the top right corner of the bar, clear of the title.
    const QPoint probe(bar->width() - 4, 4);
    const AppThemeColors &light = AppThemeColors::light();
    const AppThemeColors &dark = AppThemeColors::dark();
    EXPECT_EQ(h.pixel(probe).rgb(), light.surface.rgb());
    EXPECT_EQ(bar->findChild<QLabel *>("appBarTitle")->text(), "沃恩加速器");

    // Mid-blend both show the blended surface; at the end the dark one.
    h.setDark(true, true);
    // The blend takes 200 ms, so 100 ms is the half-way point and the factor below is 0.5.
    h.advance(100ms);
    const QColor half = lerpColor(light.surface, dark.surface, 0.5);
    EXPECT_EQ(h.pixel(probe).rgb(), half.rgb());
    EXPECT_EQ(pill->shownColors().fill.rgb(), half.rgb());
    // The pill animates to another style while the blend goes on.
    pill->setPillStyle({{ColorRole::primary}, {ColorRole::primary}, {ColorRole::surface}});
    // The clock is now at 200 ms: the theme blend is complete, while the pill's own animation,
    // begun at 100 ms, is half done. Its expected fill mixes two dark colours, so the animation
    // has to follow the theme and not keep the colours it began with.
    h.advance(100ms);
    EXPECT_EQ(h.pixel(probe).rgb(), dark.surface.rgb());
    EXPECT_EQ(pill->shownColors().fill.rgb(), lerpColor(dark.surface, dark.primary, 0.5).rgb());
    h.advance(100ms);
    EXPECT_EQ(pill->shownColors().fill.rgb(), dark.primary.rgb());
    // Samples the painted pill too, since the reported colours alone would not show that it was
    // redrawn. Height 22 is the middle of the 44 pixel pill, and 15 is inside its left end.
    EXPECT_EQ(h.pixel(pill->geometry().topLeft() + QPoint(15, 22)).rgb(), dark.primary.rgb());
}

} // namespace
} // namespace vorn::app::kit
