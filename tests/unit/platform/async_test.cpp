/*
 * Runs coroutine tasks against a manual clock, so delays and limits are checked to the millisecond
 * without real waiting. The fixture installs that clock for each of its tests and gathers whatever
 * reaches the error hook as text. A test starts a coroutine, which runs to its first sleep, and
 * then advances the clock; the coroutine resumes inside that advance call, so results can be read
 * on the next line. The last test does without the fixture and needs the real clock and the Qt
 * event loop.
 */
#include "platform/async/task.h"
#include "platform/debug_log.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

using namespace vorn::platform;
using namespace std::chrono_literals;

namespace {

struct AsyncTest : ::testing::Test {
    ScopedManualClock manual;
    std::vector<std::string> errors;

    AsyncTest()
    {
        setErrorHook([this](std::exception_ptr e) { errors.push_back(describeException(e)); });
    }
    // The hook captures this fixture, so it has to be cleared before the errors vector goes away.
    ~AsyncTest() override { setErrorHook(nullptr); }
};

QCoro::Task<int> valueAfter(Duration delay, int value)
{
    co_await processClock().sleep(delay);
    co_return value;
}

QCoro::Task<> throwAfter(Duration delay)
{
    co_await processClock().sleep(delay);
    throw std::runtime_error("boom after suspension");
}

} // namespace

TEST_F(AsyncTest, DetachSendsAnExceptionAfterASuspensionToTheHook)
{
    detach(throwAfter(10ms));
    EXPECT_TRUE(errors.empty());
    manual->advance(10ms);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "boom after suspension");
}

TEST_F(AsyncTest, WithoutAHookTheErrorBecomesADebugLine)
{
    setErrorHook(nullptr);
    DebugCapture capture;
    detach(throwAfter(1ms));
    manual->advance(1ms);
    EXPECT_TRUE(capture.contains("boom after suspension"));
}

TEST_F(AsyncTest, WithTimeoutResumesAtTheLimitWhileTheWorkGoesOn)
{
    bool workFinished = false;
    std::optional<std::optional<int>> outcome;
    // A lambda coroutine reads its captures through the closure object, not from its own frame, so
    // work and caller have to stay in scope until the last advance.
    auto work = [&]() -> QCoro::Task<int> {
        const int v = co_await valueAfter(100ms, 42);
        workFinished = true;
        co_return v;
    };
    auto caller = [&]() -> QCoro::Task<> { outcome = co_await withTimeout(work(), 30ms); };
    caller();

    manual->advance(29ms);
    EXPECT_FALSE(outcome.has_value());
    manual->advance(1ms);
    // The outer optional tells that the caller has resumed, the inner one being empty that the
    // limit came first. The work then still needs 100 - 30 = 70 ms.
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value());
    EXPECT_FALSE(workFinished);
    manual->advance(70ms);
    EXPECT_TRUE(workFinished);
    EXPECT_TRUE(errors.empty());
}

TEST_F(AsyncTest, WithTimeoutGivesTheResultOrTheErrorBeforeTheLimit)
{
    std::optional<int> value;
    std::string caught;
    bool voidInTime = false;
    auto caller = [&]() -> QCoro::Task<> {
        // The three waits follow one another and take 5 + 1 + 1 = 7 ms, so the single advance of
        // 10 ms must also fire timers that are set while it runs.
        value = co_await withTimeout(valueAfter(5ms, 7), 30ms);
        voidInTime = co_await withTimeout(processClock().sleep(1ms), 30ms);
        try {
            co_await withTimeout(throwAfter(1ms), 30ms);
        } catch (const std::exception &e) {
            caught = e.what();
        }
    };
    caller();
    manual->advance(10ms);
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(voidInTime);
    EXPECT_EQ(caught, "boom after suspension");
    // The timers of finished waits are gone.
    EXPECT_EQ(manual->pendingCount(), 0u);
}

TEST_F(AsyncTest, AnErrorAfterTheTimeoutGoesToTheHook)
{
    bool timedOut = false;
    auto caller = [&]() -> QCoro::Task<> { timedOut = !co_await withTimeout(throwAfter(50ms), 10ms); };
    caller();
    manual->advance(10ms);
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(errors.empty());
    manual->advance(40ms);
    EXPECT_EQ(errors.size(), 1u);
}

TEST_F(AsyncTest, ManualClockRunsDueWorkInDeadlineOrder)
{
    std::vector<int> order;
    manual->callAfter(20ms, [&] { order.push_back(2); });
    manual->callAfter(10ms, [&] { order.push_back(1); });
    // Due between the first and second deadline, so if cancelling failed, 99 would already show at
    // 19 ms.
    const auto cancelled = manual->callAfter(15ms, [&] { order.push_back(99); });
    manual->callAfter(20ms, [&] { order.push_back(3); });
    manual->cancel(cancelled);
    manual->advance(19ms);
    EXPECT_EQ(order, (std::vector<int>{1}));
    manual->advance(1ms);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(AsyncRealClock, SleepResumesOnTheMainThreadAfterTheDuration)
{
    bool done = false;
    QThread *resumedOn = nullptr;
    const auto start = std::chrono::steady_clock::now();
    auto task = [&]() -> QCoro::Task<> {
        co_await processClock().sleep(20ms);
        resumedOn = QThread::currentThread();
        done = true;
    };
    task();
    while (!done && std::chrono::steady_clock::now() - start < 5s)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_TRUE(done);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_EQ(resumedOn, QCoreApplication::instance()->thread());
}
