// The root of the UI: VornVpnApp is the window's shell with the root navigator
// (rootNavigatorKey), the two themes and the UI language; AppConfigFocusRefresh
// wraps it and reloads the public configuration when the application becomes
// active.
//
// The root follows AppThemeController and AppLocaleController (and the system's
// appearance and languages through platform::SystemAppearance): a theme change
// blends the palette over 200 ms and repaints open pages in place; a language
// change makes the root's language the new one (appL10n() follows it) and sends
// QEvent::LanguageChange through the window, so kit controls built with a
// kit::Text that follows the language read their texts again by themselves
// (app/kit/bindings.h).
#pragma once

#include "app/kit/shell.h"
#include "app/l10n/app_localizations.h"
#include "app/screens/app_theme.h"

#include <QCoroTask>

#include <functional>

namespace vorn::app {

// What the root needs from the services around it.
struct VornVpnAppServices {
    // The home page: the privacy gate with the sign-in page; a blank page
    // when not given.
    std::function<QWidget *()> home;
    // Sets the window caption after the first frame (the tray controller's
    // applyWindowTitle); when not given the root sets "沃恩加速器 v" / "Vorn VPN v"
    // and the application version on its window.
    std::function<void()> applyWindowTitle;
};

class VornVpnApp : public kit::WindowShell {
    Q_OBJECT
public:
    explicit VornVpnApp(VornVpnAppServices services = {}, QWidget *parent = nullptr);
    ~VornVpnApp() override;

    AppLanguage language() const { return _language; }
    bool isDark() const { return _dark; }
    bool windowTitleApplied() const { return _titleApplied; }

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // After the first frame of the window: the caption in the language of that moment.
    void applyTitleAfterFirstFrame();
    // The chosen language, else the system's first supported one, else Chinese.
    static AppLanguage currentLanguage();
    void rebuild(bool animate);

    VornVpnAppServices _services;
    AppLanguage _language = AppLanguage::zh;
    bool _dark = false;
    bool _built = false;
    bool _titleApplied = false;
};

class AppConfigFocusRefresh : public QWidget {
    Q_OBJECT
public:
    // reloadConfig: the public configuration's reload, started without waiting
    // each time the application becomes active.
    AppConfigFocusRefresh(VornVpnAppServices services, std::function<QCoro::Task<>()> reloadConfig,
                          QWidget *parent = nullptr);
    VornVpnApp *app() const { return _app; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    VornVpnApp *_app;
    std::function<QCoro::Task<>()> _reloadConfig;
};

} // namespace vorn::app
