// A vertical scroll container for the screens.
//
//   auto *scroll = new kit::ScrollView;        // or ScrollView(parent)
//   scroll->setContent(column);                // laid out at the view's width
//   scroll->setBounces(true);                  // rubber band at the ends
//   connect(scroll, &ScrollView::offsetChanged, ...);   // e.g. scrolled = offset > 10
//
// - Paints its background from the palette (setBackground(role); none unless
//   set), then the content shifted up by offset().
// - Moves by the mouse wheel or trackpad, by dragging anywhere on the content
//   (also on its buttons: a press that turns into a drag does not click), and
//   by the keyboard while it or a widget in it has the focus: Up and Down step,
//   Page Up and Page Down page, Home and End jump to the ends. Tab into a widget
//   that lies out of view scrolls it into view.
// - A released drag goes on with its speed and slows down (a fling). With
//   bounces, a drag may pull the content past an end (with resistance) and a
//   fling may overshoot; either returns to the end over `settleDuration`.
//   Without, the offset stays within 0..maxOffset() and pushing past an end is
//   only reported (overscrolled).
// - Every movement runs on the kit's frame clock (AnimationController), so tests
//   step it with a manual clock.
//
// Signals: offsetChanged (every change of offset(), which is below 0 or above
// maxOffset() only while bouncing); userScrolled (a move caused by the user,
// with its delta); overscrolled (the part of a user's move that went past an
// end: below 0 past the top, above 0 past the bottom); dragStarted and
// dragEnded (with the release speed in pixels per second, positive when the
// content moved up).
//
// A surrounding sheet that must move first (a draggable sheet whose list drags
// the sheet until it is fully open) sets a drag interceptor: it is given each
// step of a drag (positive: the finger moves up) and returns the part that the
// list shall still scroll by.
#pragma once

#include "app/kit/animation.h"
#include "app/kit/theme.h"

#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <deque>
#include <functional>
#include <optional>

namespace vorn::app::kit {

class ScrollView : public QWidget {
    Q_OBJECT
public:
    explicit ScrollView(QWidget *parent = nullptr);

    // The scrolled widget (taken over; an earlier content is deleted).
    void setContent(QWidget *content);
    QWidget *content() const { return _content; }

    void setBackground(std::optional<RoleColor> background);
    void setBounces(bool bounces) { _bounces = bounces; }
    bool bounces() const { return _bounces; }

    double offset() const { return _offset; }
    double maxOffset() const;
    // Jumps (or animates over `settleDuration`) to an offset within 0..maxOffset().
    void setOffset(double offset, bool animate = false);
    // Scrolls as little as needed to show the widget (a descendant of the content).
    void ensureVisible(QWidget *widget, int margin = 16);
    bool isSettling() const;
    bool isDragging() const { return _dragging; }

    using DragInterceptor = std::function<double(double delta)>;
    void setDragInterceptor(DragInterceptor interceptor) { _dragInterceptor = std::move(interceptor); }

    // Pixels per wheel notch and per arrow key.
    static constexpr double kWheelStep = 60;
    static constexpr double kKeyStep = 40;
    // A press moves this far before it becomes a drag.
    static constexpr double kDragSlop = 6;
    static constexpr platform::Duration settleDuration{300};

    QSize sizeHint() const override;

signals:
    void offsetChanged(double offset);
    void userScrolled(double delta);
    void overscrolled(double overscroll);
    void dragStarted();
    void dragEnded(double velocity);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void watch(QWidget *widget);
    void relayout();
    void applyOffset(double offset);
    // A user's move by delta (positive: the content goes up), within the ends
    // or, with bounces, past them with resistance.
    void scrollBy(double delta);
    void scrollStepBy(double delta);
    void pressAt(QPointF global);
    // True when the event was taken by a drag.
    bool moveTo(QPointF global, QWidget *receiver);
    bool releaseAt();
    void startFling(double velocity);
    void settle();
    void stopMotion();

    QPointer<QWidget> _content;
    std::optional<RoleColor> _background;
    bool _bounces = false;
    double _offset = 0;

    // Drag state.
    std::optional<QPointF> _pressAt;
    QPointF _lastPos;
    bool _dragging = false;
    struct Sample {
        platform::TimePoint at;
        double y;
    };
    std::deque<Sample> _samples;
    DragInterceptor _dragInterceptor;
    bool _interceptedLastStep = false;
    // The widget of the content that lost the focus last (to tell a focus that
    // Qt passed on from one that the keyboard moved).
    QPointer<QWidget> _focusLeft;
    // Set while the widget that took a press is told to let go.
    bool _cancellingPress = false;

    // One motion at a time: a fling, or a move to a target (settling back to
    // an end, an animated setOffset).
    AnimationController _motion;
    enum class Motion { none, fling, move } _motionKind = Motion::none;
    double _motionFrom = 0;
    double _motionTo = 0;
    double _flingVelocity = 0;
};

// Overscroll shown for a pull of `pull` pixels past an end: it grows ever more
// slowly and never reaches `limit`.
double rubberBand(double pull, double limit);

} // namespace vorn::app::kit
