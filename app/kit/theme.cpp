#include "app/kit/theme.h"

#include "app/app_timings.h"

namespace vorn::app::kit {

ThemeState &ThemeState::instance()
{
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
    if (target == _to && (!_blend || !_blend->isAnimating()))
        return;
    _from = _current;
    _to = target;
    if (!animate || appTimings().themeChange.count() <= 0) {
        _blend.reset();
        _current = _to;
        emit colorsChanged();
        return;
    }
    // A new blend each time, so that a duration changed by a test applies.
    _blend = std::make_unique<AnimationController>(appTimings().themeChange);
    connect(_blend.get(), &AnimationController::valueChanged, this, &ThemeState::onBlend);
    _blend->forward(0.0);
}

void ThemeState::onBlend(double t)
{
    _current = _from.lerp(_to, t);
    emit colorsChanged();
}

} // namespace vorn::app::kit
