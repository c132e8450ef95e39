// The palette the screens paint with right now. Screens read colours by role
// from kit::colors(); when the theme changes, the palette blends from the old
// colours to the new ones over KitTimings::themeChange (linear, as
// AppThemeColors::lerp), and colorsChanged() fires at every frame so that open
// pages repaint in place without being rebuilt.
//
// Controls name their colours by role (ColorRole, or RoleColor: a role at an
// opacity) and resolve them with roleColor() when they paint, so a blend
// recolours them without any code of theirs.
#pragma once

#include "app/kit/animation.h"
#include "app/kit/palette.h"

#include <QObject>

#include <memory>

namespace vorn::app::kit {

class ThemeState : public QObject {
    Q_OBJECT
public:
    static ThemeState &instance();
    // Light colours, no blend running; for tests.
    static void resetForTests();

    const AppThemeColors &colors() const { return _current; }
    const AppThemeColors &target() const { return _to; }
    bool isDark() const { return _to.isDark(); }

    // Moves to the target palette, blending unless `animate` is false.
    void setColors(const AppThemeColors &target, bool animate = true);

signals:
    void colorsChanged();

private:
    ThemeState();
    void onBlend(double t);

    AppThemeColors _from;
    AppThemeColors _to;
    AppThemeColors _current;
    std::unique_ptr<AnimationController> _blend;
};

// The current palette.
inline const AppThemeColors &colors()
{
    return ThemeState::instance().colors();
}

enum class ColorRole {
    primary,
    secondary,
    surface,
    background,
    snackBarBackground,
    textPrimary,
    textSecondary,
    textMuted,
    divider,
    surfaceSecondary,
    barBackground,
    clear,
    error, // the fixed error red
    white,
};

// The role's colour in the current palette, its alpha multiplied by the opacity.
QColor roleColor(ColorRole role, double opacity = 1.0);

// A colour named by role: resolved at paint time, so it follows a theme blend.
struct RoleColor {
    ColorRole role = ColorRole::clear;
    double opacity = 1.0;
    QColor resolve() const { return roleColor(role, opacity); }
    friend bool operator==(const RoleColor &, const RoleColor &) = default;
};

} // namespace vorn::app::kit
