// A tracked group of threads, so that shutdown (and tests) can wait for every
// thread that a component started: each spawned thread is joined by wait(),
// waitFor() or the destructor. A thread of the group must not destroy the group.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::helper {

class ThreadGroup {
public:
    ThreadGroup() = default;
    ~ThreadGroup();
    ThreadGroup(const ThreadGroup &) = delete;
    ThreadGroup &operator=(const ThreadGroup &) = delete;

    // Runs work in a new thread of the group. An exception that escapes it ends
    // the process, as with any thread.
    void spawn(std::function<void()> work);

    // Waits until every thread of the group (also those spawned meanwhile) has ended.
    void wait();
    // The same with a limit; true when all ended in time.
    bool waitFor(std::chrono::nanoseconds timeout);

    size_t running() const;

private:
    void reapFinished(std::unique_lock<std::mutex> &lock);

    struct Member {
        std::thread thread;
        bool finished = false;
    };
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::list<Member> _members;
    size_t _running = 0;
};

// Runs every piece of work at once, one thread each, and returns when all have ended.
void runAll(const std::vector<std::function<void()>> &works);

} // namespace vorn::helper
