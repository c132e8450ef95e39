/*
 * Runs posted work on background threads and tracks when a set of it has ended. Queues and groups
 * keep their data in a State held by shared_ptr; worker threads hold a reference too, so the State
 * outlives a queue destroyed by its own work. Posting locks the State, stores the item and wakes
 * or starts a worker, which takes the item under the lock but runs it without, so work may post
 * again. A DispatchGroup counts work with enter() and leave() and signals when the count returns
 * to zero.
 */
#include "platform/dispatch/dispatch_queue.h"

#include "platform/debug_log.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <thread>

namespace vorn::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Points into the State of the queue this worker serves, null on other threads. The worker's
// shared_ptr keeps that label alive.
thread_local const std::string *currentQueueLabel = nullptr;

void nameThread(const std::string &label)
{
    // The kernel keeps 15 bytes of a thread name; the end of a label is the telling part.
    std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
    pthread_setname_np(pthread_self(), name.c_str());
}

// An exception leaving a thread's function would end the process, so everything thrown stops here,
// including std::bad_function_call from an empty function.
void runGuarded(const std::function<void()> &work, const std::string &where)
{
    try {
        work();
    } catch (const std::exception &error) {
        debugLog("[dispatch] work on " + where + " threw: " + error.what());
    } catch (...) {
        debugLog("[dispatch] work on " + where + " threw an unknown exception");
    }
}

} // namespace

// --- DispatchWorkItem ---

struct DispatchWorkItem::State {
    std::function<void()> work;
    std::atomic<bool> cancelled{false};
};

DispatchWorkItem::DispatchWorkItem(std::function<void()> work) : _state(std::make_shared<State>())
{
    _state->work = std::move(work);
}

std::shared_ptr<DispatchWorkItem> DispatchWorkItem::make(std::function<void()> work)
{
    return std::make_shared<DispatchWorkItem>(std::move(work));
}

void DispatchWorkItem::cancel()
{
    _state->cancelled.store(true, std::memory_order_release);
}

bool DispatchWorkItem::isCancelled() const
{
    return _state->cancelled.load(std::memory_order_acquire);
}

void DispatchWorkItem::perform()
{
    // Cancelling has an effect only up to this check. The work stays in the item, so an item
    // posted twice runs twice.
    if (isCancelled() || !_state->work)
        return;
    runGuarded(_state->work, currentQueueLabel ? *currentQueueLabel : std::string("a work item"));
}

// --- DispatchQueue ---

struct DispatchQueue::State {
    std::string label;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<WorkItemPtr> ready;
    // Equal deadlines keep their order of arrival (multimap inserts at the end).
    std::multimap<SteadyClock::time_point, WorkItemPtr> delayed;
    bool stopping = false;
    std::thread thread;
    std::thread::id threadId;

    // Each round moves due delayed items behind the ready ones, runs one item and looks again:
    // with A and B ready and C falling due during A, the order is A, B, C. After a wake-up
    // everything is rechecked under the lock.
    void run()
    {
        currentQueueLabel = &label;
        nameThread(label);
        std::unique_lock lock(mutex);
        for (;;) {
            const auto now = SteadyClock::now();
            while (!delayed.empty() && delayed.begin()->first <= now) {
                ready.push_back(std::move(delayed.begin()->second));
                delayed.erase(delayed.begin());
            }
            if (!ready.empty()) {
                WorkItemPtr item = std::move(ready.front());
                ready.pop_front();
                lock.unlock();
                item->perform();
                // May destroy the captures, so it comes before relocking: a destructor that posts
                // to this queue would otherwise block on a mutex its own thread holds.
                item.reset();
                lock.lock();
                continue;
            }
            // Tested only with `ready` empty, so work posted before the destructor still runs.
            if (stopping)
                break;
            if (delayed.empty())
                wake.wait(lock);
            else
                wake.wait_until(lock, delayed.begin()->first);
        }
        currentQueueLabel = nullptr;
    }
};

DispatchQueue::DispatchQueue(std::string label) : _state(std::make_shared<State>())
{
    // Set before the thread starts, since run() reads the label without the lock.
    _state->label = std::move(label);
    _state->thread = std::thread([state = _state] { state->run(); });
    _state->threadId = _state->thread.get_id();
}

DispatchQueue::~DispatchQueue()
{
    {
        std::lock_guard lock(_state->mutex);
        _state->stopping = true;
        // Delayed items could otherwise still fall due and run while the thread works off `ready`.
        _state->delayed.clear();
    }
    _state->wake.notify_all();
    // A thread cannot join itself. Detached, it returns into run(), which goes on with its own
    // reference to the State.
    if (std::this_thread::get_id() == _state->threadId)
        _state->thread.detach(); // the last work item let go of its own queue
    else
        _state->thread.join();
}

const std::string &DispatchQueue::label() const
{
    return _state->label;
}

void DispatchQueue::async(std::function<void()> work)
{
    async(DispatchWorkItem::make(std::move(work)));
}

void DispatchQueue::async(WorkItemPtr item)
{
    {
        std::lock_guard lock(_state->mutex);
        _state->ready.push_back(std::move(item));
    }
    _state->wake.notify_one();
}

void DispatchQueue::asyncAfter(std::chrono::milliseconds delay, std::function<void()> work)
{
    asyncAfter(delay, DispatchWorkItem::make(std::move(work)));
}

void DispatchQueue::asyncAfter(std::chrono::milliseconds delay, WorkItemPtr item)
{
    if (delay <= std::chrono::milliseconds(0)) {
        async(std::move(item));
        return;
    }
    {
        std::lock_guard lock(_state->mutex);
        _state->delayed.emplace(SteadyClock::now() + delay, std::move(item));
    }
    _state->wake.notify_one();
}

