/*
 * Chooses between the two text sets by language or locale and gives the names of text keys. Only
 * the language part of a locale counts, so zh_TW gets the Chinese texts as zh_CN does.
 */
#include "app/l10n/app_localizations.h"

#include "app/l10n/app_localizations_en.h"
#include "app/l10n/app_localizations_zh.h"

namespace vorn::app {
namespace {
// Expanded from the same table as AppText, so a key's enum value is its index here.
constexpr const char *kKeyNames[] = {
#define VORN_TEXT(key, en, zh) #key,
#include "app/l10n/app_texts.def"
#undef VORN_TEXT
};

QString languageCode(const QLocale &locale)
{
    // "zh_CN" → "zh"; the C locale and others give their own code.
    return locale.name().section(QLatin1Char('_'), 0, 0).toLower();
}
} // namespace

const AppLocalizations &AppLocalizations::forLanguage(AppLanguage language)
{
    // Both sets live until the program exits, so callers may keep the returned reference.
    static const AppLocalizationsZh zh;
    static const AppLocalizationsEn en;
    if (language == AppLanguage::zh)
        return zh;
    return en;
}

const char *appTextKeyName(AppText key)
{
    return kKeyNames[static_cast<size_t>(key)];
}

const AppLocalizations &lookupAppLocalizations(const QLocale &locale)
{
    // Uses the same code as isSupported(), so a locale accepted there does not throw here.
    const auto code = languageCode(locale);
    if (code == QLatin1String("en"))
        return AppLocalizations::forLanguage(AppLanguage::en);
    if (code == QLatin1String("zh"))
        return AppLocalizations::forLanguage(AppLanguage::zh);
    throw std::invalid_argument("AppLocalizations.delegate failed to load unsupported locale \"" +
                                locale.name().toStdString() + "\"");
}

bool AppLocalizationsDelegate::isSupported(const QLocale &locale)
{
    const auto code = languageCode(locale);
    return code == QLatin1String("en") || code == QLatin1String("zh");
}

} // namespace vorn::app
