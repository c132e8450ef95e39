// Asynchronous flows of the UI code are QCoro tasks. "Started without waiting"
// is detach(task): an exception that escapes the task goes to the one error hook
// instead of being lost. "With a limit of N" is withTimeout(task, N): the caller
// stops waiting at the limit while the work runs on.
#pragma once

#include "platform/async/clock.h"
#include "platform/async/completer.h"

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorn::platform {

// Receives every exception that escaped a detached task (or a task still running
// after its timeout). The default hook writes a debug line.
using ErrorHook = std::function<void(std::exception_ptr)>;
void setErrorHook(ErrorHook hook);
// The hook installed now (empty: the default), so that a new hook can chain to it.
ErrorHook errorHook();
void reportDetachedError(std::exception_ptr error);

// A readable text for an exception (its what(), or a fixed text).
std::string describeException(std::exception_ptr error);

namespace detail {
template <typename T> QCoro::Task<> runDetached(QCoro::Task<T> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        reportDetachedError(std::current_exception());
    }
}
} // namespace detail

template <typename T> void detach(QCoro::Task<T> task)
{
    // The wrapper task starts at once and owns its frame after the Task object goes.
    detail::runDetached(std::move(task));
}

namespace detail {
template <typename T> using TimeoutResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

template <typename T> QCoro::Task<> forward(QCoro::Task<T> task, Completer<TimeoutResult<T>> done)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            done.complete(true);
        } else {
            done.complete(std::optional<T>(co_await std::move(task)));
        }
    } catch (...) {
        if (done.isCompleted())
            reportDetachedError(std::current_exception());
        else
            done.fail(std::current_exception());
    }
}
// Completes `done` with the empty result when the limit passes.
template <typename R> uint64_t armTimeout(Clock &clock, Duration limit, Completer<R> done)
{
    return clock.callAfter(limit, [done]() mutable { done.complete(R{}); });
}
} // namespace detail

// Awaits the task for at most `limit` on the process-wide clock. A value task
// gives its result or nothing at the limit; a void task gives true when it
// finished in time. An exception before the limit reaches the caller; one after
// it goes to the error hook.
template <typename T> QCoro::Task<detail::TimeoutResult<T>> withTimeout(QCoro::Task<T> task, Duration limit)
{
    using Result = detail::TimeoutResult<T>;
    Completer<Result> done;
    Clock &timeClock = processClock();
    const uint64_t timer = detail::armTimeout(timeClock, limit, done);
    detail::forward(std::move(task), done);
    try {
        Result result = co_await done.future();
        timeClock.cancel(timer);
        co_return result;
    } catch (...) {
        timeClock.cancel(timer);
        throw;
    }
}

} // namespace vorn::platform
