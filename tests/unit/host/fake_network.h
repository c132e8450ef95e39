// Fakes for the network-change feed: a path monitor whose updates the test
// sends, a wake observer the test fires, and a main queue on a manual clock.
#pragma once

#include "macos/Runner/network_change_feed.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace vorn::test {

class FakePathMonitor : public host::NetworkPathMonitor {
public:
    void start(std::function<void(const host::NetworkPath &)> handler) override { updateHandler = std::move(handler); }
    host::NetworkPath currentPath() const override { return path; }
    void send(host::NetworkPath next)
    {
        path = std::move(next);
        updateHandler(path);
    }

    host::NetworkPath path;
    std::function<void(const host::NetworkPath &)> updateHandler;
};

class FakeWakeObserver : public host::WakeObserver {
public:
    void start(std::function<void()> handler) override { didWake = std::move(handler); }
    std::function<void()> didWake;
};

// Work scheduled "on the main thread after a delay", run when the clock passes it.
class ManualMainQueue {
public:
    void schedule(std::chrono::milliseconds delay, std::function<void()> fn)
    {
        _items.push_back({_now + delay, _next++, std::move(fn)});
    }
    void advance(std::chrono::milliseconds by)
    {
        const auto until = _now + by;
        for (;;) {
            auto it = std::min_element(_items.begin(), _items.end(), [](const Item &a, const Item &b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            if (it == _items.end() || it->due > until)
                break;
            _now = it->due;
            auto fn = std::move(it->fn);
            _items.erase(it);
            fn();
        }
        _now = until;
    }
    size_t pending() const { return _items.size(); }

private:
    struct Item {
        std::chrono::milliseconds due;
        int order;
        std::function<void()> fn;
    };
    std::chrono::milliseconds _now{0};
    int _next = 0;
    std::vector<Item> _items;
};

inline host::NetworkPath path(std::vector<host::PathInterface> interfaces, bool satisfied = true)
{
    return {satisfied, std::move(interfaces)};
}

} // namespace vorn::test
