// The texts of the UI code in one language. There are exactly two sets,
// AppLocalizationsZh and AppLocalizationsEn; they hold no data and read their
// column of the one table app_texts.def. A text is picked by one test: Chinese
// when the texts are the Chinese ones, English in every other case.
//
//   appL10n().text(AppText::languageSystem)
//   appL10n().text(AppText::someTextWithValue).arg(value)
#pragma once

#include <QLocale>
#include <QString>

#include <cstddef>
#include <stdexcept>

namespace vorn::app {

enum class AppText {
#define VORN_TEXT(key, en, zh) key,
#include "app/l10n/app_texts.def"
#undef VORN_TEXT
};

inline constexpr size_t kAppTextCount = 0
#define VORN_TEXT(key, en, zh) +1
#include "app/l10n/app_texts.def"
#undef VORN_TEXT
    ;

enum class AppLanguage { zh, en };

class AppLocalizations {
public:
    virtual ~AppLocalizations() = default;

    virtual AppLanguage language() const = 0;
    bool isChinese() const { return language() == AppLanguage::zh; }
    QString localeName() const { return isChinese() ? QStringLiteral("zh") : QStringLiteral("en"); }

    QString text(AppText key) const { return QString::fromUtf8(raw(key)); }
    // The UTF-8 text of this language's column.
    virtual const char *raw(AppText key) const = 0;

    // The texts of a language.
    static const AppLocalizations &forLanguage(AppLanguage language);
};

// The name of a key as written in the table (for messages and tests).
const char *appTextKeyName(AppText key);

// The texts of a locale: English for language "en", Chinese for "zh"; any other
// language throws std::invalid_argument naming the unsupported locale.
const AppLocalizations &lookupAppLocalizations(const QLocale &locale);

// The localisation delegate of the application root: supports "en" and "zh",
// loads at once, never reloads.
struct AppLocalizationsDelegate {
    static bool isSupported(const QLocale &locale);
    static const AppLocalizations &load(const QLocale &locale) { return lookupAppLocalizations(locale); }
    static bool shouldReload() { return false; }
};

} // namespace vorn::app
