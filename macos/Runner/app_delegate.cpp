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
    if (!_environment.uptime)
        _environment.uptime = steadyUptime;
}

AppDelegate::~AppDelegate()
{
    *_self = nullptr;
    if (pendingBecomeActiveNudge)
        pendingBecomeActiveNudge->cancel();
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
    std::weak_ptr<AppDelegate *> weak = _self;
    platform::mainQueue().asyncAfter(platform::timings<AppShellTimings>().launchBringToFrontDelay, [weak] {
        const auto self = weak.lock();
        if (self && *self)
            (*self)->launchBringToFrontPass();
    });
    _application.observeScreenParameters([this] { handleScreenParametersChanged(); });
}

void AppDelegate::launchBringToFrontPass()
{
    for (auto *window : _application.windows()) {
        if (!window->isMainWindow())
            continue;
        window->ensureFrameOnVisibleScreen();
        if (window->isVisible() && !window->isMiniaturized())
            window->makeKeyAndOrderFront();
    }
    _application.activateIgnoringOtherApps();
    _lastBecomeActiveNudgeAt = _environment.uptime();
}

void AppDelegate::applicationDidBecomeActive()
{
    scheduleBecomeActiveNudge();
}

void AppDelegate::scheduleBecomeActiveNudge()
{
    if (pendingBecomeActiveNudge) {
        pendingBecomeActiveNudge->cancel();
        pendingBecomeActiveNudge = nullptr;
    }
    const double now = _environment.uptime();
    const double elapsed = now - _lastBecomeActiveNudgeAt;
    if (elapsed >= becomeActiveNudgeMinInterval) {
        _lastBecomeActiveNudgeAt = now;
        windowPass();
        return;
    }
    std::weak_ptr<AppDelegate *> weak = _self;
    pendingBecomeActiveNudge = platform::DispatchWorkItem::make([weak] {
        const auto self = weak.lock();
        if (!self || !*self)
            return;
        AppDelegate &delegate = **self;
        delegate._lastBecomeActiveNudgeAt = delegate._environment.uptime();
        delegate.windowPass();
        delegate.pendingBecomeActiveNudge = nullptr;
    });
    const auto wait = std::chrono::milliseconds(
        static_cast<long long>(std::ceil((becomeActiveNudgeMinInterval - elapsed) * 1000.0)));
    platform::mainQueue().asyncAfter(wait, pendingBecomeActiveNudge);
}

void AppDelegate::windowPass()
{
    for (auto *window : _application.windows()) {
        if (!window->isMainWindow())
            continue;
        window->ensureFrameOnVisibleScreen();
        if (window->isVisible() && !window->isMiniaturized())
            window->orderFront();
    }
}

void AppDelegate::handleScreenParametersChanged()
{
    std::weak_ptr<AppDelegate *> weak = _self;
    platform::mainQueue().async([weak] {
        const auto self = weak.lock();
        if (self && *self)
            (*self)->windowPass();
    });
}

bool AppDelegate::applicationShouldHandleReopen(bool)
{
    for (auto *window : _application.windows()) {
        if (window->isMainWindow())
            window->ensureFrameOnVisibleScreen();
        window->makeKeyAndOrderFront();
    }
    _application.activateIgnoringOtherApps();
    for (auto *window : _application.windows()) {
        if (!window->isMainWindow())
            continue;
        window->ensureFrameOnVisibleScreen();
        if (window->isVisible() && !window->isMiniaturized())
            window->makeKeyAndOrderFront();
    }
    _application.activateIgnoringOtherApps();
    return true;
}

TerminateReply AppDelegate::applicationShouldTerminate()
{
    if (_environment.requestQuit)
        _environment.requestQuit();
    return TerminateReply::cancel;
}

void AppDelegate::applicationWillTerminate()
{
    if (pendingBecomeActiveNudge) {
        pendingBecomeActiveNudge->cancel();
        pendingBecomeActiveNudge = nullptr;
    }
    _application.observeScreenParameters(nullptr);
    if (_environment.restoreSystemProxyIfNeeded)
        _environment.restoreSystemProxyIfNeeded();
}

} // namespace vorn::host
