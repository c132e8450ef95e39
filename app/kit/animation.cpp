#include "app/kit/animation.h"

#include <QApplication>
#include <QEvent>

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
    if (_pendingTimer != 0 && _pendingClock == &clock)
        return;
    // A frame pending on a clock that has since been replaced will never arrive.
    const bool wanted = std::any_of(_controllers.begin(), _controllers.end(),
                                    [](AnimationController *c) { return c->wantsFrames(); });
    if (!wanted) {
        _pendingTimer = 0;
        return;
    }
    const uint64_t generation = ++gFrameGeneration;
    _pendingClock = &clock;
    _pendingTimer = clock.callAfter(_frameInterval, [this, generation] {
        if (generation != gFrameGeneration)
            return;
        _pendingTimer = 0;
        onFrame();
    });
}

void FrameScheduler::runFrameNow()
{
    onFrame();
}

void FrameScheduler::onFrame()
{
    ++_frames;
    const platform::TimePoint now = platform::processClock().now();
    const std::vector<AnimationController *> controllers(_controllers.begin(), _controllers.end());
    for (AnimationController *controller : controllers) {
        // A listener of an earlier controller may have deleted this one.
        if (_controllers.count(controller) && controller->wantsFrames())
            controller->tick(now);
    }
    wake();
}

bool FrameScheduler::eventFilter(QObject *watched, QEvent *event)
{
    // A window (or a widget) shown again resumes the controllers it hosts.
    if (event->type() == QEvent::Show && !_controllers.empty() && _pendingTimer == 0)
        wake();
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
        _startedAt = platform::processClock().now() - std::chrono::duration_cast<platform::Duration>(
                                                          _duration * at);
    }
}

bool AnimationController::wantsFrames() const
{
    if (!_running || _muted)
        return false;
    if (_hasHost && (!_host || !_host->isVisible()))
        return false;
    return true;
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
    _running = true;
    if (_value != 0) {
        _value = 0;
        emit valueChanged(_value);
    }
    setStatus(AnimationStatus::forward);
    FrameScheduler::instance().wake();
}

void AnimationController::start(double target, std::optional<double> from)
{
    if (from) {
        const double clamped = std::clamp(*from, 0.0, 1.0);
        if (clamped != _value) {
            _value = clamped;
            emit valueChanged(_value);
        }
    }
    _begin = _value;
    _target = target;
    _startedAt = platform::processClock().now();
    if (_duration.count() <= 0 || _begin == _target) {
        _running = false;
        if (_value != _target) {
            _value = _target;
            emit valueChanged(_value);
        }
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
}

void AnimationController::setValue(double value)
{
    _running = false;
    _repeat = false;
    const double clamped = std::clamp(value, 0.0, 1.0);
    if (clamped != _value) {
        _value = clamped;
        emit valueChanged(_value);
    }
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

void AnimationController::tick(platform::TimePoint now)
{
    const double elapsed = std::chrono::duration<double, std::milli>(now - _startedAt).count();
    const double period = std::chrono::duration<double, std::milli>(_duration).count();
    if (_repeat) {
        if (period <= 0)
            return;
        const double cycles = std::max(0.0, elapsed / period);
        const double whole = std::floor(cycles);
        double fraction = cycles - whole;
        const bool backwards = _repeatReverse && (static_cast<uint64_t>(whole) % 2 == 1);
        if (backwards)
            fraction = 1 - fraction;
        _value = fraction;
        emit valueChanged(_value);
        if (_repeatReverse)
            setStatus(backwards ? AnimationStatus::reverse : AnimationStatus::forward);
        return;
    }
    // The run's length is the part of the whole duration that is left to cover.
    const double span = period * std::abs(_target - _begin);
    const double progress = span <= 0 ? 1.0 : std::clamp(elapsed / span, 0.0, 1.0);
    _value = _begin + (_target - _begin) * progress;
    if (progress >= 1) {
        _value = _target;
        _running = false;
    }
    emit valueChanged(_value);
    if (!_running)
        setStatus(_target >= 1 ? AnimationStatus::completed : AnimationStatus::dismissed);
}

void AnimationController::setStatus(AnimationStatus status)
{
    if (status == _status)
        return;
    _status = status;
    emit statusChanged(status);
}

} // namespace vorn::app::kit
