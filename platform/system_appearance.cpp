/*
 * Answers whether the appearance is dark and which UI languages apply, letting test overrides win
 * over the system. Values are worked out on each call, so listeners of changed() should simply ask
 * again. The signal follows palette changes and each setting of an override, even to an equal
 * value.
 */
#include "platform/system_appearance.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLocale>
#include <QPalette>

#include <cstdlib>
#include <cstring>

namespace vorn::platform {

SystemAppearance &SystemAppearance::instance()
{
    static SystemAppearance *appearance = new SystemAppearance();
    return *appearance;
}

SystemAppearance::SystemAppearance()
{
    // The application must exist by the first instance() call, since the filter is installed only
    // here.
    if (qApp)
        qApp->installEventFilter(this);
}

bool SystemAppearance::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        emit changed();
    return QObject::eventFilter(watched, event);
}

bool SystemAppearance::prefersDark() const
{
    if (_darkOverride)
        return *_darkOverride;
    if (const char *value = std::getenv("VORN_APPEARANCE")) {
        if (std::strcmp(value, "dark") == 0)
            return true;
        if (std::strcmp(value, "light") == 0)
            return false;
    }
    // Lightness runs from 0 to 255, so 128 is the middle. An unrecognised VORN_APPEARANCE value
    // ends up here too.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

QStringList SystemAppearance::uiLanguages() const
{
    return _languagesOverride ? *_languagesOverride : QLocale::system().uiLanguages();
}

void SystemAppearance::setDarkForTesting(std::optional<bool> dark)
{
    _darkOverride = dark;
    emit changed();
}

void SystemAppearance::setUiLanguagesForTesting(std::optional<QStringList> languages)
{
    _languagesOverride = std::move(languages);
    emit changed();
}

} // namespace vorn::platform
