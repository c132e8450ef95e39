/*
 * Keeps the one process-wide error hook behind a mutex and hands it the exceptions reported from
 * detached tasks, or writes a debug line when no hook is set.
 */
#include "platform/async/task.h"

#include "platform/debug_log.h"

#include <mutex>
#include <stdexcept>

namespace vorn::platform {
namespace {
std::mutex &hookMutex()
{
    static std::mutex mutex;
    return mutex;
}

ErrorHook &hook()
{
    static ErrorHook current;
    return current;
}
} // namespace

void setErrorHook(ErrorHook newHook)
{
    std::lock_guard lock(hookMutex());
    hook() = std::move(newHook);
}

ErrorHook errorHook()
{
    std::lock_guard lock(hookMutex());
    return hook();
}

std::string describeException(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void reportDetachedError(std::exception_ptr error)
{
    ErrorHook current;
    {
        std::lock_guard lock(hookMutex());
        // Copied under the lock and called after its release: a hook may call setErrorHook() or
        // errorHook() itself without deadlocking, and the copy stays valid if another thread
        // replaces the hook meanwhile.
        current = hook();
    }
    if (current) {
        current(error);
        return;
    }
    debugLog("[Async] unhandled error in a detached task: " + describeException(error));
}

} // namespace vorn::platform
