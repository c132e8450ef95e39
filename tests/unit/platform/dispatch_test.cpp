/*
 * Exercises serial queues, a concurrent queue with groups, and the main queue in its real and its
 * manual form. Work items write to locals of the test, which reads them only after a barrier: a
 * sync call, a promise, a group wait or the end of the queue. Work for the real main queue runs on
 * the test's own thread, so those tests have to process Qt events. The manual main queue puts
 * virtual time in place of the event loop, and the test moves it forward itself.
 */
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/main_queue.h"
#include "tests/support/async_helpers.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace vorn::platform;
using namespace std::chrono_literals;
using vorn::test::processEventsUntil;

TEST(DispatchQueue, RunsOneAtATimeInArrivalOrder)
{
    // A plain vector without a lock: it relies on the very property under test, that items never
    // overlap.
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    {
        DispatchQueue queue("vornapp.test.serial");
        for (int i = 0; i < 500; ++i) {
            queue.async([&, i] {
                // A lone item raises running from 0 to 1. If two items overlapped, one would see
                // 2, and the maximum would keep it.
                mostAtOnce = std::max(mostAtOnce.load(), ++running);
                order.push_back(i);
                // Ten of the 500 items linger here, which gives an overlap more time to show.
                if (i % 50 == 0)
                    std::this_thread::sleep_for(100us);
                --running;
            });
        }
        // The sync item is queued behind the 500 others, so it sees the full size and also holds
        // the test until they are done.
        EXPECT_EQ(queue.syncResult([&] { return order.size(); }), 500u);
    }
    EXPECT_EQ(mostAtOnce.load(), 1);
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(order[i], i);
}

TEST(DispatchQueue, KeepsEachPostingThreadsOrder)
{
    constexpr int threads = 4;
    constexpr int perThread = 400;
    std::vector<std::pair<int, int>> seen;
    DispatchQueue queue("vornapp.test.fanin");
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int n = 0; n < perThread; ++n)
                queue.async([&seen, t, n] { seen.emplace_back(t, n); });
        });
    }
    for (auto &poster : posters)
        poster.join();
    // All posters are joined by now, so 4 * 400 = 1600 items are already queued and this empty
    // item waits behind them.
    queue.sync([] {});
    ASSERT_EQ(seen.size(), size_t(threads * perThread));
    // How the threads interleave is left open; next[t] holds the number expected next from thread
    // t alone.
    std::vector<int> next(threads, 0);
    for (const auto &[t, n] : seen)
        ASSERT_EQ(n, next[t]++) << "thread " << t;
}

TEST(DispatchQueue, SyncDelayedAndCancelledWork)
{
    DispatchQueue queue("vornapp.test.timed");
    EXPECT_EQ(queue.label(), "vornapp.test.timed");
    EXPECT_EQ(queue.syncResult([] { return DispatchQueue::currentLabel(); }), "vornapp.test.timed");
    EXPECT_FALSE(DispatchQueue::currentLabel());
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("inside"); }), std::runtime_error);
    // A serial queue that waits for itself would never come back, so the nested sync throws, and
    // the outer sync passes the exception on to the test.
    EXPECT_THROW(queue.sync([&] { queue.sync([] {}); }), std::logic_error);

    std::mutex mutex;
    std::vector<std::string> events;
    auto record = [&](std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    };
    std::promise<void> done;
    // The queue is held while the work is put on it, so that a slow test thread
    // cannot let the delayed work fall due before the rest is in place.
    std::promise<void> release;
    // A shared future can be copied, and the closure that holds it can be too.
    queue.async([held = release.get_future().share()] { held.wait(); });
    const auto scheduled = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration lastWaited{};
    auto cancelled = DispatchWorkItem::make([&] { record("cancelled ran"); });
    queue.asyncAfter(30ms, [&] {
        record("30ms");
        lastWaited = std::chrono::steady_clock::now() - scheduled;
        done.set_value();
    });
    queue.asyncAfter(10ms, [&] { record("10ms"); });
    queue.asyncAfter(5ms, cancelled);
    queue.async([&] { record("now"); });
    // Cancelled while the queue is still held, so the item cannot have started even if its 5 ms
    // are already over.
    cancelled->cancel();
    release.set_value();
    // A work item that throws is logged and the queue goes on.
    queue.async([] { throw std::runtime_error("ignored"); });
    // The promise is set at the end of the 30 ms item, after the record and lastWaited are
    // written, so both can be read from here on without the mutex.
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(events, (std::vector<std::string>{"now", "10ms", "30ms"}));
    EXPECT_GE(lastWaited, 30ms);
}

TEST(DispatchQueue, DestructionRunsQueuedWorkAndDropsDelayedWork)
{
    std::atomic<int> ran{0};
    {
        DispatchQueue queue("vornapp.test.end");
        // Keeps the queue busy for a moment, so that the increments are likely to be still waiting
        // when the destructor begins.
        queue.async([] { std::this_thread::sleep_for(2ms); });
        for (int i = 0; i < 10; ++i)
            queue.async([&] { ++ran; });
        // If this ran as well, the count would be 110 instead of 10, and a destructor that waited
        // for it would block for an hour.
        queue.asyncAfter(1h, [&] { ran += 100; });
    }
    EXPECT_EQ(ran.load(), 10);
}

