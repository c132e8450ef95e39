/*
 * Scrolls one content widget vertically by turning wheel, key, mouse and focus events into a
 * single offset, which applyOffset stores, applies to the content's position and reports. An event
 * filter on the content and its descendants feeds pressAt, moveTo and releaseAt, so a drag can
 * start on a nested control; the view's own mouse handlers cover its empty area. A release hands
 * its speed to startFling. Flings, settling and animated jumps share one controller, and
 * _motionKind tells its callbacks how to read the progress, so the kind is set before the
 * controller starts and cleared before it stops.
 */
#include "app/kit/scroll_view.h"

#include "app/kit/controls.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace vorn::app::kit {

namespace {
// Share of the pull that moves the content at the start of an overscroll.
constexpr double kRubberStart = 0.55;
// Friction of a fling (per second) and the speed below which it ends.
constexpr double kFriction = 3.0;
constexpr double kFlingStopSpeed = 20;
constexpr double kMinFlingSpeed = 60;
// Bounds the length of a fling: 8000 lasts ln(400) / 3, about 2 seconds, and travels about 2660
// pixels.
constexpr double kMaxFlingSpeed = 8000;
// Speed is measured over the last part of a drag.
constexpr platform::Duration kVelocityWindow{100};
// Share of the speed left at an end that becomes overshoot (seconds).
constexpr double kOvershootPerSpeed = 0.04;

template <typename Rep, typename Period> double secondsOf(std::chrono::duration<Rep, Period> d)
{
    return std::chrono::duration<double>(d).count();
}

// The pull that shows `shown` pixels of overscroll (inverse of rubberBand).
double pullFor(double shown, double limit)
{
    if (shown <= 0)
        return 0;
    // Capped because the next line divides by 1 - share. The offset can lie further out than the
    // limit, for example when the content shrinks during a drag.
    const double share = std::min(shown / limit, 0.999);
    return limit / kRubberStart * (1 / (1 - share) - 1);
}
} // namespace

double rubberBand(double pull, double limit)
{
    if (pull <= 0 || limit <= 0)
        return 0;
    // With a limit of 100, a pull of 100 shows 100 * (1 - 1 / 1.55), about 35 pixels, and a pull
    // of 200 only about 52.
    return limit * (1 - 1 / (pull * kRubberStart / limit + 1));
}

ScrollView::ScrollView(QWidget *parent) : QWidget(parent), _motion(settleDuration, this)
{
    // A click gives the view the focus for its scroll keys, while Tab passes over it to the
    // widgets inside.
    setFocusPolicy(Qt::ClickFocus);
    followInput();
    connect(&_motion, &AnimationController::valueChanged, this, [this](double t) {
        switch (_motionKind) {
        case Motion::none:
            break;
        case Motion::move:
            applyOffset(lerpValue(_motionFrom, _motionTo, Curves::easeOutCubic.transform(t)));
            break;
        case Motion::fling: {
            const double elapsed = t * secondsOf(_motion.duration());
            // The decaying speed summed over the elapsed time in closed form, so the place does
            // not depend on the frame rate. At 3000 pixels per second, half a second gives 1000 *
            // (1 - exp(-1.5)), about 777 pixels.
            const double travelled = _flingVelocity / kFriction * (1 - std::exp(-kFriction * elapsed));
            const double at = _motionFrom + travelled;
            const double max = maxOffset();
            if (at < 0 || at > max) {
                // The end is reached: stop there, or overshoot and come back.
                const double end = at < 0 ? 0.0 : max;
                const double speedLeft = std::abs(_flingVelocity) * std::exp(-kFriction * elapsed);
                // Cleared before stop(), so that anything the controller reports while stopping
                // finds no motion to apply.
                _motionKind = Motion::none;
                _motion.stop();
                applyOffset(end);
                if (_bounces) {
                    const double limit = std::max(40.0, height() * 0.25);
                    // The speed left is treated as a pull. In a view 600 high the limit is 150, so
                    // 2000 pixels per second become a pull of 80 and show about 34 pixels, which
                    // settle() then animates back.
                    const double overshoot = rubberBand(speedLeft * kOvershootPerSpeed, limit);
                    applyOffset(end + (at < 0 ? -overshoot : overshoot));
                    settle();
                }
                return;
            }
            applyOffset(at);
            break;
        }
        }
    });
    connect(&_motion, &AnimationController::statusChanged, this, [this](AnimationStatus status) {
        if (status != AnimationStatus::completed)
            return;
        // Read and cleared before settle(), which may start a new motion and set the kind again;
        // clearing it afterwards would silence that motion.
        const Motion ended = _motionKind;
        _motionKind = Motion::none;
        if (ended == Motion::fling)
            settle();
    });
}

