// The language of the UI code: the user's preference (follow the system, Chinese,
// English), kept under "app_locale_preference" ("zh" or "en"; absent means follow
// the system), with one process-wide controller that tells its listeners about
// every change.
#pragma once

#include "app/l10n/app_localizations.h"

#include <QLocale>
#include <QObject>
#include <QString>

#include <optional>

namespace vorn::app {

inline constexpr const char *kPrefAppLocale = "app_locale_preference";

enum class AppLocalePreference { system, zh, en };

class AppLocaleController : public QObject {
    Q_OBJECT
public:
    static AppLocaleController &instance();

    AppLocalePreference preference() const { return _preference; }
    // Nothing for system, else the locale "zh" or "en".
    std::optional<QLocale> materialLocale() const;

    // Reads the stored preference ("zh", "en"; anything else, no store or no value
    // is system), keeps it and notifies, even when unchanged. Never fails: errors
    // are debug lines and the preference stays.
    void load();
    // Nothing when unchanged; otherwise keeps it, notifies, then stores it when
    // the store is available (system removes the key).
    void setPreference(AppLocalePreference preference);

    // "English", "简体中文", and for system "System" / "跟随系统".
    static QString labelFor(AppLocalePreference preference, const AppLocalizations &l10n);

    // Back to system without notifying. For tests.
    void resetForTesting() { _preference = AppLocalePreference::system; }

signals:
    void changed();

private:
    AppLocaleController() = default;
    AppLocalePreference _preference = AppLocalePreference::system;
};

} // namespace vorn::app
