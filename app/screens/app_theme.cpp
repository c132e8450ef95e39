/*
 * Keeps the chosen theme mode in memory, announces changes through a signal and stores the choice
 * in the shared preferences. Loading and saving catch standard exceptions and log them, so a
 * storage failure does not reach the caller and the mode in memory stays usable.
 */
#include "app/screens/app_theme.h"

#include "app/safe_shared_preferences.h"
#include "platform/async/task.h"
#include "platform/debug_log.h"

namespace vorn::app {

// Allocated once and not deleted, so references to it stay valid until the process ends.
AppThemeController &AppThemeController::instance()
{
    static AppThemeController *controller = new AppThemeController();
    return *controller;
}

// Sets the field directly: no signal is sent and the stored preference stays as it is.
void AppThemeController::resetForTests()
{
    instance()._themeMode = ThemeMode::system;
}

QCoro::Task<> AppThemeController::load()
{
    try {
        ThemeMode mode = ThemeMode::system;
        if (const auto prefs = loadSharedPreferencesSafely()) {
            const std::optional<std::string> stored = prefs->getString(preferenceKey);
            if (stored == "light")
                mode = ThemeMode::light;
            else if (stored == "dark")
                mode = ThemeMode::dark;
        }
        // Assigned only after reading has succeeded, so an exception from the read leaves the
        // earlier mode in place. The signal is sent even if the mode is the same.
        _themeMode = mode;
        emit changed();
    } catch (const std::exception &error) {
        platform::debugLog(std::string("[AppTheme] load failed: ") + error.what());
    }
    co_return;
}

QCoro::Task<> AppThemeController::setThemeMode(ThemeMode mode)
{
    if (mode == _themeMode)
        co_return;
    // Set before the signal, so that slots calling themeMode() already get the new mode.
    _themeMode = mode;
    emit changed();
    try {
        if (const auto prefs = loadSharedPreferencesSafely()) {
            // System is stored as a missing key, which load reads back as System.
            if (mode == ThemeMode::system)
                prefs->remove(preferenceKey);
            else
                prefs->setString(preferenceKey, mode == ThemeMode::dark ? "dark" : "light");
        }
    } catch (const std::exception &error) {
        // The choice stays in memory only.
        platform::debugLog(std::string("[AppTheme] save failed: ") + error.what());
    }
}

QString AppThemeController::labelFor(ThemeMode mode, const AppLocalizations &l10n)
{
    switch (mode) {
    case ThemeMode::light:
        return l10n.text(AppText::themeLight);
    case ThemeMode::dark:
        return l10n.text(AppText::themeDark);
    case ThemeMode::system:
        break;
    }
    return l10n.text(AppText::themeSystem);
}

} // namespace vorn::app