QSize ScrollView::sizeHint() const
{
    return _content ? QSize(_content->sizeHint().width(), 300) : QSize(300, 300);
}

void ScrollView::setContent(QWidget *content)
{
    // Setting the same widget again must stop here, because the delete below would destroy the
    // widget that is about to be shown.
    if (_content == content)
        return;
    delete _content.data();
    _content = content;
    if (!content)
        return;
    content->setParent(this);
    watch(content);
    // The offset is carried over from the earlier content; relayout clamps it to the new range if
    // no drag or motion is running.
    relayout();
    content->show();
}

void ScrollView::setBackground(std::optional<RoleColor> background)
{
    _background = background;
    update();
}

// Installs the filter on a widget and all widgets below it. Watching a widget twice does not
// double its events, since Qt keeps one entry per filter object.
void ScrollView::watch(QWidget *widget)
{
    widget->installEventFilter(this);
    for (QObject *child : widget->children()) {
        if (child->isWidgetType())
            watch(static_cast<QWidget *>(child));
    }
}

double ScrollView::maxOffset() const
{
    if (!_content)
        return 0;
    return std::max(0, _content->height() - height());
}

void ScrollView::relayout()
{
    if (!_content)
        return;
    const int w = width();
    int h = _content->hasHeightForWidth() ? _content->heightForWidth(w) : _content->sizeHint().height();
    // Stretched to at least the view's height, so a content of 200 in a view of 500 fills it and
    // maxOffset() becomes 0.
    h = std::max({h, _content->minimumSizeHint().height(), height()});
    _content->setGeometry(0, static_cast<int>(std::lround(-_offset)), w, h);
    // A drag or motion may hold the offset past an end on purpose, so only a view at rest is
    // pulled into range, for example from 400 to 250 after the content shrank.
    if (_motionKind == Motion::none && !_dragging) {
        const double clamped = std::clamp(_offset, 0.0, maxOffset());
        if (clamped != _offset)
            applyOffset(clamped);
    }
}

void ScrollView::applyOffset(double offset)
{
    if (offset == _offset)
        return;
    // The offset keeps its fraction and only the widget's position is rounded, so moves of less
    // than a pixel add up instead of getting lost.
    _offset = offset;
    if (_content)
        _content->move(0, static_cast<int>(std::lround(-_offset)));
    emit offsetChanged(_offset);
}

void ScrollView::setOffset(double offset, bool animate)
{
    stopMotion();
    const double target = std::clamp(offset, 0.0, maxOffset());
    if (!animate) {
        applyOffset(target);
        return;
    }
    _motionKind = Motion::move;
    _motionFrom = _offset;
    _motionTo = target;
    _motion.setDuration(settleDuration);
    _motion.forward(0.0);
}

bool ScrollView::isSettling() const
{
    return _motionKind != Motion::none;
}

