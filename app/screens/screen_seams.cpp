// The screens' part of the desktop shell's seams: showing the application root in
// the host's view, and the sign-in page as the root's only page after sign-out.
// They are given to the seams when the library loads, since the shell's code sits
// below the screens and cannot name them.
#include "app/app_config.h"
#include "app/desktop_tray.h"
#include "app/kit/navigator.h"
#include "app/screens/login_page.h"
#include "app/screens/vorn_vpn_app.h"
#include "app/shell_seams.h"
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

[[maybe_unused]] const bool registered = [] {
    setScreenSeamDefaults(showApplicationRoot, replaceRootWithSignIn);
    return true;
}();

} // namespace

} // namespace vorn::app
