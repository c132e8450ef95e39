/*
 * Runs start-up, logout and exit as coroutines. Logout and exit share one teardown, which takes
 * the connection down and then restores the system proxy. Logout waits for the steps within limits
 * before it clears the session, while exit detaches the stop and the final restore. Failures of
 * single steps are mostly logged and swallowed so that the following steps still run.
 */
#include "app/main.h"

#include "app/app_timings.h"
#include "app/core_request.h"
#include "app/desktop_single_instance.h"
#include "app/desktop_tray.h"
#include "app/error_text.h"
#include "app/shell_seams.h"
#include "app/system_proxy.h"
#include "platform/async/task.h"
#include "platform/debug_log.h"
#include "platform/environment.h"

#include <QCoreApplication>

namespace vorn::app {

namespace {

bool &logoutRunning()
{
    static bool running = false;
    return running;
}

std::function<void(int)> &exitSlot()
{
    static std::function<void(int)> exit;
    return exit;
}

// Catches everything because it may run detached, where no caller awaits it to receive an
// exception.
QCoro::Task<> restoreLogged()
{
    try {
        co_await SystemProxy::restoreIfNeeded();
    } catch (...) {
        logFailure("[SystemProxy] Failed to restore on exit: ", std::current_exception());
    }
}

QCoro::Task<> stopLogged()
{
    try {
        co_await CoreRequest::stop();
    } catch (...) {
        logFailure("[Logout] Failed to stop VPN: ", std::current_exception());
    }
}

// Bounded also when a state read hangs: the wait's own limit is checked only
// between reads.
QCoro::Task<> waitForDisconnectionLogged(platform::Duration limit)
{
    try {
        const auto state = co_await platform::withTimeout(CoreRequest::waitForDisconnection(limit), limit);
        if (!state)
            platform::debugLog("[Logout] VPN disconnect wait: no answer within the limit");
    } catch (...) {
        logFailure("[Logout] VPN disconnect wait: ", std::current_exception());
    }
}

// Steps 1 to 4 of taking the connection down.
QCoro::Task<> takeConnectionDown(bool fast)
{
    if (!CoreRequest::isStarted())
        co_return;
    // Stays true when the state cannot be read, so a failed read still leads to a stop.
    bool connected = true;
    try {
        connected = (co_await CoreRequest::getState()).connected;
    } catch (...) {
        logFailure("[Logout] Failed to read connection state: ", std::current_exception());
    }
    if (!connected)
        co_return;
    // Passes false even when fast is true, so this restore has finished before the stop begins.
    if (!shellSeams().loadTunEnabled())
        co_await restoreDesktopSystemProxyIfNeeded(false);
    const AppTimings limits = appTimings();
    if (fast) {
        platform::detach(stopLogged());
        platform::detach(waitForDisconnectionLogged(limits.exitDisconnectWait));
        co_return;
    }
    // False means that the limit passed. A stop that fails counts as finished, because
    // stopLogged() swallows the error; in both cases the wait below still runs.
    const bool stopped = co_await platform::withTimeout(stopLogged(), limits.logoutStopLimit);
    if (!stopped)
        platform::debugLog("[Logout] stop timed out after tunnel teardown");
    co_await waitForDisconnectionLogged(limits.logoutDisconnectWait);
}

QCoro::Task<> clearAccessToken()
{
    if (!CoreRequest::isStarted())
        co_return;
    // The host refuses an empty token; the failure is only logged.
    try {
        co_await CoreRequest::setAccessToken(QString());
    } catch (...) {
        logFailure("[Logout] Failed to clear access token: ", std::current_exception());
    }
}

} // namespace

QCoro::Task<> clearDesktopSystemProxyOnLaunch()
{
    try {
        co_await SystemProxy::clearOnLaunch();
    } catch (...) {
        logFailure("[SystemProxy] Failed to clear proxy on launch: ", std::current_exception());
    }
}

QCoro::Task<> restoreDesktopSystemProxyIfNeeded(bool fast)
{
    if (fast) {
        platform::detach(restoreLogged());
        co_return;
    }
    co_await restoreLogged();
}

QCoro::Task<> disconnectVpnIfConnectedOnLogout(bool fast)
{
    // The exception is kept because co_await is not allowed inside a catch handler, and the proxy
    // must be restored before the error goes on to the caller.
    std::exception_ptr unexpected;
    try {
        co_await takeConnectionDown(fast);
    } catch (...) {
        unexpected = std::current_exception();
    }
    // Also reached when takeConnectionDown() returned early, for example because the core was not
    // started.
    co_await restoreDesktopSystemProxyIfNeeded(fast);
    if (unexpected)
        std::rethrow_exception(unexpected);
}

QCoro::Task<> shutdownDesktopAppOnExit()
{
    return disconnectVpnIfConnectedOnLogout(true);
}

QCoro::Task<> performLogout()
{
    // A second call during a logout returns at once without waiting for the first. No co_await
    // lies between this test and the set, so another coroutine on the same thread cannot slip in.
    if (logoutRunning())
        co_return;
    logoutRunning() = true;
    std::exception_ptr failure;
    // A throw skips the remaining steps, so the sign-in page replaces the root only after the
    // session has been cleared.
    try {
        co_await disconnectVpnIfConnectedOnLogout(false);
        co_await clearAccessToken();
        co_await shellSeams().clearAuthSession();
        shellSeams().replaceRootWithSignIn();
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared on success and on failure alike, so a failed logout can be tried again.
    logoutRunning() = false;
    if (failure)
        std::rethrow_exception(failure);
}

bool isLogoutRunning()
{
    return logoutRunning();
}

void resetLogoutGuardForTesting()
{
    logoutRunning() = false;
}

QCoro::Task<bool> runApplication()
{
    auto &seams = shellSeams();
    if (!platform::isTestEnvironment())
        seams.initCrashLog();
    seams.loadPreferences();
    // Before the launch clean-up: a later launch must not clear the proxy of the
    // instance that runs.
    if (!co_await DesktopSingleInstance::ensureFirstInstanceOrExit())
        co_return false;
    co_await clearDesktopSystemProxyOnLaunch();
    co_await DesktopTrayController::instance().initialize();
    co_await seams.loadAppConfig();
    seams.showApplicationRoot();
    platform::debugLog("[App] start-up finished");
    co_return true;
}

void requestApplicationExit(int code)
{
    if (auto &exit = exitSlot()) {
        exit(code);
        return;
    }
    // Only tells a running event loop to end; the call returns and the caller's code goes on.
    QCoreApplication::exit(code);
}

void setApplicationExitForTesting(std::function<void(int)> exit)
{
    exitSlot() = std::move(exit);
}

} // namespace vorn::app
