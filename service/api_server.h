// The demo service's HTTP API on loopback (cpp-httplib): public configuration
// and version check, sign-in, registration, session refresh, single sign-on
// into a small client-area page, the app data of a service, and the demo
// nodes' counters.
#pragma once

#include "service/account_store.h"
#include "service/demo_nodes.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace httplib {
class Server;
class Request;
class Response;
} // namespace httplib

namespace vorn::service {

struct ApiOptions {
    std::string latestVersion = "1.0.0";
    std::string downloadUrl; // empty: <base>/download
    bool forceUpdate = false;
    std::string customerServiceUrl; // empty: <base>/support
    size_t maxBodyBytes = 64 * 1024;
    std::chrono::seconds ssoTicketLifetime{120};
    bool nodeControls = false; // POST /v1/demo/nodes/stop, for tests of a node that dies
};

class ApiServer {
public:
    ApiServer(AccountStore &store, DemoNodes &nodes, ApiOptions options);
    ~ApiServer();

    // Binds 127.0.0.1:port (0: a free port); false with a reason when it cannot.
    bool bind(const std::string &host, uint16_t port, std::string *error);
    // "http://127.0.0.1:<port>", once bound.
    const std::string &baseUrl() const { return _baseUrl; }
    // Serves until stop() is called (from another thread or a signal watcher).
    bool serve();
    void stop();

private:
    struct Ticket {
        int64_t accountId;
        std::string destination;
        std::string path;
        int64_t serviceId;
        std::chrono::steady_clock::time_point expires;
    };

    void routes();
    void appConfig(const httplib::Request &request, httplib::Response &response);
    void appVersion(const httplib::Request &request, httplib::Response &response);
    void login(const httplib::Request &request, httplib::Response &response);
    void registerAccount(const httplib::Request &request, httplib::Response &response);
    void refreshSession(const httplib::Request &request, httplib::Response &response);
    void ssoLogin(const httplib::Request &request, httplib::Response &response);
    void appData(const httplib::Request &request, httplib::Response &response);
    void demoNodes(const httplib::Request &request, httplib::Response &response);
    void stopDemoNode(const httplib::Request &request, httplib::Response &response);
    void clientArea(const httplib::Request &request, httplib::Response &response);

    AccountStore &_store;
    DemoNodes &_nodes;
    ApiOptions _options;
    std::unique_ptr<httplib::Server> _server;
    std::string _baseUrl;
    std::mutex _ticketMutex;
    std::map<std::string, Ticket> _tickets;
};

// True when version a is newer than b, comparing dot-separated numbers.
bool versionNewer(const std::string &a, const std::string &b);

} // namespace vorn::service
