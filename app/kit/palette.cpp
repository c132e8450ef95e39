/*
 * Defines the light and dark colour sets, blends between them and turns a set into a Qt palette. A
 * blend is an ordinary AppThemeColors, so paletteFor() treats a half-finished theme change like a
 * finished one. Blending and comparison both work on 8-bit channels, which lets a blend that has
 * reached its end compare equal to the target set.
 */
#include "app/kit/palette.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace vorn::app {

namespace {
// Values are 0xAARRGGBB in the order in which AppThemeColors declares its fields. Exactly twelve
// are expected: the count is not checked, and a swapped pair would compile and silently exchange
// two roles.
AppThemeColors makeColors(std::initializer_list<QRgb> values)
{
    const QRgb *v = values.begin();
    // fromRgba keeps the alpha byte, which the QColor constructor taking a QRgb ignores; the bar
    // and clear colours depend on it.
    return AppThemeColors{QColor::fromRgba(v[0]), QColor::fromRgba(v[1]),  QColor::fromRgba(v[2]),
                          QColor::fromRgba(v[3]), QColor::fromRgba(v[4]),  QColor::fromRgba(v[5]),
                          QColor::fromRgba(v[6]), QColor::fromRgba(v[7]),  QColor::fromRgba(v[8]),
                          QColor::fromRgba(v[9]), QColor::fromRgba(v[10]), QColor::fromRgba(v[11])};
}

// Rounds to the nearest integer, halves away from zero: from 10 to 20 at t = 0.25 gives 12.5, so
// 13. At t = 1 the result is exactly b.
int lerpChannel(int a, int b, double t)
{
    return static_cast<int>(std::lround(a + (b - a) * t));
}
} // namespace

const AppThemeColors &AppThemeColors::light()
{
    // Built on first use and kept for the whole run, so callers may hold the reference.
    static const AppThemeColors colors =
        makeColors({0xFF0066CC, 0xFF0071E3, 0xFFFFFFFF, 0xFFF5F5F7, 0xFF272729, 0xFF1D1D1F, 0xFF333333, 0xFF7A7A7A,
                    0xFFE0E0E0, 0xFFFAFAFC, 0xF2FFFFFF, 0x00FFFFFF});
    return colors;
}

const AppThemeColors &AppThemeColors::dark()
{
    static const AppThemeColors colors =
        makeColors({0xFF0A84FF, 0xFF409CFF, 0xFF1C1C1E, 0xFF000000, 0xFF3A3A3C, 0xFFF5F5F7, 0xFFAEAEB2, 0xFF8E8E93,
                    0xFF38383A, 0xFF2C2C2E, 0xF2000000, 0x00000000});
    return colors;
}

// Expects t within 0..1. It is not clamped here, and a channel pushed outside 0..255 makes the
// QColor invalid.
QColor lerpColor(const QColor &a, const QColor &b, double t)
{
    return QColor(lerpChannel(a.red(), b.red(), t), lerpChannel(a.green(), b.green(), t),
                  lerpChannel(a.blue(), b.blue(), t), lerpChannel(a.alpha(), b.alpha(), t));
}

QColor withOpacity(const QColor &color, double opacity)
{
    QColor result = color;
    // Multiplies rather than replaces the alpha: a colour at 0.5 with opacity 0.5 ends at 0.25,
    // and a fully transparent one stays so.
    result.setAlphaF(std::clamp(color.alphaF() * opacity, 0.0, 1.0));
    return result;
}

AppThemeColors AppThemeColors::lerp(const AppThemeColors &o, double t) const
{
    // The initialisers are positional, so a new or moved field in the struct needs the same change
    // here, in makeColors() and in the comparison.
    return AppThemeColors{lerpColor(primary, o.primary, t),
                          lerpColor(secondary, o.secondary, t),
                          lerpColor(surface, o.surface, t),
                          lerpColor(background, o.background, t),
                          lerpColor(snackBarBackground, o.snackBarBackground, t),
                          lerpColor(textPrimary, o.textPrimary, t),
                          lerpColor(textSecondary, o.textSecondary, t),
                          lerpColor(textMuted, o.textMuted, t),
                          lerpColor(divider, o.divider, t),
                          lerpColor(surfaceSecondary, o.surfaceSecondary, t),
                          lerpColor(barBackground, o.barBackground, t),
                          lerpColor(clear, o.clear, t)};
}

// Compares the packed 8-bit values, because QColor's own operator also looks at the colour spec
// and at finer 16-bit channels, where colours that look the same can differ. isDark() relies on
// this and is false during a blend until every role matches the dark set.
bool operator==(const AppThemeColors &a, const AppThemeColors &b)
{
    return a.primary.rgba() == b.primary.rgba() && a.secondary.rgba() == b.secondary.rgba() &&
           a.surface.rgba() == b.surface.rgba() && a.background.rgba() == b.background.rgba() &&
           a.snackBarBackground.rgba() == b.snackBarBackground.rgba() && a.textPrimary.rgba() == b.textPrimary.rgba() &&
           a.textSecondary.rgba() == b.textSecondary.rgba() && a.textMuted.rgba() == b.textMuted.rgba() &&
           a.divider.rgba() == b.divider.rgba() && a.surfaceSecondary.rgba() == b.surfaceSecondary.rgba() &&
           a.barBackground.rgba() == b.barBackground.rgba() && a.clear.rgba() == b.clear.rgba();
}

QPalette AppTheme::paletteFor(const AppThemeColors &c)
{
    QPalette palette;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, c.background);
        palette.setColor(group, QPalette::Base, c.surface);
        palette.setColor(group, QPalette::AlternateBase, c.surfaceSecondary);
        palette.setColor(group, QPalette::Button, c.surface);
        palette.setColor(group, QPalette::WindowText, c.textPrimary);
        palette.setColor(group, QPalette::Text, c.textPrimary);
        palette.setColor(group, QPalette::ButtonText, c.textPrimary);
        palette.setColor(group, QPalette::PlaceholderText, c.textMuted);
        palette.setColor(group, QPalette::Highlight, c.primary);
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
        palette.setColor(group, QPalette::Link, c.primary);
        palette.setColor(group, QPalette::Mid, c.divider);
        palette.setColor(group, QPalette::ToolTipBase, c.snackBarBackground);
        palette.setColor(group, QPalette::ToolTipText, Qt::white);
    }
    // These must follow the loop, which has just given the disabled group the normal text colour.
    // Disabled button text is not overridden and keeps textPrimary.
    palette.setColor(QPalette::Disabled, QPalette::Text, c.textMuted);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, c.textMuted);
    return palette;
}

QStringList AppTheme::fontFamilies()
{
    return {QStringLiteral("SF Pro Display"), QStringLiteral("Noto Sans CJK SC"), QStringLiteral("DejaVu Sans")};
}

} // namespace vorn::app
