// The desktop shell's start-up, exit and sign-out:
//   runApplication       the runner of the UI code's entry (appMain), in order:
//                        crash log, preferences, single-instance check, launch
//                        clean-up of the system proxy, tray controller, public
//                        configuration, application root. The single-instance
//                        check comes before the clean-up so that a second launch
//                        never clears the proxy of the running instance.
//   performLogout        sign-out: connection down, system proxy restored, the
//                        core's token cleared, the saved session forgotten, the
//                        sign-in page shown; one at a time.
//   shutdownDesktopAppOnExit  the fast form of taking the connection down, run
//                        by the orderly exit.
#pragma once

#include <QCoroTask>

#include <functional>

namespace vorn::app {

QCoro::Task<> clearDesktopSystemProxyOnLaunch();
QCoro::Task<> restoreDesktopSystemProxyIfNeeded(bool fast = false);
QCoro::Task<> disconnectVpnIfConnectedOnLogout(bool fast = false);
QCoro::Task<> shutdownDesktopAppOnExit();
QCoro::Task<> performLogout();
bool isLogoutRunning();

// The runner; false when this process is a later instance and ends.
QCoro::Task<bool> runApplication();

// Ends the event loop with the code (the orderly way out of the application).
void requestApplicationExit(int code);
// Replaces the exit (nullptr: QCoreApplication::exit). For tests.
void setApplicationExitForTesting(std::function<void(int)> exit);
void resetLogoutGuardForTesting();

} // namespace vorn::app