TEST(ConcurrentQueue, GroupRunsTasksAtTheSameTimeAndWaitsForAll)
{
    constexpr int tasks = 6;
    ConcurrentQueue queue("vornapp.test.scan");
    std::mutex mutex;
    std::condition_variable arrived;
    int present = 0;
    std::atomic<int> sawEveryone{0};
    std::vector<std::function<void()>> work;
    for (int i = 0; i < tasks; ++i) {
        // Each task counts itself in and waits for the other five. With fewer than six running at
        // once, the early ones give up after 5 s and sawEveryone stays below 6.
        work.push_back([&] {
            std::unique_lock lock(mutex);
            ++present;
            arrived.notify_all();
            // Only tasks that run at the same time can all meet here.
            if (arrived.wait_for(lock, 5s, [&] { return present == tasks; }))
                ++sawEveryone;
        });
    }
    runConcurrently(queue, std::move(work));
    EXPECT_EQ(sawEveryone.load(), tasks);

    DispatchGroup group;
    // A group without tasks counts as finished, so even a wait of zero succeeds.
    EXPECT_TRUE(group.waitFor(0ms));
    std::atomic<bool> release{false};
    group.async(queue, [&] {
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    EXPECT_FALSE(group.waitFor(5ms));
    // Has to come before the wait, which has no limit, because the task loops until it sees the
    // flag.
    release = true;
    group.wait();
}

TEST(MainQueue, WorkFromAWorkerThreadRunsOnTheMainThread)
{
    ASSERT_TRUE(mainQueue().isCurrent());
    DispatchQueue worker("vornapp.test.worker");
    std::vector<std::string> events;
    bool mainThreadOnly = true;
    auto note = [&](std::string event) {
        mainThreadOnly = mainThreadOnly && QThread::currentThread() == QCoreApplication::instance()->thread();
        events.push_back(std::move(event));
    };
    worker.async([&] {
        EXPECT_FALSE(mainQueue().isCurrent());
        mainQueue().asyncAfter(10ms, [&] { note("delayed"); });
        auto cancelled = DispatchWorkItem::make([&] { note("cancelled"); });
        mainQueue().asyncAfter(5ms, cancelled);
        // Its deadline of 5 ms lies before that of "delayed", so a failed cancel would normally
        // show up among the four events.
        cancelled->cancel();
        for (int i = 0; i < 3; ++i)
            mainQueue().async([&, i] { note("posted " + std::to_string(i)); });
    });
    ASSERT_TRUE(processEventsUntil([&] { return events.size() == 4; }));
    EXPECT_EQ(events, (std::vector<std::string>{"posted 0", "posted 1", "posted 2", "delayed"}));
    EXPECT_TRUE(mainThreadOnly);
    // Nothing else (the cancelled item) arrives later.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(events.size(), 4u);
}

TEST(ManualMainQueue, VirtualClockRunsDelayedWorkInDeadlineOrder)
{
    ScopedManualMainQueue main;
    // While main is in scope, mainQueue() hands out the manual queue, to this thread and to the
    // worker below.
    EXPECT_EQ(&mainQueue(), &*main);
    std::vector<std::string> events;
    mainQueue().asyncAfter(300ms, [&] { events.push_back("300 a"); });
    mainQueue().asyncAfter(100ms, [&] {
        events.push_back("100 at " + std::to_string(main->now().count()));
        // Work scheduled from delayed work counts from its own time.
        mainQueue().asyncAfter(250ms, [&] { events.push_back("350"); });
    });
    mainQueue().asyncAfter(300ms, [&] { events.push_back("300 b"); });
    auto debounce = DispatchWorkItem::make([&] { events.push_back("debounce"); });
    mainQueue().asyncAfter(200ms, debounce);
    mainQueue().async([&] { events.push_back("now"); });
    EXPECT_TRUE(events.empty());

    // Stops at 250 ms: the items due at 100 and 200 have run, those at 300 have not. The nested
    // item is due at 100 + 250 = 350, counted from its parent's deadline and not from the end of
    // this advance.
    main->advance(250ms);
    EXPECT_EQ(events, (std::vector<std::string>{"now", "100 at 100", "debounce"}));
    // The item has already run, so cancelling it now changes nothing.
    debounce->cancel();
    main->advance(1s);
    EXPECT_EQ(events, (std::vector<std::string>{"now", "100 at 100", "debounce", "300 a", "300 b", "350"}));
    EXPECT_EQ(main->now(), 1250ms);
    EXPECT_EQ(main->pendingCount(), 0u);

    // Posted from a worker: the test waits for it, then runs it on its own thread.
    DispatchQueue worker("vornapp.test.answer");
    worker.async([] { mainQueue().async([] {}); });
    EXPECT_TRUE(main->waitForWork(5s));
    EXPECT_EQ(main->runPending(), 1u);
}
