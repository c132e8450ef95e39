#include "helper/sentry.h"

#include "helper/base/log.h"
#include "helper/base/timings.h"
#include "helper/buildconfig/config.h"

#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <mutex>
#include <typeinfo>

namespace vorn::helper {
namespace {

std::mutex &clientMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<ErrorReportClient> &clientSlot()
{
    static std::shared_ptr<ErrorReportClient> client;
    return client;
}

std::string demangled(const char *name)
{
    int status = 0;
    char *readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = (status == 0 && readable) ? readable : name;
    std::free(readable);
    return text;
}

void report(const std::string &type, const std::string &message)
{
    const auto client = errorReportClient();
    if (!client)
        return;
    client->captureException(type, message);
    client->flush(helperTimings().reportFlushOnPanic);
}

} // namespace

std::string reportRelease()
{
    return std::string(trimSpace(buildconfig::settings().ProductName)) + "@1.0";
}

void initSentry()
{
    const std::string dsn(trimSpace(buildconfig::settings().SentryDSN));
    if (dsn.empty()) {
        setErrorReportClient(nullptr);
        return;
    }
    setErrorReportClient(nullptr);
}

void setErrorReportClient(std::shared_ptr<ErrorReportClient> client)
{
    std::lock_guard lock(clientMutex());
    clientSlot() = std::move(client);
}

std::shared_ptr<ErrorReportClient> errorReportClient()
{
    std::lock_guard lock(clientMutex());
    return clientSlot();
}

void recoverAndReport(const std::function<void()> &flow)
{
    try {
        flow();
    } catch (const FatalCalled &) {
        throw; // a fatal error ends the process without a report
    } catch (const std::exception &error) {
        report(demangled(typeid(error).name()), error.what());
        throw;
    } catch (...) {
        const auto type = abi::__cxa_current_exception_type();
        report(type ? demangled(type->name()) : "unknown", "uncaught exception");
        throw;
    }
}

void flushErrorReports(std::chrono::milliseconds timeout)
{
    if (const auto client = errorReportClient())
        client->flush(timeout);
}

} // namespace vorn::helper
