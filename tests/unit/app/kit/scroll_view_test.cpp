// The scroll container: offset, wheel, drag over labels and buttons, keyboard,
// the ends with and without bounce, flings, all on the manual clock.
#include "app/kit/controls.h"
#include "app/kit/scroll_view.h"
#include "tests/support/qt_printers.h"
#include "tests/support/screen_harness.h"

#include <QApplication>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <gtest/gtest.h>

namespace vorn::app::kit {
namespace {

using namespace std::chrono_literals;
using test::ScreenHarness;

// A page that is one scroll view over twenty rows of 100 (2000 high in a
// window of 800): a label on even rows, a button on odd rows.
class ScrollPage : public QWidget {
public:
    ScrollPage()
    {
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        scroll = new ScrollView;
        scroll->setBackground(RoleColor{ColorRole::background});
        column->addWidget(scroll);
        auto *content = new QWidget;
        auto *rows = new QVBoxLayout(content);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
        for (int i = 0; i < 20; ++i) {
            QWidget *row = i % 2 ? static_cast<QWidget *>(new PrimaryButton(QString("button %1").arg(i)))
                                 : new Label(QString("label %1").arg(i));
            row->setFixedHeight(100);
            rows->addWidget(row);
            if (i % 2)
                QObject::connect(static_cast<QAbstractButton *>(row), &QAbstractButton::clicked,
                                 [this, i] { clicked.push_back(i); });
        }
        scroll->setContent(content);
        QObject::connect(scroll, &ScrollView::offsetChanged, [this](double offset) { offsets.push_back(offset); });
        QObject::connect(scroll, &ScrollView::overscrolled, [this](double o) { overscroll += o; });
    }
    QWidget *row(int i) const { return scroll->content()->layout()->itemAt(i)->widget(); }

    ScrollView *scroll;
    std::vector<double> offsets;
    std::vector<int> clicked;
    double overscroll = 0;
};

// A wheel turn over the middle of the widget, delivered as the window system
// would (to the widget, then up to its parents while nobody takes it).
void wheel(QWidget *widget, int angleY)
{
    const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
    QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, angleY), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&event);
    // notify() keeps the event spontaneous (sendEvent would clear it).
    qApp->notify(widget, &event);
}

TEST(ScrollView, WheelScrollsReportsTheOffsetAndStopsAtTheEnds)
{
    ScreenHarness h;
    auto *page = new ScrollPage;
    h.setPage(page);
    ScrollView *scroll = page->scroll;
    EXPECT_EQ(scroll->maxOffset(), 2000 - 800);
    EXPECT_EQ(scroll->offset(), 0);

    // One notch down over a label: the wheel reaches the view through it.
    wheel(page->row(0), -120);
    EXPECT_EQ(scroll->offset(), ScrollView::kWheelStep);
    EXPECT_EQ(page->offsets, std::vector<double>{ScrollView::kWheelStep});
    EXPECT_EQ(page->row(0)->mapTo(scroll, QPoint(0, 0)).y(), -ScrollView::kWheelStep);
    // The content moved under the window: a probe sees row 1's button now.
    EXPECT_EQ(h.pixel({30, 100}).rgb(), AppThemeColors::light().primary.rgb());

    // Up past the top: stops at 0, the rest is overscroll.
    wheel(page->row(1), 240);
    EXPECT_EQ(scroll->offset(), 0);
    EXPECT_EQ(page->overscroll, -ScrollView::kWheelStep);
    // Far down: stops at the end, even with bounce (wheels do not pull).
    scroll->setBounces(true);
    wheel(scroll, -120 * 40);
    EXPECT_EQ(scroll->offset(), scroll->maxOffset());
    EXPECT_FALSE(scroll->isSettling());
}

TEST(ScrollView, DragScrollsWithoutClickingTheButtonItStartedOn)
{
    ScreenHarness h;
    auto *page = new ScrollPage;
    h.setPage(page);
    ScrollView *scroll = page->scroll;

    // Dragging up by 250 on a button: the content follows, nothing is clicked.
    h.drag(page->row(1), {100, 50}, -250);
    EXPECT_EQ(scroll->offset(), 250);
    EXPECT_TRUE(page->clicked.empty());
    EXPECT_FALSE(static_cast<QAbstractButton *>(page->row(1))->isDown());
    // On a label too, and back down.
    h.drag(page->row(4), {100, 50}, 100);
    EXPECT_EQ(scroll->offset(), 150);
    // A tap still clicks.
    h.tap(page->row(3));
    EXPECT_EQ(page->clicked, std::vector<int>{3});
    // A move below the slop is no drag.
    h.drag(page->row(3), {100, 50}, -3);
    EXPECT_EQ(scroll->offset(), 150);
    EXPECT_EQ(page->clicked, (std::vector<int>{3, 3}));
}

TEST(ScrollView, BounceReturnsToTheEndOnTheKitClock)
{
    ScreenHarness h;
    auto *page = new ScrollPage;
    h.setPage(page);
    ScrollView *scroll = page->scroll;

    // Without bounce a pull past the top stays at 0 and is reported.
    h.drag(page->row(0), {100, 50}, 120);
    EXPECT_EQ(scroll->offset(), 0);
    EXPECT_EQ(page->overscroll, -120);

    scroll->setBounces(true);
    h.drag(page->row(0), {100, 50}, 120);
    const double pulled = scroll->offset();
    EXPECT_LT(pulled, 0);
    EXPECT_GT(pulled, -120); // with resistance
    EXPECT_TRUE(scroll->isSettling());
    h.advance(150ms);
    EXPECT_LT(scroll->offset(), 0);
    EXPECT_GT(scroll->offset(), pulled);
    h.advance(150ms);
    EXPECT_EQ(scroll->offset(), 0);
    EXPECT_FALSE(scroll->isSettling());

    // The same at the bottom.
    scroll->setOffset(scroll->maxOffset());
    h.drag(page->row(19), {100, 50}, -200);
    EXPECT_GT(scroll->offset(), scroll->maxOffset());
    h.advance(ScrollView::settleDuration);
    EXPECT_EQ(scroll->offset(), scroll->maxOffset());
}

