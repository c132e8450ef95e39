// What the switches and the desktop shell take from the rest of the UI code
// (preferences, crash log, error reporting, configuration, session, screens),
// reached through one set of replaceable operations so that tests can drive the
// shell without a store, a crash log or screens. The defaults are the real ones;
// the screens, which sit above this code, give the defaults of showApplicationRoot
// and replaceRootWithSignIn through setScreenSeamDefaults when the library loads.
#pragma once

#include <QCoroTask>

#include <functional>

namespace vorn::app {

struct ShellSeams {
    // Preferences (desktop settings and the port marker).
    std::function<int()> loadProxyPort;
    std::function<void(int)> saveProxyPort; // also syncs the port marker
    std::function<void(int)> syncPortMarker;
    std::function<bool()> loadTunEnabled;
    std::function<bool()> loadTrayIconVisible;

    // Start-up steps that other units own.
    std::function<void()> initCrashLog;
    std::function<void()> loadPreferences; // the guarded store loader
    std::function<int(const std::function<int()> &)> runWithErrorReporting;
    std::function<QCoro::Task<>()> loadAppConfig;
    std::function<void()> showApplicationRoot;

    // Sign-out: forget the saved session; show the sign-in page as the only page
    // of the root navigator (false when there is no root navigator).
    std::function<QCoro::Task<>()> clearAuthSession;
    std::function<bool()> replaceRootWithSignIn;

    // Tells the callback about every change of the application's own language
    // setting.
    std::function<void(std::function<void()>)> onAppLanguageChanged;
};

// The process-wide seams.
ShellSeams &shellSeams();

// The defaults that the screens give (app/screens/screen_seams.cpp); the seams take
// them now and at every reset.
void setScreenSeamDefaults(std::function<void()> showApplicationRoot, std::function<bool()> replaceRootWithSignIn);
// Back to the defaults. For tests.
void resetShellSeamsForTesting();

} // namespace vorn::app
