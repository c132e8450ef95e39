// The logger that the service runner hands out: the system log (syslog, tagged
// with the service's name) when launchd started the process (parent process id
// 1), the console (standard error) otherwise.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vorn::helper {

class ServiceLogger {
public:
    virtual ~ServiceLogger() = default;
    virtual void error(std::string_view message) = 0;
    virtual void warning(std::string_view message) = 0;
    virtual void info(std::string_view message) = 0;
};

std::unique_ptr<ServiceLogger> makeSystemLogger(const std::string &tag);
std::unique_ptr<ServiceLogger> makeConsoleLogger();
// The system log under launchd, the console otherwise.
std::unique_ptr<ServiceLogger> makeServiceLogger(const std::string &tag);

} // namespace vorn::helper
