/*
 * Runs callbacks after a delay on a real or a hand-moved clock, and builds sleeping on top of
 * that. A sleep schedules a callback that finishes a completer, and the awaiting coroutine resumes
 * inside that callback. The real clock keeps its Qt timers in a map by id until they fire, are
 * cancelled or the clock is destroyed. The manual clock keeps plain entries in a map and runs the
 * due ones from advance().
 */
#include "platform/async/clock.h"

#include "platform/async/completer.h"
#include "platform/replaceable.h"

#include <QCoreApplication>
#include <QTimer>

namespace vorn::platform {

// Both clocks sleep the same way: a completer finished by a timer callback.
static QCoro::Task<> sleepOn(Clock &clock, Duration duration)
{
    Completer<> done;
    // This is a plain function, not a coroutine, so the timer is armed as soon as sleep() is
    // called. The captured copy shares its state with the local completer, which is gone by the
    // time the callback runs.
    clock.callAfter(duration, [done]() mutable { done.complete(); });
    return done.future();
}

TimePoint RealClock::now() const
{
    return std::chrono::steady_clock::now();
}

WallTime RealClock::wallNow() const
{
    return std::chrono::system_clock::now();
}

QCoro::Task<> RealClock::sleep(Duration duration)
{
    return sleepOn(*this, duration);
}

RealClock::~RealClock()
{
    // Callbacks still pending are dropped without running, so a coroutine sleeping on this clock
    // is not resumed.
    for (auto &[id, timer] : _pending)
        delete timer;
}

uint64_t RealClock::callAfter(Duration duration, std::function<void()> callback)
{
    const uint64_t id = _nextId++;
    auto *timer = new QTimer;
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, [this, id, timer, callback = std::move(callback)]() mutable {
        // The timer (and this slot with it) goes away later, never inside its own signal.
        _pending.erase(id);
        timer->deleteLater();
        // The id has already left the map, so cancelling it from inside the callback does nothing.
        auto run = std::move(callback);
        run();
    });
    // A negative duration counts as 0. Even then the callback runs from the event loop and not
    // inside this call, so the entry below is in place before the timer can fire.
    timer->start(static_cast<int>(std::max<int64_t>(0, duration.count())));
    _pending.emplace(id, timer);
    return id;
}

void RealClock::cancel(uint64_t id)
{
    const auto it = _pending.find(id);
    if (it == _pending.end())
        return;
    it->second->stop();
    it->second->deleteLater();
    _pending.erase(it);
}

ManualClock::ManualClock(WallTime wallStart)
    : _start(std::chrono::steady_clock::time_point(std::chrono::hours(1))), _now(_start), _wallStart(wallStart)
{
}

WallTime ManualClock::wallNow() const
{
    return _wallStart + std::chrono::duration_cast<WallTime::duration>(_now - _start);
}

QCoro::Task<> ManualClock::sleep(Duration duration)
{
    return sleepOn(*this, duration);
}

uint64_t ManualClock::callAfter(Duration duration, std::function<void()> callback)
{
    const uint64_t id = _nextId++;
    _timers.emplace(id, Timer{_now + std::max(duration, Duration(0)), id, std::move(callback)});
    return id;
}

void ManualClock::cancel(uint64_t id)
{
    _timers.erase(id);
}

void ManualClock::setWallNow(WallTime wallNow)
{
    // Solves wallNow() for its start value: with 10 s advanced so far, setting 12:00:00 stores
    // 11:59:50, and wallNow() adds the 10 s back.
    _wallStart = wallNow - std::chrono::duration_cast<WallTime::duration>(_now - _start);
}

void ManualClock::flush()
{
    // Handled events may post further ones, so several passes run; the fixed number lets the call
    // end even if events keep posting more.
    if (QCoreApplication::instance() != nullptr)
        for (int round = 0; round < 8; ++round)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void ManualClock::advance(Duration duration)
{
    const TimePoint target = _now + duration;
    flush();
    while (true) {
        // The search starts over each round because a callback may add or cancel timers. In
        // advance(20 ms) with timers due at 5 and 10, a callback at 5 that schedules 3 ms more
        // gets its new timer run at 8, before the one at 10.
        auto next = _timers.end();
        for (auto it = _timers.begin(); it != _timers.end(); ++it) {
            if (it->second.due <= target &&
                (next == _timers.end() || it->second.due < next->second.due ||
                 (it->second.due == next->second.due && it->second.order < next->second.order)))
                next = it;
        }
        if (next == _timers.end())
            break;
        _now = std::max(_now, next->second.due);
        auto callback = std::move(next->second.callback);
        // Erased before the call, so the callback can change the map freely and no iterator is
        // used afterwards.
        _timers.erase(next);
        callback();
        flush();
    }
    _now = target;
    flush();
}

using ClockSeam = Replaceable<Clock, madeAfresh<Clock, RealClock>>;

Clock &processClock()
{
    return *ClockSeam::current();
}

void setProcessClock(std::shared_ptr<Clock> replacement)
{
    ClockSeam::set(std::move(replacement));
}

ScopedManualClock::ScopedManualClock() : _clock(std::make_shared<ManualClock>())
{
    setProcessClock(_clock);
}

ScopedManualClock::~ScopedManualClock()
{
    // Goes back to the real clock even when another replacement was installed before this object.
    setProcessClock(nullptr);
}

} // namespace vorn::platform
