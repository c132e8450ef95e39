// Standalone asio with C++20 coroutines, as the proxy units use it.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace vorn::core {

using asio::ip::tcp;
using asio::ip::udp;
template <typename T = void> using Task = asio::awaitable<T>;
using Strand = asio::strand<asio::any_io_executor>;
using namespace std::chrono_literals;

// Runs onExpire on the timer's executor when the time runs out before the
// watchdog is destroyed. A handler already queued when the watchdog goes away
// is ignored, so a deadline never strikes a later phase.
class Watchdog {
public:
    Watchdog(const asio::any_io_executor &executor, std::chrono::steady_clock::duration limit,
             std::function<void()> onExpire)
        : _timer(executor, limit), _state(std::make_shared<State>())
    {
        _timer.async_wait([state = _state, onExpire = std::move(onExpire)](const asio::error_code &error) {
            if (!error && !state->cancelled) {
                state->fired = true;
                onExpire();
            }
        });
    }
    ~Watchdog()
    {
        _state->cancelled = true;
        _timer.cancel();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    bool fired() const { return _state->fired; }

private:
    struct State {
        bool cancelled = false;
        bool fired = false;
    };
    asio::steady_timer _timer;
    std::shared_ptr<State> _state;
};

} // namespace vorn::core
