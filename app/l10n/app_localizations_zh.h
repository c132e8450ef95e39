// The Chinese texts.
#pragma once

#include "app/l10n/app_localizations.h"

namespace vorn::app {

class AppLocalizationsZh final : public AppLocalizations {
public:
    // The base class derives isChinese() and localeName() from this value, so they need no
    // overrides.
    AppLanguage language() const override { return AppLanguage::zh; }
    const char *raw(AppText key) const override;
};

} // namespace vorn::app
