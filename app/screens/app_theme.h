// The look of the UI: the two palettes of twelve colour roles, the blend between
// them, the Qt palette and fonts built from a palette, and the process-wide
// theme-mode holder with its stored preference `app_theme_mode`.
#pragma once

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QString>

#include <QCoroTask>

#include "app/l10n/app_localizations.h"

#include <string>

namespace vorn::app {

struct AppThemeColors {
    QColor primary;
    QColor secondary;
    QColor surface;
    QColor background;
    QColor snackBarBackground;
    QColor textPrimary;
    QColor textSecondary;
    QColor textMuted;
    QColor divider;
    QColor surfaceSecondary;
    QColor barBackground;
    QColor clear;

    static const AppThemeColors &light();
    static const AppThemeColors &dark();

    // Each of the twelve colours blended linearly (channels and alpha) at t.
    AppThemeColors lerp(const AppThemeColors &other, double t) const;
    bool isDark() const { return *this == dark(); }
    friend bool operator==(const AppThemeColors &a, const AppThemeColors &b);
};

// The only fixed colours of the screens besides white.
inline constexpr QRgb kErrorRed = 0xFFFF3B30;

// Linear blend of two colours, alpha included.
QColor lerpColor(const QColor &a, const QColor &b, double t);
// The colour with its alpha multiplied by the opacity.
QColor withOpacity(const QColor &color, double opacity);

enum class ThemeMode { system, light, dark };

namespace AppTheme {
// The Qt palette for a (possibly blended) set of colours: window = background,
// base = surface, text = textPrimary, highlight = primary, placeholder = textMuted.
QPalette paletteFor(const AppThemeColors &colors);
// The font families in order: the product font, then a Chinese-capable fallback.
QStringList fontFamilies();
} // namespace AppTheme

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
