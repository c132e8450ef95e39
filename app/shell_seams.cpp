/*
 * Holds the one set of operations through which the shell reaches preferences, start-up steps and
 * the session. The set is built on first use; its two screen operations come from a separate
 * record. Registering screens writes both the record and the live set, so they survive a reset,
 * which rebuilds the set from the record.
 */
#include "app/shell_seams.h"

#include "app/app_config.h"
#include "app/app_locale.h"
#include "app/auth_service.h"
#include "app/crash_logger.h"
#include "app/desktop_prefs.h"
#include "app/safe_shared_preferences.h"
#include "app/sentry_reporting.h"
#include "platform/debug_log.h"

namespace vorn::app {

namespace {

QCoro::Task<> loadAppConfig()
{
    co_await AppConfigStore::instance().load();
}

struct ScreenSeamDefaults {
    std::function<void()> showApplicationRoot;
    std::function<bool()> replaceRootWithSignIn;
};

ScreenSeamDefaults &screenSeamDefaults()
{
    static ScreenSeamDefaults defaults;
    return defaults;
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
    // The wrapper supplies the default options, since a default argument is lost when a function
    // is stored in a std::function.
    seams.runWithErrorReporting = [](const std::function<int()> &runner) { return initSentryReporting(runner); };
    seams.loadAppConfig = loadAppConfig;
    seams.showApplicationRoot = screenSeamDefaults().showApplicationRoot;
    seams.replaceRootWithSignIn = screenSeamDefaults().replaceRootWithSignIn;
    seams.clearAuthSession = [] { return vorn::app::clearAuthSession(); };
    seams.onAppLanguageChanged = [](std::function<void()> callback) {
        // The controller is also the context object, so the connection lasts as long as it does,
        // and what the callback captures must last too.
        QObject::connect(&AppLocaleController::instance(), &AppLocaleController::changed,
                         &AppLocaleController::instance(), std::move(callback));
    };
    return seams;
}

} // namespace

ShellSeams &shellSeams()
{
    static ShellSeams seams = defaults();
    return seams;
}

void setScreenSeamDefaults(std::function<void()> showApplicationRoot, std::function<bool()> replaceRootWithSignIn)
{
    // Copies first, since the moves below empty the parameters.
    screenSeamDefaults() = {showApplicationRoot, replaceRootWithSignIn};
    shellSeams().showApplicationRoot = std::move(showApplicationRoot);
    shellSeams().replaceRootWithSignIn = std::move(replaceRootWithSignIn);
}

void resetShellSeamsForTesting()
{
    // Assigns into the same object, so references from shellSeams() stay valid.
    shellSeams() = defaults();
}

} // namespace vorn::app
