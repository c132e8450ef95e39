// The main queue: work that must run on the main thread (channel handlers and
// answers, UI state), posted from any thread. In the program it is the Qt main
// thread's event loop (QtMainQueue); tests may install a ManualMainQueue, whose
// work runs only when the test says so and whose delayed work follows a virtual
// clock that the test moves.
#pragma once

#include "platform/dispatch/dispatch_queue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vorn::platform {

class MainQueue : public Executor {
public:
    // Runs the work later on the main thread, in posting order.
    void async(std::function<void()> work) override;
    virtual void async(WorkItemPtr item) = 0;
    void asyncAfter(std::chrono::milliseconds delay, std::function<void()> work);
    virtual void asyncAfter(std::chrono::milliseconds delay, WorkItemPtr item) = 0;
    // True on the main thread.
    virtual bool isCurrent() const = 0;
};

// The Qt main thread (the thread of the QCoreApplication). Work posted while no
// application object exists is dropped with a debug line. An exception escaping
// the work is logged, never passed into Qt's event loop.
class QtMainQueue final : public MainQueue {
public:
    using MainQueue::async;
    using MainQueue::asyncAfter;
    void async(WorkItemPtr item) override;
    void asyncAfter(std::chrono::milliseconds delay, WorkItemPtr item) override;
    bool isCurrent() const override;
};

// A main queue for tests. Nothing runs until the test calls runPending() or
// advance(); the "main thread" is the thread that created it. Work may be posted
// from any thread; waitForWork() lets a test wait for a worker's answer.
class ManualMainQueue final : public MainQueue {
public:
    ManualMainQueue();

    using MainQueue::async;
    using MainQueue::asyncAfter;
    void async(WorkItemPtr item) override;
    void asyncAfter(std::chrono::milliseconds delay, WorkItemPtr item) override;
    bool isCurrent() const override;

    // Virtual time since creation.
    std::chrono::milliseconds now() const;
    // Runs the work that is due now, including work posted meanwhile; returns how
    // many items ran.
    size_t runPending();
    // Moves the virtual clock forward, running delayed work at its own time in
    // deadline order (equal deadlines in posting order).
    void advance(std::chrono::milliseconds duration);
    // Waits (real time) until work is due now; false when the limit passed first.
    bool waitForWork(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Runs due work, waiting for more, until the condition holds; false at the limit.
    bool runUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Immediate plus delayed work still waiting.
    size_t pendingCount() const;

private:
    mutable std::mutex _mutex;
    std::condition_variable _posted;
    std::deque<WorkItemPtr> _ready;
    std::multimap<std::chrono::milliseconds, WorkItemPtr> _delayed;
    std::chrono::milliseconds _now{0};
    std::thread::id _owner;
};

// The process-wide main queue: a QtMainQueue unless a test installed another one.
MainQueue &mainQueue();
// Replaces the process-wide main queue (nullptr restores the Qt one). For tests.
void setMainQueue(MainQueue *replacement);

// Installs a ManualMainQueue for its lifetime.
class ScopedManualMainQueue {
public:
    ScopedManualMainQueue();
    ~ScopedManualMainQueue();
    ScopedManualMainQueue(const ScopedManualMainQueue &) = delete;
    ScopedManualMainQueue &operator=(const ScopedManualMainQueue &) = delete;
    ManualMainQueue &operator*() { return _queue; }
    ManualMainQueue *operator->() { return &_queue; }

private:
    ManualMainQueue _queue;
    MainQueue *_previous;
};

} // namespace vorn::platform
