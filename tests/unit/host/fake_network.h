// Fakes for the network-change feed: a path monitor whose updates the test
// sends and a wake observer the test fires.
#pragma once

#include "macos/Runner/network_change_feed.h"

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

inline host::NetworkPath path(std::vector<host::PathInterface> interfaces, bool satisfied = true)
{
    return {satisfied, std::move(interfaces)};
}

} // namespace vorn::test
