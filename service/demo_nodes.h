// The demo nodes: one SOCKS5 server on loopback per server of the app data,
// requiring the node credentials of any account service and adding relayed
// bytes to that service's traffic.
#pragma once

#include "service/account_store.h"
#include "service/socks5_server.h"

#include <memory>
#include <string>
#include <vector>

namespace vorn::service {

struct DemoNodeSpec {
    int id;
    const char *name;
    const char *isoCode; // empty: the country comes from the name
    int show;
    int sortOrder;
};

// The fixed table of demo servers.
const std::vector<DemoNodeSpec> &demoNodeSpecs();

class DemoNodes {
public:
    explicit DemoNodes(AccountStore &store);
    ~DemoNodes();

    // Starts every node on the address host, on firstPort, firstPort + 1, ... or
    // on free ports when 0.
    bool start(const std::string &host, uint16_t firstPort, std::string *error);
    void stop();
    // Stops one node's server (its flows end, its port refuses); false when no
    // node has that name.
    bool stopNode(const std::string &name);

    // The "servers" list of the app data, each with its node's "host" and "port".
    Json serversJson() const;
    // Every node with its flow counters, for tests and the curious.
    Json statusJson() const;

private:
    struct Node {
        DemoNodeSpec spec;
        std::unique_ptr<Socks5Server> server;
    };
    AccountStore &_store;
    std::vector<Node> _nodes;
};

} // namespace vorn::service
