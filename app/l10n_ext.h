// The texts in force outside any screen: appL10n(). Services call it each time
// they build a message, so a message follows the language of that moment.
//
// While the application root is shown it installs a root-language provider: its
// language (the chosen one, or the system's first supported language, Chinese
// when none matches). Before that, appL10n follows the chosen language only, and
// is Chinese when the choice is "follow the system".
#pragma once

#include "app/kit/bindings.h"
#include "app/l10n/app_localizations.h"

#include <QLocale>
#include <QStringList>

#include <functional>
#include <optional>

namespace vorn::app {

const AppLocalizations &appL10n();

// The entry of the l10n table in the current language, as a kit text that is read
// again at every language change.
kit::Text localText(AppText key);

// The language of the root: the chosen locale when there is one, else the first
// of the system's UI languages that is supported, else Chinese.
AppLanguage resolveAppLanguage(const std::optional<QLocale> &chosen,
                               const QStringList &systemUiLanguages = QLocale::system().uiLanguages());

// Installed by the application root while it is mounted (nullptr: none).
using RootLanguageProvider = std::function<std::optional<AppLanguage>()>;
void setRootLanguageProvider(RootLanguageProvider provider);

} // namespace vorn::app