void ScrollView::ensureVisible(QWidget *widget, int margin)
{
    if (!_content || !widget || !_content->isAncestorOf(widget))
        return;
    const QRect inContent(widget->mapTo(_content.data(), QPoint(0, 0)), widget->size());
    const double top = inContent.top() - margin;
    // QRect::bottom() is the last row inside, hence the + 1. A widget at 500 with a height of 40
    // and a margin of 16 ends at 556, so a view 400 high at offset 0 scrolls to 156.
    const double bottom = inContent.bottom() + 1 + margin;
    double target = _offset;
    if (top < _offset)
        target = top;
    else if (bottom > _offset + height())
        target = bottom - height();
    // The margin can push the target past an end, as with a widget at 4, whose top becomes -12;
    // setOffset clamps that.
    if (target != _offset)
        setOffset(target);
}

void ScrollView::scrollBy(double delta)
{
    if (delta == 0)
        return;
    const double max = maxOffset();
    const double before = _offset;
    double overscroll = 0;
    if (_bounces) {
        // Work on the pull, so that the resistance grows with it.
        const double limit = std::max(40.0, height() * 0.25);
        double raw = _offset;
        if (_offset < 0)
            raw = -pullFor(-_offset, limit);
        else if (_offset > max)
            raw = max + pullFor(_offset - max, limit);
        // In a view 400 high at offset 0, a step of -50 shows about -22. A second one first
        // recovers the pull of -50, makes it -100 and shows about -35, so the same finger movement
        // now moves the content less.
        raw += delta;
        double shown = raw;
        if (raw < 0) {
            shown = -rubberBand(-raw, limit);
            // Counts just the part of this step beyond the end: from 10, a step of -30 gives -20.
            // Pull from earlier steps is subtracted, so it is not reported twice.
            overscroll = std::min(0.0, raw) - std::min(0.0, raw - delta);
        } else if (raw > max) {
            shown = max + rubberBand(raw - max, limit);
            overscroll = std::max(0.0, raw - max) - std::max(0.0, raw - delta - max);
        }
        applyOffset(shown);
    } else {
        const double wanted = _offset + delta;
        const double clamped = std::clamp(wanted, 0.0, max);
        // At offset 480 with a maximum of 500, a step of 60 moves 20 and reports 40.
        overscroll = wanted - clamped;
        applyOffset(clamped);
    }
    // Sent once the offset is final, with the distance the content really moved, which resistance
    // or an end can make smaller than delta.
    if (_offset != before)
        emit userScrolled(_offset - before);
    if (overscroll != 0)
        emit overscrolled(overscroll);
}

void ScrollView::scrollStepBy(double delta)
{
    // Wheel and key steps stop at the ends; only what went past them is reported.
    stopMotion();
    // Switched off for this step only, then given back. An offset still past an end is clamped
    // into range by the step.
    const bool bounces = _bounces;
    _bounces = false;
    scrollBy(delta);
    _bounces = bounces;
}

// Leaves the offset where the last frame put it.
void ScrollView::stopMotion()
{
    _motionKind = Motion::none;
    _motion.stop();
}

void ScrollView::settle()
{
    // Within the range the target equals the offset and nothing starts, so callers need not check
    // for an overscroll first.
    const double target = std::clamp(_offset, 0.0, maxOffset());
    if (target == _offset)
        return;
    _motionKind = Motion::move;
    _motionFrom = _offset;
    _motionTo = target;
    _motion.setDuration(settleDuration);
    _motion.forward(0.0);
}

