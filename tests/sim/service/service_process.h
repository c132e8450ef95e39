// Runs vorn-demo-service as a child process on a free port for a test and
// reads what it prints as it starts.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vorn::test {

class ServiceProcess {
public:
    // Starts the service with --port 0, the data folder and the extra arguments;
    // waits for its base address (and the demo account when it creates one).
    // A prefix runs it through another program ("ip netns exec NAME").
    ServiceProcess(const std::filesystem::path &dataDir, std::vector<std::string> extra = {},
                   std::vector<std::string> prefix = {});
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    bool started() const { return !_baseUrl.empty(); }
    const std::string &baseUrl() const { return _baseUrl; }
    int port() const { return _port; }
    const std::string &demoEmail() const { return _demoEmail; }
    const std::string &demoPassword() const { return _demoPassword; }
    const std::vector<std::string> &lines() const { return _lines; }
    // Sends SIGTERM and waits; the exit status (-1 when killed by a signal).
    int stop();

private:
    pid_t _pid = -1;
    int _out = -1;
    std::string _baseUrl;
    int _port = 0;
    std::string _demoEmail;
    std::string _demoPassword;
    std::vector<std::string> _lines;
};

// Runs the service to its end (for starts that must fail): exit status and standard error.
struct RunResult {
    int status = -1;
    std::string errorOutput;
};
RunResult runServiceToEnd(const std::vector<std::string> &arguments);

std::filesystem::path serviceProgram();

// A reply of the API: HTTP status and the parsed JSON body (discarded when not JSON).
struct ApiReply {
    int status = 0;
    std::string body;
    nlohmann::ordered_json json;
};

ApiReply apiPost(const std::string &baseUrl, const std::string &path, const std::string &body,
                 const std::string &bearer = {});
ApiReply apiGet(const std::string &baseUrl, const std::string &path, const std::string &bearer = {});

} // namespace vorn::test
