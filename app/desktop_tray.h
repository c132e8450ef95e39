// The menu-bar tray icon with its menu, and the main window's show, hide, close
// and Dock-icon behaviour; also the orderly exit of the application.
//
// One controller per process. It tells its listeners (mainWindowVisibleChanged)
// when the window is shown or hidden, listens to the window's and the tray
// icon's events, and answers the host's "requestQuit" on
// "vornapp/desktop_lifecycle" with the orderly exit. While the tray icon is
// shown the window's close button only hides the window (and the Dock icon);
// without the tray icon closing the window ends the application. An icon that
// the desktop cannot show (no tray) counts as not shown, so that the window
// never hides where nothing could bring it back.
#pragma once

#include "platform/tray_icon.h"
#include "platform/window_control.h"

#include <QCoroTask>
#include <QLocale>
#include <QObject>

#include <functional>
#include <optional>
#include <vector>

namespace vorn::app {

inline constexpr const char *kDesktopLifecycleChannel = "vornapp/desktop_lifecycle";
inline constexpr const char *kTrayIconConnected = "assets/tray_icon_connected.png";
inline constexpr const char *kTrayIconDisconnected = "assets/tray_icon_disconnected.png";
inline constexpr const char *kTrayMenuShowWindow = "show_window";
inline constexpr const char *kTrayMenuExitApp = "exit_app";

class DesktopTrayController : public QObject, public platform::WindowListener, public platform::TrayListener {
    Q_OBJECT
public:
    using ShutdownHook = std::function<QCoro::Task<>()>;

    static DesktopTrayController &instance();

    // Once per process; later calls do nothing.
    QCoro::Task<> initialize();
    // "沃恩加速器 v" / "Vorn VPN v" + the running application's version.
    void applyWindowTitle();
    void updateConnectionState(bool connected);
    QCoro::Task<> setTrayIconVisible(bool visible);
    void showMainWindow();
    void hideToTray();
    // Runs the shutdown hook (at most 4 s), removes the tray icon and the window
    // (at most 2 s each) and ends the event loop with exit code 0.
    QCoro::Task<> exitFromTray();

    bool initialized() const { return _initialized; }
    bool trayIconVisible() const { return _trayIconVisible; }
    // The icon is on and the desktop can show it.
    bool trayIconShown() const;
    bool mainWindowVisible() const { return _mainWindowVisible; }
    std::optional<bool> connected() const { return _connected; }
    const ShutdownHook &shutdownHook() const { return _shutdownHook; }
    void setShutdownHook(ShutdownHook hook) { _shutdownHook = std::move(hook); }
    // The menu as last built.
    const std::vector<platform::TrayMenuItem> &menu() const { return _menu; }

    // Window title, tooltip and menu in the current language.
    void refreshLabels();

    void onWindowClose() override;
    void onWindowFocus() override;
    void onTrayIconMouseDown() override;
    void onTrayIconRightMouseDown() override;
    void onTrayMenuItemClick(const QString &key) override;

    // A fresh controller, with the listeners and the channel handler removed. For tests.
    static void resetForTesting();

signals:
    void mainWindowVisibleChanged(bool visible);

private:
    DesktopTrayController() = default;
    void setMainWindowVisible(bool visible);
    void applyCloseBehaviour();
    void setUpTrayIcon();
    void applyTrayLabels();
    void installLifecycleHandler();
    void followLanguage();

    ShutdownHook _shutdownHook;
    bool _initialized = false;
    bool _trayIconVisible = true;
    bool _mainWindowVisible = true;
    std::optional<bool> _connected;
    std::optional<QLocale> _appliedLocale;
    std::function<void()> _localeListener;
    std::vector<platform::TrayMenuItem> _menu;
};

// Sends "setDockIconVisible" without waiting; a failure becomes a debug line.
void setDockIconVisible(bool visible);

} // namespace vorn::app
