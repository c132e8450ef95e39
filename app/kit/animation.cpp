#include "app/kit/animation.h"

#include <QApplication>
#include <QEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vorn::app::kit {

namespace {
double bezier(double a, double b, double m)
{
    // One coordinate of the cubic with end points 0 and 1.
    return 3 * a * (1 - m) * (1 - m) * m + 3 * b * (1 - m) * m * m + m * m * m;
}
uint64_t gFrameGeneration = 0;
} // namespace

double Cubic::transform(double t) const
{
    if (t <= 0)
        return 0;
    if (t >= 1)
        return 1;
    // Bisection on x(m) = t: monotone for control x values within [0, 1].
    double lo = 0, hi = 1;
    for (int i = 0; i < 48; ++i) {
        const double mid = (lo + hi) / 2;
        if (bezier(_x1, _x2, mid) < t)
            lo = mid;
        else
            hi = mid;
    }
    return bezier(_y1, _y2, (lo + hi) / 2);
}

double lerpValue(double a, double b, double t)
{
    return a + (b - a) * t;
}

namespace {
// A window that the platform reported as not exposed (unmapped, or covered
// where the platform says so) carries this property until it is exposed again.
constexpr char kNotExposed[] = "vornNotExposed";
} // namespace

bool windowShows(const QWidget *widget)
{
    if (!widget || !widget->isVisible())
        return false;
    const QWidget *window = widget->window();
    if (window->isMinimized())
        return false;
    const QWindow *handle = window->windowHandle();
    return !handle || !handle->property(kNotExposed).toBool();
}

FrameScheduler &FrameScheduler::instance()
{
    static FrameScheduler *scheduler = new FrameScheduler();
    return *scheduler;
}

FrameScheduler::FrameScheduler()
{
    if (qApp)
        qApp->installEventFilter(this);
}

void FrameScheduler::attach(AnimationController *controller)
{
    _controllers.insert(controller);
}

void FrameScheduler::detach(AnimationController *controller)
{
    _controllers.erase(controller);
}

void FrameScheduler::resetForTests()
{
    _frameInterval = defaultFrameInterval;
    _pendingTimer = 0;
    _pendingClock = nullptr;
    ++gFrameGeneration;
}

void FrameScheduler::wake()
{
    platform::Clock &clock = platform::processClock();
    // A frame pending on a clock that has since been replaced will never arrive.
    const bool pendingHere = _pendingTimer != 0 && _pendingClock == &clock;
    std::optional<platform::TimePoint> due;
    for (const AnimationController *c : _controllers) {
        if (c->wantsFrames() && (!due || c->_dueAt < *due))
            due = c->_dueAt;
    }
    if (!due) {
        if (pendingHere)
            clock.cancel(_pendingTimer);
        _pendingTimer = 0;
        return;
    }
    const platform::TimePoint now = clock.now();
    const platform::TimePoint at = std::max(*due, now + _frameInterval);
    // The frame already asked for comes soon enough.
    if (pendingHere && _pendingAt <= at + _frameInterval / 2)
        return;
    if (pendingHere)
        clock.cancel(_pendingTimer);
    const uint64_t generation = ++gFrameGeneration;
    _pendingClock = &clock;
    _pendingAt = at;
    _pendingTimer = clock.callAfter(std::chrono::duration_cast<platform::Duration>(at - now), [this, generation] {
        if (generation != gFrameGeneration)
            return;
        _pendingTimer = 0;
        onFrame(false);
    });
}

void FrameScheduler::runFrameNow()
{
    onFrame(true);
}

void FrameScheduler::onFrame(bool everyController)
{
    ++_frames;
    const platform::TimePoint now = platform::processClock().now();
    // Controllers due within half a frame tick now, in one paint.
    const platform::TimePoint dueBy = now + _frameInterval / 2;
    const std::vector<AnimationController *> controllers(_controllers.begin(), _controllers.end());
    for (AnimationController *controller : controllers) {
        // A listener of an earlier controller may have deleted this one.
        if (_controllers.count(controller) && controller->wantsFrames() &&
            (everyController || controller->_dueAt <= dueBy))
            controller->tick(now);
    }
    wake();
}

