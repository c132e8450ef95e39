#include "app/shell_seams.h"

#include "app/app_config.h"
#include "app/app_locale.h"
#include "app/auth_service.h"
#include "app/crash_logger.h"
#include "app/desktop_prefs.h"
#include "app/safe_shared_preferences.h"
#include "app/sentry_reporting.h"

namespace vorn::app {

namespace {

QCoro::Task<> loadAppConfig()
{
    co_await AppConfigStore::instance().load();
}

ShellSeams defaults()
{
    ShellSeams seams;
    seams.loadProxyPort = DesktopPrefs::loadProxyPort;
    seams.saveProxyPort = DesktopPrefs::saveProxyPort;
    seams.syncPortMarker = DesktopPrefs::syncPortMarker;
    seams.loadTunEnabled = DesktopPrefs::loadTunEnabled;
    seams.loadTrayIconVisible = DesktopPrefs::loadTrayIconVisible;
    seams.initCrashLog = CrashLogger::init;
    seams.loadPreferences = [] { loadSharedPreferencesSafely(); };
    seams.runWithErrorReporting = [](const std::function<int()> &runner) { return initSentryReporting(runner); };
    seams.loadAppConfig = loadAppConfig;
    // The application root and the sign-in page install these when the screens exist.
    seams.showApplicationRoot = [] {};
    seams.replaceRootWithSignIn = [] { return false; };
    seams.clearAuthSession = [] { return vorn::app::clearAuthSession(); };
    seams.onAppLanguageChanged = [](std::function<void()> callback) {
        QObject::connect(&AppLocaleController::instance(), &AppLocaleController::changed, &AppLocaleController::instance(),
                         std::move(callback));
    };
    return seams;
}

} // namespace

ShellSeams &shellSeams()
{
    static ShellSeams seams = defaults();
    return seams;
}

void resetShellSeamsForTesting()
{
    shellSeams() = defaults();
}

} // namespace vorn::app
