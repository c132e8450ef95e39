// The injectable clock of the UI code and the host: the time now, and an
// awaitable sleep. RealClock uses Qt timers; ManualClock lets tests move time by
// hand. Code reads the process-wide clock through processClock().
#pragma once

#include <QCoroTask>

class QTimer;

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace vorn::platform {

using Duration = std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    virtual WallTime wallNow() const = 0;
    // Resumes after the duration has passed (on the main thread's event loop).
    virtual QCoro::Task<> sleep(Duration duration) = 0;
    // Runs the callback once after the duration; the returned id cancels it.
    virtual uint64_t callAfter(Duration duration, std::function<void()> callback) = 0;
    virtual void cancel(uint64_t id) = 0;
};

class RealClock final : public Clock {
public:
    RealClock() = default;
    ~RealClock() override;
    RealClock(const RealClock &) = delete;
    RealClock &operator=(const RealClock &) = delete;
    TimePoint now() const override;
    WallTime wallNow() const override;
    QCoro::Task<> sleep(Duration duration) override;
    uint64_t callAfter(Duration duration, std::function<void()> callback) override;
    void cancel(uint64_t id) override;

private:
    std::map<uint64_t, QTimer *> _pending;
    uint64_t _nextId = 1;
};

// Time moves only through advance(); sleepers and callbacks due by then run in
// deadline order (equal deadlines in the order they were scheduled), each at its
// own time, and events posted meanwhile are processed between them.
class ManualClock final : public Clock {
public:
    explicit ManualClock(WallTime wallStart = WallTime(std::chrono::hours(24 * 365 * 56)));

    TimePoint now() const override { return _now; }
    WallTime wallNow() const override;
    QCoro::Task<> sleep(Duration duration) override;
    uint64_t callAfter(Duration duration, std::function<void()> callback) override;
    void cancel(uint64_t id) override;

    void advance(Duration duration);
    // Sets the wall-clock time without moving the steady time or running timers.
    void setWallNow(WallTime wallNow);
    // Processes posted events without moving time.
    void flush();
    size_t pendingCount() const { return _timers.size(); }

private:
    struct Timer {
        TimePoint due;
        uint64_t order;
        std::function<void()> callback;
    };
    TimePoint _start;
    TimePoint _now;
    WallTime _wallStart;
    uint64_t _nextId = 1;
    std::map<uint64_t, Timer> _timers;
};

// The process-wide clock (a RealClock unless replaced).
Clock &processClock();
// Replaces the process-wide clock; nullptr restores the real one. For tests.
void setProcessClock(std::shared_ptr<Clock> replacement);

// Installs a ManualClock as the process-wide clock for the lifetime of the object.
class ScopedManualClock {
public:
    ScopedManualClock();
    ~ScopedManualClock();
    ScopedManualClock(const ScopedManualClock &) = delete;
    ScopedManualClock &operator=(const ScopedManualClock &) = delete;
    ManualClock &operator*() { return *_clock; }
    ManualClock *operator->() { return _clock.get(); }

private:
    std::shared_ptr<ManualClock> _clock;
};

} // namespace vorn::platform
