/*
 * Reports exceptions that would end the process. initSentry builds a client from the settings and
 * stores it in a replaceable slot; recoverAndReport runs the given work, passes an escaping
 * exception to the stored client, waits briefly for the sending and rethrows. With an empty slot
 * the same path runs without reporting.
 */
#include "helper/sentry.h"

#include "helper/base/log.h"
#include "helper/base/timings.h"
#include "helper/buildconfig/config.h"

#include "platform/replaceable.h"
#include "platform/sentry_client.h"

#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <typeinfo>

namespace vorn::helper {
namespace {

using ClientSeam = platform::Replaceable<ErrorReportClient>;

std::string demangled(const char *name)
{
    int status = 0;
    char *readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // A name that cannot be demangled is reported as it is.
    std::string text = (status == 0 && readable) ? readable : name;
    std::free(readable);
    return text;
}

// The stack where the report is made, one frame per line, innermost first.
std::string currentStackTrace()
{
    void *frames[64];
    const int count = ::backtrace(frames, 64);
    char **symbols = ::backtrace_symbols(frames, count);
    std::string text;
    // When symbols cannot be had the text stays empty. The strings lie in the same block as the
    // array, so the single free below releases them all.
    for (int i = 0; symbols && i < count; ++i)
        text.append(symbols[i]).append("\n");
    std::free(symbols);
    return text;
}

class SentryReportClient : public ErrorReportClient {
public:
    void captureException(const std::string &type, const std::string &message) override
    {
        // When recoverAndReport leads here, the stack is already unwound to its handler, so the
        // trace shows that place and not where the exception was thrown.
        platform::sentry::Client::instance().captureException(type, message, currentStackTrace(),
                                                              platform::sentry::Level::Fatal);
    }
    bool flush(std::chrono::milliseconds timeout) override
    {
        return platform::sentry::Client::instance().flush(timeout);
    }
};

void report(const std::string &type, const std::string &message)
{
    // The local shared pointer keeps the client alive through the flush, even if it is replaced
    // meanwhile.
    const auto client = errorReportClient();
    if (!client)
        return;
    client->captureException(type, message);
    // The exception goes on right after this and may end the process, so a queued event has to be
    // sent now; whether it got out in time is not checked.
    client->flush(helperTimings().reportFlushOnPanic);
}

} // namespace

std::string reportRelease()
{
    return std::string(trimSpace(buildconfig::settings().ProductName)) + "@1.0";
}

void initSentry()
{
    setErrorReportClient(makeSentryReportClient(std::string(trimSpace(buildconfig::settings().SentryDSN))));
}

std::shared_ptr<ErrorReportClient> makeSentryReportClient(const std::string &dsn, bool allowLoopbackHttp)
{
    if (dsn.empty())
        return nullptr;
    platform::sentry::Options options;
    options.dsn = dsn;
    options.release = reportRelease();
    options.environment = kReportEnvironment;
    options.allowLoopbackHttp = allowLoopbackHttp;
    // The platform client is one instance for the process, so each call sets up that same one
    // again; the returned object only forwards to it.
    if (!platform::sentry::Client::instance().init(options))
        return nullptr;
    return std::make_shared<SentryReportClient>();
}

void setErrorReportClient(std::shared_ptr<ErrorReportClient> client)
{
    ClientSeam::set(std::move(client));
}

std::shared_ptr<ErrorReportClient> errorReportClient()
{
    return ClientSeam::current();
}

void recoverAndReport(const std::function<void()> &flow)
{
    // Handlers are tried in order, so FatalCalled must stay first: the catch-all would otherwise
    // report it.
    try {
        flow();
    } catch (const FatalCalled &) {
        throw; // a fatal error ends the process without a report
    } catch (const std::exception &error) {
        // typeid on the reference gives the thrown type, so a std::runtime_error is reported under
        // that name and not as std::exception. The bare throw passes on the same object.
        report(demangled(typeid(error).name()), error.what());
        throw;
    } catch (...) {
        // For objects outside std::exception, only the type can be told: throw 5 is reported as
        // "int". A foreign exception may have no type information, hence "unknown".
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
