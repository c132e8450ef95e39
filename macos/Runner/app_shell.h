// The application shell on Qt: the application adapter the delegate works
// with, the routing of every termination request (SIGTERM, SIGINT, SIGHUP, the
// quit shortcut, the session's quit, a quit event) to the delegate, which
// cancels it and hands it to the UI code, and the start-up of vornapp:
//   1. the main window's set-up (plug-ins, the five channels, fixed geometry,
//      title), before any channel call is handled;
//   2. applicationWillFinishLaunching, the window shown,
//      applicationDidFinishLaunching;
//   3. the UI code's entry. It either runs the event loop itself and returns
//      the exit code, or returns at once and leaves the loop to the shell. The
//      UI code ends the process through an orderly end of the event loop
//      (QCoreApplication::exit(0) from its "requestQuit" handler); nothing
//      else ends the loop. A process that ends inside the loop all the same
//      (a platform plugin's exit() when its display connection breaks) has the
//      system proxy restored synchronously before it goes.
#pragma once

#include "macos/Runner/shell_application.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace vorn::host {

class MainFlutterWindow;

class QtShellApplication final : public ShellApplication {
public:
    void setMainWindow(MainFlutterWindow *window);

    std::vector<ShellWindow *> windows() override;
    ShellWindow *mainWindow() override;
    void activateIgnoringOtherApps() override;
    ActivationPolicy activationPolicy() const override { return _policy; }
    void setActivationPolicy(ActivationPolicy policy) override;
    void observeScreenParameters(std::function<void()> onChange) override;

private:
    QPointer<MainFlutterWindow> _mainWindow;
    ActivationPolicy _policy = ActivationPolicy::regular;
    std::vector<std::unique_ptr<ShellWindow>> _otherWindows;
    std::vector<QMetaObject::Connection> _screenConnections;
};

// Turns every termination request into one call of `onTerminationRequest`.
class TerminationRouter final : public QObject {
    Q_OBJECT

public:
    TerminationRouter(std::function<void()> onTerminationRequest, QWidget *shortcutWindow);
    ~TerminationRouter() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void readSignal();

    std::function<void()> _onTerminationRequest;
    QSocketNotifier *_notifier = nullptr;
};

using UiEntry = std::function<int(int argc, char **argv)>;

// Runs vornapp inside the QApplication that the caller created; returns the exit code.
int runApplication(int argc, char **argv, const UiEntry &uiEntry);

} // namespace vorn::host
