// The look of the UI: the two palettes of twelve colour roles, the blend between
// them, and the Qt palette and fonts built from a palette. The kit's theme state
// (app/kit/theme.h) owns the palette in force.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>
#include <QStringList>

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

namespace AppTheme {
// The Qt palette for a (possibly blended) set of colours: window = background,
// base = surface, text = textPrimary, highlight = primary, placeholder = textMuted.
QPalette paletteFor(const AppThemeColors &colors);
// The font families in order: the product font, then a Chinese-capable fallback.
QStringList fontFamilies();
} // namespace AppTheme

} // namespace vorn::app
