// Helpers for tests of QCoro code: run a task to its end on the event loop, or
// start it and watch its outcome while the test moves a manual clock.
#pragma once

#include "platform/async/clock.h"
#include "tests/support/wait_until.h"

#include <QCoreApplication>
#include <QCoroTask>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace vorn::test {

template <typename T> struct Outcome {
    bool done = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;

    // Rethrows the task's exception, or gives its value.
    auto get() const
    {
        if (error)
            std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>)
            return *value;
    }
};

namespace detail {
template <typename T> QCoro::Task<> watch(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome->value = true;
        } else {
            outcome->value = co_await std::move(task);
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}
} // namespace detail

// Starts watching a task (already running: QCoro tasks start at once).
template <typename T> std::shared_ptr<Outcome<T>> start(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<Outcome<T>>();
    detail::watch(std::move(task), outcome);
    return outcome;
}

// Processes events until the condition holds or the real-time limit passes.
template <typename Condition>
bool processEventsUntil(Condition condition, std::chrono::milliseconds limit = kStateDeadline)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return condition();
}

// Runs a task to its end on the event loop (real time) and gives its result.
template <typename T> auto runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = kStateDeadline)
{
    auto outcome = start(std::move(task));
    if (!processEventsUntil([&] { return outcome->done; }, limit))
        throw std::runtime_error("task did not finish in time");
    return outcome->get();
}

// Moves the manual clock in steps, processing events, until the condition holds
// or the total has passed. Gives whether the condition held.
template <typename Condition>
bool advanceUntil(platform::ManualClock &clock, Condition condition, platform::Duration step, platform::Duration total)
{
    platform::Duration moved{0};
    clock.flush();
    while (!condition() && moved < total) {
        clock.advance(step);
        moved += step;
    }
    return condition();
}

} // namespace vorn::test
