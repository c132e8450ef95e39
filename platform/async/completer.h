// A one-shot result that one side completes and the other awaits as a QCoro task,
// for turning callbacks (channel answers, timers) into awaitable values.
#pragma once

#include <QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace vorn::platform {

namespace detail {
template <typename T> struct CompleterState {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
    bool done() const { return value.has_value() || error; }
    void resumeWaiters()
    {
        auto waiting = std::move(waiters);
        waiters.clear();
        for (auto handle : waiting)
            handle.resume();
    }
};
} // namespace detail

template <typename T = void> class Completer {
public:
    Completer() : _state(std::make_shared<detail::CompleterState<T>>()) {}

    bool isCompleted() const { return _state->done(); }

    // Completing twice is ignored: the first result stands. Awaiting coroutines
    // resume inside this call.
    template <typename U = T>
    requires(!std::is_void_v<U>) void complete(U value)
    {
        if (_state->done())
            return;
        _state->value.emplace(std::move(value));
        _state->resumeWaiters();
    }

    template <typename U = T>
    requires std::is_void_v<U>
    void complete()
    {
        if (_state->done())
            return;
        _state->value.emplace(true);
        _state->resumeWaiters();
    }

    void fail(std::exception_ptr error)
    {
        if (_state->done())
            return;
        _state->error = std::move(error);
        _state->resumeWaiters();
    }

    // Awaits the result; any number of tasks may await the same completer.
    QCoro::Task<T> future() const
    {
        auto state = _state;
        // The awaiter holds a plain pointer: GCC 12 may destroy a temporary awaiter
        // with a non-trivial member twice. `state` keeps the object alive.
        co_await Awaiter{state.get()};
        if (state->error)
            std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>)
            co_return *state->value;
    }

private:
    struct Awaiter {
        detail::CompleterState<T> *state;
        bool await_ready() const noexcept { return state->done(); }
        void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };

    std::shared_ptr<detail::CompleterState<T>> _state;
};

} // namespace vorn::platform
