/*
 * Starts threads and joins them, so that their owner can wait for their end. A group's thread
 * marks its member finished and lowers the running count; spawn() joins members that finished
 * earlier, and wait() joins the rest once the count is zero.
 */
#include "helper/base/thread_group.h"

#include <vector>

namespace vorn::helper {

ThreadGroup::~ThreadGroup()
{
    wait();
}

void ThreadGroup::spawn(std::function<void()> work)
{
    std::unique_lock lock(_mutex);
    reapFinished(lock);
    _members.emplace_back();
    auto member = std::prev(_members.end());
    ++_running;
    // Started with the mutex held: the thread needs it to mark itself finished, so member->thread
    // is assigned before another caller can try to join it.
    member->thread = std::thread([this, member, work = std::move(work)] {
        work();
        {
            std::lock_guard guard(_mutex);
            member->finished = true;
            --_running;
        }
        _changed.notify_all();
    });
}

void ThreadGroup::reapFinished(std::unique_lock<std::mutex> &lock)
{
    std::list<Member> done;
    for (auto it = _members.begin(); it != _members.end();) {
        auto current = it++;
        if (current->finished)
            done.splice(done.end(), _members, current);
    }
    if (done.empty())
        return;
    // Joining happens without the lock. The finished members are already in the local list, so no
    // other caller can join them a second time.
    lock.unlock();
    for (auto &member : done)
        member.thread.join();
    lock.lock();
}

void ThreadGroup::wait()
{
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _running == 0; });
    std::list<Member> all;
    all.splice(all.end(), _members);
    lock.unlock();
    for (auto &member : all)
        member.thread.join();
}

bool ThreadGroup::waitFor(std::chrono::nanoseconds timeout)
{
    {
        std::unique_lock lock(_mutex);
        if (!_changed.wait_for(lock, timeout, [this] { return _running == 0; }))
            return false;
    }
    // A count of zero only says that the work is done; the threads may still be returning, so
    // wait() joins them.
    wait();
    return true;
}

size_t ThreadGroup::running() const
{
    std::lock_guard lock(_mutex);
    return _running;
}

void runAll(const std::vector<std::function<void()>> &works)
{
    std::vector<std::thread> threads;
    threads.reserve(works.size());
    for (const auto &work : works)
        threads.emplace_back(work);
    for (auto &thread : threads)
        thread.join();
}

} // namespace vorn::helper