// The lambda may capture locals by reference because this call does not return before `done` is
// set. An exception from the work is rethrown in the caller, not logged.
void DispatchQueue::sync(std::function<void()> work)
{
    if (isCurrent())
        throw std::logic_error("sync on the queue's own thread: " + _state->label);
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    std::exception_ptr error;
    async([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        // Notifying under the lock keeps the waiter from returning, and so destroying doneSignal,
        // before notify_one() has finished.
        std::lock_guard lock(doneMutex);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
    if (error)
        std::rethrow_exception(error);
}

bool DispatchQueue::isCurrent() const
{
    return std::this_thread::get_id() == _state->threadId;
}

std::optional<std::string> DispatchQueue::currentLabel()
{
    if (!currentQueueLabel)
        return std::nullopt;
    return *currentQueueLabel;
}

// --- ConcurrentQueue ---

struct ConcurrentQueue::State {
    std::string label;
    size_t maxThreads = 1;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> ready;
    std::vector<std::thread> threads;
    // Threads inside wait(), including those already notified that have not yet retaken the lock.
    size_t idle = 0;
    bool stopping = false;

    void work()
    {
        currentQueueLabel = &label;
        nameThread(label);
        std::unique_lock lock(mutex);
        for (;;) {
            if (!ready.empty()) {
                auto item = std::move(ready.front());
                ready.pop_front();
                lock.unlock();
                runGuarded(item, label);
                item = nullptr;
                lock.lock();
                continue;
            }
            if (stopping)
                break;
            ++idle;
            wake.wait(lock);
            --idle;
        }
        currentQueueLabel = nullptr;
    }
};

ConcurrentQueue::ConcurrentQueue(std::string label, size_t maxThreads) : _state(std::make_shared<State>())
{
    _state->label = std::move(label);
    _state->maxThreads = maxThreads == 0 ? 1 : maxThreads;
}

ConcurrentQueue::~ConcurrentQueue()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(_state->mutex);
        _state->stopping = true;
        // Taken out under the lock but joined outside it, because a worker needs the mutex to
        // finish.
        threads = std::move(_state->threads);
    }
    _state->wake.notify_all();
    for (auto &thread : threads) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

const std::string &ConcurrentQueue::label() const
{
    return _state->label;
}

// `idle` drops only when a woken thread retakes the lock, hence the comparison with the queue
// length. With one idle thread, a first post finds 1 idle for 1 item and wakes it; a second right
// after finds 1 for 2 and starts another thread, if maxThreads allows.
void ConcurrentQueue::async(std::function<void()> work)
{
    std::lock_guard lock(_state->mutex);
    _state->ready.push_back(std::move(work));
    // Start a thread when every running one is busy with earlier work.
    if (_state->idle < _state->ready.size() && _state->threads.size() < _state->maxThreads)
        _state->threads.emplace_back([state = _state] { state->work(); });
    else
        _state->wake.notify_one();
}

// --- DispatchGroup ---

struct DispatchGroup::State {
    std::mutex mutex;
    std::condition_variable empty;
    size_t inFlight = 0;
    // Executors are kept as bare pointers, so each must live until the group empties and its
    // notification is posted.
    std::vector<std::pair<Executor *, std::function<void()>>> notifications;
};

DispatchGroup::DispatchGroup() : _state(std::make_shared<State>()) {}

void DispatchGroup::enter()
{
    std::lock_guard lock(_state->mutex);
    ++_state->inFlight;
}

void DispatchGroup::leave()
{
    // Filled under the lock but posted after it, so an executor may call back into the group
    // without a deadlock.
    std::vector<std::pair<Executor *, std::function<void()>>> notifications;
    {
        std::lock_guard lock(_state->mutex);
        if (_state->inFlight == 0)
            throw std::logic_error("DispatchGroup::leave without enter");
        if (--_state->inFlight == 0) {
            notifications = std::move(_state->notifications);
            _state->notifications.clear();
            _state->empty.notify_all();
        }
    }
    for (auto &[executor, work] : notifications)
        executor->async(std::move(work));
}

void DispatchGroup::async(Executor &executor, std::function<void()> work)
{
    // Counted before posting, so a wait() right after this call cannot miss the work. The lambda's
    // copy shares the State, so the original group object may be gone when the work ends.
    enter();
    executor.async([work = std::move(work), self = *this]() mutable {
        runGuarded(work, "a group");
        self.leave();
    });
}

void DispatchGroup::wait()
{
    std::unique_lock lock(_state->mutex);
    _state->empty.wait(lock, [&] { return _state->inFlight == 0; });
}

bool DispatchGroup::waitFor(std::chrono::milliseconds limit)
{
    std::unique_lock lock(_state->mutex);
    return _state->empty.wait_for(lock, limit, [&] { return _state->inFlight == 0; });
}

void DispatchGroup::notify(Executor &executor, std::function<void()> work)
{
    {
        // Uses the same mutex as leave(), so the last leave() cannot slip between the check and
        // the storing.
        std::lock_guard lock(_state->mutex);
        if (_state->inFlight > 0) {
            _state->notifications.emplace_back(&executor, std::move(work));
            return;
        }
    }
    executor.async(std::move(work));
}

// Tasks beyond the pool's thread limit wait their turn, and their exceptions are logged, not
// passed on. The caller blocks, so a call from a worker of the same queue with maxThreads 1 would
// wait forever.
void runConcurrently(ConcurrentQueue &queue, std::vector<std::function<void()>> tasks)
{
    DispatchGroup group;
    for (auto &task : tasks)
        group.async(queue, std::move(task));
    group.wait();
}

} // namespace vorn::platform
