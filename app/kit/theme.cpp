/*
 * Holds the palette in use and moves it to a new target, either at once or through an animation
 * whose frames call onBlend(). Each frame mixes _from and _to into _current and then emits
 * colorsChanged(); roleColor() reads that mix.
 */
#include "app/kit/theme.h"

#include "app/kit/kit_timings.h"

namespace vorn::app::kit {

ThemeState &ThemeState::instance()
{
    // Never deleted, so it stays usable while other static objects are destroyed at exit.
    static ThemeState *state = new ThemeState();
    return *state;
}

ThemeState::ThemeState()
    : _from(AppThemeColors::light()), _to(AppThemeColors::light()), _current(AppThemeColors::light())
{
}

void ThemeState::resetForTests()
{
    ThemeState &state = instance();
    state._blend.reset();
    state._from = state._to = state._current = AppThemeColors::light();
}

void ThemeState::setColors(const AppThemeColors &target, bool animate)
{
    // Repeating the target of a running blend is let through: with animate false it finishes the
    // blend at once.
    if (target == _to && (!_blend || !_blend->isAnimating()))
        return;
    // Starting from the present mix avoids a jump: turning back halfway from light to dark begins
    // at the half mix, not at full dark.
    _from = _current;
    _to = target;
    if (!animate || kitTimings().themeChange.count() <= 0) {
        // Dropping the blend first keeps a later frame from overwriting the final colours.
        _blend.reset();
        _current = _to;
        emit colorsChanged();
        return;
    }
    // A new blend each time, so that a duration changed by a test applies.
    _blend = std::make_unique<AnimationController>(kitTimings().themeChange);
    connect(_blend.get(), &AnimationController::valueChanged, this, &ThemeState::onBlend);
    _blend->forward(0.0);
}

QColor roleColor(ColorRole role, double opacity)
{
    const AppThemeColors &c = colors();
    QColor color;
    switch (role) {
    case ColorRole::primary:
        color = c.primary;
        break;
    case ColorRole::secondary:
        color = c.secondary;
        break;
    case ColorRole::surface:
        color = c.surface;
        break;
    case ColorRole::background:
        color = c.background;
        break;
    case ColorRole::snackBarBackground:
        color = c.snackBarBackground;
        break;
    case ColorRole::textPrimary:
        color = c.textPrimary;
        break;
    case ColorRole::textSecondary:
        color = c.textSecondary;
        break;
    case ColorRole::textMuted:
        color = c.textMuted;
        break;
    case ColorRole::divider:
        color = c.divider;
        break;
    case ColorRole::surfaceSecondary:
        color = c.surfaceSecondary;
        break;
    case ColorRole::barBackground:
        color = c.barBackground;
        break;
    case ColorRole::clear:
        color = c.clear;
        break;
    case ColorRole::error:
        color = QColor::fromRgba(kErrorRed);
        break;
    case ColorRole::white:
        color = Qt::white;
        break;
    }
    // From 1.0 upwards the colour keeps its own alpha unchanged.
    return opacity >= 1.0 ? color : withOpacity(color, opacity);
}

void ThemeState::onBlend(double t)
{
    _current = _from.lerp(_to, t);
    emit colorsChanged();
}

} // namespace vorn::app::kit
