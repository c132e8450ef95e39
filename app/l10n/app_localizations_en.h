// The English texts.
#pragma once

#include "app/l10n/app_localizations.h"

namespace vorn::app {

// Has no data members; both overrides answer from constants, so one shared instance is enough.
class AppLocalizationsEn final : public AppLocalizations {
public:
    AppLanguage language() const override { return AppLanguage::en; }
    const char *raw(AppText key) const override;
};

} // namespace vorn::app
