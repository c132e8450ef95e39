// Work queues of the host and the helper. A DispatchQueue is a named serial
// queue on its own thread: work runs one item at a time in arrival order,
// immediately (async, sync) or after a delay (asyncAfter); a DispatchWorkItem can
// be cancelled until it starts. A ConcurrentQueue runs its work on a pool of
// threads at once, and a DispatchGroup waits for a set of such work to end.
// The main queue (the Qt main thread) is in main_queue.h. Qt-free.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace vorn::platform {

// Something that runs work later: a serial queue, a concurrent queue, the main queue.
class Executor {
public:
    virtual ~Executor() = default;
    virtual void async(std::function<void()> work) = 0;
};

// One piece of work that can be cancelled until it starts. Shared between the
// queue that holds it and whoever may cancel it.
class DispatchWorkItem {
public:
    explicit DispatchWorkItem(std::function<void()> work);
    static std::shared_ptr<DispatchWorkItem> make(std::function<void()> work);

    void cancel();
    bool isCancelled() const;
    // Runs the work unless it was cancelled; an exception is logged, not passed on.
    void perform();

private:
    struct State;
    std::shared_ptr<State> _state;
};

using WorkItemPtr = std::shared_ptr<DispatchWorkItem>;

// Serial queue on its own thread. Destroying it runs the work already due, drops
// delayed work that is not due yet, and joins the thread.
class DispatchQueue final : public Executor {
public:
    explicit DispatchQueue(std::string label);
    ~DispatchQueue() override;
    DispatchQueue(const DispatchQueue &) = delete;
    DispatchQueue &operator=(const DispatchQueue &) = delete;

    const std::string &label() const;

    void async(std::function<void()> work) override;
    void async(WorkItemPtr item);
    void asyncAfter(std::chrono::milliseconds delay, std::function<void()> work);
    void asyncAfter(std::chrono::milliseconds delay, WorkItemPtr item);

    // Runs the work on the queue and waits for it. Calling it from the queue's own
    // thread would deadlock, so that throws std::logic_error.
    void sync(std::function<void()> work);
    template <typename F> auto syncResult(F &&work) -> std::invoke_result_t<F &>
    {
        using R = std::invoke_result_t<F &>;
        std::optional<R> result;
        sync([&] { result.emplace(work()); });
        return std::move(*result);
    }

    // True on this queue's thread.
    bool isCurrent() const;
    // The label of the queue whose thread is running, or nothing.
    static std::optional<std::string> currentLabel();

private:
    struct State;
    std::shared_ptr<State> _state;
};

// Runs work on up to `maxThreads` threads at once; threads start on demand.
class ConcurrentQueue final : public Executor {
public:
    explicit ConcurrentQueue(std::string label, size_t maxThreads = 16);
    ~ConcurrentQueue() override;
    ConcurrentQueue(const ConcurrentQueue &) = delete;
    ConcurrentQueue &operator=(const ConcurrentQueue &) = delete;

    const std::string &label() const;
    void async(std::function<void()> work) override;

private:
    struct State;
    std::shared_ptr<State> _state;
};

// Counts work in flight; wait() blocks until all of it has left.
class DispatchGroup {
public:
    DispatchGroup();

    void enter();
    void leave();
    // Runs the work on the executor inside the group.
    void async(Executor &executor, std::function<void()> work);
    void wait();
    // False when the limit passed first.
    bool waitFor(std::chrono::milliseconds limit);
    // Runs `work` on the executor once the group is empty (at once when it is).
    void notify(Executor &executor, std::function<void()> work);

private:
    struct State;
    std::shared_ptr<State> _state;
};

// Runs every task on the queue at the same time and returns when all have ended.
void runConcurrently(ConcurrentQueue &queue, std::vector<std::function<void()>> tasks);

} // namespace vorn::platform
