/*
 * Runs one SOCKS5 server per row of a fixed table and describes the servers as JSON. start fills
 * _nodes in table order, and each server calls back into the account store to check credentials
 * and to book the bytes of finished flows, so the store must outlive the nodes. Both JSON lists
 * are built from _nodes, so they are empty before start and after stop.
 */
#include "service/demo_nodes.h"

namespace vorn::service {

// Built once, on the first call. Row order decides the port offset in start, and rows with show 0
// are started like the others: the flag is only passed on in the JSON.
const std::vector<DemoNodeSpec> &demoNodeSpecs()
{
    static const std::vector<DemoNodeSpec> specs = {
        {1, "日本 东京 01", "JP", 1, 10}, {2, "US Los Angeles 02", "", 1, 20},
        {3, "香港 03", "HK", 1, 5},       {4, "Singapore - SG 04", "SG", 1, 30},
        {5, "日本 大阪 05", "", 1, 12},   {6, "德国 法兰克福 06", "DE", 1, 40},
        {7, "UK London 07", "GB", 0, 50}, {8, "台湾 台北 08", "", 0, 60},
    };
    return specs;
}

DemoNodes::DemoNodes(AccountStore &store) : _store(store) {}

DemoNodes::~DemoNodes()
{
    stop();
}

bool DemoNodes::start(const std::string &host, uint16_t firstPort, std::string *error)
{
    for (const auto &spec : demoNodeSpecs()) {
        Socks5ServerOptions options;
        options.host = host;
        // The nodes started so far give the offset: with firstPort 9000 the first gets 9000 and
        // the eighth 9007. Zero stays zero for each node.
        options.port = firstPort == 0 ? 0 : static_cast<uint16_t>(firstPort + _nodes.size());
        options.checkCredentials = [this](const std::string &user, const std::string &password) {
            return _store.acceptNodeCredentials(user, password);
        };
        options.onFlowFinished = [this](const std::string &user, uint64_t up, uint64_t down) {
            _store.addTraffic(user, up, down);
        };
        auto server = std::make_unique<Socks5Server>(options);
        std::string reason;
        if (!server->start(&reason)) {
            if (error)
                *error = std::string("node ") + spec.name + ": " + reason;
            // All or nothing: the nodes already running are stopped too, so a failed start leaves
            // _nodes empty.
            stop();
            return false;
        }
        _nodes.push_back(Node{spec, std::move(server)});
    }
    return true;
}

void DemoNodes::stop()
{
    // A repeated call, such as the destructor's after an explicit stop, finds the list empty and
    // does nothing.
    for (auto &node : _nodes)
        node.server->stop();
    _nodes.clear();
}

bool DemoNodes::stopNode(const std::string &name)
{
    for (auto &node : _nodes)
        if (node.spec.name == name) {
            // The node stays in _nodes, so serversJson and statusJson go on listing it after its
            // server has stopped.
            node.server->stop();
            return true;
        }
    return false;
}

Json DemoNodes::serversJson() const
{
    Json list = Json::array();
    for (const auto &node : _nodes) {
        Json entry{{"id", node.spec.id}, {"name", node.spec.name}};
        // Tests the first character of the C string. An empty code leaves the key out instead of
        // sending an empty value, as for "US Los Angeles 02".
        if (*node.spec.isoCode)
            entry["iso_code"] = node.spec.isoCode;
        entry["show"] = node.spec.show;
        entry["sort_order"] = node.spec.sortOrder;
        entry["host"] = node.server->host();
        entry["port"] = node.server->port();
        list.push_back(std::move(entry));
    }
    return list;
}

Json DemoNodes::statusJson() const
{
    Json list = Json::array();
    for (const auto &node : _nodes) {
        // One reading per node, so the figures of an entry belong together.
        const Socks5Counters c = node.server->counters();
        list.push_back(Json{{"id", node.spec.id},
                            {"name", node.spec.name},
                            {"host", node.server->host()},
                            {"port", node.server->port()},
                            {"tcp_flows", c.tcpFlows},
                            {"udp_associations", c.udpAssociations},
                            {"udp_datagrams", c.udpDatagrams},
                            {"bytes_up", c.bytesUp},
                            {"bytes_down", c.bytesDown},
                            {"auth_failures", c.authFailures},
                            {"active_sessions", c.activeSessions}});
    }
    return list;
}

} // namespace vorn::service
