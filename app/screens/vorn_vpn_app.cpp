/*
 * Sets up the application's root: fonts, root navigator, home page, colours and language. Changes
 * of the theme, the locale or the system's appearance all lead to rebuild, which works out both
 * colours and language afresh. The window title is set once, after the first frame. A wrapper
 * widget holds this root and reloads the configuration whenever the application becomes active.
 */
#include "app/screens/vorn_vpn_app.h"

#include "app/app_locale.h"
#include "app/kit/icons.h"
#include "app/kit/navigator.h"
#include "app/kit/theme.h"
#include "app/l10n_ext.h"
#include "platform/async/task.h"
#include "platform/system_appearance.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>

namespace vorn::app {

VornVpnApp::VornVpnApp(VornVpnAppServices services, QWidget *parent)
    : kit::WindowShell(parent), _services(std::move(services))
{
    kit::installFonts();
    rootNavigatorKey.attach(navigator());
    QPointer<VornVpnApp> self(this);
    // The language of this moment, also for a listener of a language change
    // that runs before this root has rebuilt (the tray's window title).
    setRootLanguageProvider([self]() -> std::optional<AppLanguage> {
        // The provider is held outside this object, so it answers with no language once the root
        // is gone.
        if (!self)
            return std::nullopt;
        return currentLanguage();
    });
    connect(&AppThemeController::instance(), &AppThemeController::changed, this, [this] { rebuild(true); });
    connect(&AppLocaleController::instance(), &AppLocaleController::changed, this, [this] { rebuild(true); });
    connect(&platform::SystemAppearance::instance(), &platform::SystemAppearance::changed, this,
            [this] { rebuild(true); });
    // The first frames follow the system until the stored choices are read.
    rebuild(false);
    // Without a home builder an empty widget stands in, so that the navigator still has a page.
    navigator()->pushPage(_services.home ? _services.home() : new QWidget);
    platform::detach(AppThemeController::instance().load());
    // Both loads start after the connections above, so a stored choice that differs arrives as a
    // change and triggers a rebuild.
    AppLocaleController::instance().load();
}

VornVpnApp::~VornVpnApp()
{
    // Detached only if the key still points here: a newer root may have attached its own navigator
    // already.
    if (rootNavigatorKey.currentNavigator() == navigator())
        rootNavigatorKey.attach(nullptr);
    setRootLanguageProvider(nullptr);
}

AppLanguage VornVpnApp::currentLanguage()
{
    return resolveAppLanguage(AppLocaleController::instance().materialLocale(),
                              platform::SystemAppearance::instance().uiLanguages());
}

// The first call never animates, whatever is asked, because _built is still false.
void VornVpnApp::rebuild(bool animate)
{
    const AppLanguage language = currentLanguage();
    const ThemeMode mode = AppThemeController::instance().themeMode();
    // An explicit dark or light mode wins; the system's preference counts only in system mode.
    const bool dark =
        mode == ThemeMode::dark || (mode == ThemeMode::system && platform::SystemAppearance::instance().prefersDark());
    kit::ThemeState::instance().setColors(dark ? AppThemeColors::dark() : AppThemeColors::light(), animate && _built);
    _dark = dark;
    // The first rebuild sends the event even if the language equals the member's initial value.
    if (language != _language || !_built) {
        _language = language;
        QEvent change(QEvent::LanguageChange);
        // Sent and not posted: the event lives on the stack and is handled before this call
        // returns.
        QCoreApplication::sendEvent(this, &change);
    }
    _built = true;
}

bool VornVpnApp::event(QEvent *event)
{
    // The pages cover the shell, which so never paints: the window's own
    // request to paint tells the first frame.
    if (event->type() == QEvent::Show && !_titleApplied)
        window()->installEventFilter(this);
    return kit::WindowShell::event(event);
}

bool VornVpnApp::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window() && (event->type() == QEvent::UpdateRequest || event->type() == QEvent::Paint))
        applyTitleAfterFirstFrame();
    return kit::WindowShell::eventFilter(watched, event);
}

void VornVpnApp::applyTitleAfterFirstFrame()
{
    if (_titleApplied)
        return;
    // Set before the call is queued, so that further paint events cannot queue a second one.
    _titleApplied = true;
    window()->removeEventFilter(this);
    // Queued: after the frame has been painted.
    QPointer<VornVpnApp> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self)
                return;
            if (self->_services.applyWindowTitle) {
                self->_services.applyWindowTitle();
            } else {
                self->window()->setWindowTitle(appL10n().text(AppText::appTitle) + QStringLiteral(" v") +
                                               QCoreApplication::applicationVersion());
            }
        },
        Qt::QueuedConnection);
}

AppConfigFocusRefresh::AppConfigFocusRefresh(VornVpnAppServices services, std::function<QCoro::Task<>()> reloadConfig,
                                             QWidget *parent)
    : QWidget(parent), _app(new VornVpnApp(std::move(services), this)), _reloadConfig(std::move(reloadConfig))
{
    // With this as the context object the connection ends together with the widget.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && _reloadConfig)
            platform::detach(_reloadConfig());
    });
}

// There is no layout here, so the root is fitted to the widget by hand.
void AppConfigFocusRefresh::resizeEvent(QResizeEvent *)
{
    _app->setGeometry(rect());
}

} // namespace vorn::app
