/*
 * Keeps the language preference in memory and mirrors it to the shared preferences store. Loading
 * turns the stored text into a preference and then signals. Setting updates memory and signals
 * before it writes, so listeners see the new language even when the store is unavailable or the
 * write throws.
 */
#include "app/app_locale.h"

#include "app/safe_shared_preferences.h"
#include "platform/debug_log.h"

namespace vorn::app {

AppLocaleController &AppLocaleController::instance()
{
    // Never deleted, so its QObject destructor does not run during static destruction, when the
    // application object may already be gone.
    static AppLocaleController *controller = new AppLocaleController;
    return *controller;
}

std::optional<QLocale> AppLocaleController::materialLocale() const
{
    switch (_preference) {
    case AppLocalePreference::zh:
        return QLocale(QStringLiteral("zh"));
    case AppLocalePreference::en:
        return QLocale(QStringLiteral("en"));
    case AppLocalePreference::system:
        break;
    }
    return std::nullopt;
}

void AppLocaleController::load()
{
    try {
        AppLocalePreference loaded = AppLocalePreference::system;
        if (const auto store = loadSharedPreferencesSafely()) {
            const auto value = store->getString(kPrefAppLocale);
            if (value == "zh")
                loaded = AppLocalePreference::zh;
            else if (value == "en")
                loaded = AppLocalePreference::en;
        }
        // Assigned only after the read has finished, so an exception on the way leaves the current
        // preference untouched.
        _preference = loaded;
        emit changed();
    } catch (const std::exception &error) {
        platform::debugLog(std::string("[AppLocale] load failed: ") + error.what());
        platform::debugLog("(no stack trace)");
    }
}

void AppLocaleController::setPreference(AppLocalePreference preference)
{
    // Choosing the current language again causes neither a signal nor a write.
    if (preference == _preference)
        return;
    _preference = preference;
    emit changed();
    const auto store = loadSharedPreferencesSafely();
    if (!store)
        return;
    try {
        switch (preference) {
        case AppLocalePreference::zh:
            store->setString(kPrefAppLocale, "zh");
            break;
        case AppLocalePreference::en:
            store->setString(kPrefAppLocale, "en");
            break;
        case AppLocalePreference::system:
            // Removing the key matches load, which starts from system and keeps it when no value
            // is found.
            store->remove(kPrefAppLocale);
            break;
        }
    } catch (const std::exception &error) {
        // The language has changed already; only the stored choice is lost.
        platform::debugLog(std::string("[AppLocale] save failed: ") + error.what());
    }
}

QString AppLocaleController::labelFor(AppLocalePreference preference, const AppLocalizations &l10n)
{
    switch (preference) {
    case AppLocalePreference::en:
        return l10n.text(AppText::languageEnglish);
    case AppLocalePreference::zh:
        return l10n.text(AppText::languageChinese);
    case AppLocalePreference::system:
        break;
    }
    return l10n.text(AppText::languageSystem);
}

} // namespace vorn::app
