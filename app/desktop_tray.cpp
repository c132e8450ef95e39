/*
 * Holds the window, tray icon and Dock icon in step and runs the orderly exit. Initialization
 * reads the stored tray choice, waits for the window, then registers for window and tray events,
 * the host's quit request and language changes. Those events end in one of three paths: show the
 * window, hide it to the tray, or exit. The choice of path rests on whether the tray icon is
 * wanted and can be shown, so the close behaviour is applied again after that choice changes.
 * Failures of the platform steps are mostly logged, so that one broken part does not stop the
 * rest.
 */
#include "app/desktop_tray.h"

#include "app/app_timings.h"
#include "app/error_text.h"
#include "app/l10n_ext.h"
#include "app/main.h"
#include "app/shell_seams.h"
#include "platform/app_version.h"
#include "platform/async/task.h"
#include "platform/channels/method_channel.h"
#include "platform/debug_log.h"
#include "platform/system_locale.h"

#include <memory>

namespace vorn::app {

namespace {

// Kept apart from instance() so that the reset and the language callback can look for a controller
// without creating one.
std::unique_ptr<DesktopTrayController> &instanceSlot()
{
    static std::unique_ptr<DesktopTrayController> controller;
    return controller;
}

platform::MethodChannel lifecycleChannel()
{
    return platform::MethodChannel(kDesktopLifecycleChannel, platform::uiMessenger());
}

std::vector<platform::TrayMenuItem> buildMenu()
{
    std::vector<platform::TrayMenuItem> items;
    items.push_back({kTrayMenuShowWindow, appL10n().text(AppText::trayShowWindow)});
    // The empty item separates the two entries; the click handler skips separators.
    items.push_back({});
    items.push_back({kTrayMenuExitApp, appL10n().text(AppText::trayExit)});
    return items;
}

platform::EncodableValue visibleArgument(bool visible)
{
    platform::EncodableMap arguments;
    arguments.emplace(platform::EncodableValue("visible"), platform::EncodableValue(visible));
    return arguments;
}

} // namespace

void setDockIconVisible(bool visible)
{
    lifecycleChannel().invokeMethod("setDockIconVisible", visibleArgument(visible),
                                    [](const platform::MethodResponse &response) {
                                        if (response.isSuccess())
                                            return;
                                        // A response that is neither a success nor an error means
                                        // that nobody handled the call.
                                        std::string text = "not implemented";
                                        if (const auto *error = response.error())
                                            text = error->what();
                                        platform::debugLog("[DesktopTray] set dock icon visible failed: " + text);
                                    });
}

DesktopTrayController &DesktopTrayController::instance()
{
    auto &slot = instanceSlot();
    if (!slot)
        slot.reset(new DesktopTrayController());
    return *slot;
}

void DesktopTrayController::resetForTesting()
{
    auto &slot = instanceSlot();
    if (slot) {
        // The listeners and the locale callback hold this controller's address, so they are
        // detached before it is destroyed. The locale callback goes back to the one that
        // followLanguage saved.
        platform::windowControl().removeListener(slot.get());
        platform::trayIcon().removeListener(slot.get());
        if (slot->_initialized) {
            lifecycleChannel().setMethodCallHandler(nullptr);
            platform::systemLocale().setLocaleChangedCallback(slot->_localeListener);
        }
    }
    slot.reset();
}

QCoro::Task<> DesktopTrayController::initialize()
{
    if (_initialized)
        co_return;
    // This replaces a hook set earlier, so another hook has to be set after this line has run. The
    // flag is raised before the first wait: a second call made meanwhile returns at once, without
    // waiting for the setup to finish.
    _shutdownHook = shutdownDesktopAppOnExit;
    _initialized = true;
    _trayIconVisible = shellSeams().loadTrayIconVisible();

    co_await platform::windowControl().waitUntilReady();
    applyCloseBehaviour();
    applyWindowTitle();

    platform::windowControl().addListener(this);
    platform::trayIcon().addListener(this);
    installLifecycleHandler();
    if (_trayIconVisible)
        setUpTrayIcon();
    followLanguage();
}

void DesktopTrayController::installLifecycleHandler()
{
    lifecycleChannel().setMethodCallHandler([](const platform::MethodCall &call, platform::MethodResult result) {
        // The host is answered first, because the exit that follows takes time and ends the
        // application. It is detached since this handler cannot wait for it.
        result.success();
        if (call.method == "requestQuit")
            platform::detach(DesktopTrayController::instance().exitFromTray());
    });
}

void DesktopTrayController::followLanguage()
{
    auto &locale = platform::systemLocale();
    _appliedLocale = locale.current();
    _localeListener = locale.localeChangedCallback();
    // The earlier callback is chained, not lost: it runs first on each change. The labels are then
    // rebuilt only if the locale differs from the one last applied.
    auto previous = _localeListener;
    locale.setLocaleChangedCallback([this, previous] {
        if (previous)
            previous();
        const QLocale current = platform::systemLocale().current();
        if (_appliedLocale && *_appliedLocale == current)
            return;
        _appliedLocale = current;
        refreshLabels();
    });
    shellSeams().onAppLanguageChanged([] {
        // Looks the controller up at call time instead of capturing it, so a language change after
        // a reset does nothing.
        if (auto &slot = instanceSlot())
            slot->refreshLabels();
    });
}

void DesktopTrayController::setUpTrayIcon()
{
    auto &tray = platform::trayIcon();
    tray.setIcon(kTrayIconDisconnected);
    // Matches the icon just set. A following updateConnectionState(false) then changes nothing,
    // while true swaps the icon.
    _connected = false;
    applyTrayLabels();
}

void DesktopTrayController::applyTrayLabels()
{
    auto &tray = platform::trayIcon();
    tray.setToolTip(appL10n().text(AppText::trayTooltip));
    _menu = buildMenu();
    tray.setContextMenu(_menu);
}

void DesktopTrayController::refreshLabels()
{
    applyWindowTitle();
    // The title applies with or without a tray icon; the tooltip and menu are touched only while
    // the icon is on.
    if (_initialized && _trayIconVisible)
        applyTrayLabels();
}

void DesktopTrayController::applyWindowTitle()
{
    try {
        const QString version = platform::appVersion().current().version;
        platform::windowControl().setTitle(appL10n().text(AppText::windowTitlePrefix) + version);
    } catch (...) {
        logFailure("[DesktopTray] apply window title failed: ", std::current_exception());
    }
}

bool DesktopTrayController::trayIconShown() const
{
    return _trayIconVisible && platform::trayIcon().canShow();
}

void DesktopTrayController::applyCloseBehaviour()
{
    // Must run after each change of _trayIconVisible, or the close button would keep acting by the
    // old choice.
    platform::windowControl().setPreventClose(trayIconShown());
}

void DesktopTrayController::updateConnectionState(bool connected)
{
    // The state is stored even while the icon is off, so that setTrayIconVisible can pick the
    // right icon later. An unset previous value equals neither true nor false, so the first report
    // always counts as a change.
    const auto previous = _connected;
    _connected = connected;
    if (!_initialized || !_trayIconVisible || previous == connected)
        return;
    platform::trayIcon().setIcon(connected ? kTrayIconConnected : kTrayIconDisconnected);
}

QCoro::Task<> DesktopTrayController::setTrayIconVisible(bool visible)
{
    if (!_initialized || visible == _trayIconVisible)
        co_return;
    // Set before the wait below, so that events arriving during the removal already see the new
    // choice.
    _trayIconVisible = visible;
    if (visible) {
        auto &tray = platform::trayIcon();
        tray.setIcon(_connected.value_or(false) ? kTrayIconConnected : kTrayIconDisconnected);
        // An unknown state was drawn as disconnected, so it is recorded as such.
        if (!_connected)
            _connected = false;
        applyTrayLabels();
    } else {
        try {
            co_await platform::trayIcon().destroy();
        } catch (...) {
            logFailure("[DesktopTray] tray destroy failed: ", std::current_exception());
        }
        // The Dock icon may have been hidden along with the window; without a tray icon it is
        // needed as the way back.
        setDockIconVisible(true);
    }
    applyCloseBehaviour();
}

void DesktopTrayController::setMainWindowVisible(bool visible)
{
    if (_mainWindowVisible == visible)
        return;
    _mainWindowVisible = visible;
    emit mainWindowVisibleChanged(visible);
}

void DesktopTrayController::showMainWindow()
{
    setMainWindowVisible(true);
    // Undoes what hideToTray did. With the tray choice off this is not needed, as
    // setTrayIconVisible has already brought the Dock icon back.
    if (_trayIconVisible)
        setDockIconVisible(true);
    auto &window = platform::windowControl();
    window.show();
    window.focus();
}

void DesktopTrayController::hideToTray()
{
    if (!trayIconShown())
        return;
    platform::windowControl().hide();
    setMainWindowVisible(false);
    setDockIconVisible(false);
}

// Each step has its own time limit and catches its own failure, so the exit request at the end is
// reached even when cleanup hangs or throws. With limits of 4, 2 and 2 seconds the waits add up to
// about 8 seconds at most.
QCoro::Task<> DesktopTrayController::exitFromTray()
{
    const AppTimings limits = appTimings();
    if (_shutdownHook) {
        try {
            // False means that the limit passed first; the exit then goes on without the cleanup's
            // result.
            const bool finished = co_await platform::withTimeout(_shutdownHook(), limits.exitCleanupLimit);
            if (!finished)
                platform::debugLog("[DesktopTray] exit cleanup timed out, forcing exit");
        } catch (...) {
            logFailure("[DesktopTray] exit cleanup failed: ", std::current_exception());
        }
    }
    // Detached before the icon and window are destroyed, so that their closing events cannot start
    // a second exit.
    platform::trayIcon().removeListener(this);
    platform::windowControl().removeListener(this);
    if (_trayIconVisible) {
        try {
            co_await platform::withTimeout(platform::trayIcon().destroy(), limits.trayDestroyLimit);
        } catch (...) {
            logFailure("[DesktopTray] tray destroy failed: ", std::current_exception());
        }
    }
    try {
        co_await platform::withTimeout(platform::windowControl().destroy(), limits.windowDestroyLimit);
    } catch (...) {
        logFailure("[DesktopTray] window destroy failed: ", std::current_exception());
    }
    requestApplicationExit(0);
}

void DesktopTrayController::onWindowClose()
{
    if (trayIconShown())
        hideToTray();
    else
        platform::detach(exitFromTray());
}

void DesktopTrayController::onWindowFocus()
{
    // The window can gain focus without showMainWindow, so the state is corrected here too. The
    // configuration is reloaded in the background on each focus.
    setMainWindowVisible(true);
    platform::detach(shellSeams().loadAppConfig());
}

void DesktopTrayController::onTrayIconMouseDown()
{
    if (_trayIconVisible)
        showMainWindow();
}

void DesktopTrayController::onTrayIconRightMouseDown()
{
    if (_trayIconVisible)
        platform::trayIcon().popUpContextMenu();
}

void DesktopTrayController::onTrayMenuItemClick(const QString &key)
{
    // The key is checked against the menu last built, so an unknown key does nothing. At most one
    // entry is acted on.
    for (const auto &item : _menu) {
        if (item.isSeparator() || item.key != key)
            continue;
        if (key == QLatin1String(kTrayMenuShowWindow))
            showMainWindow();
        else if (key == QLatin1String(kTrayMenuExitApp))
            platform::detach(exitFromTray());
        return;
    }
}

} // namespace vorn::app
