#include "app/shell_seams.h"

#include "app/app_config.h"
#include "app/app_locale.h"
#include "app/auth_service.h"
#include "app/crash_logger.h"
#include "app/desktop_prefs.h"
#include "app/desktop_tray.h"
#include "app/safe_shared_preferences.h"
#include "app/sentry_reporting.h"
#include "app/kit/navigator.h"
#include "app/screens/login_page.h"
#include "app/screens/vorn_vpn_app.h"
#include "platform/debug_log.h"
#include "platform/host_window.h"

#include <QVBoxLayout>

namespace vorn::app {

namespace {

QCoro::Task<> loadAppConfig()
{
    co_await AppConfigStore::instance().load();
}

// The application root fills the host's view for the UI code.
void showApplicationRoot()
{
    QWidget *view = platform::hostEngineView();
    if (view == nullptr) {
        platform::debugLog("[App] no host view: the application root is not shown");
        return;
    }
    VornVpnAppServices services;
    services.applyWindowTitle = [] { DesktopTrayController::instance().applyWindowTitle(); };
    services.home = [] { return new AppPrivacyGate; };
    auto *root = new AppConfigFocusRefresh(std::move(services), loadAppConfig, view);
    auto *layout = view->layout();
    if (layout == nullptr) {
        layout = new QVBoxLayout(view);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    layout->addWidget(root);
    root->show();
}

// Sign-out ends on a new sign-in page as the root navigator's only page.
bool replaceRootWithSignIn()
{
    kit::Navigator *navigator = rootNavigatorKey.currentNavigator();
    if (navigator == nullptr)
        return false;
    navigator->replaceAll(new LoginPage);
    return true;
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
    seams.showApplicationRoot = showApplicationRoot;
    seams.replaceRootWithSignIn = replaceRootWithSignIn;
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
