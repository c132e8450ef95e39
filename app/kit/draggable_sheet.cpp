/*
 * Lays a sheet along the bottom of its parent, sized as a fraction of the parent's height. Drag
 * steps from the scroll view pass through interceptDrag(), which resizes the sheet and hands back
 * what is left for the list; at the release onDragEnded() picks a snap target and starts
 * animateTo(). Drags, jumps and animation ticks change the size through setSize(), and place()
 * turns it into geometry. Moves do nothing until place() has run with an extent set and a visible
 * parent that has a height. A running animation and its completer belong together, and
 * stopAnimation() ends both.
 */
#include "app/kit/draggable_sheet.h"

#include "app/kit/scroll_view.h"
#include "platform/async/task.h"

#include <QEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vorn::app::kit {

// The ends count as snap sizes too, and clamping needs min <= max. With sizes 0.2 and 0.88 and a
// fling speed of 50, a sheet at 0.5 goes to 0.88 at velocity 60 and to 0.2 at -60; at velocity 10
// it goes to 0.2, which is 0.3 away against 0.38.
double draggableSheetSnapTarget(double size, double velocity, const DraggableSheetExtent &extent, double flingSpeed)
{
    std::vector<double> sizes = extent.snapSizes;
    sizes.push_back(extent.min);
    sizes.push_back(extent.max);
    for (double &s : sizes)
        s = std::clamp(s, extent.min, extent.max);
    std::sort(sizes.begin(), sizes.end());
    if (std::abs(velocity) >= flingSpeed) {
        if (velocity > 0) {
            // Strictly above, so a fling that starts on a snap size moves on to the next one; from
            // the largest it stays there.
            const auto above = std::upper_bound(sizes.begin(), sizes.end(), size);
            return above == sizes.end() ? sizes.back() : *above;
        }
        const auto below = std::lower_bound(sizes.begin(), sizes.end(), size);
        return below == sizes.begin() ? sizes.front() : *std::prev(below);
    }
    double nearest = sizes.front();
    for (double s : sizes) {
        // The strict comparison lets the smaller size win at equal distance.
        if (std::abs(s - size) < std::abs(nearest - size))
            nearest = s;
    }
    return nearest;
}

// ---- DraggableSheetController

DraggableSheetController::DraggableSheetController(QObject *parent) : QObject(parent) {}

bool DraggableSheetController::isAttached() const
{
    // The QPointer clears when the sheet is destroyed, so a controller that outlives its sheet
    // reports not attached.
    return _sheet && _sheet->isAttached();
}

double DraggableSheetController::size() const
{
    return isAttached() ? _sheet->size() : 0;
}

bool DraggableSheetController::hasScrollPosition() const
{
    return isAttached() && _sheet->scrollView() != nullptr;
}

void DraggableSheetController::jumpTo(double size)
{
    if (isAttached())
        _sheet->jumpTo(size);
}

QCoro::Task<> DraggableSheetController::animateTo(double size, platform::Duration duration, Cubic curve)
{
    if (!isAttached())
        co_return;
    co_await _sheet->animateTo(size, duration, curve);
}

// ---- DraggableSheet

DraggableSheet::DraggableSheet(DraggableSheetController *controller, QWidget *parent)
    : QWidget(parent), _controller(controller), _scroll(new ScrollView(this)), _animation(kSnapDuration, this)
{
    _controller->_sheet = this;
    _scroll->setDragInterceptor([this](double delta) { return interceptDrag(delta); });
    watchPresses(_scroll);
    connect(_scroll, &ScrollView::dragStarted, this, [this] {
        _movedInDrag = false;
        if (!_pressOnHandle)
            emit dragStarted();
    });
    connect(_scroll, &ScrollView::dragEnded, this, [this](double velocity) { onDragEnded(velocity); });
    // setSize() clamps each tick, so the sheet stays inside the extent even when that changes
    // during the move.
    connect(&_animation, &AnimationController::valueChanged, this,
            [this](double t) { setSize(_from + (_to - _from) * _curve.transform(t)); });
    connect(&_animation, &AnimationController::statusChanged, this, [this](AnimationStatus status) {
        if (status == AnimationStatus::completed)
            stopAnimation();
    });
    parent->installEventFilter(this);
    place();
}

DraggableSheet::~DraggableSheet()
{
    // A move still awaited ends with the sheet.
    if (_animationDone)
        _animationDone->complete();
}

double DraggableSheet::layoutHeight() const
{
    return parentWidget() ? parentWidget()->height() : 0;
}

void DraggableSheet::setExtent(const DraggableSheetExtent &extent)
{
    if (_hasExtent && extent == _extent)
        return;
    const bool first = !_hasExtent;
    // Compared with the old extent, so this must run before _extent is replaced. When min drops
    // from 0.2 to 0.1, a sheet at 0.2 follows to 0.1, where clamping alone would leave it at 0.2.
    const bool atMin = _hasExtent && std::abs(_size - _extent.min) < 1e-9;
    _extent = extent;
    _hasExtent = true;
    double size = first ? extent.initial : _size;
    if (atMin)
        size = extent.min;
    size = std::clamp(size, extent.min, extent.max);
    if (_animation.isAnimating())
        _to = std::clamp(_to, extent.min, extent.max);
    if (size != _size) {
        _size = size;
        place();
        emit sizeChanged(_size);
        emit _controller->sizeChanged(_size);
    } else {
        // Needed although the size is the same: a first extent attaches the sheet here.
        place();
    }
}

void DraggableSheet::setHorizontalMargin(int margin)
{
    _margin = margin;
    place();
}