TEST(ScrollView, AReleasedDragFlingsAndSlowsDown)
{
    ScreenHarness h;
    auto *page = new ScrollPage;
    h.setPage(page);
    ScrollView *scroll = page->scroll;
    QWidget *row = page->row(10);
    // 200 up in 100 ms: 2000 px/s.
    const QPointF start = row->mapToGlobal(QPointF(100, 90));
    QTest::mousePress(row, Qt::LeftButton, Qt::NoModifier, {100, 90});
    for (int i = 1; i <= 4; ++i) {
        h.clock().advance(25ms);
        const QPointF global = start - QPointF(0, 50 * i);
        QMouseEvent move(QEvent::MouseMove, row->mapFromGlobal(global), global, Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(row, &move);
    }
    QTest::mouseRelease(row, Qt::LeftButton, Qt::NoModifier, {100, 90});
    EXPECT_EQ(scroll->offset(), 200);
    EXPECT_TRUE(scroll->isSettling());
    h.advance(100ms);
    const double early = scroll->offset() - 200;
    h.advance(100ms);
    const double later = scroll->offset() - 200 - early;
    EXPECT_GT(early, 100);
    EXPECT_LT(later, early);
    h.advance(3s);
    EXPECT_FALSE(scroll->isSettling());
    // 2000 / friction 3 at most.
    EXPECT_NEAR(scroll->offset(), 200 + 2000 / 3.0, 15);
}

TEST(ScrollView, KeyboardScrollsAndTabBringsTheFocusIntoView)
{
    ScreenHarness h;
    auto *page = new ScrollPage;
    h.setPage(page);
    ScrollView *scroll = page->scroll;
    h.tap(page->row(0)); // a click on a label focuses the view
    ASSERT_EQ(QApplication::focusWidget(), scroll);
    QTest::keyClick(scroll, Qt::Key_Down);
    EXPECT_EQ(scroll->offset(), ScrollView::kKeyStep);
    QTest::keyClick(scroll, Qt::Key_End);
    EXPECT_EQ(scroll->offset(), scroll->maxOffset());
    QTest::keyClick(scroll, Qt::Key_PageUp);
    EXPECT_EQ(scroll->offset(), scroll->maxOffset() - (800 - 2 * ScrollView::kKeyStep));
    QTest::keyClick(scroll, Qt::Key_Home);
    EXPECT_EQ(scroll->offset(), 0);

    // A button far down takes the focus: the view shows it.
    page->row(15)->setFocus(Qt::TabFocusReason);
    const QRect shown(page->row(15)->mapTo(scroll, QPoint(0, 0)), page->row(15)->size());
    EXPECT_TRUE(scroll->rect().contains(shown)) << shown.y();
    // Keys the focused button does not use reach the view.
    const double before = scroll->offset();
    QTest::keyClick(page->row(15), Qt::Key_PageUp);
    EXPECT_EQ(scroll->offset(), before - (800 - 2 * ScrollView::kKeyStep));
}

// A clicked button that turns disabled, in the list or outside it: Qt hands
// the focus on to the next enabled button, far down the list, with the Tab
// reason. The view stays where the user left it; a Tab key from there brings
// the focus into view.
TEST(ScrollView, FocusHandedOnAfterAClickDoesNotScroll)
{
    for (const bool outside : {false, true}) {
        SCOPED_TRACE(outside ? "outside" : "in the list");
        ScreenHarness h;
        auto *page = new ScrollPage;
        h.setPage(page);
        ScrollView *scroll = page->scroll;
        for (int i = outside ? 1 : 3; i < 15; i += 2)
            page->row(i)->setEnabled(false);
        QWidget *clicked = page->row(1);
        if (outside) {
            clicked = new PrimaryButton(QStringLiteral("over the list"), page);
            clicked->setGeometry(0, 700, 200, 50);
            clicked->show();
        }
        h.tap(clicked);
        ASSERT_TRUE(clicked->hasFocus());
        clicked->setEnabled(false);
        h.flush();
        ASSERT_EQ(QApplication::focusWidget(), page->row(15));
        EXPECT_EQ(scroll->offset(), 0);

        QTest::keyClick(page->row(15), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), page->row(17));
        const QRect shown(page->row(17)->mapTo(scroll, QPoint(0, 0)), page->row(17)->size());
        EXPECT_TRUE(scroll->rect().contains(shown)) << shown.y();
    }
}

TEST(ScrollView, ADragInterceptorTakesTheDragFirst)
{
    ScreenHarness h;
    auto *page = new ScrollPage;
    h.setPage(page);
    ScrollView *scroll = page->scroll;
    double sheetTook = 0;
    // The sheet takes the first 100 of an upward drag, the list the rest.
    scroll->setDragInterceptor([&](double delta) {
        const double take = std::clamp(delta, 0.0, 100 - sheetTook);
        sheetTook += take;
        return delta - take;
    });
    int started = 0, ended = 0;
    QObject::connect(scroll, &ScrollView::dragStarted, [&] { ++started; });
    QObject::connect(scroll, &ScrollView::dragEnded, [&] { ++ended; });
    h.drag(page->row(2), {100, 50}, -250);
    EXPECT_EQ(sheetTook, 100);
    EXPECT_EQ(scroll->offset(), 150);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(ended, 1);
}

} // namespace
} // namespace vorn::app::kit
