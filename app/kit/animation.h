// Animations of the screens, driven by the injectable clock.
//
// API:
//   Cubic / Curves      cubic Bézier easing curves: Curves::linear, easeInOut
//                       (0.42, 0, 0.58, 1), easeOutCubic (0.215, 0.61, 0.355, 1).
//   AnimationController a value 0..1 over a duration: forward(), reverse(),
//                       repeat(reverse), stop(), setValue(); signals valueChanged
//                       and statusChanged(AnimationStatus). Created with a host
//                       widget, it is muted (no ticks, no CPU) while the host's
//                       window is hidden, minimised or not exposed, and picks up
//                       again when it shows; setMuted() mutes it by hand.
//                       setPacing() lets it skip frames in which what it drives
//                       would move less than a device pixel.
//   AnimatedValue<T>    an implicit animation: setTarget() animates from the
//                       value shown now to the new target along a curve.
//   FrameScheduler      the one frame source: while an unmuted controller runs it
//                       asks platform::processClock() for a tick every frame
//                       (about 60 Hz), or later when every running controller
//                       is paced and due later; tests advance a ManualClock by hand. A
//                       controller started at time t reads t + elapsed at each
//                       tick, so the first tick after a start is never lost.
#pragma once

#include "platform/async/clock.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <set>

namespace vorn::app::kit {

// y(t) of the cubic Bézier from (0,0) to (1,1) with control points (x1,y1), (x2,y2).
class Cubic {
public:
    constexpr Cubic(double x1, double y1, double x2, double y2) : _x1(x1), _y1(y1), _x2(x2), _y2(y2) {}
    double transform(double t) const;

private:
    double _x1, _y1, _x2, _y2;
};

namespace Curves {
inline constexpr Cubic linear{0.0, 0.0, 1.0, 1.0};
inline constexpr Cubic easeInOut{0.42, 0.0, 0.58, 1.0};
inline constexpr Cubic easeOutCubic{0.215, 0.61, 0.355, 1.0};
} // namespace Curves

enum class AnimationStatus { dismissed, forward, reverse, completed };

class AnimationController;

// Whether the widget's window shows it now: the widget is visible, and its
// window is neither minimised nor reported as not exposed (unmapped, covered).
bool windowShows(const QWidget *widget);

// The frame source shared by every controller of the process.
class FrameScheduler : public QObject {
    Q_OBJECT
public:
    static FrameScheduler &instance();
    // One frame: 16 ms gives about 60 Hz.
    static constexpr platform::Duration defaultFrameInterval{16};
    platform::Duration frameInterval() const { return _frameInterval; }
    // Longer frames let screenshot tests reach a late moment with few paints.
    void setFrameIntervalForTests(platform::Duration interval) { _frameInterval = interval; }

    void attach(AnimationController *controller);
    void detach(AnimationController *controller);
    // Asks for a frame when a controller runs and none is pending.
    void wake();
    // Whether a frame is pending (tests check that nothing ticks while hidden).
    bool framePending() const { return _pendingTimer != 0; }
    // Frames delivered so far.
    uint64_t frameCount() const { return _frames; }
    // Delivers a frame at the clock's time now to every controller that wants
    // frames, paced or not (tests: a frame right after moving the manual clock).
    void runFrameNow();
    // Drops a pending frame that belongs to a clock a test is replacing.
    void resetForTests();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    FrameScheduler();
    void onFrame(bool everyController);

    std::set<AnimationController *> _controllers;
    uint64_t _pendingTimer = 0;
    platform::Clock *_pendingClock = nullptr;
    platform::TimePoint _pendingAt{};
    uint64_t _frames = 0;
    platform::Duration _frameInterval = defaultFrameInterval;
};

class AnimationController : public QObject {
    Q_OBJECT
public:
    // With a host, ticks stop while the host is not visible (its window hidden).
    explicit AnimationController(platform::Duration duration, QWidget *host = nullptr, QObject *parent = nullptr);
    ~AnimationController() override;

    double value() const { return _value; }
    AnimationStatus status() const { return _status; }
    bool isAnimating() const { return _running; }
    bool isCompleted() const { return _status == AnimationStatus::completed; }
    platform::Duration duration() const { return _duration; }
    void setDuration(platform::Duration duration);

    // Runs towards 1 (from `from` when given, else from the current value).
    void forward(std::optional<double> from = std::nullopt);
    // Runs towards 0.
    void reverse(std::optional<double> from = std::nullopt);
    // Runs 0→1 without end; with `reverse`, back and forth.
    void repeat(bool reverse = false);
    // Stops where it is; the status stays as it was.
    void stop();
    // Jumps to a value without animating (stops a running animation).
    void setValue(double value);

    void setMuted(bool muted);
    bool isMuted() const { return _muted; }
    // Whether the controller wants frames now (running, not muted, host shown).
    bool wantsFrames() const;

    // How far, in device pixels, what the controller drives moves on screen
    // between two of its values. A paced controller still reads the time at
    // each of its ticks (value() is exact), but emits valueChanged only once
    // the value has moved a pixel from the one it last emitted, or when its
    // run ends, and it asks for its next tick only when that move is due (at
    // most kMaxPacedHold later).
    using PixelDistance = std::function<double(double from, double to)>;
    void setPacing(PixelDistance pixels);
    static constexpr platform::Duration kMaxPacedHold{200};

signals:
    void valueChanged(double value);
    void statusChanged(vorn::app::kit::AnimationStatus status);

private:
    friend class FrameScheduler;
    struct Sample {
        double value;
        bool finished;
        bool backwards;
    };
    Sample sampleAt(platform::TimePoint now) const;
    void start(double target, std::optional<double> from);
    void tick(platform::TimePoint now);
    // Sets and emits the value.
    void show(double value);
    // When the next tick of a paced controller is due.
    void planPacedTick(platform::TimePoint now);
    void setStatus(AnimationStatus status);

    platform::Duration _duration;
    QPointer<QWidget> _host;
    bool _hasHost = false;
    double _value = 0;
    AnimationStatus _status = AnimationStatus::dismissed;
    bool _running = false;
    bool _muted = false;
    bool _repeat = false;
    bool _repeatReverse = false;
    double _begin = 0;
    double _target = 1;
    platform::TimePoint _startedAt{};
    // The next tick is wanted at this time (paced controllers wait).
    platform::TimePoint _dueAt{};
    PixelDistance _pacing;
    double _emitted = 0;
};

// Linear blend helpers for AnimatedValue.
double lerpValue(double a, double b, double t);

// An implicit animation: the shown value follows its target over a duration.
template <typename T> class AnimatedValue {
public:
    using Lerp = std::function<T(const T &, const T &, double)>;
    AnimatedValue(T initial, platform::Duration duration, Cubic curve, Lerp lerp, QWidget *host)
        : _from(initial), _to(initial), _curve(curve), _lerp(std::move(lerp)), _controller(duration, host)
    {
        _controller.setValue(1);
    }
    // Starts from the value shown now; the same target again changes nothing.
    void setTarget(const T &target)
    {
        if (target == _to)
            return;
        _from = value();
        _to = target;
        _controller.forward(0.0);
    }
    // Jumps to the value without animating.
    void jumpTo(const T &target)
    {
        _from = _to = target;
        _controller.setValue(1);
    }
    T value() const { return _lerp(_from, _to, _curve.transform(_controller.value())); }
    const T &target() const { return _to; }
    AnimationController &controller() { return _controller; }

private:
    T _from;
    T _to;
    Cubic _curve;
    Lerp _lerp;
    AnimationController _controller;
};

} // namespace vorn::app::kit
