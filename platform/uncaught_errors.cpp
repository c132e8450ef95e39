/*
 * Keeps one process-wide error handler behind a mutex and routes escaped exceptions to it, or to a
 * debug line while none is installed. Both functions reach the handler through the same accessor,
 * and installing hands back the old one so that handlers can form a chain.
 */
#include "platform/uncaught_errors.h"

#include "platform/debug_log.h"

#include <mutex>

namespace vorn::platform {
namespace {
std::mutex &handlerMutex()
{
    static std::mutex mutex;
    return mutex;
}

FrameworkErrorHandler &handler()
{
    static FrameworkErrorHandler current;
    return current;
}
} // namespace

FrameworkErrorHandler setFrameworkErrorHandler(FrameworkErrorHandler newHandler)
{
    std::lock_guard lock(handlerMutex());
    auto previous = std::move(handler());
    handler() = std::move(newHandler);
    return previous;
}

bool reportFrameworkError(std::exception_ptr error, const std::string &stackTrace)
{
    // The handler is copied under the lock and called after its release, so a handler may install
    // another one without deadlocking.
    FrameworkErrorHandler current;
    {
        std::lock_guard lock(handlerMutex());
        current = handler();
    }
    if (current)
        return current(error, stackTrace);
    std::string text = "unknown exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        text = e.what();
    } catch (...) {
    }
    debugLog("[App] uncaught error in the event loop: " + text);
    return false;
}

} // namespace vorn::platform
