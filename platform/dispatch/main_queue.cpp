/*
 * Delivers work to one main thread, either through Qt's event loop or by hand under a virtual
 * clock. The std::function overloads wrap their work and pass it to the WorkItemPtr overloads,
 * which each queue implements. In the manual queue a mutex guards `_ready`, `_delayed` and `_now`;
 * runPending() drains what is due, and advance() and runUntil() build on it. mainQueue() picks the
 * queue through one atomic pointer.
 */
#include "platform/dispatch/main_queue.h"

#include "platform/debug_log.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <atomic>

namespace vorn::platform {

void MainQueue::async(std::function<void()> work)
{
    async(DispatchWorkItem::make(std::move(work)));
}

void MainQueue::asyncAfter(std::chrono::milliseconds delay, std::function<void()> work)
{
    asyncAfter(delay, DispatchWorkItem::make(std::move(work)));
}

// --- QtMainQueue ---

void QtMainQueue::async(WorkItemPtr item)
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application) {
        debugLog("[dispatch] main queue: no application, work dropped");
        return;
    }
    // DispatchWorkItem::perform() catches, so nothing escapes into the event loop.
    QMetaObject::invokeMethod(
        application, [item = std::move(item)] { item->perform(); }, Qt::QueuedConnection);
}

void QtMainQueue::asyncAfter(std::chrono::milliseconds delay, WorkItemPtr item)
{
    if (delay <= std::chrono::milliseconds(0)) {
        async(std::move(item));
        return;
    }
    // The timer is started on the main thread, whatever thread posts.
    async([delay, item = std::move(item)]() mutable {
        // The delay counts from here, not from the post: if the main thread is busy for 40 ms, a
        // 100 ms delay ends about 140 ms after posting.
        QTimer::singleShot(delay, Qt::PreciseTimer, QCoreApplication::instance(),
                           [item = std::move(item)] { item->perform(); });
    });
}

bool QtMainQueue::isCurrent() const
{
    QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

// --- ManualMainQueue ---

ManualMainQueue::ManualMainQueue() : _owner(std::this_thread::get_id()) {}

void ManualMainQueue::async(WorkItemPtr item)
{
    {
        std::lock_guard lock(_mutex);
        _ready.push_back(std::move(item));
    }
    _posted.notify_all();
}

void ManualMainQueue::asyncAfter(std::chrono::milliseconds delay, WorkItemPtr item)
{
    if (delay <= std::chrono::milliseconds(0)) {
        async(std::move(item));
        return;
    }
    // No wake-up here: the deadline lies after `_now`, so the item becomes due only when the
    // virtual clock moves.
    std::lock_guard lock(_mutex);
    _delayed.emplace(_now + delay, std::move(item));
}

bool ManualMainQueue::isCurrent() const
{
    return std::this_thread::get_id() == _owner;
}

std::chrono::milliseconds ManualMainQueue::now() const
{
    std::lock_guard lock(_mutex);
    return _now;
}

// The lock is off while an item runs, so the item may post more; work that keeps reposting itself
// without delay keeps this loop from ending. Cancelled items are taken and counted too.
size_t ManualMainQueue::runPending()
{
    size_t count = 0;
    for (;;) {
        WorkItemPtr item;
        {
            std::lock_guard lock(_mutex);
            while (!_delayed.empty() && _delayed.begin()->first <= _now) {
                _ready.push_back(std::move(_delayed.begin()->second));
                _delayed.erase(_delayed.begin());
            }
            if (_ready.empty())
                return count;
            item = std::move(_ready.front());
            _ready.pop_front();
        }
        item->perform();
        ++count;
    }
}

// With items due at 30 and 50, advance(40) from 0 sets the clock to 30, runs the first and stops
// at 40. If that item posts another with a delay of 5, it runs at 35 in the same call. A negative
// duration counts as zero.
void ManualMainQueue::advance(std::chrono::milliseconds duration)
{
    std::chrono::milliseconds target;
    {
        std::lock_guard lock(_mutex);
        target = _now + std::max(duration, std::chrono::milliseconds(0));
    }
    for (;;) {
        runPending();
        std::lock_guard lock(_mutex);
        if (_delayed.empty() || _delayed.begin()->first > target) {
            _now = target;
            break;
        }
        _now = _delayed.begin()->first;
    }
    // Catches work another thread posted after the loop's last runPending().
    runPending();
}

bool ManualMainQueue::waitForWork(std::chrono::milliseconds limit)
{
    std::unique_lock lock(_mutex);
    return _posted.wait_for(lock, limit,
                            [&] { return !_ready.empty() || (!_delayed.empty() && _delayed.begin()->first <= _now); });
}

// The limit is real time and this call does not move the virtual clock, so delayed work not yet
// due stays waiting. Even with a zero limit, due work runs and the condition is checked once.
bool ManualMainQueue::runUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        runPending();
        if (condition())
            return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0))
            return false;
        waitForWork(left);
    }
}

size_t ManualMainQueue::pendingCount() const
{
    std::lock_guard lock(_mutex);
    return _ready.size() + _delayed.size();
}

// --- the process-wide main queue ---

namespace {

std::atomic<MainQueue *> &installedMainQueue()
{
    static std::atomic<MainQueue *> installed{nullptr};
    return installed;
}

} // namespace

MainQueue &mainQueue()
{
    static QtMainQueue *qtQueue = new QtMainQueue; // never destroyed: work may be posted at exit
    MainQueue *installed = installedMainQueue().load(std::memory_order_acquire);
    return installed ? *installed : *qtQueue;
}

// Only the pointer is kept: the replacement must outlive its installation, and work already posted
// stays in the queue that took it.
void setMainQueue(MainQueue *replacement)
{
    installedMainQueue().store(replacement, std::memory_order_release);
}

ScopedManualMainQueue::ScopedManualMainQueue() : _previous(installedMainQueue().load())
{
    setMainQueue(&_queue);
}

// Runs before `_queue` is destroyed, so mainQueue() stops returning it in time. Nested scopes must
// end in reverse order.
ScopedManualMainQueue::~ScopedManualMainQueue()
{
    setMainQueue(_previous);
}

} // namespace vorn::platform
