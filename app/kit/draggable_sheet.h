// A non-modal sheet that lies over the lower part of its parent and can be
// pulled up and down, with a scrolling list inside.
//
//   auto *controller = new kit::DraggableSheetController(host);
//   auto *sheet = new kit::DraggableSheet(controller, host);
//   sheet->setExtent({.initial = 0.2, .min = 0.2, .max = 0.88, .snap = true, .snapSizes = {0.2, 0.88}});
//   sheet->setPanel(new MyPanel(sheet->scrollView()));   // the panel holds the scroll view
//
// - Its size is a fraction of the parent's height: the sheet takes the bottom
//   size × H of the parent, less a horizontal margin on each side (where the
//   parent stays reachable).
// - A drag on its list moves the sheet first: up until the sheet is at its
//   largest size, then the list scrolls; down, the list scrolls back to its top
//   first, then the sheet shrinks to its smallest size. When the sheet moved in
//   the drag, the release snaps it (with snapping on): in the direction of the
//   release when it is at least kFlingSnapSpeed, else to the nearer snap size,
//   animated over kSnapDuration with an ease-out cubic.
// - A drag that starts on a drag handle (setDragHandle) is the handle's: each
//   step goes to its callback, the list does not scroll and nothing snaps.
// - A new extent keeps the size within it; a sheet that lay at the old smallest
//   size follows the new smallest size.
//
// The controller is attached once the sheet has had its first layout with a
// height (before that, isAttached() is false and moves do nothing).
#pragma once

#include "app/kit/animation.h"
#include "platform/async/completer.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace vorn::app::kit {

class DraggableSheet;
class ScrollView;

struct DraggableSheetExtent {
    double initial = 0.5;
    double min = 0.25;
    double max = 1.0;
    bool snap = false;
    std::vector<double> snapSizes;
    friend bool operator==(const DraggableSheetExtent &, const DraggableSheetExtent &) = default;
};

// Where a released drag settles among the snap sizes (and the ends): in the
// direction of the release when its speed is at least `flingSpeed` (velocity
// positive when the finger moved up), else the nearest.
double draggableSheetSnapTarget(double size, double velocity, const DraggableSheetExtent &extent, double flingSpeed);

class DraggableSheetController : public QObject {
    Q_OBJECT
public:
    explicit DraggableSheetController(QObject *parent = nullptr);

    bool isAttached() const;
    // The sheet's size (0 when not attached).
    double size() const;
    // The list's scroll position exists (the sheet is attached with its list).
    bool hasScrollPosition() const;
    // Moves at once (within the extent); nothing when not attached.
    void jumpTo(double size);
    // Animates to the size; completes when the animation ends or is replaced,
    // at once when not attached.
    QCoro::Task<> animateTo(double size, platform::Duration duration, Cubic curve = Curves::easeOutCubic);

signals:
    void sizeChanged(double size);

private:
    friend class DraggableSheet;
    QPointer<DraggableSheet> _sheet;
};

class DraggableSheet : public QWidget {
    Q_OBJECT
public:
    static constexpr double kFlingSnapSpeed = 50;
    static constexpr platform::Duration kSnapDuration{280};

    DraggableSheet(DraggableSheetController *controller, QWidget *parent);
    ~DraggableSheet() override;

    void setExtent(const DraggableSheetExtent &extent);
    const DraggableSheetExtent &extent() const { return _extent; }
    void setHorizontalMargin(int margin);

    // The panel that fills the sheet and holds scrollView() in its layout.
    void setPanel(QWidget *panel);
    ScrollView *scrollView() const { return _scroll; }
    // Drags that start on the handle (a widget in the list) go to `onDrag`
    // with each step's dy (positive: down).
    void setDragHandle(QWidget *handle, std::function<void(double dy)> onDrag);

    double size() const { return _size; }
    bool isAttached() const { return _attached; }
    bool isAnimating() const { return _animation.isAnimating(); }
    // The parent's height.
    double layoutHeight() const;

    void jumpTo(double size);
    QCoro::Task<> animateTo(double size, platform::Duration duration, Cubic curve);

signals:
    void sizeChanged(double size);
    // A list drag began or ended (the sheet snaps after the end).
    void dragStarted();
    void dragEnded();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();
    // Follows the presses in the list (and in widgets added to it later).
    void watchPresses(QWidget *widget);
    void setSize(double size);
    void stopAnimation();
    // One step of a list drag (positive: the finger moves up): what the list still scrolls by.
    double interceptDrag(double delta);
    void onDragEnded(double velocity);

    DraggableSheetController *_controller;
    ScrollView *_scroll;
    QPointer<QWidget> _panel;
    QPointer<QWidget> _handle;
    std::function<void(double)> _onHandleDrag;
    DraggableSheetExtent _extent;
    bool _hasExtent = false;
    int _margin = 0;
    double _size = 0;
    bool _attached = false;

    bool _pressOnHandle = false;
    bool _movedInDrag = false;

    AnimationController _animation;
    Cubic _curve = Curves::easeOutCubic;
    double _from = 0;
    double _to = 0;
    std::shared_ptr<platform::Completer<>> _animationDone;
};

} // namespace vorn::app::kit