void ScrollView::startFling(double velocity)
{
    velocity = std::clamp(velocity, -kMaxFlingSpeed, kMaxFlingSpeed);
    if (std::abs(velocity) < kMinFlingSpeed) {
        // Too slow to fling, but the drag may have left the content past an end, so it still has
        // to return.
        settle();
        return;
    }
    // The time at which the decaying speed reaches kFlingStopSpeed: 1000 pixels per second take
    // ln(50) / 3, about 1.3 seconds.
    const double seconds = std::log(std::abs(velocity) / kFlingStopSpeed) / kFriction;
    _motionKind = Motion::fling;
    _motionFrom = _offset;
    _flingVelocity = velocity;
    _motion.setDuration(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
    _motion.forward(0.0);
}

void ScrollView::pressAt(QPointF global)
{
    // A press catches a running fling and holds the content where it is. Positions are kept in
    // global coordinates, because local ones would shift as the content moves under the pointer.
    stopMotion();
    _pressAt = global;
    _lastPos = global;
    _dragging = false;
    _samples.clear();
    _samples.push_back({platform::processClock().now(), global.y()});
}

bool ScrollView::moveTo(QPointF global, QWidget *receiver)
{
    if (!_pressAt)
        return false;
    if (!_dragging) {
        const QPointF moved = global - *_pressAt;
        // A move of 7 down and 9 across stays with the widget; a drag needs at least as much
        // vertical as horizontal movement.
        if (std::abs(moved.y()) < kDragSlop || std::abs(moved.y()) < std::abs(moved.x()))
            return false;
        _dragging = true;
        // Counting from the press point lets the first step include the slop, so the content
        // catches up with the finger.
        _lastPos = *_pressAt;
        // The press becomes a drag: the widget that took it lets go without a click.
        if (receiver && receiver != this) {
            // Far outside the receiver, so a button that checks whether the pointer is still over
            // it does not click.
            const QPointF away(-100000, -100000);
            QMouseEvent cancel(QEvent::MouseButtonRelease, away, receiver->mapToGlobal(away), Qt::LeftButton,
                               Qt::NoButton, Qt::NoModifier);
            // Keeps the artificial release out of eventFilter and mouseReleaseEvent, where it
            // would end the drag that has just begun.
            _cancellingPress = true;
            QCoreApplication::sendEvent(receiver, &cancel);
            _cancellingPress = false;
        }
        emit dragStarted();
    }
    const platform::TimePoint now = platform::processClock().now();
    _samples.push_back({now, global.y()});
    // At least two samples stay, however old, so that releaseAt has a distance and a time to
    // divide.
    while (_samples.size() > 2 && now - _samples.front().at > kVelocityWindow)
        _samples.pop_front();
    double delta = _lastPos.y() - global.y();
    _lastPos = global;
    // A copy: the interceptor may set another one.
    if (const DragInterceptor intercept = _dragInterceptor) {
        const double wanted = delta;
        delta = intercept(delta);
        // True only when the interceptor took the whole step: 12 turned into 0 counts, 12 turned
        // into 5 does not. releaseAt uses it to hold back the fling.
        _interceptedLastStep = wanted != 0 && delta == 0;
    }
    scrollBy(delta);
    return true;
}

bool ScrollView::releaseAt()
{
    if (!_pressAt)
        return false;
    _pressAt.reset();
    // A press that never became a drag returns false, so the release reaches the widget and can
    // click.
    if (!_dragging)
        return false;
    _dragging = false;
    // The speed of the moves before the release (the release's own place adds
    // nothing: it comes with the last move).
    double velocity = 0;
    if (_samples.size() >= 2) {
        const double seconds = secondsOf(_samples.back().at - _samples.front().at);
        if (seconds > 0)
            velocity = (_samples.front().y - _samples.back().y) / seconds;
    }
    _samples.clear();
    // Listeners get the measured speed even if the interceptor took the last step; only the list's
    // own fling is dropped below.
    emit dragEnded(velocity);
    // A drag that the surrounding sheet took at its end does not fling the list.
    if (_interceptedLastStep)
        velocity = 0;
    _interceptedLastStep = false;
    startFling(velocity);
    return true;
}

bool ScrollView::eventFilter(QObject *watched, QEvent *event)
{
    if (_cancellingPress)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::FocusOut:
        if (watched->isWidgetType())
            _focusLeft = static_cast<QWidget *>(watched);
        break;
    case QEvent::FocusIn: {
        // Only a focus that the keyboard moved scrolls: a widget that a click
        // focused lies under the pointer already, and a focus that Qt passed on
        // because the focused widget was disabled or hidden (a button turning
        // busy, here or elsewhere in the window after a click) must not make
        // the list jump.
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        const bool passedOn = _focusLeft && (!_focusLeft->isEnabled() || !_focusLeft->isVisible());
        // Forgotten after each focus change, so that an old widget cannot affect the judgement of
        // a later one.
        _focusLeft = nullptr;
        if (reason != Qt::ShortcutFocusReason && isKeyboardFocus(reason) && !passedOn && !_dragging &&
            watched->isWidgetType())
            ensureVisible(static_cast<QWidget *>(watched));
        break;
    }
    case QEvent::ChildAdded:
    case QEvent::ChildPolished: {
        QObject *child = static_cast<QChildEvent *>(event)->child();
        // Widgets put into the content later are watched with their children, so drags can start
        // on them too.
        if (child && child->isWidgetType())
            watch(static_cast<QWidget *>(child));
        break;
    }
    case QEvent::LayoutRequest:
        if (watched == _content)
            relayout();
        break;
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton)
            pressAt(mouse->globalPosition());
        break;
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // Moves pass through to the widget until the drag starts and are swallowed from then on.
        if ((mouse->buttons() & Qt::LeftButton) && moveTo(mouse->globalPosition(), qobject_cast<QWidget *>(watched)))
            return true;
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton && releaseAt())
            return true;
        break;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void ScrollView::mousePressEvent(QMouseEvent *event)
{
    // Presses that reach the view itself went through the filter of the child
    // they started on, or started on the view's own empty area.
    if (event->button() == Qt::LeftButton && !_pressAt)
        pressAt(event->globalPosition());
    event->accept();
}

