/*
 * Offers one logger interface over two outputs, syslog and standard error. makeServiceLogger()
 * chooses by the parent process at the moment of the call, and the caller owns the logger it gets.
 */
#include "helper/base/system_log.h"

#include <cstdio>
#include <syslog.h>
#include <unistd.h>

namespace vorn::helper {
namespace {

class SystemLogger : public ServiceLogger {
public:
    explicit SystemLogger(std::string tag) : _tag(std::move(tag)) { ::openlog(_tag.c_str(), LOG_PID, LOG_DAEMON); }
    ~SystemLogger() override { ::closelog(); }
    void error(std::string_view message) override { write(LOG_ERR, message); }
    void warning(std::string_view message) override { write(LOG_WARNING, message); }
    void info(std::string_view message) override { write(LOG_INFO, message); }

private:
    // The message is passed as an argument and not as the format, so a percent sign in it is
    // printed as it stands. The precision gives its length, since a string_view need not end in a
    // zero byte.
    static void write(int priority, std::string_view message)
    {
        ::syslog(priority, "%.*s", static_cast<int>(message.size()), message.data());
    }
    std::string _tag; // openlog keeps the pointer
};

// Drops the severity: an error and an info message with the same text print the same line.
class ConsoleLogger : public ServiceLogger {
public:
    void error(std::string_view message) override { write(message); }
    void warning(std::string_view message) override { write(message); }
    void info(std::string_view message) override { write(message); }

private:
    static void write(std::string_view message)
    {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    }
};

} // namespace

std::unique_ptr<ServiceLogger> makeSystemLogger(const std::string &tag)
{
    return std::make_unique<SystemLogger>(tag);
}

std::unique_ptr<ServiceLogger> makeConsoleLogger()
{
    return std::make_unique<ConsoleLogger>();
}

std::unique_ptr<ServiceLogger> makeServiceLogger(const std::string &tag)
{
    if (::getppid() == 1)
        return makeSystemLogger(tag);
    return makeConsoleLogger();
}

} // namespace vorn::helper
