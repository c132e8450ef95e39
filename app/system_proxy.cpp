/*
 * Sends the proxy switches over a method channel in call order and holds the port they use. A
 * guarded call first checks the back-off, then joins a queue in which each entry waits for the one
 * before it. A permission failure of a guarded switch starts the back-off, and a successful enable
 * or disable ends it. All of this lives in one process-wide state without a lock, so calls must
 * come from one thread.
 */
#include "app/system_proxy.h"

#include "app/app_timings.h"
#include "app/desktop_prefs.h"
#include "app/error_text.h"
#include "app/shell_seams.h"
#include "platform/async/completer.h"
#include "platform/channels/method_channel.h"
#include "platform/debug_log.h"

namespace vorn::app {

namespace {

constexpr int kDefaultPort = 7897;
const char *const kPermissionWords[] = {"网络权限", "permission", "SCPreferences", "networksetup"};

struct State {
    int port = kDefaultPort;
    std::optional<platform::Completer<>> tail;
    std::optional<platform::TimePoint> backoffEnd;
    std::optional<std::string> lastFailure;
    platform::BinaryMessenger *messenger = nullptr;
};

State &state()
{
    static State value;
    return value;
}

// Made anew for each message, so a messenger set while a mutation waits is the one used when its
// turn comes.
platform::MethodChannel channel()
{
    auto *messenger = state().messenger;
    return platform::MethodChannel(kSystemProxyChannel, messenger ? *messenger : platform::uiMessenger());
}

platform::EncodableValue portArguments(bool withHost)
{
    platform::EncodableMap arguments;
    if (withHost)
        arguments.emplace(platform::EncodableValue("host"), platform::EncodableValue(kLocalProxyHost));
    arguments.emplace(platform::EncodableValue("port"), platform::EncodableValue(static_cast<int32_t>(state().port)));
    return arguments;
}

// Another kind of failure leaves a running back-off as it is; a repeated permission failure moves
// its end, counted from now.
void notePermissionFailure(std::exception_ptr error)
{
    if (!SystemProxy::isPermissionFailure(error))
        return;
    const auto backoff = appTimings().systemProxyPermissionBackoff;
    state().backoffEnd = platform::processClock().now() + backoff;
    state().lastFailure = errorText(error);
    platform::debugLog("[SystemProxy] Permission failure; backing off mutations for " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(backoff).count()) +
                       "s: " + *state().lastFailure);
}

bool skipIfPermissionBlocked(const char *operation)
{
    if (!SystemProxy::isPermissionBlocked())
        return false;
    std::string line = std::string("[SystemProxy] Skipping ") + operation + " during permission backoff";
    if (state().lastFailure)
        line += " (last: " + *state().lastFailure + ")";
    platform::debugLog(line);
    return true;
}

// One guarded switch: "enable" (with the port read now), "disable" or
// "restoreIfNeeded". A success of "enable" or "disable" ends the back-off.
QCoro::Task<> switchProxy(std::string method)
{
    const bool isEnable = method == "enable";
    // Built only when the turn has come: if enable waits behind a slow disable, a setPort(8000) in
    // between makes the host receive 8000.
    platform::EncodableValue arguments = isEnable ? portArguments(true) : platform::EncodableValue();
    try {
        co_await channel().invokeMethodAsync(method, std::move(arguments));
    } catch (...) {
        notePermissionFailure(std::current_exception());
        throw;
    }
    if (isEnable || method == "disable")
        SystemProxy::clearPermissionBackoff();
}

QCoro::Task<> runMutation(std::string method)
{
    // clearOnLaunch bypasses switchProxy, so its outcome neither starts nor ends the back-off.
    if (method == "clearOnLaunch")
        co_await channel().invokeMethodAsync(method);
    else
        co_await switchProxy(method);
}

// Runs the mutation after every one queued before it, whatever their outcome;
// the queue's tail never fails. The tail is replaced before the first wait.
QCoro::Task<> enqueue(std::string method)
{
    // Nothing suspends between reading the old tail and replacing it, so calls A, B and C form one
    // chain instead of B and C both waiting for A.
    std::optional<platform::Completer<>> previous = state().tail;
    platform::Completer<> mine;
    state().tail = mine;
    if (previous)
        co_await previous->future();
    std::exception_ptr failure;
    try {
        co_await runMutation(method);
    } catch (...) {
        failure = std::current_exception();
    }
    // Releases the next mutation before the failure goes to this caller; rethrowing first would
    // leave the rest of the queue waiting forever.
    mine.complete();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> guardedMutation(const char *method)
{
    // Passing this check is final: if enable and disable are called together and enable fails for
    // lack of rights, the queued disable is still sent.
    if (skipIfPermissionBlocked(method))
        co_return;
    co_await enqueue(method);
}

} // namespace

int SystemProxy::port()
{
    return state().port;
}

void SystemProxy::initialize()
{
    state().port = shellSeams().loadProxyPort();
    shellSeams().syncPortMarker(state().port);
}

void SystemProxy::setPort(int port)
{
    // A value that is no port is the default, as the preferences and the marker keep it.
    port = normalizedProxyPort(port);
    state().port = port;
    shellSeams().saveProxyPort(port);
}

QCoro::Task<> SystemProxy::enable()
{
    return guardedMutation("enable");
}

QCoro::Task<> SystemProxy::disable()
{
    return guardedMutation("disable");
}

QCoro::Task<> SystemProxy::restoreIfNeeded()
{
    return guardedMutation("restoreIfNeeded");
}

QCoro::Task<> SystemProxy::clearOnLaunch()
{
    return enqueue("clearOnLaunch");
}

QCoro::Task<bool> SystemProxy::isActive()
{
    const auto answer = co_await channel().invokeMethodAsync("isActive", portArguments(false));
    const bool *active = answer.getIf<bool>();
    co_return active &&*active;
}

bool SystemProxy::isPermissionBlocked()
{
    auto &current = state();
    if (!current.backoffEnd)
        return false;
    // The end itself no longer blocks: 60 s from second 100 block at 159 but not at 160. Asking
    // after the end also clears the back-off.
    if (platform::processClock().now() < *current.backoffEnd)
        return true;
    current.backoffEnd.reset();
    current.lastFailure.reset();
    return false;
}

void SystemProxy::clearPermissionBackoff()
{
    state().backoffEnd.reset();
    state().lastFailure.reset();
}

// Needs both one of the two codes and a listed word: enable_failed with "networksetup exited"
// counts, the same text under another code does not. The error must not be null, as it is rethrown
// to learn its type.
bool SystemProxy::isPermissionFailure(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const platform::PlatformError &failure) {
        if (failure.code() != "enable_failed" && failure.code() != "disable_failed")
            return false;
        const std::string message = failure.message().value_or(std::string());
        for (const char *word : kPermissionWords) {
            if (message.find(word) != std::string::npos)
                return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

void SystemProxy::setMessenger(platform::BinaryMessenger *messenger)
{
    state().messenger = messenger;
}

void SystemProxy::resetForTesting()
{
    // The messenger outlives the reset, so a test keeps its channel. With the tail gone, later
    // mutations do not wait for those still running.
    auto *messenger = state().messenger;
    state() = State();
    state().messenger = messenger;
}

} // namespace vorn::app
