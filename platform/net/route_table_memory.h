// An in-memory routing table with the Mac's semantics, for tests: routes are
// kept as the messages that added them (any netmask, also one Linux cannot
// hold), one per destination, netmask and interface scope. Tests may seed
// routes directly, make writes or dumps fail, and read the writes made.
#pragma once

#include "platform/net/route_message.h"

#include <functional>
#include <mutex>

namespace vorn::net {

class MemoryRouteTable final : public RouteApi {
public:
    Result<std::vector<RouteMessage>> dump(Family family) override;
    std::optional<SysError> write(const RouteMessage &message) override;

    // Puts a route in the table as it is (no checks), as a dump returns it.
    void seed(RouteMessage message);
    // A route from text: destination "default", "a.b.c.d/len" or a host address,
    // a gateway address (or "link#N"), flags and interface index.
    void seed(const std::string &destination, const std::string &gateway, int flags, unsigned ifIndex);

    // Called before each write; an error it returns is the write's answer.
    void failWrites(std::function<std::optional<SysError>(const RouteMessage &)> rule);
    // Makes dumps fail (nothing: they work again).
    void failDumps(std::optional<std::string> reason);

    // Every write asked for, in order (failed ones too).
    std::vector<RouteMessage> writes() const;
    std::vector<RouteMessage> routes() const;

private:
    mutable std::mutex _mutex;
    std::vector<RouteMessage> _routes;
    std::vector<RouteMessage> _writes;
    std::function<std::optional<SysError>(const RouteMessage &)> _failWrites;
    std::optional<std::string> _failDumps;
};

// A route message from text, as MemoryRouteTable::seed takes it.
RouteMessage routeFromText(const std::string &destination, const std::string &gateway, int flags, unsigned ifIndex);

} // namespace vorn::net
