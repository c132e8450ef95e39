// The application and its windows as the delegate and the desktop channels see
// them. The Qt forms are in qt_shell.h; tests use fakes that record what was done.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vorn::host {

// How the application shows itself: with a Dock icon (regular) or without one (accessory).
enum class ActivationPolicy { regular, accessory };

class ShellWindow {
public:
    virtual ~ShellWindow() = default;
    // The window is the one main window (a MainFlutterWindow).
    virtual bool isMainWindow() const = 0;
    virtual void ensureFrameOnVisibleScreen() = 0;
    virtual bool isVisible() const = 0;
    virtual bool isMiniaturized() const = 0;
    virtual void makeKeyAndOrderFront() = 0;
    virtual void orderFront() = 0;
    virtual void setTitle(const std::string &title) = 0;
};

class ShellApplication {
public:
    virtual ~ShellApplication() = default;
    // Every window of the application.
    virtual std::vector<ShellWindow *> windows() = 0;
    // The delegate's main window, or nullptr.
    virtual ShellWindow *mainWindow() = 0;
    virtual void activateIgnoringOtherApps() = 0;
    virtual ActivationPolicy activationPolicy() const = 0;
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    // Calls back on every change of the screens' parameters; nullptr stops.
    virtual void observeScreenParameters(std::function<void()> onChange) = 0;
};

} // namespace vorn::host