bool FrameScheduler::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Expose:
        // The platform says whether the window can be seen at all.
        if (auto *window = qobject_cast<QWindow *>(watched)) {
            const bool exposed = window->isExposed();
            if (window->property(kNotExposed).toBool() == exposed) {
                window->setProperty(kNotExposed, exposed ? QVariant() : QVariant(true));
                if (exposed && !_controllers.empty())
                    wake();
            }
        }
        break;
    case QEvent::Show:
    case QEvent::WindowStateChange: {
        // A window shown anew counts as exposed until the platform says otherwise.
        QWindow *window = qobject_cast<QWindow *>(watched);
        if (auto *widget = qobject_cast<QWidget *>(watched); widget && widget->isWindow())
            window = widget->windowHandle();
        if (event->type() == QEvent::Show && window && window->property(kNotExposed).toBool())
            window->setProperty(kNotExposed, QVariant());
        // A window (or a widget) shown or restored resumes the controllers it hosts.
        if (!_controllers.empty())
            wake();
        break;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

AnimationController::AnimationController(platform::Duration duration, QWidget *host, QObject *parent)
    : QObject(parent), _duration(duration), _host(host), _hasHost(host != nullptr)
{
    FrameScheduler::instance().attach(this);
}

AnimationController::~AnimationController()
{
    FrameScheduler::instance().detach(this);
}

void AnimationController::setDuration(platform::Duration duration)
{
    if (duration == _duration)
        return;
    if (_running && !_repeat) {
        // Keeps the value: the rest of the way runs at the new pace.
        const double at = _value;
        _duration = duration;
        start(_target, at);
        return;
    }
    _duration = duration;
    if (_repeat) {
        // Keeps the phase of a repeating animation.
        const double at = _value;
        _startedAt = platform::processClock().now() - std::chrono::duration_cast<platform::Duration>(_duration * at);
    }
}

bool AnimationController::wantsFrames() const
{
    if (!_running || _muted)
        return false;
    return !_hasHost || windowShows(_host);
}

void AnimationController::setPacing(PixelDistance pixels)
{
    _pacing = std::move(pixels);
    _dueAt = {};
}

void AnimationController::show(double value)
{
    _value = value;
    _emitted = value;
    emit valueChanged(value);
}

void AnimationController::forward(std::optional<double> from)
{
    _repeat = false;
    start(1.0, from);
}

void AnimationController::reverse(std::optional<double> from)
{
    _repeat = false;
    start(0.0, from);
}

void AnimationController::repeat(bool reverse)
{
    _repeat = true;
    _repeatReverse = reverse;
    _startedAt = platform::processClock().now();
    _dueAt = _startedAt;
    _running = true;
    if (_value != 0)
        show(0);
    setStatus(AnimationStatus::forward);
    FrameScheduler::instance().wake();
}

void AnimationController::start(double target, std::optional<double> from)
{
    if (from) {
        const double clamped = std::clamp(*from, 0.0, 1.0);
        if (clamped != _value)
            show(clamped);
    }
    _begin = _value;
    _target = target;
    _startedAt = platform::processClock().now();
    _dueAt = _startedAt;
    if (_duration.count() <= 0 || _begin == _target) {
        _running = false;
        if (_value != _target)
            show(_target);
        setStatus(target >= 1 ? AnimationStatus::completed : AnimationStatus::dismissed);
        return;
    }
    _running = true;
    setStatus(target >= 1 ? AnimationStatus::forward : AnimationStatus::reverse);
    FrameScheduler::instance().wake();
}

void AnimationController::stop()
{
    _running = false;
    // A paced controller may hold back a value it has already reached.
    if (_value != _emitted)
        show(_value);
}

void AnimationController::setValue(double value)
{
    _running = false;
    _repeat = false;
    const double clamped = std::clamp(value, 0.0, 1.0);
    if (clamped != _value || clamped != _emitted)
        show(clamped);
    if (_value >= 1)
        setStatus(AnimationStatus::completed);
    else if (_value <= 0)
        setStatus(AnimationStatus::dismissed);
}

void AnimationController::setMuted(bool muted)
{
    if (muted == _muted)
        return;
    _muted = muted;
    if (!_muted)
        FrameScheduler::instance().wake();
}

AnimationController::Sample AnimationController::sampleAt(platform::TimePoint now) const
{
    const double elapsed = std::chrono::duration<double, std::milli>(now - _startedAt).count();
    const double period = std::chrono::duration<double, std::milli>(_duration).count();
    if (_repeat) {
        if (period <= 0)
            return {_value, false, false};
        const double cycles = std::max(0.0, elapsed / period);
        const double whole = std::floor(cycles);
        double fraction = cycles - whole;
        const bool backwards = _repeatReverse && (static_cast<uint64_t>(whole) % 2 == 1);
        if (backwards)
            fraction = 1 - fraction;
        return {fraction, false, backwards};
    }
    // The run's length is the part of the whole duration that is left to cover.
    const double span = period * std::abs(_target - _begin);
    const double progress = span <= 0 ? 1.0 : std::clamp(elapsed / span, 0.0, 1.0);
    if (progress >= 1)
        return {_target, true, false};
    return {_begin + (_target - _begin) * progress, false, false};
}

void AnimationController::tick(platform::TimePoint now)
{
    const Sample sample = sampleAt(now);
    if (sample.finished)
        _running = false;
    if (_pacing && !sample.finished && _pacing(_emitted, sample.value) < 1.0)
        _value = sample.value;
    else
        show(sample.value);
    if (_repeat && _repeatReverse)
        setStatus(sample.backwards ? AnimationStatus::reverse : AnimationStatus::forward);
    if (!_running && !_repeat)
        setStatus(_target >= 1 ? AnimationStatus::completed : AnimationStatus::dismissed);
    _dueAt = now;
    if (_pacing && _running)
        planPacedTick(now);
}

void AnimationController::planPacedTick(platform::TimePoint now)
{
    // How far the next frame would move it, and how far it still has to go
    // from the value last emitted: the next tick is due when, at that pace,
    // it will have moved a pixel.
    const platform::Duration frame = FrameScheduler::instance().frameInterval();
    const double perFrame = _pacing(_value, sampleAt(now + frame).value);
    const double left = 1.0 - _pacing(_emitted, _value);
    platform::Duration hold = kMaxPacedHold;
    if (perFrame > 0 && left / perFrame < static_cast<double>(kMaxPacedHold / frame))
        hold = std::chrono::duration_cast<platform::Duration>(frame * std::max(1.0, left / perFrame));
    if (!_repeat) {
        // Never past the end of the run.
        const double period = std::chrono::duration<double, std::milli>(_duration).count();
        const auto end =
            _startedAt + std::chrono::duration_cast<platform::Duration>(
                             std::chrono::duration<double, std::milli>(period * std::abs(_target - _begin)));
        hold = std::min(hold, std::chrono::duration_cast<platform::Duration>(end - now));
    }
    _dueAt = now + std::max(hold, frame);
}

void AnimationController::setStatus(AnimationStatus status)
{
    if (status == _status)
        return;
    _status = status;
    emit statusChanged(status);
}

} // namespace vorn::app::kit
