// The process-wide theme-mode holder with its stored preference `app_theme_mode`
// (the palettes themselves belong to the UI kit: app/kit/palette.h).
#pragma once

#include <QObject>
#include <QString>

#include <QCoroTask>

#include "app/kit/palette.h"
#include "app/l10n/app_localizations.h"

#include <string>

namespace vorn::app {

enum class ThemeMode { system, light, dark };

class AppThemeController : public QObject {
    Q_OBJECT
public:
    static inline const std::string preferenceKey = "app_theme_mode";

    static AppThemeController &instance();
    // Back to `system` with no listeners' state touched; for tests.
    static void resetForTests();

    ThemeMode themeMode() const { return _themeMode; }

    // Reads `app_theme_mode`: "light", "dark", anything else System.
    QCoro::Task<> load();
    // Notifies first, then writes "light"/"dark" or removes the key for System.
    QCoro::Task<> setThemeMode(ThemeMode mode);

    // "跟随系统" / "System", "浅色" / "Light", "深色" / "Dark" in the given texts.
    static QString labelFor(ThemeMode mode, const AppLocalizations &l10n);

signals:
    void changed();

private:
    AppThemeController() = default;
    ThemeMode _themeMode = ThemeMode::system;
};

} // namespace vorn::app
