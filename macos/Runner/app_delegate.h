// The application delegate of vornapp: the launch steps (the system proxy's
// launch clean-up, the versioned title, the spell-check disabler, the 0.5 s
// bring-to-front pass), the throttled bring-to-front after each activation
// (at most one pass per 1.5 s, the last activation of a burst always followed
// by one), reopen, screen changes, and the termination policy: every
// termination request is cancelled and handed to the UI code as "requestQuit".
// Everything runs on the main thread; delayed work goes through the main queue.
#pragma once

#include "macos/Runner/shell_application.h"
#include "platform/dispatch/dispatch_queue.h"

#include <chrono>
#include <functional>
#include <memory>

namespace vorn::host {

// Durations of the application shell (shrunk by tests with platform::ScopedTimings).
struct AppShellTimings {
    std::chrono::milliseconds launchBringToFrontDelay{500};
};

enum class TerminateReply { cancel, now };

struct AppDelegateEnvironment {
    // Seconds of system uptime.
    std::function<double()> uptime;
    // Queues the system proxy's launch clean-up without waiting for it.
    std::function<void()> clearSystemProxyOnLaunch;
    // Queues the restore of the system proxy at termination.
    std::function<void()> restoreSystemProxyIfNeeded;
    // Installs the spell-check disabler (once per process).
    std::function<void()> installSpellCheckDisabler;
    // Applies the versioned title to a window.
    std::function<void(ShellWindow *)> applyVersionedTitle;
    // Hands a termination request to the UI code.
    std::function<void()> requestQuit;
};

class AppDelegate {
public:
    AppDelegate(ShellApplication &application, AppDelegateEnvironment environment);
    ~AppDelegate();
    AppDelegate(const AppDelegate &) = delete;
    AppDelegate &operator=(const AppDelegate &) = delete;

    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    void applicationDidBecomeActive();
    void applicationWillTerminate();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
    TerminateReply applicationShouldTerminate();
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    bool applicationSupportsSecureRestorableState() const { return true; }
    void handleScreenParametersChanged();

    // For tests.
    double lastBecomeActiveNudgeAt() const { return _lastBecomeActiveNudgeAt; }
    bool hasPendingBecomeActiveNudge() const { return pendingBecomeActiveNudge != nullptr; }

    static constexpr double becomeActiveNudgeMinInterval = 1.5;

private:
    void scheduleBecomeActiveNudge();
    void becomeActiveNudge();
    void cancelBecomeActiveNudge();
    // Every main window back on screen and, when shown, in front (made key only when asked).
    void windowPass(bool makeKey = false);
    void launchBringToFrontPass();
    // Work for the main queue that runs the step only if the delegate still exists then.
    std::function<void()> whileAlive(std::function<void(AppDelegate &)> step) const;

    ShellApplication &_application;
    AppDelegateEnvironment _environment;
    platform::WorkItemPtr pendingBecomeActiveNudge;
    double _lastBecomeActiveNudgeAt = 0;
    // Lets delayed work see whether the delegate still exists.
    std::shared_ptr<AppDelegate *> _self;
};

} // namespace vorn::host