void DraggableSheet::setPanel(QWidget *panel)
{
    delete _panel;
    _panel = panel;
    panel->setParent(this);
    auto *fill = qobject_cast<QVBoxLayout *>(layout());
    if (!fill) {
        fill = new QVBoxLayout(this);
        fill->setContentsMargins(0, 0, 0, 0);
    }
    fill->addWidget(panel);
    // setParent() hides a widget, so the panel has to be shown again.
    panel->show();
}

void DraggableSheet::setDragHandle(QWidget *handle, std::function<void(double)> onDrag)
{
    _handle = handle;
    _onHandleDrag = std::move(onDrag);
}

void DraggableSheet::watchPresses(QWidget *widget)
{
    widget->installEventFilter(this);
    for (QWidget *child : widget->findChildren<QWidget *>())
        child->installEventFilter(this);
}

void DraggableSheet::place()
{
    const double height = layoutHeight();
    // The first layout is the first one of a shown parent with a height.
    if (height <= 0 || !parentWidget() || !parentWidget()->isVisible())
        return;
    // Once true this stays true, as an extent is never taken back. In a parent 800 high and 400
    // wide, size 0.2 with margin 16 gives a sheet 160 high and 368 wide at y 640.
    _attached = _hasExtent;
    const int sheetHeight = static_cast<int>(std::lround(_size * height));
    setGeometry(_margin, static_cast<int>(height) - sheetHeight, std::max(0, parentWidget()->width() - 2 * _margin),
                sheetHeight);
}

void DraggableSheet::setSize(double size)
{
    size = std::clamp(size, _extent.min, _extent.max);
    if (size == _size)
        return;
    _size = size;
    place();
    emit sizeChanged(_size);
    emit _controller->sizeChanged(_size);
}

void DraggableSheet::stopAnimation()
{
    _animation.stop();
    // The member is emptied before complete(), so a waiter that starts another animation from
    // there does not lose its new completer.
    if (auto done = std::move(_animationDone))
        done->complete();
}

void DraggableSheet::jumpTo(double size)
{
    if (!_attached)
        return;
    stopAnimation();
    setSize(size);
}

QCoro::Task<> DraggableSheet::animateTo(double size, platform::Duration duration, Cubic curve)
{
    if (!_attached)
        co_return;
    // Ends the wait of the move being replaced before the new one starts from the current size.
    stopAnimation();
    _from = _size;
    _to = std::clamp(size, _extent.min, _extent.max);
    _curve = curve;
    // The local share keeps the completer alive when stopAnimation() or the destructor lets go of
    // the member. Nothing after the await touches the sheet, which may be gone by then.
    auto done = std::make_shared<platform::Completer<>>();
    _animationDone = done;
    _animation.setDuration(duration);
    _animation.forward(0.0);
    co_await done->future();
}

double DraggableSheet::interceptDrag(double delta)
{
    if (!_attached)
        return delta;
    const double height = layoutHeight();
    if (_pressOnHandle) {
        // A copy: the callback may set another one.
        if (const std::function<void(double)> onDrag = _onHandleDrag)
            onDrag(-delta);
        return 0;
    }
    // A drag step takes over from a snap still running, which would otherwise keep setting the
    // size against the finger.
    stopAnimation();
    const double before = _size;
    if (delta > 0) {
        // Up: the sheet grows first, then the list scrolls.
        setSize(_size + delta / height);
    } else if (delta < 0 && _scroll->offset() <= 0) {
        // Down with the list at its top: the sheet shrinks.
        setSize(_size + delta / height);
    }
    // Measured from the clamped size, so only real movement counts. With a height of 1000, size
    // 0.85 and max 0.88, a step of 50 grows the sheet by 30 and leaves 20 for the list.
    const double taken = (_size - before) * height;
    if (taken != 0)
        _movedInDrag = true;
    // Converting to a fraction and back leaves rounding residue, which must not scroll the list.
    return std::abs(delta - taken) < 1e-9 ? 0 : delta - taken;
}

void DraggableSheet::onDragEnded(double velocity)
{
    const bool handle = _pressOnHandle;
    _pressOnHandle = false;
    if (handle)
        return;
    // Sent before the snap starts, so receivers still see the size at the release.
    emit dragEnded();
    if (!_attached || !_extent.snap || !_movedInDrag)
        return;
    _movedInDrag = false;
    const double target = draggableSheetSnapTarget(_size, velocity, _extent, kFlingSnapSpeed);
    if (target != _size)
        platform::detach(animateTo(target, kSnapDuration, Curves::easeOutCubic));
}

bool DraggableSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget()) {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show)
            place();
        return QWidget::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::ChildAdded:
        // Children added below the list get the filter as well. Installing it twice on a widget is
        // harmless, since Qt keeps one entry per filter object.
        if (QObject *child = static_cast<QChildEvent *>(event)->child(); child && child->isWidgetType())
            watchPresses(static_cast<QWidget *>(child));
        break;
    case QEvent::MouseButtonPress:
        // Every press is seen before it could turn into a drag: one that starts
        // on the handle makes the coming drag the handle's.
        if (const auto *mouse = static_cast<QMouseEvent *>(event); mouse->button() == Qt::LeftButton) {
            // Global coordinates, because the press may arrive at any watched widget. Each left
            // press sets the flag anew, so a tap on the handle without a drag does not affect the
            // next one.
            const QPoint at = _handle ? _handle->mapFromGlobal(mouse->globalPosition().toPoint()) : QPoint();
            _pressOnHandle = _handle && _handle->isVisible() && _handle->rect().contains(at);
        }
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace vorn::app::kit