void ScrollView::mouseMoveEvent(QMouseEvent *event)
{
    if (event->buttons() & Qt::LeftButton)
        moveTo(event->globalPosition(), nullptr);
    event->accept();
}

void ScrollView::mouseReleaseEvent(QMouseEvent *event)
{
    // A widget that ignores the artificial release lets it travel up to its parents, so it can
    // arrive here as well.
    if (event->button() == Qt::LeftButton && !_cancellingPress)
        releaseAt();
    event->accept();
}

void ScrollView::wheelEvent(QWheelEvent *event)
{
    double delta = 0;
    if (!event->pixelDelta().isNull())
        delta = -event->pixelDelta().y();
    else
        delta = -event->angleDelta().y() / 120.0 * kWheelStep;
    // A purely sideways wheel movement is left to a parent that may use it.
    if (delta == 0) {
        event->ignore();
        return;
    }
    scrollStepBy(delta);
    event->accept();
}

void ScrollView::keyPressEvent(QKeyEvent *event)
{
    // A page keeps two key steps of the old view visible: 320 of 400 pixels. Below a height of 120
    // it falls back to one key step.
    const double page = std::max(kKeyStep, height() - 2 * kKeyStep);
    double delta = 0;
    switch (event->key()) {
    case Qt::Key_Up:
        delta = -kKeyStep;
        break;
    case Qt::Key_Down:
        delta = kKeyStep;
        break;
    case Qt::Key_PageUp:
        delta = -page;
        break;
    case Qt::Key_PageDown:
        delta = page;
        break;
    case Qt::Key_Home:
        // Home and End are expressed as steps too, so they stop a running motion and report
        // userScrolled like the other keys.
        delta = -_offset;
        break;
    case Qt::Key_End:
        delta = maxOffset() - _offset;
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    scrollStepBy(delta);
    event->accept();
}

void ScrollView::resizeEvent(QResizeEvent *)
{
    relayout();
}

void ScrollView::paintEvent(QPaintEvent *)
{
    if (!_background)
        return;
    QPainter painter(this);
    painter.fillRect(rect(), _background->resolve());
}

} // namespace vorn::app::kit
