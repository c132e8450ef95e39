// What a new flow needs to pick its way: mode, rules, the selected node and the
// interface outbound sockets bind to. Flows take one snapshot when they start,
// so a change applies to new flows only.
#pragma once

#include "core/app_data_nodes.h"
#include "core/routing_rules_matcher.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vorn::core {

struct RouteContext {
    RoutingMode mode = RoutingMode::Rule;
    RoutingRules rules;
    std::optional<NodeEndpoint> node;
    std::string iface; // empty: no binding
};

class RouteTable {
public:
    std::shared_ptr<const RouteContext> snapshot() const
    {
        std::lock_guard lock(_mutex);
        return _current;
    }

    // Applies a change to a copy and publishes it; answers the change's result.
    template <typename Change> auto update(Change &&change)
    {
        std::lock_guard lock(_mutex);
        auto next = std::make_shared<RouteContext>(*_current);
        if constexpr (std::is_void_v<decltype(change(*next))>) {
            change(*next);
            _current = std::move(next);
        } else {
            auto result = change(*next);
            _current = std::move(next);
            return result;
        }
    }

private:
    mutable std::mutex _mutex;
    std::shared_ptr<const RouteContext> _current = std::make_shared<RouteContext>();
};

} // namespace vorn::core
