/*
 * Decides which language's texts apply at the moment of the call. appL10n() asks the installed
 * provider first, then the chosen locale, and ends at Chinese.
 */
#include "app/l10n_ext.h"

#include "app/app_locale.h"

namespace vorn::app {
namespace {
RootLanguageProvider &rootProvider()
{
    static RootLanguageProvider provider;
    return provider;
}
} // namespace

void setRootLanguageProvider(RootLanguageProvider provider)
{
    rootProvider() = std::move(provider);
}

AppLanguage resolveAppLanguage(const std::optional<QLocale> &chosen, const QStringList &systemUiLanguages)
{
    // An unsupported choice is passed over, since the lookup would throw for it.
    if (chosen && AppLocalizationsDelegate::isSupported(*chosen))
        return lookupAppLocalizations(*chosen).language();
    for (const auto &name : systemUiLanguages) {
        const QLocale locale(name);
        if (AppLocalizationsDelegate::isSupported(locale))
            return lookupAppLocalizations(locale).language();
    }
    return AppLanguage::zh;
}

const AppLocalizations &appL10n()
{
    // Having no provider and having one that returns no language both lead on to the chosen
    // locale.
    if (const auto &provider = rootProvider()) {
        if (const auto language = provider())
            return AppLocalizations::forLanguage(*language);
    }
    if (const auto locale = AppLocaleController::instance().materialLocale())
        return lookupAppLocalizations(*locale);
    return AppLocalizations::forLanguage(AppLanguage::zh);
}

kit::Text localText(AppText key)
{
    // Captures the key rather than the text, so each evaluation uses the language then in force.
    return kit::Text([key] { return appL10n().text(key); });
}

} // namespace vorn::app
