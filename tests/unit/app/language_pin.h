// Pins the language of the UI code's texts for one test: appL10n() answers the
// language of the locale (Chinese for an unsupported one), as under the
// application root, without touching the stored preference.
#pragma once

#include "app/l10n_ext.h"

#include <QLocale>

namespace vorn::test {

class PinnedLanguage {
public:
    explicit PinnedLanguage(const QLocale &locale)
    {
        QLocale::setDefault(locale);
        app::setRootLanguageProvider([locale] { return app::resolveAppLanguage(locale, {}); });
    }
    ~PinnedLanguage()
    {
        app::setRootLanguageProvider(nullptr);
        QLocale::setDefault(QLocale::c());
    }
    PinnedLanguage(const PinnedLanguage &) = delete;
    PinnedLanguage &operator=(const PinnedLanguage &) = delete;
};

} // namespace vorn::test
