// One client connection of the local listener and everything it opened. All of
// a flow's work runs on its own strand; closeAll ends every pending operation.
#pragma once

#include "core/asio_common.h"
#include "core/route_table.h"

#include <atomic>
#include <optional>

namespace vorn::core {

struct Flow : std::enable_shared_from_this<Flow> {
    Flow(Strand strand_, tcp::socket client_, std::shared_ptr<const RouteContext> route_)
        : strand(std::move(strand_)), client(std::move(client_)), upstream(strand), nodeControl(strand),
          route(std::move(route_))
    {
    }

    // Runs on the strand.
    void closeAll()
    {
        closed = true;
        asio::error_code ignored;
        for (tcp::socket *socket : {&client, &upstream, &nodeControl})
            socket->close(ignored);
        for (auto *socket : {&udpClient, &udpDirect4, &udpDirect6, &udpNode})
            if (socket->has_value())
                (*socket)->close(ignored);
    }

    // Posts closeAll to the strand; callable from any thread.
    void closeFromOutside()
    {
        asio::post(strand, [self = shared_from_this()] { self->closeAll(); });
    }

    Strand strand;
    tcp::socket client;
    tcp::socket upstream;
    tcp::socket nodeControl; // the TCP control connection of a UDP association with the node
    std::optional<udp::socket> udpClient, udpDirect4, udpDirect6, udpNode;
    std::shared_ptr<const RouteContext> route;
    bool closed = false;
    std::atomic<bool> usesNode = false;
    // The client is not on loopback (only possible while LAN clients are
    // allowed): it may not reach this machine's own addresses through the flow.
    bool lanClient = false;
};

} // namespace vorn::core
