// Every duration of the UI code but the kit's own transitions (app/kit/kit_timings.h),
// with the real values as defaults. Tests install shrunk values with
// platform::ScopedTimings<AppTimings>.
#pragma once

#include "platform/async/clock.h"
#include "platform/timings.h"

namespace vorn::app {

using namespace std::chrono_literals;

struct AppTimings {
    // Core bridge: state polls while waiting for a connection or a disconnection.
    platform::Duration corePollInterval = 300ms;
    platform::Duration connectionWaitLimit = 30s;

    // Connection switch and top glow.
    platform::Duration switchPulse = 1100ms;
    platform::Duration dialChange = 220ms;
    platform::Duration glowFade = 320ms;
    platform::Duration glowFlash = 900ms;

    // System-proxy switch: mutations are skipped this long after a permission failure.
    platform::Duration systemProxyPermissionBackoff = 60s;

    // Desktop shell: the bounded exit (clean-up, tray icon, window), the waits of
    // sign-out and of the fast exit, and the focus request to a running instance.
    platform::Duration exitCleanupLimit = 4s;
    platform::Duration trayDestroyLimit = 2s;
    platform::Duration windowDestroyLimit = 2s;
    platform::Duration logoutStopLimit = 8s;
    platform::Duration logoutDisconnectWait = 5s;
    platform::Duration exitDisconnectWait = 2s;
    platform::Duration singleInstanceFocusLimit = 3s;

    // Main screen: the polls of the account's data and of the system proxy's
    // status, the debounce of a proxy-mode switch, and the limits of the stop
    // and of the wait for the disconnection, on disconnect and on the rollback
    // of a failed connect.
    platform::Duration appDataWatchInterval = 60s;
    platform::Duration systemProxyPollInterval = 30s;
    platform::Duration proxyModeSwitchDebounce = 500ms;
    platform::Duration disconnectStopLimit = 10s;
    platform::Duration disconnectWaitLimit = 5s;
    platform::Duration rollbackStopLimit = 5s;
    platform::Duration rollbackDisconnectWait = 5s;
};

inline const AppTimings &appTimings()
{
    return platform::timings<AppTimings>();
}

} // namespace vorn::app
