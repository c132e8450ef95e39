/*
 * Keeps the main window on screen and in front through launch, activation, reopen and screen
 * changes, and runs the environment's hooks at launch and termination. Those events all end in
 * windowPass. The launch pass and the activation passes share one timestamp, so an activation soon
 * after either waits. Work put on the main queue goes through whileAlive and does nothing once the
 * delegate is destroyed.
 */
#include "macos/Runner/app_delegate.h"

#include "platform/dispatch/main_queue.h"
#include "platform/timings.h"

#include <cmath>

namespace vorn::host {
namespace {

double steadyUptime()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

AppDelegate::AppDelegate(ShellApplication &application, AppDelegateEnvironment environment)
    : _application(application), _environment(std::move(environment)), _self(std::make_shared<AppDelegate *>(this))
{
    // The clock must be callable, since the throttle calls it unchecked; the other hooks may be
    // empty and are then skipped.
    if (!_environment.uptime)
        _environment.uptime = steadyUptime;
}

// Clearing the shared pointer first turns steps already queued into no-ops. The screen observer
// holds a plain this, so it has to be removed here.
AppDelegate::~AppDelegate()
{
    *_self = nullptr;
    cancelBecomeActiveNudge();
    _application.observeScreenParameters(nullptr);
}

void AppDelegate::applicationWillFinishLaunching()
{
    if (_environment.clearSystemProxyOnLaunch)
        _environment.clearSystemProxyOnLaunch();
    if (_environment.applyVersionedTitle)
        _environment.applyVersionedTitle(_application.mainWindow());
}

void AppDelegate::applicationDidFinishLaunching()
{
    if (_environment.installSpellCheckDisabler)
        _environment.installSpellCheckDisabler();
    if (_environment.applyVersionedTitle)
        _environment.applyVersionedTitle(_application.mainWindow());
    platform::mainQueue().asyncAfter(platform::timings<AppShellTimings>().launchBringToFrontDelay,
                                     whileAlive([](AppDelegate &delegate) { delegate.launchBringToFrontPass(); }));
    _application.observeScreenParameters([this] { handleScreenParametersChanged(); });
}

void AppDelegate::launchBringToFrontPass()
{
    windowPass(true);
    _application.activateIgnoringOtherApps();
    // Counts as a pass, so an activation that follows within the interval is delayed instead of
    // repeating the work at once.
    _lastBecomeActiveNudgeAt = _environment.uptime();
}

std::function<void()> AppDelegate::whileAlive(std::function<void(AppDelegate &)> step) const
{
    return [weak = std::weak_ptr<AppDelegate *>(_self), step = std::move(step)] {
        const auto self = weak.lock();
        if (self && *self)
            step(**self);
    };
}

void AppDelegate::applicationDidBecomeActive()
{
    scheduleBecomeActiveNudge();
}

void AppDelegate::cancelBecomeActiveNudge()
{
    if (pendingBecomeActiveNudge) {
        pendingBecomeActiveNudge->cancel();
        pendingBecomeActiveNudge = nullptr;
    }
}

// With a last pass at 10.0 s, an activation at 10.5 s waits 1000 ms; another at 11.0 s replaces it
// and waits 500 ms, so the pass still falls at 11.5 s.
void AppDelegate::scheduleBecomeActiveNudge()
{
    cancelBecomeActiveNudge();
    const double now = _environment.uptime();
    const double elapsed = now - _lastBecomeActiveNudgeAt;
    if (elapsed >= becomeActiveNudgeMinInterval) {
        _lastBecomeActiveNudgeAt = now;
        windowPass();
        return;
    }
    pendingBecomeActiveNudge =
        platform::DispatchWorkItem::make(whileAlive([](AppDelegate &delegate) { delegate.becomeActiveNudge(); }));
    // Rounded up so that the wait is not cut short of the interval by a fraction of a millisecond.
    const auto wait =
        std::chrono::milliseconds(static_cast<long long>(std::ceil((becomeActiveNudgeMinInterval - elapsed) * 1000.0)));
    platform::mainQueue().asyncAfter(wait, pendingBecomeActiveNudge);
}

void AppDelegate::becomeActiveNudge()
{
    _lastBecomeActiveNudgeAt = _environment.uptime();
    windowPass();
    pendingBecomeActiveNudge = nullptr;
}

void AppDelegate::windowPass(bool makeKey)
{
    for (auto *window : _application.windows()) {
        if (!window->isMainWindow())
            continue;
        // Done before the visibility check, so a hidden or minimised main window also gets a
        // reachable frame without being shown.
        window->ensureFrameOnVisibleScreen();
        if (!window->isVisible() || window->isMiniaturized())
            continue;
        if (makeKey)
            window->makeKeyAndOrderFront();
        else
            window->orderFront();
    }
}

void AppDelegate::handleScreenParametersChanged()
{
    platform::mainQueue().async(whileAlive([](AppDelegate &delegate) { delegate.windowPass(); }));
}

bool AppDelegate::applicationShouldHandleReopen(bool)
{
    for (auto *window : _application.windows()) {
        if (window->isMainWindow())
            window->ensureFrameOnVisibleScreen();
        window->makeKeyAndOrderFront();
    }
    _application.activateIgnoringOtherApps();
    // The loop above made every listed window key in turn; this pass gives the main window the
    // last word.
    windowPass(true);
    _application.activateIgnoringOtherApps();
    return true;
}

TerminateReply AppDelegate::applicationShouldTerminate()
{
    if (_environment.requestQuit)
        _environment.requestQuit();
    // The answer is cancel even when no requestQuit hook is set.
    return TerminateReply::cancel;
}

void AppDelegate::applicationWillTerminate()
{
    cancelBecomeActiveNudge();
    _application.observeScreenParameters(nullptr);
    if (_environment.restoreSystemProxyIfNeeded)
        _environment.restoreSystemProxyIfNeeded();
}

} // namespace vorn::host
