// The core's state behind the exports: settings from Startup, the access token
// and cached app data, the connection (selected node, mode, status) and the
// local listener. Every operation is thread-safe; GetState never waits on
// network work.
#pragma once

#include "core/proxy_server.h"
#include "core/route_table.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vorn::core {

class CoreController {
public:
    static CoreController &instance();

    void startup(const char *appDir, const char *deviceInfo);
    std::string request(const char *method, const char *path, const char *body);
    std::string setAccessToken(const char *token);
    std::string getAppData();
    std::string forceGetAppData();
    std::string getCachedAppData();
    std::string connect(const char *tag, const char *mode, std::int32_t port);
    std::string setTagAndMode(const char *tag, const char *mode);
    std::string stop();
    std::string getState() const;
    std::string probeServerLatency(const char *tag);
    std::string setRuleList(RuleList list, const char *json);
    std::string setAllowLan(bool allow);
    std::string onNetworkChange(const char *iface);

    // Closes the listener and stops the IO threads (library unload, process exit).
    void shutdown();

private:
    CoreController();
    void onNodeCheckDone(std::uint64_t generation, std::exception_ptr failure);
    std::string apiBase() const;

    enum class Status { Idle, Connecting, Connected };

    std::mutex _controlMutex;  // one connect, stop or listener change at a time
    mutable std::mutex _mutex; // everything below
    std::string _dataDir;
    std::string _apiBase;
    std::string _userAgent = "vorn-core/1.0";
    std::string _accessToken;
    std::string _cachedAppData;
    bool _allowLan = false;
    Status _status = Status::Idle;
    std::string _selectTag;
    std::string _mode = "rule";
    std::string _error;
    std::uint64_t _generation = 0;
    std::optional<NodeEndpoint> _node;

    RouteTable _routes;
    std::unique_ptr<IoPool> _pool;
    std::unique_ptr<ProxyServer> _server;
};

} // namespace vorn::core
