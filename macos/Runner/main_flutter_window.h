// The one main window of vornapp. Its set-up (awakeFromNib) creates the view in
// which the UI engine shows the UI code, registers the native parts of the UI
// plug-ins and then the five channels in their fixed order, and fixes the
// window: 550 points wide, as high as the screen allows up to 800, not
// resizable, not zoomable, with the versioned title. All of it happens before
// the event loop runs, so before the UI code's first channel call is handled.
#pragma once

#include "macos/Runner/shell_application.h"
#include "macos/Runner/window_geometry.h"

#include <QMainWindow>

#include <string>
#include <vector>

namespace vorn::platform {
class BinaryMessenger;
class PluginRegistry;
} // namespace vorn::platform

namespace vorn::host {

class MainFlutterWindow : public QMainWindow, public ShellWindow {
    Q_OBJECT

public:
    explicit MainFlutterWindow(QWidget *parent = nullptr);

    // The window's set-up; the channels go onto the registry's messenger.
    void awakeFromNib(platform::PluginRegistry &registry, ShellApplication &application);

    // The view in which the UI code shows its screens.
    QWidget *engineView() const { return _engineView; }

    void ensureFrameOnVisibleScreen() override;
    bool isMainWindow() const override { return true; }
    bool isVisible() const override { return QMainWindow::isVisible(); }
    bool isMiniaturized() const override { return isMinimized(); }
    void makeKeyAndOrderFront() override;
    void orderFront() override;
    void setTitle(const std::string &title) override;

    // Sets "Name vVersion" from the main bundle; nothing for no window.
    static void applyVersionedTitle(ShellWindow *window);

private:
    void applyFixedWindowConstraints();

    QWidget *_engineView = nullptr;
};

// Registers the native part of the window-control plug-in ("WindowControlPlugin"),
// which publishes the window and its engine view to the UI code.
void registerGeneratedPlugins(platform::PluginRegistry &registry, MainFlutterWindow &window);
// The five channels, in their order: core, system proxy, desktop lifecycle,
// desktop launch, VPN tunnel.
void registerHostChannels(platform::BinaryMessenger &messenger, ShellApplication &application);

} // namespace vorn::host
